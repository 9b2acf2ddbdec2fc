// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "image/image_layout.h"
#include "image/updater_image.h"
#include "recording_view.h"
#include "sim/sim_bus.h"
#include "text/strings.h"
#include "upgrade/shared_state.h"
#include "upgrade/upgrader.h"

namespace kestrun::testing {

using Bytes = std::vector<std::uint8_t>;

// A HID bus that passes everything to another one but does not say that it is simulated: what
// the engine sees of real chips.
class UnsimulatedBus final : public HidBus {
  public:
    explicit UnsimulatedBus(HidBus& inner) : inner_(inner) {}
    std::vector<std::string> Enumerate() override { return inner_.Enumerate(); }
    std::unique_ptr<HidDevice> Open(const std::string& path, OpenMode mode) override {
        return inner_.Open(path, mode);
    }
    std::unique_ptr<HidSubscription> Subscribe(HidEventHub::Wake wake) override {
        return inner_.Subscribe(std::move(wake));
    }
    bool IsSimulated() const override { return false; }

  private:
    HidBus& inner_;
};

// A stand-in updater image of 25,363 bytes (code length 25,311, header bytes 8-11 80 00 00 00,
// a correct HeaderSum, CodeSum field FF FF): the embedded one when this build carries the
// stand-in, otherwise one made here in the same layout, so that the counts below hold in a
// build that embeds a real updater image too.
inline UpdaterImage StandInUpdater() {
    if (UpdaterImageIsStandIn()) {
        return EmbeddedUpdater();
    }
    constexpr std::uint16_t kCode = 25311;
    std::array<std::uint8_t, ImageHeader::kSize> header = DefaultImageHeader(kCode);
    header[8] = 0x80;
    UpdaterImage updater{Bytes(header.begin(), header.end()), true};
    for (std::uint32_t i = 0; i < kCode; ++i) {
        updater.Bytes.push_back(static_cast<std::uint8_t>(i * 7 + 1));
    }
    const std::uint16_t sum = HeaderSum(header);
    for (std::uint8_t b : {static_cast<std::uint8_t>(sum >> 8), static_cast<std::uint8_t>(sum),
                           std::uint8_t{0xFF}, std::uint8_t{0xFF}}) {
        updater.Bytes.push_back(b);
    }
    return updater;
}

// Firmware bytes that differ from one offset to the next and from the erased state.
inline Bytes TestImage(std::uint32_t length) {
    Bytes image(length);
    std::uint32_t x = 0x2545F491;
    for (std::uint32_t i = 0; i < length; ++i) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        image[i] = static_cast<std::uint8_t>(x >> 11);
    }
    return image;
}

// A simulated bus on a manual clock, the shared state on top of it and a recording view.
struct UpgradeFixture : ::testing::Test {
    ManualClock clock;
    SimBus bus{clock, false};
    SharedState state{bus, clock};
    RecordingView view;

    static SimChipConfig Chip(SimMode mode) {
        SimChipConfig config;
        config.mode = mode;
        return config;
    }

    // Lists the chips as the survey does and selects the first.
    static std::uint8_t Survey(SharedState& s) {
        const std::uint8_t count = s.ChipLink.EnumerateChips();
        s.DeviceCount = count;
        for (std::size_t i = 0; i < count; ++i) {
            s.DeviceSlots[i] = DeviceSlot{1, s.ChipLink.Paths[i], {}, 0};
        }
        s.ChipLink.Connected = count > 0 ? 1 : 0;
        s.SelectedDevice = 0;
        return count;
    }

    // A chip, listed and selected, with an image of `length` bytes loaded.
    int Prepare(const SimChipConfig& config, std::uint32_t length) {
        const int device = bus.AddChip(config);
        EXPECT_EQ(Survey(state), 1);
        LoadImage(length);
        return device;
    }

    void LoadImage(std::uint32_t length) {
        EXPECT_TRUE(state.Image.AssignImage(TestImage(length)));
    }

    // One run through StartUpgrade, waited for. True when the run reported success.
    bool Run(SharedState& s, UpdaterImage updater = StandInUpdater()) {
        bus.ClearRecord();
        Upgrader upgrader(s, view, std::move(updater));
        EXPECT_EQ(upgrader.StartUpgrade(), StartResult::Started);
        upgrader.Join();
        const auto finished = view.Of(ViewCall::Kind::RunFinished);
        EXPECT_EQ(finished.size(), 1u);
        return !finished.empty() && finished.back().flag;
    }
    bool Run() { return Run(state); }

    // Set-feature command reports of `code` in the record (accepted or not).
    std::vector<Bytes> Sets(std::uint8_t code, bool accepted_only = false) {
        std::vector<Bytes> out;
        for (const SimExchange& e : bus.Record()) {
            if (e.dir == SimExchange::Dir::Set && e.bytes.size() == 9 && e.bytes[1] == code &&
                (e.ok || !accepted_only)) {
                out.push_back(e.bytes);
            }
        }
        return out;
    }
    // Answers fetched for command `code`: get-feature requests that follow a set of it.
    std::size_t Gets(std::uint8_t code) {
        std::size_t n = 0;
        int last_set = -1;
        for (const SimExchange& e : bus.Record()) {
            if (e.dir == SimExchange::Dir::Set) {
                last_set = e.bytes.size() == 9 ? e.bytes[1] : -1;
            } else if (e.bytes.size() == 9 && last_set == code) {
                ++n;
            }
        }
        return n;
    }
    // Data reports set (programming) or fetched (read-back).
    std::vector<Bytes> DataReports(SimExchange::Dir dir) {
        std::vector<Bytes> out;
        for (const SimExchange& e : bus.Record()) {
            if (e.dir == dir && e.bytes.size() == 4096) {
                out.push_back(e.bytes);
            }
        }
        return out;
    }
};

inline LogLine En(StringId id, Rgb colour) {
    return {std::string(Text(id, Language::English)), colour};
}

}  // namespace kestrun::testing
