// SPDX-License-Identifier: Apache-2.0
// kestrun-cli on a terminal: what a person sees when stderr (and perhaps stdout) is a
// pseudo-terminal. The bytes written to it are played on a minimal screen that knows what the
// program uses: carriage return, line feed, "erase line" and colour sequences.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "cli_runner.h"

namespace kestrun::testing {
namespace {

const std::string kBlink = KESTRUN_EXAMPLES_DIR "/blink.hex";

// The lines left on a screen after `bytes`: the last one only if it holds something.
// Besides carriage return and line feed it knows "erase line", "cursor up" and "erase below"
// (the stations' lines); colour sequences leave no mark.
std::vector<std::string> Screen(const std::string& bytes) {
    std::vector<std::string> lines(1);
    std::size_t row = 0;
    std::size_t column = 0;
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        const char c = bytes[i];
        if (c == '\r') {
            column = 0;
        } else if (c == '\n') {
            if (++row == lines.size()) {
                lines.emplace_back();
            }
            column = 0;
        } else if (c == '\a') {
        } else if (c == '\x1b' && i + 1 < bytes.size() && bytes[i + 1] == '[') {
            std::size_t end = i + 2;
            while (end < bytes.size() && !(bytes[end] >= '@' && bytes[end] <= '~')) {
                ++end;
            }
            const std::string argument = bytes.substr(i + 2, end - i - 2);
            const char command = end < bytes.size() ? bytes[end] : '\0';
            if (command == 'K' && argument == "2") {
                lines[row].clear();
            } else if (command == 'A') {
                const std::size_t up = argument.empty() ? 1 : std::stoul(argument);
                row = up > row ? 0 : row - up;
            } else if (command == 'J' && argument.empty()) {
                lines[row].resize(std::min(lines[row].size(), column));
                lines.resize(row + 1);
            }
            i = end;
        } else {
            std::string& line = lines[row];
            if (column < line.size()) {
                line[column] = c;
            } else {
                line.resize(column, ' ');
                line.push_back(c);
            }
            ++column;
        }
    }
    while (!lines.empty() && lines.back().empty()) {
        lines.pop_back();
    }
    return lines;
}

struct TerminalRun {
    int status = -1;
    std::string terminal;  // every byte written to the terminal
    std::string out;       // stdout, when it went to a file
};

// Runs kestrun-cli with stderr on a pseudo-terminal, and stdout there too or into a file.
TerminalRun RunOnTerminal(const std::filesystem::path& dir, std::vector<std::string> args,
                          bool stdout_on_terminal, unsigned short columns = 0) {
    TerminalRun run;
    int master = -1, slave = -1;
    winsize size{};
    size.ws_row = 24;
    size.ws_col = columns;
    if (openpty(&master, &slave, nullptr, nullptr, columns > 0 ? &size : nullptr) != 0) {
        ADD_FAILURE() << "openpty";
        return run;
    }
    args.insert(args.begin(), {KESTRUN_CLI_PATH, "--lang", "en"});
    std::vector<char*> argv;
    for (std::string& a : args) {
        argv.push_back(a.data());
    }
    argv.push_back(nullptr);
    std::vector<std::string> env = {"TERM=xterm", "PATH=/usr/bin:/bin"};
    std::vector<char*> envp;
    for (std::string& e : env) {
        envp.push_back(e.data());
    }
    envp.push_back(nullptr);
    const auto out_file = dir / "stdout";
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    if (stdout_on_terminal) {
        posix_spawn_file_actions_adddup2(&actions, slave, STDOUT_FILENO);
    } else {
        posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, out_file.c_str(),
                                         O_WRONLY | O_CREAT | O_TRUNC, 0644);
    }
    posix_spawn_file_actions_adddup2(&actions, slave, STDERR_FILENO);
    posix_spawn_file_actions_addclose(&actions, master);
    pid_t pid = -1;
    const bool started =
        posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data()) == 0;
    posix_spawn_file_actions_destroy(&actions);
    close(slave);
    if (!started) {
        close(master);
        ADD_FAILURE() << "posix_spawn";
        return run;
    }
    // Read while the program runs, so that it never waits for room on the terminal.
    for (;;) {
        pollfd p{master, POLLIN, 0};
        if (poll(&p, 1, 100) > 0) {
            char buffer[4096];
            const ssize_t n = read(master, buffer, sizeof buffer);
            if (n > 0) {
                run.terminal.append(buffer, static_cast<std::size_t>(n));
                continue;
            }
            break;  // EIO: the program and its terminal are gone
        }
        int raw = 0;
        if (waitpid(pid, &raw, WNOHANG) == pid) {
            pid = -1;
            run.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
            // What is still buffered.
            char buffer[4096];
            for (ssize_t n; (n = read(master, buffer, sizeof buffer)) > 0;) {
                run.terminal.append(buffer, static_cast<std::size_t>(n));
            }
            break;
        }
    }
    if (pid > 0) {
        int raw = 0;
        waitpid(pid, &raw, 0);
        run.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
    }
    close(master);
    if (!stdout_on_terminal) {
        run.out = ReadFile(out_file);
    }
    return run;
}

bool IsBar(const std::string& line) {
    return line.find(" [") != std::string::npos && line.find("%  Time :") != std::string::npos;
}

std::size_t Bars(const std::vector<std::string>& lines) {
    std::size_t n = 0;
    for (const std::string& line : lines) {
        n += IsBar(line) ? 1 : 0;
    }
    return n;
}

using CliTerminalTest = CliTest;

// On a terminal of 40 columns no line that the bar or the stations draw reaches the last
// column (where it would wrap, and every redraw leave a stale row behind).
TEST_F(CliTerminalTest, TheBarAndTheStationLinesFitANarrowTerminal) {
    for (const auto& args :
         {std::vector<std::string>{"--sim=mode=updater", "flash", kBlink},
          std::vector<std::string>{"--sim=chips=2,mode=updater", "flash", kBlink, "--all"}}) {
        SCOPED_TRACE(args.back());
        const TerminalRun run = RunOnTerminal(dir_, args, false, 40);
        EXPECT_EQ(run.status, 0);
        std::size_t drawn = 0;
        std::size_t widest = 0;
        std::string line;
        const auto end_line = [&] {
            widest = std::max(widest, line.size());
            drawn += line.empty() ? 0 : 1;
            line.clear();
        };
        for (std::size_t i = 0; i < run.terminal.size(); ++i) {
            const char c = run.terminal[i];
            if (c == '\r' || c == '\n') {
                end_line();
            } else if (c == '\x1b') {
                while (
                    i < run.terminal.size() &&
                    !(run.terminal[i] >= '@' && run.terminal[i] <= '~' && run.terminal[i] != '[')) {
                    ++i;
                }
            } else if (c != '\a') {
                line.push_back(c);
            }
        }
        end_line();
        EXPECT_GT(drawn, 0u);
        EXPECT_LE(widest, 39u) << run.terminal;
    }
}

TEST_F(CliTerminalTest, TheBarIsDrawnOnStderrAndStaysAsOneFinishedLine) {
    // Into a file, stdout holds the plain log; the terminal shows the notes and the bar.
    const TerminalRun logged = RunOnTerminal(dir_, {"--sim=mode=updater", "flash", kBlink}, false);
    ASSERT_EQ(logged.status, 0) << logged.terminal;
    EXPECT_NE(logged.terminal.find("\r\x1b[2K"), std::string::npos) << "drawn in place";
    const auto screen = Screen(logged.terminal);
    ASSERT_EQ(screen.size(), 1u) << logged.terminal;
    EXPECT_TRUE(screen[0].starts_with("VERIFY       [##############################] 100%  Time :"))
        << screen[0];
    EXPECT_EQ(logged.out.find('\x1b'), std::string::npos);
    EXPECT_EQ(logged.out.find('\r'), std::string::npos);
    EXPECT_EQ(Bars(Lines(logged.out)), 0u);
    EXPECT_NE(logged.out.find(" - VERIFY   \t\t[DONE]\n"), std::string::npos) << logged.out;

    // Both on the terminal: the log's lines stay whole, the bar under them until it ends.
    const TerminalRun shared = RunOnTerminal(dir_, {"--sim=mode=updater", "flash", kBlink}, true);
    ASSERT_EQ(shared.status, 0) << shared.terminal;
    const auto lines = Screen(shared.terminal);
    ASSERT_EQ(lines.size(), 8u) << shared.terminal;
    EXPECT_EQ(lines[1], "Start the upgrade, Don't plug or unplug USB devices during the process:");
    EXPECT_EQ(lines[2], " - ERASE    \t\t[DONE]");
    EXPECT_EQ(lines[4], " - VERIFY   \t\t[DONE]");
    EXPECT_TRUE(lines[6].starts_with("* Turn off this tool")) << lines[6];
    EXPECT_TRUE(IsBar(lines[7])) << lines[7];
    EXPECT_EQ(Bars(lines), 1u);
}

TEST_F(CliTerminalTest, NoBarWithJsonOrQuietAndQuietKeepsOnlyErrors) {
    struct Case {
        std::vector<std::string> args;
        int status;
        std::vector<std::string> screen;  // the lines on the terminal
    };
    const std::vector<Case> cases = {
        // The notes stay on stderr; the events go to the file.
        {{"--json", "--sim=mode=updater", "watch", "--count", "1", kBlink},
         0,
         {"Waiting for chips; every single chip attached is upgraded. Ctrl-C stops."}},
        {{"-q", "--sim=mode=updater", "flash", kBlink}, 0, {}},
        {{"--quiet", "--sim=chips=0", "flash", kBlink}, 3, {"no supported chip found"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args[0] + " " + c.args[1]);
        const TerminalRun run = RunOnTerminal(dir_, c.args, false);
        EXPECT_EQ(run.status, c.status);
        EXPECT_EQ(Screen(run.terminal), c.screen) << run.terminal;
        EXPECT_EQ(run.terminal.find("\x1b[2K"), std::string::npos);
    }
}

TEST_F(CliTerminalTest, WatchLeavesTheFinishedBarBeforeEachResult) {
    const TerminalRun run =
        RunOnTerminal(dir_, {"-q", "--sim=mode=updater", "watch", "--count", "1", kBlink}, true);
    EXPECT_EQ(run.status, 0);
    const auto quiet = Screen(run.terminal);
    ASSERT_EQ(quiet.size(), 1u) << "-q hides the note and the bar: " << run.terminal;
    EXPECT_TRUE(quiet[0].starts_with("#1  sim-1  sim:hid0  OK  ")) << quiet[0];

    const TerminalRun shown =
        RunOnTerminal(dir_, {"--sim=mode=updater", "watch", "--count", "1", kBlink}, true);
    EXPECT_EQ(shown.status, 0);
    const auto lines = Screen(shown.terminal);
    ASSERT_EQ(lines.size(), 3u) << shown.terminal;
    EXPECT_TRUE(lines[0].starts_with("Waiting for chips")) << lines[0];
    EXPECT_TRUE(lines[1].starts_with("VERIFY       [####")) << lines[1];
    EXPECT_TRUE(lines[2].starts_with("#1  sim-1  sim:hid0  OK  ")) << lines[2];
}

TEST_F(CliTerminalTest, StationsShowOneLineEachUpdatedInPlaceAndTheResultsGoToStdout) {
    const TerminalRun run = RunOnTerminal(
        dir_, {"--sim=chips=3,mode=upgrade,latency=100,restarts=fast", "flash", kBlink, "--all"},
        false);
    ASSERT_EQ(run.status, 0) << run.terminal;
    // The last board before it was taken away (pretreatment makes the runs last a second or
    // so): one line per station, in port order.
    const std::string clear = "\x1b[2A\x1b[J";
    const auto last_clear = run.terminal.rfind(clear);
    ASSERT_NE(last_clear, std::string::npos) << run.terminal;
    const auto board = Screen(run.terminal.substr(0, last_clear));
    ASSERT_EQ(board.size(), 3u) << run.terminal;
    for (std::size_t i = 0; i < board.size(); ++i) {
        EXPECT_TRUE(board[i].starts_with("sim-" + std::to_string(i + 1) + " ")) << board[i];
        EXPECT_NE(board[i].find(" s"), std::string::npos) << board[i];  // the elapsed time
    }
    EXPECT_TRUE(Screen(run.terminal).empty()) << run.terminal;
    // stdout, a file, holds the result lines only.
    EXPECT_EQ(Lines(run.out).size(), 3u) << run.out;
    EXPECT_EQ(Count(run.out, "  OK  "), 3u) << run.out;
    EXPECT_EQ(run.out.find('\x1b'), std::string::npos);
}

}  // namespace
}  // namespace kestrun::testing
