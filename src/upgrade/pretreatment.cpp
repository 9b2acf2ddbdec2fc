// SPDX-License-Identifier: Apache-2.0
#include "upgrade/pretreatment.h"

#include <fstream>
#include <iterator>

#include <algorithm>
#include <cmath>

#include "image/updater_image.h"
#include "text/strings.h"
#include "text/utf8_path.h"

namespace kestrun {

namespace {

// Writes the updater into a chip's flash from address 0 and restarts the chip twice.
// RunPretreatment takes an UpdaterImage, built from the embedded bytes or from a file, and checks
// it before the first command. Flash access set-up, erase, write, read-back comparison and the
// restarts then follow in that order, and the first failed step leaves through Fail.
// PretreatmentProbe stands apart and asks whether the open chip already runs the updater.
constexpr std::uint32_t kBlock = 4096;        // erase, write and read-back unit
constexpr std::size_t kBufferSize = 0x10000;  // the image copy and the read-back buffer

// Bar position trunc((o + 1) * (span / L)), taken as a byte, plus base.
int BlockBar(std::uint32_t offset, double span, std::uint16_t length, int base) {
    // `length` must not be 0. At offset 4096 of 10,000 with span 50, 4097 * 0.005 is 20.485, so
    // the share is 20 and base 20 puts the bar at 40. The share stays within `span`, so the byte
    // cast loses nothing.
    const double share = std::trunc((offset + 1.0) * (span / length));
    return static_cast<std::uint8_t>(share) + base;
}

// The restart sequence: two reads of 0xFFFE, the four writes, then wait for the chip to come
// back.
bool Restart(DeviceState& state, std::uint8_t ff11) {
    ChipLink& link = state.ChipLink;
    (void)link.ReadMemoryByte(0xFFFE);
    (void)link.ReadMemoryByte(0xFFFE);
    link.WriteMemoryByte(0xFF12, 0x00);
    link.WriteMemoryByte(0xFF11, ff11);
    link.WriteMemoryByte(0xFF13, 0x00);
    link.WriteMemoryByte(0xFFFF, 0x01);
    return ReattachChip(state) != 0;
}

// Returns false in every case, so a step can fail in one return statement. A `reason` is logged
// between the fail mark and the help text.
bool Fail(UpgradeView& view, std::string_view reason = {},
          RunFailure failure = RunFailure::Failed) {
    view.SetProgress(0);
    view.AppendLog(std::string(Text(StringId::Fail)), kFailureRed);
    view.PhaseFailed(Phase::Pretreatment, failure);
    if (!reason.empty()) {
        view.AppendLog(std::string(reason), kFailureRed);
    }
    view.AppendLog(std::string(Text(StringId::HelpText)), kFailureRed);
    return false;
}

}  // namespace

bool UpdaterImageFits(std::span<const std::uint8_t> bytes) {
    return !bytes.empty() && bytes.size() <= kMaxUpdaterLength;
}

// Copies the embedded bytes, so the result owns its data, and passes on the flag that
// RunPretreatment tests for real chips.
UpdaterImage EmbeddedUpdater() {
    const std::span<const std::uint8_t> bytes = EmbeddedUpdaterImage();
    return UpdaterImage{std::vector<std::uint8_t>(bytes.begin(), bytes.end()),
                        UpdaterImageIsStandIn()};
}

bool PretreatmentProbe(ChipLink& link) {
    FeatureReport report = MakeReport(kReportId1, cmd::ReadMemoryByte, {0xFF, 0x01, 0x00, 0x00});
    if (link.Send(report)) {
        (void)link.Fetch(report);
    }
    // The value 0x13 in byte 3 tells the updater from upgrade mode; PrepareRead picks its way by
    // it.
    return report[3] == 0x13;
}

bool RunPretreatment(DeviceState& state, UpgradeView& view, const UpdaterImage& updater) {
    ChipLink& link = state.ChipLink;
    view.AppendLog(std::string(Text(StringId::CaptionPretreatment)), kBlack);
    view.PhaseBegan(Phase::Pretreatment);

    // The stand-in would leave a real chip without working firmware.
    if (updater.StandIn && !link.Bus().IsSimulated()) {
        return Fail(view, Text(StringId::NoUpdaterForRealChips), RunFailure::UpdaterStandIn);
    }
    // Must pass before anything is sent: the length is cast to 16 bits and divides the bar's span,
    // and the erase below destroys what the flash held.
    if (!UpdaterImageFits(updater.Bytes)) {
        return Fail(view);
    }

    std::vector<std::uint8_t> copy(kBufferSize, 0);
    std::copy(updater.Bytes.begin(), updater.Bytes.end(), copy.begin());
    const auto length = static_cast<std::uint16_t>(updater.Bytes.size());
    std::vector<std::uint8_t> readback(kBufferSize, 0);

    link.FlashAccessSetup();

    // A length of 10,000 gives 3 sectors, with the bar at 0, 6 and 13; the largest length, 65,535,
    // gives 16.
    const std::uint32_t sectors = length / kBlock + 1;
    for (std::uint32_t k = 0; k < sectors; ++k) {
        view.SetProgress(static_cast<int>(20 * k / sectors));
        if (!link.EraseSector(k * kBlock, kReportId0)) {
            return Fail(view);
        }
    }

    for (std::uint32_t o = 0; o < length;) {
        const auto count = static_cast<std::uint16_t>(std::min<std::uint32_t>(kBlock, length - o));
        view.SetProgress(BlockBar(o, 50.0, length, 20));
        if (!link.WriteBlock(o, count, copy.data() + o)) {
            return Fail(view);
        }
        o += count;
    }

    for (std::uint32_t o = 0; o < length;) {
        const auto count = static_cast<std::uint16_t>(std::min<std::uint32_t>(kBlock, length - o));
        view.SetProgress(BlockBar(o, 30.0, length, 70));
        if (!link.ReadBlock(o, count, readback.data())) {
            return Fail(view);
        }
        // Each block lands at the start of `readback` and is compared with its own place in the
        // copy, so only flash that read back equal gets to the restarts.
        if (!std::equal(readback.begin(), readback.begin() + count, copy.begin() + o)) {
            return Fail(view);
        }
        o += count;
    }

    // The second restart is tried only when the chip came back from the first.
    if (!Restart(state, 0x00) || !Restart(state, 0x01)) {
        return Fail(view);
    }

    view.SetProgress(100);
    view.AppendLog(std::string(Text(StringId::Done)), kBlack);
    view.PhaseEnded(Phase::Pretreatment);
    (void)link.ReadFlashSize();
    return true;
}

std::optional<UpdaterImage> ReadUpdaterImage(const std::filesystem::path& path,
                                             std::string& error) {
    std::error_code ec;
    const std::uintmax_t size = std::filesystem::file_size(path, ec);
    if (ec || std::filesystem::is_directory(path, ec)) {
        error = "Cannot read the updater image " + PathToUtf8(path) + ".";
        return std::nullopt;
    }
    if (size == 0 || size > kMaxUpdaterLength) {
        error = "The updater image " + PathToUtf8(path) + " has " + std::to_string(size) +
                " bytes; it must have 1 to 65535.";
        return std::nullopt;
    }
    std::ifstream file(path, std::ios::binary);
    UpdaterImage updater;
    updater.Bytes.assign(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
    // The buffer iterators leave the stream's state alone, so what shows here is a failed open; a
    // read that breaks off early is caught by the size comparison below.
    if (!file.good() && !file.eof()) {
        error = "Cannot read the updater image " + PathToUtf8(path) + ".";
        return std::nullopt;
    }
    if (updater.Bytes.size() != size) {
        error = "The updater image " + PathToUtf8(path) + " changed while it was read.";
        return std::nullopt;
    }
    // With the flag off, RunPretreatment takes the image for real chips too.
    updater.StandIn = false;
    return updater;
}

}  // namespace kestrun
