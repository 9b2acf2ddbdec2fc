// SPDX-License-Identifier: Apache-2.0
#include "app/close_signals.h"

#include <fcntl.h>
#include <unistd.h>
#include <QSocketNotifier>
#include <cerrno>

namespace kestrun {
namespace {

// The pipe's write end for the handler; -1 while no instance lives.
volatile std::sig_atomic_t g_write_fd = -1;
// A signal came and the window's thread has not taken it yet.
volatile std::sig_atomic_t g_pending = 0;

extern "C" void OnCloseSignal(int signal_number) {
    const int saved_errno = errno;
    const int fd = g_write_fd;
    if (fd >= 0) {
        g_pending = 1;
        const unsigned char byte = static_cast<unsigned char>(signal_number);
        // A full pipe already holds a wake-up: the byte may be dropped.
        const ssize_t written = write(fd, &byte, 1);
        (void)written;
    }
    errno = saved_errno;
}

}  // namespace

CloseSignals::CloseSignals(QWidget* window, std::initializer_list<int> numbers) : window_(window) {
    int fds[2];
    // A second instance, or one whose pipe fails, stays inert: its descriptors remain -1 and
    // previous_ empty, so its destructor leaves the first instance's handlers and pipe alone.
    // O_NONBLOCK keeps the handler from blocking on a full pipe and lets the loop in Drain end.
    if (g_write_fd >= 0 || pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) {
        return;
    }
    read_fd_ = fds[0];
    write_fd_ = fds[1];
    // Set before any handler is installed, so that the first signal already finds the pipe.
    g_write_fd = write_fd_;
    notifier_ = new QSocketNotifier(read_fd_, QSocketNotifier::Read, this);
    connect(notifier_, &QSocketNotifier::activated, this, &CloseSignals::Drain);

    struct sigaction action = {};
    action.sa_handler = OnCloseSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    active_ = true;
    for (int number : numbers) {
        struct sigaction before = {};
        if (sigaction(number, &action, &before) != 0) {
            active_ = false;
            continue;
        }
        previous_.emplace_back(number, before);
    }
}

CloseSignals::~CloseSignals() {
    for (const auto& [number, before] : previous_) {
        sigaction(number, &before, nullptr);
    }
    if (write_fd_ >= 0) {
        g_write_fd = -1;
        g_pending = 0;
        close(write_fd_);
        close(read_fd_);
    }
}

bool CloseSignals::Pending() {
    return g_pending != 0;
}

void CloseSignals::Drain() {
    // Cleared before the pipe is read: a signal after this point leaves a byte for the next
    // Drain.
    g_pending = 0;
    unsigned char bytes[16];
    bool received = false;
    while (read(read_fd_, bytes, sizeof bytes) > 0) {
        received = true;
    }
    if (received && window_) {
        window_->close();
    }
}

}  // namespace kestrun
