// SPDX-License-Identifier: Apache-2.0
// A session whose trace cannot be written: simulated chips traced into /dev/full, where the
// system has one, and exchanges through its bus that the trace fails to write.
#pragma once

#include <memory>
#include <string>

#include "session/session.h"

namespace kestrun::testing {

inline constexpr char kFullDevice[] = "/dev/full";

// The session on `chips` simulated chips, or nullptr with `error` set.
inline std::unique_ptr<Session> SessionTracingIntoAFullDevice(int chips, Session::Error& error) {
    SessionOptions options;
    options.sim = "chips=" + std::to_string(chips);
    options.trace = kFullDevice;
    return Session::Open(options, error);
}

// Opens every interface of the session's bus once.
inline void OpenEveryInterface(Session& session) {
    for (const std::string& path : session.Bus().Enumerate()) {
        session.Bus().Open(path, OpenMode::Read);
    }
}

}  // namespace kestrun::testing
