// SPDX-License-Identifier: Apache-2.0
// The hidraw backend against a umockdev test bed: real open, ioctl and libudev calls, answered
// by simulated chips behind mocked /dev/hidrawN nodes.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <linux/capability.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "../device/rule_cases.h"
#include "device/bus_factory.h"
#include "device/device_state.h"
#include "device/hid_rules.h"
#include "device/hidraw_bus.h"
#include "hidraw_testbed.h"
#include "sim/sim_descriptors.h"

namespace kestrun::testing {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Mock nodes are numbered from 0 in the order the tests add devices, so the first device added is
// Node(0). A chip that comes back after a restart gets the next unused number, not its old one:
// with nodes 0 and 1 taken, it returns as Node(2).
std::string Node(int n) {
    return "/dev/hidraw" + std::to_string(n);
}

// The member order matters. The bed is built on the clock, the bus is made inside the bed, and the
// device state works through the bus, so each is declared after what it stands on and is destroyed
// before it. Tests act on the bed, read through the bus or the state, and check what the monitor
// reported with Events().
struct HidrawTest : ::testing::Test {
    TestbedClock clock;
    HidrawTestbed bed{clock};
    std::unique_ptr<HidrawBus> bus;
    std::unique_ptr<DeviceState> state;

    void SetUp() override {
        // The bed takes the clock in its constructor, so the link back from clock to bed can be
        // made only now that both exist.
        clock.Attach(&bed);
        // After the test bed: the monitor must be made inside it.
        std::string error;
        bus = HidrawBus::Create(error);
        ASSERT_NE(bus, nullptr) << error;
        // This runs on the bus's monitor thread while the test thread may be waiting in Collect(),
        // hence the mutex. It only counts and notifies; taking the events is left to the test's
        // side.
        watch = bus->Subscribe([this] {
            std::lock_guard lock(wake_mutex);
            ++wakes;
            woken.notify_all();
        });
        ASSERT_NE(watch, nullptr);
        state = std::make_unique<DeviceState>(*bus, clock);
        // Set after the subscription, because Collect() uses `watch`, and before a test adds its
        // first device, so that no arrival goes uncollected.
        bed.SetEventHook([this] { Collect(); });
    }

    // Every arrival and removal in the test bed: the bus's monitor thread must wake the
    // subscription, and the events are kept for Events().
    void Collect() {
        {
            // The wake may come before this wait begins. The count keeps it: the predicate is
            // checked first, and with wakes at 1 the wait returns at once. The five seconds are
            // real time, not the test bed's clock, and a timeout records a failure but lets the
            // test go on.
            std::unique_lock lock(wake_mutex);
            EXPECT_TRUE(woken.wait_for(lock, std::chrono::seconds(5), [this] { return wakes > 0; }))
                << "the monitor did not raise the event";
            // Reset while the lock is still held, so the next device change has to raise a wake of
            // its own and cannot pass on this one.
            wakes = 0;
        }
        // Events are appended, since a test may add several devices before it asks: two arrivals
        // in a row are both there at the next Events().
        for (HidEvent& e : watch->Take()) {
            events_.push_back(std::move(e));
        }
    }

    // The monitor's events since the last call.
    std::vector<HidEvent> Events() { return std::exchange(events_, {}); }

    static SimChipConfig Chip(SimMode mode = SimMode::Upgrade) {
        SimChipConfig config;
        config.mode = mode;
        return config;
    }

    // Lists the chips found now in the slots, as the survey does.
    std::uint8_t List() {
        const std::uint8_t count = state->ChipLink.EnumerateChips();
        state->DeviceCount = count;
        for (std::size_t i = 0; i < count; ++i) {
            state->DeviceSlots[i] = DeviceSlot{1, state->ChipLink.Paths[i], {}, 0};
        }
        return count;
    }

    std::unique_ptr<HidSubscription> watch;
    std::mutex wake_mutex;
    std::condition_variable woken;
    int wakes = 0;
    std::vector<HidEvent> events_;
};

// For checks where the port does not matter; IsEventAt also compares the port, which shows that a
// removal and the arrival after it belong to one restarting chip.
MATCHER_P2(IsEvent, kind, path, "") {
    return arg.kind == kind && arg.path == path;
}
MATCHER_P3(IsEventAt, kind, path, port, "") {
    return arg.kind == kind && arg.path == path && arg.port == port;
}
constexpr auto kArrival = HidEvent::Kind::Arrival;
constexpr auto kRemoval = HidEvent::Kind::Removal;

TEST_F(HidrawTest, EnumerateChipsFindsExactlyTheChipsInNodeNumberOrder) {
    // Twelve interfaces, so that "hidraw10" would sort before "hidraw2" as text.
    SimChipConfig wrong_id = Chip();
    // The first two bytes are ones an accepted chip answers with too, so it is the third, 0x0B
    // instead of 0x0A, that must turn this chip down.
    wrong_id.id = {0xA7, 0x13, 0x0B};
    SimChipConfig b7 = Chip();
    b7.id = {0xB7, 0x13, 0x0A};
    SimChipConfig id1_only = Chip();
    id1_only.id1_only = true;  // probed through the report id 1 fallback

    bed.AddKeyboard("1-1");        // hidraw0
    bed.AddChip(wrong_id, "1-2");  // hidraw1
    bed.AddChip(Chip(), "1-3");    // hidraw2
    for (int port = 1; port <= 7; ++port) {
        bed.AddKeyboard("1-4." + std::to_string(port));  // hidraw3 - hidraw9
    }
    bed.AddChip(b7, "2-1.4");      // hidraw10
    bed.AddChip(id1_only, "1-5");  // hidraw11

    std::vector<std::string> all;
    for (int n = 0; n < 12; ++n) {
        all.push_back(Node(n));
    }
    EXPECT_EQ(bus->Enumerate(), all);

    // Three chips are expected, at indexes 0 to 2. The marker sits just past them and shows that
    // enumeration writes no entry beyond its count.
    state->ChipLink.Paths[3] = "untouched";
    ASSERT_EQ(state->ChipLink.EnumerateChips(), 3);
    EXPECT_EQ(state->ChipLink.Paths[0], Node(2));
    EXPECT_EQ(state->ChipLink.Paths[1], Node(10));
    EXPECT_EQ(state->ChipLink.Paths[2], Node(11));
    EXPECT_EQ(state->ChipLink.Paths[3], "untouched");
}

TEST_F(HidrawTest, NoInterfacesEnumerateNothing) {
    EXPECT_TRUE(bus->Enumerate().empty());
    state->ChipLink.Paths[0] = "untouched";
    EXPECT_EQ(state->ChipLink.EnumerateChips(), 0);
    EXPECT_EQ(state->ChipLink.Paths[0], "untouched");
}

TEST_F(HidrawTest, HardwareBusIsTheHidrawBus) {
    bed.AddChip(Chip(), "1-2");
    std::string error;
    std::unique_ptr<HidBus> hardware = MakeHardwareBus(error);
    ASSERT_NE(hardware, nullptr) << error;
    EXPECT_FALSE(hardware->IsSimulated());
    EXPECT_EQ(hardware->Enumerate(), std::vector<std::string>{Node(0)});
    // An empty callback is accepted, and the caller still gets a subscription.
    EXPECT_NE(hardware->Subscribe({}), nullptr);
}

TEST_F(HidrawTest, DescribeGivesVendorProductAndPortPath) {
    bed.AddChip(Chip(), "1-2");
    bed.AddKeyboard("3-1.4.2");

    struct Case {
        std::string path;
        std::uint16_t product;
        std::string port;
    };
    for (const Case& c : {Case{Node(0), HidrawTestbed::ChipProduct(), "1-2"},
                          Case{Node(1), HidrawTestbed::KeyboardProduct(), "3-1.4.2"}}) {
        SCOPED_TRACE(c.path);
        const auto info = bus->Describe(c.path);
        ASSERT_TRUE(info.has_value());
        EXPECT_EQ(info->Path, c.path);
        EXPECT_EQ(info->VendorId, HidrawTestbed::VendorOf());
        EXPECT_EQ(info->ProductId, c.product);
        EXPECT_EQ(info->PortPath, c.port);

        // The same numbers through the node itself.
        auto device = bus->Open(c.path, OpenMode::Query);
        ASSERT_NE(device, nullptr) << bus->LastError();
        const auto attributes = device->GetAttributes();
        ASSERT_TRUE(attributes.has_value());
        EXPECT_EQ(attributes->BusType, 3u);
        EXPECT_EQ(attributes->VendorId, HidrawTestbed::VendorOf());
        EXPECT_EQ(attributes->ProductId, c.product);
    }
    // Only nodes 0 and 1 exist here. An unknown path gives no value at all, not an info with empty
    // fields.
    EXPECT_FALSE(bus->Describe(Node(7)).has_value());
}

TEST_F(HidrawTest, ReadsFlashSizeAndBlocks) {
    SimChipConfig config = Chip();
    // Twice the 512 KiB that a default chip reports in the restart test, so the size read below
    // must come from this chip's own configuration.
    config.flash_size = 1024 * 1024;
    const int chip = bed.AddChip(config, "1-2");
    Bytes flash;
    bed.WithChip(chip, [&](SimChip& c) { flash = c.flash(); });

    ASSERT_EQ(List(), 1);
    state->ChipLink.OpenChip(state->DeviceSlots[0].Path);
    ASSERT_NE(state->ChipLink.Handle, nullptr) << bus->LastError();
    EXPECT_EQ(state->ChipLink.ReadFlashSize(), 1024u * 1024u);

    Bytes block(100);
    // The address is above 0xFFFF and not on a 4 KiB boundary (0x345 into its page), so a read
    // that dropped the high address byte or rounded down would return other bytes.
    ASSERT_TRUE(state->ChipLink.ReadBlock(0x12345, 100, block.data()));
    EXPECT_EQ(block, Bytes(flash.begin() + 0x12345, flash.begin() + 0x12345 + 100));
}

TEST_F(HidrawTest, DataReportsOf4096BytesTravelBothWays) {
    const int chip = bed.AddChip(Chip(SimMode::Updater), "1-2");
    ASSERT_EQ(List(), 1);
    ChipLink& link = state->ChipLink;
    link.OpenChip(link.Paths[0]);

    // Program one report of data (programming clears bits), then read the window back.
    DataReport out{};
    out[0] = kDataReportId;
    for (std::size_t i = 1; i < out.size(); ++i) {
        // Steps of 7 that wrap at 256: byte 1 is 7, byte 37 is 259 and is stored as 3.
        // Neighbouring bytes differ, so the payload is not one constant value.
        out[i] = static_cast<std::uint8_t>(i * 7);
    }
    ASSERT_TRUE(link.SetTransferWindow(0x8000, kDataPayload));
    ASSERT_TRUE(link.Send(out));

    Bytes flash;
    bed.WithChip(chip, [&](SimChip& c) { flash = c.flash(); });
    // The write and the read each get a window of their own, here with the same address and
    // length, so the fetch covers what was just programmed.
    ASSERT_TRUE(link.SetTransferWindow(0x8000, kDataPayload));
    DataReport in{};
    in[0] = kDataReportId;
    ASSERT_TRUE(link.Fetch(in));
    EXPECT_EQ(Bytes(in.begin() + 1, in.end()),
              Bytes(flash.begin() + 0x8000, flash.begin() + 0x8000 + kDataPayload));
    for (std::size_t i = 1; i < out.size(); ++i) {
        // Nothing was erased first, so the flash need not equal the data sent; it may only lack
        // bits. If byte 1 held 0x3C, programming 0x07 leaves 0x04, and 0x04 & ~0x07 is 0, which
        // passes. A result of 0x0C would have kept bit 3 and fail.
        ASSERT_EQ(in[i] & ~out[i], 0) << "byte " << i << " kept a bit the data cleared";
    }
}

TEST_F(HidrawTest, RefusedReportsReadAsTheFailureValues) {
    SimChipConfig no_size = Chip();
    // The second number picks which request with that code fails, counted from 1. A get fault lets
    // the request in and spoils the answer; a set fault, as on the next chip, refuses the request
    // itself.
    no_size.get_faults = {SimFault{0xF4, 1}};  // the answer to 0xF4 cannot be fetched
    SimChipConfig no_read = Chip();
    no_read.set_faults = {SimFault{0xB5, 1}};  // the first 0xB5 request is refused

    const int keyboard = bed.AddKeyboard("1-1");
    const int chip_a = bed.AddChip(no_size, "1-2");
    const int chip_b = bed.AddChip(no_read, "1-3");
    ChipLink& link = state->ChipLink;

    // A keyboard refuses every feature report (EPIPE) but has attributes.
    link.OpenChip(bed.PathOf(keyboard));
    ASSERT_NE(link.Handle, nullptr);
    EXPECT_TRUE(link.Handle->GetAttributes().has_value());
    FeatureReport report = MakeReport(kReportId0, cmd::ReadMemoryByte, {0xFF, 0x00, 0x00, 0x01});
    EXPECT_FALSE(link.Handle->SetFeature(report));
    EXPECT_FALSE(link.Handle->GetFeature(report));
    // The failure value depends on the kind of read: 0x00 for a memory byte, 0xFF for a register
    // and 0 for the flash size. Callers get these in place of an error.
    EXPECT_EQ(link.ReadMemoryByte(0xFF00), 0x00);
    EXPECT_EQ(link.ReadRegister(0xB0), 0xFF);
    EXPECT_EQ(link.ReadFlashSize(), 0u);

    link.OpenChip(bed.PathOf(chip_a));
    EXPECT_EQ(link.ReadFlashSize(), 0u);
    // The fault is tied to code 0xF4 alone, so a memory read on the same chip still gets its real
    // answer.
    EXPECT_EQ(link.ReadMemoryByte(0xFF01), 0x13);

    link.OpenChip(bed.PathOf(chip_b));
    EXPECT_EQ(link.ReadMemoryByte(0xFF00), 0x00);  // refused under id 0, not accepted under id 1
    // The fault was used up by the first request, so the same read now returns the chip's first id
    // byte.
    EXPECT_EQ(link.ReadMemoryByte(0xFF00), 0xA7);
}

TEST_F(HidrawTest, RemovedNodeFailsCleanly) {
    const int chip = bed.AddChip(Chip(), "1-2");
    const std::string path = bed.PathOf(chip);
    // Takes the arrival out of the list, so the check at the end of the test sees the removal
    // alone.
    EXPECT_THAT(Events(), ::testing::ElementsAre(IsEvent(kArrival, path)));
    ASSERT_EQ(List(), 1);
    ChipLink& link = state->ChipLink;
    link.OpenChip(path);
    ASSERT_EQ(link.ReadMemoryByte(0xFF01), 0x13);

    bed.Unplug(chip);

    // The descriptor opened before stays, and every exchange through it fails.
    ASSERT_NE(link.Handle, nullptr);
    // Unplugging does not clear the link's handle; the loss shows only when something is asked
    // through it.
    EXPECT_FALSE(link.Handle->GetAttributes().has_value());
    EXPECT_EQ(link.ReadMemoryByte(0xFF01), 0x00);
    EXPECT_EQ(link.ReadFlashSize(), 0u);
    Bytes block(16, 0xEE);
    EXPECT_FALSE(link.ReadBlock(0, 16, block.data()));

    // The node itself is gone.
    EXPECT_EQ(bus->Open(path, OpenMode::Read), nullptr);
    EXPECT_EQ(bus->LastError(), HidrawOpenError(path, ENOENT));
    // Reopening a path that is gone replaces the stale handle with null, and reads through the
    // link then give their failure value again.
    link.OpenChip(path);
    EXPECT_EQ(link.Handle, nullptr);
    EXPECT_EQ(link.ReadMemoryByte(0xFF01), 0x00);
    EXPECT_FALSE(bus->Describe(path).has_value());
    EXPECT_EQ(link.EnumerateChips(), 0);
    // The node is gone, and its removal still names the port it was plugged into.
    EXPECT_THAT(Events(), ::testing::ElementsAre(IsEventAt(kRemoval, path, "1-2")));
}

TEST_F(HidrawTest, RestartedChipIsFoundAgainByReattach) {
    const int restarting = bed.AddChip(Chip(SimMode::Firmware), "1-2");  // hidraw0
    bed.AddChip(Chip(), "1-3");                                          // hidraw1, stays
    EXPECT_THAT(Events(),
                ::testing::ElementsAre(IsEvent(kArrival, Node(0)), IsEvent(kArrival, Node(1))));

    ASSERT_EQ(List(), 2);
    state->SelectedDevice = 0;
    ChipLink& link = state->ChipLink;
    link.OpenChip(state->DeviceSlots[0].Path);
    ASSERT_TRUE(link.EnterUpgradeMode());

    // The test does not move the clock itself: the chip leaves and returns during the waits inside
    // ReattachChip, which go through the test bed's clock.
    ASSERT_EQ(ReattachChip(*state), 1);
    // Back under a new node; the chip that stayed keeps its slot and is not taken.
    EXPECT_EQ(bed.PathOf(restarting), Node(2));
    EXPECT_EQ(state->DeviceSlots[0].Path, Node(2));
    EXPECT_EQ(state->DeviceSlots[0].InUse, 1u);
    EXPECT_EQ(state->DeviceSlots[1].Path, Node(1));
    EXPECT_EQ(state->DeviceCount, 2);
    // The handle is on the returned chip, which now runs its upgrade mode.
    EXPECT_EQ(bed.ModeOf(restarting), SimMode::Upgrade);
    EXPECT_EQ(link.ReadMemoryByte(0xFF01), 0x13);
    EXPECT_EQ(link.ReadFlashSize(), 512u * 1024u);

    // Both events name the port of the restarting chip.
    EXPECT_THAT(Events(), ::testing::ElementsAre(IsEventAt(kRemoval, Node(0), "1-2"),
                                                 IsEventAt(kArrival, Node(2), "1-2")));
}

TEST_F(HidrawTest, ReattachGivesUpWhenTheChipNeverLeaves) {
    SimChipConfig config = Chip(SimMode::Firmware);
    config.never_leave = true;
    bed.AddChip(config, "1-2");
    ASSERT_EQ(List(), 1);
    state->ChipLink.OpenChip(state->DeviceSlots[0].Path);
    ASSERT_TRUE(state->ChipLink.EnterUpgradeMode());

    const auto start = clock.Now();
    EXPECT_EQ(ReattachChip(*state), 0);
    // Nineteen pauses of 100 ms, 1.9 s in all. The comparison can be exact because this is the
    // test bed's time, not the system's.
    EXPECT_EQ(clock.Now() - start, std::chrono::milliseconds(19 * 100));
    // Giving up leaves the slot as it was, still in use and with its old path.
    EXPECT_EQ(state->DeviceSlots[0].Path, Node(0));
    EXPECT_EQ(state->DeviceSlots[0].InUse, 1u);
}

TEST(HidrawOpenErrorTest, NamesTheNodeAndPointsAtTheUdevSectionOnRefusal) {
    for (Language language : {Language::English, Language::Chinese}) {
        for (int error_number : {EACCES, EPERM}) {
            // The node's path, the section title and the word README must appear in both
            // languages, so the Chinese message keeps the English title a reader has to search
            // for.
            const std::string message = HidrawOpenError("/dev/hidraw4", error_number, language);
            EXPECT_NE(message.find("/dev/hidraw4"), std::string::npos) << message;
            EXPECT_NE(message.find("Access to real chips (udev)"), std::string::npos) << message;
            EXPECT_NE(message.find("README"), std::string::npos) << message;
        }
    }
    const std::string missing = HidrawOpenError("/dev/hidraw4", ENOENT);
    // Other errors get only the path and the system's own text, without the udev advice.
    EXPECT_EQ(missing, "/dev/hidraw4: " + std::string(std::strerror(ENOENT)));
}

// Root passes permission checks through CAP_DAC_OVERRIDE; this drops it (and the read-search
// override) from the thread's effective set for a while, so that a node's mode bits count.
class FilePermissionsApply {
  public:
    FilePermissionsApply() {
        // Without root the mode bits are taken to count already, so the object is active with
        // nothing to change or restore.
        if (geteuid() != 0) {
            active_ = true;
            return;
        }
        if (syscall(SYS_capget, &header_, saved_) != 0) {
            // Both flags stay false here: active() tells the test to skip, and the destructor
            // restores nothing.
            return;
        }
        __user_cap_data_struct reduced[2] = {saved_[0], saved_[1]};
        // Both capabilities have numbers below 32, so they sit in the first of the two structures.
        // Only the effective set is cut; the permitted set keeps them, and that is what lets the
        // destructor raise them again.
        reduced[0].effective &= ~((1u << CAP_DAC_OVERRIDE) | (1u << CAP_DAC_READ_SEARCH));
        changed_ = syscall(SYS_capset, &header_, reduced) == 0;
        active_ = changed_;
    }
    ~FilePermissionsApply() {
        if (changed_) {
            (void)syscall(SYS_capset, &header_, saved_);
        }
    }
    bool active() const { return active_; }

  private:
    // The 0 is the thread id and means the calling thread, so construction and destruction must
    // happen on the same thread.
    __user_cap_header_struct header_{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct saved_[2]{};
    bool changed_ = false;
    bool active_ = false;
};

TEST_F(HidrawTest, NodeWithoutAccessIsRefusedWithTheUdevHint) {
    const int chip = bed.AddChip(Chip(), "1-2");
    const std::string path = bed.PathOf(chip);
    // The mode is changed on the file behind the mocked node, not on the /dev path that the bus
    // opens.
    ASSERT_EQ(chmod(bed.NodeFile(chip).c_str(), 0), 0);
    std::unique_ptr<HidDevice> device;
    std::uint8_t found = 0;
    {
        // Held for just the two calls under test. Leaving the block restores the capabilities,
        // also when the skip below returns early.
        FilePermissionsApply permissions;
        if (!permissions.active()) {
            GTEST_SKIP() << "cannot drop the permission override of root here";
        }
        device = bus->Open(path, OpenMode::Read);
        found = state->ChipLink.EnumerateChips();
    }
    EXPECT_EQ(device, nullptr);
    EXPECT_EQ(bus->LastError(), HidrawOpenError(path, EACCES));
    EXPECT_EQ(found, 0);
    // The enumeration that found nothing says why.
    EXPECT_EQ(bus->AccessHint(Language::English), HidrawOpenError(path, EACCES, Language::English));

    // Once the node may be opened, the next enumeration finds the chip and has nothing to say.
    ASSERT_EQ(chmod(bed.NodeFile(chip).c_str(), 0600), 0);
    // 0600 is enough as the test owns the file. A successful enumeration also clears the hint left
    // by the one before.
    EXPECT_EQ(state->ChipLink.EnumerateChips(), 1);
    EXPECT_EQ(bus->AccessHint(Language::English), "");
}

TEST_F(HidrawTest, DeclaredReportsComeFromSysfsOrElseFromTheNode) {
    struct Case {
        bool keyboard;
        SimMode mode;
        bool sysfs;
    };
    const Case cases[] = {{true, SimMode::Upgrade, true},
                          {false, SimMode::Upgrade, true},
                          {false, SimMode::Updater, true},
                          {false, SimMode::Upgrade, false},
                          {true, SimMode::Upgrade, false}};
    int port = 0;
    for (const Case& c : cases) {
        // Switched before the case's device is added. Devices of earlier cases stay plugged in,
        // which is why each case takes a new port.
        bed.SetSysfsDescriptors(c.sysfs);
        const std::string at = "1-" + std::to_string(++port);
        const int device = c.keyboard ? bed.AddKeyboard(at) : bed.AddChip(Chip(c.mode), at);
        // The expected value is parsed from the very descriptor the simulated device declares, so
        // sysfs and the node must lead to the same result.
        const auto expected = ParseReportDescriptor(c.keyboard ? SimKeyboardDescriptor()
                                                               : SimChipDescriptor(c.mode, false));
        EXPECT_EQ(bus->DeclaredReportsOf(bed.PathOf(device)), expected) << device;
    }
    EXPECT_EQ(bus->DeclaredReportsOf("/dev/hidraw99"), std::nullopt);
}

TEST_F(HidrawTest, TheRequestRulesStopRefusedRequestsBeforeTheNode) {
    std::string error;
    RuledBus ruled(HidrawBus::Create(error));
    int port = 0;
    for (const RuleCase& c : kRuleCases) {
        SCOPED_TRACE(c.name);
        SimChipConfig config = Chip(c.mode);
        config.id1_only = c.id1_only;
        const std::string at = "1-" + std::to_string(++port);
        const int device = c.keyboard ? bed.AddKeyboard(at) : bed.AddChip(config, at);
        std::unique_ptr<HidDevice> open = ruled.Open(bed.PathOf(device), OpenMode::Read);
        ASSERT_NE(open, nullptr);
        Bytes report(c.length, 0);
        report[0] = c.id;
        (void)open->SetFeature(report);
        // Kept before GetFeature runs on the same device, so that the reason for each direction is
        // checked separately.
        const char* set_reason = open->RefusalReason();
        (void)open->GetFeature(report);
        // hidraw itself carries only 9- and 4096-byte reports.
        const bool carried = c.length == kCommandReportSize || c.length == kDataReportSize;
        // Two means one set and one get reached the device. That needs a report the rules allow, a
        // chip and not a keyboard, and a size hidraw carries; in all other cases the count must be
        // 0.
        EXPECT_EQ(bed.FeatureRequests(device),
                  c.refusal == Refusal::None && !c.keyboard && carried ? 2 : 0);
        const char* reason = RefusalWord(c.refusal);
        // A request that was not refused has a null reason. EXPECT_STREQ treats null and an empty
        // string as different, so both sides are mapped to the empty string first.
        EXPECT_STREQ(set_reason ? set_reason : "", reason ? reason : "");
        EXPECT_STREQ(open->RefusalReason() ? open->RefusalReason() : "", reason ? reason : "");
        bed.Unplug(device);
    }
}

TEST_F(HidrawTest, AKeyboardBesideAChipIsNeverProbed) {
    const int keyboard = bed.AddKeyboard("1-1");
    bed.AddChip(Chip(), "1-2");
    std::string error;
    RuledBus ruled(HidrawBus::Create(error));
    // A state of its own is needed, since the fixture's state works on the bus without the rules.
    DeviceState ruled_state(ruled, clock);
    ASSERT_EQ(ruled_state.ChipLink.EnumerateChips(), 1);
    EXPECT_EQ(ruled_state.ChipLink.Paths[0], Node(1));
    // Being left out of the list is not enough: the keyboard must not have received a single
    // feature request.
    EXPECT_EQ(bed.FeatureRequests(keyboard), 0);
}

}  // namespace
}  // namespace kestrun::testing

int main(int argc, char** argv) {
    // umockdev redirects system calls through a library that has to be preloaded when the process
    // starts, so it cannot be added later. The check comes before any test, as without it the
    // tests would reach the machine's real devices.
    if (!kestrun::testing::HaveUmockdevPreload(argv[0])) {
        return kestrun::testing::MissingPreloadExitCode();
    }
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
