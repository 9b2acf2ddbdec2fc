// SPDX-License-Identifier: Apache-2.0
#include "sim/sim_bus.h"

#include <algorithm>

#include "sim/sim_descriptors.h"

namespace kestrun {

namespace {
constexpr std::uint16_t kSimVendor = 0x1209;
constexpr std::uint16_t kSimChipProduct = 0x7A50;
constexpr std::uint16_t kSimKeyboardProduct = 0x7A51;

// The report descriptor of a chip (null: a keyboard).
std::vector<std::uint8_t> Descriptor(const SimChip* chip) {
    return chip != nullptr ? SimChipDescriptor(chip->mode(), chip->config().id1_only)
                           : SimKeyboardDescriptor();
}
}  // namespace

class SimDevice final : public HidDevice {
  public:
    SimDevice(SimBus& bus, int device, std::uint64_t generation)
        : bus_(bus), device_(device), generation_(generation) {}

    std::optional<HidAttributes> GetAttributes() override {
        if (!bus_.Alive(device_, generation_)) {
            return std::nullopt;
        }
        const bool chip = bus_.IsChip(device_);
        if (chip && !bus_.ChipConfig(device_).attributes) {
            return std::nullopt;
        }
        return HidAttributes{3, kSimVendor, chip ? kSimChipProduct : kSimKeyboardProduct};
    }
    bool SetFeature(std::span<const std::uint8_t> report) override {
        return bus_.SetFeature(device_, generation_, report);
    }
    bool GetFeature(std::span<std::uint8_t> report) override {
        return bus_.GetFeature(device_, generation_, report);
    }

  private:
    SimBus& bus_;
    int device_;
    std::uint64_t generation_;
};

SimBus::SimBus(Clock& clock, bool realtime) : clock_(clock), recording_(!realtime) {
    if (realtime) {
        thread_ = std::thread([this] { Run(); });
    }
}

SimBus::~SimBus() {
    {
        std::lock_guard lock(mutex_);
        stop_ = true;
    }
    wake_.notify_all();
    if (thread_.joinable()) {
        thread_.join();
    }
}

std::optional<Clock::time_point> SimBus::NextDueLocked() const {
    std::optional<Clock::time_point> next = plug_queued_at_;
    for (const LaterChip& later : later_) {
        if (!next || later.at < *next) {
            next = later.at;
        }
    }
    for (const Interface& i : interfaces_) {
        for (const auto& at : {i.leave_at, i.return_at, i.unplug_at}) {
            if (at && (!next || *at < *next)) {
                next = at;
            }
        }
    }
    return next;
}

void SimBus::Run() {
    std::unique_lock lock(mutex_);
    while (!stop_) {
        const std::optional<Clock::time_point> next = NextDueLocked();
        if (next) {
            wake_.wait_until(lock, *next);
        } else {
            wake_.wait(lock);
        }
        if (!stop_) {
            AdvanceLocked(clock_.Now());
        }
    }
}

int SimBus::Attach(Interface iface) {
    std::lock_guard lock(mutex_);
    iface.port = ReservePortLocked();
    interfaces_.push_back(std::move(iface));
    ArriveLocked(interfaces_.back(), true);
    return static_cast<int>(interfaces_.size() - 1);
}

int SimBus::AddChip(const SimChipConfig& config) {
    Interface iface;
    iface.kind = Kind::Chip;
    iface.chip = std::make_unique<SimChip>(config);
    return Attach(std::move(iface));
}

int SimBus::AddKeyboard() {
    Interface iface;
    iface.kind = Kind::Keyboard;
    return Attach(std::move(iface));
}

int SimBus::AddWrongIdDevice() {
    SimChipConfig config;
    config.mode = SimMode::Upgrade;
    config.id = {0xA7, 0x13, 0x0B};
    return AddChip(config);
}

void SimBus::QueueChips(const SimChipConfig& config, int count, std::chrono::milliseconds delay) {
    QueueChips(std::vector<SimChipConfig>(static_cast<std::size_t>(std::max(count, 0)), config),
               delay);
}

void SimBus::QueueChips(const std::vector<SimChipConfig>& configs,
                        std::chrono::milliseconds delay) {
    std::lock_guard lock(mutex_);
    queued_.clear();
    for (const SimChipConfig& config : configs) {
        queued_.push_back(QueuedChip{config, ReservePortLocked()});
    }
    const int count = static_cast<int>(configs.size());
    queue_delay_ = delay;
    const bool any_chip = std::any_of(interfaces_.begin(), interfaces_.end(), [](const auto& i) {
        return i.kind == Kind::Chip && i.present;
    });
    if (count > 0 && !any_chip) {
        plug_queued_at_ = clock_.Now() + delay;
        wake_.notify_all();
    }
}

void SimBus::UnplugWhenProgrammed(std::chrono::milliseconds idle) {
    std::lock_guard lock(mutex_);
    unplug_idle_ = idle;
}

void SimBus::PlugLater(const SimChipConfig& config, std::chrono::milliseconds after) {
    std::lock_guard lock(mutex_);
    later_.push_back(LaterChip{config, clock_.Now() + after, ReservePortLocked()});
    wake_.notify_all();
}

void SimBus::PlugOnRestart(const SimChipConfig& config, int device, int restart) {
    std::lock_guard lock(mutex_);
    on_restart_.push_back(RestartChip{config, device, restart, ReservePortLocked()});
}

void SimBus::PlugNewLocked(const SimChipConfig& config, int port) {
    Interface iface;
    iface.kind = Kind::Chip;
    iface.port = port;
    iface.chip = std::make_unique<SimChip>(config);
    interfaces_.push_back(std::move(iface));
    ArriveLocked(interfaces_.back(), true);
}

void SimBus::NoteExchange(Interface& iface, Clock::time_point now, bool programmed) {
    if (!unplug_idle_) {
        return;
    }
    iface.programmed = iface.programmed || programmed;
    if (iface.programmed) {
        iface.unplug_at = now + *unplug_idle_;
        wake_.notify_all();
    }
}

void SimBus::Unplug(int device) {
    std::lock_guard lock(mutex_);
    Interface& i = interfaces_.at(device);
    i.leave_at.reset();
    i.return_at.reset();
    i.unplug_at.reset();
    if (i.present) {
        LeaveLocked(i);
    }
}

void SimBus::Plug(int device) {
    std::lock_guard lock(mutex_);
    Interface& i = interfaces_.at(device);
    if (!i.present) {
        i.return_at.reset();
        if (i.chip) {
            i.chip->Rebooted(i.chip->config().mode);  // powered on afresh
        }
        ArriveLocked(i, true);
    }
}

void SimBus::ArriveLocked(Interface& iface, bool new_path) {
    if (new_path || iface.path.empty()) {
        iface.path = "sim:hid" + std::to_string(next_path_++);
    }
    iface.present = true;
    iface.order = next_order_++;
    Raise(HidEvent::Kind::Arrival, iface);
}

void SimBus::LeaveLocked(Interface& iface) {
    iface.present = false;
    ++iface.generation;
    Raise(HidEvent::Kind::Removal, iface);
}

std::string SimBus::PortOfLocked(const Interface& iface) const {
    return "sim-" + std::to_string(iface.port);
}

void SimBus::Raise(HidEvent::Kind kind, const Interface& iface) {
    events_.Raise(HidEvent{kind, iface.path, PortOfLocked(iface), kSimVendor,
                           iface.kind == Kind::Chip ? kSimChipProduct : kSimKeyboardProduct});
}

void SimBus::AdvanceLocked(Clock::time_point now) {
    for (;;) {
        enum class Due { None, Leave, Return, Unplug, PlugQueued, PlugLater };
        Interface* due = nullptr;
        Due what = Due::None;
        Clock::time_point when{};
        if (plug_queued_at_ && *plug_queued_at_ <= now) {
            what = Due::PlugQueued;
            when = *plug_queued_at_;
        }
        std::size_t later_index = 0;
        for (std::size_t k = 0; k < later_.size(); ++k) {
            if (later_[k].at <= now && (what == Due::None || later_[k].at < when)) {
                what = Due::PlugLater;
                when = later_[k].at;
                later_index = k;
            }
        }
        for (Interface& i : interfaces_) {
            for (const auto& [at, kind] :
                 {std::pair{i.leave_at, Due::Leave}, std::pair{i.return_at, Due::Return},
                  std::pair{i.unplug_at, Due::Unplug}}) {
                if (at && *at <= now && (what == Due::None || *at < when)) {
                    due = &i;
                    later_index = 0;
                    what = kind;
                    when = *at;
                }
            }
        }
        switch (what) {
            case Due::None:
                return;
            case Due::Leave: {
                due->leave_at.reset();
                LeaveLocked(*due);
                const SimReturn rule = due->chip->config().return_rule;
                if (rule != SimReturn::Never) {
                    due->return_at = when + due->chip->config().return_delay;
                }
                const int device = static_cast<int>(due - interfaces_.data());
                const int restart = ++due->restarts;
                // `due` is not used after this: plugging in may move the interfaces.
                for (std::size_t k = 0; k < on_restart_.size();) {
                    if (on_restart_[k].device == device && on_restart_[k].restart == restart) {
                        const RestartChip chip = on_restart_[k];
                        on_restart_.erase(on_restart_.begin() + static_cast<std::ptrdiff_t>(k));
                        PlugNewLocked(chip.config, chip.port);
                    } else {
                        ++k;
                    }
                }
                break;
            }
            case Due::Return:
                due->return_at.reset();
                due->chip->Rebooted(due->return_mode);
                ArriveLocked(*due, due->chip->config().return_rule == SimReturn::NewPath);
                break;
            case Due::Unplug:
                due->unplug_at.reset();
                due->leave_at.reset();
                due->return_at.reset();
                if (due->present) {
                    LeaveLocked(*due);
                }
                if (!queued_.empty() && !plug_queued_at_) {
                    plug_queued_at_ = when + queue_delay_;
                }
                break;
            case Due::PlugQueued: {
                plug_queued_at_.reset();
                const QueuedChip chip = queued_.front();
                queued_.pop_front();
                PlugNewLocked(chip.config, chip.port);
                break;
            }
            case Due::PlugLater: {
                const LaterChip chip = later_[later_index];
                later_.erase(later_.begin() + static_cast<std::ptrdiff_t>(later_index));
                PlugNewLocked(chip.config, chip.port);
                break;
            }
        }
    }
}

void SimBus::Advance() {
    std::lock_guard lock(mutex_);
    AdvanceLocked(clock_.Now());
}

bool SimBus::Alive(int device, std::uint64_t generation) {
    std::lock_guard lock(mutex_);
    AdvanceLocked(clock_.Now());
    const Interface& i = interfaces_.at(device);
    return i.present && i.generation == generation;
}

SimChipConfig SimBus::ChipConfig(int device) {
    std::lock_guard lock(mutex_);
    return interfaces_.at(device).chip->config();
}

bool SimBus::IsChip(int device) {
    std::lock_guard lock(mutex_);
    return interfaces_.at(device).kind == Kind::Chip;
}

template <typename OnChip>
bool SimBus::Exchange(int device, std::uint64_t generation, SimExchange::Dir dir,
                      std::span<const std::uint8_t> report, OnChip on_chip) {
    bool ok = false;
    ExchangePacer* pacer = nullptr;
    Clock::time_point end;
    {
        std::lock_guard lock(mutex_);
        const Clock::time_point now = clock_.Now();
        AdvanceLocked(now);
        Interface& i = interfaces_.at(device);
        if (i.chip && i.chip->config().latency.count() > 0) {
            pacer = i.pacer.get();
            end = pacer->Begin(now, i.chip->config().latency);
        }
        if (i.present && i.generation == generation && i.chip) {
            ok = on_chip(i, now);
        }
        if (recording_) {
            // A get-feature request is recorded as answered: `report` is read after it.
            record_.push_back(SimExchange{
                device, dir, std::vector<std::uint8_t>(report.begin(), report.end()), ok});
        }
    }
    if (pacer != nullptr) {
        pacer->Finish(clock_, end);
    }
    return ok;
}

bool SimBus::SetFeature(int device, std::uint64_t generation,
                        std::span<const std::uint8_t> report) {
    return Exchange(device, generation, SimExchange::Dir::Set, report,
                    [&](Interface& i, Clock::time_point now) {
                        std::optional<SimChip::Restart> restart;
                        const bool ok = i.chip->OnSet(report, restart);
                        if (restart) {
                            i.return_mode = restart->mode;
                            i.leave_at = now + i.chip->config().leave_delay;
                            wake_.notify_all();
                        }
                        NoteExchange(i, now,
                                     ok && report[0] == 0x03 && i.chip->mode() == SimMode::Updater);
                        return ok;
                    });
}

bool SimBus::GetFeature(int device, std::uint64_t generation, std::span<std::uint8_t> report) {
    return Exchange(device, generation, SimExchange::Dir::Get, report,
                    [&](Interface& i, Clock::time_point now) {
                        const bool ok = i.chip->OnGet(report);
                        NoteExchange(i, now, false);
                        return ok;
                    });
}

std::vector<std::string> SimBus::Enumerate() {
    std::lock_guard lock(mutex_);
    AdvanceLocked(clock_.Now());
    std::vector<const Interface*> present;
    for (const Interface& i : interfaces_) {
        if (i.present) {
            present.push_back(&i);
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

std::unique_ptr<HidDevice> SimBus::Open(const std::string& path, OpenMode mode) {
    (void)mode;
    std::lock_guard lock(mutex_);
    AdvanceLocked(clock_.Now());
    for (std::size_t d = 0; d < interfaces_.size(); ++d) {
        const Interface& i = interfaces_[d];
        if (i.present && i.path == path) {
            last_error_.clear();
            return std::make_unique<SimDevice>(*this, static_cast<int>(d), i.generation);
        }
    }
    last_error_ = path + ": no such device";
    return nullptr;
}

std::optional<HidInterfaceInfo> SimBus::Describe(const std::string& path) {
    std::lock_guard lock(mutex_);
    for (std::size_t d = 0; d < interfaces_.size(); ++d) {
        const Interface& i = interfaces_[d];
        if (i.present && i.path == path) {
            return HidInterfaceInfo{path, kSimVendor,
                                    i.kind == Kind::Chip ? kSimChipProduct : kSimKeyboardProduct,
                                    PortOfLocked(i), path + "#" + std::to_string(i.generation)};
        }
    }
    return std::nullopt;
}

std::vector<std::uint8_t> SimBus::DescriptorOf(int device) {
    std::lock_guard lock(mutex_);
    return Descriptor(interfaces_.at(device).chip.get());
}

std::optional<DeclaredReports> SimBus::DeclaredReportsOf(const std::string& path) {
    std::vector<std::uint8_t> descriptor;
    {
        std::lock_guard lock(mutex_);
        AdvanceLocked(clock_.Now());
        const auto i =
            std::find_if(interfaces_.begin(), interfaces_.end(),
                         [&](const Interface& i) { return i.present && i.path == path; });
        if (i == interfaces_.end()) {
            return std::nullopt;
        }
        descriptor = Descriptor(i->chip.get());
    }
    return ParseReportDescriptor(descriptor);
}

std::unique_ptr<HidSubscription> SimBus::Subscribe(HidEventHub::Wake wake) {
    return events_.Subscribe(std::move(wake));
}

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
    return interfaces_.at(device).path;
}

bool SimBus::IsPresent(int device) {
    std::lock_guard lock(mutex_);
    AdvanceLocked(clock_.Now());
    return interfaces_.at(device).present;
}

bool SimBus::IsLeaving(int device) {
    std::lock_guard lock(mutex_);
    AdvanceLocked(clock_.Now());
    return interfaces_.at(device).leave_at.has_value();
}

SimMode SimBus::ModeOf(int device) {
    std::lock_guard lock(mutex_);
    return interfaces_.at(device).chip->mode();
}

std::vector<std::uint8_t> SimBus::FlashOf(int device) {
    std::lock_guard lock(mutex_);
    return interfaces_.at(device).chip->flash();
}

std::uint8_t SimBus::MemoryOf(int device, std::uint16_t address) {
    std::lock_guard lock(mutex_);
    return interfaces_.at(device).chip->memory(address);
}

std::vector<SimExchange> SimBus::Record() {
    std::lock_guard lock(mutex_);
    return record_;
}

void SimBus::ClearRecord() {
    std::lock_guard lock(mutex_);
    record_.clear();
}

void SimBus::SetRecording(bool on) {
    std::lock_guard lock(mutex_);
    recording_ = on;
}

int SimBus::DeviceCount() {
    std::lock_guard lock(mutex_);
    return static_cast<int>(interfaces_.size());
}

}  // namespace kestrun
