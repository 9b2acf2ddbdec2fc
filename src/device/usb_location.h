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

// The names of USB ports where the system tells a port by location paths (Windows). People,
// `--ports` and records get a short name such as "2-1.3", where 2 is the host controller's place
// in the sorted list of the machine's host controllers, never an order of discovery: two
// programs that see the same controllers give a port the same name. A port's lock goes by an
// identity made of the controller's own location path ("PCIROOT(0)#PCI(1400)/1.3"), the same
// in every program whatever controllers it has seen, and after a restart of the program.
class UsbPortNames {
  public:
    // The host controllers present, each by its location paths. Those not numbered yet are
    // numbered after the others, in sorted order; a number once given stays for the life of
    // the names.
    void AddControllers(const std::vector<std::vector<std::string>>& controllers);
    // Whether `controller` (UsbLocation::Controller) is numbered.
    bool Knows(std::string_view controller) const;

    struct Port {
        std::string name;
        std::string identity;
    };
    // The names of the port at `location`; a controller not numbered yet gets the next number.
    Port Name(const UsbLocation& location);
    // The identity of the port named `name`; nothing for a name of no numbered controller.
    std::optional<std::string> IdentityOf(std::string_view name) const;

  private:
    struct Controller {
        std::vector<std::string> paths;
        std::string identity;  // the path the identities of its ports begin with
    };
    const Controller* Find(std::string_view controller) const;
    std::vector<Controller> numbered_;  // controller N at N - 1
};

}  // namespace kestrun
