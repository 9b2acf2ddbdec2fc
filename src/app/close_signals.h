// SPDX-License-Identifier: Apache-2.0
// SIGTERM and SIGHUP (logout, shutdown, a closed terminal) as a request to close the window,
// as its close box does: the window's guard keeps it open until a run has ended, instead of
// the process ending in the middle of the run.
//
// The signal handler only writes the signal's number into a pipe (async-signal-safe); a
// socket notifier reads it on the thread of this object, which closes the window there.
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
    explicit CloseSignals(QWidget* window, std::initializer_list<int> numbers = {SIGTERM, SIGHUP});
    ~CloseSignals() override;
    CloseSignals(const CloseSignals&) = delete;
    CloseSignals& operator=(const CloseSignals&) = delete;

    // False when the pipe or a handler could not be set up (the signals then keep their
    // default effect).
    bool Active() const { return active_; }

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
