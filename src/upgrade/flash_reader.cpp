// SPDX-License-Identifier: Apache-2.0
#include "upgrade/flash_reader.h"

#include <algorithm>
#include <chrono>
#include <cstring>

#include "image/image_layout.h"
#include "upgrade/pretreatment.h"

namespace kestrun {

namespace {

// Reads a chip's flash into memory in one of two ways, picked by a probe. ReadInstalled calls
// PrepareRead first, reads the header through ReadFlash, lets ImageExtent turn it into a length,
// then reads again from address 0 with progress. ReadFlash hands the span to block commands or
// cuts it into transfer windows, and a failed exchange travels up as false. A direct caller of
// ReadFlash needs the way PrepareRead returned for the chip.
constexpr std::uint32_t kBlock = 0x1000;   // bytes of one 0xF7 block
constexpr std::uint32_t kWindow = 0xF000;  // bytes of one transfer window, as verify reads
constexpr std::uint32_t kHeader = ImageHeader::kSize;
constexpr auto kTailReadPause = std::chrono::milliseconds(1);

bool ReadBlocks(ChipLink& link, std::uint32_t address, std::span<std::uint8_t> out,
                std::uint32_t& done, std::size_t total, const ReadProgress& progress) {
    // An empty span gives true without an exchange. The last block may be short: 10,000 bytes are
    // read as 4096, 4096 and 1808.
    for (std::size_t offset = 0; offset < out.size(); offset += kBlock) {
        const auto count =
            static_cast<std::uint16_t>(std::min<std::size_t>(kBlock, out.size() - offset));
        if (!link.ReadBlock(address + static_cast<std::uint32_t>(offset), count,
                            out.data() + offset)) {
            return false;
        }
        done += count;
        if (progress) {
            progress(done, static_cast<std::uint32_t>(total));
        }
    }
    return true;
}

// One transfer window of at most kWindow bytes, read as verify reads it: a window shorter
// than kWindow (the tail of an image) waits 1 ms before each of its full data reports.
bool ReadWindow(ChipLink& link, std::uint32_t address, std::span<std::uint8_t> out,
                std::uint32_t& done, std::size_t total, const ReadProgress& progress) {
    // The cast keeps the size because ReadFlash passes at most 0xF000 bytes.
    if (!link.SetTransferWindow(address, static_cast<std::uint16_t>(out.size()))) {
        return false;
    }
    const bool tail = out.size() < kWindow;
    DataReport report{};
    report[0] = kDataReportId;
    for (std::size_t offset = 0; offset < out.size(); offset += kDataPayload) {
        const std::size_t count = std::min<std::size_t>(kDataPayload, out.size() - offset);
        if (tail && count == kDataPayload) {
            link.GetClock().SleepFor(kTailReadPause);
        }
        report[0] = kDataReportId;
        if (!link.Fetch(report)) {
            return false;
        }
        // Position 0 is the report id, so flash bytes start at 1; copying only `count` keeps the
        // last report from running past `out`.
        std::memcpy(out.data() + offset, report.data() + 1, count);
        done += static_cast<std::uint32_t>(count);
        if (progress) {
            progress(done, static_cast<std::uint32_t>(total));
        }
    }
    return true;
}

}  // namespace

ReadWay PrepareRead(ChipLink& link) {
    // The probe comes first because the set-up is for upgrade mode alone.
    if (PretreatmentProbe(link)) {
        return ReadWay::Windows;
    }
    link.FlashAccessSetup();
    return ReadWay::Blocks;
}

bool ReadFlash(ChipLink& link, ReadWay way, std::uint32_t address, std::span<std::uint8_t> out,
               const ReadProgress& progress) {
    // One count runs through all windows, so progress rises to the whole size instead of starting
    // over at each window.
    std::uint32_t done = 0;
    if (way == ReadWay::Blocks) {
        return ReadBlocks(link, address, out, done, out.size(), progress);
    }
    for (std::size_t offset = 0; offset < out.size(); offset += kWindow) {
        const std::size_t count = std::min<std::size_t>(kWindow, out.size() - offset);
        if (!ReadWindow(link, address + static_cast<std::uint32_t>(offset),
                        out.subspan(offset, count), done, out.size(), progress)) {
            return false;
        }
    }
    return true;
}

std::optional<std::uint32_t> ImageExtent(std::span<const std::uint8_t> header) {
    if (header.size() < kHeader || header[0] != ImageHeader::kMagic0 ||
        header[1] != ImageHeader::kMagic1) {
        return std::nullopt;
    }
    // The code length is stored high byte first: 0x12, 0x34 is 4660, and 52 more gives 4712. The
    // sum is made in 32 bits since it can pass 65,535.
    return ((std::uint32_t{header[2]} << 8) | header[3]) +
           static_cast<std::uint32_t>(kImageOverhead);
}

InstalledRead ReadInstalled(ChipLink& link, bool whole_flash, const ReadProgress& progress) {
    InstalledRead read;
    read.way = PrepareRead(link);
    std::vector<std::uint8_t> header(kHeader);
    // No progress is passed here, or the count would reach 48 and then start again with the main
    // read.
    if (!ReadFlash(link, read.way, 0, header)) {
        read.failure = "the image header could not be read";
        return read;
    }
    const std::optional<std::uint32_t> extent = ImageExtent(header);
    read.image = extent.has_value();
    std::uint32_t length = extent.value_or(0);
    // `image` keeps what the header said even when `whole_flash` replaces the length.
    if (whole_flash || !extent) {
        read.flash_size = link.ReadFlashSize();
        if (read.flash_size == 0) {
            read.failure = "the chip did not tell its flash size";
            return read;
        }
        length = read.flash_size;
    }
    read.bytes.resize(length);
    if (!ReadFlash(link, read.way, 0, read.bytes, progress)) {
        // A partial read is dropped, so `bytes` is filled only when `ok` is true.
        read.bytes.clear();
        read.failure = "the chip stopped answering while its flash was read";
        return read;
    }
    read.ok = true;
    return read;
}

}  // namespace kestrun
