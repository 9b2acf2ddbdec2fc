// SPDX-License-Identifier: Apache-2.0
// What kestrun-cli writes: the upgrade log in the window's texts and colours and plain lines on
// stdout (or JSON events, one per line), notes and errors on stderr, and a one-line progress
// bar redrawn in place on stderr when that is a terminal.
#pragma once

#include <chrono>
#include <cstdio>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cli/error_codes.h"
#include "upgrade/upgrade_view.h"

namespace kestrun::cli {

// The version of the JSON output, in every object as "v".
inline constexpr int kJsonVersion = 1;

struct OutputSettings {
    bool json = false;        // JSON events on stdout instead of text
    bool colour = false;      // ANSI colours on stdout
    bool truecolour = false;  // 24-bit colours rather than the eight basic ones
    bool bar = false;         // a progress bar on stderr, redrawn in place
    bool quiet = false;       // no notes (errors stay)
};

// Text on a terminal gets colours; text into a pipe or file gets none. NO_COLOR (set and not
// empty) and `no_colour` turn colours off. The bar is drawn when stderr is a terminal, never
// with JSON or `quiet`.
OutputSettings ChooseOutput(bool json, bool no_colour, bool quiet);

// The ANSI sequence that starts `colour` (empty for black, which stays the terminal's own
// foreground colour so that it reads on dark and light backgrounds alike).
std::string AnsiColour(Rgb colour, bool truecolour);

// "#rrggbb".
std::string HexColour(Rgb colour);

// Safe to call from the upgrade worker and the main thread at the same time. Output that
// cannot be written (a closed pipe, a full disk) stops the output, never the run: the first
// failure is told on stderr and the rest of stdout is dropped.
class Output {
  public:
    explicit Output(OutputSettings settings, std::FILE* out = stdout, std::FILE* err = stderr);

    bool Json() const { return settings_.json; }

    // Whether upgrade log text is shown (text mode); the phase still reaches the bar.
    void SetLogShown(bool shown);

    // The upgrade log: the window's text in its colour. Text mode writes it with Unix line
    // ends; JSON mode sends a "log" event with the text as the window has it.
    void Log(std::string_view text, Rgb colour);
    // Progress bar position, 0 to 100, in the phase named by its JSON key ("erase"); a
    // "progress" event when it changes, in JSON mode.
    void Progress(int percent, std::string_view phase);
    // The caption of the phase under way ("Program"), for the bar.
    void SetPhase(std::string caption);
    // The elapsed time on the bar counts from StartTimer and stops at StopTimer.
    void StartTimer();
    void StopTimer();
    // Redraws the bar when the elapsed time shown has changed.
    void Tick();
    // The terminal bell (text mode on a terminal only).
    void Bell();
    // Ends a run's output: completes its last line and leaves the bar behind it.
    void EndRun();
    // Several runs at once: one line per station on stderr, redrawn in place where the bar
    // would be drawn (nothing otherwise). An empty board takes the lines away.
    void Board(const std::vector<std::string>& lines);

    // A line of text mode's stdout in a colour (nothing in JSON mode).
    void Line(std::string_view text, Rgb colour = kBlack);
    // A JSON event (JSON mode only), stamped with the format's version.
    void Event(const nlohmann::ordered_json& event);
    // An error: `message` on stderr, and in JSON mode an "error" event with its code, the
    // message and the exit status, which is returned (`exit` overrides the code's own).
    int Fail(ErrorCode code, std::string_view message, int exit = -1);
    // The "error" event alone (the message already told on stderr).
    void ErrorEvent(ErrorCode code, std::string_view message, int exit = -1);
    // A note on stderr, in both modes (not with `quiet`).
    void Note(std::string_view text);
    // An error or a warning on stderr, in every mode.
    void Error(std::string_view text);

    // Something the run writes (the trace) could not be written; `what` is told on stderr.
    void Lost(std::string_view what);
    // What Lost and a failed write to stdout told, for the closing "error" event.
    std::string LostMessage();
    // Whether stdout or something else the run writes could not be written.
    bool OutputLost();

    // A failure found besides the run's outcome, told on stderr already, for the closing
    // "error" event.
    struct Failure {
        ErrorCode code;
        std::string message;
    };
    // The replay did not hold (the first time is kept); ReplayFailure gives it.
    void ReplayFailed(ErrorCode code, std::string message);
    std::optional<Failure> ReplayFailure();

  private:
    void ClearBarLocked();
    void DrawBarLocked();
    void WriteLocked(std::string_view text);
    void FlushLocked();
    void WriteFailedLocked(int error);
    void NoteLocked(std::string_view text);
    std::string ColouredLocked(std::string_view text, Rgb colour) const;
    std::string ElapsedLocked() const;

    void FlushErrLocked();

    const OutputSettings settings_;
    std::FILE* const out_;
    std::FILE* const err_;
    // stdout shows on the terminal of the bar: a stdout line first takes the bar away, and a
    // log line is written only once complete, so that the bar never stands inside it.
    const bool shared_terminal_;

    std::mutex mutex_;
    bool out_failed_ = false;  // stdout could not be written: nothing more goes there
    bool lost_ = false;        // stdout or the trace could not be written
    std::string lost_message_;
    std::optional<Failure> replay_failure_;
    bool log_shown_ = true;
    bool line_open_ = false;  // the last log text written did not end its line
    std::string held_line_;   // shared terminal: the part of the current log line not yet written
    std::string phase_;       // the last phase caption, trimmed
    int percent_ = -1;
    std::vector<std::string> board_;  // the stations' lines, drawn instead of the bar
    bool bar_drawn_ = false;
    bool bar_active_ = false;
    std::optional<std::chrono::steady_clock::time_point> started_;
    std::optional<std::chrono::steady_clock::duration> stopped_after_;
    std::string last_elapsed_;
};

}  // namespace kestrun::cli
