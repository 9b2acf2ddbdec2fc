// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "device/clock.h"
#include "sim/sim_chip.h"

// The umockdev types, kept out of the tests' own code.
typedef struct _UMockdevTestbed UMockdevTestbed;
typedef struct _UMockdevIoctlBase UMockdevIoctlBase;
typedef struct _UMockdevIoctlClient UMockdevIoctlClient;

namespace kestrun::testing {

// A umockdev test bed of USB HID interfaces: for each one a USB device, its interface, the HID
// device (with its report descriptor in the sysfs attribute "report_descriptor", the simulated
// interfaces' own) and a hidraw node /dev/hidrawN, as sysfs shows them. The nodes' ioctls
// (feature reports, HIDIOCGRAWINFO, HIDIOCGRDESCSIZE and HIDIOCGRDESC) are answered
// by a model on umockdev's own thread: a simulated chip (SimChip) for chips, a refusal (EPIPE)
// of every feature report for keyboards. Everything the code under test does goes through the
// real system calls (open, ioctl, libudev), redirected by the umockdev preload.
//
// A chip told to restart leaves its node `leave_delay` later (removal uevent, node gone, open
// descriptors answer ENODEV) and returns `return_delay` after that under the next node number,
// as a real chip does. Restarts follow `clock` and are carried out by Advance(), which the test
// (or a TestbedClock) calls on the test's thread.
//
// Needs the umockdev preload in the process (umockdev_in_mock_environment()).
class HidrawTestbed {
  public:
    explicit HidrawTestbed(Clock& clock);
    ~HidrawTestbed();
    HidrawTestbed(const HidrawTestbed&) = delete;
    HidrawTestbed& operator=(const HidrawTestbed&) = delete;

    // Plugs an interface in at USB port path `port` (such as "1-2.3"); returns its index.
    int AddChip(const SimChipConfig& config, const std::string& port);
    int AddKeyboard(const std::string& port);
    // Unplugs an interface as a person would; it does not come back.
    void Unplug(int device);
    // Carries out the restarts due by the clock's time now.
    void Advance();
    // Called on the test's thread after every arrival and removal, once its uevents are sent.
    // umockdev hands uevents to a monitor through a local datagram socket whose queue holds
    // only a few messages (net.unix.max_dgram_qlen, 10 by default) and aborts when it is full,
    // so a test with a monitor drains it here.
    void SetEventHook(std::function<void()> hook) { event_hook_ = std::move(hook); }

    // The node of an interface ("/dev/hidrawN"; its last node when it is away).
    std::string PathOf(int device);
    bool IsPresent(int device);
    SimMode ModeOf(int device);
    // Runs `f` on the chip model under the model's lock.
    void WithChip(int device, const std::function<void(SimChip&)>& f);
    // The node file inside the test bed (for changing its permissions).
    std::string NodeFile(int device);
    // Whether interfaces plugged in from now on show their report descriptor in sysfs (as
    // they do by default); without it only HIDIOCGRDESC gives it.
    void SetSysfsDescriptors(bool shown) { sysfs_descriptors_ = shown; }
    // Set- and get-feature requests that reached the interface's model (any node of it).
    int FeatureRequests(int device);

    static std::uint16_t VendorOf() { return kVendor; }
    static std::uint16_t ChipProduct() { return kChipProduct; }
    static std::uint16_t KeyboardProduct() { return kKeyboardProduct; }

  private:
    static constexpr std::uint16_t kVendor = 0x1209;
    static constexpr std::uint16_t kChipProduct = 0x7A50;
    static constexpr std::uint16_t kKeyboardProduct = 0x7A51;

    struct Interface {
        std::unique_ptr<SimChip> chip;  // null for a keyboard
        std::string port;
        bool present = false;
        int node = -1;
        std::vector<std::string> syspaths;  // the device chain, USB device first
        std::optional<Clock::time_point> leave_at;
        std::optional<Clock::time_point> return_at;
        SimMode return_mode = SimMode::Upgrade;
        int feature_requests = 0;
    };
    // One hidraw node as long as the test bed lives; `gone` once its device left.
    struct Node {
        HidrawTestbed* bed;
        int device;
        bool gone = false;
        UMockdevIoctlBase* handler = nullptr;
        std::vector<std::uint8_t> descriptor{};  // as the interface was when the node came
    };

    int Attach(std::unique_ptr<SimChip> chip, const std::string& port);
    void Arrive(int device);
    void Leave(int device);
    void Announced();
    static int OnIoctl(UMockdevIoctlBase* handler, UMockdevIoctlClient* client, void* data);
    int HandleIoctl(Node& node, UMockdevIoctlClient* client);
    int HandleDescriptorIoctl(Node& node, UMockdevIoctlClient* client, bool size_only);

    Clock& clock_;
    UMockdevTestbed* testbed_;
    std::string root_;
    // Guards the interfaces and nodes, which umockdev's thread reads while answering ioctls.
    // Never held across a call into the test bed.
    std::mutex mutex_;
    std::vector<Interface> interfaces_;
    std::vector<std::unique_ptr<Node>> nodes_;
    int hid_sequence_ = 0;
    bool sysfs_descriptors_ = true;
    std::function<void()> event_hook_;
};

// A manual clock for code that waits by sleeping (ReattachChip): every sleep moves the time on
// and lets the test bed carry out the restarts that have fallen due, on the sleeping thread.
class TestbedClock final : public Clock {
  public:
    time_point Now() const override { return clock_.Now(); }
    void SleepFor(duration d) override;
    void Attach(HidrawTestbed* bed) { bed_ = bed; }

  private:
    ManualClock clock_;
    HidrawTestbed* bed_ = nullptr;
};

// True when the umockdev preload library is loaded in this process.
bool UmockdevPreloadLoaded();
// True when the umockdev preload is in this process. Otherwise prints why on stderr and
// returns false; the program should then exit with MissingPreloadExitCode().
bool HaveUmockdevPreload(const char* program);
// 77 (skipped) normally; 1 (failed) when the environment variable CI is set, so that a CI run
// without the preload cannot pass.
int MissingPreloadExitCode();

}  // namespace kestrun::testing
