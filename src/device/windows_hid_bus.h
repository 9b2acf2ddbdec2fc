// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "device/hid_bus.h"
#include "device/usb_location.h"

namespace kestrun {

// The HID interfaces of this machine through the Windows HID class driver: interfaces are the
// device interfaces of the HID class that SetupDi lists as present, opened with CreateFileW and
// driven with HidD_GetAttributes, HidD_SetFeature and HidD_GetFeature.
//
// Paths are the interface paths in UTF-8 and lower case (Windows compares them without case,
// and a notification may spell a path in another case than the enumeration).
//
// Hot-plug: a thread of the bus owns a message-only window registered for device-interface
// notifications of the HID class (RegisterDeviceNotificationW); its arrivals and removals are
// raised to the subscriptions from that thread. A removal names the port and USB ids that the
// interface had when it was last seen (by its arrival or Describe).
//
// Safe to use from several threads: the bus's own state is under its lock; an open device is a
// handle of its own.
class WindowsHidBus final : public HidBus {
  public:
    // Never fails for lack of hot-plug: a bus whose notification window cannot be made works
    // without it (NotificationsRegistered() is false then).
    static std::unique_ptr<WindowsHidBus> Create(std::string& error);
    ~WindowsHidBus() override;
    WindowsHidBus(const WindowsHidBus&) = delete;
    WindowsHidBus& operator=(const WindowsHidBus&) = delete;

    // The present HID interfaces in SetupDi's order.
    std::vector<std::string> Enumerate() override;
    // Query opens without access rights (enough for the attributes, and allowed on keyboards
    // and mice, which the system keeps to itself); read opens for reading and writing.
    std::unique_ptr<HidDevice> Open(const std::string& path, OpenMode mode) override;
    // Vendor and product from the attributes; the USB port path from the location path of the
    // nearest device above the interface that has one (empty when none does), its host
    // controller numbered as UsbPortNames says.
    std::optional<HidInterfaceInfo> Describe(const std::string& path) override;
    // The identity of the port from its controller's location path (UsbPortNames).
    std::string PortLockId(const std::string& port) override;
    // The feature reports as the system parsed them from the report descriptor (the preparsed
    // data): each report id with a feature report, and its data bytes summed from the fields
    // the system lists. Nothing when the interface cannot be opened or has no preparsed data.
    std::optional<DeclaredReports> DeclaredReportsOf(const std::string& path) override;
    // Nothing when the notification window could not be registered.
    std::unique_ptr<HidSubscription> Subscribe(HidEventHub::Wake wake) override;
    std::string LastError() const override;

    // Whether the notification window was registered for HID interface arrivals and removals.
    bool NotificationsRegistered() const;

    // Called on the bus's thread by its notification window.
    void OnDeviceChange(bool arrival, const std::string& path);

  private:
    WindowsHidBus() = default;
    void RunNotifications();
    std::string PortPathLocked(const std::string& path);

    mutable std::mutex mutex_;
    std::string last_error_;
    HidEventHub events_;
    std::map<std::string, HidInterfaceInfo> seen_;  // interfaces described, for their removal
    UsbPortNames names_;                            // the host controllers numbered so far

    std::thread thread_;
    void* window_ = nullptr;  // HWND of the notification window, under the lock
    bool registered_ = false;
    bool started_ = false;  // the thread has made (or failed to make) its window
    std::condition_variable started_cv_;
};

// The message for a failed open of `path` with Win32 error `code`.
std::string WindowsOpenError(const std::string& path, unsigned long code);

// A path as this bus spells it: ASCII letters in lower case.
std::string NormalisedInterfacePath(std::string path);

}  // namespace kestrun
