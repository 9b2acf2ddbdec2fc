// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <atomic>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "upgrade/pretreatment.h"
#include "upgrade/shared_state.h"
#include "upgrade/upgrade_view.h"

namespace kestrun {

// One upgrade run, start to end, on the calling thread: disables the seven controls, stores
// UpgradeStartTime, starts the elapsed-time timer, clears the log, logs the start line, opens
// the selected chip, then pretreatment (unless the chip needs none), erase, program and verify,
// and the result lines. An image longer than the chip's flash (as the survey read it; 0 is
// unread) is refused before anything is erased or written: the first phase fails. Ends with the
// timer stopped, the controls enabled, UpgradeBusy 0 and view.RunFinished(success). Returns 0.
int UpgradeWorker(SharedState& state, UpgradeView& view, const UpdaterImage& updater);

// The log line refusing an image of `image_length` bytes for a flash of `flash_size` bytes,
// both with thousands separators.
std::string FormatImageTooLarge(std::uint32_t image_length, std::uint32_t flash_size);

// The log line of a chip that `required` does not take (ChipNotForJob): "A7 13 0A" for
// identification bytes, several separated by " / ", sizes grouped by thousands.
std::string FormatChipNotForJob(const ChipId& id, std::uint32_t flash_size,
                                const ChipRequirement& required);

// What StartUpgrade did.
enum class StartResult {
    Started,       // a worker runs
    NoChip,        // message 127 shown
    NoFirmware,    // message 122 shown
    Busy,          // a run goes on; nothing shown
    ThreadFailed,  // the thread could not be created; nothing shown
};

// Starts upgrade runs on threads of their own and keeps the threads, so that the program can
// wait for the last one before it ends. The state and the view must outlive it.
class Upgrader {
  public:
    Upgrader(SharedState& state, UpgradeView& view, UpdaterImage updater = EmbeddedUpdater());
    // With an updater image shared with others (the stations of a line share one).
    Upgrader(SharedState& state, UpgradeView& view, std::shared_ptr<const UpdaterImage> updater);
    // Waits for the worker, if one runs.
    ~Upgrader();
    Upgrader(const Upgrader&) = delete;
    Upgrader& operator=(const Upgrader&) = delete;

    // The Start Upgrade button and the automatic upgrade: no chip found by the last survey, or
    // SelectedDevice past the chips it found -> message 127; no firmware loaded -> message 122; a
    // run going on -> nothing. Otherwise UpgradeBusy goes from 0 to 1 in one atomic step and
    // UpgradeWorker starts on a new thread; the call does not wait for it. Any thread may call it.
    StartResult StartUpgrade();

    // True from a successful StartUpgrade until its worker has returned.
    bool WorkerRunning() const;

    // Waits until every worker started has returned. Not to be called on a thread that carries
    // out the view's calls while a worker runs (the worker would wait for it).
    void Join();

    const UpdaterImage& Updater() const { return *updater_; }

  private:
    struct Worker {
        std::thread thread;
        std::atomic<bool> finished{false};
    };
    // Joins the workers that have returned.
    void ReapLocked();

    SharedState& state_;
    UpgradeView& view_;
    const std::shared_ptr<const UpdaterImage> updater_;
    mutable std::mutex mutex_;
    std::list<std::unique_ptr<Worker>> workers_;
};

}  // namespace kestrun
