// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace kestrun {

// A feature report that a HID interface declares: its report id (0 for an interface whose
// reports carry no id) and its size in data bytes, without the id byte.
struct DeclaredReport {
    std::uint8_t id = 0;
    std::uint32_t bytes = 0;

    bool operator==(const DeclaredReport&) const = default;
};

// The feature reports of one HID interface, as its report descriptor declares them (or, on a
// system that parses descriptors itself, as the system reports them). A backend fills it; the
// request rules and the choice of interfaces to probe are taken from it alone.
struct DeclaredReports {
    std::vector<DeclaredReport> feature;  // ascending report id, each id once
    bool malformed = false;               // the descriptor could not be read: nothing declared

    // The feature report with `id`, or null when the interface declares none.
    const DeclaredReport* Feature(std::uint8_t id) const;
    // True when some feature report carries at least a command report's eight data bytes:
    // only such an interface can be a chip.
    bool MayBeChip() const;
    // For people: "id 0: 8 bytes, id 1: 8 bytes", "none" or "malformed descriptor".
    std::string Describe() const;

    bool operator==(const DeclaredReports&) const = default;
};

// The feature reports that a HID report descriptor declares. Main items before the first Report
// ID item belong to report id 0; a descriptor without Report ID items declares only id 0. A
// malformed descriptor (an item running past the end, a Report ID of 0, a Pop without Push,
// unbalanced collections, a report larger than a HID report can be) declares nothing.
DeclaredReports ParseReportDescriptor(std::span<const std::uint8_t> descriptor);

}  // namespace kestrun
