// SPDX-License-Identifier: Apache-2.0
#include "operator/operator.h"

#include <algorithm>
#include <numeric>

#include "device/survey.h"
#include "image/firmware_loader.h"
#include "operator/elapsed_time.h"
#include "operator/firmware_choice.h"
#include "operator/records_notice.h"
#include "records/record_store.h"
#include "session/session.h"
#include "text/strings.h"
#include "text/utf8_path.h"

namespace kestrun {

namespace {

// A sorted list compares its lines without case, as the Windows list box does. "Device100"
// sorts between "Device10" and "Device11", so a line's position is not its chip's slot.
bool LessNoCase(const std::string& a, const std::string& b) {
    return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
        const auto lower = [](char c) {
            return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
        };
        return static_cast<unsigned char>(lower(x)) < static_cast<unsigned char>(lower(y));
    });
}

}  // namespace

Operator::Operator(SharedState& state, OperatorView& view, UpdaterImage updater,
                   line::PortLocks* locks)
    : state_(state),
      view_(view),
      window_thread_(std::this_thread::get_id()),
      own_locks_(locks == nullptr ? std::make_optional<line::PortLocks>(state.ChipLink.Bus())
                                  : std::nullopt),
      port_locks_(locks != nullptr ? *locks : *own_locks_),
      upgrader_(state, *this, std::move(updater)),
      driver_(state, upgrader_,
              {[this](const SurveyResult& result) { ShowSurvey(result); }, {}, {}}) {
    port_locks_.SetNote([this](const line::PortLocks::Refusal& refusal) {
        Note(FilledText(refusal.busy ? StringId::PortInUse : StringId::PortLockFailed,
                        CurrentLanguage(), {refusal.port, refusal.error}));
    });
    state_.ChipLink.MayUse = [this](const std::string& path) { return port_locks_.MayUse(path); };
}

Operator::~Operator() {
    if (records_session_ != nullptr) {
        records_session_->OnRecordsNotice({});
    }
    watch_.reset();  // no wake-up after this point
    state_.ChipLink.MayUse = nullptr;
    port_locks_.SetNote({});
}

void Operator::OnStartUp(const std::optional<std::string>& firmware) {
    view_.SetStatusPane(0, std::string(Text(StringId::Ready)), kBlack);
    view_.SetProgress(0);
    view_.SetStatusPane(1, FormatElapsedTime(Text(StringId::ElapsedTimeFormat), 0), kBlack);
    view_.SetPathField(std::string(Text(StringId::SelectFirmwarePrompt)));
    ShowNotes();
    // Locks that only this user's programs see: told once, before the first survey.
    if (const std::string place = port_locks_.PlaceNote(CurrentLanguage()); !place.empty()) {
        Note(place);
    }

    // The hot-plug watch: from now on every arrival and removal reaches OnHotPlug, on the
    // window's thread (the bus wakes it from its own).
    watch_ = state_.ChipLink.Bus().Subscribe([this] {
        view_.Post([this] {
            if (watch_) {
                OnHotPlug(watch_->Take());
            }
        });
    });

    DeviceSurvey();
    if (firmware) {
        view_.Post([this, path = *firmware] { LoadChosen(path, true); });
    }
}

// ---- Device list, hot-plug and automatic upgrade ----

void Operator::OnRefresh() {
    DeviceSurvey();
}

void Operator::DeviceSurvey() {
    driver_.Survey();
}

void Operator::ShowSurvey(const SurveyResult& result) {
    if (result.count == 0) {
        view_.SetStatusPane(0, std::string(Text(StringId::Disconnected)), kRed);
        // HID devices that could not be opened for lack of access rights: say so where the
        // operator looks for why no chip is listed.
        view_.SetStatusPaneTip(0, state_.ChipLink.Bus().AccessHint(CurrentLanguage()));
        line_slots_.clear();
        view_.SetDeviceLines({});
        view_.SelectLine(-1);
        view_.EnableControl(Control::DeviceList, false);
        view_.SetRefreshIcon(RefreshIcon::Unlinked);
        return;
    }
    view_.SetStatusPane(0, std::string(Text(StringId::Connected)), kSuccessGreen);
    view_.SetStatusPaneTip(0, {});
    view_.SetRefreshIcon(RefreshIcon::Linked);
    view_.EnableControl(Control::DeviceList, true);
    line_slots_.resize(result.lines.size());
    std::iota(line_slots_.begin(), line_slots_.end(), 0);
    std::stable_sort(line_slots_.begin(), line_slots_.end(), [&result](int a, int b) {
        return LessNoCase(result.lines[static_cast<std::size_t>(a)],
                          result.lines[static_cast<std::size_t>(b)]);
    });
    std::vector<DeviceLine> lines;
    lines.reserve(line_slots_.size());
    for (const int slot : line_slots_) {
        const DeviceSlot& chip = state_.DeviceSlots[static_cast<std::size_t>(slot)];
        lines.push_back({result.lines[static_cast<std::size_t>(slot)], chip.Path, chip.Port});
    }
    view_.SetDeviceLines(lines);
    // A survey that stopped at a restarting chip selects nothing; a complete one selects
    // SelectedDevice, which shows nothing when it lies beyond the last line.
    view_.SelectLine(result.complete ? LineOfSlot(state_.SelectedDevice) : -1);
}

void Operator::OnHotPlug(std::vector<HidEvent> events) {
    for (HidEvent& event : events) {
        pending_events_.push_back(std::move(event));
    }
    // A call that comes while an earlier event's handling waits in a message box takes over the
    // events that wait from before its own; the earlier call finds none left when the box has
    // gone.
    while (!pending_events_.empty()) {
        if (view_.CloseRequested()) {
            // The window is to close: the close request comes next instead of a survey for
            // each chip that came or went meanwhile.
            pending_events_.clear();
            return;
        }
        const HidEvent event = std::move(pending_events_.front());
        pending_events_.pop_front();
        HandleDeviceChange(event);
    }
}

void Operator::HandleDeviceChange(const HidEvent& event) {
    (void)driver_.Seen(event);
    if (event.kind == HidEvent::Kind::Arrival) {
        DeviceSurvey();
        if (state_.ModeSwitchPending == 0 && state_.UpgradeBusy == 0) {
            RefreshSelection();
        }
        AutoStart();
        return;
    }
    DeviceSurvey();
    const int count = state_.DeviceCount;
    if (count - 1 < static_cast<int>(state_.SelectedDevice) && state_.UpgradeBusy == 0 &&
        count != 0) {
        state_.SelectedDevice = static_cast<std::uint8_t>(count - 1);
    }
    if (state_.ModeSwitchPending != 0 || state_.UpgradeBusy != 0 || count == 0) {
        return;
    }
    RefreshSelection();
    // A removal that leaves a single ready chip not yet upgraded starts it too.
    AutoStart();
}

void Operator::AutoStart() {
    if (!auto_upgrade_ || state_.UpgradeBusy != 0 || run_active_) {
        view_.StopTimer(OperatorTimer::Settle);
        return;
    }
    // The timer is stopped before a start, whose refusal may show a message box.
    view_.StopTimer(OperatorTimer::Settle);
    const RunDriver::Step step = driver_.Next(true);
    if (step.kind == RunDriver::Step::Kind::Following) {
        view_.StartTimer(OperatorTimer::Settle, kSettleLook);
    } else if (step.kind == RunDriver::Step::Kind::Started) {
        SetRunActive(true);
    }
}

void Operator::AfterRun() {
    // A chip that arrived on another port during the run is surveyed now.
    driver_.Finished();
    if (auto_upgrade_) {
        Log(std::string(Text(StringId::AutoUpgradeWaiting)), kBlack);
        AutoStart();
    }
}

int Operator::LineOfSlot(int slot) const {
    const auto at = std::find(line_slots_.begin(), line_slots_.end(), slot);
    return at == line_slots_.end() ? -1 : static_cast<int>(at - line_slots_.begin());
}

void Operator::RefreshSelection() {
    view_.EnableControl(Control::DeviceList, false);
    view_.SelectLine(LineOfSlot(state_.SelectedDevice));
    state_.GetClock().SleepFor(kSelectionSettle);
    view_.EnableControl(Control::DeviceList, true);
}

void Operator::OnLineSelected(int line) {
    // The line's chip, whatever its place in the sorted list.
    const bool listed = line >= 0 && line < static_cast<int>(line_slots_.size());
    state_.SelectedDevice = static_cast<std::uint8_t>(
        (listed ? line_slots_[static_cast<std::size_t>(line)] : line) & 0xFF);
}

void Operator::OnAutoUpgradeClicked(bool ticked) {
    auto_upgrade_ = ticked;
    if (ticked) {
        Clear(!view_.LogHasFocus());
        Log(std::string(Text(StringId::AutoUpgradeWarning)), kFailureRed);
    }
}

// ---- Firmware and start ----

bool Operator::TakesDroppedFile(const std::string& path) const {
    return state_.UpgradeBusy == 0 && !run_active_ && IsFirmwareFileName(PathFromUtf8(path));
}

void Operator::SetJob(Job job) {
    state_.Required = job.chips;
    job_ = std::move(job);
}

bool Operator::OnSelectFirmware() {
    if (job_) {
        view_.ShowMessage(FilledText(StringId::JobLocksFirmware, CurrentLanguage(), {job_->name}));
        return false;
    }
    return true;
}

bool Operator::OnFirmwareChosen(const std::string& path) {
    if (job_) {
        (void)OnSelectFirmware();
        return false;
    }
    return LoadChosen(path, false);
}

bool Operator::LoadChosen(const std::string& path, bool at_start) {
    if (state_.UpgradeBusy != 0 || run_active_) {
        return false;  // a run started meanwhile: the image is in use
    }
    const ChosenFirmware chosen =
        LoadChosenFirmware(path, state_.Image, job_ && at_start ? &*job_ : nullptr);
    const std::string& full_path = chosen.full_path;
    const LoadResult& result = chosen.result;
    if (chosen.job_mismatch) {
        view_.SetPathField(
            FilledText(StringId::JobPathField, CurrentLanguage(), {job_->name, full_path}));
        view_.ShowMessage(*chosen.job_mismatch);
        return true;
    }
    if (result.status == LoadStatus::Ok) {
        firmware_file_ = full_path;
    }
    switch (PathFieldAfter(result.status)) {
        case PathFieldAfterLoad::ShowPath:
            view_.SetPathField(job_ ? FilledText(StringId::JobPathField, CurrentLanguage(),
                                                 {job_->name, full_path})
                                    : full_path);
            break;
        case PathFieldAfterLoad::ShowPrompt:
            view_.SetPathField(std::string(Text(StringId::SelectFirmwarePrompt)));
            break;
        case PathFieldAfterLoad::Unchanged:
            break;
    }
    if (result.status != LoadStatus::Ok) {
        view_.ShowMessage(result.message);
    }
    return true;
}

StartResult Operator::OnStart() {
    const StartResult result = driver_.Start();
    if (result == StartResult::Started) {
        SetRunActive(true);
    }
    return result;
}

bool Operator::OnCloseRequest() {
    // An event's handling that waits in a message box finds nothing left once the box has gone.
    pending_events_.clear();
    if (!run_active_) {
        return true;
    }
    // At every attempt: the operator may have put the notice away and asks again.
    close_pending_ = true;
    view_.ShowCloseNotice(std::string(Text(StringId::CloseWhileRunning)));
    return false;
}

void Operator::SetRunActive(bool active) {
    if (active && !run_active_) {
        RecordStart();
    }
    run_active_ = active;
    view_.SetRunActive(active);
}

// ---- Records ----

void Operator::KeepRecords(Session& session) {
    if (session.Records() == nullptr) {
        return;
    }
    KeepRecords(*session.Records());
    records_session_ = &session;
    session.OnRecordsNotice([this](const records::Notice& notice) {
        Note(RecordsNoticeText(notice, CurrentLanguage()));
    });
}

void Operator::KeepRecords(records::RecordWriter& records) {
    records_ = &records;
}

// The chip as the run found it: its worker has only just started.
void Operator::RecordStart() {
    if (records_ == nullptr) {
        return;
    }
    record_ = line::RunRecord{};
    record_.ran = true;
    record_.path = state_.DeviceSlots[state_.SelectedDevice].Path;
    if (const auto info = state_.ChipLink.Bus().Describe(record_.path)) {
        record_.vendor_id = info->VendorId;
        record_.product_id = info->ProductId;
        record_.serial = info->Serial;
        record_.port = info->PortPath;
    }
}

void Operator::RecordEnd(bool success) {
    if (records_ == nullptr) {
        return;
    }
    line::RunRecord record = std::move(record_);
    record.ok = success;
    const auto elapsed = state_.UpgradeElapsed();
    record.seconds = std::chrono::duration<double>(elapsed).count();
    record.started = std::chrono::system_clock::now() -
                     std::chrono::duration_cast<std::chrono::system_clock::duration>(elapsed);
    // A restart gives the chip a new path.
    record.path = state_.DeviceSlots[state_.SelectedDevice].Path;
    {
        // Reset here, not at the start: the worker may have begun its first phase before the
        // window's thread heard of the start.
        std::lock_guard lock(phases_mutex_);
        if (!success) {
            record.phase = phases_.FailedKey();
            record.phase_caption = phases_.FailedCaption();
            record.error = phases_.FailureKey();
        }
        phases_.Reset();
    }
    std::optional<records::FirmwareFacts> facts =
        records::ReadFirmwareFacts(firmware_file_, state_.Image);
    if (!facts) {
        return;  // the firmware cannot be named: no record
    }
    if (job_) {
        facts->job = job_->name;
        facts->job_sha256 = job_->file_sha256;
    }
    records_->Submit(records::MakeUnitRecord(record, *facts));
}

void Operator::PhaseBegan(Phase phase) {
    std::lock_guard lock(phases_mutex_);
    phases_.Began(phase);
}

void Operator::PhaseFailed(Phase phase, RunFailure failure) {
    std::lock_guard lock(phases_mutex_);
    phases_.Failed(phase, failure);
}

// ---- Log, status bar and elapsed time ----

void Operator::OnClear() {
    Clear(!view_.LogHasFocus());
}

void Operator::OnViewNotes() {
    ShowNotes();
}

void Operator::ShowNotes() {
    Clear(!view_.LogHasFocus());
    for (StringId id : {StringId::Notes, StringId::Note1, StringId::Note2}) {
        Log(std::string(Text(id)), kFailureRed);
    }
}

void Operator::Log(const std::string& text, Rgb colour) {
    // The operator's reading position stays while the log pane has the focus.
    Write(text, colour, !view_.LogHasFocus());
}

void Operator::Write(std::string_view text, Rgb colour, bool scroll) {
    if (!line_open_ && text.starts_with("\r\n")) {
        text.remove_prefix(2);
    }
    if (text.empty()) {
        return;
    }
    view_.AppendLog(std::string(text), colour, scroll);
    line_open_ = text.back() != '\n';
    if (!line_open_) {
        AppendHeldNotes(scroll);
    }
}

void Operator::Clear(bool scroll) {
    view_.ClearLog();
    line_open_ = false;
    AppendHeldNotes(scroll);
}

void Operator::Note(const std::string& text) {
    if (OnWindowThread()) {
        NoteOnWindow(text, !view_.LogHasFocus());
    } else {
        // Posted, not waited for: whatever thread tells it never waits for the window's.
        view_.Post([this, text] { NoteOnWindow(text, !view_.LogHasFocus()); });
    }
}

void Operator::NoteOnWindow(std::string text, bool scroll) {
    if (!text.ends_with('\n')) {
        text += "\r\n";
    }
    if (line_open_ && run_active_) {
        held_notes_.push_back(std::move(text));  // the worker ends the line
        return;
    }
    if (line_open_) {
        text.insert(0, "\r\n");
    }
    Write(text, kFailureRed, scroll);
}

void Operator::AppendHeldNotes(bool scroll) {
    std::vector<std::string> notes;
    notes.swap(held_notes_);
    for (const std::string& note : notes) {
        view_.AppendLog(note, kFailureRed, scroll);
    }
}

void Operator::OnTimer(OperatorTimer timer) {
    switch (timer) {
        case OperatorTimer::Elapsed:
            ShowElapsedTime();
            return;
        case OperatorTimer::Settle:
            AutoStart();
            return;
        case OperatorTimer::RunEnd:
            // UpgradeBusy is cleared after RunFinished: wait until the worker has returned.
            if (upgrader_.WorkerRunning()) {
                return;
            }
            view_.StopTimer(OperatorTimer::RunEnd);
            AfterRun();
            return;
    }
}

void Operator::ShowElapsedTime() {
    const auto elapsed =
        std::chrono::duration_cast<std::chrono::seconds>(state_.UpgradeElapsed()).count();
    view_.SetStatusPane(1, FormatElapsedTime(Text(StringId::ElapsedTimeFormat), elapsed), kBlack);
}

// ---- The worker's view ----

void Operator::OnWindow(const std::function<void()>& task) {
    if (OnWindowThread()) {
        task();
    } else {
        view_.Invoke(task);
    }
}

void Operator::ClearLog() {
    OnWindow([this] { Clear(true); });
}

void Operator::AppendLog(const std::string& text, Rgb colour) {
    if (OnWindowThread()) {
        Log(text, colour);
    } else {
        // The worker has no focus: its lines always come into view.
        view_.Invoke([&] { Write(text, colour, true); });
    }
}

void Operator::SetProgress(int position) {
    OnWindow([&] { view_.SetProgress(position); });
}

void Operator::EnableControl(Control control, bool enable) {
    OnWindow([&] { view_.EnableControl(control, enable); });
}

void Operator::StartElapsedTimer() {
    OnWindow([this] { view_.StartTimer(OperatorTimer::Elapsed, kElapsedPeriod); });
}

void Operator::StopElapsedTimer() {
    OnWindow([this] { view_.StopTimer(OperatorTimer::Elapsed); });
}

void Operator::Beep() {
    OnWindow([this] { view_.Beep(); });
}

void Operator::ShowMessage(StringId text) {
    OnWindow([&] { view_.ShowMessage(std::string(Text(text))); });
}

void Operator::ChipOpenFailed(std::string_view reason) {
    AppendLog(FilledText(StringId::ChipOpenFailed, CurrentLanguage(), {reason}), kFailureRed);
}

void Operator::RunFinished(bool success) {
    OnWindow([this, success] {
        RecordEnd(success);
        SetRunActive(false);
        // Notes that waited for a line the run did not end: on a line of their own now.
        std::vector<std::string> notes;
        notes.swap(held_notes_);
        for (std::string& note : notes) {
            NoteOnWindow(std::move(note), true);
        }
        view_.StartTimer(OperatorTimer::RunEnd, kRunEndLook);
        if (close_pending_) {
            close_pending_ = false;
            view_.HideCloseNotice();
            // A failure is not closed away unseen (the chip may be left without working
            // firmware): the window stays with the failure in its log until it is closed again.
            if (success) {
                view_.Close();
            }
        }
    });
}

}  // namespace kestrun
