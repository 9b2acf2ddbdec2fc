// SPDX-License-Identifier: Apache-2.0
// The commands that upgrade chips as they come: `watch FIRMWARE` (one station for the whole
// bus, one chip at a time), `flash FIRMWARE --all` and `watch FIRMWARE --parallel` (one
// station per USB port). The stations (src/line) do the work on threads of their own; this
// thread starts them, shows them, writes a result line per chip and handles the stop signals.
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "cli/bus_session.h"
#include "cli/cli.h"
#include "cli/output.h"
#include "cli/readback.h"
#include "cli/unit_report.h"
#include "cli/upgrade_common.h"
#include "device/clock.h"
#include "line/station.h"
#include "text/strings.h"

namespace kestrun::cli {

namespace {

using SteadyClock = std::chrono::steady_clock;
constexpr auto kRedraw = std::chrono::milliseconds(200);

// The distinct USB ports of the interfaces on the bus, in the bus's order; interfaces whose
// port is unknown are counted in `portless`.
std::vector<std::string> PortsOnBus(HidBus& bus, int& portless) {
    std::vector<std::string> ports;
    portless = 0;
    for (const std::string& path : bus.Enumerate()) {
        if (!bus.MayProbe(path)) {
            continue;
        }
        const auto info = bus.Describe(path);
        if (!info || info->PortPath.empty()) {
            ++portless;
        } else if (std::find(ports.begin(), ports.end(), info->PortPath) == ports.end()) {
            ports.push_back(info->PortPath);
        }
    }
    return ports;
}

std::string Seconds(double seconds) {
    char text[32];
    std::snprintf(text, sizeof text, "%.1f s", seconds);
    return text;
}

// Everything both commands share: the stations, their records as they come in, the display,
// the report and the stop signals.
class Line {
  public:
    // `limit`: runs of all stations together (0: no limit).
    Line(UpgradeRig& rig, Output& output, UnitReport* report, bool once, int runs_per_station,
         int limit = 0)
        : rig_(rig),
          output_(output),
          report_(report),
          once_(once),
          runs_(runs_per_station),
          limit_(limit) {}

    ~Line() {
        output_.Board({});
        // Stations stop before the rig (bus, images) goes.
        for (auto& station : stations_) {
            station->Stop();
        }
        stations_.clear();
    }

    bool Has(const std::string& port) const {
        return std::any_of(stations_.begin(), stations_.end(),
                           [&](const auto& s) { return s->Port() == port; });
    }

    // A station for `port`; for every chip of the bus when `port` is empty, its runs also
    // shown through `view`.
    void Add(const std::string& port, UpgradeView* view = nullptr) {
        line::Station::Settings settings;
        settings.once = once_;
        settings.runs = runs_;
        settings.chips = rig_.state.Required;
        line::Station::Hooks hooks;
        hooks.finished = [this](const line::RunRecord& record) {
            {
                std::lock_guard lock(mutex_);
                records_.push_back(record);
            }
            rig_.wakeups->Post(Wakeups::kDone);
        };
        hooks.note = [this](const std::string& text) { output_.Note(text); };
        // A port left alone is told even with -q: it explains a chip not upgraded.
        hooks.warning = [this](const line::StationWarning& warning) {
            output_.Error(warning.Line());
        };
        if (limit_ > 0) {
            hooks.may_start = [this] { return started_.fetch_add(1) < limit_; };
        }
        hooks.view = view;
        if (backups_ != nullptr) {
            hooks.before_change = backups_->Hook();
        }
        if (port.empty()) {
            // A survey that finds no chip says why where access rights are missing, once.
            hooks.surveyed = [this](const SurveyResult& result) {
                if (result.count == 0) {
                    if (const std::string hint = FreshAccessHint(rig_.session->Bus(), hint_shown_);
                        !hint.empty()) {
                        output_.Error(hint);
                    }
                }
            };
        }
        stations_.push_back(std::make_unique<line::Station>(
            rig_.session->Bus(), port, rig_.state.Image, rig_.upgrader.Updater(),
            SystemClock::Instance(), settings, std::move(hooks)));
        stations_.back()->Start();
    }

    // Each chip's installed image is saved there before anything is erased.
    void BackUpInto(Backups* backups) { backups_ = backups; }

    // The records that came in since the last call.
    std::vector<line::RunRecord> Take() {
        std::lock_guard lock(mutex_);
        return std::exchange(records_, {});
    }

    std::size_t Stations() const { return stations_.size(); }

    bool AllEnded() const {
        return std::all_of(stations_.begin(), stations_.end(),
                           [](const auto& s) { return s->Ended(); });
    }
    bool AnyRunning() const {
        return std::any_of(stations_.begin(), stations_.end(),
                           [](const auto& s) { return s->InRun(); });
    }
    std::vector<std::string> PortsInRun() const {
        std::vector<std::string> ports;
        for (const auto& s : stations_) {
            if (s->InRun()) {
                ports.push_back(s->Port());
            }
        }
        return ports;
    }
    void StopAll() {
        for (auto& s : stations_) {
            s->Stop();
        }
    }

    // One line per station that has a chip or had one.
    void Draw() {
        std::vector<std::string> lines;
        for (const auto& s : stations_) {
            const line::StationStatus status = s->Status();
            std::string text = s->Port();
            if (text.size() < 10) {
                text.resize(10, ' ');
            }
            text += "  ";
            switch (status.state) {
                case line::StationStatus::State::Running: {
                    char progress[64];
                    std::snprintf(progress, sizeof progress, "%-14s %3d%%  %s",
                                  status.phase.c_str(), status.percent,
                                  Seconds(status.seconds).c_str());
                    text += progress;
                    break;
                }
                case line::StationStatus::State::Switching:
                    text += "switching into upgrade mode";
                    break;
                case line::StationStatus::State::InUse:
                    text += "in use by another program";
                    break;
                case line::StationStatus::State::Waiting:
                case line::StationStatus::State::Finished:
                    if (status.last && status.last->ran) {
                        text += ResultWord(*status.last) + "  " + Seconds(status.last->seconds);
                        if (status.state == line::StationStatus::State::Waiting && !once_) {
                            text += "  (waiting for the next chip)";
                        }
                    } else if (status.state == line::StationStatus::State::Waiting) {
                        text += "waiting for a chip";
                    } else {
                        continue;  // no chip on this port
                    }
                    break;
            }
            lines.push_back(text);
        }
        output_.Board(lines);
    }

    static std::string ResultWord(const line::RunRecord& record) {
        if (record.ok) {
            return "OK";
        }
        const std::string phase =
            record.phase_caption.empty() ? record.phase : record.phase_caption;
        return phase.empty() ? "FAIL" : "FAIL (" + phase + ")";
    }

    // The result line of a run, numbered from 1 in the order they are told (stdout, and a
    // "result" event in JSON mode), and its report line: "#2  1-3  /dev/hidraw7  OK  12.3 s".
    void Tell(line::RunRecord record) {
        if (backups_ != nullptr) {
            backups_->Name(record);
        }
        const int number = ++told_;
        const std::string port = record.port.empty() ? "-" : record.port;
        const std::string path = record.path.empty() ? "-" : record.path;
        output_.Line("#" + std::to_string(number) + "  " + port + "  " + path + "  " +
                         ResultWord(record) + "  " + Seconds(record.seconds),
                     record.ok ? kSuccessGreen : kFailureRed);
        nlohmann::ordered_json event = {
            {"event", "result"}, {"ok", record.ok}, {"device", 1}, {"seconds", record.seconds},
            {"upgrade", number}, {"path", path},    {"port", port}};
        if (!record.ok) {
            event["phase"] = record.phase.empty() ? "survey" : record.phase;
            event["error"] = record.error;
        }
        if (!record.backup.empty()) {
            event["backup"] = record.backup;
        }
        output_.Event(event);
        if (report_ != nullptr && record.ran) {
            report_->Write(record);
        }
    }

  private:
    UpgradeRig& rig_;
    Output& output_;
    UnitReport* report_;
    Backups* backups_ = nullptr;
    const bool once_;
    const int runs_;
    const int limit_;
    std::atomic<int> started_{0};
    int told_ = 0;
    std::string hint_shown_;  // the station's thread only
    std::list<std::unique_ptr<line::Station>> stations_;
    std::mutex mutex_;
    std::vector<line::RunRecord> records_;
};

// The stop signals while stations run: the first one warns and starts no new run (a station
// without a run stops at once); a second one within three seconds stops every station and
// names the ports whose chip was in the middle of a run. True when the program ends now.
class LineInterrupts {
  public:
    explicit LineInterrupts(Output& output) : output_(output) {}

    bool Pressed(int signal, Line& line) {
        const auto now = SteadyClock::now();
        if (last_ && now - *last_ <= UpgradeInterrupts::kSecondPressWindow) {
            const std::vector<std::string> ports = line.PortsInRun();
            std::string list;
            for (const std::string& port : ports) {
                list += (list.empty() ? "" : ", ") + port;
            }
            output_.Fail(ErrorCode::Stopped,
                         std::string("Stopped by ") + SignalName(signal) +
                             (ports.empty() ? std::string(".")
                                            : " during the upgrades: the chips on ports " + list +
                                                  " may be left without working firmware."),
                         ExitForSignal(signal));
            return true;
        }
        last_ = now;
        signal_ = signal;
        line.StopAll();
        if (!line.AnyRunning()) {
            return false;
        }
        output_.Error(
            std::string(signal == SIGINT ? "Ctrl-C" : SignalName(signal)) +
            ": no new upgrade starts; the upgrades under way go on, since stopping them can "
            "leave their chips without working firmware. A second stop signal within 3 "
            "seconds stops anyway.");
        return false;
    }
    // The first stop signal received (0: none).
    int Signal() const { return signal_; }

  private:
    Output& output_;
    std::optional<SteadyClock::time_point> last_;
    int signal_ = 0;
};

// Leaves at once after a second stop signal: a run cannot be stopped between two reports.
[[noreturn]] void LeaveNow(Output& output, int signal) {
    output.Board({});
    std::fflush(nullptr);
    std::_Exit(ExitForSignal(signal));
}

}  // namespace

int RunFlashAll(const GlobalOptions& global, const FlashOptions& options, Output& output) {
    output.SetLogShown(false);
    int status = kExitOk;
    std::unique_ptr<UnitReport> report;
    const std::unique_ptr<UpgradeRig> rig =
        PrepareWithReport(global, options.firmware, options.report, output, status, report);
    if (!rig) {
        return status;
    }
    HidBus& bus = rig->session->Bus();
    int portless = 0;
    std::vector<std::string> ports = PortsOnBus(bus, portless);
    if (!options.ports.empty()) {
        ports = options.ports;
    } else if (portless > 0) {
        output.Error(std::to_string(portless) +
                     " interface(s) with no known USB port are left out: a station needs the "
                     "port (use flash --device N for them).");
    }
    if (ports.empty()) {
        return NoChipFound(output, bus);
    }

    // Before the line: its stations' runs use it until they have ended.
    std::optional<Backups> backups;
    Line line(*rig, output, report.get(), true, 1);
    if (options.backup) {
        line.BackUpInto(&backups.emplace(*options.backup, output));
    }
    for (const std::string& port : ports) {
        line.Add(port);
    }
    line.Draw();
    LineInterrupts stop(output);
    int done = 0;
    int failed = 0;
    int in_use = 0;
    int missing = 0;       // ports asked for by name with no chip on them
    std::size_t told = 0;  // records: a station that ends without one was stopped first
    const auto tell = [&](const line::RunRecord& record) {
        ++told;
        if (record.ran) {
            ++done;
            failed += record.ok ? 0 : 1;
            line.Tell(record);
        } else if (record.error == "port_in_use") {
            ++in_use;
        } else if (record.error != "no_chip" || !options.ports.empty()) {
            // A chip that did not come back from its switch, and a port asked for by name
            // that has no chip to upgrade, are failures.
            ++failed;
            missing += record.error == "no_chip" ? 1 : 0;
            output.Error("port " + record.port + ": " +
                         (record.error == "no_chip" ? std::string(kNoChipFound)
                          : record.error == "mode_switch_timeout"
                              ? std::string("the chip did not settle "
                                            "in upgrade mode")
                              : std::string("the upgrade could not be "
                                            "started")));
            line.Tell(record);
        }
    };
    for (;;) {
        const Wake wake = rig->WaitFor(SteadyClock::now() + kRedraw);
        if (wake.interrupt && stop.Pressed(wake.interrupt, line)) {
            LeaveNow(output, wake.interrupt);
        }
        (void)rig->TakeEvents();  // the stations take their own
        // Ended first: the records of every station that has ended are in then.
        const bool ended = line.AllEnded();
        for (const line::RunRecord& record : line.Take()) {
            tell(record);
        }
        if (ended) {
            break;
        }
        line.Draw();
    }
    output.Board({});
    // A stop signal kept some station from its run: its chip was not upgraded.
    if (stop.Signal() != 0 && told < line.Stations()) {
        return failed == 0 ? Stopped(output, stop.Signal()) : kExitUpgradeFailed;
    }
    // None of the ports asked for had a chip: as without --ports, no chip to upgrade.
    if (done == 0 && missing > 0 && failed == missing) {
        return NoChipFound(output, bus);
    }
    if (done == 0 && failed == 0) {
        if (in_use > 0) {
            return output.Fail(ErrorCode::NoChip,
                               "no chip to upgrade: every port with a chip is in use by another "
                               "program");
        }
        return NoChipFound(output, bus);
    }
    return failed == 0 ? kExitOk : kExitUpgradeFailed;
}

int RunWatch(const GlobalOptions& global, const WatchOptions& options, Output& output) {
    if (options.parallel) {
        return RunWatchParallel(global, options, output);
    }
    output.SetLogShown(false);
    int status = kExitOk;
    std::unique_ptr<UnitReport> report;
    const std::unique_ptr<UpgradeRig> rig =
        PrepareWithReport(global, options.firmware, options.report, output, status, report);
    if (!rig) {
        return status;
    }

    output.Note("Waiting for chips; every single chip attached is upgraded. Ctrl-C stops.");
    // One station for the whole bus, its runs on the terminal's bar.
    Line line(*rig, output, report.get(), false, options.count);
    line.Add("", &rig->view);
    UpgradeInterrupts stop(output);
    bool stopping = false;
    int runs = 0;
    int failures = 0;
    for (;;) {
        const Wake wake = rig->WaitFor(SteadyClock::now() + kRedraw);
        if (wake.interrupt) {
            // During a run the first stop signal warns and lets the run end; a second one
            // within the window leaves at once. Either way no further run starts; a run that
            // started just now is waited for and told.
            if (line.AnyRunning() && stop.Pressed(wake.interrupt)) {
                output.EndRun();
                LeaveNow(output, wake.interrupt);
            }
            stopping = true;
            line.StopAll();
        }
        (void)rig->TakeEvents();  // the station takes its own
        const bool ended = line.AllEnded();
        for (const line::RunRecord& record : line.Take()) {
            output.EndRun();
            ++runs;
            failures += record.ok ? 0 : 1;
            line.Tell(record);
            if (!stopping && (options.count == 0 || runs < options.count)) {
                output.Log(Text(StringId::AutoUpgradeWaiting), kBlack);
            }
        }
        if (ended) {
            break;
        }
        if (line.AnyRunning()) {
            output.Tick();
        }
    }
    return failures == 0 ? kExitOk : kExitUpgradeFailed;
}

int RunWatchParallel(const GlobalOptions& global, const WatchOptions& options, Output& output) {
    output.SetLogShown(false);
    int status = kExitOk;
    std::unique_ptr<UnitReport> report;
    const std::unique_ptr<UpgradeRig> rig =
        PrepareWithReport(global, options.firmware, options.report, output, status, report);
    if (!rig) {
        return status;
    }
    HidBus& bus = rig->session->Bus();
    const std::set<std::string> wanted(options.ports.begin(), options.ports.end());
    const auto welcome = [&](const std::string& port) {
        return !port.empty() && (wanted.empty() || wanted.contains(port));
    };

    output.Note(
        "Waiting for chips; every chip attached is upgraded, several ports at once. Ctrl-C "
        "stops.");
    Line line(*rig, output, report.get(), false, 0, options.count);
    const auto look = [&] {
        int portless = 0;
        for (const std::string& port : PortsOnBus(bus, portless)) {
            if (welcome(port) && !line.Has(port)) {
                line.Add(port);
            }
        }
    };
    look();
    LineInterrupts stop(output);
    int runs = 0;
    int failures = 0;
    for (;;) {
        const Wake wake = rig->WaitFor(SteadyClock::now() + kRedraw);
        if (wake.interrupt) {
            if (stop.Pressed(wake.interrupt, line)) {
                LeaveNow(output, wake.interrupt);
            }
        }
        if (wake.hotplug && stop.Signal() == 0) {
            bool arrived = false;
            for (const HidEvent& event : rig->TakeEvents()) {
                if (event.kind == HidEvent::Kind::Arrival && welcome(event.port) &&
                    !line.Has(event.port)) {
                    arrived = true;
                }
            }
            if (arrived) {
                look();
            }
        } else if (wake.hotplug) {
            (void)rig->TakeEvents();
        }
        for (const line::RunRecord& record : line.Take()) {
            if (!record.ran) {
                continue;
            }
            ++runs;
            failures += record.ok ? 0 : 1;
            line.Tell(record);
            if (options.count > 0 && runs >= options.count) {
                line.StopAll();
            }
        }
        const bool limit = options.count > 0 && runs >= options.count;
        if (limit || stop.Signal() != 0) {
            // No station starts another run; the line ends once every station has ended, so a
            // run one of them started just before it saw the stop is waited for and told.
            line.StopAll();
        }
        if ((limit || stop.Signal() != 0) && line.AllEnded()) {
            // Runs that ended since the last look are told before the end.
            for (const line::RunRecord& record : line.Take()) {
                if (record.ran) {
                    ++runs;
                    failures += record.ok ? 0 : 1;
                    line.Tell(record);
                }
            }
            break;
        }
        line.Draw();
    }
    output.Board({});
    return failures == 0 ? kExitOk : kExitUpgradeFailed;
}

}  // namespace kestrun::cli
