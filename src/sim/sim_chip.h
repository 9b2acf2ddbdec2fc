// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace kestrun {

// What a simulated chip runs.
enum class SimMode {
    Firmware,  // its normal firmware: accepts 0xFC, then restarts into upgrade mode
    Upgrade,   // the boot code's upgrade mode: id-0 commands, 0xF8/0xF7 blocks, 0xFB under id 0
    Updater,   // the updater written by pretreatment: id-1 commands and data reports
};

enum class SimReturn { NewPath, SamePath, Never };

// How a chip behaves between accepting a restart command and leaving the bus.
enum class SimRestarting {
    Silent,     // refuses every request
    Other,      // takes memory reads (0xB5) but answers 0x00 to each; refuses the rest
    Answering,  // goes on answering as before
};

// Refuse (set) or fail (get) the n-th request of a command; code kDataCode stands for the
// 4096-byte data reports.
struct SimFault {
    std::uint16_t code = 0;
    std::uint32_t nth = 1;
};
inline constexpr std::uint16_t kDataCode = 0x100;

struct SimChipConfig {
    SimMode mode = SimMode::Firmware;
    std::uint32_t flash_size = 512 * 1024;
    std::array<std::uint8_t, 3> id = {0xA7, 0x13, 0x0A};
    // In firmware and upgrade mode the chip takes report id 1 only: every report under id 0 is
    // refused, and its memory and register commands work under id 1 (answers one byte earlier).
    bool id1_only = false;
    bool attributes = true;  // false: its HID attributes cannot be read
    std::chrono::microseconds latency{0};
    std::vector<SimFault> set_faults;
    std::vector<SimFault> get_faults;
    std::uint32_t busy_polls = 3;  // 0xFD polls that answer busy after a chip erase
    bool never_leave = false;      // restart commands are accepted, but the chip stays
    SimRestarting restarting = SimRestarting::Silent;
    SimReturn return_rule = SimReturn::NewPath;
    std::optional<std::uint32_t> flip_address;   // flash byte read back with bit 0 flipped
    std::chrono::milliseconds leave_delay{150};  // from the restart command to leaving
    std::chrono::milliseconds return_delay{300};
    // What the flash holds from address 0 at power-on (cut to the flash size); without it, a
    // small firmware image of kSimImageCode code bytes stands there.
    std::shared_ptr<const std::vector<std::uint8_t>> content;
};

// Code bytes of the image a simulated chip starts with by default.
inline constexpr std::uint16_t kSimImageCode = 0x100;

// The chip side of one simulated chip: its memory, registers, flash and the protocol. Not
// thread-safe on its own; the bus serialises every call.
class SimChip {
  public:
    explicit SimChip(const SimChipConfig& config);

    // A restart the chip has asked for: it leaves the bus and comes back in `mode`.
    struct Restart {
        SimMode mode;
    };

    // A set-feature request. Returns whether it was accepted; sets `restart` when the chip is
    // about to leave the bus.
    bool OnSet(std::span<const std::uint8_t> report, std::optional<Restart>& restart);
    // A get-feature request into `report` (byte 0 the report id).
    bool OnGet(std::span<std::uint8_t> report);

    // Called when the chip comes back after a restart.
    void Rebooted(SimMode mode);

    SimMode mode() const { return mode_; }
    const SimChipConfig& config() const { return config_; }
    const std::vector<std::uint8_t>& flash() const { return flash_; }
    std::vector<std::uint8_t>& flash() { return flash_; }
    std::uint8_t memory(std::uint16_t address) const { return memory_[address]; }
    std::uint8_t reg(std::uint8_t r) const { return registers_[r]; }
    // True when flash holds an updater image with a correct header sum.
    bool HoldsValidUpdater() const;

  private:
    bool Accepts(std::uint8_t id, std::uint8_t code) const;
    bool SetCommand(std::span<const std::uint8_t> r, std::optional<Restart>& restart);
    bool OperandsValid(std::span<const std::uint8_t> r) const;
    void NoteSetupWrite(std::uint8_t code, std::span<const std::uint8_t> r);
    bool Execute(std::span<const std::uint8_t> r, std::optional<Restart>& restart);
    bool DataSet(std::span<const std::uint8_t> r);
    bool DataGet(std::span<std::uint8_t> r);
    bool Faulted(std::vector<SimFault> const& faults,
                 std::map<std::uint16_t, std::uint32_t>& counts, std::uint16_t code);
    std::uint8_t ReadFlash(std::uint64_t address) const;
    void ProgramFlash(std::uint64_t address, std::uint8_t value);
    void ResetVolatile();

    SimChipConfig config_;
    SimMode mode_;
    bool leaving_ = false;
    std::vector<std::uint8_t> flash_;
    std::vector<std::uint8_t> memory_;
    std::array<std::uint8_t, 256> registers_{};
    std::array<std::optional<std::array<std::uint8_t, 9>>, 2> answer_;
    std::array<std::uint8_t, 2> answer_code_{};
    std::map<std::uint16_t, std::uint32_t> set_counts_;
    std::map<std::uint16_t, std::uint32_t> get_counts_;
    // The seven flash-access set-up writes made since power-on or restart, one bit each; upgrade
    // mode takes the flash commands only once all seven are made.
    std::uint8_t setup_done_ = 0;
    // 0xF8 write block
    bool block_write_ = false;
    std::uint32_t block_address_ = 0, block_count_ = 0, block_offset_ = 0;
    // 0xF7 read block
    bool block_read_ = false;
    std::uint32_t read_address_ = 0, read_count_ = 0;
    // 0xE7 transfer window
    bool window_ = false;
    std::uint32_t window_address_ = 0, window_length_ = 0, window_position_ = 0;
    std::uint32_t busy_left_ = 0;
};

// 16-bit sum over header bytes 2-11 and 16-47 of an image.
std::uint16_t SimHeaderSum(std::span<const std::uint8_t> header);

}  // namespace kestrun
