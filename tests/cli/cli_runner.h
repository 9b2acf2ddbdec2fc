// SPDX-License-Identifier: Apache-2.0
// Runs the built kestrun-cli as a child process, with stdout and stderr captured to files of
// a scratch directory, for tests that check the program from the outside.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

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

    Result Wait() {
        Result result;
        int raw = 0;
        if (pid_ > 0 && waitpid(pid_, &raw, 0) == pid_) {
            result.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
        }
        pid_ = -1;
        result.out = Out();
        result.err = Err();
        return result;
    }

  private:
    std::filesystem::path out_, err_;
    pid_t pid_ = -1;
};

// A scratch directory per test, removed at its end.
class CliTest : public ::testing::Test {
  protected:
    void SetUp() override {
        std::string pattern = (std::filesystem::temp_directory_path() / "kestrun-cli-XXXXXX");
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        dir_ = pattern;
    }
    void TearDown() override { std::filesystem::remove_all(dir_); }

    std::filesystem::path Path(const std::string& name) const { return dir_ / name; }

    Result Run(std::vector<std::string> args, bool english = true,
               const std::vector<std::string>& wrapper = {}) {
        Child child(dir_, std::move(args), english, wrapper);
        EXPECT_TRUE(child.Started());
        return child.Wait();
    }

    std::filesystem::path dir_;
};

}  // namespace kestrun::testing
