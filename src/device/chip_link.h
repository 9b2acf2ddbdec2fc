// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "device/clock.h"
#include "device/hid_bus.h"

namespace kestrun {

// The 9-byte command report: report id, command code, seven operand or answer bytes.
using FeatureReport = std::array<std::uint8_t, kCommandReportSize>;
// The 4096-byte data report: byte 0 is report id 0x03, bytes 1-4095 carry flash data.
using DataReport = std::array<std::uint8_t, kDataReportSize>;

inline constexpr std::size_t kMaxChips = 255;
inline constexpr std::size_t kDataPayload = kDataReportSize - 1;  // 4095

inline constexpr std::uint8_t kReportId0 = 0x00;
inline constexpr std::uint8_t kReportId1 = 0x01;
inline constexpr std::uint8_t kDataReportId = 0x03;

// Chip command codes.
namespace cmd {
inline constexpr std::uint8_t ReadMemoryByte = 0xB5;
inline constexpr std::uint8_t WriteMemoryByte = 0xB6;
inline constexpr std::uint8_t ReadRegister = 0xC5;
inline constexpr std::uint8_t WriteRegister = 0xC6;
inline constexpr std::uint8_t ReadFlashSize = 0xF4;
inline constexpr std::uint8_t EnterUpgradeMode = 0xFC;
inline constexpr std::uint8_t WriteBlock = 0xF8;
inline constexpr std::uint8_t ReadBlock = 0xF7;
inline constexpr std::uint8_t EraseSector = 0xFB;
inline constexpr std::uint8_t EraseChip = 0xFF;
inline constexpr std::uint8_t ReadBusyStatus = 0xFD;
inline constexpr std::uint8_t SetTransferWindow = 0xE7;
}  // namespace cmd

// Identification bytes at memory 0xFF00-0xFF02 by which a supported chip is recognised.
using ChipId = std::array<std::uint8_t, 3>;
bool IsSupportedChipId(std::uint8_t b0, std::uint8_t b1, std::uint8_t b2);

// The single device link of the process: the chip that every command addresses and the paths
// of the supported chips found by the last enumeration.
//
// All operations are synchronous and run on the calling thread; the device survey (UI thread)
// and the upgrade worker never use the link at the same time (UpgradeBusy keeps them apart).
class ChipLink {
  public:
    ChipLink(HidBus& bus, Clock& clock) : bus_(&bus), clock_(&clock) {}

    // 1 after a survey that found at least one supported chip, 0 after one that found none.
    std::atomic<std::uint32_t> Connected{0};
    // The open chip; null when no chip is open or the last open failed.
    std::unique_ptr<HidDevice> Handle;
    // Paths of the supported chips found by the last EnumerateChips, from index 0.
    std::array<std::string, kMaxChips> Paths;
    // The identification bytes each of them answered, by the same index.
    std::array<ChipId, kMaxChips> Ids{};
    // When set, EnumerateChips neither probes nor lists an interface for which it returns
    // false (one on a USB port that another program holds).
    std::function<bool(const std::string& path)> MayUse;

    // Interfaces whose probe by the last EnumerateChips failed on the way (an open or an
    // exchange did not go through) rather than being answered: they may be chips, to be
    // probed again.
    std::vector<std::string> ProbeFailed;
    // The last EnumerateChips stopped at kMaxChips with interfaces left that it did not probe.
    bool ListFull = false;

    // Probes every present HID interface and rebuilds Paths; returns how many supported chips
    // were found (at most 255: further chips are not listed).
    std::uint8_t EnumerateChips();
    // Closes the open chip and opens `path` for reading. A failed open leaves no handle, and
    // the commands sent through it fail.
    void OpenChip(const std::string& path);
    // The path OpenChip last opened, and the instance of the interface there at that moment
    // (HidInterfaceInfo::Instance): what a restart of that chip is told by.
    std::string OpenedPath;
    std::string OpenedInstance;

    // Commands with report id 0 and a fallback to id 1.
    std::uint8_t ReadMemoryByte(std::uint16_t address);  // failure value 0
    void WriteMemoryByte(std::uint16_t address, std::uint8_t value);
    std::uint8_t ReadRegister(std::uint8_t reg);  // failure value 0xFF
    void WriteRegister(std::uint8_t reg, std::uint8_t value);

    // The seven writes of the flash access set-up.
    void FlashAccessSetup();
    // Flash access set-up, then command 0xF4; the flash size in bytes, 0 on failure.
    std::uint32_t ReadFlashSize();

    // Command 0xF8: header, then the data six bytes a report. True when every data report was
    // accepted.
    bool WriteBlock(std::uint32_t address, std::uint16_t count, const std::uint8_t* data);
    // Command 0xF7: header, then one request and one answer per 8 bytes. True when every
    // answer arrived.
    bool ReadBlock(std::uint32_t address, std::uint16_t count, std::uint8_t* out);

    // Direct commands, each sent once under the report id given.
    bool EnterUpgradeMode();  // 0xFC under id 0
    bool EraseSector(std::uint32_t address, std::uint8_t report_id);
    bool EraseChip();  // 0xFF under id 1
    // 0xFD under id 1; on success `busy` is answer byte 2 (0: finished).
    bool ReadBusyStatus(std::uint8_t& busy);
    bool SetTransferWindow(std::uint32_t address, std::uint16_t length);  // 0xE7 under id 1

    // Raw exchanges on Handle (false when no chip is open).
    bool Send(std::span<const std::uint8_t> report);
    bool Fetch(std::span<std::uint8_t> report);

    HidBus& Bus() { return *bus_; }
    Clock& GetClock() { return *clock_; }

  private:
    HidBus* bus_;
    Clock* clock_;
};

// Builds a command report: byte 0 the report id, byte 1 the code, then up to seven operands;
// the rest zero.
FeatureReport MakeReport(std::uint8_t report_id, std::uint8_t code,
                         std::initializer_list<std::uint8_t> operands = {});

// Read memory byte (0xB5) with fallback on any open interface: the exchange of ReadMemoryByte
// and of the identification probe.
std::uint8_t ReadMemoryByteWithFallback(HidDevice* device, std::uint16_t address);

}  // namespace kestrun
