// SPDX-License-Identifier: Apache-2.0
#include "cli/bus_session.h"

#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "device/bus_factory.h"
#include "device/clock.h"
#include "device/hid_rules.h"
#include "sim/sim_setup.h"

namespace kestrun::cli {

Interrupts::Interrupts() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGHUP);
    sigaddset(&set, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    fd_ = signalfd(-1, &set, SFD_NONBLOCK | SFD_CLOEXEC);
}

Interrupts::~Interrupts() {
    if (fd_ >= 0) {
        close(fd_);
    }
}

int Interrupts::Take() {
    int last = 0;
    signalfd_siginfo info;
    while (read(fd_, &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
        last = static_cast<int>(info.ssi_signo);
    }
    if (last != 0) {
        last_ = last;
    }
    return last;
}

const char* SignalName(int signal) {
    switch (signal) {
        case SIGINT:
            return "Ctrl-C";
        case SIGHUP:
            return "SIGHUP";
        case SIGTERM:
            return "SIGTERM";
        default:
            return "a signal";
    }
}

std::unique_ptr<BusSession> BusSession::Open(const GlobalOptions& options, Output& output,
                                             std::string& error, ErrorCode& code) {
    std::unique_ptr<BusSession> session(new BusSession);
    if (options.sim) {
        const auto setup = ParseSimSetup(*options.sim, error);
        if (!setup) {
            code = ErrorCode::SimSetting;
            return nullptr;
        }
        session->inner_ = WithHidRules(MakeSimBus(*setup, SystemClock::Instance(), true));
    } else {
        session->inner_ = WithHidRules(MakeHardwareBus(error));
        if (!session->inner_) {
            code = ErrorCode::NoBackend;
            return nullptr;
        }
    }
    session->bus_ = session->inner_.get();
    if (options.trace) {
        const std::string file = *options.trace;
        session->recorder_ =
            std::make_unique<TraceRecorder>(file, [&output, file](const std::string& reason) {
                output.Lost(
                    "kestrun-cli: cannot write the trace file; the run goes on without "
                    "it.\n" +
                    file + ": " + reason);
            });
        if (!session->recorder_->ok()) {
            error = "kestrun-cli: cannot write the trace file.\n" + file + ": " +
                    session->recorder_->OpenError();
            code = ErrorCode::TraceOpen;
            return nullptr;
        }
        session->tracing_ = std::make_unique<TracingBus>(*session->inner_, *session->recorder_);
        session->bus_ = session->tracing_.get();
    }
    return session;
}

BusSession::~BusSession() = default;

std::string FreshAccessHint(HidBus& bus, std::string& shown) {
    std::string hint = bus.AccessHint();
    if (hint.empty() || hint == shown) {
        return {};
    }
    shown = hint;
    return hint;
}

Wake WaitFor(Interrupts& interrupts, HidBus& bus, int done_fd,
             std::optional<std::chrono::steady_clock::time_point> deadline) {
    using namespace std::chrono;
    constexpr auto kLookInterval = milliseconds(500);
    const int watch_fd = bus.WatchFd();
    std::vector<pollfd> fds;
    fds.push_back({interrupts.Fd(), POLLIN, 0});
    if (watch_fd >= 0) {
        fds.push_back({watch_fd, POLLIN, 0});
    }
    if (done_fd >= 0) {
        fds.push_back({done_fd, POLLIN, 0});
    }
    for (;;) {
        const auto now = steady_clock::now();
        int timeout_ms = -1;
        if (deadline) {
            timeout_ms = *deadline <= now
                             ? 0
                             : static_cast<int>(ceil<milliseconds>(*deadline - now).count());
        }
        if (watch_fd < 0 && (timeout_ms < 0 || timeout_ms > kLookInterval.count())) {
            timeout_ms = static_cast<int>(kLookInterval.count());
        }
        const int n = poll(fds.data(), fds.size(), timeout_ms);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        Wake wake;
        if (n <= 0) {
            if (watch_fd < 0 && (!deadline || steady_clock::now() < *deadline)) {
                wake.hotplug = true;
            } else {
                wake.timeout = true;
            }
            return wake;
        }
        for (const pollfd& p : fds) {
            if ((p.revents & (POLLIN | POLLHUP | POLLERR)) == 0) {
                continue;
            }
            if (p.fd == interrupts.Fd()) {
                wake.interrupt = interrupts.Take();
            } else if (p.fd == watch_fd) {
                wake.hotplug = true;
            } else if (p.fd == done_fd) {
                wake.done = true;
            }
        }
        if (wake.interrupt || wake.hotplug || wake.done) {
            return wake;
        }
    }
}

}  // namespace kestrun::cli
