// SPDX-License-Identifier: Apache-2.0
#include "device/usb_location.h"

#include <gtest/gtest.h>

namespace kestrun {
namespace {

// Checks how a location text is split at USBROOT: the part before it names the controller, the USB
// numbers after it are the ports from the root hub down, and a text without a usable port gives no
// result.
TEST(UsbLocation, PortsFromTheRootHubDown) {
    struct Case {
        const char* location;
        const char* controller;
        std::vector<unsigned> ports;
    };
    // In the second case USB(2)#USB(3) gives {2, 3}, and the trailing USBMI(0) adds no port.
    const Case cases[] = {
        {"PCIROOT(0)#PCI(1400)#USBROOT(0)#USB(2)", "PCIROOT(0)#PCI(1400)", {2}},
        {"PCIROOT(0)#PCI(1400)#USBROOT(0)#USB(2)#USB(3)#USBMI(0)", "PCIROOT(0)#PCI(1400)", {2, 3}},
        {"ACPI(_SB_)#ACPI(PCI0)#ACPI(XHC_)#USBROOT(1)#USB(11)#USB(4)#USB(1)",
         "ACPI(_SB_)#ACPI(PCI0)#ACPI(XHC_)",
         {11, 4, 1}},
        {"USBROOT(0)#USB(7)", "", {7}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.location);
        const auto usb = ParseUsbLocation(c.location);
        ASSERT_TRUE(usb);
        EXPECT_EQ(usb->Controller, c.controller);
        EXPECT_EQ(usb->Ports, c.ports);
    }
    EXPECT_EQ(FormatPortPath(1, {2, 3}), "1-2.3");
    EXPECT_EQ(FormatPortPath(2, {11}), "2-11");
}

TEST(UsbLocation, TextsThatNameNoPort) {
    // Among the rejected texts are port 0, an empty last part after a good port, and a missing
    // closing bracket.
    for (const char* location :
         {"", "PCIROOT(0)#PCI(1400)", "PCIROOT(0)#PCI(1400)#USBROOT(0)",
          "PCIROOT(0)#USBROOT(0)#USB(x)", "PCIROOT(0)#USBROOT(0)#USB(0)",
          "PCIROOT(0)#USBROOT(0)#USB(2)#", "PCIROOT(0)#USBROOT(0)#HUB(2)", "USBROOT(0)#USB(2"}) {
        EXPECT_FALSE(ParseUsbLocation(location)) << location;
    }
}

}  // namespace
}  // namespace kestrun
