// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <condition_variable>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "upgrade/upgrade_view.h"

namespace kestrun::testing {

// One call the upgrade made on its view, with its arguments.
struct ViewCall {
    enum class Kind {
        ClearLog,
        AppendLog,
        SetProgress,
        EnableControl,
        StartTimer,
        StopTimer,
        Beep,
        ShowMessage,
        RunFinished,
    };
    Kind kind;
    std::string text;    // AppendLog
    Rgb colour;          // AppendLog
    int value = 0;       // SetProgress
    Control control{};   // EnableControl
    bool flag = false;   // EnableControl (enable), RunFinished (success)
    StringId message{};  // ShowMessage
};

using LogLine = std::pair<std::string, Rgb>;

// A view that records every call in order. Safe to call from any thread. On request it holds
// the worker inside ClearLog until the test lets it go, so that a test can act while a run is
// certainly going on.
class RecordingView : public UpgradeView {
  public:
    void ClearLog() override {
        std::unique_lock lock(mutex_);
        calls_.push_back({ViewCall::Kind::ClearLog, {}, {}});
        if (hold_) {
            held_ = true;
            changed_.notify_all();
            changed_.wait(lock, [this] { return !hold_; });
        }
    }
    void AppendLog(const std::string& text, Rgb colour) override {
        Add({ViewCall::Kind::AppendLog, text, colour});
    }
    void SetProgress(int position) override {
        ViewCall call{ViewCall::Kind::SetProgress, {}, {}};
        call.value = position;
        Add(call);
    }
    void EnableControl(Control control, bool enable) override {
        ViewCall call{ViewCall::Kind::EnableControl, {}, {}};
        call.control = control;
        call.flag = enable;
        Add(call);
    }
    void StartElapsedTimer() override { Add({ViewCall::Kind::StartTimer, {}, {}}); }
    void StopElapsedTimer() override { Add({ViewCall::Kind::StopTimer, {}, {}}); }
    void Beep() override { Add({ViewCall::Kind::Beep, {}, {}}); }
    void ShowMessage(StringId text) override {
        ViewCall call{ViewCall::Kind::ShowMessage, {}, {}};
        call.message = text;
        Add(call);
    }
    void RunFinished(bool success) override {
        ViewCall call{ViewCall::Kind::RunFinished, {}, {}};
        call.flag = success;
        Add(call);
    }
    void PhaseBegan(Phase phase) override { AddPhase("began " + std::string(PhaseKey(phase))); }
    void PhaseEnded(Phase phase) override { AddPhase("ended " + std::string(PhaseKey(phase))); }
    void PhaseFailed(Phase phase, RunFailure failure) override {
        AddPhase("failed " + std::string(PhaseKey(phase)) + " " + std::string(FailureKey(failure)));
    }

    // What the run told of its phases, in order: "began erase", "ended erase",
    // "failed program upgrade_failed".
    std::vector<std::string> Phases() const {
        std::lock_guard lock(mutex_);
        return phases_;
    }

    // Makes the next ClearLog wait until Release().
    void Hold() {
        std::lock_guard lock(mutex_);
        hold_ = true;
        held_ = false;
    }
    // Waits until a worker waits in ClearLog.
    void WaitUntilHeld() {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [this] { return held_; });
    }
    void Release() {
        {
            std::lock_guard lock(mutex_);
            hold_ = false;
        }
        changed_.notify_all();
    }

    std::vector<ViewCall> Calls() const {
        std::lock_guard lock(mutex_);
        return calls_;
    }
    void Clear() {
        std::lock_guard lock(mutex_);
        calls_.clear();
        phases_.clear();
    }

    std::vector<ViewCall> Of(ViewCall::Kind kind) const {
        std::vector<ViewCall> out;
        for (const ViewCall& c : Calls()) {
            if (c.kind == kind) {
                out.push_back(c);
            }
        }
        return out;
    }
    std::size_t Count(ViewCall::Kind kind) const { return Of(kind).size(); }

    std::vector<LogLine> Log() const {
        std::vector<LogLine> out;
        for (const ViewCall& c : Of(ViewCall::Kind::AppendLog)) {
            out.emplace_back(c.text, c.colour);
        }
        return out;
    }
    std::string LogText() const {
        std::string out;
        for (const LogLine& line : Log()) {
            out += line.first;
        }
        return out;
    }
    std::vector<int> Bars() const {
        std::vector<int> out;
        for (const ViewCall& c : Of(ViewCall::Kind::SetProgress)) {
            out.push_back(c.value);
        }
        return out;
    }
    // The bar position when `text` was first logged (-1: no bar set before it or not logged).
    int BarWhenLogged(const std::string& text) const {
        int bar = -1;
        for (const ViewCall& c : Calls()) {
            if (c.kind == ViewCall::Kind::SetProgress) {
                bar = c.value;
            } else if (c.kind == ViewCall::Kind::AppendLog && c.text == text) {
                return bar;
            }
        }
        return -1;
    }

  private:
    void Add(ViewCall call) {
        std::lock_guard lock(mutex_);
        calls_.push_back(std::move(call));
    }
    void AddPhase(std::string text) {
        std::lock_guard lock(mutex_);
        phases_.push_back(std::move(text));
    }

    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::string> phases_;
    std::vector<ViewCall> calls_;
    bool hold_ = false;
    bool held_ = false;
};

}  // namespace kestrun::testing
