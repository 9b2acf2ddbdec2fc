// SPDX-License-Identifier: Apache-2.0
#include "sim/sim_setup.h"

#include <charconv>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>
#include <memory>
#include <system_error>
#include <vector>

#include "text/nearest_word.h"

namespace kestrun {

namespace {

// Turns the text of a simulation setting into a SimSetup and then builds the simulated bus it
// describes. ParseSimSetup cuts the text into items and offers each key to ApplyChipKey first,
// then tries the keys that concern the bus as a whole. Items meant for one chip are tested at once
// on a scratch configuration but applied only after the shared one has been copied for every chip,
// so item order does not matter to them. MakeSimBus must hand out those copies in the order in
// which ParseSimSetup laid them down.
bool ParseUnsigned(std::string_view text, std::uint64_t& value, int base = 10) {
    if (text.empty()) {
        // A key with nothing after its '=', or a fault ending in '@', arrives here as an empty
        // text.
        return false;
    }
    const char* end = text.data() + text.size();
    auto [ptr, ec] = std::from_chars(text.data(), end, value, base);
    // The number must fill the whole text: "12x" stops at the x and is refused. std::from_chars
    // also takes no leading blank or plus sign, and no minus sign for an unsigned type; a number
    // beyond 64 bits comes back as an error code.
    return ec == std::errc() && ptr == end;
}

// Reads a byte count with an optional K or M suffix, so "512K" gives 524288. `size` is written
// only on success.
bool ParseSize(std::string_view text, std::uint32_t& size) {
    std::uint64_t multiplier = 1;
    if (!text.empty() && (text.back() == 'K' || text.back() == 'k')) {
        multiplier = 1024;
        // A lone "K" leaves an empty text here, which ParseUnsigned then refuses.
        text.remove_suffix(1);
    } else if (!text.empty() && (text.back() == 'M' || text.back() == 'm')) {
        multiplier = 1024 * 1024;
        text.remove_suffix(1);
    }
    std::uint64_t value = 0;
    // The limit is divided by the multiplier before anything is multiplied, so a huge value cannot
    // wrap around. For M the first bound is 4095, and the second then applies the real limit: 256M
    // is exactly 268435456 and passes, 257M does not.
    if (!ParseUnsigned(text, value) || value == 0 || value > 0xFFFFFFFFull / multiplier ||
        value * multiplier > 256ull * 1024 * 1024) {
        return false;
    }
    size = static_cast<std::uint32_t>(value * multiplier);
    return true;
}

// Reads CODE or CODE@N: "F8@3" means the third 0xF8 request, and "data" means the first data
// report. `fault` is written only once both parts have been accepted.
bool ParseFault(std::string_view text, SimFault& fault) {
    std::string_view code = text;
    std::uint64_t nth = 1;
    if (const auto at = text.find('@'); at != std::string_view::npos) {
        code = text.substr(0, at);
        // The count is decimal, unlike the code, and starts at 1. The upper bound keeps the cast
        // to 32 bits below from cutting it.
        if (!ParseUnsigned(text.substr(at + 1), nth) || nth == 0 ||
            nth > std::numeric_limits<std::uint32_t>::max()) {
            return false;
        }
    }
    if (code == "data") {
        // kDataCode is 0x100, one above the largest code accepted below, so it cannot collide with
        // a command byte.
        fault.code = kDataCode;
    } else {
        // std::from_chars does not take a 0x prefix even in base 16, so it has to go first.
        if (code.starts_with("0x") || code.starts_with("0X")) {
            code.remove_prefix(2);
        }
        std::uint64_t value = 0;
        if (!ParseUnsigned(code, value, 16) || value > 0xFF) {
            return false;
        }
        fault.code = static_cast<std::uint16_t>(value);
    }
    fault.nth = static_cast<std::uint32_t>(nth);
    return true;
}

}  // namespace

namespace {

// Unknown is kept apart from Bad so that the caller can go on to try the key as one of the bus's
// own.
enum class ChipKey { Applied, Bad, Unknown };

// A key of one chip's own: applied to `chip`, refused as a bad value, or not a chip's key.
ChipKey ApplyChipKey(std::string_view key, std::string_view value, SimChipConfig& chip) {
    // Each branch checks its value before storing it, so a Bad result leaves `chip` as it was.
    std::uint64_t number = 0;
    const auto ok = [](bool good) { return good ? ChipKey::Applied : ChipKey::Bad; };
    if (key == "mode") {
        if (value == "firmware") {
            chip.mode = SimMode::Firmware;
        } else if (value == "upgrade") {
            chip.mode = SimMode::Upgrade;
        } else if (value == "updater") {
            chip.mode = SimMode::Updater;
        } else {
            return ChipKey::Bad;
        }
        return ChipKey::Applied;
    }
    if (key == "flash") {
        return ok(ParseSize(value, chip.flash_size));
    }
    if (key == "id") {
        // Only the first identification byte can be chosen; the other two keep their defaults.
        if (value == "a7" || value == "A7") {
            chip.id[0] = 0xA7;
        } else if (value == "b7" || value == "B7") {
            chip.id[0] = 0xB7;
        } else {
            return ChipKey::Bad;
        }
        return ChipKey::Applied;
    }
    if (key == "latency") {
        // The upper bound is ten seconds per exchange; 0 is allowed.
        if (!ParseUnsigned(value, number) || number > 10'000'000) {
            return ChipKey::Bad;
        }
        chip.latency = std::chrono::microseconds(number);
        return ChipKey::Applied;
    }
    if (key == "fail" || key == "getfail") {
        // Faults are appended, not replaced. With "fail=F8,2:fail=FB" chip 2 ends up with both,
        // because its own item is applied to a copy that already holds the shared one.
        SimFault fault;
        if (!ParseFault(value, fault)) {
            return ChipKey::Bad;
        }
        (key == "fail" ? chip.set_faults : chip.get_faults).push_back(fault);
        return ChipKey::Applied;
    }
    if (key == "busy") {
        if (!ParseUnsigned(value, number) || number > std::numeric_limits<std::uint32_t>::max()) {
            return ChipKey::Bad;
        }
        chip.busy_polls = static_cast<std::uint32_t>(number);
        return ChipKey::Applied;
    }
    if (key == "flip") {
        std::string_view hex = value;
        // The address is hexadecimal with or without the prefix: flip=10 means byte 16.
        if (hex.starts_with("0x") || hex.starts_with("0X")) {
            hex.remove_prefix(2);
        }
        if (!ParseUnsigned(hex, number, 16) || number > 0xFFFFFFFF) {
            return ChipKey::Bad;
        }
        chip.flip_address = static_cast<std::uint32_t>(number);
        return ChipKey::Applied;
    }
    if (key == "leave") {
        if (value == "never") {
            chip.never_leave = true;
        } else if (ParseUnsigned(value, number) && number <= 60'000) {
            chip.leave_delay = std::chrono::milliseconds(number);
        } else {
            return ChipKey::Bad;
        }
        return ChipKey::Applied;
    }
    if (key == "content") {
        // The file's bytes from flash address 0; the rest of the flash as without it.
        const std::filesystem::path path(std::u8string(value.begin(), value.end()));
        // With an error code to fill, the file query reports a failed lookup as false instead of
        // throwing, and a missing file or a directory becomes a bad value.
        std::error_code ec;
        if (!std::filesystem::is_regular_file(path, ec)) {
            return ChipKey::Bad;
        }
        std::ifstream in(path, std::ios::binary);
        // The extra parentheses around the first iterator keep the line from being read as the
        // declaration of a function.
        std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)),
                                        std::istreambuf_iterator<char>());
        // A stream that never opened yields no bytes and would pass for an empty file, so is_open
        // is checked as well. An empty regular file is accepted. The size limit equals the largest
        // flash size.
        if (!in.is_open() || in.bad() || bytes.size() > (256u << 20)) {
            return ChipKey::Bad;
        }
        // The bytes sit behind a shared pointer to const data, so copying the configuration for
        // many chips shares one buffer.
        chip.content = std::make_shared<const std::vector<std::uint8_t>>(std::move(bytes));
        return ChipKey::Applied;
    }
    if (key == "return") {
        if (value == "new") {
            chip.return_rule = SimReturn::NewPath;
        } else if (value == "same") {
            chip.return_rule = SimReturn::SamePath;
        } else if (value == "never") {
            chip.return_rule = SimReturn::Never;
        } else {
            return ChipKey::Bad;
        }
        return ChipKey::Applied;
    }
    return ChipKey::Unknown;
}

// An item `N:key=value` for chip N alone.
struct ChipItem {
    // Counted from 1 as typed; the configuration is at index chip - 1.
    int chip;
    std::string key;
    std::string value;
};

}  // namespace

// Works in stages: read all items, complete the shared configuration, copy it for every chip, then
// apply the chips' own items. So "2:mode=upgrade,mode=updater" leaves chip 2 in upgrade mode
// whichever item comes first. `error` is touched only on failure.
std::optional<SimSetup> ParseSimSetup(std::string_view text, std::string& error) {
    SimSetup setup;
    std::vector<ChipItem> chip_items;
    bool fast_restarts = false;
    bool leave_given = false;
    while (!text.empty()) {
        const auto comma = text.find(',');
        const std::string_view item = text.substr(0, comma);
        // The test for npos is needed: npos + 1 wraps to 0, and the last item would be read again
        // without end.
        text = comma == std::string_view::npos ? std::string_view{} : text.substr(comma + 1);
        // Doubled or trailing commas are harmless, and an empty text gives the defaults.
        if (item.empty()) {
            continue;
        }
        // The first '=' splits the item, so a value may contain further ones. It cannot contain a
        // comma.
        const auto eq = item.find('=');
        if (eq == std::string_view::npos) {
            error = "simulation item '" + std::string(item) + "' is not of the form key=value";
            return std::nullopt;
        }
        std::string_view key = item.substr(0, eq);
        const std::string_view value = item.substr(eq + 1);
        // `key` is captured by reference, so for an item such as 2:flash=0 the message names the
        // key without its chip number.
        const auto bad = [&] {
            error = "bad value '" + std::string(value) + "' for simulation key '" +
                    std::string(key) + "'";
            if (key == "flash" || key.ends_with(":flash")) {
                error += " (a size from 1 byte to 256M, in bytes or with a K or M suffix)";
            }
            return std::nullopt;
        };
        std::uint64_t number = 0;
        // Only the key is searched for a colon; the one in arrive=restart:2 belongs to the value.
        if (const auto colon = key.find(':'); colon != std::string_view::npos) {
            const std::string_view chip = key.substr(0, colon);
            key = key.substr(colon + 1);
            if (!ParseUnsigned(chip, number) || number == 0 || number > 1000) {
                error = "simulation item '" + std::string(item) +
                        "': a chip's own key is written N:key=value, N counting chips from 1";
                return std::nullopt;
            }
            // The number of chips is not known yet, so there is no configuration to change. Trying
            // the item on a throwaway one still reports a bad key or value at its place in the
            // text.
            SimChipConfig scratch;
            switch (ApplyChipKey(key, value, scratch)) {
                case ChipKey::Applied:
                    chip_items.push_back(
                        ChipItem{static_cast<int>(number), std::string(key), std::string(value)});
                    continue;
                case ChipKey::Bad:
                    return bad();
                case ChipKey::Unknown:
                    error = "simulation key '" + std::string(key) +
                            "' is not one a single chip can take" +
                            DidYouMean(key, {"mode", "flash", "id", "fail", "getfail", "busy",
                                             "flip", "leave", "return", "latency", "content"}) +
                            " (N:key=value takes mode, flash, id, fail, getfail, busy, flip, "
                            "leave, return, latency and content)";
                    return std::nullopt;
            }
        }
        // A key a chip can take changes the configuration shared by all; only an Unknown one
        // leaves the switch and reaches the chain below.
        switch (ApplyChipKey(key, value, setup.chip)) {
            case ChipKey::Applied:
                leave_given = leave_given || key == "leave";
                continue;
            case ChipKey::Bad:
                return bad();
            case ChipKey::Unknown:
                break;
        }
        if (key == "chips" || key == "others" || key == "queue") {
            if (!ParseUnsigned(value, number) || number > 300) {
                return bad();
            }
            (key == "chips"    ? setup.chips
             : key == "others" ? setup.others
                               : setup.queue) = static_cast<int>(number);
        } else if (key == "unplug") {
            // Zero is refused here, whereas arrive=0 is allowed.
            if (!ParseUnsigned(value, number) || number == 0 || number > 600'000) {
                return bad();
            }
            setup.unplug_idle = std::chrono::milliseconds(number);
        } else if (key == "arrive") {
            if (value.starts_with("restart:")) {
                if (!ParseUnsigned(value.substr(8), number) || number == 0 || number > 1000) {
                    return bad();
                }
                setup.arrive_on_restart.push_back(static_cast<int>(number));
            } else {
                if (!ParseUnsigned(value, number) || number > 600'000) {
                    return bad();
                }
                setup.arrive_after.push_back(std::chrono::milliseconds(number));
            }
        } else if (key == "machine") {
            const bool plain = !value.empty() && value.size() <= 32 &&
                               value.find_first_not_of(
                                   "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMN"
                                   "OPQRSTUVWXYZ0123456789-") == std::string_view::npos;
            if (!plain) {
                return bad();
            }
            setup.machine = std::string(value);
        } else if (key == "restarting") {
            // This key and reports= are handled outside ApplyChipKey, so they cannot be given for
            // a single chip.
            if (value == "silent") {
                setup.chip.restarting = SimRestarting::Silent;
            } else if (value == "other") {
                setup.chip.restarting = SimRestarting::Other;
            } else if (value == "answering") {
                setup.chip.restarting = SimRestarting::Answering;
            } else {
                return bad();
            }
        } else if (key == "restarts") {
            if (value == "real") {
                fast_restarts = false;
            } else if (value == "fast") {
                fast_restarts = true;
            } else {
                return bad();
            }
        } else if (key == "reports") {
            if (value == "both") {
                setup.chip.id1_only = false;
            } else if (value == "id1") {
                setup.chip.id1_only = true;
            } else {
                return bad();
            }
        } else {
            error = "unknown simulation key '" + std::string(key) + "'" +
                    DidYouMean(key, {"chips",      "mode",     "flash",   "id",      "others",
                                     "latency",    "fail",     "getfail", "busy",    "flip",
                                     "leave",      "return",   "queue",   "unplug",  "arrive",
                                     "restarting", "restarts", "reports", "machine", "content"});
            return std::nullopt;
        }
    }
    // Whatever the order of the items: a leave= given stays, a chip's own one too.
    if (fast_restarts) {
        // No key sets return_delay directly, so there is no given value to preserve, unlike
        // leave_delay.
        setup.chip.return_delay = kFastReturnDelay;
        if (!leave_given) {
            setup.chip.leave_delay = kFastLeaveDelay;
        }
    }

    // Chips 1 to chips=, then the queue, then arrive=MS and arrive=restart:K in their order.
    const std::size_t chips = static_cast<std::size_t>(setup.chips) +
                              static_cast<std::size_t>(setup.queue) + setup.arrive_after.size() +
                              setup.arrive_on_restart.size();
    // With chips=2, queue=1 and one arrive=, four configurations result and index 3 is the
    // arriving chip. Its mode is reset here, before the chips' own items are applied, so
    // 4:mode=upgrade still takes effect.
    for (std::size_t n = 0; n < chips; ++n) {
        SimChipConfig config = setup.chip;
        if (n >= static_cast<std::size_t>(setup.chips + setup.queue)) {
            config.mode = SimMode::Firmware;  // an arriving chip runs its firmware
        }
        setup.chip_configs.push_back(config);
    }
    for (const ChipItem& item : chip_items) {
        // Only now is the total known: chips=1 with 2:mode=upgrade fails here.
        if (static_cast<std::size_t>(item.chip) > chips) {
            error = "simulation item '" + std::to_string(item.chip) + ":" + item.key + "=" +
                    item.value + "': there is no chip " + std::to_string(item.chip) + " (" +
                    std::to_string(chips) + " simulated)";
            return std::nullopt;
        }
        (void)ApplyChipKey(item.key, item.value,
                           setup.chip_configs[static_cast<std::size_t>(item.chip - 1)]);
    }

    // Every chip's flash is held in memory.
    constexpr std::uint64_t kMaxSimulatedFlash = 1ull << 30;
    // The sum needs 64 bits: sixteen chips of 256M already make 4 GiB. Four of them are exactly 1
    // GiB and still pass.
    std::uint64_t flash = 0;
    for (const SimChipConfig& config : setup.chip_configs) {
        flash += config.flash_size;
    }
    if (flash > kMaxSimulatedFlash) {
        error = "simulated chips (chips plus queue) times flash size must stay within 1 GiB";
        return std::nullopt;
    }
    return setup;
}

std::unique_ptr<SimBus> MakeSimBus(const SimSetup& setup, Clock& clock, bool realtime) {
    auto bus = std::make_unique<SimBus>(clock, realtime);
    bus->SetMachine(setup.machine);
    // A setup not made by ParseSimSetup may leave the chips' own configurations out.
    const auto config = [&](std::size_t n) -> const SimChipConfig& {
        return n < setup.chip_configs.size() ? setup.chip_configs[n] : setup.chip;
    };
    // One counter runs through all the groups. The loops must keep the order chips, queue, timed
    // arrivals, arrivals on restart, or a chip would receive another one's keys.
    std::size_t n = 0;
    for (int i = 0; i < setup.chips; ++i) {
        bus->AddChip(config(n++));
    }
    // Queued and arriving chips take their ports now, so that chip N sits on port sim-N.
    if (setup.queue > 0) {
        std::vector<SimChipConfig> queued;
        for (int i = 0; i < setup.queue; ++i) {
            queued.push_back(config(n++));
        }
        // The wait before a queued chip is plugged in comes from the shared configuration, so
        // restarts=fast shortens it too.
        bus->QueueChips(queued, setup.chip.return_delay);
    }
    for (const std::chrono::milliseconds after : setup.arrive_after) {
        SimChipConfig arriving = config(n++);
        // Parsed configurations already had their mode settled, perhaps by the chip's own key, so
        // it is forced only when the list is empty.
        if (setup.chip_configs.empty()) {
            arriving.mode = SimMode::Firmware;
        }
        bus->PlugLater(arriving, after);
    }
    for (const int restart : setup.arrive_on_restart) {
        SimChipConfig arriving = config(n++);
        if (setup.chip_configs.empty()) {
            arriving.mode = SimMode::Firmware;
        }
        bus->PlugOnRestart(arriving, 0, restart);
    }
    // The two kinds alternate, starting with a keyboard: others=3 gives two keyboards and one
    // device with a wrong identification. They are added last so that the chips keep the first
    // ports.
    for (int i = 0; i < setup.others; ++i) {
        if (i % 2 == 0) {
            bus->AddKeyboard();
        } else {
            bus->AddWrongIdDevice();
        }
    }
    if (setup.unplug_idle) {
        bus->UnplugWhenProgrammed(*setup.unplug_idle);
    }
    return bus;
}

}  // namespace kestrun
