// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "device/hid_bus.h"

struct udev;
struct udev_monitor;
struct udev_device;

namespace kestrun {

// The HID interfaces of this machine through Linux hidraw: interfaces are the /dev/hidrawN
// nodes that libudev lists in subsystem "hidraw", opened and driven with the hidraw ioctls
// (HIDIOCGRAWINFO for the attributes, HIDIOCSFEATURE and HIDIOCGFEATURE for feature reports).
// Hot-plug comes from a libudev monitor on the same subsystem.
//
// The bus may be used from more than one thread (the window's thread for hot-plug and the
// survey, the upgrade worker for reattach): every libudev call is made under the bus's lock.
// An open device is a plain file descriptor and needs no lock of the bus.
class HidrawBus final : public HidBus {
  public:
    // Connects to libudev and starts the hot-plug monitor. Returns nullptr and a message in
    // `error` when libudev cannot be used at all. A monitor that cannot start is not an error:
    // the bus then works without hot-plug (WatchFd() returns -1).
    static std::unique_ptr<HidrawBus> Create(std::string& error);
    ~HidrawBus() override;
    HidrawBus(const HidrawBus&) = delete;
    HidrawBus& operator=(const HidrawBus&) = delete;

    // The /dev/hidrawN nodes present now, ordered by N.
    std::vector<std::string> Enumerate() override;
    // Query opens read-only; read opens read-write (see the comment in Open).
    std::unique_ptr<HidDevice> Open(const std::string& path, OpenMode mode) override;
    // Vendor and product of the HID device above the node and the USB port path (the sysfs
    // name of the USB device, such as "1-2.3").
    std::optional<HidInterfaceInfo> Describe(const std::string& path) override;
    // From the report descriptor in the sysfs attribute "report_descriptor" of the HID device
    // above the node, which anyone may read without opening the node; only where sysfs has
    // none, from HIDIOCGRDESC on the node opened read-only.
    std::optional<DeclaredReports> DeclaredReportsOf(const std::string& path) override;
    int WatchFd() override;
    // Drains the monitor: "add" becomes Arrival, "remove" becomes Removal, other actions are
    // dropped. Never blocks.
    std::vector<HidEvent> TakeEvents() override;
    std::string LastError() const override;
    // Names the nodes refused for lack of access since the last Enumerate and points at the
    // README's section on udev rules.
    std::string AccessHint() const override;

  private:
    HidrawBus(struct udev* udev, struct udev_monitor* monitor);
    // The udev device of a node (a new reference), or null. Called under the lock.
    udev_device* NodeDeviceLocked(const std::string& path);

    mutable std::mutex mutex_;
    struct udev* udev_;
    struct udev_monitor* monitor_;
    std::string last_error_;
    std::vector<std::string> denied_;  // refused for lack of access since the last Enumerate
};

// The message for a failed open of `path` with `error_number` (an errno value). A refused
// access names the node and points at the README's section on udev rules.
std::string HidrawOpenError(const std::string& path, int error_number);

}  // namespace kestrun
