// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <queue>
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
// programs' buses keep none unless SetRecording(true). Safe from several threads: exchanges
// with different chips take no lock in common unless a restart, an arrival or a removal is due
// (then the one that finds it due carries it out), so a hundred chips driven at once each wait
// only for their own.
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
    std::optional<std::vector<std::uint8_t>> ReportDescriptorOf(const std::string& path) override;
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
    // One interface. Its own mutex guards its chip and the fields below it, so that exchanges
    // with different chips never wait for each other. The fields that enumeration and lookup
    // by path read (path, present, order, generation) change only under both the bus's lock
    // and the interface's, and are read under either. Never moved or freed while the bus lives.
    struct Interface {
        int device = 0;  // its index
        Kind kind = Kind::Chip;
        std::unique_ptr<SimChip> chip;  // its configuration never changes
        int port = 0;                   // the N of its port "sim-N"
        std::mutex mutex;
        std::string path;
        bool present = false;
        std::uint64_t order = 0;       // enumeration order of the present interfaces
        std::uint64_t generation = 0;  // changes whenever the interface leaves
        std::optional<Clock::time_point> leave_at;
        std::optional<Clock::time_point> return_at;
        SimMode return_mode = SimMode::Upgrade;
        bool programmed = false;                     // has been sent firmware data
        std::optional<Clock::time_point> unplug_at;  // UnplugWhenProgrammed
        bool unplug_due = false;                     // an Unplug entry is in the due queue
        int restarts = 0;                            // restarts it has left the bus for
        ExchangePacer pacer;                         // the chip's latency; has its own lock
    };

    // What happens at a time: the due queue holds one entry per change to come, so that finding
    // the next one never scans the interfaces. An entry whose interface has been told otherwise
    // since (its time no longer matches) is dropped when it comes up; an Unplug entry is moved
    // on to the interface's latest idle end. Equal times come in the order of `group`, then
    // `index` (the queued chip, the later chip in the order asked for, then the interfaces by
    // index with Leave before Return before Unplug).
    enum class DueKind { PlugQueued, PlugLater, Leave, Return, Unplug };
    struct DueEntry {
        Clock::time_point at;
        DueKind kind;
        std::uint64_t index;  // the interface, or the LaterChip's number
        bool operator>(const DueEntry& other) const;
    };

    int Attach(std::unique_ptr<Interface> iface);
    int ReservePortLocked() { return next_port_++; }
    // The two below need the interface's lock as well as the bus's.
    void ArriveLocked(Interface& iface, bool new_path);
    void LeaveLocked(Interface& iface);
    void AdvanceLocked(Clock::time_point now);
    // Carries out what is due at `now` only when something is: takes no lock otherwise.
    void AdvanceIfDue(Clock::time_point now);
    // Adds an entry to the due queue (any lock but the queue's may be held). Returns whether it
    // is now the earliest, so that the bus's thread must be woken to wait for it.
    bool Schedule(const DueEntry& entry);
    // Wakes the bus's thread for an entry scheduled without the bus's lock.
    void WakeRunner();
    void Raise(HidEvent::Kind kind, const Interface& iface);
    static std::string PortOf(const Interface& iface);
    Interface& At(int device);  // needs the bus's lock
    // The present interface of `path`, or null (needs the bus's lock).
    Interface* PresentLocked(const std::string& path);
    bool SetFeature(Interface& iface, std::uint64_t generation,
                    std::span<const std::uint8_t> report);
    bool GetFeature(Interface& iface, std::uint64_t generation, std::span<std::uint8_t> report);
    bool Alive(Interface& iface, std::uint64_t generation);
    // Notes an exchange with a chip under UnplugWhenProgrammed (needs the interface's lock);
    // returns whether the bus's thread must be woken.
    bool NoteExchange(Interface& iface, Clock::time_point now, bool programmed);
    std::optional<Clock::time_point> NextDue();
    // One set- or get-feature request: carries out what is due, lets `on_chip` act when the
    // interface is still the one opened (under its lock), records the exchange, then waits for
    // the end of the exchange by the chip's pace (outside every lock). `on_chip` returns
    // whether the request succeeded and sets its bool argument when the bus's thread must be
    // woken.
    template <typename OnChip>
    bool Exchange(Interface& iface, std::uint64_t generation, SimExchange::Dir dir,
                  std::span<const std::uint8_t> report, OnChip on_chip);
    void Run();

    Clock& clock_;
    // The bus's lock: the list of interfaces, the queue beside the bus and the later chips,
    // and the carrying out of whatever is due. Taken before any interface's lock. An exchange
    // takes it only when something is due.
    mutable std::mutex mutex_;
    std::condition_variable wake_;
    std::vector<std::unique_ptr<Interface>> interfaces_;
    std::map<std::string, int, std::less<>> by_path_;  // present interfaces' paths
    std::uint64_t next_order_ = 0;
    std::uint64_t next_path_ = 0;
    int next_port_ = 1;
    // The due queue, under its own lock, which is taken last and holds no other.
    std::mutex due_mutex_;
    std::priority_queue<DueEntry, std::vector<DueEntry>, std::greater<>> due_;
    // The time of the queue's earliest entry (the clock's ticks; the largest value when empty),
    // read by exchanges without a lock.
    std::atomic<Clock::duration::rep> next_due_;
    // The record, under its own lock, taken while an interface's is held.
    std::mutex record_mutex_;
    std::vector<SimExchange> record_;
    std::atomic<bool> recording_;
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
    // UnplugWhenProgrammed's idle time in milliseconds, negative when not asked for.
    std::atomic<std::int64_t> unplug_idle_ms_{-1};
    struct LaterChip {
        SimChipConfig config;
        Clock::time_point at;
        int port;
        std::uint64_t number;  // its DueEntry's index
    };
    std::vector<LaterChip> later_;  // PlugLater
    std::uint64_t next_later_ = 0;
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
