// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <memory>
#include <string>

#include "device/hid_bus.h"

namespace kestrun {

// The bus of the real HID interfaces of this machine: Linux hidraw or the Windows HID class,
// whichever the program was built with. Returns nullptr and a message for people in `error`
// when this build has no hardware backend or the backend cannot start. The simulated bus
// (`--sim`) is chosen by the programs themselves.
std::unique_ptr<HidBus> MakeHardwareBus(std::string& error);

}  // namespace kestrun
