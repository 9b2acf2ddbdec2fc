// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "device/clock.h"
#include "sim/sim_bus.h"

namespace kestrun {

// What `--sim=SETTINGS` asks for: comma-separated key=value items.
//   chips=N            simulated chips (default 1)
//   mode=firmware|upgrade|updater   what they run at start (default firmware)
//   flash=SIZE         flash size in bytes, K or M suffix, 1 to 256M (default 512K)
//   id=a7|b7           first identification byte (default a7)
//   others=N           other HID interfaces: keyboards and devices with wrong identification
//   latency=US         microseconds per exchange (default 0)
//   fail=CODE[@N]      refuse the N-th set-feature request of command CODE (hex, or "data")
//   getfail=CODE[@N]   fail the N-th get-feature request fetching an answer of CODE or "data"
//   busy=POLLS         0xFD polls a chip erase stays busy (default 3)
//   flip=ADDR          flash byte (hex address) read back with a bit flipped
//   content=FILE       the flash holds the bytes of FILE from address 0 at start (default: a
//                      firmware image of 256 code bytes in front of other old bytes)
//   reports=both|id1   id1: in firmware and upgrade mode the chip takes report id 1 only
//   leave=never|MS     restart commands are accepted but the chip stays on the bus, or it
//                      leaves MS milliseconds after the command (default 150)
//   restarting=silent|other|answering   between a restart command and leaving the bus the
//                      chip refuses everything (default), answers memory reads with 0x00,
//                      or goes on answering as before
//   return=new|same|never   how a restarted chip comes back (default new)
//   restarts=real|fast real (default): a restarted chip leaves the bus 150 ms after the
//                      command and returns 300 ms later, as a real chip takes its time; fast:
//                      it leaves at once (unless leave= says otherwise) and returns 100 ms
//                      later, and queued chips are plugged in 100 ms after an unplug instead
//                      of 300 ms, for tests and demonstrations that need not wait
//   queue=N            N more chips wait beside the bus, each plugged in 300 ms after the
//                      chip before it was unplugged by the unplug rule (the first 300 ms
//                      after start when there are no chips=)
//   unplug=MS          a chip that has been sent firmware data is unplugged for good once MS
//                      milliseconds pass without an exchange with it
//   arrive=MS          one more chip, in firmware mode on a port of its own, plugged in MS
//                      milliseconds after start
//   arrive=restart:K   the same, plugged in the moment chip 1 leaves the bus for its K-th
//                      restart
//   machine=NAME       the chips are on a simulated machine of that name (letters, digits,
//                      '-'): programs naming the same machine see each other's port locks
// fail, getfail, arrive may be given more than once.
//
// Chips count from 1: first those of chips=, then those of queue=, then those of arrive=MS and
// of arrive=restart:K in the order given; chip N sits on port sim-N (other interfaces take the
// ports after every chip). `N:key=value` sets a key for chip N alone, over what the key
// without N says for every chip; mode, flash, id, fail, getfail, busy, flip, leave, return,
// latency and content take the prefix.
struct SimSetup {
    int chips = 1;
    int others = 0;
    int queue = 0;
    std::optional<std::chrono::milliseconds> unplug_idle;
    std::vector<std::chrono::milliseconds> arrive_after;  // arrive=MS
    std::vector<int> arrive_on_restart;                   // arrive=restart:K
    std::string machine;                                  // "": the chips are the program's own
    SimChipConfig chip;                                   // what every chip is given
    // Chip N's configuration at index N - 1 (chip with its own keys applied), for every chip.
    std::vector<SimChipConfig> chip_configs;
};

// The delays of restarts=fast.
inline constexpr std::chrono::milliseconds kFastLeaveDelay{0};
inline constexpr std::chrono::milliseconds kFastReturnDelay{100};

// Parses a setup; on error returns nothing and sets `error` to a message naming the item.
std::optional<SimSetup> ParseSimSetup(std::string_view text, std::string& error);

// A bus holding the chips and other interfaces of `setup`. `realtime` lets restarts happen by
// themselves (the programs); tests pass false and drive a ManualClock.
std::unique_ptr<SimBus> MakeSimBus(const SimSetup& setup, Clock& clock, bool realtime);

}  // namespace kestrun
