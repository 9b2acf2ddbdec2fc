// SPDX-License-Identifier: Apache-2.0
#include "device/port_locks.h"

namespace kestrun::line {

// An interface the bus cannot describe, or one without a port, may be used without a lock. While a
// port's lock is not held, each call tries it again, so a port refused earlier becomes usable once
// its holder lets go.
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
    const PortLock::Result result = lock.TryAcquire(bus_.PortLockId(port), bus_.PortLockSpace());
    if (result == PortLock::Result::Acquired) {
        told_.erase(port);
        refused_.erase(port);
        return true;
    }
    // A lock that cannot be taken protects nobody: the port is left alone as if held.
    const Refusal refusal{port, result == PortLock::Result::Busy,
                          result == PortLock::Result::Busy ? std::string{} : lock.Error()};
    refused_[port] = refusal;
    // The note is tested first: while none is set, the port is not marked as told, and a note set
    // later still hears of the next refusal.
    if (note_ && told_.insert(port).second) {
        note_(refusal);
    }
    return false;
}

const PortLocks::Refusal* PortLocks::RefusalOf(const std::string& port) const {
    const auto found = refused_.find(port);
    return found == refused_.end() ? nullptr : &found->second;
}

std::string PortLocks::Describe(const Refusal& refusal, Language language) {
    return FilledText(refusal.busy ? StringId::PortInUseNote : StringId::PortLockFailedNote,
                      language, {refusal.port, refusal.error});
}

}  // namespace kestrun::line
