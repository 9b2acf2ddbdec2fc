// SPDX-License-Identifier: Apache-2.0
#include "device/chip_link.h"

#include <algorithm>

namespace kestrun {

namespace {

// Turns chip operations into 9-byte feature reports and exchanges them with a HID interface.
// Memory and register access go through the fallback helpers, which try report id 0 and then id 1,
// while the flash and mode commands go through Send and Fetch under a single id. An answer is
// fetched into the same buffer that carried the command, so byte 0 still names the report id to
// read. EnumerateChips works on short-lived handles of its own; the member commands act on Handle,
// so OpenChip has to succeed first.
constexpr std::uint8_t Hi(std::uint32_t v) {
    return static_cast<std::uint8_t>(v >> 8);
}
constexpr std::uint8_t Lo(std::uint32_t v) {
    return static_cast<std::uint8_t>(v);
}
constexpr std::uint8_t Byte(std::uint32_t v, int shift) {
    return static_cast<std::uint8_t>(v >> shift);
}

// Sends `report` under id 0 and, when refused, once more under id 1. Returns the id that was
// accepted, or -1.
int SendWithFallback(HidDevice* device, FeatureReport& report) {
    if (device == nullptr) {
        return -1;
    }
    report[0] = kReportId0;
    if (device->SetFeature(report)) {
        return kReportId0;
    }
    report[0] = kReportId1;
    if (device->SetFeature(report)) {
        return kReportId1;
    }
    return -1;
}

// A read with fallback: the answer stands at `position` under id 0 and one byte earlier under
// id 1. `failed` is set when the request or its answer did not go through.
std::uint8_t ReadWithFallback(HidDevice* device, FeatureReport report, std::size_t position,
                              std::uint8_t failure, bool* failed = nullptr) {
    const int id = SendWithFallback(device, report);
    if (id < 0 || !device->GetFeature(report)) {
        if (failed != nullptr) {
            *failed = true;
        }
        return failure;
    }
    return id == kReportId0 ? report[position] : report[position - 1];
}

FeatureReport ReadMemoryReport(std::uint16_t address) {
    return MakeReport(kReportId0, cmd::ReadMemoryByte, {Hi(address), Lo(address), 0x00, 0x01});
}

void WriteWithFallback(HidDevice* device, FeatureReport report) {
    (void)SendWithFallback(device, report);
}

}  // namespace

bool IsSupportedChipId(std::uint8_t b0, std::uint8_t b1, std::uint8_t b2) {
    return (b0 == 0xA7 || b0 == 0xB7) && b1 == 0x13 && b2 == 0x0A;
}

FeatureReport MakeReport(std::uint8_t report_id, std::uint8_t code,
                         std::initializer_list<std::uint8_t> operands) {
    FeatureReport report{};
    report[0] = report_id;
    report[1] = code;
    std::size_t i = 2;
    for (std::uint8_t b : operands) {
        // Bytes 2 to 8 take seven operands; an eighth would land past the array, so the rest are
        // dropped.
        if (i >= report.size()) {
            break;
        }
        report[i++] = b;
    }
    return report;
}

std::uint8_t ReadMemoryByteWithFallback(HidDevice* device, std::uint16_t address) {
    return ReadWithFallback(device, ReadMemoryReport(address), 4, 0x00);
}

std::uint8_t ChipLink::EnumerateChips() {
    std::uint8_t count = 0;
    ProbeFailed.clear();
    ListFull = false;
    for (const std::string& path : bus_->Enumerate()) {
        if (count == kMaxChips) {
            // The tables hold 255 chips; further ones are not listed.
            ListFull = bus_->MayProbe(path) || ListFull;
            continue;
        }
        if (!bus_->MayProbe(path)) {
            continue;  // cannot be a chip: never opened, never written
        }
        if (MayUse && !MayUse(path)) {
            continue;  // another program's
        }
        {
            std::unique_ptr<HidDevice> query = bus_->Open(path, OpenMode::Query);
            if (!query || !query->GetAttributes()) {
                continue;
            }
        }
        std::unique_ptr<HidDevice> probe = bus_->Open(path, OpenMode::Read);
        bool failed = probe == nullptr;
        const auto read = [&](std::uint16_t address) {
            return ReadWithFallback(probe.get(), ReadMemoryReport(address), 4, 0x00, &failed);
        };
        const std::uint8_t b0 = read(0xFF00);
        const std::uint8_t b1 = read(0xFF01);
        const std::uint8_t b2 = read(0xFF02);
        probe.reset();
        if (IsSupportedChipId(b0, b1, b2)) {
            Ids[count] = {b0, b1, b2};
            Paths[count++] = path;
        } else if (failed) {
            ProbeFailed.push_back(path);
        }
    }
    return count;
}

void ChipLink::OpenChip(const std::string& path) {
    Handle.reset();
    Handle = bus_->Open(path, OpenMode::Read);
    OpenedPath = path;
    const auto info = bus_->Describe(path);
    OpenedInstance = info ? info->Instance : std::string{};
}

std::uint8_t ChipLink::ReadMemoryByte(std::uint16_t address) {
    return ReadMemoryByteWithFallback(Handle.get(), address);
}

void ChipLink::WriteMemoryByte(std::uint16_t address, std::uint8_t value) {
    WriteWithFallback(Handle.get(), MakeReport(kReportId0, cmd::WriteMemoryByte,
                                               {Hi(address), Lo(address), value, 0x01}));
}

std::uint8_t ChipLink::ReadRegister(std::uint8_t reg) {
    return ReadWithFallback(Handle.get(), MakeReport(kReportId0, cmd::ReadRegister, {reg}), 3,
                            0xFF);
}

void ChipLink::WriteRegister(std::uint8_t reg, std::uint8_t value) {
    WriteWithFallback(Handle.get(), MakeReport(kReportId0, cmd::WriteRegister, {reg, value}));
}

void ChipLink::FlashAccessSetup() {
    WriteMemoryByte(0xF051, 0x00);
    // Clears bit 2 and keeps the others, so 0xFF becomes 0xFB; the next line sets bit 2 of
    // register 0xA0.
    WriteRegister(0xB0, ReadRegister(0xB0) & 0xFB);
    WriteRegister(0xA0, ReadRegister(0xA0) | 0x04);
    WriteRegister(0xC7, 0xD1);
    WriteRegister(0xC8, 0xC0);
    WriteRegister(0xCA, 0x00);
    // The net effect is bit 7 cleared and bit 4 set, with the rest kept: 0xEF becomes 0x7F.
    WriteMemoryByte(0xF01F, static_cast<std::uint8_t>((ReadMemoryByte(0xF01F) & 0x6F) | 0x10));
}

std::uint32_t ChipLink::ReadFlashSize() {
    FlashAccessSetup();
    FeatureReport report = MakeReport(kReportId1, cmd::ReadFlashSize);
    if (!Send(report) || !Fetch(report)) {
        return 0;
    }
    // The answer is big-endian: bytes 00 04 00 00 give 262144. Each byte is widened before its
    // shift, so that a high top byte does not reach the sign bit of an int.
    return (std::uint32_t{report[2]} << 24) | (std::uint32_t{report[3]} << 16) |
           (std::uint32_t{report[4]} << 8) | std::uint32_t{report[5]};
}

bool ChipLink::WriteBlock(std::uint32_t address, std::uint16_t count, const std::uint8_t* data) {
    (void)Send(MakeReport(
        kReportId0, cmd::WriteBlock,
        {0x01, Byte(address, 16), Byte(address, 8), Byte(address, 0), Hi(count), Lo(count), 0x00}));
    // The data reports carry no offset, so they must go out in order. The 32-bit offset can pass a
    // count of 65535 (65532 + 6 = 65538) and end the loop; 16 bits would wrap to 2.
    for (std::uint32_t offset = 0; offset < count; offset += 6) {
        FeatureReport report = MakeReport(kReportId0, cmd::WriteBlock, {0x00});
        // A count of 14 is sent as 6, 6 and 2 bytes, and the unused tail of the last report stays
        // zero.
        const std::uint32_t n = std::min<std::uint32_t>(6, count - offset);
        std::copy_n(data + offset, n, report.begin() + 3);
        if (!Send(report)) {
            return false;
        }
    }
    return true;
}

bool ChipLink::ReadBlock(std::uint32_t address, std::uint16_t count, std::uint8_t* out) {
    (void)Send(MakeReport(
        kReportId0, cmd::ReadBlock,
        {0x01, Byte(address, 16), Byte(address, 8), Byte(address, 0), Hi(count), Lo(count), 0x00}));
    for (std::uint32_t offset = 0; offset < count; offset += 8) {
        // The base address is the same in each request; only the offset advances, and it fits 16
        // bits because it stays below count.
        FeatureReport report = MakeReport(kReportId0, cmd::ReadBlock,
                                          {0x00, Byte(address, 16), Byte(address, 8),
                                           Byte(address, 0), Hi(offset), Lo(offset), 0x00});
        (void)Send(report);
        if (!Fetch(report)) {
            return false;
        }
        // The data starts at byte 1, over the command code. A count of 20 copies 8, 8 and 4 bytes,
        // so nothing is written past out + count.
        const std::uint32_t n = std::min<std::uint32_t>(8, count - offset);
        std::copy_n(report.begin() + 1, n, out + offset);
    }
    return true;
}

bool ChipLink::EnterUpgradeMode() {
    return Send(MakeReport(kReportId0, cmd::EnterUpgradeMode, {0x01}));
}

bool ChipLink::EraseSector(std::uint32_t address, std::uint8_t report_id) {
    // Only the low 24 address bits are sent: 0x01F000 becomes 01 F0 00.
    return Send(MakeReport(report_id, cmd::EraseSector,
                           {Byte(address, 16), Byte(address, 8), Byte(address, 0)}));
}

bool ChipLink::EraseChip() {
    return Send(MakeReport(kReportId1, cmd::EraseChip, {0xFF}));
}

bool ChipLink::ReadBusyStatus(std::uint8_t& busy) {
    FeatureReport report = MakeReport(kReportId1, cmd::ReadBusyStatus, {0xFD});
    // On failure the caller's `busy` is left untouched, so it means nothing unless the result is
    // true.
    if (!Send(report) || !Fetch(report)) {
        return false;
    }
    busy = report[2];
    return true;
}

bool ChipLink::SetTransferWindow(std::uint32_t address, std::uint16_t length) {
    return Send(MakeReport(kReportId1, cmd::SetTransferWindow,
                           {Byte(address, 24), Byte(address, 16), Byte(address, 8),
                            Byte(address, 0), Hi(length), Lo(length), 0x00}));
}

bool ChipLink::Send(std::span<const std::uint8_t> report) {
    return Handle != nullptr && Handle->SetFeature(report);
}

bool ChipLink::Fetch(std::span<std::uint8_t> report) {
    return Handle != nullptr && Handle->GetFeature(report);
}

}  // namespace kestrun
