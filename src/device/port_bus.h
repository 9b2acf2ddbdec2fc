// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <string>

#include "device/hid_bus.h"

namespace kestrun::line {

// The interfaces of one USB port of a bus, and nothing else: a station's view of the bus. A chip
// keeps its port across its restarts, so the view keeps showing it under each new path. Safe
// from several threads when the bus is.
class PortBus final : public HidBus {
  public:
    PortBus(HidBus& bus, std::string port) : bus_(bus), port_(std::move(port)) {}

    const std::string& Port() const { return port_; }
    // Whether `path` is present on this view's port.
    bool OnPort(const std::string& path);

    std::vector<std::string> Enumerate() override;
    // Nothing for an interface on another port (LastError says so).
    std::unique_ptr<HidDevice> Open(const std::string& path, OpenMode mode) override;
    std::optional<HidInterfaceInfo> Describe(const std::string& path) override;
    std::optional<DeclaredReports> DeclaredReportsOf(const std::string& path) override;
    bool MayProbe(const std::string& path) override;
    // The events of this port only; `wake` may also come for another port's events.
    std::unique_ptr<HidSubscription> Subscribe(HidEventHub::Wake wake) override;
    bool IsSimulated() const override { return bus_.IsSimulated(); }
    std::optional<std::string> PortLockSpace() const override { return bus_.PortLockSpace(); }
    std::string PortLockId(const std::string& port) override { return bus_.PortLockId(port); }
    std::string LastError() const override;
    std::string AccessHint(Language language) const override { return bus_.AccessHint(language); }

  private:
    HidBus& bus_;
    const std::string port_;
    bool refused_ = false;  // the last Open was refused for another port
    std::string refused_path_;
};

}  // namespace kestrun::line
