// SPDX-License-Identifier: Apache-2.0
// `flash FIRMWARE`: load the file, find the chips (following the switch into upgrade mode),
// upgrade chip N and wait for the run, as the window's Start Upgrade does.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "cli/bus_session.h"
#include "cli/cli.h"
#include "cli/cli_view.h"
#include "cli/output.h"
#include "cli/readback.h"
#include "cli/unit_report.h"
#include "cli/upgrade_common.h"
#include "text/strings.h"
#include "upgrade/shared_state.h"
#include "upgrade/upgrader.h"

namespace kestrun::cli {

int RunFlash(const GlobalOptions& global, const FlashOptions& options, Output& output) {
    using Clock = std::chrono::steady_clock;
    if (options.all) {
        return RunFlashAll(global, options, output);
    }

    int status = kExitOk;
    std::unique_ptr<UnitReport> report;
    const std::unique_ptr<UpgradeRig> rig =
        PrepareWithReport(global, options.firmware, options.report, output, status, report);
    if (!rig) {
        return status;
    }
    Interrupts& interrupts = *rig->interrupts;
    SharedState& state = rig->state;
    std::optional<Backups> backups;
    if (options.backup) {
        state.BeforeChange = backups.emplace(*options.backup, output).Hook();
    }
    CliView& view = rig->view;
    Upgrader& upgrader = rig->upgrader;

    std::optional<Clock::time_point> wait_until;
    if (options.wait_seconds) {
        wait_until = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                        std::chrono::duration<double>(*options.wait_seconds));
    }
    RunDriver driver(state, upgrader, {nullptr, NotesTo(output), nullptr}, true);
    SurveyResult survey;
    switch (SearchChips(*rig, driver, output, wait_until, survey)) {
        case SearchOutcome::Ready:
            break;
        case SearchOutcome::NoChip:
            return kExitNoChip;
        case SearchOutcome::Interrupted:
            return Stopped(output, interrupts.Last());
    }
    // A stop signal received while a survey ran (it does not look) stops here, before the
    // upgrade.
    if (const int signal = interrupts.Take()) {
        return Stopped(output, signal);
    }
    for (const std::string& line : survey.lines) {
        output.Line(line);
    }
    if (options.device > survey.count) {
        char text[96];
        std::snprintf(text, sizeof text, "There is no Device%02d: %d chip(s) found.",
                      options.device, survey.count);
        return output.Fail(ErrorCode::NoSuchDevice, text);
    }

    state.SelectedDevice = static_cast<std::uint8_t>(options.device - 1);
    view.Reset();
    const auto started = std::chrono::system_clock::now();
    switch (driver.Start()) {
        case StartResult::Started:
            break;
        // The refusal's message is on stderr already (the view shows it).
        case StartResult::NoChip:
            output.ErrorEvent(ErrorCode::NoChip, Text(StringId::DeviceNotConnected));
            return kExitNoChip;
        case StartResult::NoFirmware:
            output.ErrorEvent(ErrorCode::FirmwareEmpty, Text(StringId::SelectFirmwareFirst));
            return kExitFirmwareFile;
        case StartResult::Busy:
        case StartResult::ThreadFailed:
            return output.Fail(ErrorCode::StartFailed, "The upgrade could not be started.");
    }

    UpgradeInterrupts stop(output);
    for (;;) {
        const Wake wake = rig->WaitFor(Clock::now() + std::chrono::milliseconds(200));
        if (wake.interrupt && stop.Pressed(wake.interrupt)) {
            output.EndRun();
            std::fflush(nullptr);
            // The worker cannot be stopped between two reports; leave without waiting for it.
            std::_Exit(ExitForSignal(wake.interrupt));
        }
        if (wake.hotplug) {
            // The chip's own restarts: the survey does nothing while the upgrade runs.
            (void)rig->TakeEvents();
        }
        if (wake.done) {
            break;
        }
        output.Tick();
    }
    upgrader.Join();
    output.EndRun();
    const CliView::Outcome outcome = view.Finished().value_or(CliView::Outcome{});
    // Pretreatment brings the chip back under a new path.
    const std::string path = state.DeviceSlots[state.SelectedDevice].Path;
    const auto info = rig->session->Bus().Describe(path);
    const std::string port = info && !info->PortPath.empty() ? info->PortPath : "-";
    line::RunRecord record = RecordOf(outcome, path, port, info, started);
    nlohmann::ordered_json result{
        {"event", "result"},          {"ok", outcome.success}, {"device", options.device},
        {"seconds", outcome.seconds}, {"path", path},          {"port", port}};
    if (backups) {
        backups->Name(record);
        if (!record.backup.empty()) {
            result["backup"] = record.backup;
        }
    }
    output.Event(WithFailure(result, outcome));
    if (report) {
        report->Write(record);
    }
    return outcome.success ? kExitOk : kExitUpgradeFailed;
}

}  // namespace kestrun::cli
