// SPDX-License-Identifier: Apache-2.0
#include "sim/replay_bus.h"

#include <algorithm>
#include <fstream>
#include <iterator>

#include "device/trace.h"
#include "image/sha256.h"
#include "text/utf8_path.h"

namespace kestrun {

namespace {

using Verb = RecordingLine::Verb;

std::string ReportText(std::uint8_t id, std::size_t length) {
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, "get of report %02x (%zu bytes)", id, length);
    return buffer;
}

std::string RecordedText(const RecordingLine& line) {
    switch (line.verb) {
        case Verb::Open:
            return line.mode == OpenMode::Query ? "open for query" : "open for reports";
        case Verb::Attributes:
            return "attribute read";
        case Verb::Set:
            return "set " + (line.left_out
                                 ? "sha256:" + line.sha256 + ":" + std::to_string(line.length)
                                 : HexString(line.bytes));
        case Verb::Get:
            return ReportText(line.left_out ? 0 : line.bytes[0], line.length);
        default:
            return {};
    }
}

}  // namespace

class ReplayBus::Device final : public HidDevice {
  public:
    Device(ReplayBus& bus, std::string path) : bus_(bus), path_(std::move(path)) {}

    std::optional<HidAttributes> GetAttributes() override {
        std::optional<HidAttributes> attributes;
        Play({Verb::Attributes, OpenMode::Read, {}, 0}, [&](const RecordingLine& line) {
            attributes = line.attributes;
            return line.attributes.has_value();
        });
        return attributes;
    }
    bool SetFeature(std::span<const std::uint8_t> report) override {
        return Play({Verb::Set, OpenMode::Read, report, report.size()},
                    [](const RecordingLine& line) { return line.ok; });
    }
    bool GetFeature(std::span<std::uint8_t> report) override {
        if (report.empty()) {
            return false;
        }
        return Play({Verb::Get, OpenMode::Read, report.first(1), report.size()},
                    [&](const RecordingLine& line) {
                        std::copy(line.bytes.begin(), line.bytes.end(), report.begin());
                        return line.ok;
                    });
    }
    const char* RefusalReason() const override {
        return reason_.empty() ? nullptr : reason_.c_str();
    }

  private:
    template <typename Answer>
    bool Play(const Request& request, Answer answer) {
        std::string told;
        bool ok = false;
        reason_.clear();
        {
            std::lock_guard lock(bus_.mutex_);
            if (const RecordingLine* line = bus_.PlayLocked(path_, request, told)) {
                ok = answer(*line);
                reason_ = line->reason;
            }
        }
        bus_.Finish(told);
        return ok;
    }

    ReplayBus& bus_;
    const std::string path_;
    std::string reason_;
};

ReplayBus::ReplayBus(Recording recording) : recording_(std::move(recording)) {
    played_.assign(recording_.lines.size(), false);
    for (std::size_t i = 0; i < recording_.lines.size(); ++i) {
        const RecordingLine& line = recording_.lines[i];
        if (line.IsExchange()) {
            by_path_[line.path].push_back(i);
            ++unplayed_;
        }
    }
    // What was there at the start, without events; then whatever the first exchange waits for.
    std::lock_guard lock(mutex_);
    (void)AdvanceLocked(true);
}

std::unique_ptr<ReplayBus> ReplayBus::Load(const std::string& file, std::string& error) {
    std::ifstream in(PathFromUtf8(file), std::ios::binary);
    if (!in) {
        error = "cannot read the recording " + file;
        return nullptr;
    }
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::optional<Recording> recording = ParseRecording(text, error);
    if (!recording) {
        error = file + ": " + error;
        return nullptr;
    }
    return std::make_unique<ReplayBus>(std::move(*recording));
}

std::vector<HidEvent> ReplayBus::AdvanceLocked(bool listing) {
    std::vector<HidEvent> events;
    const auto event = [](HidEvent::Kind kind, const HidInterfaceInfo& info) {
        return HidEvent{kind, info.Path, info.PortPath, info.VendorId, info.ProductId};
    };
    for (; cursor_ < recording_.lines.size(); ++cursor_) {
        const RecordingLine& line = recording_.lines[cursor_];
        if (line.IsExchange()) {
            if (!played_[cursor_]) {
                break;
            }
            continue;
        }
        // What one look at the bus found: taken by the next look.
        if (line.verb == Verb::List) {
            if (!listing) {
                break;
            }
            listed_ = line.paths;
            listing = false;
            continue;
        }
        switch (line.verb) {
            case Verb::Present:
            case Verb::Arrive:
                std::erase_if(present_,
                              [&](std::size_t i) { return recording_.lines[i].path == line.path; });
                present_.push_back(cursor_);
                if (line.verb == Verb::Arrive) {
                    events.push_back(event(HidEvent::Kind::Arrival, line.info));
                }
                break;
            case Verb::Leave:
                if (const RecordingLine* was = PresentLocked(line.path)) {
                    events.push_back(event(HidEvent::Kind::Removal, was->info));
                    std::erase_if(present_, [&](std::size_t i) {
                        return recording_.lines[i].path == line.path;
                    });
                }
                break;
            default:
                break;
        }
    }
    for (const HidEvent& e : events) {
        events_.Raise(e);
    }
    return events;
}

const RecordingLine* ReplayBus::PresentLocked(const std::string& path) const {
    for (const std::size_t i : present_) {
        if (recording_.lines[i].path == path) {
            return &recording_.lines[i];
        }
    }
    return nullptr;
}

void ReplayBus::EndLocked(const std::string& message) {
    divergence_ = message;
    std::vector<HidEvent> events;
    for (const std::size_t i : present_) {
        const HidInterfaceInfo& info = recording_.lines[i].info;
        events.push_back(
            {HidEvent::Kind::Removal, info.Path, info.PortPath, info.VendorId, info.ProductId});
    }
    present_.clear();
    listed_ = std::vector<std::string>{};
    last_error_ = message;
    for (const HidEvent& e : events) {
        events_.Raise(e);
    }
}

const RecordingLine* ReplayBus::PlayLocked(const std::string& path, const Request& request,
                                           std::string& told) {
    if (divergence_) {
        return nullptr;
    }
    std::string asked;
    switch (request.verb) {
        case Verb::Open:
            asked = request.mode == OpenMode::Query ? "open for query" : "open for reports";
            break;
        case Verb::Attributes:
            asked = "attribute read";
            break;
        case Verb::Set:
            asked = "set " + HexString(request.bytes);
            break;
        default:
            asked = ReportText(request.bytes[0], request.length);
            break;
    }
    const std::vector<std::size_t>& lines = by_path_[path];
    std::size_t& next = next_[path];
    if (next >= lines.size()) {
        const int after = lines.empty() ? 0 : recording_.lines[lines.back()].number;
        told = "the replay ends: the recording has nothing more for " + path +
               (after > 0 ? " after its line " + std::to_string(after) : std::string()) +
               ", and the program asked for " + asked;
        EndLocked(told);
        return nullptr;
    }
    const std::size_t index = lines[next];
    const RecordingLine& line = recording_.lines[index];
    bool same = line.verb == request.verb;
    if (same && request.verb == Verb::Open) {
        same = line.mode == request.mode;
    } else if (same && request.verb == Verb::Set) {
        same = line.length == request.length &&
               (line.left_out ? Sha256Hex(request.bytes) == line.sha256
                              : std::equal(line.bytes.begin(), line.bytes.end(),
                                           request.bytes.begin(), request.bytes.end()));
    } else if (same && request.verb == Verb::Get) {
        same =
            line.length == request.length && (line.left_out || line.bytes[0] == request.bytes[0]);
    }
    if (!same) {
        told = "the replay ends at line " + std::to_string(line.number) +
               " of the recording: " + path + " was asked for\n  " + asked +
               "\nwhere the recording has\n  " + RecordedText(line);
        EndLocked(told);
        return nullptr;
    }
    if (line.verb == Verb::Get && line.left_out) {
        told = "the replay ends at line " + std::to_string(line.number) +
               " of the recording: its answer was left out (only its length and SHA-256 are "
               "kept; a bug report made with --with-firmware keeps the bytes)";
        EndLocked(told);
        return nullptr;
    }
    played_[index] = true;
    ++next;
    --unplayed_;
    last_error_ = line.verb == Verb::Open && !line.ok ? line.reason : std::string();
    (void)AdvanceLocked(false);
    return &line;
}

void ReplayBus::Finish(const std::string& told) {
    if (told.empty()) {
        return;
    }
    DivergenceHandler handler;
    {
        std::lock_guard lock(mutex_);
        handler = handler_;
    }
    if (handler) {
        handler(told);
    }
}

void ReplayBus::OnDivergence(DivergenceHandler handler) {
    std::optional<std::string> already;
    {
        std::lock_guard lock(mutex_);
        handler_ = handler;
        already = divergence_;
    }
    if (handler && already) {
        handler(*already);
    }
}

std::optional<std::string> ReplayBus::Divergence() const {
    std::lock_guard lock(mutex_);
    return divergence_;
}

std::size_t ReplayBus::Unplayed() const {
    std::lock_guard lock(mutex_);
    return unplayed_;
}

std::optional<std::string> ReplayBus::Unfinished() const {
    std::lock_guard lock(mutex_);
    if (divergence_ || unplayed_ == 0) {
        return std::nullopt;
    }
    for (std::size_t i = 0; i < recording_.lines.size(); ++i) {
        const RecordingLine& line = recording_.lines[i];
        if (line.IsExchange() && !played_[i]) {
            return "the replay ends early: the program asked for nothing more where line " +
                   std::to_string(line.number) + " of the recording has\n  " + RecordedText(line) +
                   " (" + line.path + "); " + std::to_string(unplayed_) + " exchange" +
                   (unplayed_ == 1 ? " was" : "s were") + " not played";
        }
    }
    return std::nullopt;
}

std::vector<std::string> ReplayBus::Enumerate() {
    std::lock_guard lock(mutex_);
    if (!divergence_) {
        (void)AdvanceLocked(true);
    }
    if (listed_) {
        return *listed_;
    }
    std::vector<std::string> paths;
    for (const std::size_t i : present_) {
        paths.push_back(recording_.lines[i].path);
    }
    return paths;
}

std::unique_ptr<HidDevice> ReplayBus::Open(const std::string& path, OpenMode mode) {
    std::string told;
    bool ok = false;
    {
        std::lock_guard lock(mutex_);
        if (const RecordingLine* line = PlayLocked(path, {Verb::Open, mode, {}, 0}, told)) {
            ok = line->ok;
        }
    }
    Finish(told);
    if (!ok) {
        return nullptr;
    }
    return std::make_unique<Device>(*this, path);
}

std::optional<HidInterfaceInfo> ReplayBus::Describe(const std::string& path) {
    std::lock_guard lock(mutex_);
    const RecordingLine* line = PresentLocked(path);
    return line != nullptr ? std::optional(line->info) : std::nullopt;
}

std::optional<DeclaredReports> ReplayBus::DeclaredReportsOf(const std::string& path) {
    std::lock_guard lock(mutex_);
    const RecordingLine* line = PresentLocked(path);
    return line != nullptr ? line->declared : std::nullopt;
}

std::optional<std::vector<std::uint8_t>> ReplayBus::ReportDescriptorOf(const std::string& path) {
    std::lock_guard lock(mutex_);
    const RecordingLine* line = PresentLocked(path);
    return line != nullptr ? line->descriptor : std::nullopt;
}

std::string ReplayBus::LastError() const {
    std::lock_guard lock(mutex_);
    return last_error_;
}

}  // namespace kestrun
