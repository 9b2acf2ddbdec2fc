// SPDX-License-Identifier: Apache-2.0
#include "device/bus_factory.h"

#if KESTRUN_HAVE_HIDRAW
#include "device/hidraw_bus.h"
#endif
#if KESTRUN_HAVE_WINDOWS_HID
#include "device/windows_hid_bus.h"
#endif

namespace kestrun {

// The backend is fixed at build time: hidraw is taken first if both macros are set, and a build
// with neither always fails here with a message that points to --sim.
std::unique_ptr<HidBus> MakeHardwareBus(std::string& error) {
#if KESTRUN_HAVE_HIDRAW
    return HidrawBus::Create(error);
#elif KESTRUN_HAVE_WINDOWS_HID
    return WindowsHidBus::Create(error);
#else
    error =
        "this build has no backend for real chips (it was built without hidraw); use --sim for "
        "simulated chips";
    return nullptr;
#endif
}

}  // namespace kestrun
