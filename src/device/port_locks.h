// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <functional>
#include <map>
#include <set>
#include <string>

#include "device/hid_bus.h"
#include "device/port_lock.h"

namespace kestrun::line {

// The port locks of a program that surveys every chip on the bus (the window, `list`,
// `udev-rule`, the single-chip `flash` and `watch`): the lock of each USB port is taken the
// first time the program would touch a chip on it, and held until the program ends. A port
// that another program holds, or whose lock cannot be taken, is left alone, told once.
// Interfaces whose port is unknown are not locked. One thread at a time.
class PortLocks {
  public:
    // A port left alone: `busy`, another program holds it; otherwise its lock could not be
    // taken (`error` says why: a lock file that is a link, say).
    struct Refusal {
        std::string port;
        bool busy = false;
        std::string error;
    };
    // Told once per port, until its lock has been taken.
    using Note = std::function<void(const Refusal&)>;
    explicit PortLocks(HidBus& bus, Note note = {}) : bus_(bus), note_(std::move(note)) {}

    // Where refusals are told from now on (nothing: not told); the front end that drives the
    // chips sets it.
    void SetNote(Note note) { note_ = std::move(note); }

    // Whether the program may touch the interface at `path` (its port's lock is held now).
    bool MayUse(const std::string& path);
    // How the last try of `port`'s lock was refused; nothing when it was not (or not tried).
    const Refusal* RefusalOf(const std::string& port) const;

    // Where the locks are taken (the session found it before any chip was touched).
    void SetPlace(LockPlace place) { place_ = std::move(place); }
    // What to tell once of the place, in `language`: empty for the machine's place.
    std::string PlaceNote(Language language) const { return place_.Describe(language); }

    // The command line's words for `refusal`, in `language` (its notes are English).
    static std::string Describe(const Refusal& refusal, Language language = Language::English);

  private:
    HidBus& bus_;
    Note note_;
    std::map<std::string, PortLock> held_;
    std::map<std::string, Refusal> refused_;  // the ports refused at their last try
    std::set<std::string> told_;
    LockPlace place_;
};

}  // namespace kestrun::line
