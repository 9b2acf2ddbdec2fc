// SPDX-License-Identifier: Apache-2.0
#include "device/port_locks.h"

namespace kestrun::line {

bool PortLocks::MayUse(const std::string& path) {
    const auto info = bus_.Describe(path);
    if (!info || info->PortPath.empty()) {
        return true;
    }
    const std::string& port = info->PortPath;
    PortLock& lock = held_[port];
    if (lock.Held()) {
        return true;
    }
    const PortLock::Result result = lock.TryAcquire(port, bus_.PortLockSpace());
    if (result == PortLock::Result::Acquired) {
        told_.erase(port);
        return true;
    }
    if (note_ && told_.insert(port).second) {
        note_(Refusal{port, result == PortLock::Result::Busy,
                      result == PortLock::Result::Busy ? std::string{} : lock.Error()});
    }
    // Without a lock file the port is still ours to drive, as before locks.
    return result == PortLock::Result::Failed;
}

std::string PortLocks::Describe(const Refusal& refusal, Language language) {
    return FilledText(refusal.busy ? StringId::PortInUseNote : StringId::PortLockFailedNote,
                      language, {refusal.port, refusal.error});
}

}  // namespace kestrun::line
