// SPDX-License-Identifier: Apache-2.0
#include "device/port_bus.h"

#include <algorithm>

namespace kestrun::line {

namespace {

// Narrows a bus to one USB port. Path calls compare the port the bus describes with the view's
// own, and hot-plug events are filtered when taken. An open refused here is remembered, which
// decides whether the error text comes from the view or the bus.
class PortSubscription final : public HidSubscription {
  public:
    PortSubscription(std::unique_ptr<HidSubscription> inner, std::string port)
        : inner_(std::move(inner)), port_(std::move(port)) {}

    std::vector<HidEvent> Take() override {
        std::vector<HidEvent> events = inner_->Take();
        // Other ports' events are dropped for good, so a wake can be followed by an empty result.
        std::erase_if(events, [this](const HidEvent& event) { return event.port != port_; });
        return events;
    }

  private:
    std::unique_ptr<HidSubscription> inner_;
    std::string port_;
};

}  // namespace

bool PortBus::OnPort(const std::string& path) {
    const auto info = bus_.Describe(path);
    // The match is exact: a view of "1-2" excludes "1-2.3". A path the bus cannot describe counts
    // as off the port.
    return info && info->PortPath == port_;
}

std::vector<std::string> PortBus::Enumerate() {
    std::vector<std::string> paths = bus_.Enumerate();
    std::erase_if(paths, [this](const std::string& path) { return !OnPort(path); });
    return paths;
}

std::unique_ptr<HidDevice> PortBus::Open(const std::string& path, OpenMode mode) {
    if (!OnPort(path)) {
        refused_ = true;
        refused_path_ = path;
        return nullptr;
    }
    // Cleared before the bus tries, so a failure there reports the bus's reason, not an older
    // refusal.
    refused_ = false;
    return bus_.Open(path, mode);
}

std::optional<HidInterfaceInfo> PortBus::Describe(const std::string& path) {
    auto info = bus_.Describe(path);
    if (!info || info->PortPath != port_) {
        return std::nullopt;
    }
    return info;
}

std::optional<DeclaredReports> PortBus::DeclaredReportsOf(const std::string& path) {
    return OnPort(path) ? bus_.DeclaredReportsOf(path) : std::nullopt;
}

bool PortBus::MayProbe(const std::string& path) {
    return OnPort(path) && bus_.MayProbe(path);
}

std::unique_ptr<HidSubscription> PortBus::Subscribe(HidEventHub::Wake wake) {
    std::unique_ptr<HidSubscription> inner = bus_.Subscribe(std::move(wake));
    // Take dereferences the inner subscription, so null is never wrapped.
    if (!inner) {
        return nullptr;
    }
    return std::make_unique<PortSubscription>(std::move(inner), port_);
}

std::string PortBus::LastError() const {
    if (refused_) {
        return refused_path_ + ": not on USB port " + port_;
    }
    return bus_.LastError();
}

}  // namespace kestrun::line
