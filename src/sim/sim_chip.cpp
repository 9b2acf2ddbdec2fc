// SPDX-License-Identifier: Apache-2.0
#include "sim/sim_chip.h"

#include <algorithm>

#include "device/chip_link.h"

namespace kestrun {

namespace {

// Simulates one chip as its host sees it through feature reports. OnSet and OnGet are the way in,
// and the report's size tells commands from data. A command passes the checks of SetCommand and
// then Execute, which changes memory, registers or flash and may leave one answer per report id
// for a later OnGet. Data reports stream flash bytes through the window that SetTransferWindow
// opened. An accepted restart is only handed back to the caller; the chip then counts as leaving
// until Rebooted gives it its new mode, which clears everything volatile but keeps flash and fault
// counts.
constexpr std::size_t kCommandSize = kCommandReportSize;
constexpr std::size_t kDataSize = kDataReportSize;
constexpr std::uint32_t kPayload = kDataPayload;
constexpr std::uint32_t kSector = 4096;
// Bits 0 to 6 stand for the step numbers in NoteSetupWrite, so a step added there needs its bit
// here too.
constexpr std::uint8_t kSetupComplete = 0x7F;  // all seven set-up writes

// These four are accepted in every mode; Accepts only decides which report id they must come
// under.
bool IsBasic(std::uint8_t code) {
    return code == cmd::ReadMemoryByte || code == cmd::WriteMemoryByte ||
           code == cmd::ReadRegister || code == cmd::WriteRegister;
}

// A firmware image in front of the old firmware: a header of the usual layout, the old
// firmware's bytes as its code, and the trailer with both sums.
void PlaceDefaultImage(std::vector<std::uint8_t>& flash) {
    // SimHeaderSum and HoldsValidUpdater use the same 48 as a literal, so the three must change
    // together.
    constexpr std::size_t kHeader = 48;
    const std::size_t trailer = kHeader + kSimImageCode;
    if (flash.size() < trailer + 4) {
        return;  // too small a flash to hold it: only the old firmware's bytes
    }
    // Only the header is overwritten. The code area keeps the bytes already in flash, and the code
    // sum below is taken over them.
    std::fill_n(flash.begin(), kHeader, 0xFF);
    flash[0] = 0x3C;
    flash[1] = 0xC3;
    flash[2] = static_cast<std::uint8_t>(kSimImageCode >> 8);
    flash[3] = static_cast<std::uint8_t>(kSimImageCode & 0xFF);
    // HoldsValidUpdater wants 0x80 here, so this image never passes for an updater.
    flash[8] = 0xC0;
    flash[9] = flash[10] = flash[11] = 0x00;
    // Taken after the last header byte is set, since the sum covers the length and byte 8 written
    // above.
    const std::uint16_t header_sum = SimHeaderSum(std::span(flash).first(kHeader));
    std::uint16_t code_sum = 0;
    for (std::size_t i = kHeader; i < trailer; ++i) {
        code_sum = static_cast<std::uint16_t>(code_sum + flash[i]);
    }
    flash[trailer] = static_cast<std::uint8_t>(header_sum >> 8);
    flash[trailer + 1] = static_cast<std::uint8_t>(header_sum);
    flash[trailer + 2] = static_cast<std::uint8_t>(code_sum >> 8);
    flash[trailer + 3] = static_cast<std::uint8_t>(code_sum);
}

}  // namespace

// Adds bytes 2 to 47 except 12 to 15, modulo 65536; a shorter header is summed as far as it goes.
// Bytes 0, 1 and 12 to 15 can therefore change without touching the sum. A header of 48 bytes 0xFF
// counts 42 of them and gives 10710, or 0x29D6.
std::uint16_t SimHeaderSum(std::span<const std::uint8_t> header) {
    std::uint16_t sum = 0;
    for (std::size_t i = 2; i < 48 && i < header.size(); ++i) {
        if (i >= 12 && i < 16) {
            continue;
        }
        sum = static_cast<std::uint16_t>(sum + header[i]);
    }
    return sum;
}

// Memory spans 0x10000 bytes, so any 16-bit address taken from a report is a valid index.
SimChip::SimChip(const SimChipConfig& config)
    : config_(config), mode_(config.mode), flash_(config.flash_size), memory_(0x10000, 0) {
    // Old firmware in flash: anything but the erased state.
    for (std::size_t i = 0; i < flash_.size(); ++i) {
        // The mask keeps bit 7 clear, so no byte looks erased: index 0 gives 0x07, and index 4
        // gives 131 & 0x7F = 0x03.
        flash_[i] = static_cast<std::uint8_t>((i * 31 + 7) & 0x7F);
    }
    // Given content is laid over the pattern: a longer one is cut at the flash's end, a shorter
    // one leaves the pattern behind it. No default image is placed then, even when the content is
    // empty.
    if (config.content) {
        std::copy_n(config.content->begin(), std::min(config.content->size(), flash_.size()),
                    flash_.begin());
    } else {
        PlaceDefaultImage(flash_);
    }
    ResetVolatile();
}

// Shared by construction and restart, so both begin from the same state. The block and window
// addresses are left as they are, because the cleared flags keep them out of use until a new
// header or window sets them.
void SimChip::ResetVolatile() {
    std::fill(memory_.begin(), memory_.end(), 0);
    memory_[0xFF00] = config_.id[0];
    memory_[0xFF01] = config_.id[1];
    memory_[0xFF02] = config_.id[2];
    memory_[0xF01F] = 0x8C;
    registers_.fill(0);
    registers_[0xB0] = 0x0C;
    registers_[0xA0] = 0x01;
    answer_ = {};
    setup_done_ = 0;
    block_write_ = false;
    block_read_ = false;
    window_ = false;
    busy_left_ = 0;
    leaving_ = false;
}

// Ends the leaving state. The fault counts run on, so a fault's `nth` counts requests across
// restarts.
void SimChip::Rebooted(SimMode mode) {
    mode_ = mode;
    ResetVolatile();
}

// Checks the header only, not the code's own sum. The header sum is stored high byte first right
// after the code: length bytes 10 00 mean 4096 bytes of code, a sum at 4144 and 4145, and a flash
// of at least 4146 bytes.
bool SimChip::HoldsValidUpdater() const {
    if (flash_.size() < 52 || flash_[0] != 0x3C || flash_[1] != 0xC3 || flash_[8] != 0x80) {
        return false;
    }
    const std::size_t n = (std::size_t{flash_[2]} << 8) | flash_[3];
    if (48 + n + 2 > flash_.size()) {
        return false;
    }
    const std::uint16_t stored =
        static_cast<std::uint16_t>((flash_[48 + n] << 8) | flash_[48 + n + 1]);
    return stored == SimHeaderSum(std::span(flash_).first(48));
}

bool SimChip::Accepts(std::uint8_t id, std::uint8_t code) const {
    // Outside the updater such a chip takes nothing under id 0. EnterUpgradeMode, EraseSector and
    // the block commands exist there only under id 0, so it refuses them all.
    const bool id1_chip = config_.id1_only && mode_ != SimMode::Updater;
    if (id1_chip && id == 0) {
        return false;
    }
    if (IsBasic(code)) {
        const bool id1 = id1_chip || mode_ == SimMode::Updater;
        return id == (id1 ? 1 : 0);
    }
    switch (mode_) {
        case SimMode::Firmware:
            return (code == cmd::EnterUpgradeMode && id == 0) ||
                   (code == cmd::ReadFlashSize && id == 1);
        case SimMode::Upgrade:
            return ((code == cmd::EnterUpgradeMode || code == cmd::EraseSector ||
                     code == cmd::WriteBlock || code == cmd::ReadBlock) &&
                    id == 0) ||
                   (code == cmd::ReadFlashSize && id == 1);
        case SimMode::Updater:
            return id == 1 && (code == cmd::ReadFlashSize || code == cmd::EraseSector ||
                               code == cmd::EraseChip || code == cmd::ReadBusyStatus ||
                               code == cmd::SetTransferWindow);
    }
    return false;
}

// Reads up to byte 8 unchecked; OnSet has already compared the report's size with the command
// size.
bool SimChip::OperandsValid(std::span<const std::uint8_t> r) const {
    const auto zero_from = [&](std::size_t first) {
        return std::all_of(r.begin() + static_cast<std::ptrdiff_t>(first), r.end(),
                           [](std::uint8_t b) { return b == 0; });
    };
    const std::uint8_t id = r[0];
    switch (r[1]) {
        case cmd::ReadMemoryByte:
            // Byte 5 is 0x01 in every read but the pretreatment probe, which sends 0x00 under
            // id 1; the chip cannot tell the probe from other reads.
            return r[4] == 0x00 && (r[5] == 0x01 || (r[5] == 0x00 && id == 1)) && zero_from(6);
        case cmd::WriteMemoryByte:
            return r[5] == 0x01 && zero_from(6);
        case cmd::ReadRegister:
            return zero_from(3);
        case cmd::WriteRegister:
            return zero_from(4);
        case cmd::ReadFlashSize:
            return zero_from(2);
        case cmd::EnterUpgradeMode:
            return r[2] == 0x01 && zero_from(3);
        case cmd::WriteBlock:
            // The header form (byte 2 = 0x01) has a spare last byte that must be zero. The data
            // form (0x00) carries flash bytes in 3 to 8, so any value is valid there.
            return (r[2] == 0x01 && r[8] == 0x00) || r[2] == 0x00;
        case cmd::ReadBlock:
            return (r[2] == 0x01 || r[2] == 0x00) && r[8] == 0x00;
        case cmd::EraseSector:
            return zero_from(5);
        case cmd::EraseChip:
            return r[2] == 0xFF && zero_from(3);
        case cmd::ReadBusyStatus:
            return r[2] == 0xFD && zero_from(3);
        case cmd::SetTransferWindow:
            return r[8] == 0x00;
    }
    return false;
}

// The flash-access set-up writes, in their order: memory F051 := 00, register B0 with bit 2
// cleared, register A0 with bit 2 set, registers C7 := D1, C8 := C0, CA := 00, memory F01F with
// bit 7 cleared and bit 4 set. A write of another value to one of them undoes its step.
void SimChip::NoteSetupWrite(std::uint8_t code, std::span<const std::uint8_t> r) {
    // Stays -1 for a write that is no set-up step, which leaves the mask alone. Each step has its
    // own bit, so the mask records which steps are done, not the order they came in.
    int step = -1;
    bool right = false;
    if (code == cmd::WriteMemoryByte) {
        const std::uint16_t address = static_cast<std::uint16_t>((r[2] << 8) | r[3]);
        if (address == 0xF051) {
            step = 0;
            right = r[4] == 0x00;
        } else if (address == 0xF01F) {
            step = 6;
            // Compared with the value before this write: after a reset F01F holds 0x8C, so the
            // right value is (0x8C & 0x6F) | 0x10 = 0x1C.
            right = r[4] == ((memory_[0xF01F] & 0x6F) | 0x10);
        }
    } else {
        const std::uint8_t value = r[3];
        switch (r[2]) {
            case 0xB0:
                step = 1;
                // Also relative to the present value: from the reset values, B0 must go from 0x0C
                // to 0x08 and A0 from 0x01 to 0x05.
                right = value == (registers_[0xB0] & 0xFB);
                break;
            case 0xA0:
                step = 2;
                right = value == (registers_[0xA0] | 0x04);
                break;
            case 0xC7:
                step = 3;
                right = value == 0xD1;
                break;
            case 0xC8:
                step = 4;
                right = value == 0xC0;
                break;
            case 0xCA:
                step = 5;
                right = value == 0x00;
                break;
            default:
                break;
        }
    }
    if (step >= 0) {
        const auto bit = static_cast<std::uint8_t>(1u << step);
        setup_done_ = right ? static_cast<std::uint8_t>(setup_done_ | bit)
                            : static_cast<std::uint8_t>(setup_done_ & ~bit);
    }
}

// Decides whether this request is one that the configuration wants to fail. With `nth` 2 the first
// request of that code passes, the second fails and the third passes again. Sets and gets have
// separate counts.
bool SimChip::Faulted(std::vector<SimFault> const& faults,
                      std::map<std::uint16_t, std::uint32_t>& counts, std::uint16_t code) {
    bool any = false;
    for (const SimFault& f : faults) {
        any = any || f.code == code;
    }
    if (!any) {
        return false;
    }
    // Counted once per request, outside the loops, so that several faults on one code share a
    // single count.
    const std::uint32_t n = ++counts[code];
    for (const SimFault& f : faults) {
        if (f.code == code && f.nth == n) {
            return true;
        }
    }
    return false;
}

// Addresses past the end read as erased flash. The configured flip is applied to the value
// returned, not to the stored byte, so it shows on every read of that address, whatever was
// programmed.
std::uint8_t SimChip::ReadFlash(std::uint64_t address) const {
    if (address >= flash_.size()) {
        return 0xFF;
    }
    std::uint8_t value = flash_[address];
    if (config_.flip_address && *config_.flip_address == address) {
        value ^= 0x01;
    }
    return value;
}

// Bytes past the end are dropped silently. Without an erase the old bits show through: 0x5A
// programmed over 0x07 leaves 0x02.
void SimChip::ProgramFlash(std::uint64_t address, std::uint8_t value) {
    if (address < flash_.size()) {
        flash_[address] &= value;  // NOR flash: programming only clears bits
    }
}

// Sets `restart` only when this report makes the chip restart and otherwise leaves it untouched.
// Data reports return before the answer handling below, so they never disturb a waiting answer.
bool SimChip::OnSet(std::span<const std::uint8_t> report, std::optional<Restart>& restart) {
    if (report.size() == kDataSize) {
        if (leaving_ && config_.restarting != SimRestarting::Answering) {
            return false;
        }
        if (Faulted(config_.set_faults, set_counts_, kDataCode)) {
            return false;
        }
        // The busy test comes before DataSet, so a report refused during a chip erase does not
        // move the window position and can be sent again.
        return report[0] == 0x03 && busy_left_ == 0 && DataSet(report);
    }
    if (report.size() != kCommandSize) {
        return false;
    }
    const std::uint8_t id = report[0];
    const bool ok = SetCommand(report, restart);
    // There are answer slots for ids 0 and 1 only; the test keeps a larger id from indexing past
    // them.
    if (!ok && id <= 1) {
        answer_[id].reset();  // a refused request leaves nothing to fetch
    }
    return ok;
}

bool SimChip::SetCommand(std::span<const std::uint8_t> report, std::optional<Restart>& restart) {
    const std::uint8_t id = report[0];
    const std::uint8_t code = report[1];
    // A refusal in here comes before the fault count, so it does not use up an `nth`.
    if (leaving_) {
        switch (config_.restarting) {
            case SimRestarting::Silent:
                return false;
            case SimRestarting::Other:
                if (code != cmd::ReadMemoryByte || id > 1 || !OperandsValid(report)) {
                    return false;
                }
                // Any well-formed memory read under id 0 or 1 is answered, without asking Accepts:
                // the request is echoed with 0x00 as its value, whatever memory holds.
                answer_[id] = FeatureReport{};
                std::copy(report.begin(), report.end(), answer_[id]->begin());
                (*answer_[id])[id == 0 ? 4 : 3] = 0x00;
                answer_code_[id] = code;
                return true;
            case SimRestarting::Answering:
                break;
        }
    }
    // Counted before the validity checks, so `nth` includes requests that the chip would have
    // refused anyway.
    if (Faulted(config_.set_faults, set_counts_, code)) {
        return false;
    }
    if (id > 1 || !Accepts(id, code) || !OperandsValid(report)) {
        return false;
    }
    const bool flash_command = code == cmd::ReadFlashSize || code == cmd::EraseSector ||
                               code == cmd::ReadBlock || code == cmd::WriteBlock;
    // Only upgrade mode asks for the set-up; firmware mode gives its flash size and the updater
    // takes its flash commands without it.
    if (mode_ == SimMode::Upgrade && flash_command && setup_done_ != kSetupComplete) {
        return false;  // the flash-access set-up has not been made since the last restart
    }
    // ReadBusyStatus must stay out of this list: its polls are what count the erase down.
    if (busy_left_ > 0 &&
        (code == cmd::EraseSector || code == cmd::EraseChip || code == cmd::SetTransferWindow)) {
        return false;  // a chip erase is still going on
    }
    return Execute(report, restart);
}

// Expects a report that SetCommand has checked. The answer starts as a copy of the request, so
// bytes not replaced below come back as an echo. Returning false makes OnSet drop the answer
// waiting under this id.
bool SimChip::Execute(std::span<const std::uint8_t> r, std::optional<Restart>& restart) {
    const std::uint8_t id = r[0];
    const std::uint8_t code = r[1];
    std::array<std::uint8_t, 9> answer{};
    std::copy(r.begin(), r.end(), answer.begin());
    bool answers = false;
    const std::uint32_t address24 = (std::uint32_t{r[2]} << 16) | (r[3] << 8) | r[4];

    switch (code) {
        case cmd::ReadMemoryByte: {
            const std::uint16_t address = static_cast<std::uint16_t>((r[2] << 8) | r[3]);
            // Byte 5 = 0x00 (the updater check) reads what the running program maps there:
            // the updater its memory, the firmware and the boot code nothing.
            const bool mapped = r[5] == 0x01 || mode_ == SimMode::Updater;
            // Under id 0 the value follows the two address bytes; under id 1 it sits one byte
            // lower, over the low address byte. Register reads shift in the same way, between
            // bytes 3 and 2.
            answer[id == 0 ? 4 : 3] = mapped ? memory_[address] : 0x00;
            answers = true;
            break;
        }
        case cmd::WriteMemoryByte: {
            const std::uint16_t address = static_cast<std::uint16_t>((r[2] << 8) | r[3]);
            // Must come before the store, because two of the steps here and among the registers
            // are judged against the old value.
            NoteSetupWrite(code, r);
            memory_[address] = r[4];
            // With `never_leave` the write still succeeds and is stored, but no restart follows.
            // The `leaving_` test keeps a chip that still answers from asking for a second one.
            if (address == 0xFFFF && r[4] == 0x01 && mode_ != SimMode::Firmware &&
                !config_.never_leave && !leaving_) {
                // The updater starts only if FF11 was set to 0x01 beforehand and flash holds a
                // valid header. Every restart clears FF11, so it must be written again each time.
                const bool updater = memory_[0xFF11] == 0x01 && HoldsValidUpdater();
                restart = Restart{updater ? SimMode::Updater : SimMode::Upgrade};
                leaving_ = true;
            }
            break;
        }
        case cmd::ReadRegister:
            answer[id == 0 ? 3 : 2] = registers_[r[2]];
            answers = true;
            break;
        case cmd::WriteRegister:
            NoteSetupWrite(code, r);
            registers_[r[2]] = r[3];
            break;
        case cmd::ReadFlashSize: {
            const std::uint32_t size = config_.flash_size;
            answer[2] = static_cast<std::uint8_t>(size >> 24);
            answer[3] = static_cast<std::uint8_t>(size >> 16);
            answer[4] = static_cast<std::uint8_t>(size >> 8);
            answer[5] = static_cast<std::uint8_t>(size);
            answers = true;
            break;
        }
        case cmd::EnterUpgradeMode:
            // In upgrade mode the command is accepted too, but changes nothing.
            if (mode_ == SimMode::Firmware && !config_.never_leave && !leaving_) {
                restart = Restart{SimMode::Upgrade};
                leaving_ = true;
            }
            break;
        case cmd::EraseSector: {
            // Rounds down to the sector's start: address 0x012345 erases 0x012000 to 0x012FFF. A
            // sector past the end of flash erases nothing and still succeeds.
            const std::uint64_t start = address24 & ~(kSector - 1);
            for (std::uint64_t a = start; a < start + kSector && a < flash_.size(); ++a) {
                flash_[a] = 0xFF;
            }
            break;
        }
        case cmd::EraseChip:
            std::fill(flash_.begin(), flash_.end(), 0xFF);
            // Busy time is measured in status polls, not in clock time: with `busy_polls` 3, three
            // polls answer busy and the fourth answers ready. The flash itself is already erased.
            busy_left_ = config_.busy_polls;
            break;
        case cmd::ReadBusyStatus:
            answer[2] = busy_left_ > 0 ? 0x01 : 0x00;
            if (busy_left_ > 0) {
                --busy_left_;
            }
            answers = true;
            break;
        case cmd::WriteBlock:
            if (r[2] == 0x01) {
                block_write_ = true;
                block_address_ = (std::uint32_t{r[3]} << 16) | (r[4] << 8) | r[5];
                block_count_ = (std::uint32_t{r[6]} << 8) | r[7];
                block_offset_ = 0;
            } else {
                // Data needs a header first and is refused once the header's count is used up, so
                // a count of 0 takes none.
                if (!block_write_ || block_offset_ >= block_count_) {
                    return false;
                }
                const std::uint32_t n = std::min<std::uint32_t>(6, block_count_ - block_offset_);
                for (std::uint32_t i = 0; i < n; ++i) {
                    ProgramFlash(std::uint64_t{block_address_} + block_offset_ + i, r[3 + i]);
                }
                // Moves by a full report even when fewer bytes were used: a count of 8 takes six
                // bytes, then two, and offset 12 ends the block.
                block_offset_ += 6;
            }
            break;
        case cmd::ReadBlock: {
            const std::uint32_t address = (std::uint32_t{r[3]} << 16) | (r[4] << 8) | r[5];
            const std::uint32_t value = (std::uint32_t{r[6]} << 8) | r[7];
            if (r[2] == 0x01) {
                block_read_ = true;  // header: nothing to answer
                read_address_ = address;
                read_count_ = value;
                break;
            }
            // A request follows the header that set up its block, within its count.
            if (!block_read_ || address != read_address_ || value >= read_count_) {
                return false;
            }
            answer[0] = id;
            // Only the start is held within the count, so the last answer may run past it: count
            // 12 and offset 8 return bytes 8 to 15. Nothing advances, so the same offset can be
            // asked for again.
            for (std::uint32_t i = 0; i < 8; ++i) {
                answer[1 + i] = ReadFlash(std::uint64_t{address} + value + i);
            }
            answers = true;
            break;
        }
        case cmd::SetTransferWindow:
            window_ = true;
            window_address_ =
                (std::uint32_t{r[2]} << 24) | (std::uint32_t{r[3]} << 16) | (r[4] << 8) | r[5];
            window_length_ = (std::uint32_t{r[6]} << 8) | r[7];
            // Writing and reading share this position, so reading back what was written needs a
            // new window.
            window_position_ = 0;
            break;
        default:
            return false;
    }
    if (answers) {
        answer_[id] = answer;
        answer_code_[id] = code;
    } else {
        // A command without an answer also clears the earlier one, so a get after a write fails
        // instead of returning stale bytes.
        answer_[id].reset();
    }
    return true;
}

// Programs the next part of the window and moves on. A window of kPayload + 10 bytes takes two
// reports, and only the first 10 payload bytes of the second are used; a third is refused until a
// new window is set.
bool SimChip::DataSet(std::span<const std::uint8_t> r) {
    if (mode_ != SimMode::Updater || !window_ || window_position_ >= window_length_) {
        return false;
    }
    const std::uint32_t n = std::min(kPayload, window_length_ - window_position_);
    for (std::uint32_t i = 0; i < n; ++i) {
        ProgramFlash(std::uint64_t{window_address_} + window_position_ + i, r[1 + i]);
    }
    window_position_ += n;
    return true;
}

bool SimChip::DataGet(std::span<std::uint8_t> r) {
    if (mode_ != SimMode::Updater || !window_ || window_position_ >= window_length_) {
        return false;
    }
    const std::uint32_t n = std::min(kPayload, window_length_ - window_position_);
    // Byte 0 keeps the report id. The rest is zeroed first, so a short last part ends in zeros and
    // not in the caller's old bytes.
    std::fill(r.begin() + 1, r.end(), 0);
    for (std::uint32_t i = 0; i < n; ++i) {
        r[1 + i] = ReadFlash(std::uint64_t{window_address_} + window_position_ + i);
    }
    window_position_ += n;
    return true;
}

// Fetching does not use up a command's answer: it can be read again until another command under
// the same id replaces or clears it, or the chip restarts.
bool SimChip::OnGet(std::span<std::uint8_t> report) {
    if (leaving_ && config_.restarting == SimRestarting::Silent) {
        return false;
    }
    if (report.size() == kDataSize) {
        if (leaving_ && config_.restarting != SimRestarting::Answering) {
            return false;
        }
        if (report[0] != 0x03 || Faulted(config_.get_faults, get_counts_, kDataCode)) {
            return false;
        }
        return busy_left_ == 0 && DataGet(report);
    }
    if (report.size() != kCommandSize) {
        return false;
    }
    const std::uint8_t id = report[0];
    if (id > 1 || !answer_[id]) {
        return false;
    }
    // A get carries only the report id, so its faults are matched by the command that produced the
    // answer. The answer stays in place after such a failure, and a retry can still fetch it.
    if (Faulted(config_.get_faults, get_counts_, answer_code_[id])) {
        return false;
    }
    std::copy(answer_[id]->begin(), answer_[id]->end(), report.begin());
    return true;
}

}  // namespace kestrun
