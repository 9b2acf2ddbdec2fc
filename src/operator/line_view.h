// SPDX-License-Identifier: Apache-2.0
// What the production view shows, as the line operator (LineOperator) sees it: a header with
// the firmware and the totals, one tile per USB port in a stable order, Start and Stop, the
// sounds of a run's end, a message box and the offer to close once the runs under way have
// ended. A window (Qt, Win32, a test's recording view) implements it with its own controls and
// holds no behaviour of its own; the words and colours of a tile come from the functions at the
// end, so that every window says the same. Texts are UTF-8, colours RGB.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "text/strings.h"
#include "upgrade/upgrade_view.h"

// windows.h defines Yield() (a call of 16-bit Windows) as nothing, which would empty
// LineCounts::Yield wherever it is included, before or after this header: it comes first, and
// the macro goes.
#ifdef _WIN32
#include <windows.h>
#undef Yield
#endif

namespace kestrun {

// Where a port stands.
enum class PortState {
    Idle,       // the line is not running: nothing is done on the port
    Waiting,    // waiting for a chip
    Switching,  // the chip switches into upgrade mode
    Running,    // a run is under way: PortTile::phase with PortTile::percent
    Passed,     // the last run succeeded; the next chip is waited for
    Failed,     // the last run failed in PortTile::phase; the next chip is waited for
    InUse,      // another program holds the port: its chip is left alone
};

// Finished runs.
struct LineCounts {
    int passed = 0;
    int failed = 0;

    int Units() const { return passed + failed; }
    // The passed runs in percent of all; nothing before the first run.
    std::optional<double> Yield() const;
    friend bool operator==(const LineCounts&, const LineCounts&) = default;
};

// One tile: a USB port of the line.
struct PortTile {
    std::string port;  // the USB port's name ("1-2", "sim-3")
    std::string chip;  // the chip line as the device list has it ("Device01 - Flash：512 KB"),
                       // of the chip seen last on the port; "" before one has been seen
    PortState state = PortState::Idle;
    // Running: the caption of the phase under way; Failed: of the phase that failed ("" when
    // the run failed before its first phase). Without the log's spacing ("Program").
    std::string phase;
    int percent = 0;     // Running: the progress bar, 0 to 100
    double seconds = 0;  // the elapsed time of the run under way, or of the last run
    LineCounts counts;   // the port's finished runs since the line started
    double units_per_hour = 0;
    bool has_log = false;  // LineOperator::LogOf gives the log of a run or a warning
    friend bool operator==(const PortTile&, const PortTile&) = default;
};

// The header of the view.
struct LineHeader {
    // The job's name, or the firmware's file name; "" while no firmware is loaded.
    std::string title;
    bool job = false;  // `title` is a job's name
    std::string hash;  // the first 12 hex digits of the firmware's SHA-256 ("" without one)
    LineCounts total;  // of every port since the line started
    double units_per_hour = 0;
    // Today's runs of the records store, when the line writes into one.
    std::optional<LineCounts> today;
    friend bool operator==(const LineHeader&, const LineHeader&) = default;
};

// The line as a whole.
enum class LineRun {
    Stopped,   // no station runs: Start starts the line
    Running,   // the stations upgrade the chips as they come: Stop stops the line
    Stopping,  // no new run starts; the runs under way go on to their end
};

// The controls of the view that the line operator enables and disables.
enum class LineControl { Start, Stop, SelectFirmware };

// A line of a run's log: its text (carrying its own line breaks) in its colour, as the
// single-chip window's log shows it.
struct LogLine {
    std::string text;
    Rgb colour;
    friend bool operator==(const LogLine&, const LogLine&) = default;
};

// Every call but Post comes on the window's thread (the one that created the LineOperator and
// forwards its events).
class LineView {
  public:
    virtual ~LineView() = default;

    // Runs `task` on the window's thread later, in order; callable from any thread. Tasks still
    // waiting when the window goes are dropped.
    virtual void Post(std::function<void()> task) = 0;

    virtual void SetHeader(const LineHeader& header) = 0;
    // Tile `index`, counted from 0 in the order the ports appeared; an index one past the last
    // adds a tile. Tiles are never taken away or reordered. Called only when the tile changed,
    // and for each tile at most once per refresh tick.
    virtual void SetTile(std::size_t index, const PortTile& tile) = 0;
    // What Start and Stop do now (their texts and which one has the keyboard's default).
    virtual void SetRun(LineRun run) = 0;
    virtual void EnableControl(LineControl control, bool enable) = 0;

    // A run on tile `index` has ended: the beep of the single-chip window on success, a sound
    // of its own on failure.
    virtual void RunEnded(std::size_t index, bool passed) = 0;
    // A message box, modal: returns once the operator has closed it.
    virtual void ShowMessage(const std::string& text) = 0;
    // After a second stop while runs are under way: `text` names the ports still running and
    // asks whether the window is to close once they have ended. Shown without waiting; the
    // operator's answer goes to LineOperator::OnCloseOffer. WithdrawCloseOffer takes it away
    // again (the runs have ended).
    virtual void OfferClose(const std::string& text) = 0;
    virtual void WithdrawCloseOffer() = 0;

    // The refresh timer: each tick goes to LineOperator::OnRefresh. Starting a running timer
    // with the same period leaves it as it is; stopping a stopped one is harmless.
    virtual void StartRefresh(std::chrono::milliseconds period) = 0;
    virtual void StopRefresh() = 0;

    // Ends the window (after a close that waited for the runs under way).
    virtual void Close() = 0;
};

// The words of a tile's state in `language`: "Waiting for a chip", "Program 42%",
// "Passed", "Failed: Program", "In use by another program".
std::string PortStateText(const PortTile& tile, Language language = CurrentLanguage());
// Its colour: success green when passed, failure red when failed or in use, black otherwise.
Rgb PortStateColour(PortState state);
// Counters on one line: "Passed 14  Failed 2  Yield 87.5%", with the units per hour after
// them: "Passed 14  Failed 2  Yield 87.5%  42/h".
std::string CountsText(const LineCounts& counts, Language language = CurrentLanguage());
std::string CountsText(const LineCounts& counts, double units_per_hour,
                       Language language = CurrentLanguage());
// The elapsed time as the single-chip window's status bar writes it.
std::string ElapsedText(double seconds, Language language = CurrentLanguage());

}  // namespace kestrun
