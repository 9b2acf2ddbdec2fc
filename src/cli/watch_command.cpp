// SPDX-License-Identifier: Apache-2.0
// `watch FIRMWARE`: the automatic upgrade for a production line. Every time exactly one ready
// chip is attached (at start, and after each arrival or removal, once the chips have settled
// in upgrade mode), it is upgraded; one result line per chip. A chip upgraded here is not
// upgraded again while it stays attached, and its own restarts during the run are no news.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <set>
#include <string>

#include "cli/bus_session.h"
#include "cli/cli.h"
#include "cli/cli_view.h"
#include "cli/output.h"
#include "cli/upgrade_common.h"
#include "upgrade/shared_state.h"
#include "upgrade/upgrader.h"

namespace kestrun::cli {

namespace {

// Keeps only the paths that the last enumeration still found.
void ForgetDetached(std::set<std::string>& paths, const DeviceState& state) {
    std::set<std::string> present;
    for (std::uint8_t i = 0; i < state.DeviceCount; ++i) {
        if (paths.contains(state.ChipLink.Paths[i])) {
            present.insert(state.ChipLink.Paths[i]);
        }
    }
    paths.swap(present);
}

}  // namespace

int RunWatch(const GlobalOptions& global, const WatchOptions& options, Output& output) {
    using Clock = std::chrono::steady_clock;
    output.SetLogShown(false);

    int status = kExitOk;
    const std::unique_ptr<UpgradeRig> rig =
        UpgradeRig::Prepare(global, options.firmware, output, status);
    if (!rig) {
        return status;
    }
    Interrupts& interrupts = *rig->interrupts;
    HidBus& bus = rig->session->Bus();
    SharedState& state = rig->state;
    CliView& view = rig->view;
    Upgrader& upgrader = rig->upgrader;
    UpgradeInterrupts stop(output);
    ModeSwitchFollower follower(output);

    output.Note("Waiting for chips; every single chip attached is upgraded. Ctrl-C stops.");

    std::set<std::string> upgraded;  // chips upgraded here and still attached
    int runs = 0;
    int failures = 0;
    bool running = false;
    // A survey has run since the last start: once the chips have settled, its picture decides.
    bool fresh = false;
    // The last hot-plug event of each path during the run. The run's own restarts leave the
    // paths its chip had before removed and its last path arrived; any other path that
    // arrived is a chip attached meanwhile.
    std::map<std::string, HidEvent::Kind> run_events;

    std::string hint_shown;
    const auto survey = [&] {
        const SurveyResult result = DeviceSurvey(state);
        ForgetDetached(upgraded, state);
        follower.Surveyed(state, result, Clock::now());
        fresh = true;
        if (result.count == 0) {
            if (const std::string hint = FreshAccessHint(bus, hint_shown); !hint.empty()) {
                output.Error(hint);
            }
        }
    };
    // Exactly one chip listed, ready, and not done yet.
    const auto one_new_chip = [&] {
        return state.DeviceCount == 1 && state.ModeSwitchPending == 0 &&
               state.ChipLink.Connected != 0 && !upgraded.contains(state.DeviceSlots[0].Path);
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
                    fresh = false;
                    break;
                case ModeSwitchFollower::Status::Settled:
                    if (!fresh || !one_new_chip()) {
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
                    if (upgrader.StartUpgrade() == StartResult::Started) {
                        running = true;
                        run_events.clear();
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
                    run_events[event.path] = event.kind;
                } else if (event.kind == HidEvent::Kind::Removal) {
                    upgraded.erase(event.path);
                    news = true;
                } else {
                    // The arrival of a chip upgraded here is the late news of its last restart.
                    news = news || !upgraded.contains(event.path);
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
            upgraded.insert(path);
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
            const bool attached_meanwhile =
                std::any_of(run_events.begin(), run_events.end(), [&](const auto& event) {
                    return event.second == HidEvent::Kind::Arrival && event.first != path;
                });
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
