// SPDX-License-Identifier: Apache-2.0
// A simulated machine of one test's own. Its ports are locked where every program of this
// machine locks (the system's lock place, shared with other test runs at the same time), so
// its name is this process's own; the lock files of its ports go with it.
#pragma once

#ifdef _WIN32
#include <windows.h>
#else
#include <unistd.h>
#endif

#include <atomic>
#include <filesystem>
#include <string>
#include <system_error>

#include "device/port_lock.h"

namespace kestrun::testing {

class OwnMachine {
  public:
    explicit OwnMachine(const std::string& stem) : name_(stem + "-" + Unique()) {}
    ~OwnMachine() {
#ifndef _WIN32
        const line::LockPlace place = line::FindLockPlace();
        std::error_code error;
        const std::string prefix = "sim-" + name_ + "-port-";
        for (const auto& entry : std::filesystem::directory_iterator(place.dir, error)) {
            if (entry.path().filename().string().starts_with(prefix)) {
                std::filesystem::remove(entry.path(), error);
            }
        }
#endif
    }
    OwnMachine(const OwnMachine&) = delete;
    OwnMachine& operator=(const OwnMachine&) = delete;

    const std::string& Name() const {
        return name_;
    }
    // Its ports' lock space (HidBus::PortLockSpace).
    std::string Space() const {
        return "sim-" + name_;
    }
    // The --sim option of a program on this machine, with further `settings`.
    std::string Sim(const std::string& settings = {}) const {
        return "--sim=machine=" + name_ + (settings.empty() ? "" : "," + settings);
    }

  private:
    static std::string Unique() {
        static std::atomic<int> count{0};
#ifdef _WIN32
        const auto process = static_cast<unsigned long>(GetCurrentProcessId());
#else
        const auto process = static_cast<unsigned long>(getpid());
#endif
        return std::to_string(process) + "-" + std::to_string(++count);
    }

    std::string name_;
};

}  // namespace kestrun::testing
