// SPDX-License-Identifier: Apache-2.0
#include "device/windows_hid_bus.h"

// clang-format off
#include <windows.h>
#include <initguid.h>  // before devpkey.h: defines the property keys instead of declaring them
#include <cfgmgr32.h>
#include <dbt.h>
#include <devpkey.h>
#include <ntdef.h>  // NTSTATUS, which the HID headers use
extern "C" {  // mingw-w64's HID headers do not say so themselves
#include <hidsdi.h>  // before hidpi.h: brings the usage types
#include <hidpi.h>
}
#include <setupapi.h>
// clang-format on

#include <algorithm>
#include <array>
#include <bitset>
#include <cstring>

#include "device/usb_location.h"
#include "text/wide_text.h"

namespace kestrun {

namespace {

// Messages from WM_APP up are left to applications, so this cannot clash with a system message.
// The destructor posts it and NotificationProc turns it into the end of the message loop.
constexpr UINT kQuitMessage = WM_APP + 1;
constexpr const wchar_t* kWindowClass = L"KestrunHidNotifications";

bool IsReportSize(std::size_t size) {
    return size == kCommandReportSize || size == kDataReportSize;
}

GUID HidClass() {
    GUID guid;
    HidD_GetHidGuid(&guid);
    return guid;
}

// What the report descriptor of a collection declares about its feature reports, from the
// preparsed data: the length Windows takes for every feature buffer (the longest feature report
// with its report id byte), the report ids that have a feature report, and the data bytes of
// each, summed from its value and button fields (fields without a usage, such as padding, are
// not listed by the system: a report's size is then the collection's feature length).
struct FeatureReports {
    // Stays 0, with no id set, when the interface has no feature reports; WindowsHidDevice then
    // refuses each get and set.
    std::size_t Length = 0;
    std::bitset<256> Ids;
    std::array<std::uint32_t, 256> Bytes{};
};

// Nothing when the system has no preparsed data for the interface.
std::optional<FeatureReports> ReadFeatureReports(HANDLE handle) {
    // An interface without feature reports gives an empty result here, which differs from nothing:
    // nothing means that the system could not supply the preparsed data at all.
    FeatureReports reports;
    PHIDP_PREPARSED_DATA preparsed = nullptr;
    if (!HidD_GetPreparsedData(handle, &preparsed)) {
        return std::nullopt;
    }
    HIDP_CAPS caps{};
    // The length includes the report id byte, so a length of 1 would leave no data.
    if (HidP_GetCaps(preparsed, &caps) == HIDP_STATUS_SUCCESS && caps.FeatureReportByteLength > 1) {
        reports.Length = caps.FeatureReportByteLength;
        // Bits are summed per report id over all fields before rounding, because several fields
        // can share a byte. The sums are 64 bits wide, as one field's size times its count can
        // exceed 16 bits.
        std::array<std::uint64_t, 256> bits{};
        USHORT count = caps.NumberFeatureValueCaps;
        std::vector<HIDP_VALUE_CAPS> values(count);
        if (count > 0 && HidP_GetValueCaps(HidP_Feature, values.data(), &count, preparsed) ==
                             HIDP_STATUS_SUCCESS) {
            for (std::size_t i = 0; i < count; ++i) {
                // An alias is another usage for a field that is already listed; counting it would
                // add the same bits twice.
                if (!values[i].IsAlias) {
                    bits[values[i].ReportID] +=
                        std::uint64_t{values[i].BitSize} * values[i].ReportCount;
                }
            }
        }
        count = caps.NumberFeatureButtonCaps;
        std::vector<HIDP_BUTTON_CAPS> buttons(count);
        if (count > 0 && HidP_GetButtonCaps(HidP_Feature, buttons.data(), &count, preparsed) ==
                             HIDP_STATUS_SUCCESS) {
            for (std::size_t i = 0; i < count; ++i) {
                const HIDP_BUTTON_CAPS& b = buttons[i];
                if (!b.IsAlias) {
                    // A range counts one bit for each usage, both ends included: usages 1 to 8 add
                    // 8 bits.
                    bits[b.ReportID] += b.IsRange ? b.Range.UsageMax - b.Range.UsageMin + 1 : 1;
                }
            }
        }
        // HidP_InitializeReportForID wants a buffer of exactly the feature report length, so the
        // scratch buffer has that size. Its contents are not used.
        std::vector<char> scratch(reports.Length);
        const auto longest = static_cast<std::uint32_t>(reports.Length - 1);
        for (unsigned id = 0; id < 256; ++id) {
            // The call serves as a test: it succeeds for an id that has a feature report and fails
            // for the others.
            if (HidP_InitializeReportForID(HidP_Feature, static_cast<UCHAR>(id), preparsed,
                                           scratch.data(), static_cast<ULONG>(scratch.size())) !=
                HIDP_STATUS_SUCCESS) {
                continue;
            }
            reports.Ids.set(id);
            // Rounds up to whole bytes: 12 bits give 2 and 64 bits give 8. The result is capped at
            // the longest report's data size, which also stands in when no field was listed.
            const auto bytes = static_cast<std::uint32_t>((bits[id] + 7) / 8);
            reports.Bytes[id] = bytes == 0 ? longest : std::min(bytes, longest);
        }
    }
    HidD_FreePreparsedData(preparsed);
    return reports;
}

// One open HID interface. Windows takes every feature buffer at the collection's full feature
// length: a shorter report is sent padded with zeros, and a get fetches the full length and
// hands back the bytes asked for. A report id that the collection does not declare for a
// feature report, or a report longer than its feature length, is refused here without a
// request (the class driver would refuse it as well), so nothing reaches an interface that has
// no feature report of that size, such as a keyboard.
class WindowsHidDevice final : public HidDevice {
  public:
    // Takes over the handle, which the destructor closes; copying is deleted so that it is closed
    // once.
    WindowsHidDevice(HANDLE handle, FeatureReports reports)
        : handle_(handle), reports_(std::move(reports)) {}
    ~WindowsHidDevice() override { CloseHandle(handle_); }
    WindowsHidDevice(const WindowsHidDevice&) = delete;
    WindowsHidDevice& operator=(const WindowsHidDevice&) = delete;

    std::optional<HidAttributes> GetAttributes() override {
        HIDD_ATTRIBUTES attributes{};
        attributes.Size = sizeof attributes;
        if (!HidD_GetAttributes(handle_, &attributes)) {
            return std::nullopt;
        }
        // The HID class does not tell the bus; 0 stands for unknown.
        return HidAttributes{0, attributes.VendorID, attributes.ProductID};
    }

    bool SetFeature(std::span<const std::uint8_t> report) override {
        if (!Allowed(report)) {
            return false;
        }
        std::vector<std::uint8_t> buffer(reports_.Length, 0);
        // Allowed has checked that the report is no longer than the buffer, so the copy fits.
        std::copy(report.begin(), report.end(), buffer.begin());
        return HidD_SetFeature(handle_, buffer.data(), static_cast<ULONG>(buffer.size())) != FALSE;
    }

    bool GetFeature(std::span<std::uint8_t> report) override {
        if (!Allowed(report)) {
            return false;
        }
        std::vector<std::uint8_t> buffer(reports_.Length, 0);
        // The first byte tells the system which report to fetch.
        buffer[0] = report[0];
        if (!HidD_GetFeature(handle_, buffer.data(), static_cast<ULONG>(buffer.size()))) {
            return false;
        }
        // Copied after success, so a failed get leaves the caller's bytes as they were.
        std::copy_n(buffer.begin(), report.size(), report.begin());
        return true;
    }

  private:
    // The size is tested first, so report[0] is read only from a report of one of the two accepted
    // sizes.
    bool Allowed(std::span<const std::uint8_t> report) const {
        return IsReportSize(report.size()) && report.size() <= reports_.Length &&
               reports_.Ids.test(report[0]);
    }

    HANDLE handle_;
    FeatureReports reports_;
};

// The location paths of a device node (a list of strings), or nothing.
std::vector<std::wstring> LocationPaths(DEVINST node) {
    DEVPROPTYPE type = 0;
    ULONG size = 0;
    // The first call passes no buffer and is expected to fail with CR_BUFFER_SMALL while filling
    // in the size in bytes. Another result, such as for a node without the property, means no
    // paths.
    CONFIGRET result =
        CM_Get_DevNode_PropertyW(node, &DEVPKEY_Device_LocationPaths, &type, nullptr, &size, 0);
    if (result != CR_BUFFER_SMALL || size == 0) {
        return {};
    }
    // The two extra zero characters end the list even if the stored value lacks its terminators,
    // so the loop below cannot run past the buffer.
    std::vector<wchar_t> buffer(size / sizeof(wchar_t) + 2, L'\0');
    result = CM_Get_DevNode_PropertyW(node, &DEVPKEY_Device_LocationPaths, &type,
                                      reinterpret_cast<PBYTE>(buffer.data()), &size, 0);
    if (result != CR_SUCCESS || type != DEVPROP_TYPE_STRING_LIST) {
        return {};
    }
    std::vector<std::wstring> paths;
    // The strings lie one after another, each with its own terminator, and an empty string ends
    // the list.
    for (const wchar_t* p = buffer.data(); *p != L'\0'; p += std::wcslen(p) + 1) {
        paths.emplace_back(p);
    }
    return paths;
}

// The device node of an interface path.
std::optional<DEVINST> InterfaceNode(const std::wstring& path) {
    // The set starts empty and serves to open this one interface by its path; it is destroyed
    // below whether or not a node was found.
    HDEVINFO set = SetupDiCreateDeviceInfoList(nullptr, nullptr);
    if (set == INVALID_HANDLE_VALUE) {
        return std::nullopt;
    }
    std::optional<DEVINST> node;
    SP_DEVICE_INTERFACE_DATA data{};
    data.cbSize = sizeof data;
    if (SetupDiOpenDeviceInterfaceW(set, path.c_str(), 0, &data)) {
        SP_DEVINFO_DATA device{};
        device.cbSize = sizeof device;
        DWORD needed = 0;
        // Asks for the needed size; the call fails by design and leaves needed at 0 if the size
        // cannot be told.
        SetupDiGetDeviceInterfaceDetailW(set, &data, nullptr, 0, &needed, nullptr);
        // DWORD elements give the buffer the alignment the structure needs. The count rounds up:
        // 10 bytes take 3 elements.
        std::vector<DWORD> buffer(needed / sizeof(DWORD) + 1);
        auto* detail = reinterpret_cast<SP_DEVICE_INTERFACE_DETAIL_DATA_W*>(buffer.data());
        // The system expects the size of the fixed structure here, not that of the buffer.
        detail->cbSize = sizeof *detail;
        if (needed > 0 &&
            SetupDiGetDeviceInterfaceDetailW(set, &data, detail, needed, nullptr, &device)) {
            node = device.DevInst;
        }
    }
    SetupDiDestroyDeviceInfoList(set);
    return node;
}

// The location paths of each USB host controller present. Listing them and reading their
// properties needs no privilege.
std::vector<std::vector<std::string>> HostControllers() {
    // GUID_DEVINTERFACE_USB_HOST_CONTROLLER
    static const GUID kHostController = {
        0x3abf6f2d, 0x71c4, 0x462a, {0x8a, 0x92, 0x1e, 0x68, 0x61, 0xe6, 0xaf, 0x27}};
    std::vector<std::vector<std::string>> controllers;
    HDEVINFO set = SetupDiGetClassDevsW(&kHostController, nullptr, nullptr,
                                        DIGCF_PRESENT | DIGCF_DEVICEINTERFACE);
    if (set == INVALID_HANDLE_VALUE) {
        return controllers;
    }
    SP_DEVINFO_DATA device{};
    device.cbSize = sizeof device;
    for (DWORD i = 0; SetupDiEnumDeviceInfo(set, i, &device); ++i) {
        std::vector<std::string> paths;
        for (const std::wstring& location : LocationPaths(device.DevInst)) {
            paths.push_back(Utf8FromWide(location));
        }
        if (!paths.empty()) {
            controllers.push_back(std::move(paths));
        }
    }
    SetupDiDestroyDeviceInfoList(set);
    return controllers;
}

LRESULT CALLBACK NotificationProc(HWND window, UINT message, WPARAM wparam, LPARAM lparam);

}  // namespace

// Lowers ASCII letters and leaves other bytes alone, so UTF-8 text stays valid. Paths from
// enumeration and from notifications may differ in case, and this makes them equal as keys of
// seen_.
std::string NormalisedInterfacePath(std::string path) {
    std::transform(path.begin(), path.end(), path.begin(), [](char c) {
        return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
    });
    return path;
}

std::string WindowsOpenError(const std::string& path, unsigned long code) {
    std::string message = path + ": " + SystemMessage(code);
    if (code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND) {
        message += " (the interface is not present)";
    } else if (code == ERROR_ACCESS_DENIED || code == ERROR_SHARING_VIOLATION) {
        message += " (another program or the system holds the interface)";
    }
    return message;
}

std::unique_ptr<WindowsHidBus> WindowsHidBus::Create(std::string& error) {
    (void)error;  // enumeration needs nothing that can fail up front
    std::unique_ptr<WindowsHidBus> bus(new WindowsHidBus);
    // The thread uses the raw pointer, which stays valid when the unique_ptr is moved to the
    // caller; the destructor joins the thread before the object goes.
    bus->thread_ = std::thread([raw = bus.get()] { raw->RunNotifications(); });
    std::unique_lock lock(bus->mutex_);
    // Waits until the thread has tried to register, so NotificationsRegistered() has its final
    // answer when Create returns. The predicate covers a thread that finished before the wait
    // began.
    bus->started_cv_.wait(lock, [&] { return bus->started_; });
    return bus;
}

WindowsHidBus::~WindowsHidBus() {
    {
        // The thread clears window_ under this mutex before it destroys the window, so a window
        // seen here still exists. A message is posted because a window can be destroyed only by
        // the thread that created it.
        std::lock_guard lock(mutex_);
        if (window_ != nullptr) {
            PostMessageW(static_cast<HWND>(window_), kQuitMessage, 0, 0);
        }
    }
    if (thread_.joinable()) {
        thread_.join();
    }
}

// Runs on the bus's own thread, which must both create the window and pump its messages, since
// window messages go to the creating thread. The order is: create the window, register, report the
// start, loop until told to quit, then undo it all in reverse.
void WindowsHidBus::RunNotifications() {
    const HINSTANCE instance = GetModuleHandleW(nullptr);
    WNDCLASSEXW window_class{};
    window_class.cbSize = sizeof window_class;
    window_class.lpfnWndProc = NotificationProc;
    window_class.hInstance = instance;
    window_class.lpszClassName = kWindowClass;
    RegisterClassExW(&window_class);  // fails harmlessly when a bus before this one registered it
    // A message-only window is not shown and receives no broadcasts, which is why device
    // notifications are registered for explicitly below.
    HWND window = CreateWindowExW(0, kWindowClass, L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr,
                                  instance, nullptr);
    HDEVNOTIFY notification = nullptr;
    if (window != nullptr) {
        // Set before registering, so that the first notification already finds the bus.
        SetWindowLongPtrW(window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(this));
        DEV_BROADCAST_DEVICEINTERFACE_W filter{};
        filter.dbcc_size = sizeof filter;
        filter.dbcc_devicetype = DBT_DEVTYP_DEVICEINTERFACE;
        filter.dbcc_classguid = HidClass();
        notification = RegisterDeviceNotificationW(window, &filter, DEVICE_NOTIFY_WINDOW_HANDLE);
    }
    {
        std::lock_guard lock(mutex_);
        window_ = window;
        registered_ = notification != nullptr;
        // Set even when the window or the registration failed; otherwise Create would wait
        // forever.
        started_ = true;
    }
    started_cv_.notify_all();
    if (window == nullptr) {
        return;
    }
    MSG message;
    // GetMessageW returns 0 for WM_QUIT and -1 for an error, and both end the loop.
    while (GetMessageW(&message, nullptr, 0, 0) > 0) {
        DispatchMessageW(&message);
    }
    if (notification != nullptr) {
        UnregisterDeviceNotification(notification);
    }
    {
        std::lock_guard lock(mutex_);
        // Cleared before the window is destroyed, so the destructor cannot post to a window that
        // is gone.
        window_ = nullptr;
    }
    DestroyWindow(window);
}

namespace {

LRESULT CALLBACK NotificationProc(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
    if (message == kQuitMessage) {
        PostQuitMessage(0);
        return 0;
    }
    if (message == WM_DEVICECHANGE &&
        (wparam == DBT_DEVICEARRIVAL || wparam == DBT_DEVICEREMOVECOMPLETE) && lparam != 0) {
        const auto* header = reinterpret_cast<const DEV_BROADCAST_HDR*>(lparam);
        // Null for messages that arrive while the window is still being created, before its user
        // data is set.
        auto* bus = reinterpret_cast<WindowsHidBus*>(GetWindowLongPtrW(window, GWLP_USERDATA));
        if (bus != nullptr && header->dbch_devicetype == DBT_DEVTYP_DEVICEINTERFACE) {
            const auto* device = reinterpret_cast<const DEV_BROADCAST_DEVICEINTERFACE_W*>(header);
            bus->OnDeviceChange(wparam == DBT_DEVICEARRIVAL, Utf8FromWide(device->dbcc_name));
        }
        return TRUE;
    }
    return DefWindowProcW(window, message, wparam, lparam);
}

}  // namespace

// Runs on the notification thread. An arriving interface can be opened and described, but a
// removed one cannot, so a removal takes its port and ids from what Describe stored in seen_
// earlier.
void WindowsHidBus::OnDeviceChange(bool arrival, const std::string& path) {
    HidEvent event{arrival ? HidEvent::Kind::Arrival : HidEvent::Kind::Removal,
                   NormalisedInterfacePath(path),
                   {},
                   0,
                   0};
    std::optional<HidInterfaceInfo> info;
    if (arrival) {
        // Called without mutex_ held, because Describe locks it itself.
        info = Describe(event.path);  // remembers it for the removal
    } else {
        std::lock_guard lock(mutex_);
        if (const auto known = seen_.find(event.path); known != seen_.end()) {
            info = known->second;
            // Forgotten once reported, so a later device on the same path is described afresh.
            seen_.erase(known);
        }
    }
    // The removal of an interface that was never described is still raised, with an empty port and
    // ids of 0.
    if (info) {
        event.port = info->PortPath;
        event.VendorId = info->VendorId;
        event.ProductId = info->ProductId;
    }
    // Raised after mutex_ is released, so that whatever the event wakes can call into the bus.
    events_.Raise(event);
}

std::unique_ptr<HidSubscription> WindowsHidBus::Subscribe(HidEventHub::Wake wake) {
    // Null tells the caller that no events will come, so that it does not wait for them.
    if (!NotificationsRegistered()) {
        return nullptr;
    }
    return events_.Subscribe(std::move(wake));
}

bool WindowsHidBus::NotificationsRegistered() const {
    std::lock_guard lock(mutex_);
    return registered_;
}

std::vector<std::string> WindowsHidBus::Enumerate() {
    std::vector<std::string> paths;
    GUID hid = HidClass();
    HDEVINFO set =
        SetupDiGetClassDevsW(&hid, nullptr, nullptr, DIGCF_PRESENT | DIGCF_DEVICEINTERFACE);
    if (set == INVALID_HANDLE_VALUE) {
        return paths;
    }
    SP_DEVICE_INTERFACE_DATA data{};
    data.cbSize = sizeof data;
    // Ends when the index passes the last present interface. An interface whose details cannot be
    // read is left out of the list and does not end it.
    for (DWORD i = 0; SetupDiEnumDeviceInterfaces(set, nullptr, &hid, i, &data); ++i) {
        DWORD needed = 0;
        SetupDiGetDeviceInterfaceDetailW(set, &data, nullptr, 0, &needed, nullptr);
        if (needed == 0) {
            continue;
        }
        std::vector<DWORD> buffer(needed / sizeof(DWORD) + 1);
        auto* detail = reinterpret_cast<SP_DEVICE_INTERFACE_DETAIL_DATA_W*>(buffer.data());
        detail->cbSize = sizeof *detail;
        if (SetupDiGetDeviceInterfaceDetailW(set, &data, detail, needed, nullptr, nullptr)) {
            paths.push_back(NormalisedInterfacePath(Utf8FromWide(detail->DevicePath)));
        }
    }
    SetupDiDestroyDeviceInfoList(set);
    return paths;
}

std::unique_ptr<HidDevice> WindowsHidBus::Open(const std::string& path, OpenMode mode) {
    // Access 0 is enough to read attributes and descriptors, and it also works on interfaces the
    // system keeps for itself, such as keyboards, where read and write access is denied.
    const DWORD access = mode == OpenMode::Query ? 0 : GENERIC_READ | GENERIC_WRITE;
    HANDLE handle =
        CreateFileW(WideFromUtf8(path).c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                    OPEN_EXISTING, 0, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
        // Read at once, before another call can replace the thread's error code.
        const DWORD code = GetLastError();
        std::lock_guard lock(mutex_);
        last_error_ = WindowsOpenError(path, code);
        return nullptr;
    }
    // Without preparsed data the device still opens and gives its attributes, but gets and sets
    // are refused because no report id is set.
    return std::make_unique<WindowsHidDevice>(
        handle, ReadFeatureReports(handle).value_or(FeatureReports{}));
}

std::optional<HidInterfaceInfo> WindowsHidBus::Describe(const std::string& path) {
    // Opened before mutex_ is taken, since a failing Open locks it to store the error.
    std::unique_ptr<HidDevice> device = Open(path, OpenMode::Query);
    if (!device) {
        return std::nullopt;
    }
    const auto attributes = device->GetAttributes();
    if (!attributes) {
        return std::nullopt;
    }
    HidInterfaceInfo info;
    info.Path = path;
    info.VendorId = attributes->VendorId;
    info.ProductId = attributes->ProductId;
    std::lock_guard lock(mutex_);
    info.PortPath = PortPathLocked(path);
    // Stored under the path as given, while a removal searches in normalised form, so pass paths
    // as Enumerate returns them.
    seen_[path] = info;
    return info;
}

std::optional<DeclaredReports> WindowsHidBus::DeclaredReportsOf(const std::string& path) {
    // Opened directly and not through Open, so a failure here leaves last_error_ untouched.
    const HANDLE handle =
        CreateFileW(WideFromUtf8(path).c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                    OPEN_EXISTING, 0, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
        return std::nullopt;
    }
    const std::optional<FeatureReports> reports = ReadFeatureReports(handle);
    CloseHandle(handle);
    if (!reports) {
        return std::nullopt;
    }
    DeclaredReports declared;
    // Counting up yields ascending ids, each once, as DeclaredReports requires.
    for (unsigned id = 0; id < 256; ++id) {
        if (reports->Ids.test(id)) {
            declared.feature.push_back({static_cast<std::uint8_t>(id), reports->Bytes[id]});
        }
    }
    return declared;
}

std::string WindowsHidBus::PortPathLocked(const std::string& path) {
    auto node = InterfaceNode(WideFromUtf8(path));
    // The HID collection itself has no location; its USB interface or device above it has.
    for (int depth = 0; node && depth < 8; ++depth) {
        for (const std::wstring& location : LocationPaths(*node)) {
            const auto usb = ParseUsbLocation(Utf8FromWide(location));
            if (!usb) {
                continue;
            }
            if (!names_.Knows(usb->Controller)) {
                names_.AddControllers(HostControllers());
            }
            return names_.Name(*usb).name;
        }
        DEVINST parent = 0;
        if (CM_Get_Parent(&parent, *node, 0) != CR_SUCCESS) {
            break;
        }
        node = parent;
    }
    return {};
}

std::string WindowsHidBus::PortLockId(const std::string& port) {
    std::lock_guard lock(mutex_);
    // A port named before any chip was seen (--ports): the controllers are numbered first.
    std::optional<std::string> identity = names_.IdentityOf(port);
    if (!identity) {
        names_.AddControllers(HostControllers());
        identity = names_.IdentityOf(port);
    }
    return identity.value_or(port);
}

std::string WindowsHidBus::LastError() const {
    // Returns a copy made under the lock, as another thread's failing Open may replace the text.
    std::lock_guard lock(mutex_);
    return last_error_;
}

}  // namespace kestrun
