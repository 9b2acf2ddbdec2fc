// SPDX-License-Identifier: Apache-2.0
#include "cli/output.h"

#ifdef _WIN32
#include <io.h>
#include <windows.h>
#else
#include <sys/ioctl.h>
#include <unistd.h>
#endif

#include <cerrno>
#include <cstdlib>
#include <string>
#include <system_error>

#include "text/strings.h"
#include "text/wide_text.h"

namespace kestrun::cli {

namespace {

constexpr int kBarCells = 30;

// The width of the terminal behind `file` in columns; 0 when it is not known.
std::size_t TerminalColumns(std::FILE* file) {
#ifdef _WIN32
    CONSOLE_SCREEN_BUFFER_INFO info;
    const auto handle = reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(file)));
    if (GetConsoleScreenBufferInfo(handle, &info)) {
        return static_cast<std::size_t>(info.srWindow.Right - info.srWindow.Left + 1);
    }
    return 0;
#else
    winsize size{};
    if (ioctl(fileno(file), TIOCGWINSZ, &size) == 0) {
        return size.ws_col;
    }
    return 0;
#endif
}

// How many columns `text` takes on a terminal: one per character, two for the wide ones of
// East Asian scripts and full-width forms (U+1100 and above, as the texts use them).
std::size_t Columns(std::string_view text, std::size_t* cut = nullptr, std::size_t limit = 0) {
    std::size_t columns = 0;
    for (std::size_t i = 0; i < text.size();) {
        const auto lead = static_cast<unsigned char>(text[i]);
        const std::size_t length = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
        const std::size_t wide = length >= 3 ? 2 : 1;
        if (cut != nullptr && columns + wide > limit) {
            *cut = i;
            return columns;
        }
        columns += wide;
        i += length;
    }
    if (cut != nullptr) {
        *cut = text.size();
    }
    return columns;
}

// `text` cut to at most `limit` columns, at a character's boundary.
std::string FitColumns(std::string text, std::size_t limit) {
    std::size_t cut = 0;
    Columns(text, &cut, limit);
    text.resize(cut);
    return text;
}

#ifdef _WIN32
// The console behind `file`, or nothing when it goes to a file or a pipe.
HANDLE ConsoleOf(std::FILE* file) {
    const auto handle = reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(file)));
    DWORD mode = 0;
    return handle != INVALID_HANDLE_VALUE && GetConsoleMode(handle, &mode) ? handle : nullptr;
}
#endif

// A terminal that takes the escape sequences of colours and of the bar. On Windows: a console
// in virtual-terminal mode (which the program asks for at start); an older console gets plain
// lines, as a file would.
bool IsTerminal(std::FILE* file) {
#ifdef _WIN32
    const HANDLE console = ConsoleOf(file);
    DWORD mode = 0;
    return console != nullptr && GetConsoleMode(console, &mode) &&
           (mode & ENABLE_VIRTUAL_TERMINAL_PROCESSING) != 0;
#else
    return isatty(fileno(file)) == 1;
#endif
}

// Writes UTF-8 text. A Windows console takes it as UTF-16: through the C runtime it would
// arrive byte by byte and be read in the console's code page.
// False when the text could not be written (errno tells why).
bool WriteText(std::FILE* file, std::string_view text) {
#ifdef _WIN32
    if (const HANDLE console = ConsoleOf(file)) {
        // WriteConsoleW goes past the C runtime's buffer, so text still waiting there must leave
        // first or it would appear after this text.
        std::fflush(file);
        const std::wstring wide = WideFromUtf8(text);
        DWORD written = 0;
        return WriteConsoleW(console, wide.data(), static_cast<DWORD>(wide.size()), &written,
                             nullptr) != 0;
    }
#endif
    // A short write counts as a failure; empty text succeeds, since 0 equals 0.
    return std::fwrite(text.data(), 1, text.size(), file) == text.size();
}

// Why the last write failed. On Windows a pipe whose reader has gone comes back from the C
// runtime as an invalid argument: it is the broken pipe that the system says it is.
int WriteError() {
#ifdef _WIN32
    if (const DWORD last = GetLastError(); last == ERROR_BROKEN_PIPE || last == ERROR_NO_DATA) {
        return EPIPE;
    }
#endif
    return errno;
}

// A variable that is set but empty counts as not set.
bool EnvSet(const char* name) {
    const char* value = std::getenv(name);
    return value != nullptr && value[0] != '\0';
}

// Drops a carriage return only when a line feed follows it in the same text; one that stands alone
// or comes last stays.
std::string UnixLineEnds(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') {
            continue;
        }
        out.push_back(text[i]);
    }
    return out;
}

// String 103 ("Time :  %M : %S") with minutes within the hour and seconds within the minute.
std::string FormatElapsed(long long seconds) {
    const std::string_view format = Text(StringId::ElapsedTimeFormat);
    std::string out;
    for (std::size_t i = 0; i < format.size(); ++i) {
        if (format[i] == '%' && i + 1 < format.size() &&
            (format[i + 1] == 'M' || format[i + 1] == 'S')) {
            // Whole hours are taken off the minutes and shown nowhere: 3725 seconds give 62 - 1 *
            // 60 = 2 minutes and 5 seconds, printed as 02 and 05.
            const long long value =
                format[i + 1] == 'M' ? seconds / 60 - seconds / 3600 * 60 : seconds % 60;
            char digits[24];
            std::snprintf(digits, sizeof digits, "%02lld", value);
            out += digits;
            // Steps over the letter after the percent sign; any other percent sequence is copied
            // as it stands.
            ++i;
        } else {
            out.push_back(format[i]);
        }
    }
    return out;
}

}  // namespace

OutputSettings ChooseOutput(bool json, bool no_colour, bool quiet) {
    OutputSettings settings;
    settings.json = json;
    settings.quiet = quiet;
    // Colour and bar stay false with JSON, so code that tests settings_.bar alone needs no JSON
    // check of its own.
    if (json) {
        return settings;
    }
    const char* term = std::getenv("TERM");
    const bool dumb = term != nullptr && std::string_view(term) == "dumb";
    // Colour depends on stdout and the bar on stderr, so redirecting only stdout to a file drops
    // the colours and keeps the bar.
    settings.colour = IsTerminal(stdout) && !dumb && !no_colour && !EnvSet("NO_COLOR");
    const char* colourterm = std::getenv("COLORTERM");
    settings.truecolour = colourterm != nullptr && (std::string_view(colourterm) == "truecolor" ||
                                                    std::string_view(colourterm) == "24bit");
    settings.bar = IsTerminal(stderr) && !dumb && !quiet;
    return settings;
}

std::string AnsiColour(Rgb colour, bool truecolour) {
    if (colour == kBlack) {
        return {};
    }
    if (truecolour) {
        return "\x1b[38;2;" + std::to_string(colour.r) + ";" + std::to_string(colour.g) + ";" +
               std::to_string(colour.b) + "m";
    }
    // The nearest of the basic colours by the channels that are lit.
    const int threshold = 96;
    // The basic colour codes start at 30 and add 1 for red, 2 for green and 4 for blue: channels
    // 200, 100, 0 give 30 + 1 + 2 = 33, yellow.
    const int code = 30 + (colour.r >= threshold ? 1 : 0) + (colour.g >= threshold ? 2 : 0) +
                     (colour.b >= threshold ? 4 : 0);
    // A colour with every channel below the threshold would come out as black, so it too keeps the
    // terminal's own foreground: 50, 50, 50 gives an empty string.
    return code == 30 ? std::string{} : "\x1b[" + std::to_string(code) + "m";
}

std::string HexColour(Rgb colour) {
    // Room for the hash sign, two digits for each of the three channels and the closing null.
    char text[8];
    std::snprintf(text, sizeof text, "#%02x%02x%02x", colour.r, colour.g, colour.b);
    return text;
}

Output::Output(OutputSettings settings, std::FILE* out, std::FILE* err)
    : settings_(settings),
      out_(out),
      err_(err),
      shared_terminal_(settings.bar && IsTerminal(out)) {}

// Counts from the next Log call on. A partial line already in held_line_ stays there until a later
// shown Log or EndRun writes it.
void Output::SetLogShown(bool shown) {
    std::lock_guard lock(mutex_);
    log_shown_ = shown;
}

std::string Output::ColouredLocked(std::string_view text, Rgb colour) const {
    if (!settings_.colour || text.empty()) {
        return std::string(text);
    }
    // An empty start means the terminal's own colour, so no reset sequence is added either.
    const std::string start = AnsiColour(colour, settings_.truecolour);
    if (start.empty()) {
        return std::string(text);
    }
    return start + std::string(text) + "\x1b[0m";
}

void Output::WriteLocked(std::string_view text) {
    if (out_failed_ || text.empty()) {
        return;
    }
    errno = 0;
#ifdef _WIN32
    SetLastError(ERROR_SUCCESS);
#endif
    if (!WriteText(out_, text)) {
        WriteFailedLocked(WriteError());
    }
}

void Output::FlushLocked() {
    if (out_failed_) {
        return;
    }
    errno = 0;
#ifdef _WIN32
    SetLastError(ERROR_SUCCESS);
#endif
    if (std::fflush(out_) != 0) {
        WriteFailedLocked(WriteError());
    }
}

void Output::WriteFailedLocked(int error) {
    // Set before anything else, so that later WriteLocked and FlushLocked calls return at once and
    // the failure is told a single time. The message goes out through NoteLocked on stderr, not
    // back through the failed stream.
    out_failed_ = true;
    lost_ = true;
    // An error of 0 means that the failed call left no reason in errno, as WriteConsoleW does; EIO
    // then stands in for it.
    lost_message_ = "kestrun-cli: cannot write to the standard output: " +
                    std::generic_category().message(error != 0 ? error : EIO) +
                    "; the rest of the output is dropped.";
    NoteLocked(lost_message_);
}

// Leaves out_failed_ alone, so stdout goes on. A later loss replaces the message of an earlier
// one.
void Output::Lost(std::string_view what) {
    std::lock_guard lock(mutex_);
    lost_ = true;
    lost_message_ = what;
    NoteLocked(what);
}

std::string Output::LostMessage() {
    std::lock_guard lock(mutex_);
    return lost_message_;
}

bool Output::OutputLost() {
    std::lock_guard lock(mutex_);
    // Pending text is pushed out first, so that a failure still hidden in the buffer is part of
    // the answer.
    FlushLocked();
    return lost_;
}

void Output::ReplayFailed(ErrorCode code, std::string message) {
    std::lock_guard lock(mutex_);
    if (!replay_failure_) {
        replay_failure_ = Failure{code, std::move(message)};
    }
}

std::optional<Output::Failure> Output::ReplayFailure() {
    std::lock_guard lock(mutex_);
    return replay_failure_;
}

void Output::Log(std::string_view text, Rgb colour) {
    std::lock_guard lock(mutex_);
    if (settings_.json) {
        nlohmann::ordered_json event{{"v", kJsonVersion},
                                     {"event", "log"},
                                     {"text", std::string(text)},
                                     {"colour", HexColour(colour)}};
        const std::string line =
            event.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace) + "\n";
        WriteLocked(line);
        FlushLocked();
        return;
    }
    if (!log_shown_) {
        if (bar_active_ && settings_.bar) {
            DrawBarLocked();
            FlushErrLocked();
        }
        return;
    }
    const std::string unix_text = UnixLineEnds(text);
    if (!shared_terminal_) {
        WriteLocked(ColouredLocked(unix_text, colour));
        if (!unix_text.empty()) {
            line_open_ = unix_text.back() != '\n';
        }
        FlushLocked();
        if (bar_active_ && settings_.bar) {
            DrawBarLocked();  // the phase may have changed
            FlushErrLocked();
        }
        return;
    }
    // On the bar's terminal a log line is written once it is complete, each of its parts in
    // its own colour.
    std::string_view rest = unix_text;
    for (auto nl = rest.find('\n'); nl != std::string_view::npos; nl = rest.find('\n')) {
        held_line_ += ColouredLocked(rest.substr(0, nl), colour);
        ClearBarLocked();
        WriteLocked(held_line_ + "\n");
        held_line_.clear();
        rest.remove_prefix(nl + 1);
    }
    held_line_ += ColouredLocked(rest, colour);
    FlushLocked();
    if (bar_active_) {
        DrawBarLocked();
        FlushErrLocked();
    }
}

void Output::SetPhase(std::string caption) {
    std::lock_guard lock(mutex_);
    phase_ = std::move(caption);
    if (!settings_.json && bar_active_ && settings_.bar) {
        DrawBarLocked();
        FlushErrLocked();
    }
}

void Output::Progress(int percent, std::string_view phase) {
    std::lock_guard lock(mutex_);
    // Only the number decides: a new phase at the same percentage sends no event. In text mode the
    // phase argument is unused, as the bar takes its caption from Log.
    if (percent == percent_) {
        return;
    }
    percent_ = percent;
    if (settings_.json) {
        const nlohmann::ordered_json event{{"v", kJsonVersion},
                                           {"event", "progress"},
                                           {"percent", percent},
                                           {"phase", std::string(phase)}};
        WriteLocked(event.dump() + "\n");
        FlushLocked();
    } else if (settings_.bar && bar_active_) {
        DrawBarLocked();
        FlushErrLocked();
    }
}

void Output::StartTimer() {
    std::lock_guard lock(mutex_);
    started_ = std::chrono::steady_clock::now();
    stopped_after_.reset();
    bar_active_ = true;
    // No real percentage equals -1, so the first Progress call counts as a change even at 0; the
    // bar shows it as 0 until then.
    percent_ = -1;
    phase_.clear();
    if (settings_.bar) {
        DrawBarLocked();
        FlushErrLocked();
    }
}

// Freezes the time without ending the bar, which can still be redrawn until EndRun. Does nothing
// before the first StartTimer.
void Output::StopTimer() {
    std::lock_guard lock(mutex_);
    if (started_) {
        stopped_after_ = std::chrono::steady_clock::now() - *started_;
    }
}

std::string Output::ElapsedLocked() const {
    if (!started_) {
        return FormatElapsed(0);
    }
    const auto elapsed =
        stopped_after_ ? *stopped_after_ : std::chrono::steady_clock::now() - *started_;
    return FormatElapsed(std::chrono::duration_cast<std::chrono::seconds>(elapsed).count());
}

void Output::Tick() {
    std::lock_guard lock(mutex_);
    // Compares the formatted time with the one last drawn, so frequent calls redraw the bar only
    // when the visible seconds change.
    if (settings_.bar && bar_active_ && ElapsedLocked() != last_elapsed_) {
        DrawBarLocked();
        FlushErrLocked();
    }
}

void Output::ClearBarLocked() {
    // Uses the size of the board on screen, so it must run before board_ changes. Three lines
    // leave the cursor on the third, so it moves up 2. A single line needs the other branch,
    // because terminals take a move of 0 as 1.
    if (bar_drawn_ && board_.size() > 1) {
        // Up to the board's first line, then everything below the cursor goes.
        WriteText(err_, "\r\x1b[" + std::to_string(board_.size() - 1) + "A\x1b[J");
        FlushErrLocked();
        bar_drawn_ = false;
    } else if (bar_drawn_) {
        WriteText(err_, "\r\x1b[2K");
        FlushErrLocked();
        bar_drawn_ = false;
    }
}

void Output::FlushErrLocked() {
    std::fflush(err_);
}

void Output::DrawBarLocked() {
    if (!settings_.bar) {
        return;
    }
    // A line as wide as the terminal would wrap, and the redraw would leave a stale row.
    const std::size_t width = TerminalColumns(err_);
    const std::size_t room = width > 1 ? width - 1 : 0;
    if (!board_.empty()) {
        // The cursor stays at the end of the last line, as it does behind the bar.
        std::string text = "\r\x1b[2K";
        for (std::size_t i = 0; i < board_.size(); ++i) {
            text +=
                (i == 0 ? "" : "\n\x1b[2K") + (room > 0 ? FitColumns(board_[i], room) : board_[i]);
        }
        WriteText(err_, text);
        bar_drawn_ = true;
        return;
    }
    const int percent = percent_ < 0 ? 0 : (percent_ > 100 ? 100 : percent_);
    std::string phase = phase_;
    if (Columns(phase) < 12) {
        phase.append(12 - Columns(phase), ' ');
    }
    last_elapsed_ = ElapsedLocked();
    char tail[24];
    std::snprintf(tail, sizeof tail, "] %3d%%  ", percent);
    // On a narrow terminal the bar gets shorter, down to nothing; the rest is cut.
    int cells = kBarCells;
    if (room > 0) {
        const std::size_t fixed = Columns(phase) + 2 + Columns(tail) + Columns(last_elapsed_);
        cells = room > fixed ? static_cast<int>(std::min<std::size_t>(room - fixed, kBarCells)) : 0;
    }
    std::string text = phase;
    if (cells >= 5) {
        const int filled = percent * cells / 100;
        text += " [";
        text.append(static_cast<std::size_t>(filled), '#');
        text.append(static_cast<std::size_t>(cells - filled), '.');
        text += tail;
    } else {
        char short_tail[16];
        std::snprintf(short_tail, sizeof short_tail, " %3d%%  ", percent);
        text += short_tail;
    }
    text += last_elapsed_;
    WriteText(err_, "\r\x1b[2K" + (room > 0 ? FitColumns(std::move(text), room) : text));
    bar_drawn_ = true;
}

void Output::Bell() {
    std::lock_guard lock(mutex_);
    if (settings_.bar) {
        WriteText(err_, "\a");
        FlushErrLocked();
    }
}

void Output::EndRun() {
    std::lock_guard lock(mutex_);
    if (settings_.json) {
        bar_active_ = false;
        return;
    }
    // On a shared terminal an unfinished line exists only in held_line_; otherwise it has already
    // been written and lacks just its line end.
    if (!held_line_.empty()) {
        ClearBarLocked();
        WriteLocked(held_line_ + "\n");
        held_line_.clear();
        FlushLocked();
    } else if (line_open_) {
        // The log's last line is ended before the result, as the window's log has it.
        WriteLocked("\n");
        FlushLocked();
    }
    line_open_ = false;
    if (settings_.bar && bar_active_) {
        // The bar stays behind as one finished line with its final state and time.
        DrawBarLocked();
        WriteText(err_, "\n");
        FlushErrLocked();
        // The finished line now belongs to the terminal's history; with the flag off, later
        // ClearBarLocked calls leave it there.
        bar_drawn_ = false;
    }
    // From here Progress and Tick draw nothing until the next StartTimer.
    bar_active_ = false;
}

void Output::Board(const std::vector<std::string>& lines) {
    std::lock_guard lock(mutex_);
    if (!settings_.bar || (bar_drawn_ && lines == board_)) {
        return;  // nothing to draw, or nothing new
    }
    ClearBarLocked();
    board_ = lines;
    if (!board_.empty()) {
        DrawBarLocked();
    }
    FlushErrLocked();
}

void Output::Line(std::string_view text, Rgb colour) {
    std::lock_guard lock(mutex_);
    if (settings_.json) {
        return;
    }
    // Read before ClearBarLocked resets the flag, so that a bar is put back only where one stood.
    const bool redraw = shared_terminal_ && bar_drawn_;
    if (redraw) {
        ClearBarLocked();
    }
    WriteLocked(ColouredLocked(text, colour) + "\n");
    FlushLocked();
    if (redraw) {
        DrawBarLocked();
        FlushErrLocked();
    }
}

void Output::Event(const nlohmann::ordered_json& event) {
    std::lock_guard lock(mutex_);
    if (!settings_.json) {
        return;
    }
    // ordered_json keeps insertion order, so the version comes first in the line. A "v" key in the
    // event itself would replace its value.
    nlohmann::ordered_json stamped{{"v", kJsonVersion}};
    for (const auto& [key, value] : event.items()) {
        stamped[key] = value;
    }
    WriteLocked(stamped.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace) +
                "\n");
    FlushLocked();
}

// Error and ErrorEvent each take the lock in turn, so output from another thread may fall between
// them. The mutex is not recursive, so this must not be called with it held. An exit of 0 or more
// is used as given; a negative one selects the code's own status.
int Output::Fail(ErrorCode code, std::string_view message, int exit) {
    Error(message);
    ErrorEvent(code, message, exit);
    return exit >= 0 ? exit : Info(code).exit;
}

void Output::ErrorEvent(ErrorCode code, std::string_view message, int exit) {
    Event({{"event", "error"},
           {"code", std::string(Info(code).name)},
           {"message", std::string(message)},
           {"exit", exit >= 0 ? exit : Info(code).exit}});
}

void Output::Note(std::string_view text) {
    std::lock_guard lock(mutex_);
    if (!settings_.quiet) {
        NoteLocked(text);
    }
}

void Output::Error(std::string_view text) {
    std::lock_guard lock(mutex_);
    NoteLocked(text);
}

void Output::NoteLocked(std::string_view text) {
    // The bar stands on stderr too, so it makes way for a note whether or not stdout shares the
    // terminal.
    const bool redraw = bar_drawn_;
    ClearBarLocked();
    WriteText(err_, std::string(text) + "\n");
    FlushErrLocked();
    if (redraw) {
        DrawBarLocked();
        FlushErrLocked();
    }
}

}  // namespace kestrun::cli
