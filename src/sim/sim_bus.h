// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "device/clock.h"
#include "device/hid_bus.h"
#include "sim/exchange_pacer.h"
#include "sim/sim_chip.h"

namespace kestrun {

// One exchange seen by the simulated bus.
struct SimExchange {
    enum class Dir { Set, Get };
    int device;  // index given by AddChip / AddKeyboard / AddWrongIdDevice
    Dir dir;
    std::vector<std::uint8_t> bytes;  // as sent (set) or as returned (get)
    bool ok;
};

// A HID bus of simulated chips and other interfaces. Restarts follow the clock: a chip leaves
// the bus `leave_delay` after it was told to restart and returns `return_delay` later, raising
// removal and arrival events. With `realtime`, a thread of the bus carries out restarts when
// they are due, so that events arrive by themselves; otherwise they happen when any call of
// the bus (or Advance) finds them due, which is how tests with a ManualClock run. The record
// of exchanges is kept from the start only on a bus that is not realtime (a test's); the
// programs' buses keep none unless SetRecording(true).
class SimBus final : public HidBus {
  public:
    SimBus(Clock& clock, bool realtime);
    ~SimBus() override;
    SimBus(const SimBus&) = delete;
    SimBus& operator=(const SimBus&) = delete;

    // Attach interfaces; each raises an arrival event and returns its device index.
    int AddChip(const SimChipConfig& config);
    int AddKeyboard();       // refuses every feature report
    int AddWrongIdDevice();  // a chip-like device whose identification bytes do not match
    // Unplug and plug back (under a new path) as a person would.
    void Unplug(int device);
    void Plug(int device);

    // A production line: `count` more chips of `config` wait beside the bus; each is plugged
    // in `delay` after a chip has been unplugged by the rule of UnplugWhenProgrammed, the
    // first one `delay` from now when the bus holds no chip.
    void QueueChips(const SimChipConfig& config, int count, std::chrono::milliseconds delay);
    // The same with a configuration of its own for each queued chip, in plugging order.
    void QueueChips(const std::vector<SimChipConfig>& configs, std::chrono::milliseconds delay);
    // A chip that has been sent firmware data (data reports in updater mode) is unplugged for
    // good once `idle` has passed without an exchange with it, as an operator takes a chip
    // away when its upgrade has ended.
    void UnplugWhenProgrammed(std::chrono::milliseconds idle);
    // Ports: every interface keeps the USB port "sim-N" it was first plugged into, restarts
    // included; N counts from 1 in the order the interfaces were added, and a chip waiting in
    // the queue or to be plugged later has its port from the moment it was queued.
    //
    // One more chip of `config`, on a port of its own, plugged in `after` from now.
    void PlugLater(const SimChipConfig& config, std::chrono::milliseconds after);
    // One more chip of `config`, on a port of its own, plugged in the moment chip `device`
    // leaves the bus for its `restart`-th restart (from 1).
    void PlugOnRestart(const SimChipConfig& config, int device, int restart);

    // Carries out the restarts that are due now.
    void Advance();

    // Inspection for tests and the programs.
    std::string PathOf(int device);
    bool IsPresent(int device);
    // True between an accepted restart command and the chip leaving the bus.
    bool IsLeaving(int device);
    SimMode ModeOf(int device);
    std::vector<std::uint8_t> FlashOf(int device);
    std::uint8_t MemoryOf(int device, std::uint16_t address);
    std::vector<SimExchange> Record();
    void ClearRecord();
    void SetRecording(bool on);
    int DeviceCount();
    bool IsChip(int device);
    SimChipConfig ChipConfig(int device);
    // The report descriptor the interface hands over now (a chip's follows its mode).
    std::vector<std::uint8_t> DescriptorOf(int device);

    // HidBus
    std::vector<std::string> Enumerate() override;
    std::unique_ptr<HidDevice> Open(const std::string& path, OpenMode mode) override;
    std::optional<HidInterfaceInfo> Describe(const std::string& path) override;
    // Parsed from the interface's report descriptor (DescriptorOf).
    std::optional<DeclaredReports> DeclaredReportsOf(const std::string& path) override;
    std::unique_ptr<HidSubscription> Subscribe(HidEventHub::Wake wake) override;
    bool IsSimulated() const override { return true; }
    // The simulated machine's name (SetMachine); nothing by default: the chips are the
    // program's own.
    std::optional<std::string> PortLockSpace() const override;
    // Puts the chips on a simulated machine called `name`: programs whose simulations name the
    // same machine see each other's port locks, as two programs on one machine do.
    void SetMachine(std::string name);
    std::string LastError() const override;

  private:
    friend class SimDevice;
    enum class Kind { Chip, Keyboard };
    struct Interface {
        Kind kind;
        std::unique_ptr<SimChip> chip;
        std::string path;
        bool present = false;
        std::uint64_t order = 0;       // enumeration order of the present interfaces
        std::uint64_t generation = 0;  // changes whenever the interface leaves
        int port = 0;                  // the N of its port "sim-N"
        std::optional<Clock::time_point> leave_at;
        std::optional<Clock::time_point> return_at;
        SimMode return_mode = SimMode::Upgrade;
        bool programmed = false;                     // has been sent firmware data
        std::optional<Clock::time_point> unplug_at;  // UnplugWhenProgrammed
        int restarts = 0;                            // restarts it has left the bus for
        // The chip's latency; never freed while the bus lives, so that it is used unlocked.
        std::unique_ptr<ExchangePacer> pacer = std::make_unique<ExchangePacer>();
    };

    int Attach(Interface iface);
    int ReservePortLocked() { return next_port_++; }
    void ArriveLocked(Interface& iface, bool new_path);
    void LeaveLocked(Interface& iface);
    void AdvanceLocked(Clock::time_point now);
    void Raise(HidEvent::Kind kind, const Interface& iface);
    std::string PortOfLocked(const Interface& iface) const;
    bool SetFeature(int device, std::uint64_t generation, std::span<const std::uint8_t> report);
    bool GetFeature(int device, std::uint64_t generation, std::span<std::uint8_t> report);
    bool Alive(int device, std::uint64_t generation);
    void NoteExchange(Interface& iface, Clock::time_point now, bool programmed);
    std::optional<Clock::time_point> NextDueLocked() const;
    // One set- or get-feature request: carries out restarts that are due, lets `on_chip` act
    // when the interface is still the one opened, records the exchange, then waits for the
    // end of the exchange by the chip's pace (outside the lock).
    template <typename OnChip>
    bool Exchange(int device, std::uint64_t generation, SimExchange::Dir dir,
                  std::span<const std::uint8_t> report, OnChip on_chip);
    void Run();

    Clock& clock_;
    mutable std::mutex mutex_;
    std::condition_variable wake_;
    std::vector<Interface> interfaces_;
    std::uint64_t next_order_ = 0;
    std::uint64_t next_path_ = 0;
    int next_port_ = 1;
    std::vector<SimExchange> record_;
    bool recording_;
    HidEventHub events_;
    std::string last_error_;
    std::string machine_;
    struct QueuedChip {
        SimChipConfig config;
        int port;
    };
    std::deque<QueuedChip> queued_;  // QueueChips, in plugging order
    std::chrono::milliseconds queue_delay_{0};
    std::optional<Clock::time_point> plug_queued_at_;
    std::optional<std::chrono::milliseconds> unplug_idle_;
    struct LaterChip {
        SimChipConfig config;
        Clock::time_point at;
        int port;
    };
    std::vector<LaterChip> later_;  // PlugLater
    struct RestartChip {
        SimChipConfig config;
        int device;
        int restart;
        int port;
    };
    std::vector<RestartChip> on_restart_;  // PlugOnRestart
    // Plugs in a chip of `config` as a new interface on port `port`.
    void PlugNewLocked(const SimChipConfig& config, int port);
    bool stop_ = false;
    std::thread thread_;
};

}  // namespace kestrun
