// SPDX-License-Identifier: Apache-2.0
// Runs the built kestrun-cli as a child process, with stdout and stderr captured to files of
// a scratch directory, for tests that check the program from the outside.
#pragma once

#include <gtest/gtest.h>

#ifdef _WIN32
#include <windows.h>

#include <csignal>
#else
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "scratch.h"
#include "text/utf8_path.h"

#ifndef _WIN32
extern char** environ;
#endif

namespace kestrun::testing {

inline std::string ReadFile(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

inline void WriteFile(const std::filesystem::path& path, std::string_view bytes) {
    std::ofstream out(path, std::ios::binary);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// An exchange trace without the path each "set" and "get" line names, for tests that look
// at the exchanges of one chip.
inline std::string ReadTrace(const std::filesystem::path& path) {
    std::istringstream in(ReadFile(path));
    std::string out;
    for (std::string line; std::getline(in, line);) {
        if (line.starts_with("set ") || line.starts_with("get ")) {
            const auto second = line.find(' ', 4);
            if (second != std::string::npos) {
                line.erase(4, second - 3);
            }
        }
        out += line + "\n";
    }
    return out;
}

// Lines of `text`, without their line ends.
inline std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        lines.push_back(line);
    }
    return lines;
}

inline std::size_t Count(const std::string& text, std::string_view what) {
    std::size_t n = 0;
    for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) {
        ++n;
    }
    return n;
}

struct Result {
    int status = -1;  // exit status, or 128 + signal
    std::string out;
    std::string err;
};

#ifdef _WIN32
// One argument of a Windows command line, quoted as the C runtime splits it again.
inline std::wstring QuotedArgument(const std::wstring& arg) {
    if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring::npos) {
        return arg;
    }
    std::wstring quoted = L"\"";
    std::size_t backslashes = 0;
    for (const wchar_t c : arg) {
        if (c == L'\\') {
            ++backslashes;
            continue;
        }
        quoted.append(c == L'"' ? backslashes * 2 + 1 : backslashes, L'\\');
        backslashes = 0;
        quoted.push_back(c);
    }
    quoted.append(backslashes * 2, L'\\');
    return quoted + L"\"";
}

// A child kestrun-cli that runs while the test looks at its output. Windows: the arguments
// (UTF-8 here) reach it as UTF-16, and it runs in a console of its own (hidden; its output
// still goes to the files), through which Ctrl-C can be sent to it.
class Child {
  public:
    // No wrapper command on Windows: `wrapper` must be empty. With `stdout_handle` (an
    // inheritable handle) the output goes there instead of to the file.
    Child(const std::filesystem::path& dir, std::vector<std::string> args, bool english = true,
          const std::vector<std::string>& wrapper = {}, HANDLE stdout_handle = INVALID_HANDLE_VALUE)
        : out_(dir / "stdout"), err_(dir / "stderr") {
        EXPECT_TRUE(wrapper.empty());
        if (english) {
            args.insert(args.begin(), {"--lang", "en"});
        }
        const std::filesystem::path program = std::filesystem::absolute(KESTRUN_CLI_PATH);
        std::wstring command_line = QuotedArgument(program.wstring());
        for (const std::string& a : args) {
            const std::u8string utf8(a.begin(), a.end());
            command_line += L" " + QuotedArgument(std::filesystem::path(utf8).wstring());
        }
        SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
        const auto open = [&](const wchar_t* path, DWORD access, DWORD disposition) {
            return CreateFileW(path, access, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                               &inherit, disposition, FILE_ATTRIBUTE_NORMAL, nullptr);
        };
        HANDLE in = open(L"NUL", GENERIC_READ, OPEN_EXISTING);
        HANDLE out = stdout_handle != INVALID_HANDLE_VALUE
                         ? INVALID_HANDLE_VALUE
                         : open(out_.c_str(), GENERIC_WRITE, CREATE_ALWAYS);
        HANDLE err = open(err_.c_str(), GENERIC_WRITE, CREATE_ALWAYS);
        STARTUPINFOW startup{};
        startup.cb = sizeof startup;
        startup.dwFlags = STARTF_USESTDHANDLES;
        startup.hStdInput = in;
        startup.hStdOutput = stdout_handle != INVALID_HANDLE_VALUE ? stdout_handle : out;
        startup.hStdError = err;
        PROCESS_INFORMATION process{};
        startup.dwFlags |= STARTF_USESHOWWINDOW;
        startup.wShowWindow = SW_HIDE;
        if (CreateProcessW(program.c_str(), command_line.data(), nullptr, nullptr, TRUE,
                           CREATE_NEW_CONSOLE, nullptr, nullptr, &startup, &process)) {
            CloseHandle(process.hThread);
            process_ = process.hProcess;
            id_ = process.dwProcessId;
        }
        for (HANDLE h : {in, out, err}) {
            if (h != INVALID_HANDLE_VALUE) {
                CloseHandle(h);
            }
        }
    }
    ~Child() {
        if (process_ != nullptr) {
            TerminateProcess(process_, 1);
            Wait();
        }
    }
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    bool Started() const { return process_ != nullptr; }
    // Ctrl-C (SIGINT) through the child's console: this process joins it for the moment it
    // takes to send the event, ignoring the event itself. Other signals have no counterpart.
    void Signal(int signal) {
        ASSERT_EQ(signal, SIGINT);
        FreeConsole();
        ASSERT_TRUE(AttachConsole(id_)) << GetLastError();
        SetConsoleCtrlHandler(nullptr, TRUE);
        EXPECT_TRUE(GenerateConsoleCtrlEvent(CTRL_C_EVENT, 0)) << GetLastError();
        FreeConsole();
        SetConsoleCtrlHandler(nullptr, FALSE);
    }
    std::string Out() const { return ReadFile(out_); }
    std::string Err() const { return ReadFile(err_); }

    bool WaitForOutput(std::string_view text,
                       std::chrono::milliseconds limit = std::chrono::seconds(30)) const {
        const auto end = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < end) {
            if (Out().find(text) != std::string::npos) {
                return true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    }

    Result Wait() {
        Result result;
        if (process_ != nullptr) {
            DWORD code = 0;
            if (WaitForSingleObject(process_, INFINITE) == WAIT_OBJECT_0 &&
                GetExitCodeProcess(process_, &code)) {
                result.status = static_cast<int>(code);
            }
            CloseHandle(process_);
            process_ = nullptr;
        }
        result.out = Out();
        result.err = Err();
        return result;
    }

  private:
    std::filesystem::path out_, err_;
    HANDLE process_ = nullptr;
    DWORD id_ = 0;
};
#else
// A child kestrun-cli that runs while the test looks at its output.
class Child {
  public:
    // Runs kestrun-cli with `args`, in English unless `english` is false. A `wrapper` is a
    // command run in its place with the program and its arguments after it, such as
    // {"/bin/sh", "-c", "ulimit -f 8; exec \"$0\" \"$@\""}.
    Child(const std::filesystem::path& dir, std::vector<std::string> args, bool english = true,
          const std::vector<std::string>& wrapper = {})
        : out_(dir / "stdout"), err_(dir / "stderr") {
        if (english) {
            args.insert(args.begin(), {"--lang", "en"});
        }
        args.insert(args.begin(), KESTRUN_CLI_PATH);
        args.insert(args.begin(), wrapper.begin(), wrapper.end());
        std::vector<char*> argv;
        for (std::string& a : args) {
            argv.push_back(a.data());
        }
        argv.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, out_.c_str(),
                                         O_WRONLY | O_CREAT | O_TRUNC, 0644);
        posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, err_.c_str(),
                                         O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ) != 0) {
            pid_ = -1;
        }
        posix_spawn_file_actions_destroy(&actions);
    }
    ~Child() {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            Wait();
        }
    }

    bool Started() const { return pid_ > 0; }
    void Signal(int signal) { kill(pid_, signal); }
    std::string Out() const { return ReadFile(out_); }
    std::string Err() const { return ReadFile(err_); }

    // Waits (up to `limit`) until stdout holds `text`.
    bool WaitForOutput(std::string_view text,
                       std::chrono::milliseconds limit = std::chrono::seconds(30)) const {
        const auto end = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < end) {
            if (Out().find(text) != std::string::npos) {
                return true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    }

    // Waits (up to `limit`) until the program has ended: true when it has, and Wait returns at
    // once.
    bool WaitForExit(std::chrono::milliseconds limit) {
        const auto end = std::chrono::steady_clock::now() + limit;
        while (pid_ > 0 && std::chrono::steady_clock::now() < end) {
            int raw = 0;
            if (waitpid(pid_, &raw, WNOHANG) == pid_) {
                status_ = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
                pid_ = -1;
            } else {
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
        }
        return pid_ <= 0;
    }
    Result Wait() {
        Result result;
        int raw = 0;
        if (pid_ > 0 && waitpid(pid_, &raw, 0) == pid_) {
            status_ = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
        }
        pid_ = -1;
        result.status = status_;
        result.out = Out();
        result.err = Err();
        return result;
    }

  private:
    std::filesystem::path out_, err_;
    pid_t pid_ = -1;
    int status_ = -1;
};
#endif

// A file of a test's scratch directory, both as the program's argument (UTF-8) and as a path.
class ScratchFile {
  public:
    explicit ScratchFile(std::filesystem::path path) : path_(std::move(path)) {}
    operator std::string() const { return string(); }
    std::string string() const { return PathToUtf8(path_); }
    operator const std::filesystem::path&() const { return path_; }

  private:
    std::filesystem::path path_;
};

// A scratch directory per test, removed at its end.
class CliTest : public ::testing::Test {
  protected:
    void SetUp() override {
        dir_ = MakeScratchDir("kestrun-cli");
        ASSERT_FALSE(dir_.empty());
    }
    void TearDown() override { std::filesystem::remove_all(dir_); }

    ScratchFile Path(const std::string& name) const {
        return ScratchFile(dir_ / PathFromUtf8(name));
    }

    Result Run(std::vector<std::string> args, bool english = true,
               const std::vector<std::string>& wrapper = {}) {
        Child child(dir_, std::move(args), english, wrapper);
        EXPECT_TRUE(child.Started());
        return child.Wait();
    }

    std::filesystem::path dir_;
};

}  // namespace kestrun::testing
