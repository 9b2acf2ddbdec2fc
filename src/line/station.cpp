// SPDX-License-Identifier: Apache-2.0
#include "line/station.h"

#include <cmath>

#include "device/survey.h"
#include "text/strings.h"

namespace kestrun::line {

namespace {
// Without hot-plug events the port is looked at this often.
constexpr auto kLookInterval = std::chrono::milliseconds(500);

// Rounds to whole milliseconds: 1.23456 s becomes 1234.56, then 1235, then 1.235.
double Seconds(Clock::duration d) {
    return std::round(std::chrono::duration<double>(d).count() * 1000) / 1000;
}
}  // namespace

std::string StationWarning::Line(Language language) const {
    switch (kind) {
        case Kind::PortInUse:
        case Kind::PortLockFailed:
            return PortLocks::Describe({port, kind == Kind::PortInUse, reason}, language);
        case Kind::SwitchGaveUp:
            break;
    }
    return (port.empty() ? std::string{} : FilledText(StringId::PortPrefix, language, {port})) +
           std::string(Text(gave_up, language));
}

// The station's upgrade view: what the run shows, kept for the display and the record, and
// passed on to the view of the hooks when there is one.
class Station::View final : public UpgradeView {
  public:
    View(Clock& clock, UpgradeView* forward, std::function<void(const std::string&)> note,
         std::function<void()> over)
        : clock_(clock), forward_(forward), note_(std::move(note)), over_(std::move(over)) {}

    void Reset() {
        std::lock_guard lock(mutex_);
        phases_.Reset();
        percent_ = 0;
        success_ = false;
        running_ = false;
        elapsed_ = {};
    }

    void ClearLog() override {
        if (forward_ != nullptr) {
            forward_->ClearLog();
        }
    }
    void AppendLog(const std::string& text, Rgb colour) override {
        if (forward_ != nullptr) {
            forward_->AppendLog(text, colour);
        }
    }
    void PhaseBegan(Phase phase) override {
        {
            std::lock_guard lock(mutex_);
            phases_.Began(phase);
        }
        if (forward_ != nullptr) {
            forward_->PhaseBegan(phase);
        }
    }
    void PhaseEnded(Phase phase) override {
        if (forward_ != nullptr) {
            forward_->PhaseEnded(phase);
        }
    }
    void PhaseFailed(Phase phase, RunFailure failure) override {
        {
            std::lock_guard lock(mutex_);
            phases_.Failed(phase, failure);
        }
        if (forward_ != nullptr) {
            forward_->PhaseFailed(phase, failure);
        }
    }
    void SetProgress(int position) override {
        {
            std::lock_guard lock(mutex_);
            percent_ = position;
        }
        if (forward_ != nullptr) {
            forward_->SetProgress(position);
        }
    }
    void EnableControl(Control control, bool enable) override {
        if (forward_ != nullptr) {
            forward_->EnableControl(control, enable);
        }
    }
    void StartElapsedTimer() override {
        {
            std::lock_guard lock(mutex_);
            started_ = clock_.Now();
            running_ = true;
        }
        if (forward_ != nullptr) {
            forward_->StartElapsedTimer();
        }
    }
    void StopElapsedTimer() override {
        {
            std::lock_guard lock(mutex_);
            elapsed_ = clock_.Now() - started_;
            running_ = false;
        }
        if (forward_ != nullptr) {
            forward_->StopElapsedTimer();
        }
    }
    void Beep() override {
        if (forward_ != nullptr) {
            forward_->Beep();
        }
    }
    void ShowMessage(StringId text) override {
        if (forward_ != nullptr) {
            forward_->ShowMessage(text);
        } else if (note_) {
            note_(std::string(Text(text)));
        }
    }
    void ChipOpenFailed(std::string_view reason) override {
        if (forward_ != nullptr) {
            forward_->ChipOpenFailed(reason);
        } else if (note_) {
            note_("cannot open the chip: " + std::string(reason));
        }
    }
    void RunFinished(bool success) override {
        {
            std::lock_guard lock(mutex_);
            success_ = success;
        }
        if (forward_ != nullptr) {
            forward_->RunFinished(success);
        }
        over_();
    }

    // The run's ending, into `record`.
    void Fill(RunRecord& record) {
        std::lock_guard lock(mutex_);
        const bool success = success_;
        record.ok = success;
        record.seconds = Seconds(elapsed_);
        if (!success) {
            record.phase = phases_.FailedKey();
            record.phase_caption = phases_.FailedCaption();
            record.error = phases_.FailureKey();
        }
    }

    void Show(StationStatus& status) {
        std::lock_guard lock(mutex_);
        status.phase = phases_.Caption();
        status.percent = percent_;
        status.seconds = Seconds(running_ ? clock_.Now() - started_ : elapsed_);
    }

  private:
    Clock& clock_;
    UpgradeView* const forward_;
    std::function<void(const std::string&)> note_;
    std::function<void()> over_;
    std::mutex mutex_;
    RunPhases phases_;
    int percent_ = 0;
    bool success_ = false;
    bool running_ = false;
    Clock::time_point started_{};
    Clock::duration elapsed_{};
};

namespace {
// A station's updater: the caller's, which outlives the station, shared without a copy.
std::shared_ptr<const UpdaterImage> Borrowed(const UpdaterImage& updater) {
    return std::shared_ptr<const UpdaterImage>(std::shared_ptr<const UpdaterImage>{}, &updater);
}
}  // namespace

Station::Station(HidBus& bus, std::string port, const ImageStore& image,
                 const UpdaterImage& updater, Clock& clock, Settings settings, Hooks hooks)
    : port_(port),
      port_bus_(port_.empty() ? nullptr : std::make_unique<PortBus>(bus, std::move(port))),
      bus_(port_bus_ ? static_cast<HidBus&>(*port_bus_) : bus),
      settings_(settings),
      hooks_(std::move(hooks)),
      state_(bus_, clock),
      view_(std::make_unique<View>(
          clock, hooks_.view, [this](const std::string& text) { Note(text); },
          [this] {
              {
                  std::lock_guard lock(mutex_);
                  run_over_ = true;
                  woken_ = true;
              }
              wake_.notify_all();
          })),
      upgrader_(state_, *view_, Borrowed(updater)),
      driver_(state_, upgrader_,
              {hooks_.surveyed, [this](const std::string& text) { Note(text); },
               [this] { return MayStart(); }},
              true) {
    state_.Image = image;  // shares the bytes
    state_.BeforeChange = hooks_.before_change;
    state_.Required = settings_.chips;
    if (port_.empty() && settings_.lock) {
        port_locks_ = std::make_unique<PortLocks>(bus_, [this](const PortLocks::Refusal& refusal) {
            Warn({refusal.busy ? StationWarning::Kind::PortInUse
                               : StationWarning::Kind::PortLockFailed,
                  refusal.port, refusal.error});
        });
        state_.ChipLink.MayUse = [this](const std::string& path) {
            return port_locks_->MayUse(path);
        };
    }
}

Station::~Station() {
    Stop();
    if (thread_.joinable()) {
        thread_.join();
    }
    upgrader_.Join();
}

void Station::Start() {
    thread_ = std::thread([this] {
        Run();
        ended_ = true;
        if (hooks_.ended) {
            hooks_.ended();
        }
    });
}

void Station::Stop() {
    {
        std::lock_guard lock(mutex_);
        stop_ = true;
        // Makes the wait's condition true, so a stop that comes before the thread starts waiting
        // is not missed.
        woken_ = true;
    }
    wake_.notify_all();
}

StationStatus Station::Status() const {
    StationStatus status;
    {
        std::lock_guard lock(mutex_);
        status.last = last_;
    }
    view_->Show(status);
    // The order decides when several flags are set. A station that gave up on a busy port has both
    // ended_ and in_use_ set and shows as Finished.
    if (in_run_) {
        status.state = StationStatus::State::Running;
    } else if (ended_) {
        status.state = StationStatus::State::Finished;
    } else if (in_use_) {
        status.state = StationStatus::State::InUse;
    } else if (switching_) {
        status.state = StationStatus::State::Switching;
    } else {
        status.state = StationStatus::State::Waiting;
    }
    return status;
}

bool Station::Stopping() const {
    std::lock_guard lock(mutex_);
    return stop_;
}

std::string Station::Prefix() const {
    return port_.empty() ? std::string{}
                         : FilledText(StringId::PortPrefix, Language::English, {port_});
}

void Station::Note(const std::string& text) {
    if (hooks_.note) {
        hooks_.note(Prefix() + text);
    }
}

void Station::Warn(const StationWarning& warning) {
    if (hooks_.warning) {
        hooks_.warning(warning);
    } else if (hooks_.note) {
        hooks_.note(warning.Line());
    }
}

// The record keeps `ran` and `ok` false and has no path, which tells it from a failed run.
void Station::GiveUp(const char* error) {
    RunRecord record;
    record.error = error;
    record.phase = "survey";
    Finish(std::move(record));
}

void Station::Finish(RunRecord record) {
    if (port_bus_ || record.port.empty()) {
        record.port = port_;
    }
    {
        std::lock_guard lock(mutex_);
        last_ = record;
    }
    if (hooks_.finished) {
        hooks_.finished(record);
    }
}

bool Station::Survey() {
    if (port_bus_ && settings_.lock && !lock_.Held()) {
        const PortLock::Result result =
            lock_.TryAcquire(bus_.PortLockId(port_), bus_.PortLockSpace());
        if (result != PortLock::Result::Acquired) {
            // A lock that cannot be taken protects nobody: the port is left alone as if held.
            in_use_ = true;
            if (!told_in_use_) {
                const bool busy = result == PortLock::Result::Busy;
                Warn({busy ? StationWarning::Kind::PortInUse : StationWarning::Kind::PortLockFailed,
                      port_, busy ? "" : lock_.Error()});
                told_in_use_ = true;
            }
            return false;
        }
    }
    in_use_ = false;
    const SurveyResult result = driver_.Survey();
    // The chip has gone for good: the port is free for others until a chip comes again.
    if (port_bus_ && !settings_.once && result.count == 0 && state_.ModeSwitchPending == 0) {
        lock_.Release();
    }
    return true;
}

bool Station::MayStart() {
    if (Stopping() || (hooks_.may_start && !hooks_.may_start())) {
        return false;
    }
    // The chip about to start (the driver selects the single listed one), read before its
    // worker changes the slots.
    record_ = RunRecord{};
    record_.ran = true;
    record_.started = std::chrono::system_clock::now();
    if (const auto info = bus_.Describe(state_.DeviceSlots[0].Path)) {
        record_.vendor_id = info->VendorId;
        record_.product_id = info->ProductId;
        record_.serial = info->Serial;
    }
    view_->Reset();
    {
        std::lock_guard lock(mutex_);
        run_over_ = false;
    }
    in_run_ = true;
    return true;
}

void Station::RunOver(HidSubscription* events) {
    upgrader_.Join();
    // The events of the run: the chip's own restarts are no news, another arrival is.
    if (events != nullptr) {
        for (const HidEvent& event : events->Take()) {
            driver_.Seen(event);
        }
    }
    RunRecord record = std::move(record_);
    // A restart gives the chip a new path.
    record.path = state_.DeviceSlots[state_.SelectedDevice].Path;
    if (!port_bus_) {
        const auto info = bus_.Describe(record.path);
        record.port = info && !info->PortPath.empty() ? info->PortPath : "-";
    }
    view_->Fill(record);
    // Told before the run counts as over, so that whoever sees no run going on has its record.
    Finish(std::move(record));
    in_run_ = false;
    // A chip that arrived on the port meanwhile is surveyed now (the port's lock is held).
    driver_.Finished();
}

bool Station::Wait(std::optional<Clock::time_point> deadline, HidSubscription* events, bool& stop) {
    Clock& clock = state_.GetClock();
    std::unique_lock lock(mutex_);
    // Deadlines are on the station's clock; the wait is on the system's.
    std::optional<std::chrono::steady_clock::time_point> until;
    if (deadline) {
        until = std::chrono::steady_clock::now() + (*deadline - clock.Now());
    }
    if (events == nullptr) {
        const auto look = std::chrono::steady_clock::now() + kLookInterval;
        until = until ? std::min(*until, look) : look;
    }
    const auto woken = [this] { return woken_; };
    bool looked = false;
    if (until) {
        looked = !wake_.wait_until(lock, *until, woken);
    } else {
        wake_.wait(lock, woken);
    }
    woken_ = false;
    // A run under way goes on to its end: the station ends after it.
    stop = stop_ && !driver_.InRun();
    return looked;
}

void Station::Run() {
    std::unique_ptr<HidSubscription> events = bus_.Subscribe([this] {
        {
            std::lock_guard lock(mutex_);
            woken_ = true;
        }
        wake_.notify_all();
    });
    int runs = 0;
    Survey();
    for (;;) {
        std::optional<Clock::time_point> deadline;
        if (!driver_.InRun()) {
            if (Stopping()) {
                return;
            }
            switching_ = false;
            const RunDriver::Step step = driver_.Next(true);
            switch (step.kind) {
                case RunDriver::Step::Kind::Following:
                    switching_ = true;
                    deadline = step.deadline;
                    break;
                case RunDriver::Step::Kind::GaveUp:
                    Warn({StationWarning::Kind::SwitchGaveUp, port_, {}, driver_.GaveUpText()});
                    if (settings_.once) {
                        GiveUp("mode_switch_timeout");
                        return;
                    }
                    break;
                case RunDriver::Step::Kind::Started:
                    break;
                case RunDriver::Step::Kind::Refused:
                    in_run_ = false;
                    Note(std::string(Text(StringId::StartRefusedNote, Language::English)));
                    if (settings_.once) {
                        GiveUp("start_failed");
                        return;
                    }
                    break;
                case RunDriver::Step::Kind::Settled:
                    if (settings_.once && (step.fresh || in_use_)) {
                        GiveUp(in_use_ ? "port_in_use" : "no_chip");
                        return;
                    }
                    break;
            }
        }

        bool stop = false;
        const bool looked = Wait(deadline, events.get(), stop);
        if (stop) {
            return;
        }
        if (driver_.InRun()) {
            bool over = false;
            {
                std::lock_guard lock(mutex_);
                over = run_over_;
            }
            if (!over) {
                continue;  // the run's own events are taken once it is over
            }
            RunOver(events.get());
            ++runs;
            if (settings_.runs > 0 && runs >= settings_.runs) {
                return;
            }
            continue;
        }
        bool news = events == nullptr && looked;
        if (events) {
            for (const HidEvent& event : events->Take()) {
                news = driver_.Seen(event) || news;
            }
        }
        if (news || in_use_) {
            Survey();
        }
    }
}

}  // namespace kestrun::line
