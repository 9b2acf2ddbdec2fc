// SPDX-License-Identifier: Apache-2.0
// The chips of the kernel test bed: simulated chips as USB HID devices on the dummy USB host
// controllers of a Linux kernel, one configfs gadget with a FunctionFS function per port, so
// that the kernel's own usbhid, hidraw and udev carry every report to them. Runs as root inside
// the bed's virtual machine.
//
//   gadget_chips serve --sim=SETTINGS --dir DIR [--keyboard]
//       Puts the chips of SETTINGS (as `--sim=` takes them; others= is not supported: use
//       --keyboard) on dummy_udc.0, .1, ... (dummy_hcd must be loaded with num= at least the
//       number of ports), and with --keyboard a keyboard on the next one. A chip that restarts
//       leaves its port (the gadget is unbound) and comes back on the same port with the
//       report descriptor of its new mode. Writes DIR/ready once every port is bound, one line
//       per control request to DIR/port<N>.log (DIR/keyboard.log), and on SIGTERM or SIGINT
//       unbinds every port and writes DIR/summary (a line per chip) and DIR/chip<D>.flash, the
//       flash of chip D (DIR/chip<D>.initial holds it as the chip came).
//   gadget_chips firmware BYTES FILE    writes a firmware image (.bin) of BYTES bytes
//   gadget_chips updater BYTES FILE     writes an updater image of BYTES bytes of the layout
//                                       the simulated chip accepts
#include <endian.h>
#include <fcntl.h>
#include <linux/usb/ch9.h>
#include <linux/usb/functionfs.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/mount.h>
#include <sys/signalfd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "device/report_descriptor.h"
#include "image/image_layout.h"
#include "sim/sim_bus.h"
#include "sim/sim_descriptors.h"
#include "sim/sim_setup.h"

namespace {

using namespace kestrun;
using Bytes = std::vector<std::uint8_t>;

constexpr const char* kConfigfs = "/sys/kernel/config/usb_gadget";
constexpr const char* kFfsRoot = "/run/gadget-chips";
constexpr std::uint16_t kVendor = 0x1209;
constexpr std::uint16_t kChipProduct = 0x7A50;
constexpr std::uint16_t kKeyboardProduct = 0x7A51;
constexpr std::uint8_t kOutput = 2;  // report types, in the high byte of wValue
constexpr std::uint8_t kFeature = 3;
constexpr std::uint8_t kGetReport = 0x01;
constexpr std::uint8_t kSetReport = 0x09;
constexpr std::uint8_t kSetIdle = 0x0A;
constexpr std::uint8_t kHidDescriptorType = 0x21;
constexpr std::uint8_t kReportDescriptorType = 0x22;

// The HID class descriptor that names the report descriptor's length.
Bytes HidDescriptor(std::size_t report_descriptor_length) {
    return {9,
            kHidDescriptorType,
            0x11,
            0x01,  // bcdHID 1.11
            0,     // country
            1,     // one class descriptor
            kReportDescriptorType,
            static_cast<std::uint8_t>(report_descriptor_length & 0xFF),
            static_cast<std::uint8_t>(report_descriptor_length >> 8)};
}

// FunctionFS descriptors (full and high speed): one HID interface with an interrupt IN
// endpoint, as usbhid requires.
Bytes FunctionDescriptors(const Bytes& hid, bool keyboard) {
    const std::uint8_t subclass = keyboard ? 1 : 0;  // boot interface
    const std::uint8_t protocol = keyboard ? 1 : 0;  // keyboard
    Bytes speed = {9, USB_DT_INTERFACE, 0, 0, 1, USB_CLASS_HID, subclass, protocol, 0};
    speed.insert(speed.end(), hid.begin(), hid.end());
    const Bytes endpoint = {7, USB_DT_ENDPOINT, 0x81, USB_ENDPOINT_XFER_INT, 64, 0};
    Bytes fs = speed, hs = speed;
    fs.insert(fs.end(), endpoint.begin(), endpoint.end());
    fs.push_back(10);  // bInterval: 10 ms
    hs.insert(hs.end(), endpoint.begin(), endpoint.end());
    hs.push_back(4);  // bInterval: 2^(4-1) microframes
    Bytes out(12);
    const auto put32 = [&out](std::size_t at, std::uint32_t v) {
        v = htole32(v);
        std::memcpy(out.data() + at, &v, 4);
    };
    for (std::uint32_t count : {3U, 3U}) {  // interface, HID, endpoint at each speed
        const std::size_t at = out.size();
        out.resize(at + 4);
        put32(at, count);
    }
    out.insert(out.end(), fs.begin(), fs.end());
    out.insert(out.end(), hs.begin(), hs.end());
    put32(0, FUNCTIONFS_DESCRIPTORS_MAGIC_V2);
    put32(4, static_cast<std::uint32_t>(out.size()));
    put32(8, FUNCTIONFS_HAS_FS_DESC | FUNCTIONFS_HAS_HS_DESC);
    return out;
}

Bytes FunctionStrings() {
    Bytes out(16, 0);
    const std::uint32_t header[4] = {htole32(FUNCTIONFS_STRINGS_MAGIC), htole32(16), 0, 0};
    std::memcpy(out.data(), header, sizeof header);
    return out;
}

bool WriteText(const std::string& path, const std::string& text) {
    const int fd = open(path.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0) {
        std::fprintf(stderr, "gadget_chips: %s: %s\n", path.c_str(), std::strerror(errno));
        return false;
    }
    const bool ok = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    if (!ok) {
        std::fprintf(stderr, "gadget_chips: writing %s: %s\n", path.c_str(), std::strerror(errno));
    }
    close(fd);
    return ok;
}

bool WriteAll(int fd, const Bytes& bytes) {
    return write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
}

std::string Hex16(unsigned v) {
    char text[8];
    std::snprintf(text, sizeof text, "%04x", v);
    return text;
}

const char* ModeName(SimMode mode) {
    switch (mode) {
        case SimMode::Firmware:
            return "firmware";
        case SimMode::Upgrade:
            return "upgrade";
        case SimMode::Updater:
            return "updater";
    }
    return "?";
}

// What reached one chip over the wire.
struct Counts {
    int port = -1;
    unsigned sets = 0, gets = 0;  // feature requests that reached the chip
    unsigned id0 = 0;             // feature requests under report id 0 (stalled ones included)
    unsigned stalls = 0;          // feature requests stalled
};

// One port: a gadget on one dummy UDC, and the chip (or keyboard) on it.
struct Port {
    std::string name;  // gadget, function and FunctionFS instance name
    int udc = 0;
    bool keyboard = false;
    int device = -1;  // the simulated bus's device on this port
    std::string path;
    std::unique_ptr<HidDevice> link;
    int ep0 = -1, ep1 = -1;
    bool bound = false;
    Bytes report_descriptor;
    DeclaredReports reports;
    std::array<bool, 256> refused{};  // a set refused after its data: the next get fails
    FILE* log = nullptr;
    unsigned sequence = 0;

    std::string Gadget() const { return std::string(kConfigfs) + "/" + name; }
    std::string Mount() const { return std::string(kFfsRoot) + "/" + name; }
};

class Bed {
  public:
    Bed(std::unique_ptr<SimBus> bus, std::string dir)
        : bus_(std::move(bus)), dir_(std::move(dir)) {}

    bool AddPort(bool keyboard) {
        Port p;
        p.udc = static_cast<int>(ports_.size());
        p.keyboard = keyboard;
        p.name = keyboard ? "keyboard" : "chip" + std::to_string(p.udc);
        const std::string log =
            dir_ + "/" + (keyboard ? "keyboard" : "port" + std::to_string(p.udc)) + ".log";
        p.log = std::fopen(log.c_str(), "w");
        if (p.log == nullptr) {
            std::fprintf(stderr, "gadget_chips: %s: %s\n", log.c_str(), std::strerror(errno));
            return false;
        }
        std::setvbuf(p.log, nullptr, _IOLBF, 0);
        const std::string g = p.Gadget();
        const std::string function = g + "/functions/ffs." + p.name;
        bool ok = Mkdir(g) && WriteText(g + "/idVendor", Hex(kVendor)) &&
                  WriteText(g + "/idProduct", Hex(keyboard ? kKeyboardProduct : kChipProduct)) &&
                  WriteText(g + "/bcdUSB", "0x0200") && WriteText(g + "/bcdDevice", "0x0100") &&
                  Mkdir(g + "/strings/0x409") &&
                  WriteText(g + "/strings/0x409/manufacturer", "Kestrun test bed") &&
                  WriteText(g + "/strings/0x409/product",
                            keyboard ? "Test keyboard" : "Simulated chip") &&
                  WriteText(g + "/strings/0x409/serialnumber", "KB" + std::to_string(p.udc)) &&
                  Mkdir(g + "/configs/c.1") && Mkdir(function) &&
                  (symlink(function.c_str(), (g + "/configs/c.1/ffs." + p.name).c_str()) == 0 ||
                   errno == EEXIST) &&
                  Mkdir(kFfsRoot) && Mkdir(p.Mount());
        if (ok && mount(p.name.c_str(), p.Mount().c_str(), "functionfs", 0, nullptr) != 0) {
            std::fprintf(stderr, "gadget_chips: mounting functionfs %s: %s\n", p.name.c_str(),
                         std::strerror(errno));
            ok = false;
        }
        ports_.push_back(std::move(p));
        return ok;
    }

    // Binds the keyboard and the chips present at start, then serves until SIGTERM or SIGINT.
    int Serve(int signal_fd) {
        for (Port& p : ports_) {
            if (p.keyboard && !Bind(p, SimKeyboardDescriptor())) {
                return 1;
            }
        }
        // Events wake the loop through an eventfd; the chips present before the subscription
        // are taken from the enumeration.
        const int wake_fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        const auto events = bus_->Subscribe([wake_fd] {
            const std::uint64_t one = 1;
            [[maybe_unused]] const ssize_t n = write(wake_fd, &one, sizeof one);
        });
        for (const std::string& path : bus_->Enumerate()) {
            if (!Arrive(path)) {
                return 1;
            }
        }
        std::ofstream(dir_ + "/ready") << "ready\n";
        for (;;) {
            std::vector<pollfd> fds = {{signal_fd, POLLIN, 0}, {wake_fd, POLLIN, 0}};
            for (const Port& p : ports_) {
                if (p.ep0 >= 0) {
                    fds.push_back({p.ep0, POLLIN, 0});
                }
            }
            if (poll(fds.data(), fds.size(), -1) < 0) {
                if (errno == EINTR) {
                    continue;
                }
                std::perror("gadget_chips: poll");
                return 1;
            }
            if (fds[0].revents != 0) {
                break;
            }
            if (fds[1].revents != 0) {
                std::uint64_t count = 0;
                [[maybe_unused]] const ssize_t n = read(wake_fd, &count, sizeof count);
                for (const HidEvent& e : events->Take()) {
                    if (e.kind == HidEvent::Kind::Arrival ? !Arrive(e.path) : !Leave(e.path)) {
                        return 1;
                    }
                }
            }
            for (std::size_t i = 2; i < fds.size(); ++i) {
                if (fds[i].revents != 0) {
                    for (Port& p : ports_) {
                        if (p.ep0 == fds[i].fd) {
                            ServeEp0(p);
                        }
                    }
                }
            }
        }
        for (Port& p : ports_) {
            Unbind(p);
            // The next run mounts the same instance again.
            umount(p.Mount().c_str());
        }
        return WriteResults() ? 0 : 1;
    }

  private:
    static std::string Hex(std::uint16_t v) { return "0x" + Hex16(v); }

    static bool Mkdir(const std::string& path) {
        if (mkdir(path.c_str(), 0755) != 0 && errno != EEXIST) {
            std::fprintf(stderr, "gadget_chips: mkdir %s: %s\n", path.c_str(),
                         std::strerror(errno));
            return false;
        }
        return true;
    }

    int DeviceOf(const std::string& path) {
        for (int d = 0; d < bus_->DeviceCount(); ++d) {
            if (bus_->PathOf(d) == path) {
                return d;
            }
        }
        return -1;
    }

    // A chip arrived: on its own port when it had one, else on a port whose chip is away.
    bool Arrive(const std::string& path) {
        const int d = DeviceOf(path);
        if (d < 0 || !bus_->IsChip(d)) {
            std::fprintf(stderr, "gadget_chips: %s is not a chip of this bed\n", path.c_str());
            return false;
        }
        Port* port = nullptr;
        for (Port& p : ports_) {
            if (!p.keyboard && p.device == d) {
                port = &p;
            }
        }
        for (Port& p : ports_) {
            if (port == nullptr && !p.keyboard && !p.bound) {
                port = &p;
            }
        }
        if (port == nullptr) {
            std::fprintf(stderr, "gadget_chips: no free port for %s\n", path.c_str());
            return false;
        }
        if (port->bound && port->path == path) {
            return true;  // already here (enumerated at start, then its arrival seen)
        }
        port->device = d;
        port->path = path;
        port->link = bus_->Open(path, OpenMode::Read);
        port->refused = {};
        if (counts_[d].port < 0) {
            // The flash as the chip came, to tell afterwards what a run changed.
            WriteFlash(d, "initial");
        }
        counts_[d].port = port->udc;
        // The descriptor of the chip's present mode.
        return Bind(*port, bus_->DescriptorOf(d));
    }

    bool Leave(const std::string& path) {
        for (Port& p : ports_) {
            if (!p.keyboard && p.bound && p.path == path) {
                Unbind(p);
                p.link.reset();
            }
        }
        return true;
    }

    bool Bind(Port& p, const Bytes& report_descriptor) {
        p.report_descriptor = report_descriptor;
        p.reports = ParseReportDescriptor(report_descriptor);
        p.ep0 = open((p.Mount() + "/ep0").c_str(), O_RDWR | O_CLOEXEC);
        if (p.ep0 < 0 ||
            !WriteAll(p.ep0,
                      FunctionDescriptors(HidDescriptor(report_descriptor.size()), p.keyboard)) ||
            !WriteAll(p.ep0, FunctionStrings())) {
            std::fprintf(stderr, "gadget_chips: FunctionFS %s: %s\n", p.name.c_str(),
                         std::strerror(errno));
            return false;
        }
        p.bound = WriteText(p.Gadget() + "/UDC", "dummy_udc." + std::to_string(p.udc));
        std::fprintf(p.log, "bind %s\n",
                     p.keyboard ? "keyboard" : ModeName(bus_->ModeOf(p.device)));
        return p.bound;
    }

    // The chip leaves its port: the gadget is unbound and its function closed, so that it can
    // come back with another report descriptor.
    void Unbind(Port& p) {
        if (p.bound) {
            WriteText(p.Gadget() + "/UDC", "\n");
            p.bound = false;
            std::fprintf(p.log, "unbind\n");
        }
        if (p.ep1 >= 0) {
            close(p.ep1);
            p.ep1 = -1;
        }
        if (p.ep0 >= 0) {
            close(p.ep0);
            p.ep0 = -1;
        }
    }

    void ServeEp0(Port& p) {
        std::array<usb_functionfs_event, 8> events;
        const ssize_t n = read(p.ep0, events.data(), sizeof events);
        if (n < 0) {
            // EIDRM: a setup still pending was cancelled by a newer one; read on.
            if (errno != EAGAIN && errno != EINTR) {
                std::fprintf(p.log, "ep0 read: %s\n", std::strerror(errno));
            }
            return;
        }
        for (std::size_t i = 0; i < static_cast<std::size_t>(n) / sizeof events[0]; ++i) {
            const usb_functionfs_event& e = events[i];
            if (e.type == FUNCTIONFS_ENABLE && p.ep1 < 0) {
                // Keep the interrupt endpoint open while the configuration is set.
                p.ep1 = open((p.Mount() + "/ep1").c_str(), O_RDWR | O_CLOEXEC);
            } else if (e.type == FUNCTIONFS_SETUP) {
                Setup(p, e.u.setup);
            }
        }
    }

    // Data stage IN, or STALL.
    static std::string Reply(int fd, const std::uint8_t* data, std::size_t size,
                             std::size_t length) {
        const std::size_t n = std::min(size, length);
        if (write(fd, data, n) != static_cast<ssize_t>(n)) {
            return std::string("reply-error ") + std::strerror(errno);
        }
        return "sent " + std::to_string(n);
    }
    static std::string Stall(int fd, bool in, const char* why) {
        std::uint8_t byte = 0;
        // I/O against the direction of the request halts endpoint 0.
        [[maybe_unused]] const ssize_t r = in ? read(fd, &byte, 0) : write(fd, &byte, 0);
        return std::string("stall ") + why;
    }

    void Setup(Port& p, const usb_ctrlrequest& s) {
        const unsigned value = le16toh(s.wValue);
        const unsigned length = le16toh(s.wLength);
        const bool in = (s.bRequestType & USB_DIR_IN) != 0;
        std::string result;
        if (s.bRequestType == (USB_DIR_IN | USB_RECIP_INTERFACE) &&
            s.bRequest == USB_REQ_GET_DESCRIPTOR && (value >> 8) == kReportDescriptorType) {
            result = Reply(p.ep0, p.report_descriptor.data(), p.report_descriptor.size(), length);
        } else if (s.bRequestType == (USB_DIR_IN | USB_RECIP_INTERFACE) &&
                   s.bRequest == USB_REQ_GET_DESCRIPTOR && (value >> 8) == kHidDescriptorType) {
            const Bytes hid = HidDescriptor(p.report_descriptor.size());
            result = Reply(p.ep0, hid.data(), hid.size(), length);
        } else if (s.bRequestType == (USB_DIR_OUT | USB_TYPE_CLASS | USB_RECIP_INTERFACE) &&
                   s.bRequest == kSetIdle && length == 0) {
            std::uint8_t byte = 0;
            [[maybe_unused]] const ssize_t r = read(p.ep0, &byte, 0);  // status stage
            result = "ack";
        } else if (p.keyboard &&
                   s.bRequestType == (USB_DIR_OUT | USB_TYPE_CLASS | USB_RECIP_INTERFACE) &&
                   s.bRequest == kSetReport && (value >> 8) == kOutput && length <= 8) {
            std::array<std::uint8_t, 8> leds{};
            result = read(p.ep0, leds.data(), length) == static_cast<ssize_t>(length)
                         ? "leds"
                         : "data-error";
        } else if (!p.keyboard && (s.bRequest == kGetReport || s.bRequest == kSetReport) &&
                   (s.bRequestType & ~USB_DIR_IN) == (USB_TYPE_CLASS | USB_RECIP_INTERFACE) &&
                   in == (s.bRequest == kGetReport)) {
            result = FeatureReport(p, in, value, length);
        } else {
            result = Stall(p.ep0, in, "unsupported");
        }
        std::fprintf(p.log, "%u %02x %02x %s %s %s %s\n", ++p.sequence, s.bRequestType, s.bRequest,
                     Hex16(value).c_str(), Hex16(le16toh(s.wIndex)).c_str(), Hex16(length).c_str(),
                     result.c_str());
    }

    // A feature request to a chip. A request under a report id that the chip's descriptor in
    // its current mode does not declare, of another length than the declared report, or to a
    // chip about to leave the bus is stalled before its data stage, as a chip's USB controller
    // would (a chip that goes on answering while it restarts, restarting=other or answering,
    // is left to answer); otherwise the simulated chip answers it. A set that the chip refuses once
    // its data has arrived cannot be stalled any more: it leaves nothing to fetch, so the next get
    // under that id is stalled.
    std::string FeatureReport(Port& p, bool get, unsigned value, unsigned length) {
        const std::uint8_t id = value & 0xFF;
        Counts& c = counts_[p.device];
        c.id0 += id == 0 ? 1 : 0;
        const DeclaredReport* declared = p.reports.Feature(id);
        const std::size_t wire = declared ? declared->bytes + (id != 0 ? 1 : 0) : 0;
        std::string stall;
        if ((value >> 8) != kFeature || !declared) {
            stall = "undeclared";
        } else if (length != wire) {
            stall = "length";
        } else if (!p.link || (bus_->IsLeaving(p.device) &&
                               bus_->ChipConfig(p.device).restarting == SimRestarting::Silent)) {
            stall = "leaving";
        } else if (get && p.refused[id]) {
            p.refused[id] = false;
            stall = "refused-before";
        }
        // The report as the bus carries it: byte 0 the report id, also for id 0.
        Bytes report(declared ? declared->bytes + 1 : 0);
        if (stall.empty()) {
            report[0] = id;
            if (get) {
                ++c.gets;
                if (!p.link->GetFeature(report)) {
                    stall = "refused";
                } else {
                    return Reply(p.ep0, report.data() + (id == 0 ? 1 : 0), wire, length);
                }
            } else {
                ++c.sets;
                const ssize_t n = read(p.ep0, report.data() + (id == 0 ? 1 : 0), wire);
                if (n != static_cast<ssize_t>(wire)) {
                    return std::string("data-error ") + std::strerror(errno);
                }
                const bool ok = p.link->SetFeature(report);
                p.refused[id] = !ok;
                return ok ? "accepted" : "accepted-on-wire refused";
            }
        }
        ++c.stalls;
        return Stall(p.ep0, get, stall.c_str());
    }

    void WriteFlash(int d, const char* what) {
        const Bytes flash = bus_->FlashOf(d);
        std::ofstream out(dir_ + "/chip" + std::to_string(d) + "." + what, std::ios::binary);
        out.write(reinterpret_cast<const char*>(flash.data()),
                  static_cast<std::streamsize>(flash.size()));
    }

    bool WriteResults() {
        FILE* summary = std::fopen((dir_ + "/summary").c_str(), "w");
        if (summary == nullptr) {
            return false;
        }
        for (int d = 0; d < bus_->DeviceCount(); ++d) {
            const Counts& c = counts_[d];
            std::fprintf(summary, "chip %d port %d mode %s sets %u gets %u id0 %u stalls %u\n", d,
                         c.port, ModeName(bus_->ModeOf(d)), c.sets, c.gets, c.id0, c.stalls);
            WriteFlash(d, "flash");
        }
        return std::fclose(summary) == 0;
    }

    std::unique_ptr<SimBus> bus_;
    std::string dir_;
    std::vector<Port> ports_;
    std::map<int, Counts> counts_;
};

// An image of `bytes` bytes: the header for `flag`, code of a fixed pseudo-random pattern and
// both sums in the trailer.
bool WriteImage(std::uint32_t bytes, std::uint8_t flag, const char* file) {
    if (bytes < kImageOverhead || bytes - kImageOverhead > kMaxCodeLength) {
        std::fprintf(stderr, "gadget_chips: an image holds %zu to %zu bytes\n", kImageOverhead,
                     kImageOverhead + kMaxCodeLength);
        return false;
    }
    const auto code_length = static_cast<std::uint16_t>(bytes - kImageOverhead);
    Bytes image(bytes);
    auto header = DefaultImageHeader(code_length);
    header[ImageHeader::kFlagsOffset] = flag;
    std::copy(header.begin(), header.end(), image.begin());
    std::uint32_t state = 0x2545F491U ^ bytes;
    for (std::size_t i = kCodeOffset; i < kCodeOffset + code_length; ++i) {
        state = state * 1103515245U + 12345U;
        image[i] = static_cast<std::uint8_t>(state >> 16);
    }
    const std::uint16_t header_sum = HeaderSum(header);
    const std::uint16_t code_sum = CodeSum(std::span(image).subspan(kCodeOffset, code_length));
    std::uint8_t* trailer = image.data() + kCodeOffset + code_length;
    trailer[0] = static_cast<std::uint8_t>(header_sum >> 8);
    trailer[1] = static_cast<std::uint8_t>(header_sum);
    trailer[2] = static_cast<std::uint8_t>(code_sum >> 8);
    trailer[3] = static_cast<std::uint8_t>(code_sum);
    std::ofstream out(file, std::ios::binary);
    out.write(reinterpret_cast<const char*>(image.data()),
              static_cast<std::streamsize>(image.size()));
    return static_cast<bool>(out.flush());
}

int Usage() {
    std::fprintf(stderr,
                 "usage: gadget_chips serve --sim=SETTINGS --dir DIR [--keyboard]\n"
                 "       gadget_chips firmware|updater BYTES FILE\n");
    return 2;
}

int ServeCommand(int argc, char** argv) {
    std::string settings, dir;
    bool keyboard = false;
    for (int i = 2; i < argc; ++i) {
        const std::string_view a = argv[i];
        if (a.substr(0, 6) == "--sim=") {
            settings = a.substr(6);
        } else if (a == "--dir" && i + 1 < argc) {
            dir = argv[++i];
        } else if (a == "--keyboard") {
            keyboard = true;
        } else {
            return Usage();
        }
    }
    std::string error;
    const std::optional<SimSetup> setup = ParseSimSetup(settings, error);
    if (dir.empty() || !setup) {
        std::fprintf(stderr, "gadget_chips: %s\n",
                     dir.empty() ? "--dir is missing" : error.c_str());
        return 2;
    }
    if (setup->others != 0) {
        std::fprintf(stderr, "gadget_chips: others= is not supported here; use --keyboard\n");
        return 2;
    }
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGTERM);
    sigaddset(&signals, SIGINT);
    sigprocmask(SIG_BLOCK, &signals, nullptr);
    const int signal_fd = signalfd(-1, &signals, SFD_CLOEXEC);

    Bed bed(MakeSimBus(*setup, SystemClock::Instance(), true), dir);
    const int chip_ports = std::max(setup->chips, setup->queue > 0 ? 1 : 0);
    for (int i = 0; i < chip_ports; ++i) {
        if (!bed.AddPort(false)) {
            return 1;
        }
    }
    if (keyboard && !bed.AddPort(true)) {
        return 1;
    }
    return bed.Serve(signal_fd);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        return Usage();
    }
    const std::string_view command = argv[1];
    if (command == "serve") {
        return ServeCommand(argc, argv);
    }
    if ((command == "firmware" || command == "updater") && argc == 4) {
        const unsigned long bytes = std::strtoul(argv[2], nullptr, 0);
        const std::uint8_t flag =
            command == "firmware" ? ImageHeader::kFirmwareFlag : ImageHeader::kUpdaterFlag;
        return WriteImage(static_cast<std::uint32_t>(bytes), flag, argv[3]) ? 0 : 1;
    }
    return Usage();
}
