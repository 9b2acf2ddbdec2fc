// `watch FIRMWARE`: the automatic upgrade for a production line. Every time exactly one ready
// chip is attached (at start, and after each arrival), it is upgraded; one result line per
// chip. A chip upgraded here is not upgraded again while it stays attached.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <set>
#include <string>

#include "cli/bus_session.h"
#include "cli/cli.h"
#include "cli/cli_view.h"
#include "cli/output.h"
#include "cli/upgrade_common.h"
#include "text/strings.h"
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

int RunWatch(const GlobalOptions& global, const WatchOptions& options) {
    using Clock = std::chrono::steady_clock;
    Output output(ChooseOutput(global.json, global.no_color));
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

    output.Note("Waiting for chips; every single chip attached is upgraded. Ctrl-C stops.");

    std::set<std::string> upgraded;  // chips upgraded here and still attached
    int runs = 0;
    int failures = 0;
    bool running = false;
    bool arrival_while_running = false;

    // At start and after every arrival: exactly one chip listed, ready, and not done yet.
    const auto maybe_start = [&] {
        const std::string path = state.DeviceSlots[0].Path;
        if (state.DeviceCount != 1 || state.ModeSwitchPending != 0 ||
            state.ChipLink.Connected == 0 || upgraded.contains(path)) {
            return;
        }
        state.SelectedDevice = 0;
        view.Reset();
        if (upgrader.StartUpgrade() == StartResult::Started) {
            running = true;
        }
    };

    const SurveyResult first = DeviceSurvey(state);
    if (first.complete) {
        maybe_start();
    }
    for (;;) {
        std::optional<Clock::time_point> deadline;
        if (running) {
            deadline = Clock::now() + std::chrono::milliseconds(200);
        }
        const Wake wake = WaitFor(interrupts, bus, running ? view.DoneFd() : -1, deadline);
        if (wake.interrupt) {
            if (!running) {
                break;
            }
            if (stop.Pressed()) {
                output.EndRun();
                std::fflush(nullptr);
                std::_Exit(kExitInterrupted);
            }
        }
        if (wake.hotplug) {
            bool arrival = false;
            for (const HidEvent& event : bus.TakeEvents()) {
                arrival = arrival || event.kind == HidEvent::Kind::Arrival;
            }
            if (running) {
                // The survey does nothing during a run; look again once it has ended.
                arrival_while_running = arrival_while_running || arrival;
            } else {
                const SurveyResult survey = DeviceSurvey(state);
                ForgetDetached(upgraded, state);
                if (arrival && survey.complete) {
                    maybe_start();
                }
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

            output.Event({{"event", "result"},
                          {"ok", outcome.success},
                          {"device", state.SelectedDevice + 1},
                          {"seconds", outcome.seconds},
                          {"upgrade", runs},
                          {"path", path},
                          {"port", port}});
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
            if (arrival_while_running) {
                arrival_while_running = false;
                (void)bus.TakeEvents();
                const SurveyResult survey = DeviceSurvey(state);
                ForgetDetached(upgraded, state);
                if (survey.complete) {
                    maybe_start();
                }
            }
        }
        if (running) {
            output.Tick();
        }
    }
    return failures == 0 ? kExitOk : kExitUpgradeFailed;
}

}  // namespace kestrun::cli
