// SPDX-License-Identifier: Apache-2.0
#include "cli/upgrade_common.h"

#include <signal.h>

#include <algorithm>
#include <cstdio>

#include "cli/cli.h"
#include "cli/unit_report.h"
#include "image/firmware_loader.h"
#include "text/strings.h"
#include "text/utf8_path.h"

namespace kestrun::cli {

namespace {

// Takes a command from a firmware path to chips ready for upgrade, and handles stop signals along
// the way. UpgradeRig::Prepare loads the firmware, chooses the updater, sets up Ctrl-C and opens
// the bus, then builds the rig that owns all of it. SearchChips loops on that rig: it surveys,
// asks the ModeSwitchFollower what to do, waits, and surveys again after hot-plug events. Failures
// are told through Output where they occur, so callers only pass on a status. Once an upgrade
// runs, UpgradeInterrupts decides whether a signal ends the program.
ErrorCode LoadErrorCode(LoadStatus status) {
    switch (status) {
        case LoadStatus::TypeFailure:
            return ErrorCode::FirmwareType;
        case LoadStatus::RangeFailure:
            return ErrorCode::FirmwareRange;
        case LoadStatus::FormatError:
            return ErrorCode::FirmwareFormat;
        case LoadStatus::TooLarge:
            return ErrorCode::FirmwareTooLarge;
        case LoadStatus::OpenFailure:
        case LoadStatus::Ok:
            break;
    }
    return ErrorCode::FirmwareOpen;
}

// Why a load failed, for the line after the loader's own text.
std::string LoadFailureReason(const LoadResult& result) {
    switch (result.status) {
        // Only here does the text come from the result itself; the other failures have a fixed
        // sentence each.
        case LoadStatus::OpenFailure:
            return result.reason;
        case LoadStatus::TypeFailure:
            return "the file name must end in .bin or .hex";
        case LoadStatus::RangeFailure:
            return "its records reach outside the addresses that its form allows";
        case LoadStatus::FormatError:
            return "not a well-formed Intel HEX file";
        case LoadStatus::TooLarge:
            return "larger than any image";
        case LoadStatus::Ok:
            break;
    }
    return {};
}

}  // namespace

bool LoadFirmwareFile(const std::string& path, ImageStore& store, Output& output) {
    const LoadResult result = LoadFirmware(PathFromUtf8(path), store);
    if (result.status == LoadStatus::Ok) {
        return true;
    }
    ReportLoadFailure(path, result, output);
    return false;
}

void ReportLoadFailure(const std::string& path, const LoadResult& result, Output& output) {
    std::string message = result.message;
    // The path must follow on the very next line, so "text\n\n" is cut to "text" before one line
    // break is added.
    while (!message.empty() && message.back() == '\n') {
        message.pop_back();
    }
    const std::string reason = LoadFailureReason(result);
    output.Fail(LoadErrorCode(result.status),
                message + "\n" + path + (reason.empty() ? std::string{} : ": " + reason));
}

// A value here means failure: it is the exit status to return, and nullopt means the image is
// ready.
std::optional<int> LoadForUpgrade(const std::string& path, ImageStore& store, Output& output) {
    if (!LoadFirmwareFile(path, store, output)) {
        return kExitFirmwareFile;
    }
    // A file can load without error and still hold no bytes, so this needs its own test after the
    // load.
    if (store.ImageLength() == 0) {
        return output.Fail(ErrorCode::FirmwareEmpty, Text(StringId::SelectFirmwareFirst));
    }
    return std::nullopt;
}

UpgradeRig::UpgradeRig(std::unique_ptr<Wakeups> wake, std::unique_ptr<Interrupts> ctrl_c,
                       std::unique_ptr<BusSession> bus_session, ImageStore image, Output& output,
                       UpdaterImage updater)
    : wakeups(std::move(wake)),
      interrupts(std::move(ctrl_c)),
      session(std::move(bus_session)),
      locks(session->Shared().Locks()),
      state(session->Bus(), SystemClock::Instance()),
      view(output, *wakeups),
      upgrader(state, view, std::move(updater)) {
    // A port left alone is told even with -q: it explains a chip not found.
    locks.SetNote([&output](const line::PortLocks::Refusal& refusal) {
        output.Error(line::PortLocks::Describe(refusal));
    });
    state.Image = std::move(image);
    if (const auto& job = session->Shared().RunJob()) {
        state.Required = job->chips;
    }
    state.ChipLink.MayUse = [this](const std::string& path) { return locks.MayUse(path); };
    session->Subscribe(*wakeups);
}

Wake UpgradeRig::WaitFor(std::optional<std::chrono::steady_clock::time_point> deadline) {
    // The qualifier is needed: a plain WaitFor would find this member and not the free function. A
    // null Hotplug means there are no hot-plug events to wait for.
    return cli::WaitFor(*wakeups, *interrupts, session->Hotplug() != nullptr, deadline);
}

std::vector<HidEvent> UpgradeRig::TakeEvents() {
    HidSubscription* hotplug = session->Hotplug();
    return hotplug != nullptr ? hotplug->Take() : std::vector<HidEvent>{};
}

std::unique_ptr<UpgradeRig> UpgradeRig::Prepare(const GlobalOptions& global,
                                                const std::string& firmware, Output& output,
                                                int& status) {
    ImageStore image;
    if (const auto failed = LoadForUpgrade(firmware, image, output)) {
        status = *failed;
        return nullptr;
    }
    // A job's firmware: the bytes just loaded must be the ones it pins.
    if (global.job) {
        if (const std::optional<std::string> mismatch =
                JobFileMismatch("firmware", firmware, global.job->firmware, image.Source().length,
                                image.Source().sha256)) {
            status = output.Fail(ErrorCode::JobMismatch, *mismatch);
            return nullptr;
        }
    }
    return Open(global, std::move(image), output, status);
}

std::unique_ptr<UpgradeRig> UpgradeRig::Open(const GlobalOptions& global, ImageStore image,
                                             Output& output, int& status) {
    // Ctrl-C must be blocked before the bus starts a thread of its own.
    auto wakeups = std::make_unique<Wakeups>();
    auto interrupts = std::make_unique<Interrupts>(*wakeups);
    std::string error;
    ErrorCode code = ErrorCode::Usage;
    auto session = BusSession::Open(global, output, error, code, true);
    if (!session) {
        status = output.Fail(code, error);
        return nullptr;
    }
    UpdaterImage updater = session->Shared().Updater();
    return std::make_unique<UpgradeRig>(std::move(wakeups), std::move(interrupts),
                                        std::move(session), std::move(image), output,
                                        std::move(updater));
}

std::unique_ptr<UpgradeRig> PrepareWithReport(const GlobalOptions& global,
                                              const std::string& firmware,
                                              const std::optional<std::string>& report_file,
                                              Output& output, int& status,
                                              std::unique_ptr<UnitReport>& report) {
    std::unique_ptr<UpgradeRig> rig = UpgradeRig::Prepare(global, firmware, output, status);
    if (rig && !OpenReport(report_file, firmware, rig->state.Image, output, status, report,
                           global.job, rig->session->Shared().Records())) {
        rig.reset();
    }
    return rig;
}

ModeSwitchFollower::Note NotesTo(Output& output) {
    // The CLI's own notes are English, whatever the language of the window's texts.
    return [&output](const std::string& text) { output.Note(text); };
}

SearchOutcome SearchChips(UpgradeRig& rig, RunDriver& driver, Output& output,
                          std::optional<std::chrono::steady_clock::time_point> wait_until,
                          SurveyResult& result) {
    using Clock = std::chrono::steady_clock;
    HidBus& bus = rig.state.ChipLink.Bus();
    bool told_waiting = false;
    std::string hint_shown;
    result = driver.Survey();
    for (;;) {
        std::optional<Clock::time_point> deadline;
        const RunDriver::Step step = driver.Next(false);
        switch (step.kind) {
            case RunDriver::Step::Kind::GaveUp:
                output.Error(driver.GaveUpMessage());
                output.ErrorEvent(ErrorCode::ModeSwitchTimeout, driver.GaveUpMessage());
                return SearchOutcome::NoChip;
            case RunDriver::Step::Kind::Following:
                deadline = step.deadline;
                break;
            case RunDriver::Step::Kind::Settled:
            case RunDriver::Step::Kind::Started:
            case RunDriver::Step::Kind::Refused: {
                result = driver.LastSurvey();  // the driver may have looked again itself
                if (result.count != 0) {
                    return SearchOutcome::Ready;
                }
                const auto now = Clock::now();
                if (!wait_until || now >= *wait_until) {
                    const std::string hint = FreshAccessHint(bus, hint_shown);
                    output.Fail(ErrorCode::NoChip,
                                std::string(kNoChipFound) + (hint.empty() ? "" : "\n" + hint));
                    return SearchOutcome::NoChip;
                }
                if (const std::string hint = FreshAccessHint(bus, hint_shown); !hint.empty()) {
                    output.Error(hint);
                }
                if (!told_waiting) {
                    output.Note("Waiting for a chip...");
                    told_waiting = true;
                }
                deadline = wait_until;
                break;
            }
        }

        const Wake wake = rig.WaitFor(deadline);
        if (wake.interrupt) {
            return SearchOutcome::Interrupted;
        }
        if (wake.hotplug) {
            for (const HidEvent& event : rig.TakeEvents()) {
                (void)driver.Seen(event);
            }
            result = driver.Survey();
        }
    }
}

// Works on its own copy. A successful result comes back unchanged; a failed one gains "phase" and
// "error" after its other keys.
nlohmann::ordered_json WithFailure(nlohmann::ordered_json result, const CliView::Outcome& outcome) {
    if (!outcome.success) {
        result["phase"] = outcome.phase_key;
        result["error"] = std::string(Info(outcome.error).name);
    }
    return result;
}

int Stopped(Output& output, int signal) {
    // The exit status is given explicitly so that it depends on the signal and not only on the
    // error code.
    return output.Fail(ErrorCode::Stopped, std::string("Stopped by ") + SignalName(signal) + ".",
                       ExitForSignal(signal));
}

// Only decides and tells; ending the program is left to the caller, as RunWatch does.
bool UpgradeInterrupts::Pressed(int signal) {
    const auto now = std::chrono::steady_clock::now();
    // Exactly 3 seconds still counts. Presses at 0 s and 2 s stop the program. Presses at 0 s and
    // 4 s only warn twice, but the second opens a new window, so one at 6 s stops.
    if (last_ && now - *last_ <= kSecondPressWindow) {
        output_.Fail(ErrorCode::Stopped,
                     std::string("Stopped by ") + SignalName(signal) +
                         " during the upgrade: the chip may be left without working firmware.",
                     ExitForSignal(signal));
        return true;
    }
    last_ = now;
    // After SIGHUP the terminal may be gone: the note is lost then, and the run goes on.
    output_.Error(
        signal == SIGINT
            ? "Stopping now can leave the chip without working firmware; the upgrade goes "
              "on. Press Ctrl-C again within 3 seconds to stop anyway."
            : std::string(SignalName(signal)) +
                  " received: stopping now can leave the chip without working firmware; "
                  "the upgrade goes on. A second stop signal within 3 seconds stops "
                  "anyway.");
    return false;
}

}  // namespace kestrun::cli
