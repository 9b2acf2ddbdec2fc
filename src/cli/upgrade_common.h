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
#include "device/port_locks.h"
#include "device/survey.h"
#include "image/image_store.h"
#include "image/load_result.h"
#include "upgrade/auto_upgrade.h"
#include "upgrade/pretreatment.h"
#include "upgrade/run_driver.h"
#include "upgrade/shared_state.h"
#include "upgrade/upgrader.h"

namespace kestrun::cli {

// Loads `path` into `store` as an upgrade would. On failure the loader's text goes to stderr,
// followed by a line naming the path and the reason, and false is returned.
bool LoadFirmwareFile(const std::string& path, ImageStore& store, Output& output);
// The same report of a failed load (or of a file refused as LoadFirmware would refuse it).
void ReportLoadFailure(const std::string& path, const LoadResult& result, Output& output);

// Loads `path` into `store`. On failure (or an empty image, which no upgrade can start with)
// writes the message to stderr and returns the firmware file exit status.
std::optional<int> LoadForUpgrade(const std::string& path, ImageStore& store, Output& output);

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
    // The same with the image given (empty for the commands that only read chips).
    static std::unique_ptr<UpgradeRig> Open(const GlobalOptions& global, ImageStore image,
                                            Output& output, int& status);

    // Waits until the next Ctrl-C, hot-plug event, end of the run or `deadline`.
    Wake WaitFor(std::optional<std::chrono::steady_clock::time_point> deadline);
    // The hot-plug events waiting (none without a watch).
    std::vector<HidEvent> TakeEvents();

    std::unique_ptr<Wakeups> wakeups;
    std::unique_ptr<Interrupts> interrupts;
    std::unique_ptr<BusSession> session;
    // The ports the survey touches are locked against other programs (flash --all, watch
    // --parallel, another watch) for as long as the command runs: the session's locks.
    line::PortLocks& locks;
    SharedState state;
    CliView view;
    Upgrader upgrader;
};

class UnitReport;

// What the upgrading commands set up first: the rig for `firmware` (UpgradeRig::Prepare) and,
// when `report_file` is given, the report it appends to. Nothing, with the message on stderr
// and the exit status in `status`, when either cannot be had.
std::unique_ptr<UpgradeRig> PrepareWithReport(const GlobalOptions& global,
                                              const std::string& firmware,
                                              const std::optional<std::string>& report_file,
                                              Output& output, int& status,
                                              std::unique_ptr<UnitReport>& report);

// The notes of a ModeSwitchFollower, on stderr.
ModeSwitchFollower::Note NotesTo(Output& output);

enum class SearchOutcome { Ready, NoChip, Interrupted };

// Surveys the chips through `driver` (on the rig's state and upgrader) and, while a switch
// into upgrade mode is under way, surveys again on every batch of hot-plug events until the
// chips have settled. With no chip at all, waits for one until `wait_until` (not at all when it
// is not given). `result` is the last survey's.
SearchOutcome SearchChips(UpgradeRig& rig, RunDriver& driver, Output& output,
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
