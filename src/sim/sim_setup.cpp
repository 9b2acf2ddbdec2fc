// SPDX-License-Identifier: Apache-2.0
#include "sim/sim_setup.h"

#include <charconv>
#include <cstdint>
#include <limits>

#include "text/nearest_word.h"

namespace kestrun {

namespace {

bool ParseUnsigned(std::string_view text, std::uint64_t& value, int base = 10) {
    if (text.empty()) {
        return false;
    }
    const char* end = text.data() + text.size();
    auto [ptr, ec] = std::from_chars(text.data(), end, value, base);
    return ec == std::errc() && ptr == end;
}

bool ParseSize(std::string_view text, std::uint32_t& size) {
    std::uint64_t multiplier = 1;
    if (!text.empty() && (text.back() == 'K' || text.back() == 'k')) {
        multiplier = 1024;
        text.remove_suffix(1);
    } else if (!text.empty() && (text.back() == 'M' || text.back() == 'm')) {
        multiplier = 1024 * 1024;
        text.remove_suffix(1);
    }
    std::uint64_t value = 0;
    if (!ParseUnsigned(text, value) || value == 0 || value > 0xFFFFFFFFull / multiplier ||
        value * multiplier > 256ull * 1024 * 1024) {
        return false;
    }
    size = static_cast<std::uint32_t>(value * multiplier);
    return true;
}

bool ParseFault(std::string_view text, SimFault& fault) {
    std::string_view code = text;
    std::uint64_t nth = 1;
    if (const auto at = text.find('@'); at != std::string_view::npos) {
        code = text.substr(0, at);
        if (!ParseUnsigned(text.substr(at + 1), nth) || nth == 0 ||
            nth > std::numeric_limits<std::uint32_t>::max()) {
            return false;
        }
    }
    if (code == "data") {
        fault.code = kDataCode;
    } else {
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

std::optional<SimSetup> ParseSimSetup(std::string_view text, std::string& error) {
    SimSetup setup;
    while (!text.empty()) {
        const auto comma = text.find(',');
        const std::string_view item = text.substr(0, comma);
        text = comma == std::string_view::npos ? std::string_view{} : text.substr(comma + 1);
        if (item.empty()) {
            continue;
        }
        const auto eq = item.find('=');
        if (eq == std::string_view::npos) {
            error = "simulation item '" + std::string(item) + "' is not of the form key=value";
            return std::nullopt;
        }
        const std::string_view key = item.substr(0, eq);
        const std::string_view value = item.substr(eq + 1);
        const auto bad = [&] {
            error = "bad value '" + std::string(value) + "' for simulation key '" +
                    std::string(key) + "'";
            return std::nullopt;
        };
        std::uint64_t number = 0;
        if (key == "chips" || key == "others" || key == "queue") {
            if (!ParseUnsigned(value, number) || number > 300) {
                return bad();
            }
            (key == "chips"    ? setup.chips
             : key == "others" ? setup.others
                               : setup.queue) = static_cast<int>(number);
        } else if (key == "unplug") {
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
        } else if (key == "mode") {
            if (value == "firmware") {
                setup.chip.mode = SimMode::Firmware;
            } else if (value == "upgrade") {
                setup.chip.mode = SimMode::Upgrade;
            } else if (value == "updater") {
                setup.chip.mode = SimMode::Updater;
            } else {
                return bad();
            }
        } else if (key == "flash") {
            if (!ParseSize(value, setup.chip.flash_size)) {
                return bad();
            }
        } else if (key == "id") {
            if (value == "a7" || value == "A7") {
                setup.chip.id[0] = 0xA7;
            } else if (value == "b7" || value == "B7") {
                setup.chip.id[0] = 0xB7;
            } else {
                return bad();
            }
        } else if (key == "latency") {
            if (!ParseUnsigned(value, number) || number > 10'000'000) {
                return bad();
            }
            setup.chip.latency = std::chrono::microseconds(number);
        } else if (key == "fail" || key == "getfail") {
            SimFault fault;
            if (!ParseFault(value, fault)) {
                return bad();
            }
            (key == "fail" ? setup.chip.set_faults : setup.chip.get_faults).push_back(fault);
        } else if (key == "busy") {
            if (!ParseUnsigned(value, number) ||
                number > std::numeric_limits<std::uint32_t>::max()) {
                return bad();
            }
            setup.chip.busy_polls = static_cast<std::uint32_t>(number);
        } else if (key == "flip") {
            std::string_view hex = value;
            if (hex.starts_with("0x") || hex.starts_with("0X")) {
                hex.remove_prefix(2);
            }
            if (!ParseUnsigned(hex, number, 16) || number > 0xFFFFFFFF) {
                return bad();
            }
            setup.chip.flip_address = static_cast<std::uint32_t>(number);
        } else if (key == "leave") {
            if (value == "never") {
                setup.chip.never_leave = true;
            } else if (ParseUnsigned(value, number) && number <= 60'000) {
                setup.chip.leave_delay = std::chrono::milliseconds(number);
            } else {
                return bad();
            }
        } else if (key == "restarting") {
            if (value == "silent") {
                setup.chip.restarting = SimRestarting::Silent;
            } else if (value == "other") {
                setup.chip.restarting = SimRestarting::Other;
            } else if (value == "answering") {
                setup.chip.restarting = SimRestarting::Answering;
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
        } else if (key == "return") {
            if (value == "new") {
                setup.chip.return_rule = SimReturn::NewPath;
            } else if (value == "same") {
                setup.chip.return_rule = SimReturn::SamePath;
            } else if (value == "never") {
                setup.chip.return_rule = SimReturn::Never;
            } else {
                return bad();
            }
        } else {
            error =
                "unknown simulation key '" + std::string(key) + "'" +
                DidYouMean(key, {"chips", "mode", "flash", "id", "others", "latency", "fail",
                                 "getfail", "busy", "flip", "leave", "return", "queue", "unplug"});
            return std::nullopt;
        }
    }
    // Every chip's flash is held in memory.
    constexpr std::uint64_t kMaxSimulatedFlash = 1ull << 30;
    const std::uint64_t chips = std::uint64_t(setup.chips) + std::uint64_t(setup.queue) +
                                setup.arrive_after.size() + setup.arrive_on_restart.size();
    if (chips * setup.chip.flash_size > kMaxSimulatedFlash) {
        error = "simulated chips (chips plus queue) times flash size must stay within 1 GiB";
        return std::nullopt;
    }
    return setup;
}

std::unique_ptr<SimBus> MakeSimBus(const SimSetup& setup, Clock& clock, bool realtime) {
    auto bus = std::make_unique<SimBus>(clock, realtime);
    for (int i = 0; i < setup.chips; ++i) {
        bus->AddChip(setup.chip);
    }
    for (int i = 0; i < setup.others; ++i) {
        if (i % 2 == 0) {
            bus->AddKeyboard();
        } else {
            bus->AddWrongIdDevice();
        }
    }
    if (setup.queue > 0) {
        bus->QueueChips(setup.chip, setup.queue, setup.chip.return_delay);
    }
    if (setup.unplug_idle) {
        bus->UnplugWhenProgrammed(*setup.unplug_idle);
    }
    SimChipConfig arriving = setup.chip;
    arriving.mode = SimMode::Firmware;
    for (const std::chrono::milliseconds after : setup.arrive_after) {
        bus->PlugLater(arriving, after);
    }
    for (const int restart : setup.arrive_on_restart) {
        bus->PlugOnRestart(arriving, 0, restart);
    }
    return bus;
}

}  // namespace kestrun
