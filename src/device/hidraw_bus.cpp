// SPDX-License-Identifier: Apache-2.0
#include "device/hidraw_bus.h"

#include <fcntl.h>
#include <libudev.h>
#include <linux/hidraw.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <string_view>
#include <system_error>

namespace kestrun {

namespace {

constexpr const char* kSubsystem = "hidraw";

bool IsReportSize(std::size_t size) {
    return size == kCommandReportSize || size == kDataReportSize;
}

// One open hidraw node. Every exchange is one ioctl on the descriptor; a node whose device has
// gone answers ENODEV (or another error), which reads as a failed exchange.
class HidrawDevice final : public HidDevice {
  public:
    explicit HidrawDevice(int fd) : fd_(fd) {}
    ~HidrawDevice() override { close(fd_); }
    HidrawDevice(const HidrawDevice&) = delete;
    HidrawDevice& operator=(const HidrawDevice&) = delete;

    std::optional<HidAttributes> GetAttributes() override {
        hidraw_devinfo info{};
        if (ioctl(fd_, HIDIOCGRAWINFO, &info) < 0) {
            return std::nullopt;
        }
        return HidAttributes{info.bustype, static_cast<std::uint16_t>(info.vendor),
                             static_cast<std::uint16_t>(info.product)};
    }

    bool SetFeature(std::span<const std::uint8_t> report) override {
        if (!IsReportSize(report.size())) {
            return false;
        }
        // The request carries the report's exact length; the ioctl takes a writable buffer.
        std::array<std::uint8_t, kDataReportSize> buffer;
        std::copy(report.begin(), report.end(), buffer.begin());
        return ioctl(fd_, HIDIOCSFEATURE(report.size()), buffer.data()) >= 0;
    }

    bool GetFeature(std::span<std::uint8_t> report) override {
        if (!IsReportSize(report.size())) {
            return false;
        }
        return ioctl(fd_, HIDIOCGFEATURE(report.size()), report.data()) >= 0;
    }

  private:
    int fd_;
};

// N of a "hidrawN" name; names without a number sort last.
unsigned long NodeNumber(const char* sysname) {
    unsigned long number = ~0UL;
    if (sysname != nullptr && std::strncmp(sysname, kSubsystem, std::strlen(kSubsystem)) == 0) {
        const char* digits = sysname + std::strlen(kSubsystem);
        std::from_chars(digits, digits + std::strlen(digits), number);
    }
    return number;
}

// The /dev path of a hidraw device.
std::string NodePath(udev_device* device) {
    if (const char* node = udev_device_get_devnode(device)) {
        return node;
    }
    const char* sysname = udev_device_get_sysname(device);
    return std::string("/dev/") + (sysname != nullptr ? sysname : "");
}

std::string BaseName(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::uint16_t HexAttribute(udev_device* device, const char* name) {
    const char* text = udev_device_get_sysattr_value(device, name);
    unsigned value = 0;
    if (text != nullptr) {
        std::from_chars(text, text + std::strlen(text), value, 16);
    }
    return static_cast<std::uint16_t>(value);
}

// The USB port of a device path such as
// "/devices/pci0000:00/0000:00:14.0/usb1/1-2/1-2.3/1-2.3:1.0/0003:1209:7A50.0001/hidraw/hidraw0":
// the last element shaped "bus-port[.port...]" ("1-2.3"). Empty when there is none.
std::string PortFromDevpath(const char* devpath) {
    std::string port;
    if (devpath == nullptr) {
        return port;
    }
    const auto digits = [](std::string_view text, std::string_view extra) {
        return !text.empty() && std::isdigit(static_cast<unsigned char>(text.front())) != 0 &&
               std::all_of(text.begin(), text.end(), [&](char c) {
                   return std::isdigit(static_cast<unsigned char>(c)) != 0 ||
                          extra.find(c) != std::string_view::npos;
               });
    };
    std::string_view rest(devpath);
    while (!rest.empty()) {
        const std::size_t slash = rest.find('/');
        const std::string_view part = rest.substr(0, slash);
        rest = slash == std::string_view::npos ? std::string_view{} : rest.substr(slash + 1);
        const std::size_t dash = part.find('-');
        if (dash != std::string_view::npos && digits(part.substr(0, dash), "") &&
            digits(part.substr(dash + 1), ".")) {
            port = std::string(part);
        }
    }
    return port;
}

// What udev tells of a hidraw node: vendor and product of the HID device above it and the
// port path of its USB device (the USB device's sysfs name, such as "1-2.3").
HidInterfaceInfo InfoOf(udev_device* node, const std::string& path) {
    HidInterfaceInfo info;
    info.Path = path;
    bool have_ids = false;
    // Parents are owned by the child device; they are not unreferenced here.
    if (udev_device* hid = udev_device_get_parent_with_subsystem_devtype(node, "hid", nullptr)) {
        if (const char* name = udev_device_get_sysname(hid)) {
            info.Instance = name;
        }
        // HID_ID is "bus:vendor:product" in hexadecimal, such as "0003:00001209:00007A50".
        if (const char* id = udev_device_get_property_value(hid, "HID_ID")) {
            unsigned bus = 0, vendor = 0, product = 0;
            if (std::sscanf(id, "%x:%x:%x", &bus, &vendor, &product) == 3) {
                info.VendorId = static_cast<std::uint16_t>(vendor);
                info.ProductId = static_cast<std::uint16_t>(product);
                have_ids = true;
            }
        }
    }
    if (udev_device* usb =
            udev_device_get_parent_with_subsystem_devtype(node, "usb", "usb_device")) {
        if (!have_ids) {
            info.VendorId = HexAttribute(usb, "idVendor");
            info.ProductId = HexAttribute(usb, "idProduct");
        }
        // The sysfs name of a USB device is its chain of ports: bus 1, port 2, port 3 of the
        // hub there is "1-2.3".
        if (const char* name = udev_device_get_sysname(usb)) {
            info.PortPath = name;
        }
        if (const char* serial = udev_device_get_sysattr_value(usb, "serial")) {
            info.Serial = serial;
        }
    }
    if (info.PortPath.empty()) {
        // A node whose parents are gone from sysfs (it is being removed) still carries its
        // device path.
        info.PortPath = PortFromDevpath(udev_device_get_devpath(node));
    }
    return info;
}

// The bytes of a sysfs report descriptor (empty when there is none).
std::vector<std::uint8_t> ReadDescriptorFile(const std::string& file) {
    std::vector<std::uint8_t> bytes;
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return bytes;
    }
    std::array<std::uint8_t, HID_MAX_DESCRIPTOR_SIZE> buffer;
    std::size_t have = 0;
    for (;;) {
        const ssize_t n = ::read(fd, buffer.data() + have, buffer.size() - have);
        if (n <= 0) {
            break;
        }
        have += static_cast<std::size_t>(n);
        if (have == buffer.size()) {
            break;
        }
    }
    ::close(fd);
    bytes.assign(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(have));
    return bytes;
}

}  // namespace

std::string HidrawOpenError(const std::string& path, int error_number, Language language) {
    if (error_number == EACCES || error_number == EPERM) {
        return FilledText(StringId::AccessDenied, language, {path});
    }
    return path + ": " + std::error_code(error_number, std::generic_category()).message();
}

std::unique_ptr<HidrawBus> HidrawBus::Create(std::string& error) {
    struct udev* context = udev_new();
    if (context == nullptr) {
        error =
            "cannot reach libudev: " + std::error_code(errno, std::generic_category()).message();
        return nullptr;
    }
    // Events from udev (not straight from the kernel): they come after udev has created the
    // node and applied its rules, so the node can be opened when its arrival is seen.
    struct udev_monitor* monitor = udev_monitor_new_from_netlink(context, "udev");
    if (monitor != nullptr &&
        (udev_monitor_filter_add_match_subsystem_devtype(monitor, kSubsystem, nullptr) < 0 ||
         udev_monitor_enable_receiving(monitor) < 0)) {
        udev_monitor_unref(monitor);
        monitor = nullptr;
    }
    int stop_fd = -1;
    if (monitor != nullptr) {
        stop_fd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
        if (stop_fd < 0) {
            udev_monitor_unref(monitor);
            monitor = nullptr;
        }
    }
    return std::unique_ptr<HidrawBus>(new HidrawBus(context, monitor, stop_fd));
}

HidrawBus::HidrawBus(struct udev* udev, struct udev_monitor* monitor, int stop_fd)
    : udev_(udev), monitor_(monitor), stop_fd_(stop_fd) {
    if (monitor_ != nullptr) {
        thread_ = std::thread([this] { Watch(); });
    }
}

HidrawBus::~HidrawBus() {
    if (thread_.joinable()) {
        const std::uint64_t one = 1;
        [[maybe_unused]] const ssize_t n = write(stop_fd_, &one, sizeof one);
        thread_.join();
    }
    if (stop_fd_ >= 0) {
        close(stop_fd_);
    }
    if (monitor_ != nullptr) {
        udev_monitor_unref(monitor_);
    }
    udev_unref(udev_);
}

void HidrawBus::Watch() {
    // The monitor's descriptor does not change; it is polled here without the lock.
    const int monitor_fd = [this] {
        std::lock_guard lock(mutex_);
        return udev_monitor_get_fd(monitor_);
    }();
    for (;;) {
        pollfd fds[2] = {{monitor_fd, POLLIN, 0}, {stop_fd_, POLLIN, 0}};
        if (poll(fds, 2, -1) < 0) {
            if (errno == EINTR) {
                continue;
            }
            return;
        }
        if (fds[1].revents != 0 || (fds[0].revents & (POLLERR | POLLNVAL)) != 0) {
            return;
        }
        std::vector<HidEvent> events;
        {
            std::lock_guard lock(mutex_);
            ReceiveLocked(events);
        }
        // Only this thread raises events, so they keep the monitor's order.
        for (const HidEvent& event : events) {
            events_.Raise(event);
        }
    }
}

HidInterfaceInfo HidrawBus::RememberLocked(struct udev_device* node, const std::string& path) {
    HidInterfaceInfo info = InfoOf(node, path);
    if (monitor_ != nullptr) {
        seen_[path] = info;
    }
    return info;
}

void HidrawBus::ReceiveLocked(std::vector<HidEvent>& events) {
    // The monitor's socket is non-blocking: receive returns nothing once it is drained.
    while (udev_device* device = udev_monitor_receive_device(monitor_)) {
        const char* action = udev_device_get_action(device);
        const std::string path = NodePath(device);
        std::optional<HidEvent::Kind> kind;
        HidInterfaceInfo info;
        if (action != nullptr && std::strcmp(action, "add") == 0) {
            kind = HidEvent::Kind::Arrival;
            info = RememberLocked(device, path);
        } else if (action != nullptr && std::strcmp(action, "remove") == 0) {
            kind = HidEvent::Kind::Removal;
            // Its parents are gone from sysfs by now: what was seen of it tells more.
            if (const auto known = seen_.find(path); known != seen_.end()) {
                info = known->second;
                seen_.erase(known);
            } else {
                info = InfoOf(device, path);
            }
        }
        if (kind) {
            events.push_back(HidEvent{*kind, path, info.PortPath, info.VendorId, info.ProductId});
        }
        udev_device_unref(device);
    }
}

std::vector<std::string> HidrawBus::Enumerate() {
    std::lock_guard lock(mutex_);
    denied_.clear();
    std::vector<std::pair<unsigned long, std::string>> nodes;
    udev_enumerate* enumerate = udev_enumerate_new(udev_);
    if (enumerate == nullptr) {
        return {};
    }
    udev_enumerate_add_match_subsystem(enumerate, kSubsystem);
    udev_enumerate_scan_devices(enumerate);
    udev_list_entry* entry = nullptr;
    udev_list_entry_foreach(entry, udev_enumerate_get_list_entry(enumerate)) {
        udev_device* device = udev_device_new_from_syspath(udev_, udev_list_entry_get_name(entry));
        if (device == nullptr) {
            continue;  // gone between the scan and now
        }
        nodes.emplace_back(NodeNumber(udev_device_get_sysname(device)), NodePath(device));
        if (monitor_ != nullptr && !seen_.contains(nodes.back().second)) {
            RememberLocked(device, nodes.back().second);  // for its removal
        }
        udev_device_unref(device);
    }
    udev_enumerate_unref(enumerate);

    // The scan's own order is that of sysfs directories; the node number gives an order that
    // does not depend on it (the kernel gives each new interface the lowest free number).
    std::sort(nodes.begin(), nodes.end());
    std::vector<std::string> paths;
    paths.reserve(nodes.size());
    for (auto& node : nodes) {
        paths.push_back(std::move(node.second));
    }
    return paths;
}

std::unique_ptr<HidDevice> HidrawBus::Open(const std::string& path, OpenMode mode) {
    // A query open only reads the attributes, for which read access is enough. The read open
    // carries the chip commands, and a set-feature request sends data that changes the
    // device: it is a write, so the node is opened read-write. (The hidraw driver does not
    // check the file mode on its feature ioctls, so a read-only descriptor would carry them
    // too; asking for write access keeps to the access that was granted. The udev rule grants
    // read and write together, and a node we may only read is refused here with a clear
    // message instead of being written to.)
    const int flags = (mode == OpenMode::Query ? O_RDONLY : O_RDWR) | O_CLOEXEC;
    // No fstat() check of the node type: hidraw nodes are character devices, but nothing is
    // gained by refusing anything else (and a test bed's nodes are plain files).
    const int fd = ::open(path.c_str(), flags);
    if (fd < 0) {
        const int error_number = errno;
        std::lock_guard lock(mutex_);
        last_error_ = HidrawOpenError(path, error_number);
        if ((error_number == EACCES || error_number == EPERM) &&
            std::find(denied_.begin(), denied_.end(), path) == denied_.end()) {
            denied_.push_back(path);
        }
        return nullptr;
    }
    return std::make_unique<HidrawDevice>(fd);
}

udev_device* HidrawBus::NodeDeviceLocked(const std::string& path) {
    udev_device* node =
        udev_device_new_from_subsystem_sysname(udev_, kSubsystem, BaseName(path).c_str());
    if (node == nullptr) {
        // A path under another name (a symbolic link, say): find the device by its number.
        struct stat st {};
        if (stat(path.c_str(), &st) != 0 || !S_ISCHR(st.st_mode)) {
            return nullptr;
        }
        node = udev_device_new_from_devnum(udev_, 'c', st.st_rdev);
    }
    return node;
}

std::optional<DeclaredReports> HidrawBus::DeclaredReportsOf(const std::string& path) {
    const std::optional<std::vector<std::uint8_t>> descriptor = ReportDescriptorOf(path);
    if (!descriptor) {
        return std::nullopt;
    }
    return ParseReportDescriptor(*descriptor);
}

std::optional<std::vector<std::uint8_t>> HidrawBus::ReportDescriptorOf(const std::string& path) {
    std::vector<std::uint8_t> descriptor;
    {
        std::lock_guard lock(mutex_);
        if (udev_device* node = NodeDeviceLocked(path)) {
            udev_device* hid = udev_device_get_parent_with_subsystem_devtype(node, "hid", nullptr);
            const char* syspath = hid != nullptr ? udev_device_get_syspath(hid) : nullptr;
            if (syspath != nullptr) {
                descriptor = ReadDescriptorFile(std::string(syspath) + "/report_descriptor");
            }
            udev_device_unref(node);
        }
    }
    if (descriptor.empty()) {
        // No sysfs attribute: ask the node itself, opened read-only.
        const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) {
            return std::nullopt;
        }
        int size = 0;
        hidraw_report_descriptor rd{};
        bool ok =
            ioctl(fd, HIDIOCGRDESCSIZE, &size) >= 0 && size > 0 && size <= HID_MAX_DESCRIPTOR_SIZE;
        if (ok) {
            rd.size = static_cast<__u32>(size);
            ok = ioctl(fd, HIDIOCGRDESC, &rd) >= 0;
        }
        ::close(fd);
        if (!ok) {
            return std::nullopt;
        }
        descriptor.assign(rd.value, rd.value + size);
    }
    return descriptor;
}

std::optional<HidInterfaceInfo> HidrawBus::Describe(const std::string& path) {
    std::lock_guard lock(mutex_);
    udev_device* node = NodeDeviceLocked(path);
    if (node == nullptr) {
        return std::nullopt;
    }

    HidInterfaceInfo info = RememberLocked(node, path);
    udev_device_unref(node);
    return info;
}

std::unique_ptr<HidSubscription> HidrawBus::Subscribe(HidEventHub::Wake wake) {
    if (monitor_ == nullptr) {
        return nullptr;
    }
    return events_.Subscribe(std::move(wake));
}

std::string HidrawBus::AccessHint(Language language) const {
    std::lock_guard lock(mutex_);
    if (denied_.empty()) {
        return {};
    }
    if (denied_.size() == 1) {
        return HidrawOpenError(denied_.front(), EACCES, language);
    }
    std::string nodes;
    for (const std::string& path : denied_) {
        nodes += (nodes.empty() ? "" : ", ") + path;
    }
    return FilledText(StringId::AccessDeniedNodes, language,
                      {std::to_string(denied_.size()), nodes});
}

std::string HidrawBus::LastError() const {
    std::lock_guard lock(mutex_);
    return last_error_;
}

}  // namespace kestrun
