// SPDX-License-Identifier: Apache-2.0
#include "cli/upgrade_common.h"

#include <algorithm>
#include <cstdio>

#include "cli/cli.h"
#include "image/firmware_loader.h"
#include "text/strings.h"
#include "text/utf8_path.h"

namespace kestrun::cli {

std::optional<int> LoadForUpgrade(const std::string& path, ImageStore& store, Output& output) {
    const LoadResult result = LoadFirmware(PathFromUtf8(path), store);
    if (result.status != LoadStatus::Ok) {
        std::string message = result.message;
        while (!message.empty() && message.back() == '\n') {
            message.pop_back();
        }
        output.Note(message);
        return kExitFirmwareFile;
    }
    if (store.ImageLength() == 0) {
        output.Note(Text(StringId::SelectFirmwareFirst));
        return kExitFirmwareFile;
    }
    return std::nullopt;
}

std::optional<UpdaterImage> ChooseUpdater(const GlobalOptions& global, Output& output) {
    if (!global.updater) {
        return EmbeddedUpdater();
    }
    std::string error;
    std::optional<UpdaterImage> updater = ReadUpdaterImage(PathFromUtf8(*global.updater), error);
    if (!updater) {
        output.Note(error);
    }
    return updater;
}

UpgradeRig::UpgradeRig(std::unique_ptr<Wakeups> wake, std::unique_ptr<Interrupts> ctrl_c,
                       std::unique_ptr<BusSession> bus_session, ImageStore image, Output& output,
                       UpdaterImage updater)
    : wakeups(std::move(wake)),
      interrupts(std::move(ctrl_c)),
      session(std::move(bus_session)),
      state(session->Bus(), SystemClock::Instance()),
      view(output, *wakeups),
      upgrader(state, view, std::move(updater)) {
    state.Image = std::move(image);
    session->Subscribe(*wakeups);
}

Wake UpgradeRig::WaitFor(std::optional<std::chrono::steady_clock::time_point> deadline) {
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
    std::optional<UpdaterImage> updater = ChooseUpdater(global, output);
    if (!updater) {
        status = kExitFirmwareFile;
        return nullptr;
    }
    // Ctrl-C must be blocked before the bus starts a thread of its own.
    auto wakeups = std::make_unique<Wakeups>();
    auto interrupts = std::make_unique<Interrupts>(*wakeups);
    auto session = BusSession::Open(global, output, status);
    if (!session) {
        return nullptr;
    }
    return std::make_unique<UpgradeRig>(std::move(wakeups), std::move(interrupts),
                                        std::move(session), std::move(image), output,
                                        std::move(*updater));
}

ModeSwitchFollower::Note NotesTo(Output& output) {
    // The CLI's own notes are English, whatever the language of the window's texts.
    return [&output](const std::string& text) { output.Note(text); };
}

SearchOutcome SearchChips(UpgradeRig& rig, Output& output,
                          std::optional<std::chrono::steady_clock::time_point> wait_until,
                          SurveyResult& result) {
    using Clock = std::chrono::steady_clock;
    SharedState& state = rig.state;
    HidBus& bus = state.ChipLink.Bus();
    ModeSwitchFollower follower(NotesTo(output));
    bool told_waiting = false;
    std::string hint_shown;
    result = DeviceSurvey(state);
    follower.Surveyed(state, result.lines.size(), Clock::now());
    for (;;) {
        const auto now = Clock::now();
        std::optional<Clock::time_point> deadline;
        switch (follower.Check(now)) {
            case ModeSwitchFollower::Status::GaveUp:
                return SearchOutcome::NoChip;
            case ModeSwitchFollower::Status::Following:
                deadline = follower.Deadline();
                break;
            case ModeSwitchFollower::Status::Settled:
                if (result.count != 0) {
                    return SearchOutcome::Ready;
                }
                if (const std::string hint = FreshAccessHint(bus, hint_shown); !hint.empty()) {
                    output.Note(hint);
                }
                if (!wait_until || now >= *wait_until) {
                    output.Note(Text(StringId::DeviceNotConnected));
                    return SearchOutcome::NoChip;
                }
                if (!told_waiting) {
                    output.Note("Waiting for a chip...");
                    told_waiting = true;
                }
                deadline = wait_until;
                break;
        }

        const Wake wake = rig.WaitFor(deadline);
        if (wake.interrupt) {
            return SearchOutcome::Interrupted;
        }
        if (wake.hotplug) {
            (void)rig.TakeEvents();
            result = DeviceSurvey(state);
            follower.Surveyed(state, result.lines.size(), Clock::now());
        }
    }
}

bool UpgradeInterrupts::Pressed() {
    const auto now = std::chrono::steady_clock::now();
    if (last_ && now - *last_ <= kSecondPressWindow) {
        output_.Note("Stopped during the upgrade: the chip may be left without working firmware.");
        return true;
    }
    last_ = now;
    output_.Note(
        "Stopping now can leave the chip without working firmware; the upgrade goes on. Press "
        "Ctrl-C again within 3 seconds to stop anyway.");
    return false;
}

}  // namespace kestrun::cli
