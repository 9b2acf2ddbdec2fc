// SPDX-License-Identifier: Apache-2.0
// `list`: the supported chips as the window numbers them, with what a person needs to find
// each one, and whether it already runs the updater. Sends no enter-upgrade-mode command.
#include <cstdio>
#include <string>

#include "cli/bus_session.h"
#include "cli/cli.h"
#include "cli/output.h"
#include "cli/upgrade_common.h"
#include "device/device_state.h"
#include "device/survey.h"
#include "text/strings.h"
#include "upgrade/pretreatment.h"

namespace kestrun::cli {

namespace {
std::string UsbId(std::uint16_t vendor, std::uint16_t product) {
    char text[16];
    std::snprintf(text, sizeof text, "%04x:%04x", vendor, product);
    return text;
}
}  // namespace

int RunList(const GlobalOptions& global, Output& output) {
    Interrupts interrupts;
    std::string error;
    ErrorCode code = ErrorCode::Usage;
    auto session = BusSession::Open(global, output, error, code);
    if (!session) {
        return output.Fail(code, error);
    }
    HidBus& bus = session->Bus();
    DeviceState state(bus, SystemClock::Instance());
    ChipLink& link = state.ChipLink;

    const std::uint8_t count = link.EnumerateChips();
    state.DeviceCount = count;
    for (std::uint8_t i = 0; i < count; ++i) {
        if (const int signal = interrupts.Take()) {
            return Stopped(output, signal);
        }
        const std::string path = link.Paths[i];
        const auto info = bus.Describe(path);
        link.OpenChip(path);
        const bool updater = PretreatmentProbe(link);
        const std::uint32_t size = link.ReadFlashSize();
        const std::string line = std::string(Text(StringId::Device)) + FormatFlashLine(i, size);
        const std::string usb = info ? UsbId(info->VendorId, info->ProductId) : std::string{};
        const std::string port = info ? info->PortPath : std::string{};

        output.Event({{"event", "chip"},
                      {"device", i + 1},
                      {"line", line},
                      {"path", path},
                      {"usb", usb},
                      {"port", port},
                      {"flash", size},
                      {"updater", updater}});
        output.Line(line + "  path=" + path + "  usb=" + (usb.empty() ? "-" : usb) + "  port=" +
                    (port.empty() ? "-" : port) + "  updater=" + (updater ? "yes" : "no"));
    }
    link.Handle.reset();
    if (count == 0) {
        std::string shown;
        const std::string hint = FreshAccessHint(bus, shown);
        return output.Fail(ErrorCode::NoChip,
                           std::string(kNoChipFound) + (hint.empty() ? "" : "\n" + hint));
    }
    return kExitOk;
}

}  // namespace kestrun::cli
