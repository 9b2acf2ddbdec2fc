// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kestrun {

// Where a USB device sits, read from a Windows location path such as
// "PCIROOT(0)#PCI(1400)#USBROOT(0)#USB(2)#USB(3)#USBMI(0)": the host controller (the part
// before "#USBROOT") and the hub ports from the root hub down ({2, 3}); a function of a
// composite device ("USBMI") is not a port.
struct UsbLocation {
    std::string Controller;
    std::vector<unsigned> Ports;
};

// Nothing when the text names no USB port.
std::optional<UsbLocation> ParseUsbLocation(std::string_view location);

// The port path in the form Linux gives it ("1-2.3"): bus number, a dash, the ports joined by
// dots.
std::string FormatPortPath(unsigned bus, const std::vector<unsigned>& ports);

}  // namespace kestrun
