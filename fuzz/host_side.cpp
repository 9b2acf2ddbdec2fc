// SPDX-License-Identifier: Apache-2.0
#include "host_side.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "device/hid_rules.h"
#include "image/image_layout.h"
#include "image/updater_image.h"
#include "sim/sim_bus.h"
#include "upgrade/run_driver.h"
#include "upgrade/shared_state.h"
#include "upgrade/upgrade_view.h"
#include "upgrade/upgrader.h"

namespace kestrun::fuzz {

namespace {

using namespace std::chrono_literals;

// The input, a byte at a time; zeros once it is used up.
class Input {
  public:
    Input(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
    std::uint8_t Byte() { return at_ < size_ ? data_[at_++] : 0; }
    std::uint16_t Word() { return static_cast<std::uint16_t>(Byte() << 8 | Byte()); }
    bool Empty() const { return at_ >= size_; }

  private:
    const std::uint8_t* data_;
    std::size_t size_;
    std::size_t at_ = 0;
};

// The first bytes of an input: the chips and their timing. The rest are the lies, one decision
// per exchange (see LyingBus).
enum Field : std::size_t {
    kMode,
    kFlash,
    kId,
    kBusy,
    kSetFault,
    kSetFaultNth,
    kGetFault,
    kGetFaultNth,
    kFlip,
    kFlipHigh,
    kFlipLow,
    kLeave,
    kLeaveMs,
    kReturn,
    kRestarting,
    kReports,
    kOther,
    kOtherWhen,
    kOtherMode,
    kNeighbours,
    kImageHigh,
    kImageLow,
    kUpdaterCode,
    kDescriptor,
    kFields
};

constexpr std::array<std::uint16_t, 13> kCodes = {0xB5, 0xB6, 0xC5, 0xC6, 0xF4, 0xFC,     0xF8,
                                                  0xF7, 0xFB, 0xFF, 0xFD, 0xE7, kDataCode};
constexpr std::size_t kMaxExchanges = 200000;
constexpr auto kMaxChipTime = std::chrono::hours(1);
constexpr int kMaxSteps = 400;

SimChipConfig ChipOf(const std::array<std::uint8_t, kFields>& f, std::uint32_t image_length) {
    SimChipConfig chip;
    chip.mode = std::array{SimMode::Firmware, SimMode::Upgrade, SimMode::Updater}[f[kMode] % 3];
    chip.flash_size = (1u + f[kFlash] % 16) * 4096;
    switch (f[kId] % 4) {
        case 1:
            chip.id[0] = 0xB7;
            break;
        case 2:
            chip.id[0] = 0x00;
            break;
        case 3:
            chip.id[1] = 0x12;
            break;
        default:
            break;
    }
    chip.busy_polls = f[kBusy] % 8;
    if ((f[kSetFault] & 0x80) != 0) {
        chip.set_faults.push_back({kCodes[f[kSetFault] % kCodes.size()], 1u + f[kSetFaultNth] % 8});
    }
    if ((f[kGetFault] & 0x80) != 0) {
        chip.get_faults.push_back({kCodes[f[kGetFault] % kCodes.size()], 1u + f[kGetFaultNth] % 8});
    }
    if ((f[kFlip] & 1) != 0) {
        chip.flip_address = static_cast<std::uint32_t>(f[kFlipHigh] << 8 | f[kFlipLow]) %
                            std::max<std::uint32_t>(image_length, 1);
    }
    switch (f[kLeave] % 4) {
        case 1:
            chip.never_leave = true;
            break;
        case 2:
            chip.leave_delay = 0ms;
            break;
        case 3:
            chip.leave_delay = std::chrono::milliseconds(f[kLeaveMs] * 4);
            break;
        default:
            break;
    }
    chip.return_rule =
        std::array{SimReturn::NewPath, SimReturn::SamePath, SimReturn::Never}[f[kReturn] % 3];
    chip.return_delay = std::chrono::milliseconds((f[kReturn] / 3 % 8) * 100);
    chip.restarting = std::array{SimRestarting::Silent, SimRestarting::Other,
                                 SimRestarting::Answering}[f[kRestarting] % 3];
    chip.id1_only = (f[kReports] & 1) != 0;
    chip.attributes = (f[kReports] & 2) == 0;
    return chip;
}

// Firmware bytes that differ from one offset to the next.
std::vector<std::uint8_t> ImageOf(std::uint32_t length) {
    std::vector<std::uint8_t> image(length);
    std::uint32_t x = 0x2545F491u ^ length;
    for (std::uint8_t& b : image) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        b = static_cast<std::uint8_t>(x >> 11);
    }
    return image;
}

// A small updater image of the documented layout, which the simulated chip accepts.
UpdaterImage SmallUpdater(std::uint16_t code) {
    std::array<std::uint8_t, ImageHeader::kSize> header = DefaultImageHeader(code);
    header[8] = 0x80;
    UpdaterImage updater{std::vector<std::uint8_t>(header.begin(), header.end()), true};
    for (std::uint16_t i = 0; i < code; ++i) {
        updater.Bytes.push_back(static_cast<std::uint8_t>(i * 7 + 1));
    }
    const std::uint16_t sum = HeaderSum(header);
    for (const std::uint8_t b :
         {static_cast<std::uint8_t>(sum >> 8), static_cast<std::uint8_t>(sum), std::uint8_t{0xFF},
          std::uint8_t{0xFF}}) {
        updater.Bytes.push_back(b);
    }
    return updater;
}

// What went wrong, first failure kept. Safe from several threads.
class Findings {
  public:
    void Add(const std::string& what) {
        std::lock_guard lock(mutex_);
        if (first_.empty()) {
            first_ = what;
        }
    }
    std::string First() {
        std::lock_guard lock(mutex_);
        return first_;
    }

  private:
    std::mutex mutex_;
    std::string first_;
};

// The simulated bus with lies from the input on top: each request takes one byte of the input
// (honest from 0x10 up, and once the input is used up). Under 0x10 a set is refused (0-3) or
// swallowed, answered as accepted without reaching the chip (4-7); a get fails (0-3), has one
// byte changed to the next input byte at the offset after it (4-11), or answers all zeros or
// all 0xFF (12-15). The declared reports may lie too (kDescriptor). It counts the exchanges and
// checks that no request goes to another port during a run, but the memory reads (and their
// answers) with which reattach probes every interface for a chip.
class LyingBus final : public HidBus {
  public:
    LyingBus(SimBus& sim, Input& input, std::uint8_t descriptor, Findings& findings)
        : sim_(sim), input_(input), descriptor_(descriptor), findings_(findings) {}

    void BeginRun(const std::string& port) {
        std::lock_guard lock(mutex_);
        run_port_ = port;
    }
    void EndRun() {
        std::lock_guard lock(mutex_);
        run_port_.reset();
    }
    bool Exhausted() const { return exchanges_ >= kMaxExchanges; }

    std::vector<std::string> Enumerate() override { return sim_.Enumerate(); }
    std::unique_ptr<HidDevice> Open(const std::string& path, OpenMode mode) override;
    std::optional<HidInterfaceInfo> Describe(const std::string& path) override {
        return sim_.Describe(path);
    }
    std::optional<DeclaredReports> DeclaredReportsOf(const std::string& path) override {
        std::optional<DeclaredReports> declared = sim_.DeclaredReportsOf(path);
        if (!declared) {
            return declared;
        }
        switch (descriptor_ % 8) {
            case 1:  // command reports a byte short: not a chip
                for (DeclaredReport& report : declared->feature) {
                    report.bytes = std::min<std::uint32_t>(report.bytes, 7);
                }
                break;
            case 2:  // no data reports
                std::erase_if(declared->feature, [](const DeclaredReport& r) { return r.id == 3; });
                break;
            case 3:
                *declared = DeclaredReports{{}, true};
                break;
            default:
                break;
        }
        return declared;
    }
    std::unique_ptr<HidSubscription> Subscribe(HidEventHub::Wake wake) override {
        return sim_.Subscribe(std::move(wake));
    }
    bool IsSimulated() const override { return true; }
    std::string LastError() const override { return sim_.LastError(); }

  private:
    friend class LyingDevice;
    // The lie for the next request (honest: 0xFF), and its two detail bytes.
    // `probe`: a memory read of the identification probe, or its answer.
    std::uint8_t Decide(const std::string& port, bool probe, bool set, std::uint8_t& offset,
                        std::uint8_t& value) {
        std::lock_guard lock(mutex_);
        if (++exchanges_ == kMaxExchanges) {
            findings_.Add("more than " + std::to_string(kMaxExchanges) + " exchanges");
        }
        if (run_port_ && port != *run_port_ && !probe) {
            findings_.Add("a request to port " + port + " during the run on port " + *run_port_);
        }
        const std::uint8_t lie = input_.Empty() ? 0xFF : input_.Byte();
        if (lie >= 0x10) {
            return 0xFF;
        }
        if (!set && lie >= 4 && lie < 12) {
            offset = input_.Byte();
            value = input_.Byte();
        }
        return lie;
    }

    SimBus& sim_;
    Input& input_;
    const std::uint8_t descriptor_;
    Findings& findings_;
    std::mutex mutex_;
    std::optional<std::string> run_port_;
    std::atomic<std::size_t> exchanges_{0};
};

class LyingDevice final : public HidDevice {
  public:
    LyingDevice(std::unique_ptr<HidDevice> inner, LyingBus& bus, std::string port)
        : inner_(std::move(inner)), bus_(bus), port_(std::move(port)) {}

    std::optional<HidAttributes> GetAttributes() override { return inner_->GetAttributes(); }
    bool SetFeature(std::span<const std::uint8_t> report) override {
        std::uint8_t offset = 0, value = 0;
        probing_ = report.size() == kCommandReportSize && report[1] == 0xB5;
        const std::uint8_t lie = bus_.Decide(port_, probing_, true, offset, value);
        if (bus_.Exhausted() || lie < 4) {
            return false;
        }
        return lie < 8 || inner_->SetFeature(report);
    }
    bool GetFeature(std::span<std::uint8_t> report) override {
        std::uint8_t offset = 0, value = 0;
        const std::uint8_t lie = bus_.Decide(port_, std::exchange(probing_, false), false, offset,
                                             value);
        if (bus_.Exhausted() || lie < 4 || !inner_->GetFeature(report)) {
            return false;
        }
        if (lie < 12) {
            report[1 + offset % (report.size() - 1)] = value;
        } else if (lie < 16) {
            std::fill(report.begin() + 1, report.end(), lie < 14 ? 0x00 : 0xFF);
        }
        return true;
    }

  private:
    std::unique_ptr<HidDevice> inner_;
    LyingBus& bus_;
    const std::string port_;
    bool probing_ = false;  // the last set was a memory read
};

std::unique_ptr<HidDevice> LyingBus::Open(const std::string& path, OpenMode mode) {
    std::unique_ptr<HidDevice> device = sim_.Open(path, mode);
    if (!device) {
        return nullptr;
    }
    const auto info = sim_.Describe(path);
    return std::make_unique<LyingDevice>(std::move(device), *this,
                                         info ? info->PortPath : std::string());
}

// The view of the run, checking what it is told: at most one "[FAIL]" and one failed phase,
// no phase begun after it, the progress within 0-100 and never back within a phase (but to 0
// right before the phase's "[FAIL]", as a failing phase clears the bar), success only when the
// chip's flash holds the image.
class CheckingView final : public UpgradeView {
  public:
    CheckingView(SimBus& sim, LyingBus& bus, SharedState& state, Findings& findings,
                 const std::vector<std::uint8_t>& image)
        : sim_(sim), bus_(bus), state_(state), findings_(findings), image_(image) {}

    void ClearLog() override {
        const DeviceSlot& slot = state_.DeviceSlots[state_.SelectedDevice];
        bus_.BeginRun(slot.Port);
        fails_ = 0;
        failed_phase_ = false;
        last_progress_ = 0;
    }
    void AppendLog(const std::string& text, Rgb colour) override {
        (void)colour;
        if (text.find("[FAIL]") == std::string::npos) {
            Settle();
        }
        cleared_ = false;
        for (std::size_t at = text.find("[FAIL]"); at != std::string::npos;
             at = text.find("[FAIL]", at + 1)) {
            if (++fails_ > 1) {
                findings_.Add("a second [FAIL] in one run");
            }
        }
    }
    void SetProgress(int position) override {
        Settle();
        if (position < 0 || position > 100) {
            findings_.Add("progress " + std::to_string(position));
        }
        if (in_phase_ && position < last_progress_) {
            if (position == 0) {
                cleared_ = true;  // fine if the phase's [FAIL] comes next
                went_back_from_ = last_progress_;
            } else {
                findings_.Add("progress went back from " + std::to_string(last_progress_) + " to " +
                              std::to_string(position) + " within a phase");
            }
        }
        last_progress_ = position;
    }
    void EnableControl(Control control, bool enable) override {
        (void)control;
        (void)enable;
    }
    void StartElapsedTimer() override {}
    void StopElapsedTimer() override {}
    void Beep() override {}
    void ShowMessage(StringId text) override { (void)text; }
    void PhaseBegan(Phase phase) override {
        (void)phase;
        Settle();
        if (failed_phase_) {
            findings_.Add("a phase began after a failed one");
        }
        in_phase_ = true;
        last_progress_ = 0;
    }
    void PhaseEnded(Phase phase) override {
        (void)phase;
        Settle();
        in_phase_ = false;
    }
    void PhaseFailed(Phase phase, RunFailure failure) override {
        (void)phase;
        (void)failure;
        if (failed_phase_) {
            findings_.Add("two phases failed in one run");
        }
        failed_phase_ = true;
        in_phase_ = false;
    }
    void RunFinished(bool success) override {
        Settle();
        bus_.EndRun();
        ++runs_;
        if (!success) {
            return;
        }
        succeeded_ = true;
        const std::string& path = state_.ChipLink.OpenedPath;
        for (int device = 0; device < sim_.DeviceCount(); ++device) {
            if (!sim_.IsChip(device) || sim_.PathOf(device) != path) {
                continue;
            }
            const std::vector<std::uint8_t> flash = sim_.FlashOf(device);
            if (flash.size() < image_.size() ||
                !std::equal(image_.begin(), image_.end(), flash.begin())) {
                findings_.Add("success, but the flash does not hold the image");
            }
            return;
        }
        findings_.Add("success, but the chip is not on the bus");
    }
    int Runs() const { return runs_; }
    bool Succeeded() const { return succeeded_; }

  private:
    // A clearing of the bar that no "[FAIL]" followed was a step back.
    void Settle() {
        if (std::exchange(cleared_, false)) {
            findings_.Add("progress went back from " + std::to_string(went_back_from_) +
                          " to 0 within a phase that did not fail");
        }
    }

    SimBus& sim_;
    LyingBus& bus_;
    SharedState& state_;
    Findings& findings_;
    const std::vector<std::uint8_t>& image_;
    int fails_ = 0;
    bool failed_phase_ = false;
    bool in_phase_ = false;
    int last_progress_ = 0;
    bool cleared_ = false;
    int went_back_from_ = 0;
    int runs_ = 0;
    bool succeeded_ = false;
};

}  // namespace

HostSideResult RunHostSide(const std::uint8_t* data, std::size_t size) {
    Input input(data, size);
    std::array<std::uint8_t, kFields> f{};
    for (std::uint8_t& b : f) {
        b = input.Byte();
    }
    const std::uint32_t image_length = 52 + (f[kImageHigh] << 8 | f[kImageLow]) % 8192;
    const std::vector<std::uint8_t> image = ImageOf(image_length);

    ManualClock clock;
    const Clock::time_point start = clock.Now();
    SimBus sim(clock, false);
    sim.SetRecording(false);
    const SimChipConfig chip = ChipOf(f, image_length);
    sim.AddChip(chip);
    // Another chip on a port of its own: plugged later, or the moment the first one restarts.
    if (f[kOther] % 4 != 0) {
        SimChipConfig other = chip;
        other.mode =
            std::array{SimMode::Firmware, SimMode::Upgrade, SimMode::Updater}[f[kOtherMode] % 3];
        other.set_faults.clear();
        other.get_faults.clear();
        if (f[kOther] % 4 == 1) {
            sim.PlugLater(other, std::chrono::milliseconds(f[kOtherWhen] * 16));
        } else {
            sim.PlugOnRestart(other, 0, 1 + f[kOtherWhen] % 2);
        }
    }
    if ((f[kNeighbours] & 1) != 0) {
        sim.AddKeyboard();
    }
    if ((f[kNeighbours] & 2) != 0) {
        sim.AddWrongIdDevice();
    }

    Findings findings;
    auto lying = std::make_unique<LyingBus>(sim, input, f[kDescriptor], findings);
    LyingBus& lies = *lying;
    RuledBus bus(std::move(lying));
    SharedState state(bus, clock);
    (void)state.Image.AssignImage(std::vector<std::uint8_t>(image));
    CheckingView view(sim, lies, state, findings, image);
    {
        Upgrader upgrader(state, view, SmallUpdater(16 + f[kUpdaterCode] % 64 * 4));
        RunDriver driver(state, upgrader, {}, true);
        const std::unique_ptr<HidSubscription> events = bus.Subscribe([] {});
        driver.SeenAll(events->Take(), true);
        int idle = 0;
        for (int step = 0;; ++step) {
            if (step == kMaxSteps || clock.Now() - start > kMaxChipTime) {
                findings.Add("the run driver went on for " + std::to_string(step) + " steps");
                break;
            }
            const RunDriver::Step next = driver.Next(true);
            if (next.kind == RunDriver::Step::Kind::Started) {
                upgrader.Join();
                driver.SeenAll(events->Take());
                driver.Finished();
                break;  // one upgrade per input
            }
            if (next.kind == RunDriver::Step::Kind::Following) {
                clock.SleepUntil(std::max(next.deadline, clock.Now() + 10ms));
            } else if (next.kind == RunDriver::Step::Kind::Settled) {
                // Nothing to start yet: a chip may still arrive, as a command waits for one.
                if (++idle > 40) {
                    break;
                }
                clock.SleepFor(100ms);
            } else {
                break;  // gave up, or the start was refused
            }
            sim.Advance();
            driver.SeenAll(events->Take(),
                           next.kind == RunDriver::Step::Kind::Settled && idle % 10 == 0);
        }
    }
    if (view.Runs() > 1) {
        findings.Add("more than one run");
    }
    return {findings.First(), view.Succeeded()};
}

std::vector<std::uint8_t> SeedFromRecording(const Recording& recording) {
    std::array<std::uint8_t, kFields> f{};
    f[kMode] = 0;
    f[kFlash] = 15;
    f[kReturn] = 3;  // new paths, 100 ms away
    bool first_get = true;
    std::uint8_t last_code = 0;
    int busy = 0;
    int restarts = 0;
    for (const RecordingLine& line : recording.lines) {
        if (line.verb == RecordingLine::Verb::Leave) {
            ++restarts;
        }
        if (line.verb == RecordingLine::Verb::Set && line.bytes.size() == kCommandReportSize) {
            last_code = line.bytes[1];
        }
        if (line.verb != RecordingLine::Verb::Get || line.bytes.size() != kCommandReportSize ||
            !line.ok) {
            continue;
        }
        const bool id0 = line.bytes[0] == 0;
        if (first_get && last_code == 0xB5) {
            // The identification byte at FF00: under id 0 at byte 4, under id 1 at byte 3.
            f[kId] = line.bytes[id0 ? 4 : 3] == 0xB7 ? 1 : 0;
            f[kReports] = id0 ? 0 : 1;
            first_get = false;
        }
        if (last_code == 0xF4) {
            const std::uint32_t size = std::uint32_t{line.bytes[2]} << 24 |
                                       std::uint32_t{line.bytes[3]} << 16 |
                                       std::uint32_t{line.bytes[4]} << 8 | line.bytes[5];
            f[kFlash] =
                static_cast<std::uint8_t>(std::clamp<std::uint32_t>(size / 4096, 1, 16) - 1);
        }
        if (last_code == 0xFD && line.bytes[2] != 0) {
            ++busy;
        }
    }
    // Two restarts: from the firmware; one: from upgrade mode; none: the updater runs.
    f[kMode] = static_cast<std::uint8_t>(restarts >= 2 ? 0 : restarts == 1 ? 1 : 2);
    f[kReports] = f[kReports] & 1;
    f[kBusy] = static_cast<std::uint8_t>(busy % 8);
    f[kImageHigh] = 0x0F;  // 52 + 0xFA0 = 4052 bytes: one data report
    f[kImageLow] = 0xA0;
    f[kUpdaterCode] = 8;
    // No lie follows: every answer is the chip's own.
    return std::vector<std::uint8_t>(f.begin(), f.end());
}

}  // namespace kestrun::fuzz
