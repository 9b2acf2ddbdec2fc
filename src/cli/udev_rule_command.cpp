// SPDX-License-Identifier: Apache-2.0
// `udev-rule`: the udev rule that gives the person at the machine access to the hidraw nodes
// of the chips, and of nothing else. The chips are recognised by their memory, not by fixed
// USB ids, so the rule names the ids of the chips attached now, or the ids given.
#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "cli/bus_session.h"
#include "cli/cli.h"
#include "cli/image_file.h"
#include "cli/output.h"
#include "device/device_state.h"
#include "device/port_locks.h"
#include "text/utf8_path.h"

namespace kestrun::cli {

namespace {

// A USB vendor id with an optional product id, in lower-case hexadecimal.
struct UsbId {
    std::string vendor;
    std::string product;  // empty: every product of the vendor

    // Orders by vendor, then product, for the sort in RunUdevRule. An empty product sorts before
    // the vendor's named ones.
    bool operator<(const UsbId& other) const {
        return vendor != other.vendor ? vendor < other.vendor : product < other.product;
    }
    bool operator==(const UsbId& other) const = default;
};

// Accepts exactly four hexadecimal digits, so "0x1A" fails at the x. The result is lower-case
// because udev compares it as text, case included, with the lower-case ids that the kernel shows.
// The checks take unsigned char because the C character functions are undefined for negative
// values.
std::optional<std::string> HexId(const std::string& text) {
    if (text.size() != 4 ||
        !std::all_of(text.begin(), text.end(), [](unsigned char c) { return std::isxdigit(c); })) {
        return std::nullopt;
    }
    std::string lower = text;
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return lower;
}

// "VID" or "VID:PID", four hexadecimal digits each.
std::optional<UsbId> ParseUsbId(const std::string& text) {
    const auto colon = text.find(':');
    // Without a colon the length is npos and the whole text is the vendor.
    const auto vendor = HexId(text.substr(0, colon));
    if (!vendor) {
        return std::nullopt;
    }
    if (colon == std::string::npos) {
        return UsbId{*vendor, {}};
    }
    // Everything after the first colon must be one id, so "1234:" and "1234:abcd:1" are both
    // refused.
    const auto product = HexId(text.substr(colon + 1));
    if (!product) {
        return std::nullopt;
    }
    return UsbId{*vendor, *product};
}

// Gives the same form as HexId, leading zeros included: 0x1a becomes "001a". Ids typed in and ids
// read from chips can therefore be compared as text.
std::string Hex4(std::uint16_t value) {
    char text[8];
    std::snprintf(text, sizeof text, "%04x", value);
    return text;
}

// ATTRS also looks at parent devices, which is needed because the ids belong to the USB device
// above the hidraw node. The ids are put between the quotes unescaped, so they must hold nothing
// but hexadecimal digits, as ParseUsbId and Hex4 ensure.
std::string Match(const UsbId& id) {
    std::string match = "SUBSYSTEM==\"hidraw\", ATTRS{idVendor}==\"" + id.vendor + "\"";
    if (!id.product.empty()) {
        match += ", ATTRS{idProduct}==\"" + id.product + "\"";
    }
    return match;
}

// The rule's place: where it is installed, told in its header. A rule installed elsewhere than
// in /etc/udev/rules.d (a package's, in udev's own rules directory) is replaced by a file of
// the same name there.
std::string Rule(const std::vector<UsbId>& ids, const std::string& place) {
    std::string rule =
        "# udev rule: access for Kestrun to the hidraw nodes of the chips with the USB ids below,\n"
        "# and to no other device.\n";
    if (place.empty()) {
        rule +=
            "# Install it as /etc/udev/rules.d/70-kestrun.rules (kestrun-cli udev-rule -o FILE\n"
            "# writes it whole or not at all), then run\n";
    } else {
        rule += "# Installed as " + place + "; after installing or changing it, run\n";
    }
    rule +=
        "#   udevadm control --reload-rules && udevadm trigger\n"
        "# and plug the chips in again. A chip that shows another product id in upgrade mode or\n"
        "# while it runs the updater needs that id as well (a vendor id alone covers all of its\n"
        "# products).\n";
    if (!place.empty() && place.rfind("/etc/", 0) != 0) {
        rule +=
            "# A file of the same name in /etc/udev/rules.d replaces this one: kestrun-cli\n"
            "# udev-rule -o /etc/udev/rules.d/70-kestrun.rules writes one for the chips "
            "attached.\n";
    }
    rule +=
        "#\n"
        "# Never widen this to every hidraw node: whoever can open a keyboard's hidraw node can\n"
        "# read every key typed on it.\n"
        "\n"
        "# The user logged in at the machine's own seat gets read and write access while logged "
        "in.\n";
    for (const UsbId& id : ids) {
        rule += Match(id) + ", TAG+=\"uaccess\"\n";
    }
    rule +=
        "\n"
        "# For machines without a local login (a production line driven over SSH, a service\n"
        "# account): uncomment these lines and add the users to the group named here (the group\n"
        "# must exist).\n";
    for (const UsbId& id : ids) {
        rule += "#" + Match(id) + ", MODE=\"0660\", GROUP=\"plugdev\"\n";
    }
    return rule;
}

}  // namespace

int RunUdevRule(const GlobalOptions& global, const UdevRuleOptions& options, Output& output) {
    const std::vector<std::string>& given = options.ids;
    std::vector<UsbId> ids;
    for (const std::string& text : given) {
        const auto id = ParseUsbId(text);
        if (!id) {
            return output.Fail(ErrorCode::BadValue,
                               "udev-rule: '" + text +
                                   "' is not a USB id (VID or VID:PID, four hexadecimal digits "
                                   "each)");
        }
        ids.push_back(*id);
    }
    if (given.empty()) {
        // The ids of the supported chips attached now.
        std::string error;
        ErrorCode code = ErrorCode::Usage;
        auto session = BusSession::Open(global, output, error, code);
        if (!session) {
            return output.Fail(code, error);
        }
        HidBus& bus = session->Bus();
        DeviceState state(bus, SystemClock::Instance());
        // Nothing is sent to a chip on a port that another program holds: its ids are not in
        // the rule, and stderr says why.
        line::PortLocks& locks = session->Shared().Locks();
        locks.SetNote([&output](const line::PortLocks::Refusal& refusal) {
            output.Error(line::PortLocks::Describe(refusal));
        });
        state.ChipLink.MayUse = [&locks](const std::string& path) { return locks.MayUse(path); };
        const std::uint8_t count = state.ChipLink.EnumerateChips();
        for (std::uint8_t i = 0; i < count; ++i) {
            if (const auto info = bus.Describe(state.ChipLink.Paths[i])) {
                ids.push_back({Hex4(info->VendorId), Hex4(info->ProductId)});
            }
        }
        state.ChipLink.Handle.reset();
        if (ids.empty()) {
            return NoChipFound(output, bus);
        }
    }
    std::sort(ids.begin(), ids.end());
    ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
    if (options.output.empty()) {
        std::fputs(Rule(ids, options.installed_as).c_str(), stdout);
        return kExitOk;
    }
    // Written as convert writes: a rule that is there stays as it was unless the new one is
    // complete.
    std::error_code ec;
    const std::filesystem::path absolute =
        std::filesystem::absolute(PathFromUtf8(options.output), ec);
    const std::string place = !options.installed_as.empty() ? options.installed_as
                              : ec                          ? options.output
                                                            : PathToUtf8(absolute);
    const std::string rule = Rule(ids, place);
    const auto error = WriteImageFile(options.output, [&rule](const ByteSink& sink) {
        return sink({reinterpret_cast<const std::uint8_t*>(rule.data()), rule.size()});
    });
    if (error) {
        return output.Fail(ErrorCode::OutputWrite,
                           "The udev rule could not be written; the file is left as it was.\n" +
                               options.output + ": " + *error);
    }
    output.Note("udev rule written to " + options.output);
    return kExitOk;
}

}  // namespace kestrun::cli
