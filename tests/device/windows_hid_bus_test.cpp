// SPDX-License-Identifier: Apache-2.0
// The Windows HID backend on what Wine offers: its own virtual HID mouse and keyboard (vendor
// 0x845E), no chip, no location paths, and no hot-plug to play.
#include "device/windows_hid_bus.h"

#include <gtest/gtest.h>
// clang-format off
#include <windows.h>
#include <dbt.h>
// clang-format on

#include <algorithm>

#include "device/chip_link.h"
#include "device/clock.h"

namespace kestrun {
namespace {

constexpr std::uint16_t kWineVendor = 0x845E;

bool UnderWine() {
    const HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
    return ntdll != nullptr && GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

class WindowsHidBusTest : public ::testing::Test {
  protected:
    void SetUp() override {
        std::string error;
        bus_ = WindowsHidBus::Create(error);
        ASSERT_TRUE(bus_) << error;
    }
    std::unique_ptr<WindowsHidBus> bus_;
};

TEST_F(WindowsHidBusTest, ListsWinesDevicesAndFindsNoChipAmongThem) {
    if (!UnderWine()) {
        GTEST_SKIP() << "Wine's virtual HID devices are the fixture";
    }
    const auto paths = bus_->Enumerate();
    ASSERT_FALSE(paths.empty());
    int wine_devices = 0;
    for (const std::string& path : paths) {
        SCOPED_TRACE(path);
        EXPECT_EQ(path, NormalisedInterfacePath(path));
        const auto info = bus_->Describe(path);
        ASSERT_TRUE(info);
        if (info->VendorId != kWineVendor) {
            continue;
        }
        ++wine_devices;
        EXPECT_EQ(info->PortPath, "");  // Wine gives its devices no location path
        const auto declared = bus_->DeclaredReportsOf(path);
        ASSERT_TRUE(declared);
        EXPECT_TRUE(declared->feature.empty()) << declared->Describe();
        // They declare no feature report: both directions are refused without a request.
        auto device = bus_->Open(path, OpenMode::Read);
        ASSERT_TRUE(device);
        const auto attributes = device->GetAttributes();
        ASSERT_TRUE(attributes);
        EXPECT_EQ(attributes->VendorId, kWineVendor);
        std::array<std::uint8_t, kCommandReportSize> report{};
        EXPECT_FALSE(device->SetFeature(report));
        EXPECT_FALSE(device->GetFeature(report));
        report[0] = 1;
        EXPECT_FALSE(device->SetFeature(report));
    }
    EXPECT_GE(wine_devices, 2);

    ChipLink link(*bus_, SystemClock::Instance());
    EXPECT_EQ(link.EnumerateChips(), 0);
}

TEST_F(WindowsHidBusTest, AnAbsentPathFailsToOpenWithAClearMessage) {
    const std::string path =
        "\\\\?\\hid#vid_1209&pid_7a50#0&0000&0#{4d1e55b2-f16f-11cf-88cb-001111000030}";
    for (OpenMode mode : {OpenMode::Query, OpenMode::Read}) {
        EXPECT_EQ(bus_->Open(path, mode), nullptr);
        const std::string message = bus_->LastError();
        EXPECT_EQ(message.rfind(path + ": ", 0), 0u) << message;
        EXPECT_NE(message.find("(the interface is not present)"), std::string::npos) << message;
    }
    EXPECT_FALSE(bus_->Describe(path));
}

// What the system sends the notification window when a HID interface comes or goes.
void SendDeviceChange(HWND window, WPARAM change, const std::wstring& path) {
    std::vector<std::uint8_t> buffer(sizeof(DEV_BROADCAST_DEVICEINTERFACE_W) +
                                     path.size() * sizeof(wchar_t));
    auto* message = reinterpret_cast<DEV_BROADCAST_DEVICEINTERFACE_W*>(buffer.data());
    message->dbcc_size = static_cast<DWORD>(buffer.size());
    message->dbcc_devicetype = DBT_DEVTYP_DEVICEINTERFACE;
    std::copy(path.begin(), path.end(), message->dbcc_name);
    SendMessageW(window, WM_DEVICECHANGE, change, reinterpret_cast<LPARAM>(message));
}

TEST_F(WindowsHidBusTest, RegistersForHidInterfaceNotificationsAndQueuesThem) {
    EXPECT_TRUE(bus_->NotificationsRegistered());
    int wakes = 0;  // on the bus's thread, while SendMessageW waits for it
    const auto subscription = bus_->Subscribe([&wakes] { ++wakes; });
    ASSERT_NE(subscription, nullptr);
    EXPECT_TRUE(subscription->Take().empty());
    // This process's window: the test programs that run beside this one have theirs.
    HWND window = nullptr;
    DWORD owner = 0;
    do {
        window = FindWindowExW(HWND_MESSAGE, window, L"KestrunHidNotifications", nullptr);
    } while (window != nullptr && GetWindowThreadProcessId(window, &owner) != 0 &&
             owner != GetCurrentProcessId());
    ASSERT_NE(window, nullptr);
    const std::wstring path =
        L"\\\\?\\HID#VID_1209&PID_7A50#7&1A2B&0&0000#{4d1e55b2-f16f-11cf-88cb-001111000030}";
    SendDeviceChange(window, DBT_DEVICEARRIVAL, path);
    SendDeviceChange(window, DBT_DEVNODES_CHANGED, path);  // not an interface event: ignored
    SendDeviceChange(window, DBT_DEVICEREMOVECOMPLETE, path);
    const auto events = subscription->Take();
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(wakes, 2);
    const std::string expected =
        "\\\\?\\hid#vid_1209&pid_7a50#7&1a2b&0&0000#{4d1e55b2-f16f-11cf-88cb-001111000030}";
    EXPECT_EQ(events[0].kind, HidEvent::Kind::Arrival);
    EXPECT_EQ(events[0].path, expected);
    EXPECT_EQ(events[1].kind, HidEvent::Kind::Removal);
    EXPECT_EQ(events[1].path, expected);
    EXPECT_TRUE(subscription->Take().empty());
    // A second bus registers a window of its own; destroying both ends their threads.
    std::string error;
    auto second = WindowsHidBus::Create(error);
    ASSERT_TRUE(second);
    EXPECT_TRUE(second->NotificationsRegistered());
}

// The time limit of an exchange, on a seam that never answers: a read from a pipe that nothing
// writes into stands for a chip that stops answering inside the class driver. The request is
// given up at its limit and fails with ERROR_TIMEOUT, cancelled for good (the byte written
// afterwards goes to the next request, which completes); a request refused at once fails with
// its own error.
TEST(CompleteWithinTest, ARequestNeverAnsweredIsGivenUpAtItsLimit) {
    const std::wstring name =
        L"\\\\.\\pipe\\kestrun-exchange-" + std::to_wstring(GetCurrentProcessId());
    HANDLE server =
        CreateNamedPipeW(name.c_str(), PIPE_ACCESS_DUPLEX, PIPE_TYPE_BYTE, 1, 64, 64, 0, nullptr);
    ASSERT_NE(server, INVALID_HANDLE_VALUE) << GetLastError();
    HANDLE client = CreateFileW(name.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                                OPEN_EXISTING, FILE_FLAG_OVERLAPPED, nullptr);
    ASSERT_NE(client, INVALID_HANDLE_VALUE) << GetLastError();
    char byte = 0;
    const auto read_from = [&](HANDLE handle) {
        return [&byte, handle](void* overlapped) {
            return ReadFile(handle, &byte, 1, nullptr, static_cast<OVERLAPPED*>(overlapped)) !=
                   FALSE;
        };
    };

    EXPECT_FALSE(CompleteWithin(client, read_from(client), std::chrono::milliseconds(200)));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_TIMEOUT));

    DWORD written = 0;
    ASSERT_TRUE(WriteFile(server, "x", 1, &written, nullptr));
    EXPECT_TRUE(CompleteWithin(client, read_from(client), kWindowsExchangeLimit)) << GetLastError();
    EXPECT_EQ(byte, 'x');

    CloseHandle(server);
    EXPECT_FALSE(CompleteWithin(client, read_from(client), kWindowsExchangeLimit));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_BROKEN_PIPE));
    CloseHandle(client);
}

}  // namespace
}  // namespace kestrun
