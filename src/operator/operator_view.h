// SPDX-License-Identifier: Apache-2.0
// What the operator window shows, as the operator layer sees it: the few things a window does
// for the behaviour in Operator. A window (Qt, Win32, a test's recording view) implements it
// with its own controls; it holds no behaviour of its own. Texts are UTF-8, colours RGB.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "upgrade/upgrade_view.h"

namespace kestrun {

// The refresh button's picture: chips listed (green square) or none (red square).
enum class RefreshIcon { Linked, Unlinked };

// The timers Operator asks the window for; each tick is forwarded to Operator::OnTimer.
enum class OperatorTimer {
    Elapsed,  // the elapsed-time display during a run (every 100 ms)
    Settle,   // looks again while the chips settle after a switch into upgrade mode
    RunEnd,   // waits for the worker thread of a run that has reported its end
};

// One line of the device list, in the order the list shows them.
struct DeviceLine {
    std::string text;  // "Device01 - Flash：2.0 MB"
    std::string path;  // the chip's interface path
    std::string port;  // its USB port path, empty when unknown
    friend bool operator==(const DeviceLine&, const DeviceLine&) = default;
};

// Every call but Post and Invoke comes on the window's thread (the one that created Operator
// and forwards its events).
class OperatorView {
  public:
    virtual ~OperatorView() = default;

    // Runs `task` on the window's thread later, in order; callable from any thread (a window
    // message, a queued call). Tasks still waiting when the window goes are dropped.
    virtual void Post(std::function<void()> task) = 0;
    // Runs `task` on the window's thread and returns when it has run; called from other
    // threads only (the upgrade worker). The window's thread never waits for the caller.
    virtual void Invoke(const std::function<void()>& task) = 0;

    // The device list: its lines (replacing all), and the line shown as selected (-1: none).
    virtual void SetDeviceLines(const std::vector<DeviceLine>& lines) = 0;
    virtual void SelectLine(int line) = 0;
    virtual void SetRefreshIcon(RefreshIcon icon) = 0;
    // Status pane 0 (whether chips are listed) or 1 (the elapsed time): text and colour; and
    // the text shown when the pointer rests on it (empty: none).
    virtual void SetStatusPane(int pane, const std::string& text, Rgb colour) = 0;
    virtual void SetStatusPaneTip(int pane, const std::string& text) = 0;
    // One of the seven command controls.
    virtual void EnableControl(Control control, bool enable) = 0;
    // The firmware path field.
    virtual void SetPathField(const std::string& text) = 0;

    // The log pane. AppendLog adds text (carrying its own line breaks) at the end in a colour;
    // with `scroll` the last line comes into view at the bottom of the pane, without it the
    // view stays where the operator reads.
    virtual void ClearLog() = 0;
    virtual void AppendLog(const std::string& text, Rgb colour, bool scroll) = 0;
    // True while the log pane has the keyboard focus.
    virtual bool LogHasFocus() const = 0;

    // The progress bar, 0 to 100.
    virtual void SetProgress(int position) = 0;
    virtual void Beep() = 0;
    // A message box, modal: returns once the operator has closed it. The window's thread may
    // serve other events (hot-plug, timers) meanwhile.
    virtual void ShowMessage(const std::string& text) = 0;
    // The notice that the window will close once the run has ended: shown without waiting,
    // taken away again by HideCloseNotice.
    virtual void ShowCloseNotice(const std::string& text) = 0;
    virtual void HideCloseNotice() = 0;

    // Starts `timer` with `period` between ticks (a timer that already runs with that period
    // goes on as it is); stopping a stopped timer is harmless.
    virtual void StartTimer(OperatorTimer timer, std::chrono::milliseconds period) = 0;
    virtual void StopTimer(OperatorTimer timer) = 0;

    // Ends the window (after a close request that had to wait for a run).
    virtual void Close() = 0;
    // True when a request to close the window has come and waits for the window's thread (a
    // stop signal): the operator layer then drops the arrivals and removals still waiting, whose
    // surveys would each keep the window's thread for their sleeps, so that the request is
    // handled once the survey under way has ended.
    virtual bool CloseRequested() const { return false; }
};

}  // namespace kestrun
