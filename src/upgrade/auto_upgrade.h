// SPDX-License-Identifier: Apache-2.0
// The automatic upgrade, shared by the window and `kestrun-cli watch`: when the chips count as
// settled after a switch into upgrade mode, and which ready chip to start.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <set>
#include <string>

#include "device/clock.h"
#include "device/device_state.h"
#include "device/hid_bus.h"
#include "text/strings.h"

namespace kestrun {

// How long a switch into upgrade mode is followed: ModeSwitchPending set, or hot-plug events
// that do not stop, for this long without a change is given up.
inline constexpr std::chrono::seconds kModeSwitchLimit{20};

// After a switch into upgrade mode, how long the bus must stay quiet (no survey) before the
// chips count as ready where it cannot be told whether every chip that restarted is back: a
// chip on a USB port the bus does not know, or one whose leaving was never seen. A survey sees
// only the chips on the bus at that moment: with a second chip still away restarting, the first
// one answering in upgrade mode clears ModeSwitchPending although the switch is not over. A
// real chip's USB re-enumeration (leaving the bus, the hub noticing, the driver binding the new
// interface) takes up to a second or so between its removal and its arrival, so a pause longer
// than that means no chip is on its way back.
inline constexpr std::chrono::milliseconds kModeSwitchQuiet{1500};

// Follows the chips' switch into upgrade mode across surveys and hot-plug events. The chips are
// settled at once when no survey has seen a switch. After one, every chip a survey stopped at
// (it restarts) is awaited: where the bus knows its USB port (a chip keeps its port across its
// restarts), it has left once a removal on that port is seen or a survey does not list the
// port, and it is back when a complete survey (ModeSwitchPending 0: every listed chip answered)
// lists a chip on that port again. Where ports are unknown, the count of chips stands in: the
// chips are back when, after a survey found fewer chips than the one that switched, a complete
// survey finds at least as many again. The chips are settled as soon as a complete survey finds
// every awaited chip back. A chip whose leaving was not seen, or whose port is unknown and not
// counted back, holds the chips only until kModeSwitchQuiet has passed without another survey;
// one that left and stays away holds them until the give-up (kModeSwitchLimit).
class ModeSwitchFollower {
  public:
    using time_point = Clock::time_point;
    enum class Status { Settled, Following, GaveUp };
    // A note for people when a chip starts switching.
    using Note = std::function<void(const std::string&)>;

    // The note and the give-up message come in `language`: English unless told, as the
    // command line's notes are.
    explicit ModeSwitchFollower(Note note = {}, Language language = Language::English)
        : note_(std::move(note)), language_(language) {}

    // To call with every hot-plug event outside a run, before the survey it brings about.
    void Seen(const HidEvent& event);
    // To call after every survey that ran, with the number of chips it handled and the time
    // it ended.
    void Surveyed(const DeviceState& state, std::size_t handled, time_point now);
    // A chip that answered as in upgrade mode right after it took the switch has left the bus
    // after all: it restarts, and is awaited back on `port` as a chip the survey stopped at.
    void Left(const std::string& port, time_point now);
    // Where the switch stands at `now`. Settled and GaveUp forget the switches seen so far.
    Status Check(time_point now);
    // While Following: when to check again if no hot-plug event comes first.
    time_point Deadline() const;
    // Why the last GaveUp gave up, for people.
    const std::string& GaveUpMessage() const { return gave_up_; }
    // The same as the string table's text: ModeSwitchNotBack (a chip did not come back) or
    // ModeSwitchRestless (the bus did not settle).
    StringId GaveUpText() const { return gave_up_text_; }

  private:
    // A chip that left and has not been found back on its port.
    bool Away() const;
    // A chip that may still be on its way (the quiet period decides).
    bool Unsure() const;
    void Forget();

    Note note_;
    Language language_;
    bool switched_ = false;  // a survey since the chips last settled saw a switch
    bool pending_ = false;   // ModeSwitchPending after the last survey
    // The USB ports of the chips that restart, each with whether the chip has left.
    std::map<std::string, bool> awaited_;
    // Chips on unknown ports: how many chips the surveys that switched them found (0: none),
    // and whether a survey has found fewer since the last such switch.
    std::size_t unknown_count_ = 0;
    bool unknown_left_ = false;
    time_point last_survey_{};
    time_point give_up_at_{};  // kModeSwitchLimit after the last change of the awaited chips
    std::string gave_up_;
    StringId gave_up_text_ = StringId::ModeSwitchNotBack;
};

// Which chip the automatic upgrade starts. A ready chip (the only one listed, answering in
// upgrade mode) is started at most once while it stays attached, whatever the result of its
// run. Its removal clears the mark: by its USB port where the bus knows ports (a chip keeps its
// port across its restarts), by its path otherwise. Events during a run are kept and told
// apart once the run has ended: the run's own restarts are no news, another chip's arrival is.
class AutoUpgradeRule {
  public:
    // An arrival or removal outside a run; a removal clears its mark. True when the event is
    // news for a survey: anything but the late arrival of a chip already started.
    bool Seen(const HidEvent& event);
    // An event during a run.
    void SeenDuringRun(const HidEvent& event);
    // A run started on the selected chip: its attachment is marked.
    void Started(const DeviceState& state);
    // The run has ended: the chip stays marked under what it is now, and the removals seen
    // during the run take effect. True when another chip arrived during the run (survey
    // again).
    bool Finished(const DeviceState& state);
    // Exactly one chip listed, ready, and not yet started since it was attached.
    bool ShouldStart(const DeviceState& state) const;

  private:
    static std::string KeyOf(const std::string& path, const std::string& port);
    static std::string KeyOf(const DeviceSlot& slot) { return KeyOf(slot.Path, slot.Port); }
    static std::string KeyOf(const HidEvent& event) { return KeyOf(event.path, event.port); }

    std::set<std::string> started_;                 // attachments started
    std::map<std::string, HidEvent::Kind> during_;  // last event of each key during the run
};

}  // namespace kestrun
