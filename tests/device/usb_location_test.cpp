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

// The names of ports and the identities of their locks from location paths: the controllers
// numbered in their sorted order whatever order they are listed or met in, so two programs
// give a port the same name, and the identity the controller's own location whatever number
// it has, in the PCI form of its location even for a port met by its ACPI form.
TEST(UsbPortNames, NamesFollowTheSortedControllersLocksTheirLocations) {
    const std::vector<std::vector<std::string>> controllers = {
        {"PCIROOT(0)#PCI(1400)", "ACPI(_SB_)#ACPI(PCI0)#ACPI(XHC_)"},
        {"PCIROOT(0)#PCI(0D00)", "ACPI(_SB_)#ACPI(PCI0)#ACPI(TXHC)"},
        {"PCIROOT(0)#PCI(1C00)#PCI(0000)"},
    };
    struct Case {
        const char* location;
        const char* name;
        const char* identity;
    };
    const std::vector<Case> cases = {
        {"PCIROOT(0)#PCI(0D00)#USBROOT(0)#USB(1)", "1-1", "PCIROOT(0)#PCI(0D00)/1"},
        {"PCIROOT(0)#PCI(1400)#USBROOT(0)#USB(2)#USB(3)#USBMI(0)", "2-2.3",
         "PCIROOT(0)#PCI(1400)/2.3"},
        {"ACPI(_SB_)#ACPI(PCI0)#ACPI(XHC_)#USBROOT(0)#USB(2)#USB(3)", "2-2.3",
         "PCIROOT(0)#PCI(1400)/2.3"},
        {"PCIROOT(0)#PCI(1C00)#PCI(0000)#USBROOT(0)#USB(4)#USB(11)", "3-4.11",
         "PCIROOT(0)#PCI(1C00)#PCI(0000)/4.11"},
    };
    UsbPortNames first;
    first.AddControllers(controllers);
    UsbPortNames second;
    second.AddControllers({controllers[2], controllers[0], controllers[1]});
    for (std::size_t i = 0; i < cases.size(); ++i) {
        for (UsbPortNames* names : {&first, &second}) {
            // The second program meets the ports in the reverse order.
            const Case& c = names == &first ? cases[i] : cases[cases.size() - 1 - i];
            SCOPED_TRACE(c.location);
            const auto location = ParseUsbLocation(c.location);
            ASSERT_TRUE(location);
            const UsbPortNames::Port port = names->Name(*location);
            EXPECT_EQ(port.name, c.name);
            EXPECT_EQ(port.identity, c.identity);
            EXPECT_EQ(names->IdentityOf(c.name), c.identity);
        }
    }

    // A controller that comes later (a dock) is numbered after the others: names given stay.
    first.AddControllers({{"PCIROOT(0)#PCI(0100)"}, controllers[0]});
    EXPECT_EQ(first.Name(*ParseUsbLocation("PCIROOT(0)#PCI(0100)#USBROOT(0)#USB(1)")).name, "4-1");
    EXPECT_EQ(first.Name(*ParseUsbLocation(cases[0].location)).name, "1-1");
    // A program that could not list the controllers numbers each as it meets it; the lock of
    // the port is the same.
    UsbPortNames unlisted;
    const UsbPortNames::Port met = unlisted.Name(*ParseUsbLocation(cases[1].location));
    EXPECT_EQ(met.name, "1-2.3");
    EXPECT_EQ(met.identity, cases[1].identity);
    EXPECT_TRUE(unlisted.Knows("PCIROOT(0)#PCI(1400)"));
    EXPECT_FALSE(unlisted.Knows("PCIROOT(0)#PCI(0D00)"));

    for (const char* name : {"", "1", "0-1", "5-1", "1-", "1-0", "1-2.", "x-1", "1-2..3", "-1"}) {
        EXPECT_FALSE(first.IdentityOf(name)) << name;
    }
}

}  // namespace
}  // namespace kestrun
