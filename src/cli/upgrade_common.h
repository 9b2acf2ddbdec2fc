// SPDX-License-Identifier: Apache-2.0
// What `flash` and `watch` share: loading the firmware for an upgrade, and the device survey
// that follows hot-plug events while a chip restarts into upgrade mode, as the window does.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "cli/bus_session.h"
#include "cli/cli_view.h"
#include "cli/output.h"
#include "device/survey.h"
#include "image/image_store.h"
#include "image/load_result.h"
#include "upgrade/pretreatment.h"
#include "upgrade/shared_state.h"
#include "upgrade/upgrader.h"

namespace kestrun::cli {

// How long the survey follows a chip that restarts into upgrade mode: ModeSwitchPending set,
// or hot-plug events that do not stop, for this long without a change is given up.
inline constexpr std::chrono::seconds kModeSwitchLimit{20};

// After a switch into upgrade mode, how long the hot-plug watch must stay quiet before the
// chips count as ready. A survey sees only the chips on the bus at that moment: with a second
// chip still away restarting, the first one answering in upgrade mode clears ModeSwitchPending
// although the switch is not over. A real chip's USB re-enumeration (leaving the bus, the hub
// noticing, the driver binding the new interface) takes up to a second or so between its
// removal and its arrival, so a pause longer than that means no chip is on its way back.
inline constexpr std::chrono::milliseconds kModeSwitchQuiet{1500};

// Loads `path` into `store` as an upgrade would. On failure the loader's text goes to stderr,
// followed by a line naming the path and the reason, and false is returned.
bool LoadFirmwareFile(const std::string& path, ImageStore& store, Output& output);
// The same report of a failed load (or of a file refused as LoadFirmware would refuse it).
void ReportLoadFailure(const std::string& path, const LoadResult& result, Output& output);

// Loads `path` into `store`. On failure (or an empty image, which no upgrade can start with)
// writes the message to stderr and returns the firmware file exit status.
std::optional<int> LoadForUpgrade(const std::string& path, ImageStore& store, Output& output);

// The updater image for pretreatment: the file of --updater, or the embedded one. On failure
// writes the message to stderr and returns nothing.
std::optional<UpdaterImage> ChooseUpdater(const GlobalOptions& global, Output& output);

// What `flash` and `watch` set up before their first survey, in this order: where the
// command waits, Ctrl-C (before any thread starts), the bus and its hot-plug events, the
// shared state holding the firmware, the terminal view and the upgrader.
struct UpgradeRig {
    UpgradeRig(std::unique_ptr<Wakeups> wake, std::unique_ptr<Interrupts> ctrl_c,
               std::unique_ptr<BusSession> bus_session, ImageStore image, Output& output,
               UpdaterImage updater);

    // Loads the firmware (a file error ends here, before any chip is touched), takes the
    // updater image and opens the bus. On failure the message is on stderr, `status` holds
    // the exit status and nothing is returned.
    static std::unique_ptr<UpgradeRig> Prepare(const GlobalOptions& global,
                                               const std::string& firmware, Output& output,
                                               int& status);

    // Waits until the next Ctrl-C, hot-plug event, end of the run or `deadline`.
    Wake WaitFor(std::optional<std::chrono::steady_clock::time_point> deadline);
    // The hot-plug events waiting (none without a watch).
    std::vector<HidEvent> TakeEvents();

    std::unique_ptr<Wakeups> wakeups;
    std::unique_ptr<Interrupts> interrupts;
    std::unique_ptr<BusSession> session;
    SharedState state;
    CliView view;
    Upgrader upgrader;
};

// Follows the chips' switch into upgrade mode across surveys. The chips are settled at once
// when no survey has seen a switch; after one, only when a complete survey with
// ModeSwitchPending 0 has been followed by kModeSwitchQuiet without hot-plug events (the
// caller surveys again on every batch of events). Notes on stderr tell of a chip switching and
// of giving up after kModeSwitchLimit without a change.
class ModeSwitchFollower {
  public:
    using Clock = std::chrono::steady_clock;
    enum class Status { Settled, Following, GaveUp };

    explicit ModeSwitchFollower(Output& output) : output_(output) {}

    // To call after every survey, with the time it ended.
    void Surveyed(const DeviceState& state, const SurveyResult& result, Clock::time_point now);
    // Where the switch stands at `now`. Settled and GaveUp forget the switches seen so far.
    Status Check(Clock::time_point now);
    // While Following: when to check again if no hot-plug event comes first.
    Clock::time_point Deadline() const;
    // What the last GaveUp told on stderr.
    const std::string& GaveUpMessage() const { return gave_up_; }

  private:
    Output& output_;
    bool switched_ = false;  // a survey since the chips last settled saw a switch
    bool pending_ = false;   // ModeSwitchPending after the last survey
    Clock::time_point last_survey_{};
    Clock::time_point give_up_at_{};  // kModeSwitchLimit after the last change of pending_
    std::string gave_up_;
};

enum class SearchOutcome { Ready, NoChip, Interrupted };

// Surveys the chips and, while a switch into upgrade mode is under way, surveys again on every
// batch of hot-plug events until the chips have settled (ModeSwitchFollower). With no chip at
// all, waits for one until `wait_until` (not at all when it is not given). `result` is the
// last survey's.
SearchOutcome SearchChips(UpgradeRig& rig, Output& output,
                          std::optional<std::chrono::steady_clock::time_point> wait_until,
                          SurveyResult& result);

// A "result" event with, for a failed run, the phase that failed and the error code.
nlohmann::ordered_json WithFailure(nlohmann::ordered_json result, const CliView::Outcome& outcome);

// A stop by `signal` while no upgrade runs: told on stderr (and as an "error" event); returns
// the exit status.
int Stopped(Output& output, int signal);

// A stop signal during an upgrade: the first one warns and the run goes on; a second one
// (of any of them) within kSecondPressWindow ends the program.
class UpgradeInterrupts {
  public:
    static constexpr std::chrono::seconds kSecondPressWindow{3};
    explicit UpgradeInterrupts(Output& output) : output_(output) {}
    // True when the program is to stop now: the "stopped" error event is out then, and the
    // program ends with ExitForSignal(signal).
    bool Pressed(int signal);

  private:
    Output& output_;
    std::optional<std::chrono::steady_clock::time_point> last_;
};

}  // namespace kestrun::cli
