// SPDX-License-Identifier: Apache-2.0
// `watch FIRMWARE`: the automatic upgrade for a production line. Every time exactly one ready
// chip is attached (at start, and after each arrival or removal, once the chips have settled
// in upgrade mode), it is upgraded; one result line per chip. A chip upgraded here is not
// upgraded again while it stays attached, and its own restarts during the run are no news.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "cli/bus_session.h"
#include "cli/cli.h"
#include "cli/cli_view.h"
#include "cli/output.h"
#include "cli/unit_report.h"
#include "cli/upgrade_common.h"
#include "text/strings.h"
#include "upgrade/auto_upgrade.h"
#include "upgrade/shared_state.h"
#include "upgrade/upgrader.h"

namespace kestrun::cli {

int RunWatch(const GlobalOptions& global, const WatchOptions& options, Output& output) {
    using Clock = std::chrono::steady_clock;
    if (options.parallel) {
        return RunWatchParallel(global, options, output);
    }
    output.SetLogShown(false);

    int status = kExitOk;
    const std::unique_ptr<UpgradeRig> rig =
        UpgradeRig::Prepare(global, options.firmware, output, status);
    if (!rig) {
        return status;
    }
    std::unique_ptr<UnitReport> report;
    if (!OpenReport(options.report, options.firmware, rig->state.Image, output, status, report)) {
        return status;
    }
    Interrupts& interrupts = *rig->interrupts;
    HidBus& bus = rig->session->Bus();
    SharedState& state = rig->state;
    CliView& view = rig->view;
    Upgrader& upgrader = rig->upgrader;
    UpgradeInterrupts stop(output);
    ModeSwitchFollower follower(NotesTo(output));
    AutoUpgradeRule rule;

    output.Note("Waiting for chips; every single chip attached is upgraded. Ctrl-C stops.");

    int runs = 0;
    int failures = 0;
    bool running = false;
    auto started = std::chrono::system_clock::now();
    // A survey has run since the last start: once the chips have settled, its picture decides.
    bool fresh = false;
    std::string hint_shown;
    const auto survey = [&] {
        const SurveyResult result = DeviceSurvey(state);
        follower.Surveyed(state, result.lines.size(), Clock::now());
        fresh = true;
        if (result.count == 0) {
            if (const std::string hint = FreshAccessHint(bus, hint_shown); !hint.empty()) {
                output.Error(hint);
            }
        }
    };

    survey();
    for (;;) {
        std::optional<Clock::time_point> deadline;
        bool stopped = false;
        if (!running) {
            switch (follower.Check(Clock::now())) {
                case ModeSwitchFollower::Status::Following:
                    deadline = follower.Deadline();
                    break;
                case ModeSwitchFollower::Status::GaveUp:
                    output.Error(follower.GaveUpMessage());
                    fresh = false;
                    break;
                case ModeSwitchFollower::Status::Settled:
                    if (!fresh || !rule.ShouldStart(state)) {
                        fresh = false;
                        break;
                    }
                    fresh = false;
                    // A Ctrl-C pressed while the survey ran (it does not look) is one pressed
                    // while no upgrade runs: stop before the chip is touched again.
                    if (interrupts.Take()) {
                        stopped = true;
                        break;
                    }
                    state.SelectedDevice = 0;
                    view.Reset();
                    started = std::chrono::system_clock::now();
                    if (upgrader.StartUpgrade() == StartResult::Started) {
                        running = true;
                        rule.Started(state);
                    }
                    break;
            }
        }
        if (stopped) {
            break;
        }
        if (running) {
            deadline = Clock::now() + std::chrono::milliseconds(200);
        }
        const Wake wake = rig->WaitFor(deadline);
        if (wake.interrupt) {
            if (!running) {
                break;
            }
            if (stop.Pressed(wake.interrupt)) {
                output.EndRun();
                std::fflush(nullptr);
                std::_Exit(ExitForSignal(wake.interrupt));
            }
        }
        if (wake.hotplug) {
            bool news = false;
            for (const HidEvent& event : rig->TakeEvents()) {
                if (running) {
                    // The survey does nothing during a run; look again once it has ended.
                    rule.SeenDuringRun(event);
                } else {
                    follower.Seen(event);
                    news = rule.Seen(event) || news;
                }
            }
            if (news) {
                survey();
            }
        }
        if (running && wake.done) {
            upgrader.Join();
            running = false;
            output.EndRun();
            const CliView::Outcome outcome = view.Finished().value_or(CliView::Outcome{});
            ++runs;
            failures += outcome.success ? 0 : 1;
            // Pretreatment brings the chip back under a new path.
            const std::string path = state.DeviceSlots[state.SelectedDevice].Path;
            const bool attached_meanwhile = rule.Finished(state);
            const auto info = bus.Describe(path);
            const std::string port = info && !info->PortPath.empty() ? info->PortPath : "-";

            output.Event(WithFailure({{"event", "result"},
                                      {"ok", outcome.success},
                                      {"device", state.SelectedDevice + 1},
                                      {"seconds", outcome.seconds},
                                      {"upgrade", runs},
                                      {"path", path},
                                      {"port", port}},
                                     outcome));
            if (report) {
                report->Write(RecordOf(outcome, path, port, info, started));
            }
            char seconds[32];
            std::snprintf(seconds, sizeof seconds, "%.1f s", outcome.seconds);
            std::string line = "#" + std::to_string(runs) + "  " + path + "  port=" + port + "  ";
            line += outcome.success ? "OK" : "FAIL";
            if (!outcome.success && !outcome.failed_phase.empty()) {
                line += " (" + outcome.failed_phase + ")";
            }
            line += "  " + std::string(seconds);
            output.Line(line, outcome.success ? kSuccessGreen : kFailureRed);

            if (options.count > 0 && runs >= options.count) {
                break;
            }
            output.Log(Text(StringId::AutoUpgradeWaiting), kBlack);
            if (attached_meanwhile) {
                survey();
            }
        }
        if (running) {
            output.Tick();
        }
    }
    return failures == 0 ? kExitOk : kExitUpgradeFailed;
}

}  // namespace kestrun::cli
