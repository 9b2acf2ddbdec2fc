// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "device/hid_bus.h"

struct udev;
struct udev_monitor;
struct udev_device;

namespace kestrun {

// The HID interfaces of this machine through Linux hidraw: interfaces are the /dev/hidrawN
// nodes that libudev lists in subsystem "hidraw", opened and driven with the hidraw ioctls
// (HIDIOCGRAWINFO for the attributes, HIDIOCSFEATURE and HIDIOCGFEATURE for feature reports).
// Hot-plug comes from a libudev monitor on the same subsystem, read by a thread of the bus that
// raises the events to the subscriptions.
//
// The bus may be used from more than one thread (the window's thread for hot-plug and the
// survey, the upgrade worker for reattach, the bus's own monitor thread): every libudev call is
// made under the bus's lock. An open device is a plain file descriptor and needs no lock of
// the bus.
class HidrawBus final : public HidBus {
  public:
    // Connects to libudev and starts the hot-plug monitor. Returns nullptr and a message in
    // `error` when libudev cannot be used at all. A monitor that cannot start is not an error:
    // the bus then works without hot-plug (Subscribe returns nothing).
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
    // The same descriptor, unparsed.
    std::optional<std::vector<std::uint8_t>> ReportDescriptorOf(const std::string& path) override;
    // The monitor's "add" becomes Arrival, "remove" becomes Removal, other actions are
    // dropped. A removal names the port and USB ids that the node had when it was last seen
    // (by an arrival, an enumeration or Describe).
    std::unique_ptr<HidSubscription> Subscribe(HidEventHub::Wake wake) override;
    std::string LastError() const override;
    // Names the nodes refused for lack of access since the last Enumerate and points at the
    // README's section on udev rules.
    std::string AccessHint(Language language) const override;

  private:
    HidrawBus(struct udev* udev, struct udev_monitor* monitor, int stop_fd);
    // The monitor thread: waits for the monitor's socket (or the stop descriptor) and raises
    // what it receives.
    void Watch();
    void ReceiveLocked(std::vector<HidEvent>& events);
    // What is known of a node now, remembered for its removal.
    HidInterfaceInfo RememberLocked(::udev_device* node, const std::string& path);
    // The udev device of a node (a new reference), or null. Called under the lock.
    udev_device* NodeDeviceLocked(const std::string& path);

    mutable std::mutex mutex_;
    struct udev* udev_;
    struct udev_monitor* monitor_;
    int stop_fd_;  // an eventfd that ends the monitor thread
    std::string last_error_;
    std::vector<std::string> denied_;  // refused for lack of access since the last Enumerate
    std::map<std::string, HidInterfaceInfo> seen_;  // the nodes present when last looked at
    HidEventHub events_;
    std::thread thread_;
};

// The message for a failed open of `path` with `error_number` (an errno value), in `language`
// (the system's reason itself comes as the C library gives it). A refused access names the
// node and points at the README's section on udev rules.
std::string HidrawOpenError(const std::string& path, int error_number,
                            Language language = CurrentLanguage());

}  // namespace kestrun
