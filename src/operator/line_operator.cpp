// SPDX-License-Identifier: Apache-2.0
#include "operator/line_operator.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <utility>

#include "image/firmware_loader.h"
#include "image/load_result.h"
#include "operator/elapsed_time.h"
#include "operator/firmware_choice.h"
#include "text/utf8_path.h"

namespace kestrun {

std::optional<double> LineCounts::Yield() const {
    if (Units() == 0) {
        return std::nullopt;
    }
    return 100.0 * passed / Units();
}

std::string PortStateText(const PortTile& tile, Language language) {
    switch (tile.state) {
        case PortState::Idle:
            return std::string(Text(StringId::PortIdle, language));
        case PortState::Waiting:
            return std::string(Text(StringId::PortWaiting, language));
        case PortState::Switching:
            return std::string(Text(StringId::PortSwitching, language));
        case PortState::Running:
            return FilledText(StringId::PortRunning, language,
                              {tile.phase, std::to_string(tile.percent)});
        case PortState::Passed:
            return std::string(Text(StringId::PortPassed, language));
        case PortState::Failed:
            return tile.phase.empty() ? std::string(Text(StringId::PortFailed, language))
                                      : FilledText(StringId::PortFailedIn, language, {tile.phase});
        case PortState::InUse:
            return std::string(Text(StringId::PortInUseState, language));
    }
    return {};
}

Rgb PortStateColour(PortState state) {
    switch (state) {
        case PortState::Passed:
            return kSuccessGreen;
        case PortState::Failed:
        case PortState::InUse:
            return kFailureRed;
        default:
            return kBlack;
    }
}

std::string CountsText(const LineCounts& counts, Language language) {
    std::string yield(Text(StringId::NoYield, language));
    if (const std::optional<double> y = counts.Yield()) {
        char text[16];
        std::snprintf(text, sizeof text, "%.1f%%", *y);
        yield = text;
    }
    return FilledText(StringId::PortCounts, language,
                      {std::to_string(counts.passed), std::to_string(counts.failed), yield});
}

std::string CountsText(const LineCounts& counts, double units_per_hour, Language language) {
    return CountsText(counts, language) + "  " +
           FilledText(StringId::UnitsPerHour, language,
                      {std::to_string(std::lround(units_per_hour))});
}

std::string ElapsedText(double seconds, Language language) {
    return FormatElapsedTime(Text(StringId::ElapsedTimeFormat, language),
                             static_cast<std::int64_t>(seconds));
}

namespace {
// A station's warning as a line of a port's log, with its line break.
std::string WarningLine(const line::StationWarning& warning, Language language) {
    switch (warning.kind) {
        case line::StationWarning::Kind::PortInUse:
            return FilledText(StringId::PortInUse, language, {warning.port});
        case line::StationWarning::Kind::PortLockFailed:
            return FilledText(StringId::PortLockFailed, language, {warning.port, warning.reason});
        case line::StationWarning::Kind::SwitchGaveUp:
            break;
    }
    return std::string(Text(warning.gave_up, language)) + "\r\n";
}
}  // namespace

// A tile's port: its station while the line runs, and what its runs showed. The station's
// run reports here from its worker thread (the run's log, as the single-chip window's log has
// it) and its surveys from the station's thread (the chip line); the rest is the window's.
class LineOperator::Port final : public UpgradeView {
  public:
    explicit Port(std::string port) : name(std::move(port)) {}

    void ClearLog() override {
        std::lock_guard lock(mutex_);
        log_.clear();
        has_log_ = true;
    }
    void AppendLog(const std::string& text, Rgb colour) override {
        std::lock_guard lock(mutex_);
        // Pieces of one colour in a row make one line of the log, as they show.
        if (!log_.empty() && log_.back().colour == colour && !log_.back().text.ends_with('\n')) {
            log_.back().text += text;
        } else {
            log_.push_back({text, colour});
        }
    }
    void SetProgress(int position) override { (void)position; }
    void EnableControl(Control control, bool enable) override {
        (void)control;
        (void)enable;
    }
    void StartElapsedTimer() override {}
    void StopElapsedTimer() override {}
    void Beep() override {}  // the view sounds a run's end, passed or failed
    void ShowMessage(StringId text) override {
        AppendLog(std::string(Text(text)) + "\r\n", kFailureRed);
    }
    void ChipOpenFailed(std::string_view reason) override {
        AppendLog(FilledText(StringId::ChipOpenFailed, CurrentLanguage(), {reason}), kFailureRed);
    }
    // A warning of the station (the port left alone, a chip that did not come back from its
    // switch), on a line of its own, in the words of the single-chip window's log.
    void Warn(const line::StationWarning& warning) {
        const std::string text = WarningLine(warning, CurrentLanguage());
        std::lock_guard lock(mutex_);
        if (!log_.empty() && !log_.back().text.ends_with('\n')) {
            log_.back().text += "\r\n";
        }
        log_.push_back({text, kFailureRed});
        has_log_ = true;
    }

    std::vector<LogLine> Log() const {
        std::lock_guard lock(mutex_);
        return log_;
    }
    bool HasLog() const {
        std::lock_guard lock(mutex_);
        return has_log_;
    }
    void SetChip(const std::string& line) {
        std::lock_guard lock(mutex_);
        chip_ = line;
    }
    std::string Chip() const {
        std::lock_guard lock(mutex_);
        return chip_;
    }

    const std::string name;
    std::unique_ptr<line::Station> station;  // while the line runs
    LineCounts counts;
    std::optional<line::RunRecord> last;  // of the last run

  private:
    mutable std::mutex mutex_;
    std::vector<LogLine> log_;
    bool has_log_ = false;
    std::string chip_;
};

LineOperator::LineOperator(HidBus& bus, Clock& clock, const UpdaterImage& updater, LineView& view,
                           LineSettings settings)
    : bus_(bus), clock_(clock), updater_(updater), view_(view), settings_(std::move(settings)) {
    if (settings_.ports.empty() && settings_.job) {
        settings_.ports = settings_.job->ports;
    }
    if (settings_.job) {
        header_.title = settings_.job->name;
        header_.job = true;
    }
}

LineOperator::~LineOperator() {
    watch_.reset();
    if (counter_.joinable()) {
        {
            std::lock_guard lock(mutex_);
            count_stop_ = true;
        }
        count_wake_.notify_all();
        counter_.join();
    }
    // Every station stops first, so that none waits for another's run to end.
    for (const auto& port : ports_) {
        if (port->station) {
            port->station->Stop();
        }
    }
    for (const auto& port : ports_) {
        port->station.reset();
    }
}

void LineOperator::OnStartUp(const std::optional<std::string>& firmware) {
    watch_ = bus_.Subscribe([this] {
        {
            std::lock_guard lock(mutex_);
            if (hotplug_posted_) {
                return;
            }
            hotplug_posted_ = true;
        }
        view_.Post([this] {
            {
                std::lock_guard lock(mutex_);
                hotplug_posted_ = false;
            }
            if (!watch_) {
                return;
            }
            bool arrived = false;
            for (const HidEvent& event : watch_->Take()) {
                arrived = arrived || event.kind == HidEvent::Kind::Arrival;
            }
            if (arrived) {
                LookForPorts();
            }
        });
    });
    for (const std::string& port : settings_.ports) {
        TileOf(port);
    }
    LookForPorts();
    if (settings_.today) {
        counter_ = std::thread([this] {
            std::unique_lock lock(mutex_);
            for (;;) {
                count_wake_.wait(lock, [this] { return count_wanted_ || count_stop_; });
                if (count_stop_) {
                    return;
                }
                count_wanted_ = false;
                lock.unlock();
                // Counts that cannot be had now leave the last ones shown.
                if (std::optional<LineCounts> today = settings_.today()) {
                    view_.Post([this, today] {
                        header_.today = today;
                        UpdateHeader(false);
                    });
                }
                lock.lock();
            }
        });
        CountToday();
    }
    SetRun(LineRun::Stopped);
    Refresh();
    if (firmware) {
        // Once the window serves its events, so that a failure's message box shows over it.
        view_.Post([this, path = *firmware] { LoadFirmware(path, true); });
    }
}

bool LineOperator::OnFirmwareChosen(const std::string& path) {
    // Not while the stations share the image, nor while a job fixes it.
    return OnSelectFirmware() && LoadFirmware(path, false);
}

bool LineOperator::OnSelectFirmware() {
    if (run_ != LineRun::Stopped) {
        return false;
    }
    if (settings_.job) {
        view_.ShowMessage(
            FilledText(StringId::JobLocksFirmware, CurrentLanguage(), {settings_.job->name}));
        return false;
    }
    return true;
}

bool LineOperator::LoadFirmware(const std::string& path, bool at_start) {
    if (run_ != LineRun::Stopped) {
        return false;
    }
    const ChosenFirmware chosen =
        LoadChosenFirmware(path, image_, settings_.job && at_start ? &*settings_.job : nullptr);
    if (chosen.job_mismatch) {
        UpdateHeader();
        view_.ShowMessage(*chosen.job_mismatch);
        return true;
    }
    if (chosen.result.status != LoadStatus::Ok) {
        if (PathFieldAfter(chosen.result.status) == PathFieldAfterLoad::ShowPrompt) {
            image_.ClearImage();
        }
        UpdateHeader();
        view_.ShowMessage(chosen.result.message);
        return true;
    }
    firmware_file_ = chosen.full_path;
    firmware_name_ = PathToUtf8(PathFromUtf8(chosen.full_path).filename());
    UpdateHeader();
    return true;
}

void LineOperator::LookForPorts() {
    if (!settings_.ports.empty()) {
        return;  // the line's own ports have their tiles from the start
    }
    for (const std::string& path : bus_.Enumerate()) {
        if (!bus_.MayProbe(path)) {
            continue;
        }
        const std::optional<HidInterfaceInfo> info = bus_.Describe(path);
        if (info && !info->PortPath.empty()) {
            TileOf(info->PortPath);
        }
    }
}

std::size_t LineOperator::TileOf(const std::string& port) {
    for (std::size_t i = 0; i < ports_.size(); ++i) {
        if (ports_[i]->name == port) {
            return i;
        }
    }
    const std::size_t index = ports_.size();
    ports_.push_back(std::make_unique<Port>(port));
    PortTile tile;
    tile.port = port;
    tiles_.push_back(tile);
    view_.SetTile(index, tile);
    if (run_ == LineRun::Running) {
        AddStation(index);
    }
    return index;
}

void LineOperator::AddStation(std::size_t index) {
    Port& port = *ports_[index];
    line::Station::Settings settings;
    settings.lock = settings_.lock;
    if (settings_.job) {
        settings.chips = settings_.job->chips;
    }
    line::Station::Hooks hooks;
    // Heard at once on the window's thread (the sounds, the counters); the tiles follow at the
    // next refresh.
    hooks.finished = [this, index](const line::RunRecord& record) {
        {
            std::lock_guard lock(mutex_);
            finished_.push_back({index, record});
        }
        view_.Post([this] {
            HandleFinished();
            UpdateHeader(false);
        });
    };
    hooks.ended = [this] { view_.Post([this] { CheckStopped(); }); };
    hooks.surveyed = [&port](const SurveyResult& result) {
        if (!result.lines.empty()) {
            port.SetChip(result.lines.front());
        }
    };
    hooks.warning = [&port](const line::StationWarning& warning) { port.Warn(warning); };
    hooks.view = &port;
    port.station = std::make_unique<line::Station>(bus_, port.name, image_, updater_, clock_,
                                                   settings, std::move(hooks));
    port.station->Start();
}

void LineOperator::OnStart() {
    if (run_ != LineRun::Stopped) {
        return;
    }
    if (image_.ImageLength() == 0) {
        view_.ShowMessage(std::string(Text(StringId::SelectFirmwareFirst)));
        return;
    }
    close_when_done_ = false;
    for (RunSink* sink : settings_.sinks) {
        sink->Firmware(firmware_file_, image_);
    }
    run_began_ = clock_.Now();
    SetRun(LineRun::Running);
    LookForPorts();
    for (std::size_t i = 0; i < ports_.size(); ++i) {
        AddStation(i);
    }
    view_.StartRefresh(kRefreshPeriod);
    Refresh();
}

void LineOperator::OnStop() {
    if (run_ == LineRun::Running) {
        SetRun(LineRun::Stopping);
        for (const auto& port : ports_) {
            if (port->station) {
                port->station->Stop();
            }
        }
        CheckStopped();
        return;
    }
    if (run_ == LineRun::Stopping && RunsUnderWay()) {
        offered_close_ = true;
        view_.OfferClose(FilledText(StringId::LineCloseOffer, CurrentLanguage(), {RunningPorts()}));
    }
}

void LineOperator::OnCloseOffer(bool close) {
    close_when_done_ = close;
    offered_close_ = false;
    if (close) {
        CheckStopped();
    }
}

bool LineOperator::OnCloseRequest() {
    if (run_ == LineRun::Stopped) {
        return true;
    }
    OnStop();
    close_when_done_ = true;
    CheckStopped();
    return false;
}

void LineOperator::OnRefresh() {
    HandleFinished();
    CheckStopped();
    Refresh();
}

bool LineOperator::RunsUnderWay() const {
    return std::any_of(ports_.begin(), ports_.end(),
                       [](const auto& port) { return port->station && port->station->InRun(); });
}

std::vector<LogLine> LineOperator::LogOf(std::size_t index) const {
    return index < ports_.size() ? ports_[index]->Log() : std::vector<LogLine>{};
}

void LineOperator::HandleFinished() {
    std::vector<Finished> finished;
    {
        std::lock_guard lock(mutex_);
        finished.swap(finished_);
    }
    bool ran = false;
    for (Finished& item : finished) {
        if (!item.record.ran) {
            continue;  // the port's state says why (in use by another program)
        }
        ran = true;
        Port& port = *ports_[item.index];
        (item.record.ok ? port.counts.passed : port.counts.failed) += 1;
        (item.record.ok ? header_.total.passed : header_.total.failed) += 1;
        for (RunSink* sink : settings_.sinks) {
            sink->Write(item.record);
        }
        port.last = std::move(item.record);
        view_.RunEnded(item.index, port.last->ok);
    }
    if (ran) {
        CountToday();
    }
}

void LineOperator::CountToday() {
    if (!counter_.joinable()) {
        return;
    }
    {
        std::lock_guard lock(mutex_);
        count_wanted_ = true;
    }
    count_wake_.notify_all();
}

void LineOperator::CheckStopped() {
    if (run_ != LineRun::Stopping) {
        return;
    }
    if (!std::all_of(ports_.begin(), ports_.end(),
                     [](const auto& port) { return !port->station || port->station->Ended(); })) {
        return;
    }
    // Every station has told its last run before it ended.
    HandleFinished();
    for (const auto& port : ports_) {
        port->station.reset();
    }
    ran_for_ += clock_.Now() - run_began_;
    view_.StopRefresh();
    SetRun(LineRun::Stopped);
    if (offered_close_) {
        offered_close_ = false;
        view_.WithdrawCloseOffer();
    }
    Refresh();
    if (close_when_done_) {
        close_when_done_ = false;
        view_.Close();
    }
}

double LineOperator::PerHour(int units) const {
    Clock::duration ran = ran_for_;
    if (run_ != LineRun::Stopped) {
        ran += clock_.Now() - run_began_;
    }
    const double hours = std::chrono::duration<double, std::ratio<3600>>(ran).count();
    return units == 0 || hours <= 0 ? 0.0 : units / hours;
}

void LineOperator::Refresh() {
    // The rates change with every moment: they are brought up to date once in a while, and
    // whenever a count changes.
    const Clock::time_point now = clock_.Now();
    const bool rates = now - rates_at_ >= kRatePeriod || run_ == LineRun::Stopped;
    if (rates) {
        rates_at_ = now;
    }
    for (std::size_t i = 0; i < ports_.size(); ++i) {
        const Port& port = *ports_[i];
        PortTile tile = tiles_[i];
        tile.chip = port.Chip();
        if (rates || tile.counts != port.counts) {
            tile.units_per_hour = PerHour(port.counts.Units());
        }
        tile.counts = port.counts;
        tile.has_log = port.HasLog();
        std::optional<line::RunRecord> last = port.last;
        PortState otherwise = PortState::Idle;
        if (port.station) {
            const line::StationStatus status = port.station->Status();
            last = status.last;
            otherwise = PortState::Waiting;
            switch (status.state) {
                case line::StationStatus::State::Running:
                    tile.state = PortState::Running;
                    tile.phase = status.phase;
                    tile.percent = status.percent;
                    tile.seconds = status.seconds;
                    last.reset();
                    otherwise = PortState::Running;
                    break;
                case line::StationStatus::State::Switching:
                    otherwise = PortState::Switching;
                    last.reset();
                    break;
                case line::StationStatus::State::InUse:
                    otherwise = PortState::InUse;
                    last.reset();
                    break;
                case line::StationStatus::State::Waiting:
                case line::StationStatus::State::Finished:
                    break;
            }
        }
        if (last && last->ran) {
            tile.state = last->ok ? PortState::Passed : PortState::Failed;
            tile.phase = last->ok ? std::string{} : last->phase_caption;
            tile.percent = last->ok ? 100 : tile.percent;
            tile.seconds = last->seconds;
        } else if (otherwise != PortState::Running) {
            tile.state = otherwise;
            tile.phase.clear();
            tile.percent = 0;
        }
        if (tile != tiles_[i]) {
            tiles_[i] = tile;
            view_.SetTile(i, tile);
        }
    }
    UpdateHeader(rates);
}

void LineOperator::UpdateHeader(bool rates) {
    const bool loaded = image_.ImageLength() > 0;
    if (!settings_.job) {
        header_.title = loaded ? firmware_name_ : std::string{};
    }
    header_.hash = loaded ? image_.Source().sha256.substr(0, 12) : std::string{};
    if (rates || header_.total != shown_total_) {
        header_.units_per_hour = PerHour(header_.total.Units());
        shown_total_ = header_.total;
    }
    if (!shown_header_ || *shown_header_ != header_) {
        shown_header_ = header_;
        view_.SetHeader(header_);
    }
}

void LineOperator::SetRun(LineRun run) {
    run_ = run;
    view_.SetRun(run);
    view_.EnableControl(LineControl::Start, run == LineRun::Stopped);
    view_.EnableControl(LineControl::Stop, run != LineRun::Stopped);
    view_.EnableControl(LineControl::SelectFirmware, run == LineRun::Stopped && !settings_.job);
}

std::string LineOperator::RunningPorts() const {
    std::string ports;
    for (const auto& port : ports_) {
        if (port->station && port->station->InRun()) {
            ports += (ports.empty() ? "" : ", ") + port->name;
        }
    }
    return ports;
}

}  // namespace kestrun
