// SPDX-License-Identifier: Apache-2.0
// The signals that end a program by default as a request to close the window, as its close box
// does: Ctrl-C (SIGINT) and Ctrl-\ (SIGQUIT) from the terminal that started it, SIGTERM from a
// service manager or a shutdown, SIGHUP from a closed terminal or a logout. The window's guard
// keeps it open until a run has ended, instead of the process ending in the middle of the run.
//
// The signal handler only notes the request and writes the signal's number into a pipe
// (async-signal-safe); a socket notifier reads it on the thread of this object, which closes the
// window there. Until then Pending() says that a request waits, so that work queued on that
// thread can give way to it.
#pragma once

#include <QObject>
#include <QPointer>
#include <QWidget>
#include <csignal>
#include <initializer_list>
#include <utility>
#include <vector>

class QSocketNotifier;

namespace kestrun {

class CloseSignals : public QObject {
    Q_OBJECT

  public:
    // Closes `window` on each of the signals `numbers` while this object lives; their previous
    // handling comes back when it is destroyed. One instance at a time.
    explicit CloseSignals(QWidget* window,
                          std::initializer_list<int> numbers = {SIGINT, SIGTERM, SIGHUP, SIGQUIT});
    ~CloseSignals() override;
    CloseSignals(const CloseSignals&) = delete;
    CloseSignals& operator=(const CloseSignals&) = delete;

    // False when the pipe or a handler could not be set up (the signals then keep their
    // default effect).
    bool Active() const { return active_; }
    // True from a signal's arrival until the window's thread has taken it (any instance).
    static bool Pending();

  private:
    void Drain();

    QPointer<QWidget> window_;
    int read_fd_ = -1;
    int write_fd_ = -1;
    QSocketNotifier* notifier_ = nullptr;
    std::vector<std::pair<int, struct sigaction>> previous_;
    bool active_ = false;
};

}  // namespace kestrun
