// SPDX-License-Identifier: Apache-2.0
#include "sim/sim_descriptors.h"

namespace kestrun {

namespace {

using Bytes = std::vector<std::uint8_t>;

// Report size 8, report count `count` (one or two bytes), a vendor usage, Feature (data,
// variable, absolute).
void AppendFeature(Bytes& d, std::uint16_t count, std::uint8_t usage) {
    d.insert(d.end(), {0x75, 0x08});
    if (count <= 0xFF) {
        d.insert(d.end(), {0x95, static_cast<std::uint8_t>(count)});
    } else {
        d.insert(d.end(), {0x96, static_cast<std::uint8_t>(count & 0xFF),
                           static_cast<std::uint8_t>(count >> 8)});
    }
    d.insert(d.end(), {0x09, usage, 0xB1, 0x02});
}

}  // namespace

std::vector<std::uint8_t> SimChipDescriptor(SimMode mode, bool id1_only) {
    // Usage page 0xFF00 (vendor), usage 1, application collection, logical 0 to 255.
    Bytes d = {0x06, 0x00, 0xFF, 0x09, 0x01, 0xA1, 0x01, 0x15, 0x00, 0x26, 0xFF, 0x00};
    if (mode == SimMode::Updater) {
        d.insert(d.end(), {0x85, 0x01});
        AppendFeature(d, 8, 0x02);
        d.insert(d.end(), {0x85, 0x03});
        AppendFeature(d, 4095, 0x03);
    } else if (id1_only) {
        d.insert(d.end(), {0x85, 0x01});
        AppendFeature(d, 8, 0x02);
    } else {
        AppendFeature(d, 8, 0x02);
        d.insert(d.end(), {0x85, 0x01});
        AppendFeature(d, 8, 0x03);
    }
    d.push_back(0xC0);
    return d;
}

std::vector<std::uint8_t> SimKeyboardDescriptor() {
    return {
        0x05, 0x01, 0x09, 0x06, 0xA1, 0x01,              // generic desktop, keyboard
        0x05, 0x07, 0x19, 0xE0, 0x29, 0xE7, 0x15, 0x00,  // modifier keys
        0x25, 0x01, 0x75, 0x01, 0x95, 0x08, 0x81, 0x02,  //   input: 8 bits
        0x95, 0x01, 0x75, 0x08, 0x81, 0x01,              //   input: reserved byte
        0x95, 0x05, 0x75, 0x01, 0x05, 0x08, 0x19, 0x01,  // LEDs
        0x29, 0x05, 0x91, 0x02,                          //   output: 5 bits
        0x95, 0x01, 0x75, 0x03, 0x91, 0x01,              //   output: padding
        0x95, 0x06, 0x75, 0x08, 0x15, 0x00, 0x25, 0x65,  // key codes
        0x05, 0x07, 0x19, 0x00, 0x29, 0x65, 0x81, 0x00,  //   input: 6 bytes
        0xC0,
    };
}

}  // namespace kestrun
