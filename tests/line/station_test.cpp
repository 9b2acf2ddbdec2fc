// SPDX-License-Identifier: Apache-2.0
// Stations upgrading simulated chips at once, in real time, and the words of their warnings.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <list>
#include <map>
#include <mutex>
#include <thread>

#include "image/image_layout.h"
#include "line/station.h"
#include "sim/sim_setup.h"

namespace kestrun::testing {
namespace {

using namespace std::chrono_literals;

// Passes everything to the bus and notes the port of every interface opened through it.
class PortSpy final : public HidBus {
  public:
    // The bus is held by reference, so it must outlive the spy.
    explicit PortSpy(HidBus& inner) : inner_(inner) {}
    std::vector<std::string> Enumerate() override { return inner_.Enumerate(); }
    std::unique_ptr<HidDevice> Open(const std::string& path, OpenMode mode) override {
        auto device = inner_.Open(path, mode);
        // A refused open leaves no note. The lock covers only the append, so opens on several
        // threads don't wait for each other here. An interface that can no longer be described is
        // noted as "?", which matches no port name and so fails the port check at the end of the
        // test.
        if (device) {
            const auto info = inner_.Describe(path);
            std::lock_guard lock(mutex_);
            opened_.push_back(info ? info->PortPath : "?");
        }
        return device;
    }
    std::optional<HidInterfaceInfo> Describe(const std::string& path) override {
        return inner_.Describe(path);
    }
    std::unique_ptr<HidSubscription> Subscribe(HidEventHub::Wake wake) override {
        return inner_.Subscribe(std::move(wake));
    }
    bool IsSimulated() const override { return true; }
    // Returns a copy made under the lock, so the caller can walk it while further opens are noted.
    std::vector<std::string> Opened() {
        std::lock_guard lock(mutex_);
        return opened_;
    }

  private:
    HidBus& inner_;
    std::mutex mutex_;
    std::vector<std::string> opened_;
};

// Builds a complete image in memory: header first, then the code, and FinishImage last, once both
// are in place.
ImageStore Firmware(std::uint16_t code_length) {
    ImageStore image;
    const auto header = DefaultImageHeader(code_length);
    image.Write(0, header);
    std::vector<std::uint8_t> code(code_length);
    for (std::size_t i = 0; i < code.size(); ++i) {
        // The cast wraps modulo 256: byte 36 is 255 and byte 37 is 262 - 256 = 6. As 7 is odd, the
        // pattern repeats only after 256 bytes, so code shifted by less than that would not
        // compare equal.
        code[i] = static_cast<std::uint8_t>(i * 7 + 3);
    }
    image.Write(kCodeOffset, code);
    image.FinishImage(code_length);
    return image;
}

TEST(StationTest, FourChipsFromFirmwareModeAtOnceEachOnItsOwnPort) {
    std::string error;
    const auto setup = ParseSimSetup("chips=4,3:fail=data,restarts=fast", error);
    ASSERT_TRUE(setup) << error;
    std::unique_ptr<SimBus> bus = MakeSimBus(*setup, SystemClock::Instance(), true);
    bus->SetRecording(true);
    const ImageStore image = Firmware(5000);
    const UpdaterImage updater = EmbeddedUpdater();

    std::mutex mutex;
    std::map<std::string, line::RunRecord> records;
    std::list<PortSpy> spies;
    std::list<line::Station> stations;
    for (int n = 1; n <= 4; ++n) {
        line::Station::Settings settings;
        settings.once = true;
        settings.runs = 1;
        settings.lock = false;
        line::Station::Hooks hooks;
        hooks.finished = [&](const line::RunRecord& record) {
            std::lock_guard lock(mutex);
            records[record.port] = record;
        };
        spies.emplace_back(*bus);
        stations.emplace_back(spies.back(), "sim-" + std::to_string(n), image, updater,
                              SystemClock::Instance(), settings, std::move(hooks));
    }
    for (line::Station& station : stations) {
        station.Start();
    }
    const auto limit = std::chrono::steady_clock::now() + 60s;
    while (std::chrono::steady_clock::now() < limit &&
           !std::all_of(stations.begin(), stations.end(),
                        [](const line::Station& s) { return s.Ended(); })) {
        std::this_thread::sleep_for(20ms);
    }

    ASSERT_EQ(records.size(), 4u);
    for (int n = 1; n <= 4; ++n) {
        const line::RunRecord& record = records.at("sim-" + std::to_string(n));
        const int device = n - 1;
        EXPECT_TRUE(record.ran);
        EXPECT_EQ(record.path, bus->PathOf(device));  // the path after its restarts
        if (n == 3) {
            EXPECT_FALSE(record.ok);
            EXPECT_EQ(record.phase, "program");
            EXPECT_EQ(record.error, "upgrade_failed");
            continue;
        }
        EXPECT_TRUE(record.ok) << record.port << " " << record.phase;
        const std::vector<std::uint8_t> flash = bus->FlashOf(device);
        const auto bytes = image.Image();
        EXPECT_TRUE(std::equal(bytes.begin(), bytes.end(), flash.begin())) << record.port;
    }

    // Each station opened interfaces of its own port only.
    int n = 1;
    for (PortSpy& spy : spies) {
        const std::vector<std::string> opened = spy.Opened();
        EXPECT_FALSE(opened.empty());
        for (const std::string& port : opened) {
            EXPECT_EQ(port, "sim-" + std::to_string(n));
        }
        ++n;
    }
    // The simulator's record per chip: every chip was told to switch as often as a lone chip
    // is (by the survey in firmware mode, and again by the one finding it in upgrade mode);
    // the three good chips were sent the same data reports, the faulty one fewer.
    std::map<int, int> switches, data;
    for (const SimExchange& e : bus->Record()) {
        if (e.dir == SimExchange::Dir::Set && e.ok && e.bytes.size() == kCommandReportSize &&
            e.bytes[1] == 0xFC) {
            ++switches[e.device];
        }
        if (e.dir == SimExchange::Dir::Set && e.bytes[0] == 0x03) {
            ++data[e.device];
        }
    }
    for (int device = 0; device < 4; ++device) {
        EXPECT_EQ(switches[device], 2) << device;
    }
    EXPECT_GT(data[0], 0);
    EXPECT_EQ(data[1], data[0]);
    EXPECT_EQ(data[3], data[0]);
    EXPECT_LT(data[2], data[0]);
}

// The command line's words for a station's warnings: one line each, naming the port.
TEST(StationTest, AWarningsLineIsTheCommandLinesWords) {
    using Kind = line::StationWarning::Kind;
    const struct {
        line::StationWarning warning;
        const char* line;
    } cases[] = {
        {{Kind::PortInUse, "1-2", {}, {}}, "port 1-2: in use by another program; left alone."},
        {{Kind::PortLockFailed, "1-2", "a link", {}},
         "port 1-2: cannot lock the port (a link); left alone."},
        {{Kind::SwitchGaveUp, "1-2", {}, StringId::ModeSwitchNotBack},
         "port 1-2: The chip did not come back in upgrade mode within 20 s."},
        // A station of the whole bus does not know the port of the chip it waited for.
        {{Kind::SwitchGaveUp, "", {}, StringId::ModeSwitchRestless},
         "Devices kept arriving and leaving for 20 s after the switch into upgrade mode."},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.warning.Line(), c.line);
    }
    EXPECT_EQ(cases[0].warning.Line(Language::Chinese),
              FilledText(StringId::PortInUseNote, Language::Chinese, {"1-2"}));
}

}  // namespace
}  // namespace kestrun::testing
