// SPDX-License-Identifier: Apache-2.0
// `list`: the supported chips as the window numbers them, with what a person needs to find
// each one, and whether it already runs the updater. Sends no enter-upgrade-mode command, and
// nothing at all to an interface on a USB port that another program holds (the port's lock is
// held while the chips are listed): its line says it was left alone. `list --verbose` adds
// every HID interface seen and why it was probed, skipped or left alone.
#include <algorithm>
#include <cstdio>
#include <set>
#include <string>
#include <vector>

#include "cli/bus_session.h"
#include "cli/cli.h"
#include "cli/output.h"
#include "cli/readback.h"
#include "cli/upgrade_common.h"
#include "device/device_state.h"
#include "device/hid_rules.h"
#include "device/port_locks.h"
#include "device/survey.h"
#include "text/strings.h"
#include "upgrade/pretreatment.h"

namespace kestrun::cli {

namespace {
// Prints a line and an event for each chip found, then for each interface left alone, and with
// `verbose` for each HID interface of the bus. The run opens a session, gives the chip link a gate
// that asks the port locks about a path, and lets the link enumerate; paths the gate refuses are
// gathered in a vector for the later reports. The chips are then opened one after another through
// that same link, so what is read belongs to the chip opened last. The verbose listing comes at
// the end because it works out its decisions from what the enumeration left behind.
std::string UsbId(std::uint16_t vendor, std::uint16_t product) {
    // Two 16-bit numbers take 4 + 1 + 4 characters and the closing zero, 10 of the 16 bytes. Both
    // are padded, so 0x12 and 0xabc give "0012:0abc".
    char text[16];
    std::snprintf(text, sizeof text, "%04x:%04x", vendor, product);
    return text;
}

// Why the interfaces on `port` were left alone.
std::string LeftAloneReason(const line::PortLocks::Refusal* refusal) {
    // A path without a recorded refusal counts as busy. RunList uses the same test for `in_use`,
    // so the flag and this text agree; change both together.
    if (refusal == nullptr || refusal->busy) {
        return "another program holds its USB port";
    }
    return "the lock of its USB port cannot be taken (" + refusal->error + ")";
}

// One line (or event) for every HID interface of the bus: what it declares, and whether the
// enumeration probed it (and found a chip), skipped it or left it alone.
void ListInterfaces(HidBus& bus, const ChipLink& link, std::uint8_t chips,
                    const line::PortLocks& locks, const std::set<std::string>& left_alone,
                    Output& output) {
    const bool rules = HidRulesEnabled();
    for (const std::string& path : bus.Enumerate()) {
        const auto info = bus.Describe(path);
        const std::optional<DeclaredReports> declared = bus.DeclaredReportsOf(path);
        // Only the first `chips` entries of Paths are searched, the ones the enumeration counted.
        // With 0 chips the range is empty and nothing matches.
        const bool chip = std::find(link.Paths.begin(), link.Paths.begin() + chips, path) !=
                          link.Paths.begin() + chips;
        // The default stands for an interface that was probed without finding a chip; the last
        // three branches keep it and only change the reason. The order of the tests matters: a
        // found chip comes first, and a path the locks refused is reported as left alone even if
        // its reports would have had it skipped.
        std::string decision = "probed";
        std::string reason;
        if (chip) {
            decision = "chip";
            reason = "a supported chip";
        } else if (left_alone.contains(path)) {
            decision = "left_alone";
            reason = LeftAloneReason(locks.RefusalOf(info ? info->PortPath : std::string{}));
        } else if (!bus.MayProbe(path)) {
            decision = "skipped";
            reason = "no feature report of 8 data bytes or more";
        } else if (!declared) {
            reason = "its report descriptor cannot be read; not a supported chip";
        } else if (!rules) {
            reason = "the request rules are off (KESTRUN_HID_RULES=off); not a supported chip";
        } else {
            reason = "not a supported chip";
        }
        const std::string usb = info ? UsbId(info->VendorId, info->ProductId) : std::string{};
        const std::string port = info ? info->PortPath : std::string{};
        const std::string reports = declared ? declared->Describe() : "unknown";

        nlohmann::ordered_json feature = nlohmann::ordered_json::array();
        if (declared) {
            for (const DeclaredReport& r : declared->feature) {
                feature.push_back({{"id", r.id}, {"bytes", r.bytes}});
            }
        }
        // Unknown ids and ports are empty strings in the event, while the text line shows "-" for
        // them, so that its columns stay filled.
        output.Event({{"event", "interface"},
                      {"path", path},
                      {"usb", usb},
                      {"port", port},
                      {"descriptor", !declared             ? "unknown"
                                     : declared->malformed ? "malformed"
                                                           : "ok"},
                      {"feature", feature},
                      {"decision", decision},
                      {"reason", reason}});
        output.Line("interface " + path + "  usb=" + (usb.empty() ? "-" : usb) +
                    "  port=" + (port.empty() ? "-" : port) + "  feature reports: " + reports +
                    "  " + decision + ": " + reason);
    }
}
}  // namespace

int RunList(const GlobalOptions& global, bool verbose, bool hash, Output& output) {
    Wakeups wakeups;
    Interrupts interrupts(wakeups);
    std::string error;
    ErrorCode code = ErrorCode::Usage;
    auto session = BusSession::Open(global, output, error, code);
    if (!session) {
        return output.Fail(code, error);
    }
    HidBus& bus = session->Bus();
    line::PortLocks& locks = session->Shared().Locks();
    // `link` below refers into this object, so `state` has to live as long as the link is used.
    DeviceState state(bus, SystemClock::Instance());
    ChipLink& link = state.ChipLink;
    std::vector<std::string> left_alone;  // in the order of the bus
    // Set before EnumerateChips, which fills `left_alone` through it. The lambda holds references
    // to `locks` and `left_alone`, so it must not be called after this function returns.
    link.MayUse = [&](const std::string& path) {
        if (locks.MayUse(path)) {
            return true;
        }
        left_alone.push_back(path);
        return false;
    };

    const std::uint8_t count = link.EnumerateChips();
    state.DeviceCount = count;
    for (std::uint8_t i = 0; i < count; ++i) {
        // A signal is looked for here before each chip. Stopping here leaves the remaining chips,
        // the left-alone lines and the verbose part unreported.
        if (const int signal = interrupts.Take()) {
            return Stopped(output, signal);
        }
        const std::string path = link.Paths[i];
        const auto info = bus.Describe(path);
        // The probe, the flash size and the installed image below are all read through `link`, so
        // the chip must be opened before them.
        link.OpenChip(path);
        const bool updater = PretreatmentProbe(link);
        const std::uint32_t size = link.ReadFlashSize();
        const std::string line = std::string(Text(StringId::Device)) + FormatFlashLine(i, size);
        const std::string usb = info ? UsbId(info->VendorId, info->ProductId) : std::string{};
        const std::string port = info ? info->PortPath : std::string{};

        // The event counts from 1, as `--device` does: index 0 is device 1.
        nlohmann::ordered_json event{{"event", "chip"}, {"device", i + 1},   {"line", line},
                                     {"path", path},    {"usb", usb},        {"port", port},
                                     {"flash", size},   {"updater", updater}};
        std::optional<InstalledSummary> installed;
        // Either option asks for the summary, but the whole image is hashed only if `hash` is set,
        // which is passed on.
        if (verbose || hash) {
            installed = DescribeInstalled(link, updater, hash);
            event["installed"] = installed->json;
        }
        output.Event(event);
        output.Line(line + "  path=" + path + "  usb=" + (usb.empty() ? "-" : usb) + "  port=" +
                    (port.empty() ? "-" : port) + "  updater=" + (updater ? "yes" : "no") +
                    (installed ? "  " + installed->text : std::string{}));
    }
    link.Handle.reset();
    for (const std::string& path : left_alone) {
        const auto info = bus.Describe(path);
        const std::string usb = info ? UsbId(info->VendorId, info->ProductId) : std::string{};
        const std::string port = info ? info->PortPath : std::string{};
        // Refusals are kept by port, not by path, hence the lookup with the port that the bus
        // gives for this path.
        const line::PortLocks::Refusal* refusal = locks.RefusalOf(port);
        const bool busy = refusal == nullptr || refusal->busy;
        const std::string reason = LeftAloneReason(refusal);
        output.Event({{"event", "left_alone"},
                      {"path", path},
                      {"usb", usb},
                      {"port", port},
                      {"in_use", busy},
                      {"reason", reason}});
        output.Line(std::string(busy ? "in use" : "left alone") + "  path=" + path +
                    "  usb=" + (usb.empty() ? "-" : usb) + "  port=" + port + "  (" + reason +
                    "; nothing sent)");
    }
    // A full list is told as an error message but does not change the exit status, which depends
    // on `count` below.
    if (link.ListFull) {
        output.Error("Only the first " + std::to_string(kMaxChips) +
                     " chips are listed: the device list holds no more; further HID interfaces "
                     "were not probed.");
    }
    if (verbose) {
        ListInterfaces(bus, link, count, locks,
                       std::set<std::string>(left_alone.begin(), left_alone.end()), output);
    }
    // Tested last, so that left-alone interfaces and the verbose listing are still printed when no
    // chip was found.
    if (count == 0) {
        return NoChipFound(output, bus);
    }
    return kExitOk;
}

}  // namespace kestrun::cli
