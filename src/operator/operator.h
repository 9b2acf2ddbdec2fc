// SPDX-License-Identifier: Apache-2.0
// The operator window's behaviour, without widgets: what a survey does to the device list, the
// selection, the refresh button and status pane 0; the hot-plug handling; the automatic
// upgrade; the log's lines, colours and focus rule; the elapsed time; loading firmware; the
// close guard; the locks of the USB ports it surveys. A window forwards its events to the On...
// calls and shows what OperatorView is told; the upgrade worker reports here and reaches the window
// through OperatorView::Invoke.
//
// Everything but the UpgradeView side runs on the window's thread: the thread that creates the
// Operator.
#pragma once

#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "device/hid_bus.h"
#include "device/port_locks.h"
#include "line/station.h"
#include "operator/operator_view.h"
#include "records/unit_record.h"
#include "session/job.h"
#include "upgrade/pretreatment.h"
#include "upgrade/run_driver.h"
#include "upgrade/run_phases.h"
#include "upgrade/shared_state.h"
#include "upgrade/upgrade_view.h"
#include "upgrade/upgrader.h"

namespace kestrun {

class Session;
namespace records {
class RecordWriter;
}

class Operator final : private UpgradeView {
  public:
    static constexpr std::chrono::milliseconds kElapsedPeriod{100};
    static constexpr std::chrono::milliseconds kSettleLook{100};
    static constexpr std::chrono::milliseconds kRunEndLook{10};
    // How long the device list stays disabled when its selection is refreshed.
    static constexpr std::chrono::milliseconds kSelectionSettle{100};

    // `state` (with its bus and clock) and `view` must outlive the Operator, and so must `locks`
    // when given: the session's port locks on the bus of `state`; without them the Operator
    // holds locks of its own. From now on the surveys of `state` take the lock of each USB port
    // they touch and leave alone a chip on a port that another program holds (not listed, never
    // switched or upgraded), told once in the log; the locks are held until their holder ends.
    Operator(SharedState& state, OperatorView& view, UpdaterImage updater = EmbeddedUpdater(),
             line::PortLocks* locks = nullptr);
    // Stops watching the bus and lets its own ports go. A run must have ended first
    // (UpgradeRunning() false): its worker reaches the window through the view.
    ~Operator() override;
    Operator(const Operator&) = delete;
    Operator& operator=(const Operator&) = delete;

    // The window is up: the status panes, the path field's prompt and the notes; from now on
    // the bus's arrivals and removals reach OnHotPlug; the first survey. `firmware`, when given
    // (the file named at start), is loaded as if chosen once the window serves its events (a
    // failure's message box then shows over the window).
    void OnStartUp(const std::optional<std::string>& firmware = std::nullopt);
    // The refresh button: the survey. Does nothing while an upgrade runs.
    void OnRefresh();
    // The operator picked line `line` of the device list (-1: none).
    void OnLineSelected(int line);
    // The Automatic Upgrade box was clicked and is now `ticked`.
    void OnAutoUpgradeClicked(bool ticked);
    // Start Upgrade.
    StartResult OnStart();
    // A firmware file (UTF-8 path) chosen in the file dialog, dropped on the window or named at
    // start: loaded, its full path shown, or the loader's message. Not while a run goes on (its
    // image is in use), nor while a job is loaded (its message then): returns whether the file
    // was taken.
    bool OnFirmwareChosen(const std::string& path);
    // The job the window runs (--job), set before OnStartUp, whose `firmware` is then the job's
    // firmware file. That file is taken only when the bytes loaded have the job's length and
    // SHA-256 (otherwise a message names the file and both hashes, and no firmware is loaded);
    // the path field shows the job's name and the firmware; only the chips the job is for are
    // upgraded; Select Firmware and drops are refused with a message while the job is loaded.
    void SetJob(Job job);
    // Each finished run is recorded where `session` keeps its records (Session::Records), when
    // it keeps them, and the records' notices (spooling) are told in the log. Set before
    // OnStartUp; `session` must outlive the Operator.
    void KeepRecords(Session& session);
    // Each finished run is handed to `records` (which writes it on a thread of its own); it
    // must outlive the Operator.
    void KeepRecords(records::RecordWriter& records);
    // Select Firmware was pressed: whether its file dialog may open (not while a job is
    // loaded: the message is shown then).
    bool OnSelectFirmware();
    // Whether a file dragged over the window would be taken if dropped: a .bin or .hex file
    // while no run goes on.
    bool TakesDroppedFile(const std::string& path) const;
    // Clear and View Notes.
    void OnClear();
    void OnViewNotes();
    // Arrivals and removals, oldest first. The Operator's own watch of the bus forwards them.
    // They are handled at once, also while a message box that handling an earlier one raised
    // (an automatic start without firmware) is open and serves the window's events: the events
    // still waiting from before are handled first, so that every event is handled in order.
    // A close request drops those still waiting (see OperatorView::CloseRequested).
    void OnHotPlug(std::vector<HidEvent> events);
    // A tick of a timer started through the view.
    void OnTimer(OperatorTimer timer);
    // The window is asked to close (close box, Escape, Enter, a stop signal). True: it may close
    // now. False while a run goes on: the notice is shown (again at every request) and the
    // window is closed through the view once the run has ended well (stopping a run half-way
    // could leave the chip without working firmware); after a failure it stays, showing it.
    // Either way the arrivals and removals still waiting are dropped.
    bool OnCloseRequest();

    // A note for the operator in failure red, from any thread (a USB port that another program
    // holds, a trace that cannot be written). It stands on a line of its own: while a run goes
    // on it waits until the log's line is complete, so that it never parts a phase caption from
    // its mark; between runs it begins a new line when the log's last line is open.
    void Note(const std::string& text);

    // True while an upgrade worker has not yet returned.
    bool UpgradeRunning() const { return upgrader_.WorkerRunning(); }
    // Waits for the workers that have returned. Only once UpgradeRunning() is false: a running
    // worker waits for the window's thread.
    void JoinWorker() { upgrader_.Join(); }

  private:
    // UpgradeView: the worker's calls, carried out on the window's thread.
    void ClearLog() override;
    void AppendLog(const std::string& text, Rgb colour) override;
    void SetProgress(int position) override;
    void EnableControl(Control control, bool enable) override;
    void StartElapsedTimer() override;
    void StopElapsedTimer() override;
    void Beep() override;
    void ShowMessage(StringId text) override;
    void ChipOpenFailed(std::string_view reason) override;
    void RunFinished(bool success) override;
    void PhaseBegan(Phase phase) override;
    void PhaseFailed(Phase phase, RunFailure failure) override;
    // The record of the run that starts, and of the one that ended (handed to the records).
    void RecordStart();
    void RecordEnd(bool success);

    // Keeps whether a run goes on, and tells the view.
    void SetRunActive(bool active);
    bool OnWindowThread() const { return std::this_thread::get_id() == window_thread_; }
    // Runs `task` on the window's thread and returns when it has run.
    void OnWindow(const std::function<void()>& task);
    // A line of the log from the window's thread: the view stays while the log has the focus.
    void Log(const std::string& text, Rgb colour);
    // Loads the firmware file at `path` (`at_start`: the file named at start, which a job's
    // firmware is) and shows what the path field and a failure's message box say.
    bool LoadChosen(const std::string& path, bool at_start);
    // The log as the operator layer writes it, on the window's thread. Write keeps whether the
    // log's last line is complete and then appends the notes that waited for that; a text that
    // begins with a line break begins a new line, so that on a complete line it loses the
    // break. Clear empties the log.
    void Write(std::string_view text, Rgb colour, bool scroll);
    void Clear(bool scroll);
    void NoteOnWindow(std::string text, bool scroll);
    void AppendHeldNotes(bool scroll);
    void ShowNotes();
    void DeviceSurvey();
    // What a survey that ran shows: the device list, the status pane, the refresh icon.
    void ShowSurvey(const SurveyResult& result);
    void HandleDeviceChange(const HidEvent& event);
    void RefreshSelection();
    // The device list's line showing the chip of slot `slot` (-1 when none does).
    int LineOfSlot(int slot) const;
    // The automatic upgrade: starts the single ready chip not yet started since it was
    // attached, once the chips have settled after a switch into upgrade mode.
    void AutoStart();
    // After a run, once its worker has returned: what happened meanwhile, then AutoStart.
    void AfterRun();
    void ShowElapsedTime();

    SharedState& state_;
    OperatorView& view_;
    const std::thread::id window_thread_;
    // Used by whoever surveys: the window's thread, or the worker while it finds the chip
    // again after a restart (never both at once: UpgradeBusy keeps them apart).
    std::optional<line::PortLocks> own_locks_;
    std::optional<Job> job_;
    line::PortLocks& port_locks_;
    Upgrader upgrader_;
    // The surveys, the automatic upgrade and the starts, as the command line and the stations
    // have them.
    RunDriver driver_;
    bool auto_upgrade_ = false;
    // Slot of the chip each line of the device list shows, in list order.
    std::vector<int> line_slots_;
    // The bus's arrivals and removals; its wake-ups come as posted calls.
    std::unique_ptr<HidSubscription> watch_;
    // Arrivals and removals taken and not yet handled.
    std::deque<HidEvent> pending_events_;
    // The log's last text did not end its line; the notes that wait for it to end.
    bool line_open_ = false;
    std::vector<std::string> held_notes_;
    // From a start that began a run until its RunFinished has been handled here, so that a
    // close request and the run's end cannot cross.
    bool run_active_ = false;
    bool close_pending_ = false;
    // The records (KeepRecords): where they go, the session whose notices the log tells, the
    // full path of the firmware loaded, the run under way (window's thread) and its phases (the
    // worker's).
    records::RecordWriter* records_ = nullptr;
    Session* records_session_ = nullptr;
    std::string firmware_file_;
    line::RunRecord record_;
    std::mutex phases_mutex_;
    RunPhases phases_;
};

}  // namespace kestrun
