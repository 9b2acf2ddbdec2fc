// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "device/report_descriptor.h"
#include "text/strings.h"

namespace kestrun {

// Every exchange with a HID interface is a feature report. Byte 0 of every report, in both
// directions, is its report id: 9-byte command reports travel under id 0x00 or 0x01, 4096-byte
// data reports under id 0x03. A report with id 0 goes to an interface that declares no report
// ids; the byte is still part of the buffer.
inline constexpr std::size_t kCommandReportSize = 9;
inline constexpr std::size_t kDataReportSize = 4096;

struct HidAttributes {
    std::uint32_t BusType = 0;
    std::uint16_t VendorId = 0;
    std::uint16_t ProductId = 0;
};

// What a person needs to tell interfaces apart; it plays no part in recognising chips.
struct HidInterfaceInfo {
    std::string Path;
    std::uint16_t VendorId = 0;
    std::uint16_t ProductId = 0;
    std::string PortPath;  // chain of hub ports such as "1-2.3"; empty when unknown
    // What tells one attachment of the interface from the next under the same path: it
    // changes whenever the interface leaves and comes back (hidraw: the HID device's sysfs
    // name, such as "0003:1209:7A50.000B"). Empty when the system gives none.
    std::string Instance;
    // The USB device's serial number; empty when it has none or the system does not tell it.
    std::string Serial;
};

// One open HID interface. Every call blocks until the system has completed it.
class HidDevice {
  public:
    virtual ~HidDevice() = default;
    // The HID attributes, or nothing when they cannot be read.
    virtual std::optional<HidAttributes> GetAttributes() = 0;
    // Sends report (9 or 4096 bytes, byte 0 the report id). True when the system accepted it.
    virtual bool SetFeature(std::span<const std::uint8_t> report) = 0;
    // Fetches a report into `report`, whose byte 0 holds the wanted report id on entry.
    // True when the system completed the request.
    virtual bool GetFeature(std::span<std::uint8_t> report) = 0;
    // When the last request failed on this side of the device (the request rules refused it):
    // one word saying why. Null otherwise.
    virtual const char* RefusalReason() const { return nullptr; }
};

enum class OpenMode {
    Query,  // enough to read the attributes
    Read,   // for feature reports
};

// An interface arrived or left. The port and the USB ids are those the bus saw while the
// interface was present, so a removal still tells where the interface was plugged in.
struct HidEvent {
    enum class Kind { Arrival, Removal };
    Kind kind;
    std::string path;
    std::string port;             // USB port path such as "1-2.3"; empty when unknown
    std::uint16_t VendorId = 0;   // 0 when unknown
    std::uint16_t ProductId = 0;  // 0 when unknown
};

// One consumer's share of a bus's arrivals and removals (HidBus::Subscribe): every event raised
// after it was made, oldest first, until taken. Each subscription sees every event, whoever
// else takes theirs. Destroying it ends its wake calls.
class HidSubscription {
  public:
    virtual ~HidSubscription() = default;
    // The events waiting, oldest first. Never blocks.
    virtual std::vector<HidEvent> Take() = 0;
};

// The subscriptions of a bus: a backend raises each event here, from whatever thread sees it,
// and every subscription gets a copy. Safe from several threads. The subscriptions may outlive
// the hub (they then receive nothing more).
class HidEventHub {
  public:
    // Called after each event added to the subscription, on the thread that raised it. It
    // must return quickly and call neither the bus nor the subscription: it hands a wake-up
    // to the consumer's own thread, which then takes the events.
    using Wake = std::function<void()>;

    HidEventHub();
    ~HidEventHub();
    HidEventHub(const HidEventHub&) = delete;
    HidEventHub& operator=(const HidEventHub&) = delete;

    std::unique_ptr<HidSubscription> Subscribe(Wake wake);
    void Raise(const HidEvent& event);

    // Events kept for a subscription that does not take them; the oldest go first.
    static constexpr std::size_t kMaxQueued = 4096;

  private:
    struct Shared;
    class Subscription;
    std::shared_ptr<Shared> shared_;
};

// The HID interfaces present on this machine (or on a simulated bus).
class HidBus {
  public:
    virtual ~HidBus() = default;

    // Paths of the interfaces present now, in the system's order.
    virtual std::vector<std::string> Enumerate() = 0;
    // Opens an interface; nullptr when it cannot be opened.
    virtual std::unique_ptr<HidDevice> Open(const std::string& path, OpenMode mode) = 0;
    // Identity of an interface for display; nothing when unknown.
    virtual std::optional<HidInterfaceInfo> Describe(const std::string& path) {
        (void)path;
        return std::nullopt;
    }

    // The feature reports the interface declares, found without opening it for requests (its
    // report descriptor, or what the system parsed from it); nothing when the bus cannot tell.
    virtual std::optional<DeclaredReports> DeclaredReportsOf(const std::string& path) {
        (void)path;
        return std::nullopt;
    }
    // The interface's report descriptor as the system hands it over, for a recording of the bus;
    // nothing when the bus cannot give it (DeclaredReportsOf may still tell what it declares).
    virtual std::optional<std::vector<std::uint8_t>> ReportDescriptorOf(const std::string& path) {
        (void)path;
        return std::nullopt;
    }
    // Whether the interface may be a chip and so may be probed. A bus under the request rules
    // (RuledBus) says no for an interface without a feature report of a command report's size.
    virtual bool MayProbe(const std::string& path) {
        (void)path;
        return true;
    }

    // The hot-plug watch: arrivals and removals from now on, for one consumer, with `wake`
    // called as HidEventHub says (on the bus's own thread where it has one). Nothing when the
    // bus cannot watch; the consumer then looks again from time to time.
    virtual std::unique_ptr<HidSubscription> Subscribe(HidEventHub::Wake wake) = 0;

    // True for the simulated bus.
    virtual bool IsSimulated() const { return false; }
    // Where the USB ports of this bus are locked against other programs (see PortLock): "usb"
    // for the system's ports; for simulated chips the name of the simulated machine they are
    // on, or nothing when they are this program's alone (no other program can reach them).
    virtual std::optional<std::string> PortLockSpace() const {
        return IsSimulated() ? std::nullopt : std::optional<std::string>("usb");
    }
    // What the lock of the USB port named `port` (a PortPath of this bus) goes by: the same
    // for the same port in every process and after a restart of the program. The name itself
    // where the system's numbering is so (hidraw: the kernel's bus numbers); Windows: the host
    // controller's location path, where the name numbers the controllers.
    virtual std::string PortLockId(const std::string& port) { return port; }
    // The reason for the last failed Open, for people (empty when unknown).
    virtual std::string LastError() const { return {}; }
    // What a person needs to know when interfaces seen by the last Enumerate could not be
    // opened for lack of access rights (empty when there were none), in `language`.
    virtual std::string AccessHint(Language language) const {
        (void)language;
        return {};
    }
};

}  // namespace kestrun
