// SPDX-License-Identifier: Apache-2.0
#include "device/survey.h"

#include <chrono>
#include <cstdio>

#include "text/strings.h"

namespace kestrun {

namespace {
constexpr auto kSettle = std::chrono::milliseconds(100);
constexpr std::uint32_t kOneMiB = 1024 * 1024;
}  // namespace

// Sizes up to and including 1 MiB print as whole KB and larger ones as MB with one decimal:
// 1048576 gives "1024 KB", 2097152 gives "2.0 MB", and 0 gives "XX MB". Position 0 prints as 01.
std::string FormatFlashLine(int position, std::uint32_t size) {
    char buffer[64];
    constexpr double kPerKiB = 1.0 / 1024;
    if (size == 0) {
        std::snprintf(buffer, sizeof buffer, "%.2d - Flash\xEF\xBC\x9AXX MB", position + 1);
    } else if (size <= kOneMiB) {
        std::snprintf(buffer, sizeof buffer, "%.2d - Flash\xEF\xBC\x9A%0.0f KB", position + 1,
                      size * kPerKiB);
    } else {
        std::snprintf(buffer, sizeof buffer, "%.2d - Flash\xEF\xBC\x9A%0.1f MB", position + 1,
                      size * kPerKiB * kPerKiB);
    }
    return buffer;
}

SurveyResult DeviceSurvey(DeviceState& state) {
    SurveyResult result;
    if (state.UpgradeBusy.load() != 0) {
        return result;
    }
    result.ran = true;
    ChipLink& link = state.ChipLink;
    Clock& clock = link.GetClock();

    const std::uint8_t count = link.EnumerateChips();
    result.probe_failed = link.ProbeFailed;
    state.DeviceCount = count;
    result.count = count;
    if (count == 0) {
        link.Connected = 0;
        result.complete = true;
        return result;
    }

    state.ModeSwitchPending = 0;
    for (std::uint8_t i = 0; i < count; ++i) {
        const auto info = link.Bus().Describe(link.Paths[i]);
        state.DeviceSlots[i] =
            DeviceSlot{1, link.Paths[i], info ? info->PortPath : std::string{}, 0, link.Ids[i]};
        link.OpenChip(link.Paths[i]);
        clock.SleepFor(kSettle);
        link.WriteMemoryByte(
            0xF01F, static_cast<std::uint8_t>((link.ReadMemoryByte(0xF01F) & 0x6F) | 0x10));

        bool answered = false;
        if (!link.EnterUpgradeMode()) {
            state.ModeSwitchPending = 0;
        } else {
            clock.SleepFor(kSettle);
            FeatureReport check =
                MakeReport(kReportId0, cmd::ReadMemoryByte, {0xFF, 0x01, 0x00, 0x01});
            if (!link.Send(check)) {
                state.ModeSwitchPending = 1;
                return result;
            }
            if (link.Fetch(check) && check[4] != 0x13) {
                state.ModeSwitchPending = 1;
                return result;
            }
            state.ModeSwitchPending = 0;
            answered = true;
        }

        const std::uint32_t size = link.ReadFlashSize();
        state.DeviceSlots[i].FlashSize = size;
        result.flash_sizes.push_back(size);
        result.switch_answered.push_back(answered);
        result.lines.push_back(std::string(Text(StringId::Device)) + FormatFlashLine(i, size));
    }
    result.complete = true;
    link.Connected = 1;
    return result;
}

}  // namespace kestrun
