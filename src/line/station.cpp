// SPDX-License-Identifier: Apache-2.0
#include "line/station.h"

#include <cmath>

#include "device/survey.h"
#include "text/strings.h"
#include "upgrade/upgrader.h"

namespace kestrun::line {

namespace {
// Without hot-plug events the port is looked at this often.
constexpr auto kLookInterval = std::chrono::milliseconds(500);

double Seconds(Clock::duration d) {
    return std::round(std::chrono::duration<double>(d).count() * 1000) / 1000;
}
}  // namespace

// The station's upgrade view: what the run shows, kept for the display and the record.
class Station::View final : public UpgradeView {
  public:
    View(Clock& clock, std::function<void(const std::string&)> note)
        : clock_(clock), note_(std::move(note)) {}

    void Reset() {
        std::lock_guard lock(mutex_);
        phases_.Reset();
        percent_ = 0;
        success_ = false;
        running_ = false;
        elapsed_ = {};
    }

    void ClearLog() override {}
    void AppendLog(const std::string&, Rgb) override {}
    void PhaseBegan(Phase phase) override {
        std::lock_guard lock(mutex_);
        phases_.Began(phase);
    }
    void PhaseFailed(Phase phase, RunFailure failure) override {
        std::lock_guard lock(mutex_);
        phases_.Failed(phase, failure);
    }
    void SetProgress(int position) override {
        std::lock_guard lock(mutex_);
        percent_ = position;
    }
    void EnableControl(Control, bool) override {}
    void StartElapsedTimer() override {
        std::lock_guard lock(mutex_);
        started_ = clock_.Now();
        running_ = true;
    }
    void StopElapsedTimer() override {
        std::lock_guard lock(mutex_);
        elapsed_ = clock_.Now() - started_;
        running_ = false;
    }
    void Beep() override {}
    void ShowMessage(StringId text) override {
        if (note_) {
            note_(std::string(Text(text)));
        }
    }
    void RunFinished(bool success) override {
        std::lock_guard lock(mutex_);
        success_ = success;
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
    std::function<void(const std::string&)> note_;
    std::mutex mutex_;
    RunPhases phases_;
    int percent_ = 0;
    bool success_ = false;
    bool running_ = false;
    Clock::time_point started_{};
    Clock::duration elapsed_{};
};

Station::Station(HidBus& bus, std::string port, const ImageStore& image,
                 const UpdaterImage& updater, Clock& clock, Settings settings, Hooks hooks)
    : port_(port),
      bus_(bus, std::move(port)),
      updater_(updater),
      settings_(settings),
      hooks_(std::move(hooks)),
      state_(bus_, clock),
      view_(std::make_unique<View>(clock, [this](const std::string& text) { Note(text); })),
      follower_([this](const std::string& text) { Note(text); }) {
    state_.Image = image;
}

Station::~Station() {
    Stop();
    if (thread_.joinable()) {
        thread_.join();
    }
}

void Station::Start() {
    thread_ = std::thread([this] {
        Run();
        ended_ = true;
    });
}

void Station::Stop() {
    {
        std::lock_guard lock(mutex_);
        stop_ = true;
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

void Station::Note(const std::string& text) {
    if (hooks_.note) {
        hooks_.note("port " + port_ + ": " + text);
    }
}

void Station::Warn(const std::string& text) {
    if (hooks_.warning) {
        hooks_.warning("port " + port_ + ": " + text);
    } else {
        Note(text);
    }
}

void Station::GiveUp(const char* error) {
    RunRecord record;
    record.error = error;
    record.phase = "survey";
    Finish(std::move(record));
}

void Station::Finish(RunRecord record) {
    record.port = port_;
    {
        std::lock_guard lock(mutex_);
        last_ = record;
    }
    if (hooks_.finished) {
        hooks_.finished(record);
    }
}

bool Station::Survey() {
    if (settings_.lock && !lock_.Held()) {
        switch (lock_.TryAcquire(port_, bus_.PortLockSpace())) {
            case PortLock::Result::Acquired:
                break;
            case PortLock::Result::Busy:
                in_use_ = true;
                if (!told_in_use_) {
                    Warn("in use by another program; left alone.");
                    told_in_use_ = true;
                }
                return false;
            case PortLock::Result::Failed:
                // Without a lock file the port is still ours to drive, as before locks.
                if (!told_in_use_) {
                    Warn("cannot lock the port (" + lock_.Error() + "); going on without.");
                    told_in_use_ = true;
                }
                break;
        }
    }
    in_use_ = false;
    const SurveyResult result = DeviceSurvey(state_);
    follower_.Surveyed(state_, result.lines.size(), state_.GetClock().Now());
    fresh_ = true;
    // The chip has gone for good: the port is free for others until a chip comes again.
    if (!settings_.once && result.count == 0 && state_.ModeSwitchPending == 0) {
        lock_.Release();
    }
    return true;
}

void Station::Upgrade(HidSubscription* events) {
    RunRecord record;
    record.ran = true;
    record.started = std::chrono::system_clock::now();
    state_.SelectedDevice = 0;
    if (const auto info = bus_.Describe(state_.DeviceSlots[0].Path)) {
        record.vendor_id = info->VendorId;
        record.product_id = info->ProductId;
    }
    view_->Reset();
    rule_.Started(state_);
    in_run_ = true;
    UpgradeWorker(state_, *view_, updater_);
    // The events of the run: the chip's own restarts are no news, another arrival is.
    if (events != nullptr) {
        for (const HidEvent& event : events->Take()) {
            rule_.SeenDuringRun(event);
        }
    }
    const bool arrived = rule_.Finished(state_);
    record.path = state_.DeviceSlots[state_.SelectedDevice].Path;
    view_->Fill(record);
    // Told before the run counts as over, so that whoever sees no run going on has its record.
    Finish(record);
    in_run_ = false;
    if (arrived) {
        Survey();
    }
}

void Station::Run() {
    std::unique_ptr<HidSubscription> events = bus_.Subscribe([this] {
        {
            std::lock_guard lock(mutex_);
            woken_ = true;
        }
        wake_.notify_all();
    });
    Clock& clock = state_.GetClock();
    int runs = 0;
    Survey();
    for (;;) {
        if (Stopping()) {
            return;
        }
        std::optional<Clock::time_point> deadline;
        switching_ = false;
        switch (follower_.Check(clock.Now())) {
            case ModeSwitchFollower::Status::Following:
                switching_ = true;
                deadline = follower_.Deadline();
                break;
            case ModeSwitchFollower::Status::GaveUp:
                Note(follower_.GaveUpMessage());
                fresh_ = false;
                if (settings_.once) {
                    GiveUp("mode_switch_timeout");
                    return;
                }
                break;
            case ModeSwitchFollower::Status::Settled:
                if (fresh_ && rule_.ShouldStart(state_) && !Stopping() &&
                    (!hooks_.may_start || hooks_.may_start())) {
                    fresh_ = false;
                    Upgrade(events.get());
                    ++runs;
                    if (settings_.runs > 0 && runs >= settings_.runs) {
                        return;
                    }
                    continue;
                }
                if (settings_.once && (fresh_ || in_use_)) {
                    GiveUp(in_use_ ? "port_in_use" : "no_chip");
                    return;
                }
                fresh_ = false;
                break;
        }

        bool looked = false;
        {
            std::unique_lock lock(mutex_);
            // Deadlines are on the station's clock; the wait is on the system's.
            std::optional<std::chrono::steady_clock::time_point> until;
            if (deadline) {
                until = std::chrono::steady_clock::now() + (*deadline - clock.Now());
            }
            if (!events) {
                const auto look = std::chrono::steady_clock::now() + kLookInterval;
                until = until ? std::min(*until, look) : look;
            }
            const auto woken = [this] { return woken_; };
            if (until) {
                looked = !wake_.wait_until(lock, *until, woken);
            } else {
                wake_.wait(lock, woken);
            }
            woken_ = false;
            if (stop_) {
                return;
            }
        }
        bool news = !events && looked;
        if (events) {
            for (const HidEvent& event : events->Take()) {
                follower_.Seen(event);
                news = rule_.Seen(event) || news;
            }
        }
        if (news || in_use_) {
            Survey();
        }
    }
}

}  // namespace kestrun::line
