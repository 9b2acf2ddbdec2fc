// SPDX-License-Identifier: Apache-2.0
#include "sim/sim_bus.h"

#include <algorithm>
#include <cstdio>
#include <limits>
#include <tuple>

#include "sim/sim_descriptors.h"

namespace kestrun {

namespace {
// Simulates a bus of HID chips and keyboards that arrive, restart and leave at set times. Requests
// reach a chip through SimDevice and Exchange; what they set off for later goes as a DueEntry into
// a time-ordered queue. AdvanceLocked applies the entries that have come due, called by the Run
// thread in real time and by calls such as Enumerate and Open before they answer. Locks are taken
// in the order bus, interface, then queue or record. Presence and generation change only with the
// bus's and the interface's mutex both held, so holding either is enough to read them.
constexpr std::uint16_t kSimVendor = 0x1209;
constexpr std::uint16_t kSimChipProduct = 0x7A50;
constexpr std::uint16_t kSimKeyboardProduct = 0x7A51;

// The report descriptor of a chip (null: a keyboard).
std::vector<std::uint8_t> Descriptor(const SimChip* chip) {
    // The mode is the chip's current one, so the descriptor can differ after a restart into
    // another mode.
    return chip != nullptr ? SimChipDescriptor(chip->mode(), chip->config().id1_only)
                           : SimKeyboardDescriptor();
}
}  // namespace

// A handle made by SimBus::Open. It keeps the interface's generation from the opening, and its
// requests fail once the interface has left, even if that is back at the same path: a handle of
// generation 2 stays dead when the interface is at 3. It holds plain references, so the bus must
// outlive it.
class SimDevice final : public HidDevice {
  public:
    SimDevice(SimBus& bus, SimBus::Interface& iface, std::uint64_t generation)
        : bus_(bus), iface_(iface), generation_(generation) {}

    std::optional<HidAttributes> GetAttributes() override {
        if (!bus_.Alive(iface_, generation_)) {
            return std::nullopt;
        }
        // The kind and the chip's configuration never change.
        const bool chip = iface_.kind == SimBus::Kind::Chip;
        // A chip configured without attributes answers just as a device that has gone.
        if (chip && !iface_.chip->config().attributes) {
            return std::nullopt;
        }
        return HidAttributes{3, kSimVendor, chip ? kSimChipProduct : kSimKeyboardProduct};
    }
    bool SetFeature(std::span<const std::uint8_t> report) override {
        return bus_.SetFeature(iface_, generation_, report);
    }
    bool GetFeature(std::span<std::uint8_t> report) override {
        return bus_.GetFeature(iface_, generation_, report);
    }

  private:
    SimBus& bus_;
    SimBus::Interface& iface_;
    std::uint64_t generation_;
};

namespace {
// Stands for an empty queue: a time so late that the single comparison in AdvanceIfDue stays
// false.
constexpr auto kNothingDue = std::numeric_limits<Clock::duration::rep>::max();
}  // namespace

// Orders entries by time and breaks ties in a fixed way, so that runs repeat exactly: the queued
// chip first, then PlugLater chips by number, then the rest by device and kind. At one instant an
// Unplug of device 1 comes before a Leave of device 2.
bool SimBus::DueEntry::operator>(const DueEntry& other) const {
    const auto group = [](DueKind kind) {
        return kind == DueKind::PlugQueued ? 0 : kind == DueKind::PlugLater ? 1 : 2;
    };
    return std::tuple(at, group(kind), index, kind) >
           std::tuple(other.at, group(other.kind), other.index, other.kind);
}

// Without the thread nothing happens by itself: due entries wait for the next call that looks at
// the clock. Recording starts switched on only in that case.
SimBus::SimBus(Clock& clock, bool realtime)
    : clock_(clock), next_due_(kNothingDue), recording_(!realtime) {
    if (realtime) {
        // Started in the body, when the members that Run uses have been initialised.
        thread_ = std::thread([this] { Run(); });
    }
}

SimBus::~SimBus() {
    {
        std::lock_guard lock(mutex_);
        // Set under the mutex so that Run cannot test stop_, miss the notification and then wait
        // for good.
        stop_ = true;
    }
    wake_.notify_all();
    if (thread_.joinable()) {
        thread_.join();
    }
}

// Queues an entry and tells whether it comes before all others, which is when a waiting Run thread
// must be woken. An equal time gives false, as the thread wakes then anyway. It takes only the
// queue's mutex, so it may be called with an interface's mutex held.
bool SimBus::Schedule(const DueEntry& entry) {
    std::lock_guard lock(due_mutex_);
    const bool earliest = due_.empty() || entry.at < due_.top().at;
    due_.push(entry);
    next_due_.store(due_.top().at.time_since_epoch().count());
    return earliest;
}

// Call this with neither the bus's nor an interface's mutex held: AdvanceLocked takes interface
// mutexes under the bus's, and the opposite order could deadlock.
void SimBus::WakeRunner() {
    // Taking the bus's lock orders this after the thread's look at the queue or before it.
    { std::lock_guard lock(mutex_); }
    wake_.notify_all();
}

std::optional<Clock::time_point> SimBus::NextDue() {
    std::lock_guard lock(due_mutex_);
    if (due_.empty()) {
        return std::nullopt;
    }
    return due_.top().at;
}

void SimBus::Run() {
    std::unique_lock lock(mutex_);
    while (!stop_) {
        const std::optional<Clock::time_point> next = NextDue();
        if (next) {
            // The wait releases the bus's mutex. An earlier entry ends it by notification and the
            // loop then reads the new time; a wake with nothing due changes nothing.
            wake_.wait_until(lock, *next);
        } else {
            wake_.wait(lock);
        }
        if (!stop_) {
            AdvanceLocked(clock_.Now());
        }
    }
}

// Device numbers are indexes into interfaces_, from which nothing is removed, so they stay valid
// after a device leaves. An unknown or negative number throws std::out_of_range.
SimBus::Interface& SimBus::At(int device) {
    return *interfaces_.at(static_cast<std::size_t>(device));
}

int SimBus::Attach(std::unique_ptr<Interface> iface) {
    std::lock_guard lock(mutex_);
    iface->port = ReservePortLocked();
    iface->device = static_cast<int>(interfaces_.size());
    Interface& i = *interfaces_.emplace_back(std::move(iface));
    std::lock_guard chip(i.mutex);
    ArriveLocked(i, true);
    return i.device;
}

int SimBus::AddChip(const SimChipConfig& config) {
    auto iface = std::make_unique<Interface>();
    iface->kind = Kind::Chip;
    iface->chip = std::make_unique<SimChip>(config);
    return Attach(std::move(iface));
}

int SimBus::AddKeyboard() {
    auto iface = std::make_unique<Interface>();
    iface->kind = Kind::Keyboard;
    return Attach(std::move(iface));
}

int SimBus::AddWrongIdDevice() {
    SimChipConfig config;
    config.mode = SimMode::Upgrade;
    config.id = {0xA7, 0x13, 0x0B};
    return AddChip(config);
}

void SimBus::QueueChips(const SimChipConfig& config, int count, std::chrono::milliseconds delay) {
    // A negative count becomes 0; cast as it is, it would ask for an enormous vector.
    QueueChips(std::vector<SimChipConfig>(static_cast<std::size_t>(std::max(count, 0)), config),
               delay);
}

void SimBus::QueueChips(const std::vector<SimChipConfig>& configs,
                        std::chrono::milliseconds delay) {
    std::lock_guard lock(mutex_);
    queued_.clear();
    for (const SimChipConfig& config : configs) {
        // Ports are reserved now and not on arrival, so a chip's port does not depend on what else
        // is plugged in while it waits.
        queued_.push_back(QueuedChip{config, ReservePortLocked()});
    }
    queue_delay_ = delay;
    const bool any_chip = std::any_of(interfaces_.begin(), interfaces_.end(), [](const auto& i) {
        return i->kind == Kind::Chip && i->present;
    });
    // With a chip present no time is set here: the Unplug case of AdvanceLocked starts the next
    // queued chip once a programmed one is taken out.
    if (!configs.empty() && !any_chip) {
        plug_queued_at_ = clock_.Now() + delay;
        Schedule(DueEntry{*plug_queued_at_, DueKind::PlugQueued, 0});
        wake_.notify_all();
    }
}

// A negative time switches the rule off. The value is atomic because exchanges read it without the
// bus's mutex.
void SimBus::UnplugWhenProgrammed(std::chrono::milliseconds idle) {
    unplug_idle_ms_.store(idle.count());
}

void SimBus::PlugLater(const SimChipConfig& config, std::chrono::milliseconds after) {
    std::lock_guard lock(mutex_);
    // The queue entry refers to the chip by number, since positions in later_ shift when another
    // chip is erased.
    const LaterChip& later = later_.emplace_back(
        LaterChip{config, clock_.Now() + after, ReservePortLocked(), next_later_++});
    Schedule(DueEntry{later.at, DueKind::PlugLater, later.number});
    wake_.notify_all();
}

// The restart is matched by equality with the device's count of leaves: 2 plugs the chip in when
// the device leaves for its second restart. A number already passed never matches.
void SimBus::PlugOnRestart(const SimChipConfig& config, int device, int restart) {
    std::lock_guard lock(mutex_);
    on_restart_.push_back(RestartChip{config, device, restart, ReservePortLocked()});
}

// Like Attach, but for a port reserved earlier and with the bus's mutex already held.
void SimBus::PlugNewLocked(const SimChipConfig& config, int port) {
    auto iface = std::make_unique<Interface>();
    iface->kind = Kind::Chip;
    iface->port = port;
    iface->device = static_cast<int>(interfaces_.size());
    iface->chip = std::make_unique<SimChip>(config);
    Interface& i = *interfaces_.emplace_back(std::move(iface));
    std::lock_guard chip(i.mutex);
    ArriveLocked(i, true);
}

// Puts off the unplugging of a programmed chip at each exchange, and needs the interface's mutex.
// One queue entry per interface is enough: with an idle time of 200 ms, data at 0 queues an entry
// for 200; an exchange at 150 only sets unplug_at to 350, and the entry is queued again for 350
// when it comes up. The result tells whether the Run thread must be woken.
bool SimBus::NoteExchange(Interface& iface, Clock::time_point now, bool programmed) {
    const std::int64_t idle = unplug_idle_ms_.load();
    if (idle < 0) {
        return false;
    }
    // Once set, the mark stays, so later exchanges of any kind restart the idle time.
    iface.programmed = iface.programmed || programmed;
    if (!iface.programmed) {
        return false;
    }
    iface.unplug_at = now + std::chrono::milliseconds(idle);
    if (iface.unplug_due) {
        return false;  // the entry there is moved on to this time when it comes up
    }
    iface.unplug_due = true;
    return Schedule(
        DueEntry{*iface.unplug_at, DueKind::Unplug, static_cast<std::uint64_t>(iface.device)});
}

void SimBus::Unplug(int device) {
    std::lock_guard lock(mutex_);
    Interface& i = At(device);
    std::lock_guard chip(i.mutex);
    // Clearing the times cancels what was planned: the entries stay in the queue but no longer
    // match. unplug_due is left alone because its entry is still queued and clears it on coming
    // up.
    i.leave_at.reset();
    i.return_at.reset();
    i.unplug_at.reset();
    if (i.present) {
        LeaveLocked(i);
    }
}

void SimBus::Plug(int device) {
    std::lock_guard lock(mutex_);
    Interface& i = At(device);
    std::lock_guard chip(i.mutex);
    if (!i.present) {
        // A chip plugged in by hand during a restart must not arrive a second time when its Return
        // entry comes up.
        i.return_at.reset();
        if (i.chip) {
            i.chip->Rebooted(i.chip->config().mode);  // powered on afresh
        }
        ArriveLocked(i, true);
    }
}

// Needs the bus's and the interface's mutex. The path must be settled before the event is raised,
// as the event carries it.
void SimBus::ArriveLocked(Interface& iface, bool new_path) {
    if (new_path || iface.path.empty()) {
        if (const auto old = by_path_.find(iface.path);
            old != by_path_.end() && old->second == iface.device) {
            by_path_.erase(old);
        }
        iface.path = "sim:hid" + std::to_string(next_path_++);
    }
    by_path_[iface.path] = iface.device;
    iface.present = true;
    // Each arrival takes a new place, so a chip that restarts is listed after those that stayed,
    // even at its old path.
    iface.order = next_order_++;
    Raise(HidEvent::Kind::Arrival, iface);
}

void SimBus::LeaveLocked(Interface& iface) {
    iface.present = false;
    // Makes the handles opened so far fail for good, also after a return to the same path.
    ++iface.generation;
    Raise(HidEvent::Kind::Removal, iface);
}

std::string SimBus::PortOf(const Interface& iface) {
    return "sim-" + std::to_string(iface.port);
}

void SimBus::Raise(HidEvent::Kind kind, const Interface& iface) {
    events_.Raise(HidEvent{kind, iface.path, PortOf(iface), kSimVendor,
                           iface.kind == Kind::Chip ? kSimChipProduct : kSimKeyboardProduct});
}

// Applies due entries one by one in time order, including those that they add. With a leave due at
// 100 ms and a return delay of 50 ms, a single call at 200 ms does both the leave and the return.
// The caller holds the bus's mutex but no interface's.
void SimBus::AdvanceLocked(Clock::time_point now) {
    for (;;) {
        DueEntry due;
        {
            std::lock_guard lock(due_mutex_);
            if (due_.empty() || due_.top().at > now) {
                return;
            }
            // The entry is copied out and the queue's mutex released before it is handled, because
            // the cases below call Schedule, which takes that mutex again.
            due = due_.top();
            due_.pop();
            next_due_.store(due_.empty() ? kNothingDue : due_.top().at.time_since_epoch().count());
        }
        const Clock::time_point when = due.at;
        switch (due.kind) {
            case DueKind::PlugQueued: {
                // An entry whose time is no longer the planned one is out of date and is dropped.
                // Leave and Return use the same test, which an empty time fails too.
                if (plug_queued_at_ != when) {
                    break;
                }
                plug_queued_at_.reset();
                const QueuedChip chip = queued_.front();
                queued_.pop_front();
                PlugNewLocked(chip.config, chip.port);
                break;
            }
            case DueKind::PlugLater: {
                const auto later = std::find_if(later_.begin(), later_.end(), [&](const auto& l) {
                    return l.number == due.index;
                });
                // The search finds its chip: each one has a single queue entry, and only this case
                // erases it. The copy is taken before the erasing ends the element's life.
                const LaterChip chip = *later;
                later_.erase(later);
                PlugNewLocked(chip.config, chip.port);
                break;
            }
            case DueKind::Leave: {
                Interface& i = At(static_cast<int>(due.index));
                int restart = 0;
                {
                    std::lock_guard chip(i.mutex);
                    if (i.leave_at != when) {
                        break;
                    }
                    i.leave_at.reset();
                    LeaveLocked(i);
                    if (i.chip->config().return_rule != SimReturn::Never) {
                        // Counted from the due time and not from now, so a late call does not
                        // stretch the restart.
                        i.return_at = when + i.chip->config().return_delay;
                        Schedule(DueEntry{*i.return_at, DueKind::Return, due.index});
                    }
                    restart = ++i.restarts;
                }
                // Runs after the interface's mutex is released, since PlugNewLocked takes the new
                // interface's. Erasing moves the next element to k, so k advances only when
                // nothing was erased.
                for (std::size_t k = 0; k < on_restart_.size();) {
                    if (on_restart_[k].device == i.device && on_restart_[k].restart == restart) {
                        const RestartChip chip = on_restart_[k];
                        on_restart_.erase(on_restart_.begin() + static_cast<std::ptrdiff_t>(k));
                        PlugNewLocked(chip.config, chip.port);
                    } else {
                        ++k;
                    }
                }
                break;
            }
            case DueKind::Return: {
                Interface& i = At(static_cast<int>(due.index));
                std::lock_guard chip(i.mutex);
                if (i.return_at != when) {
                    break;
                }
                i.return_at.reset();
                i.chip->Rebooted(i.return_mode);
                // Only the NewPath rule gives another path; otherwise the chip comes back under
                // its old one. The port stays the same either way.
                ArriveLocked(i, i.chip->config().return_rule == SimReturn::NewPath);
                break;
            }
            case DueKind::Unplug: {
                Interface& i = At(static_cast<int>(due.index));
                {
                    std::lock_guard chip(i.mutex);
                    if (i.unplug_at && *i.unplug_at != when) {
                        // Exchanges since moved the idle end on: the entry follows it.
                        Schedule(DueEntry{*i.unplug_at, DueKind::Unplug, due.index});
                        break;
                    }
                    i.unplug_due = false;
                    if (!i.unplug_at) {
                        break;  // unplugged by hand meanwhile
                    }
                    i.unplug_at.reset();
                    // A restart under way is cancelled too, or the chip that was taken out would
                    // come back by itself.
                    i.leave_at.reset();
                    i.return_at.reset();
                    if (i.present) {
                        LeaveLocked(i);
                    }
                }
                // Queued chips come one at a time: each programmed chip taken out starts the wait
                // for the next, unless a wait is already running.
                if (!queued_.empty() && !plug_queued_at_) {
                    plug_queued_at_ = when + queue_delay_;
                    Schedule(DueEntry{*plug_queued_at_, DueKind::PlugQueued, 0});
                }
                break;
            }
        }
    }
}

// The atomic comparison spares exchanges the bus's mutex while nothing is due, so chips on
// different threads do not hold each other up. AdvanceLocked looks at the queue again under the
// lock. Call it without an interface's mutex.
void SimBus::AdvanceIfDue(Clock::time_point now) {
    if (now.time_since_epoch().count() >= next_due_.load()) {
        std::lock_guard lock(mutex_);
        AdvanceLocked(now);
    }
}

void SimBus::Advance() {
    std::lock_guard lock(mutex_);
    AdvanceLocked(clock_.Now());
}

bool SimBus::Alive(Interface& iface, std::uint64_t generation) {
    AdvanceIfDue(clock_.Now());
    std::lock_guard chip(iface.mutex);
    return iface.present && iface.generation == generation;
}

// The device must be a chip, as for ModeOf, FlashOf and MemoryOf: a keyboard's chip pointer is
// null. IsChip tells which it is.
SimChipConfig SimBus::ChipConfig(int device) {
    std::lock_guard lock(mutex_);
    return At(device).chip->config();
}

bool SimBus::IsChip(int device) {
    std::lock_guard lock(mutex_);
    return At(device).kind == Kind::Chip;
}

// The common path of both feature requests. It first applies what is due, then runs on_chip under
// the interface's mutex alone. A keyboard, or a handle of an older generation, fails without
// on_chip being called, yet the exchange is still recorded. on_chip sets wake when it has queued
// the earliest entry.
template <typename OnChip>
bool SimBus::Exchange(Interface& i, std::uint64_t generation, SimExchange::Dir dir,
                      std::span<const std::uint8_t> report, OnChip on_chip) {
    const Clock::time_point now = clock_.Now();
    AdvanceIfDue(now);
    bool ok = false;
    bool wake = false;
    bool paced = false;
    Clock::time_point end;
    {
        std::lock_guard chip(i.mutex);
        // Pacing is begun before the presence check, so failed exchanges of a chip are paced as
        // well.
        if (i.chip && i.chip->config().latency.count() > 0) {
            paced = true;
            end = i.pacer.Begin(now, i.chip->config().latency);
        }
        if (i.present && i.generation == generation && i.chip) {
            ok = on_chip(i, now, wake);
        }
        // Recorded before the interface's mutex is released, which keeps the exchanges of one
        // device in their true order.
        if (recording_.load()) {
            // A get-feature request is recorded as answered: `report` is read after it.
            std::lock_guard record(record_mutex_);
            record_.push_back(SimExchange{
                i.device, dir, std::vector<std::uint8_t>(report.begin(), report.end()), ok});
        }
    }
    // Only now, with the interface's mutex released, may the bus's be taken.
    if (wake) {
        WakeRunner();
    }
    if (paced) {
        i.pacer.Finish(clock_, end);
    }
    return ok;
}

bool SimBus::SetFeature(Interface& iface, std::uint64_t generation,
                        std::span<const std::uint8_t> report) {
    return Exchange(iface, generation, SimExchange::Dir::Set, report,
                    [&](Interface& i, Clock::time_point now, bool& wake) {
                        std::optional<SimChip::Restart> restart;
                        const bool ok = i.chip->OnSet(report, restart);
                        if (restart) {
                            i.return_mode = restart->mode;
                            // The chip stays present, and goes on answering, until this time. A
                            // further restart request moves the time, and the earlier Leave entry
                            // then no longer matches.
                            i.leave_at = now + i.chip->config().leave_delay;
                            wake = Schedule(DueEntry{*i.leave_at, DueKind::Leave,
                                                     static_cast<std::uint64_t>(i.device)});
                        }
                        // Only a report the chip accepted, starting with 0x03 and in Updater mode,
                        // marks it as programmed.
                        const bool data =
                            ok && report[0] == 0x03 && i.chip->mode() == SimMode::Updater;
                        // NoteExchange stands first so that it is called even when wake is already
                        // true; the other way round, a restart request could skip restarting the
                        // idle time.
                        wake = NoteExchange(i, now, data) || wake;
                        return ok;
                    });
}

bool SimBus::GetFeature(Interface& iface, std::uint64_t generation,
                        std::span<std::uint8_t> report) {
    return Exchange(iface, generation, SimExchange::Dir::Get, report,
                    [&](Interface& i, Clock::time_point now, bool& wake) {
                        const bool ok = i.chip->OnGet(report);
                        // A read never marks a chip as programmed, but it does put off the
                        // unplugging of one that is.
                        wake = NoteExchange(i, now, false);
                        return ok;
                    });
}

std::vector<std::string> SimBus::Enumerate() {
    std::lock_guard lock(mutex_);
    AdvanceLocked(clock_.Now());
    std::vector<const Interface*> present;
    for (const auto& i : interfaces_) {
        if (i->present) {
            present.push_back(i.get());
        }
    }
    std::sort(present.begin(), present.end(),
              [](const Interface* a, const Interface* b) { return a->order < b->order; });
    std::vector<std::string> paths;
    paths.reserve(present.size());
    for (const Interface* i : present) {
        paths.push_back(i->path);
    }
    return paths;
}

// A path stays in by_path_ while its interface is away, so finding it is not enough and presence
// is checked too. Needs the bus's mutex.
SimBus::Interface* SimBus::PresentLocked(const std::string& path) {
    const auto found = by_path_.find(path);
    if (found == by_path_.end()) {
        return nullptr;
    }
    Interface& i = At(found->second);
    return i.present && i.path == path ? &i : nullptr;
}

std::unique_ptr<HidDevice> SimBus::Open(const std::string& path, OpenMode mode) {
    (void)mode;
    std::lock_guard lock(mutex_);
    // Due changes come first, so that a chip whose leave time has passed cannot be opened and one
    // due back can.
    AdvanceLocked(clock_.Now());
    if (Interface* i = PresentLocked(path)) {
        last_error_.clear();
        return std::make_unique<SimDevice>(*this, *i, i->generation);
    }
    last_error_ = path + ": no such device";
    return nullptr;
}

// Answers from the state as last advanced; it does not apply due entries itself.
std::optional<HidInterfaceInfo> SimBus::Describe(const std::string& path) {
    std::lock_guard lock(mutex_);
    if (const Interface* i = PresentLocked(path)) {
        // A chip's USB serial number names the simulated unit: "SIM00003" for device 3.
        char serial[16] = "";
        if (i->kind == Kind::Chip) {
            // Seven characters up to device 99999, and at most 13 for the largest int, so the text
            // fits the buffer with its end mark.
            std::snprintf(serial, sizeof serial, "SIM%05d", i->device);
        }
        // The generation after the # tells one stay from the next at the same path: sim:hid4#2
        // becomes sim:hid4#3 after a restart.
        return HidInterfaceInfo{path,
                                kSimVendor,
                                i->kind == Kind::Chip ? kSimChipProduct : kSimKeyboardProduct,
                                PortOf(*i),
                                path + "#" + std::to_string(i->generation),
                                serial};
    }
    return std::nullopt;
}

std::vector<std::uint8_t> SimBus::DescriptorOf(int device) {
    std::lock_guard lock(mutex_);
    return Descriptor(At(device).chip.get());
}

// Takes no lock here, because ReportDescriptorOf takes the bus's mutex itself.
std::optional<DeclaredReports> SimBus::DeclaredReportsOf(const std::string& path) {
    const std::optional<std::vector<std::uint8_t>> descriptor = ReportDescriptorOf(path);
    if (!descriptor) {
        return std::nullopt;
    }
    return ParseReportDescriptor(*descriptor);
}

std::optional<std::vector<std::uint8_t>> SimBus::ReportDescriptorOf(const std::string& path) {
    std::lock_guard lock(mutex_);
    AdvanceLocked(clock_.Now());
    const Interface* i = PresentLocked(path);
    if (i == nullptr) {
        return std::nullopt;
    }
    return Descriptor(i->chip.get());
}

std::unique_ptr<HidSubscription> SimBus::Subscribe(HidEventHub::Wake wake) {
    return events_.Subscribe(std::move(wake));
}

// Gives nothing until SetMachine has set a name; the name "a" gives "sim-a".
std::optional<std::string> SimBus::PortLockSpace() const {
    std::lock_guard lock(mutex_);
    return machine_.empty() ? std::nullopt : std::optional<std::string>("sim-" + machine_);
}

void SimBus::SetMachine(std::string name) {
    std::lock_guard lock(mutex_);
    machine_ = std::move(name);
}

std::string SimBus::LastError() const {
    std::lock_guard lock(mutex_);
    return last_error_;
}

std::string SimBus::PathOf(int device) {
    std::lock_guard lock(mutex_);
    return At(device).path;
}

bool SimBus::IsPresent(int device) {
    std::lock_guard lock(mutex_);
    AdvanceLocked(clock_.Now());
    return At(device).present;
}

// True from an accepted restart request until the chip leaves. The interface's mutex is needed
// because exchanges write leave_at without the bus's, and it is taken after AdvanceLocked, which
// locks interfaces itself.
bool SimBus::IsLeaving(int device) {
    std::lock_guard lock(mutex_);
    AdvanceLocked(clock_.Now());
    Interface& i = At(device);
    std::lock_guard chip(i.mutex);
    return i.leave_at.has_value();
}

SimMode SimBus::ModeOf(int device) {
    std::lock_guard lock(mutex_);
    return At(device).chip->mode();  // changes only under the bus's lock
}

std::vector<std::uint8_t> SimBus::FlashOf(int device) {
    std::lock_guard lock(mutex_);
    Interface& i = At(device);
    std::lock_guard chip(i.mutex);
    return i.chip->flash();
}

std::uint8_t SimBus::MemoryOf(int device, std::uint16_t address) {
    std::lock_guard lock(mutex_);
    Interface& i = At(device);
    std::lock_guard chip(i.mutex);
    return i.chip->memory(address);
}

// Returns a copy, so the caller can read it while exchanges go on.
std::vector<SimExchange> SimBus::Record() {
    std::lock_guard lock(record_mutex_);
    return record_;
}

void SimBus::ClearRecord() {
    std::lock_guard lock(record_mutex_);
    record_.clear();
}

// Switching recording off keeps what has been recorded; ClearRecord empties it.
void SimBus::SetRecording(bool on) {
    recording_.store(on);
}

// Counts absent devices too, but not chips still waiting to be plugged in for the first time.
int SimBus::DeviceCount() {
    std::lock_guard lock(mutex_);
    return static_cast<int>(interfaces_.size());
}

}  // namespace kestrun
