// SPDX-License-Identifier: Apache-2.0
#include "upgrade/upgrader.h"

#include <cstdio>
#include <string>
#include <system_error>

#include "text/strings.h"
#include "upgrade/flash_phases.h"

namespace kestrun {

namespace {

void Log(UpgradeView& view, StringId id, Rgb colour) {
    view.AppendLog(std::string(Text(id)), colour);
}

// Goes through kWorkerControls, so a control added there is both disabled at a run's start and
// enabled at its end.
void EnableControls(UpgradeView& view, bool enable) {
    for (Control control : kWorkerControls) {
        view.EnableControl(control, enable);
    }
}

// The run's failure ending after a failed erase, program or verify phase.
void FailureEnding(UpgradeView& view) {
    view.SetProgress(0);
    Log(view, StringId::UpgradeFailBanner, kFailureRed);
    Log(view, StringId::UpgradeFailed, kBlack);
}

// Refuses the run before anything is erased or written: the run's first phase fails with
// `reason` and the run ends as that phase's failure does; the chip keeps its firmware.
void RefuseFirstPhase(UpgradeView& view, bool needs_pretreatment, const std::string& reason,
                      RunFailure failure) {
    const Phase first = needs_pretreatment ? Phase::Pretreatment : Phase::Erase;
    Log(view, PhaseCaption(first), kBlack);
    view.PhaseBegan(first);
    if (needs_pretreatment) {
        view.SetProgress(0);
    }
    Log(view, StringId::Fail, kFailureRed);
    view.AppendLog(reason, kFailureRed);
    view.PhaseFailed(first, failure);
    if (!needs_pretreatment) {
        FailureEnding(view);
    }
}

}  // namespace

int UpgradeWorker(SharedState& state, UpgradeView& view, const UpdaterImage& updater) {
    state.UpgradeBusy = 1;
    EnableControls(view, false);
    state.UpgradeStartTime = state.GetClock().Now();
    view.StartElapsedTimer();
    view.ClearLog();
    Log(view, StringId::UpgradeStart, kBlack);

    ChipLink& link = state.ChipLink;
    link.OpenChip(state.DeviceSlots[state.SelectedDevice].Path);
    if (!link.Handle) {
        view.ChipOpenFailed(link.Bus().LastError());
    }

    bool success = false;
    const bool needs_pretreatment = !PretreatmentProbe(link);
    const std::uint32_t flash = state.DeviceSlots[state.SelectedDevice].FlashSize;
    const DeviceSlot& slot = state.DeviceSlots[state.SelectedDevice];
    std::optional<std::string> refused;
    if (flash != 0 && state.Image.ImageLength() > flash) {
        RefuseFirstPhase(view, needs_pretreatment,
                         FormatImageTooLarge(state.Image.ImageLength(), flash),
                         RunFailure::ImageTooLarge);
    } else if (state.Required && !state.Required->Accepts(slot.Id, flash)) {
        RefuseFirstPhase(view, needs_pretreatment,
                         FormatChipNotForJob(slot.Id, flash, *state.Required),
                         RunFailure::ChipNotForJob);
    } else if (state.BeforeChange && (refused = state.BeforeChange(link))) {
        RefuseFirstPhase(view, needs_pretreatment, *refused, RunFailure::BackupFailed);
    } else if (!needs_pretreatment || RunPretreatment(state, view, updater)) {
        view.SetProgress(0);
        success = RunErase(link, state.Image, view) && RunProgram(link, state.Image, view) &&
                  RunVerify(link, state.Image, view);
        if (success) {
            view.SetProgress(100);
            Log(view, StringId::UpgradeSuccessful, kSuccessGreen);
            Log(view, StringId::PowerCycleAdvice, kBlack);
            view.Beep();
        } else {
            FailureEnding(view);
        }
    }

    view.StopElapsedTimer();
    EnableControls(view, true);
    view.RunFinished(success);
    // Cleared last, once the window has the controls back and has heard of the end, so that a
    // start request cannot run a second worker beside this one or interleave a new run's
    // window changes with this run's last ones.
    state.UpgradeBusy = 0;
    return 0;
}

Upgrader::Upgrader(SharedState& state, UpgradeView& view, UpdaterImage updater)
    : Upgrader(state, view, std::make_shared<const UpdaterImage>(std::move(updater))) {}

Upgrader::Upgrader(SharedState& state, UpgradeView& view,
                   std::shared_ptr<const UpdaterImage> updater)
    : state_(state), view_(view), updater_(std::move(updater)) {}

Upgrader::~Upgrader() {
    Join();
}

namespace {

// 2,097,152
std::string Grouped(std::uint32_t value) {
    const std::string digits = std::to_string(value);
    std::string out;
    for (std::size_t i = 0; i < digits.size(); ++i) {
        if (i != 0 && (digits.size() - i) % 3 == 0) {
            out += ',';
        }
        out += digits[i];
    }
    return out;
}

// "A7 13 0A"
std::string IdText(const ChipId& id) {
    char text[16];
    std::snprintf(text, sizeof text, "%02X %02X %02X", id[0], id[1], id[2]);
    return text;
}

}  // namespace

std::string FormatChipNotForJob(const ChipId& id, std::uint32_t flash_size,
                                const ChipRequirement& required) {
    std::string ids;
    for (const ChipId& wanted : required.ids) {
        ids += (ids.empty() ? "" : " / ") + IdText(wanted);
    }
    if (ids.empty()) {
        ids = "-";
    }
    return FilledText(StringId::ChipNotForJob, CurrentLanguage(),
                      {IdText(id), Grouped(flash_size), ids, Grouped(required.min_flash)});
}

std::string FormatImageTooLarge(std::uint32_t image_length, std::uint32_t flash_size) {
    const std::string_view text = Text(StringId::ImageTooLarge);
    std::string out;
    std::size_t from = 0;
    for (const std::string& value : {Grouped(image_length), Grouped(flash_size)}) {
        const std::size_t at = text.find("%s", from);
        out.append(text.substr(from, at - from));
        out += value;
        from = at + 2;
    }
    out.append(text.substr(from));
    return out;
}

StartResult Upgrader::StartUpgrade() {
    // A selection left past the list (its chips have gone) opens nothing.
    if (state_.ChipLink.Connected == 0 || state_.SelectedDevice >= state_.DeviceCount) {
        view_.ShowMessage(StringId::DeviceNotConnected);
        return StartResult::NoChip;
    }
    if (state_.Image.ImageLength() == 0) {
        view_.ShowMessage(StringId::SelectFirmwareFirst);
        return StartResult::NoFirmware;
    }
    std::uint32_t idle = 0;
    if (!state_.UpgradeBusy.compare_exchange_strong(idle, 1)) {
        return StartResult::Busy;
    }

    std::lock_guard lock(mutex_);
    ReapLocked();
    auto worker = std::make_unique<Worker>();
    Worker* w = worker.get();
    try {
        w->thread = std::thread([this, w] {
            UpgradeWorker(state_, view_, *updater_);
            w->finished = true;
        });
    } catch (const std::system_error&) {
        state_.UpgradeBusy = 0;
        return StartResult::ThreadFailed;
    }
    workers_.push_back(std::move(worker));
    return StartResult::Started;
}

bool Upgrader::WorkerRunning() const {
    std::lock_guard lock(mutex_);
    for (const auto& w : workers_) {
        if (!w->finished) {
            return true;
        }
    }
    return false;
}

void Upgrader::Join() {
    // The list is taken over under the lock but joined outside it, so that WorkerRunning and
    // StartUpgrade do not block for the length of a run.
    std::list<std::unique_ptr<Worker>> workers;
    {
        std::lock_guard lock(mutex_);
        workers.swap(workers_);
    }
    for (auto& w : workers) {
        if (w->thread.joinable()) {
            w->thread.join();
        }
    }
}

// The caller holds mutex_. A finished worker has nothing left to do but return, so joining it
// under the lock is short.
void Upgrader::ReapLocked() {
    for (auto it = workers_.begin(); it != workers_.end();) {
        if ((*it)->finished) {
            (*it)->thread.join();
            it = workers_.erase(it);
        } else {
            ++it;
        }
    }
}

}  // namespace kestrun
