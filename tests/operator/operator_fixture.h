// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>

#include "image/image_layout.h"
#include "image/image_store.h"
#include "operator/operator.h"
#include "recording_window.h"
#include "scratch.h"
#include "sim/sim_bus.h"
#include "text/strings.h"
#include "upgrade/shared_state.h"
#include "upgrade/upgrade_fixture.h"

namespace kestrun::testing {

inline constexpr std::uint32_t kMiB = 1024 * 1024;

inline SimChipConfig ChipIn(SimMode mode, std::uint32_t flash_size = 2 * kMiB) {
    SimChipConfig config;
    config.mode = mode;
    config.flash_size = flash_size;
    return config;
}

inline std::string En(StringId id) {
    return std::string(Text(id, Language::English));
}

// A simulated bus on a manual clock, the shared state, a recording window and the operator on
// top. The test's thread is the window's thread.
struct OperatorFixture : ::testing::Test {
    ManualClock clock;
    SimBus bus{clock, false};
    SharedState state{bus, clock};
    RecordingWindow window;
    std::unique_ptr<Operator> op;
    std::filesystem::path dir;

    void SetUp() override { SetLanguage(Language::English); }
    void TearDown() override {
        if (op) {
            WaitForRun();
            op.reset();
        }
        if (!dir.empty()) {
            std::filesystem::remove_all(dir);
        }
    }

    Operator& Open(const std::optional<std::string>& firmware = std::nullopt) {
        op = std::make_unique<Operator>(state, window, StandInUpdater());
        op->OnStartUp(firmware);
        return *op;
    }

    // The window's loop: the posted tasks (hot-plug wake-ups, the worker's calls), then a tick
    // of every running timer.
    void Serve() {
        window.Pump();
        const auto timers = window.Timers;
        for (const auto& [timer, period] : timers) {
            if (window.Timers.contains(timer)) {
                op->OnTimer(timer);
            }
        }
        window.Pump();
    }
    // Lets `time` pass on the chips' clock: due restarts happen and the window serves.
    void Settle(std::chrono::milliseconds time) {
        clock.Advance(time);
        bus.Advance();
        Serve();
    }
    // Serves the window until the run has ended and the window has heard of it.
    void WaitForRun() {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while ((op->UpgradeRunning() || window.Timers.contains(OperatorTimer::RunEnd)) &&
               std::chrono::steady_clock::now() < deadline) {
            window.WaitForTask(std::chrono::milliseconds(2));
            Serve();
        }
        ASSERT_FALSE(op->UpgradeRunning());
        op->JoinWorker();
    }

    // A firmware file of `code_length` code bytes under the default header; returns its path.
    std::string WriteFirmware(const std::string& name, std::uint16_t code_length) {
        ImageStore store;
        std::vector<std::uint8_t> code(code_length);
        for (std::size_t i = 0; i < code.size(); ++i) {
            code[i] = static_cast<std::uint8_t>(i * 13 + 1);
        }
        EXPECT_TRUE(store.Write(0, DefaultImageHeader(code_length)));
        EXPECT_TRUE(store.Write(kCodeOffset, code));
        EXPECT_TRUE(store.FinishImage(code_length));
        const std::filesystem::path path = Scratch() / name;
        std::ofstream out(path, std::ios::binary);
        out.write(reinterpret_cast<const char*>(store.Image().data()),
                  static_cast<std::streamsize>(store.Image().size()));
        // As the path field shows it: in full, with the system's separators.
        return std::filesystem::absolute(path).lexically_normal().make_preferred().string();
    }
    std::filesystem::path Scratch() {
        if (dir.empty()) {
            dir = MakeScratchDir("kestrun-operator");
        }
        return dir;
    }
};

}  // namespace kestrun::testing
