// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "operator/operator_view.h"

namespace kestrun::testing {

// A window that keeps what it was told to show, and the test's thread as its window thread:
// Post and Invoke queue their tasks until the test runs them with Pump, as a window's message
// loop would, so that the worker's calls really cross threads.
class RecordingWindow final : public OperatorView {
  public:
    struct LogPart {
        std::string text;
        Rgb colour;
        bool scroll;
    };

    // The window thread's side.
    // Runs the tasks waiting now (not those queued meanwhile: a worker waiting in Invoke gets
    // one call through per Pump, so that a test sees each step); true when any ran.
    bool Pump() {
        std::deque<std::function<void()>> tasks;
        {
            std::lock_guard lock(mutex_);
            tasks.swap(tasks_);
        }
        for (auto& task : tasks) {
            task();
        }
        return !tasks.empty();
    }
    // Waits up to `time` for a task to be queued.
    void WaitForTask(std::chrono::milliseconds time) {
        std::unique_lock lock(mutex_);
        queued_.wait_for(lock, time, [this] { return !tasks_.empty(); });
    }

    // OperatorView
    void Post(std::function<void()> task) override {
        {
            std::lock_guard lock(mutex_);
            tasks_.push_back(std::move(task));
        }
        queued_.notify_all();
    }
    void Invoke(const std::function<void()>& task) override {
        std::mutex done_mutex;
        std::condition_variable done_changed;
        bool done = false;
        Post([&] {
            task();
            std::lock_guard lock(done_mutex);
            done = true;
            done_changed.notify_all();
        });
        std::unique_lock lock(done_mutex);
        done_changed.wait(lock, [&] { return done; });
    }
    void SetDeviceLines(const std::vector<DeviceLine>& lines) override {
        Lines = lines;
        Selected = -1;
    }
    void SelectLine(int line) override {
        Selected = line >= 0 && line < static_cast<int>(Lines.size()) ? line : -1;
    }
    void SetRefreshIcon(RefreshIcon icon) override { Icon = icon; }
    void SetStatusPane(int pane, const std::string& text, Rgb colour) override {
        Panes[pane] = {text, colour};
    }
    void SetStatusPaneTip(int pane, const std::string& text) override { PaneTips[pane] = text; }
    void EnableControl(Control control, bool enable) override {
        if (enable) {
            Disabled.erase(control);
        } else {
            Disabled.insert(control);
        }
        ++EnableCalls;
    }
    void SetPathField(const std::string& text) override { PathField = text; }
    void ClearLog() override { Log.clear(); }
    void AppendLog(const std::string& text, Rgb colour, bool scroll) override {
        Log.push_back({text, colour, scroll});
    }
    bool LogHasFocus() const override { return LogFocus; }
    void SetProgress(int position) override { Progress = position; }
    void Beep() override { ++Beeps; }
    // A message box is modal, but the window's thread serves its events while it is open:
    // WhileMessageShown, when set, is what happens meanwhile (a test's pumping of the tasks,
    // say); a box opened then is nested in this one.
    void ShowMessage(const std::string& text) override {
        Messages.push_back(text);
        if (WhileMessageShown) {
            WhileMessageShown(text);
        }
    }
    void ShowCloseNotice(const std::string& text) override { Notice = text; }
    void HideCloseNotice() override { Notice.clear(); }
    void StartTimer(OperatorTimer timer, std::chrono::milliseconds period) override {
        Timers[timer] = period;
    }
    void StopTimer(OperatorTimer timer) override { Timers.erase(timer); }
    void Close() override { Closed = true; }
    bool CloseRequested() const override { return CloseWaiting; }

    // The log as one text, and its parts as (text, colour).
    std::string LogText() const {
        std::string out;
        for (const LogPart& part : Log) {
            out += part.text;
        }
        return out;
    }
    std::vector<std::pair<std::string, Rgb>> Coloured() const {
        std::vector<std::pair<std::string, Rgb>> out;
        for (const LogPart& part : Log) {
            out.emplace_back(part.text, part.colour);
        }
        return out;
    }
    std::vector<std::string> LineTexts() const {
        std::vector<std::string> out;
        for (const DeviceLine& line : Lines) {
            out.push_back(line.text);
        }
        return out;
    }
    bool Enabled(Control control) const { return !Disabled.contains(control); }

    // What the window shows; only the window thread touches it.
    std::vector<DeviceLine> Lines;
    int Selected = -1;
    RefreshIcon Icon = RefreshIcon::Unlinked;
    std::map<int, std::pair<std::string, Rgb>> Panes;
    std::map<int, std::string> PaneTips;
    std::set<Control> Disabled;
    int EnableCalls = 0;
    std::string PathField;
    std::vector<LogPart> Log;
    bool LogFocus = false;
    int Progress = -1;
    int Beeps = 0;
    std::vector<std::string> Messages;
    std::function<void(const std::string&)> WhileMessageShown;
    std::string Notice;
    std::map<OperatorTimer, std::chrono::milliseconds> Timers;
    bool Closed = false;
    bool CloseWaiting = false;  // a stop signal waits for the window's thread

  private:
    std::mutex mutex_;
    std::condition_variable queued_;
    std::deque<std::function<void()>> tasks_;
};

}  // namespace kestrun::testing
