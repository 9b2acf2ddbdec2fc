// SPDX-License-Identifier: Apache-2.0
#include "hidraw_testbed.h"

#include <fcntl.h>
#include <link.h>
#include <linux/hidraw.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <umockdev.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "sim/sim_descriptors.h"

namespace kestrun::testing {

namespace {

// Builds fake USB HID devices in a umockdev test bed and answers their hidraw ioctls from
// simulated chips. Adding an interface stores it, then creates a node file, an ioctl handler and a
// chain of four sysfs devices. Ioctls come in on umockdev's thread and are answered from the node
// and its interface under one mutex. A feature request that restarts a chip only records when it
// must leave; Advance() later carries out the departure and the return on the test's thread.
// Interfaces and nodes are never erased, so interface indexes and node pointers stay valid while
// the bed lives.
constexpr unsigned kSetFeatureNr = _IOC_NR(HIDIOCSFEATURE(0));
// The feature requests carry the caller's buffer length inside the request number, so two lengths
// give two different requests. Only the command number identifies them, whatever the length.
constexpr unsigned kGetFeatureNr = _IOC_NR(HIDIOCGFEATURE(0));
constexpr unsigned kDescriptorSizeNr = _IOC_NR(HIDIOCGRDESCSIZE);
constexpr unsigned kDescriptorNr = _IOC_NR(HIDIOCGRDESC);
constexpr int kHidrawMajor = 241;

// Ends the process, since no test can go on with a half-built bed. `error` may be null; the colon
// and the detail are then left out.
[[noreturn]] void Fail(const std::string& what, GError* error) {
    std::fprintf(stderr, "hidraw test bed: %s%s%s\n", what.c_str(), error ? ": " : "",
                 error ? error->message : "");
    std::abort();
}

// The ioctl's argument of `size` bytes, or null when it cannot be read; the request is then
// completed with EFAULT.
UMockdevIoctlData* ResolveArgument(UMockdevIoctlClient* client, std::size_t size) {
    GError* error = nullptr;
    UMockdevIoctlData* arg =
        umockdev_ioctl_data_resolve(umockdev_ioctl_client_get_arg(client), 0, size, &error);
    if (arg == nullptr) {
        // The request is completed here, so a caller that gets null must return without completing
        // it a second time.
        g_clear_error(&error);
        umockdev_ioctl_client_complete(client, -1, EFAULT);
    }
    return arg;
}

std::string Hex4(std::uint16_t v) {
    // A 16-bit value gives at most four digits, so the buffer has room to spare: 0x7A50 becomes
    // "7a50", lower case and without a prefix, as sysfs writes USB ids.
    char text[8];
    std::snprintf(text, sizeof text, "%04x", v);
    return text;
}

}  // namespace

HidrawTestbed::HidrawTestbed(Clock& clock) : clock_(clock), testbed_(umockdev_testbed_new()) {
    gchar* root = umockdev_testbed_get_root_dir(testbed_);
    // The returned string is ours to free, so it is copied first.
    root_ = root;
    g_free(root);
    // Arrive() creates the node files in this directory. One that already exists is fine.
    if (mkdir((root_ + "/dev").c_str(), 0755) != 0 && errno != EEXIST) {
        Fail("cannot create " + root_ + "/dev", nullptr);
    }
}

HidrawTestbed::~HidrawTestbed() {
    // The test bed removes its directory and stops answering ioctls; the handlers go after it.
    g_object_unref(testbed_);
    for (const auto& node : nodes_) {
        if (node->handler != nullptr) {
            g_object_unref(node->handler);
        }
    }
}

int HidrawTestbed::AddChip(const SimChipConfig& config, const std::string& port) {
    return Attach(std::make_unique<SimChip>(config), port);
}

int HidrawTestbed::AddKeyboard(const std::string& port) {
    return Attach(nullptr, port);
}

// Stores the interface, then lets it arrive. The lock must be released before Arrive(), which
// takes the same non-recursive mutex itself. The index returned is the position in interfaces_.
int HidrawTestbed::Attach(std::unique_ptr<SimChip> chip, const std::string& port) {
    int device = 0;
    {
        std::lock_guard lock(mutex_);
        Interface iface;
        iface.chip = std::move(chip);
        iface.port = port;
        interfaces_.push_back(std::move(iface));
        device = static_cast<int>(interfaces_.size() - 1);
    }
    Arrive(device);
    return device;
}

// Arrive() and Leave() call this last and without the lock, so the hook may use locking methods
// such as PathOf().
void HidrawTestbed::Announced() {
    if (event_hook_) {
        event_hook_();
    }
}

void HidrawTestbed::Arrive(int device) {
    Node* node = nullptr;
    std::string port;
    std::uint16_t product = 0;
    int number = 0;
    {
        std::lock_guard lock(mutex_);
        // Nodes are never removed, so a number is never used twice: with hidraw0 and hidraw1 in
        // place, a restarted chip comes back as hidraw2.
        number = static_cast<int>(nodes_.size());
        // Each node is allocated on its own because the signal handler keeps its address, which
        // must survive the vector growing.
        nodes_.push_back(std::make_unique<Node>(Node{this, device}));
        node = nodes_.back().get();
        const Interface& iface = interfaces_.at(device);
        port = iface.port;
        product = iface.chip ? kChipProduct : kKeyboardProduct;
        // The descriptor is fixed when the node is made. A chip that changes mode shows its new
        // descriptor only on its next node.
        node->descriptor =
            iface.chip ? SimChipDescriptor(iface.chip->mode(), iface.chip->config().id1_only)
                       : SimKeyboardDescriptor();
    }
    const std::string n = std::to_string(number);
    const std::string devname = "/dev/hidraw" + n;

    // The node file and its ioctl handler must exist before the hidraw device is added:
    // adding it announces it at once.
    const int fd = ::open((root_ + devname).c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0666);
    if (fd < 0) {
        Fail("cannot create " + root_ + devname, nullptr);
    }
    ::close(fd);
    node->handler = umockdev_ioctl_base_new();
    // The node travels as the signal's user data, which is how OnIoctl() finds the bed and the
    // interface.
    g_signal_connect(node->handler, "handle-ioctl", G_CALLBACK(&HidrawTestbed::OnIoctl), node);
    GError* error = nullptr;
    if (!umockdev_testbed_attach_ioctl(testbed_, devname.c_str(), node->handler, &error)) {
        Fail("cannot attach the ioctl handler of " + devname, error);
    }

    const std::string vendor = Hex4(kVendor);
    const std::string prod = Hex4(product);
    // Follows the node number, so each arrival looks like a new USB device: hidraw0 has device
    // number 2, hidraw1 has 3.
    const std::string devnum = std::to_string(number + 2);
    gchar* usb = umockdev_testbed_add_device(
        testbed_, "usb", port.c_str(), nullptr,
        // attributes
        "idVendor", vendor.c_str(), "idProduct", prod.c_str(), "busnum", "1", "devnum",
        devnum.c_str(), "product", product == kChipProduct ? "USB 3.0 hub" : "Keyboard", nullptr,
        // properties
        "DEVTYPE", "usb_device", "PRODUCT", (vendor + "/" + prod + "/100").c_str(), nullptr);
    // Each add call returns the new device's sysfs path, which is passed as the parent of the next
    // one. This builds the chain USB device, interface, HID device, hidraw node.
    gchar* interface = umockdev_testbed_add_device(
        testbed_, "usb", (port + ":1.0").c_str(), usb, "bInterfaceClass", "03", "bInterfaceNumber",
        "00", nullptr, "DEVTYPE", "usb_interface", "INTERFACE", "3/0/0", nullptr);
    char hid_name[32];
    // The sequence number keeps the names of successive arrivals apart. The first chip is
    // "0003:1209:7A50.0001".
    std::snprintf(hid_name, sizeof hid_name, "0003:%04X:%04X.%04X", kVendor, product,
                  ++hid_sequence_);
    char hid_id[32];
    std::snprintf(hid_id, sizeof hid_id, "0003:%08X:%08X", kVendor, product);
    gchar* hid =
        umockdev_testbed_add_device(testbed_, "hid", hid_name, interface, nullptr, "HID_ID", hid_id,
                                    "HID_NAME", "Test device", "HID_UNIQ", "", nullptr);
    gchar* raw = umockdev_testbed_add_device(
        testbed_, "hidraw", ("hidraw" + n).c_str(), hid, "dev",
        (std::to_string(kHidrawMajor) + ":" + n).c_str(), nullptr, "DEVNAME", devname.c_str(),
        "MAJOR", std::to_string(kHidrawMajor).c_str(), "MINOR", n.c_str(), nullptr);
    if (usb == nullptr || interface == nullptr || hid == nullptr || raw == nullptr) {
        Fail("cannot add the devices of " + devname, nullptr);
    }
    // Set separately as binary data, because umockdev_testbed_add_device takes attributes as
    // strings, which would end at the descriptor's first zero byte.
    if (sysfs_descriptors_) {
        umockdev_testbed_set_attribute_binary(testbed_, hid, "report_descriptor",
                                              node->descriptor.data(),
                                              static_cast<gint>(node->descriptor.size()));
    }

    {
        std::lock_guard lock(mutex_);
        // Looked up again, since the lock was released while the devices were added. The interface
        // counts as present only from here on.
        Interface& iface = interfaces_.at(device);
        iface.node = number;
        iface.syspaths = {usb, interface, hid, raw};
        iface.present = true;
    }
    // syspaths holds copies, so the C strings can go.
    for (gchar* path : {usb, interface, hid, raw}) {
        g_free(path);
    }
    Announced();
}

void HidrawTestbed::Leave(int device) {
    std::vector<std::string> chain;
    int number = 0;
    {
        std::lock_guard lock(mutex_);
        Interface& iface = interfaces_.at(device);
        // An interface that is already away has nothing to remove. This covers Unplug() on a chip
        // in the middle of a restart.
        if (!iface.present) {
            return;
        }
        iface.present = false;
        number = iface.node;
        nodes_.at(number)->gone = true;  // descriptors still open now answer ENODEV
        chain = std::move(iface.syspaths);
        iface.syspaths.clear();
    }
    // The removal event first: once the device is removed, there is nothing to announce.
    umockdev_testbed_uevent(testbed_, chain.back().c_str(), "remove");
    // From the hidraw node back up to the USB device, so children go before their parents.
    for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
        umockdev_testbed_remove_device(testbed_, it->c_str());
    }
    ::unlink((root_ + "/dev/hidraw" + std::to_string(number)).c_str());
    Announced();
}

void HidrawTestbed::Unplug(int device) {
    {
        std::lock_guard lock(mutex_);
        Interface& iface = interfaces_.at(device);
        // Both times are cleared before leaving; otherwise a later Advance() would bring the
        // unplugged chip back.
        iface.leave_at.reset();
        iface.return_at.reset();
    }
    Leave(device);
}

// Each pass finds the earliest event due, carries it out and looks again, until none is due. If
// the clock jumps by 10 s over a departure due at 1 s with a return delay of 2 s, the first pass
// removes the chip and sets its return to 3 s, and the second brings it back.
void HidrawTestbed::Advance() {
    for (;;) {
        int due = -1;
        bool leaving = false;
        {
            std::lock_guard lock(mutex_);
            const Clock::time_point now = clock_.Now();
            Clock::time_point when{};
            for (std::size_t d = 0; d < interfaces_.size(); ++d) {
                const Interface& i = interfaces_[d];
                // `when` means nothing until something was found, so `due < 0` is tested first. On
                // equal times the lower index wins.
                if (i.leave_at && *i.leave_at <= now && (due < 0 || *i.leave_at < when)) {
                    due = static_cast<int>(d);
                    when = *i.leave_at;
                    leaving = true;
                }
                if (i.return_at && *i.return_at <= now && (due < 0 || *i.return_at < when)) {
                    due = static_cast<int>(d);
                    when = *i.return_at;
                    leaving = false;
                }
            }
            if (due < 0) {
                return;
            }
            Interface& i = interfaces_[due];
            if (leaving) {
                i.leave_at.reset();
                // A restarted chip always returns under the next node number here.
                if (i.chip->config().return_rule != SimReturn::Never) {
                    // Counted from the planned departure, not from now, so a long clock step does
                    // not delay the return.
                    i.return_at = when + i.chip->config().return_delay;
                }
            } else {
                i.return_at.reset();
                // Must come before Arrive(), which reads the chip's mode to choose the descriptor.
                i.chip->Rebooted(i.return_mode);
            }
        }
        // Outside the lock, because both calls take it themselves.
        if (leaving) {
            Leave(due);
        } else {
            Arrive(due);
        }
    }
}

std::string HidrawTestbed::PathOf(int device) {
    std::lock_guard lock(mutex_);
    return "/dev/hidraw" + std::to_string(interfaces_.at(device).node);
}

std::string HidrawTestbed::NodeFile(int device) {
    std::lock_guard lock(mutex_);
    return root_ + "/dev/hidraw" + std::to_string(interfaces_.at(device).node);
}

// Counts refused requests too, but not those to a keyboard, to a node that is gone or with a
// buffer length that HandleIoctl() rejects.
int HidrawTestbed::FeatureRequests(int device) {
    std::lock_guard lock(mutex_);
    return interfaces_.at(device).feature_requests;
}

bool HidrawTestbed::IsPresent(int device) {
    std::lock_guard lock(mutex_);
    return interfaces_.at(device).present;
}

// For chips only: a keyboard has no model to ask.
SimMode HidrawTestbed::ModeOf(int device) {
    std::lock_guard lock(mutex_);
    return interfaces_.at(device).chip->mode();
}

// `f` runs with the mutex held, so it must not call methods of the bed that lock, such as
// ModeOf(); that would deadlock. For chips only.
void HidrawTestbed::WithChip(int device, const std::function<void(SimChip&)>& f) {
    std::lock_guard lock(mutex_);
    f(*interfaces_.at(device).chip);
}

int HidrawTestbed::OnIoctl(UMockdevIoctlBase* handler, UMockdevIoctlClient* client, void* data) {
    (void)handler;
    Node* node = static_cast<Node*>(data);
    return node->bed->HandleIoctl(*node, client);
}

// Runs on umockdev's thread. Returning FALSE leaves the request unhandled (ENOTTY).
int HidrawTestbed::HandleIoctl(Node& node, UMockdevIoctlClient* client) {
    const unsigned long request = umockdev_ioctl_client_get_request(client);
    if (_IOC_TYPE(request) != 'H') {
        return FALSE;
    }
    const bool info = request == HIDIOCGRAWINFO;
    const unsigned nr = _IOC_NR(request);
    if (request == HIDIOCGRDESCSIZE || request == HIDIOCGRDESC) {
        return HandleDescriptorIoctl(node, client, nr == kDescriptorSizeNr);
    }
    const std::size_t size = info ? sizeof(hidraw_devinfo) : _IOC_SIZE(request);
    if (!info && nr != kSetFeatureNr && nr != kGetFeatureNr) {
        return FALSE;
    }
    // A buffer of another length is refused before the model sees it.
    if (!info && size != 9 && size != 4096) {
        umockdev_ioctl_client_complete(client, -1, EINVAL);
        return TRUE;
    }
    UMockdevIoctlData* arg = ResolveArgument(client, size);
    // Already completed with EFAULT; TRUE only says that the request was handled.
    if (arg == nullptr) {
        return TRUE;
    }
    // The model works on a copy, so a refused request leaves the caller's buffer as it was.
    std::vector<std::uint8_t> buffer(arg->data, arg->data + size);

    bool ok = false;
    int error_number = EPIPE;  // what a device that stalls the request gives
    {
        std::lock_guard lock(mutex_);
        Interface& iface = interfaces_.at(node.device);
        // Tested first, so an old descriptor gets ENODEV even when the chip is back under a new
        // node.
        if (node.gone) {
            error_number = ENODEV;
        } else if (info) {
            hidraw_devinfo devinfo{};
            devinfo.bustype = 3;  // BUS_USB
            // The kernel structure has signed 16-bit ids. Both products and the vendor are below
            // 0x8000, so they stay positive.
            devinfo.vendor = static_cast<std::int16_t>(kVendor);
            devinfo.product =
                static_cast<std::int16_t>(iface.chip ? kChipProduct : kKeyboardProduct);
            const auto* bytes = reinterpret_cast<const std::uint8_t*>(&devinfo);
            buffer.assign(bytes, bytes + sizeof devinfo);
            ok = true;
        } else if (iface.chip && nr == kSetFeatureNr) {
            ++iface.feature_requests;
            std::optional<SimChip::Restart> restart;
            ok = iface.chip->OnSet(buffer, restart);
            // Only planned here: the request still completes normally, and the node stays until
            // Advance() finds the time reached.
            if (restart) {
                iface.return_mode = restart->mode;
                iface.leave_at = clock_.Now() + iface.chip->config().leave_delay;
            }
        } else if (iface.chip) {
            ++iface.feature_requests;
            ok = iface.chip->OnGet(buffer);
        }
    }
    if (ok && nr != kSetFeatureNr) {
        umockdev_ioctl_data_update(arg, 0, buffer.data(), static_cast<gint>(buffer.size()));
    }
    // Feature requests return the byte count, such as 9 for a 9-byte buffer, while HIDIOCGRAWINFO
    // returns 0.
    umockdev_ioctl_client_complete(client, ok ? (info ? 0 : static_cast<glong>(size)) : -1,
                                   ok ? 0 : error_number);
    g_object_unref(arg);
    return TRUE;
}

// HIDIOCGRDESCSIZE (an int) or HIDIOCGRDESC (a size, then the bytes), from the node's
// descriptor.
int HidrawTestbed::HandleDescriptorIoctl(Node& node, UMockdevIoctlClient* client, bool size_only) {
    const std::size_t length = size_only ? sizeof(int) : sizeof(hidraw_report_descriptor);
    UMockdevIoctlData* arg = ResolveArgument(client, length);
    if (arg == nullptr) {
        return TRUE;
    }
    std::vector<std::uint8_t> descriptor;
    bool gone = false;
    {
        // Only the copying needs the lock; the answer is built and sent after it is released.
        std::lock_guard lock(mutex_);
        gone = node.gone;
        descriptor = node.descriptor;
    }
    int result = 0;
    int error_number = 0;
    if (gone) {
        result = -1;
        error_number = ENODEV;
    } else if (size_only) {
        int size = static_cast<int>(descriptor.size());
        umockdev_ioctl_data_update(arg, 0, reinterpret_cast<guint8*>(&size), sizeof size);
    } else {
        hidraw_report_descriptor rd{};
        std::memcpy(&rd.size, arg->data, sizeof rd.size);
        // The caller states beforehand how many bytes it wants, usually the answer to
        // HIDIOCGRDESCSIZE. Too small a number is refused rather than answered with a cut
        // descriptor.
        if (rd.size < descriptor.size()) {
            result = -1;
            error_number = EINVAL;
        } else {
            std::copy(descriptor.begin(), descriptor.end(), rd.value);
            rd.size = static_cast<__u32>(descriptor.size());
            umockdev_ioctl_data_update(arg, 0, reinterpret_cast<guint8*>(&rd), sizeof rd);
        }
    }
    umockdev_ioctl_client_complete(client, result, error_number);
    g_object_unref(arg);
    return TRUE;
}

void TestbedClock::SleepFor(duration d) {
    // Time moves first, so that whatever falls due during the sleep has happened when it returns.
    // Nothing really waits.
    clock_.Advance(d);
    if (bed_ != nullptr) {
        bed_->Advance();
    }
}

bool UmockdevPreloadLoaded() {
    // umockdev_in_mock_environment() only answers true once a test bed exists (and keeps its
    // first answer), so look for the preload library among the loaded objects instead.
    const auto find = [](dl_phdr_info* info, std::size_t, void*) -> int {
        return info->dlpi_name != nullptr &&
               std::strstr(info->dlpi_name, "libumockdev-preload") != nullptr;
    };
    // dl_iterate_phdr stops at the first object for which the callback returns nonzero and passes
    // that value on, so 0 means that no object matched.
    return dl_iterate_phdr(find, nullptr) != 0;
}

bool HaveUmockdevPreload(const char* program) {
    if (UmockdevPreloadLoaded()) {
        return true;
    }
    std::fprintf(stderr,
                 "%s: the umockdev preload is missing; run it under umockdev-wrapper "
                 "(package umockdev)%s\n",
                 program, MissingPreloadExitCode() == 77 ? ": skipped" : "");
    return false;
}

int MissingPreloadExitCode() {
    const char* ci = std::getenv("CI");
    // An empty CI variable counts as not set.
    return ci != nullptr && *ci != '\0' ? 1 : 77;
}

}  // namespace kestrun::testing
