// SPDX-License-Identifier: Apache-2.0
#include "device/usb_location.h"

#include <charconv>

namespace kestrun {

namespace {

// "NAME(ARG)" split into its name and argument; nothing for another shape.
std::optional<std::pair<std::string_view, std::string_view>> Node(std::string_view text) {
    // A missing parenthesis is tested before text.back(), which must not be called on empty text.
    // The closing one guarantees at least open + 2 characters, so the length below cannot wrap:
    // "USB(2)" gives "USB" and "2".
    const auto open = text.find('(');
    if (open == std::string_view::npos || open == 0 || text.back() != ')') {
        return std::nullopt;
    }
    return std::pair{text.substr(0, open), text.substr(open + 1, text.size() - open - 2)};
}

}  // namespace

std::optional<UsbLocation> ParseUsbLocation(std::string_view location) {
    UsbLocation result;
    bool in_usb = false;
    std::size_t start = 0;
    // The bound is inclusive so that empty text or a trailing '#' yields an empty part, which Node
    // rejects. After the last part, start is size + 1 and the loop ends.
    while (start <= location.size()) {
        auto end = location.find('#', start);
        if (end == std::string_view::npos) {
            end = location.size();
        }
        const std::string_view part = location.substr(start, end - start);
        const auto node = Node(part);
        if (!node) {
            return std::nullopt;
        }
        if (!in_usb) {
            if (node->first == "USBROOT") {
                in_usb = true;
                // Drops the '#' before USBROOT: "PCIROOT(0)#PCI(1400)#USBROOT(0)" has start 21 and
                // keeps the first 20 characters.
                result.Controller = std::string(location.substr(0, start == 0 ? 0 : start - 1));
            }
        } else if (node->first == "USB") {
            unsigned port = 0;
            const auto [ptr, error] = std::from_chars(
                node->second.data(), node->second.data() + node->second.size(), port);
            // The whole argument must be a decimal number above 0, so "2x", "" and "0" reject the
            // location.
            if (error != std::errc{} || ptr != node->second.data() + node->second.size() ||
                port == 0) {
                return std::nullopt;
            }
            result.Ports.push_back(port);
        } else if (node->first != "USBMI") {
            return std::nullopt;
        }
        start = end + 1;
    }
    // Reached without ports when there was no USBROOT or when the path ends at the root hub.
    if (result.Ports.empty()) {
        return std::nullopt;
    }
    return result;
}

std::string FormatPortPath(unsigned bus, const std::vector<unsigned>& ports) {
    std::string text = std::to_string(bus) + "-";
    for (std::size_t i = 0; i < ports.size(); ++i) {
        if (i > 0) {
            text += '.';
        }
        text += std::to_string(ports[i]);
    }
    return text;
}

}  // namespace kestrun
