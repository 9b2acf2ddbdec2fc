// SPDX-License-Identifier: Apache-2.0
#include "upgrade/flash_phases.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <string>

#include "text/strings.h"

namespace kestrun {

namespace {

// Erases, programs and verifies an image on an open chip, one function for each phase. Each logs
// its caption, exchanges reports through the ChipLink and ends in Mark, whose bool is the phase's
// result. Program and verify cut the image alike: full windows of 0xF000 bytes, then a tail
// window, each opened before its data reports. The bar runs from 0 to 19 for erase, from 20 to 80
// for program and on from 80 for verify, which fits that order of calls.
constexpr std::uint32_t kSector = 4096;
constexpr std::uint32_t kChipEraseThreshold = 0x80000;
constexpr std::uint32_t kExtraSector = 0xF000;
constexpr std::uint32_t kWindow = 0xF000;
constexpr std::uint32_t kChunksPerWindow = kWindow / kDataPayload;                // 15
constexpr std::uint32_t kWindowRest = kWindow - kChunksPerWindow * kDataPayload;  // 15
constexpr int kPollBudget = 2500;  // at most 2,499 polls
constexpr auto kPollPause = std::chrono::milliseconds(100);
constexpr auto kTailReadPause = std::chrono::milliseconds(1);

void Caption(UpgradeView& view, Phase phase) {
    view.AppendLog(std::string(Text(PhaseCaption(phase))), kBlack);
    view.PhaseBegan(phase);
}

bool Mark(UpgradeView& view, Phase phase, bool ok) {
    if (ok) {
        view.AppendLog(std::string(Text(StringId::Done)), kBlack);
        view.PhaseEnded(phase);
    } else {
        view.AppendLog(std::string(Text(StringId::Fail)), kFailureRed);
        view.PhaseFailed(phase, RunFailure::Failed);
    }
    return ok;
}

// Full windows W and tail length R of an image, each as a 16-bit number.
struct Windows {
    std::uint16_t full;
    std::uint16_t tail;
};

// The remainder is below 0xF000 and so fits 16 bits. A length of 100,000 gives one full window and
// a tail of 38,560 bytes.
Windows SplitIntoWindows(std::uint32_t length) {
    return {static_cast<std::uint16_t>(length / kWindow),
            static_cast<std::uint16_t>(length % kWindow)};
}

// Zeroes the data report and sets its report id, as before the first report of a window.
void ResetDataReport(DataReport& report) {
    // Clearing happens once a window, so when programming, the 15-byte last report of a full
    // window still carries bytes of the chunk before it from position 16 on.
    report.fill(0);
    report[0] = kDataReportId;
}

// Puts `count` image bytes from `offset` at payload positions 1 to count and sends the report.
bool SendChunk(ChipLink& link, const std::uint8_t* image, std::uint32_t offset, std::uint32_t count,
               DataReport& report) {
    // `count` must not exceed kDataPayload, or the copy runs past the report.
    std::memcpy(report.data() + 1, image + offset, count);
    report[0] = kDataReportId;
    return link.Send(report);
}

// Fetches a data report and compares its first `count` payload bytes with the image at
// `offset`.
bool FetchAndCompare(ChipLink& link, const std::uint8_t* image, std::uint32_t offset,
                     std::uint32_t count, DataReport& report) {
    // Fetch fills the same buffer, so the id is put back before each request. A failed exchange
    // and a mismatch both come out as false.
    report[0] = kDataReportId;
    if (!link.Fetch(report)) {
        return false;
    }
    return std::memcmp(report.data() + 1, image + offset, count) == 0;
}

bool EraseSectors(ChipLink& link, std::uint32_t length, UpgradeView& view) {
    // A length of 10,000 gives 10,000 / 4096 + 1 = 3 sectors, at 0, 0x1000 and 0x2000; an exact
    // multiple such as 8,192 also gives 3, the last one beyond the image.
    const std::uint32_t sectors = length / kSector + 1;
    bool ok = true;
    for (std::uint32_t k = 0; k < sectors; ++k) {
        view.SetProgress(static_cast<int>(10 * k / sectors));
        if (!link.EraseSector(k * kSector, kReportId1)) {
            ok = false;
            break;
        }
    }
    // With 15 sectors or fewer the loop stops at 0xE000 at the latest; from 16 on it covers 0xF000
    // itself.
    if (sectors <= 15) {
        // Sent whether or not the loop failed.
        const bool extra = link.EraseSector(kExtraSector, kReportId1);
        ok = ok && extra;
    }
    return ok;
}

bool EraseWholeChip(ChipLink& link, UpgradeView& view) {
    (void)link.EraseChip();
    Clock& clock = link.GetClock();
    for (int poll = 1; poll < kPollBudget; ++poll) {
        std::uint8_t busy = 0;
        const bool answered = link.ReadBusyStatus(busy);
        // One step every 50 polls up to 9 at poll 499, then from 10 at poll 500 one step every
        // 200, up to 19 at poll 2,499.
        view.SetProgress(poll < 500 ? poll / 50 : 10 + (poll - 500) / 200);
        // The pause comes before the answer is judged, so even a chip that is already idle costs
        // one pause.
        clock.SleepFor(kPollPause);
        if (!answered) {
            return false;
        }
        if (busy == 0) {
            return true;
        }
    }
    return false;
}

}  // namespace

bool RunErase(ChipLink& link, const ImageStore& image, UpgradeView& view) {
    Caption(view, Phase::Erase);
    const std::uint32_t length = image.ImageLength();
    const bool ok = length < kChipEraseThreshold ? EraseSectors(link, length, view)
                                                 : EraseWholeChip(link, view);
    return Mark(view, Phase::Erase, ok);
}

bool RunProgram(ChipLink& link, const ImageStore& image, UpgradeView& view) {
    Caption(view, Phase::Program);
    const std::uint8_t* bytes = image.Image().data();
    const Windows w = SplitIntoWindows(image.ImageLength());
    DataReport report{};

    const auto fail = [&view] {
        view.SetProgress(0);
        return Mark(view, Phase::Program, false);
    };

    for (std::uint32_t j = 0; j < w.full; ++j) {
        const std::uint32_t a = j * kWindow;
        if (!link.SetTransferWindow(a, static_cast<std::uint16_t>(kWindow))) {
            return fail();
        }
        ResetDataReport(report);
        for (std::uint32_t c = 0; c < kChunksPerWindow; ++c) {
            if (!SendChunk(link, bytes, a + c * kDataPayload, kDataPayload, report)) {
                return fail();
            }
        }
        if (!SendChunk(link, bytes, a + kChunksPerWindow * kDataPayload, kWindowRest, report)) {
            return fail();
        }
        // Set after window j is sent but computed from j, so two windows show 20 and 50; the 80 is
        // left to the end of the phase. The divisor is not 0 inside this loop.
        view.SetProgress(static_cast<int>(20.0 + 60.0 * j / w.full));
    }

    // The tail starts where the full windows end. A length that is a multiple of 0xF000 opens a
    // window of 0 bytes and sends no data reports for it.
    const std::uint32_t a = std::uint32_t{w.full} * kWindow;
    (void)link.SetTransferWindow(a, w.tail);
    ResetDataReport(report);
    const std::uint32_t chunks = w.tail / kDataPayload;
    for (std::uint32_t c = 0; c < chunks; ++c) {
        if (!SendChunk(link, bytes, a + c * kDataPayload, kDataPayload, report)) {
            return fail();
        }
    }
    // A tail of 38,560 bytes is 9 full reports and this one of 1,705.
    if (const std::uint32_t rest = w.tail % kDataPayload; rest != 0) {
        if (!SendChunk(link, bytes, a + chunks * kDataPayload, rest, report)) {
            return fail();
        }
    }

    view.SetProgress(80);
    return Mark(view, Phase::Program, true);
}

// Keep the windows and chunks in step with RunProgram: data reports carry no address, so the open
// window and their order say which bytes they hold.
bool RunVerify(ChipLink& link, const ImageStore& image, UpgradeView& view) {
    Caption(view, Phase::Verify);
    const std::uint8_t* bytes = image.Image().data();
    const Windows w = SplitIntoWindows(image.ImageLength());
    Clock& clock = link.GetClock();
    DataReport report{};

    for (std::uint32_t j = 0; j < w.full; ++j) {
        const std::uint32_t a = j * kWindow;
        if (!link.SetTransferWindow(a, static_cast<std::uint16_t>(kWindow))) {
            return Mark(view, Phase::Verify, false);
        }
        ResetDataReport(report);
        for (std::uint32_t c = 0; c < kChunksPerWindow; ++c) {
            if (!FetchAndCompare(link, bytes, a + c * kDataPayload, kDataPayload, report)) {
                return Mark(view, Phase::Verify, false);
            }
        }
        if (!FetchAndCompare(link, bytes, a + kChunksPerWindow * kDataPayload, kWindowRest,
                             report)) {
            return Mark(view, Phase::Verify, false);
        }
        // Two windows show 80 and 90; this phase does not set 100 itself, and a failure leaves the
        // bar where it stands.
        view.SetProgress(static_cast<int>(80.0 + 20.0 * j / w.full));
    }

    const std::uint32_t a = std::uint32_t{w.full} * kWindow;
    (void)link.SetTransferWindow(a, w.tail);
    ResetDataReport(report);
    const std::uint32_t chunks = w.tail / kDataPayload;
    for (std::uint32_t c = 0; c < chunks; ++c) {
        clock.SleepFor(kTailReadPause);
        if (!FetchAndCompare(link, bytes, a + c * kDataPayload, kDataPayload, report)) {
            return Mark(view, Phase::Verify, false);
        }
    }
    if (const std::uint32_t rest = w.tail % kDataPayload; rest != 0) {
        if (!FetchAndCompare(link, bytes, a + chunks * kDataPayload, rest, report)) {
            return Mark(view, Phase::Verify, false);
        }
    }
    return Mark(view, Phase::Verify, true);
}

}  // namespace kestrun
