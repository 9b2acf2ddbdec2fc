// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "text/strings.h"

namespace kestrun {

// A colour as red, green, blue.
struct Rgb {
    std::uint8_t r = 0, g = 0, b = 0;
    friend bool operator==(const Rgb&, const Rgb&) = default;
};

inline constexpr Rgb kBlack{0, 0, 0};
inline constexpr Rgb kFailureRed{225, 50, 25};
inline constexpr Rgb kSuccessGreen{0, 128, 0};
inline constexpr Rgb kRed{255, 0, 0};  // the "Disconnected" status only

// The window's command controls, by their ids.
enum class Control : int {
    SelectFirmware = 1000,
    DeviceList = 1002,
    Refresh = 1003,
    StartUpgrade = 1004,
    AutoUpgrade = 1008,
    Clear = 1009,
    ViewNotes = 1010,
};

// The seven controls the worker disables at its start and enables at its end, in this order.
inline constexpr std::array<Control, 7> kWorkerControls = {
    Control::SelectFirmware, Control::DeviceList, Control::StartUpgrade, Control::Refresh,
    Control::Clear,          Control::ViewNotes,  Control::AutoUpgrade,
};

// The four phases of a run, in their order.
enum class Phase { Pretreatment, Erase, Program, Verify };

// The stable English name of a phase for programs: "pretreatment", "erase", "program",
// "verify". Never translated.
std::string_view PhaseKey(Phase phase);
// The phase's caption in the log (" - Erase               ").
StringId PhaseCaption(Phase phase);

// Why a phase failed.
enum class RunFailure {
    Failed,          // the chip did not do what was asked, or did not answer
    ImageTooLarge,   // the image is longer than the chip's flash: refused before any change
    UpdaterStandIn,  // only the built-in stand-in updater, and the chip is not simulated
    BackupFailed,    // the installed image could not be saved first: refused before any change
    ChipNotForJob,   // the chip's identification bytes or flash are not the job's: no change
};

// The stable English code of a failure for programs: "upgrade_failed", "image_too_large",
// "updater_stand_in", "backup_failed", "chip_not_for_job". Never translated.
std::string_view FailureKey(RunFailure failure);

// How the upgrade reaches the outside. The window carries out each call on its own thread
// before it returns (a blocking queued call); the command line writes to the terminal. The
// worker calls everything but ShowMessage from its own thread.
class UpgradeView {
  public:
    virtual ~UpgradeView() = default;

    virtual void ClearLog() = 0;
    // Appends text (UTF-8, carrying its own line breaks) in a colour.
    virtual void AppendLog(const std::string& text, Rgb colour) = 0;
    // Progress bar position, 0 to 100.
    virtual void SetProgress(int position) = 0;
    virtual void EnableControl(Control control, bool enable) = 0;
    // The elapsed-time display: started right after the run's start time is stored.
    virtual void StartElapsedTimer() = 0;
    virtual void StopElapsedTimer() = 0;
    virtual void Beep() = 0;
    // A message box refusing a start (on the thread that asked for the start).
    virtual void ShowMessage(StringId text) = 0;
    // A phase began (right after its caption is logged), ended with its done mark, or failed
    // (right after its fail mark). At most one phase fails in a run, and none begins after it.
    virtual void PhaseBegan(Phase phase) { (void)phase; }
    virtual void PhaseEnded(Phase phase) { (void)phase; }
    virtual void PhaseFailed(Phase phase, RunFailure failure) {
        (void)phase;
        (void)failure;
    }
    // The chip chosen for the run could not be opened, for the bus's `reason` (HidBus::LastError);
    // the run goes on and fails at its first exchange.
    virtual void ChipOpenFailed(std::string_view reason) { (void)reason; }
    // The worker's very last call, after the controls are enabled again.
    virtual void RunFinished(bool success) { (void)success; }
};

}  // namespace kestrun
