// SPDX-License-Identifier: Apache-2.0
#include "sim/replay_bus.h"

#include <algorithm>
#include <fstream>
#include <iterator>
#include <thread>

#include "device/trace.h"
#include "image/sha256.h"
#include "text/utf8_path.h"

namespace kestrun {

namespace {

using Verb = RecordingLine::Verb;

// Puts a recorded line into the same form as what the program asked for, so that Message and Text
// can show the two side by side. For a get whose bytes were left out the report number is not
// known and stays 0.
ReplayEnd::Request Recorded(const RecordingLine& line) {
    ReplayEnd::Request request{line.verb, line.mode, {}, 0, line.length};
    if (line.verb == Verb::Set) {
        // The data of a left-out set is gone, so its hash and length stand in for the hex: 64
        // bytes left out end in ":64". The asked side is still shown as full hex, so the two texts
        // can differ in form.
        request.bytes = line.left_out ? "sha256:" + line.sha256 + ":" + std::to_string(line.length)
                                      : HexString(line.bytes);
    } else if (line.verb == Verb::Get && !line.left_out) {
        request.report = line.bytes[0];
    }
    return request;
}

std::string ReportId(std::uint8_t id) {
    char buffer[4];
    // Two hex digits and the terminating null need three of the four bytes; id 5 gives "05" and
    // 255 gives "ff".
    std::snprintf(buffer, sizeof buffer, "%02x", id);
    return buffer;
}

// The request in kestrun-cli's words.
std::string English(const ReplayEnd::Request& request) {
    switch (request.verb) {
        case Verb::Open:
            return request.mode == OpenMode::Query ? "open for query" : "open for reports";
        case Verb::Attributes:
            return "attribute read";
        case Verb::Set:
            return "set " + request.bytes;
        default:
            return "get of report " + ReportId(request.report) + " (" +
                   std::to_string(request.length) + " bytes)";
    }
}

// The request in a window's words.
std::string Words(const ReplayEnd::Request& request, Language language) {
    switch (request.verb) {
        case Verb::Open:
            return std::string(Text(request.mode == OpenMode::Query ? StringId::ReplayOpenQuery
                                                                    : StringId::ReplayOpenReports,
                                    language));
        case Verb::Attributes:
            return std::string(Text(StringId::ReplayAttributeRead, language));
        case Verb::Set:
            return FilledText(StringId::ReplaySet, language, {request.bytes});
        default:
            return FilledText(StringId::ReplayGet, language,
                              {ReportId(request.report), std::to_string(request.length)});
    }
}

}  // namespace

std::string ReplayEnd::Message() const {
    const std::string at =
        "the replay ends at line " + std::to_string(line) + " of the recording: ";
    // Differs and LeftOut name the line at which the replay stopped. NothingMore builds its own
    // opening, because its line is 0 when the recording has no exchange at all for the path.
    switch (kind) {
        case Kind::Differs:
            return at + path + " was asked for\n  " + English(asked) +
                   "\nwhere the recording has\n  " + English(recorded);
        case Kind::NothingMore:
            return "the replay ends: the recording has nothing more for " + path +
                   (line > 0 ? " after its line " + std::to_string(line) : std::string()) +
                   ", and the program asked for " + English(asked);
        case Kind::LeftOut:
            break;
    }
    return at +
           "its answer was left out (only its length and SHA-256 are kept; a bug report made "
           "with --with-firmware keeps the bytes)";
}

std::string ReplayEnd::Text(Language language) const {
    const std::string number = std::to_string(line);
    switch (kind) {
        case Kind::Differs:
            return FilledText(StringId::ReplayDiffers, language,
                              {number, path, Words(asked, language), Words(recorded, language)});
        case Kind::NothingMore:
            return line > 0 ? FilledText(StringId::ReplayNothingMoreAfter, language,
                                         {path, number, Words(asked, language)})
                            : FilledText(StringId::ReplayNothingMore, language,
                                         {path, Words(asked, language)});
        case Kind::LeftOut:
            break;
    }
    return FilledText(StringId::ReplayAnswerLeftOut, language, {number});
}

// One opened interface of the replay. It holds no answers itself: each call goes through Play to
// the bus, which picks the next recorded line of this path. It keeps a reference to the bus, so
// the bus must outlive it.
class ReplayBus::Device final : public HidDevice {
  public:
    Device(ReplayBus& bus, std::string path) : bus_(bus), path_(std::move(path)) {}

    std::optional<HidAttributes> GetAttributes() override {
        std::optional<HidAttributes> attributes;
        // The mode is only a filler here and in the set and get below: PlayLocked compares it for
        // opens alone.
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
        // The first byte carries the report number, which PlayLocked reads from the request, so an
        // empty buffer has to be turned away before it gets there.
        if (report.empty()) {
            return false;
        }
        return Play({Verb::Get, OpenMode::Read, report.first(1), report.size()},
                    [&](const RecordingLine& line) {
                        // PlayLocked has already matched the recorded length against the size of
                        // this buffer. The bytes are copied even when the recorded get failed, so
                        // the caller sees what the recording holds; when the replay has ended, the
                        // buffer stays as it was.
                        std::copy(line.bytes.begin(), line.bytes.end(), report.begin());
                        return line.ok;
                    });
    }
    const char* RefusalReason() const override {
        // The pointer goes into reason_, which the next exchange on this device clears, so it must
        // be used or copied before then.
        return reason_.empty() ? nullptr : reason_.c_str();
    }

  private:
    // Plays one exchange and lets the answer callback take what it needs from the recorded line
    // while the bus is locked. The result is false when the replay has ended, and otherwise
    // whatever the callback makes of the line, so a recorded failure comes back as a failure.
    template <typename Answer>
    bool Play(const Request& request, Answer answer) {
        bool told = false;
        bool ok = false;
        reason_.clear();
        {
            std::lock_guard lock(bus_.mutex_);
            if (const RecordingLine* line = bus_.PlayLocked(path_, request, told)) {
                ok = answer(*line);
                reason_ = line->reason;
            }
        }
        // Called after the lock is released: Finish takes handler_mutex_ first and mutex_ second,
        // and coming in with mutex_ held would turn that order round.
        bus_.Finish(told);
        return ok;
    }

    ReplayBus& bus_;
    const std::string path_;
    std::string reason_;
};

// Sorts the recording's lines into two views: by_path_, the exchanges that each path must repeat
// in order, and ports_, the timeline that decides when arrivals, removals and listings become
// visible. Both hold indexes into recording_.lines, so those lines must not be added to or
// reordered afterwards.
ReplayBus::ReplayBus(Recording recording) : recording_(std::move(recording)) {
    played_.assign(recording_.lines.size(), false);
    port_of_line_.resize(recording_.lines.size());
    // Each port's own timeline: its interfaces' exchanges, arrivals and removals, and the
    // listings that changed what the bus showed of it.
    std::map<std::string, std::string> port_of;  // by path, as last announced
    // Names the timeline of a path as known at the line being read. A path not yet announced, or
    // announced without a port, gets a timeline of its own; the "path " and "port " prefixes keep
    // the two kinds of names from colliding.
    const auto key = [&](const std::string& path) {
        const auto found = port_of.find(path);
        return found != port_of.end() ? found->second : "path " + path;
    };
    std::map<std::string, std::vector<std::string>> shown;  // by port: the last listing's share
    for (std::size_t i = 0; i < recording_.lines.size(); ++i) {
        const RecordingLine& line = recording_.lines[i];
        if (line.IsExchange()) {
            by_path_[line.path].push_back(i);
            ++unplayed_;
            ports_[key(line.path)].push_back({i, {}});
            port_of_line_[i] = key(line.path);
        } else if (line.verb == Verb::List) {
            has_lists_ = true;
            std::map<std::string, std::vector<std::string>> share;
            for (auto& [port, paths] : shown) {
                // The index operator alone creates the empty entry. Without it a port whose
                // interfaces vanished from the listing would not be compared below, and its old
                // share would stay visible.
                share[port];  // a port the listing leaves out shows nothing now
            }
            for (const std::string& path : line.paths) {
                share[key(path)].push_back(path);
            }
            for (auto& [port, paths] : share) {
                // Only a changed share becomes a step. If one listing has A on port 1 and B on
                // port 2, and the next has only A, port 1 gets no new step and port 2 gets one
                // with an empty list.
                if (paths != shown[port]) {
                    ports_[port].push_back({i, paths});
                    shown[port] = paths;
                }
            }
        } else {
            if (line.verb != Verb::Leave) {
                // A later announcement of the same path replaces the earlier one, so the lines
                // that follow count for the new port. A removal does not change the entry, which
                // puts it on the timeline of the port the path was last seen on.
                port_of[line.path] =
                    line.info.PortPath.empty() ? "path " + line.path : "port " + line.info.PortPath;
            }
            std::vector<Step>& timeline = ports_[key(line.path)];
            // A chip on a port new to the bus came after whatever came before it anywhere (the
            // next chip of a line, plugged once the last one was taken away).
            timeline.push_back({i, {}, timeline.empty() && line.verb == Verb::Arrive});
        }
    }
    // What was there at the start, without events; then whatever the first exchange waits for.
    std::lock_guard lock(mutex_);
    for (auto& [port, timeline] : ports_) {
        AdvanceLocked(port, true);
    }
}

// Reads the whole file in binary mode, so the parser gets the bytes as they are on disk. Returns
// null with the error set when the file cannot be opened or parsed; a parse error is prefixed with
// the file name.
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

// Moves one port's cursor forward until something has to happen first: an exchange not yet played,
// a listing nobody has looked for, or an arrival that waits for the whole bus. With steps present,
// open, leave, arrive, it stops at the open; once that is played, the next call passes it and
// raises the removal and then the arrival. The caller holds mutex_.
void ReplayBus::AdvanceLocked(const std::string& port, bool listing) {
    std::vector<HidEvent> events;
    const auto event = [](HidEvent::Kind kind, const HidInterfaceInfo& info) {
        return HidEvent{kind, info.Path, info.PortPath, info.VendorId, info.ProductId};
    };
    const std::vector<Step>& timeline = ports_[port];
    std::size_t& at = cursor_[port];
    // Moves global_ to the first exchange of the whole recording that is not yet played. It only
    // goes forward, which is enough because a played exchange is not marked unplayed again.
    while (global_ < recording_.lines.size() &&
           (!recording_.lines[global_].IsExchange() || played_[global_])) {
        ++global_;
    }
    for (; at < timeline.size(); ++at) {
        const std::size_t index = timeline[at].line;
        const RecordingLine& line = recording_.lines[index];
        // Some exchange before this arrival is still open, on whichever port. With the arrival at
        // index 9 and global_ at 7 the chip stays away; once global_ has passed 9 it may come.
        if (timeline[at].after_all && global_ < index) {
            break;
        }
        if (line.IsExchange()) {
            if (!played_[index]) {
                break;
            }
            continue;
        }
        // What one look at the bus found: taken by the next look.
        if (line.verb == Verb::List) {
            if (!listing) {
                break;
            }
            listed_[port] = timeline[at].listed;
            // Notes for each path the listing's index and the position in it, which Enumerate
            // sorts by: (12, 1) comes after (12, 0) and before (15, 0).
            for (std::size_t n = 0; n < line.paths.size(); ++n) {
                order_[line.paths[n]] = {index, n};
            }
            // One look uses up one listing at most. The loop still goes on, so events after this
            // listing are let through up to the next listing or unplayed exchange.
            listing = false;
            continue;
        }
        switch (line.verb) {
            case Verb::Present:
            case Verb::Arrive:
                // A path announced again replaces its earlier line, so present_ holds each path
                // once and Describe gives the latest facts.
                std::erase_if(present_,
                              [&](std::size_t i) { return recording_.lines[i].path == line.path; });
                present_.push_back(index);
                if (line.verb == Verb::Arrive) {
                    events.push_back(event(HidEvent::Kind::Arrival, line.info));
                }
                break;
            case Verb::Leave:
                // A removal of a path that is not present raises no event. The pointer refers to
                // the recording and not to present_, so erasing the entry does not invalidate it.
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
}

const RecordingLine* ReplayBus::PresentLocked(const std::string& path) const {
    for (const std::size_t i : present_) {
        if (recording_.lines[i].path == path) {
            return &recording_.lines[i];
        }
    }
    return nullptr;
}

// Ends the replay for good: once divergence_ is set, PlayLocked refuses each further exchange and
// Enumerate lists nothing. The present interfaces are reported as removed, as if unplugged. The
// message is taken before the move empties the value. The caller holds mutex_.
void ReplayBus::EndLocked(ReplayEnd end) {
    last_error_ = end.Message();
    divergence_ = std::move(end);
    std::vector<HidEvent> events;
    for (const std::size_t i : present_) {
        const HidInterfaceInfo& info = recording_.lines[i].info;
        events.push_back(
            {HidEvent::Kind::Removal, info.Path, info.PortPath, info.VendorId, info.ProductId});
    }
    present_.clear();
    for (const HidEvent& e : events) {
        events_.Raise(e);
    }
}

// Matches a request against the next unplayed exchange of its path and returns that line, or null
// once the replay has ended. Order is strict within a path only, so threads that drive different
// chips may interleave otherwise than in the recording. It sets told just in the call that ends
// the replay, which makes the caller's Finish tell the handler.
const RecordingLine* ReplayBus::PlayLocked(const std::string& path, const Request& request,
                                           bool& told) {
    if (divergence_) {
        return nullptr;
    }
    ReplayEnd end;
    end.path = path;
    end.asked = {request.verb, request.mode, {}, 0, request.length};
    if (request.verb == Verb::Set) {
        end.asked.bytes = HexString(request.bytes);
    } else if (request.verb == Verb::Get) {
        end.asked.report = request.bytes[0];
    }
    const std::vector<std::size_t>& lines = by_path_[path];
    std::size_t& next = next_[path];
    if (next >= lines.size()) {
        end.kind = ReplayEnd::Kind::NothingMore;
        end.line = lines.empty() ? 0 : recording_.lines[lines.back()].number;
        EndLocked(std::move(end));
        told = true;
        return nullptr;
    }
    const std::size_t index = lines[next];
    const RecordingLine& line = recording_.lines[index];
    // An attribute read matches by its verb alone; the other kinds compare more. A left-out set
    // can still be checked and played, since its length and hash suffice.
    bool same = line.verb == request.verb;
    if (same && request.verb == Verb::Open) {
        same = line.mode == request.mode;
    } else if (same && request.verb == Verb::Set) {
        same = line.length == request.length &&
               (line.left_out ? Sha256Hex(request.bytes) == line.sha256
                              : std::equal(line.bytes.begin(), line.bytes.end(),
                                           request.bytes.begin(), request.bytes.end()));
    } else if (same && request.verb == Verb::Get) {
        // The report number of a left-out get was not kept, so only the length can be compared.
        same =
            line.length == request.length && (line.left_out || line.bytes[0] == request.bytes[0]);
    }
    // A left-out get ends the replay even when it matches, because there are no bytes to answer
    // with.
    if (!same || (line.verb == Verb::Get && line.left_out)) {
        end.kind = same ? ReplayEnd::Kind::LeftOut : ReplayEnd::Kind::Differs;
        end.line = line.number;
        end.recorded = Recorded(line);
        EndLocked(std::move(end));
        told = true;
        return nullptr;
    }
    // Must come before AdvanceLocked, which stops at an exchange that is not marked as played.
    played_[index] = true;
    ++next;
    --unplayed_;
    // Only a failed open leaves a reason behind; every other played exchange clears the last
    // error.
    last_error_ = line.verb == Verb::Open && !line.ok ? line.reason : std::string();
    // The thread looks at this port from now on; what the port's timeline has next follows.
    looker_[std::this_thread::get_id()] = port_of_line_[index];
    AdvanceLocked(port_of_line_[index], false);
    // A chip that comes onto a port no thread speaks to may have waited for this exchange.
    for (const auto& entry : ports_) {
        // Ports that some thread is speaking to are left out, as they move on with that thread's
        // own exchanges. Passing false keeps their listings for a real look at the bus.
        const std::string& port = entry.first;
        if (std::none_of(looker_.begin(), looker_.end(),
                         [&](const auto& other) { return other.second == port; })) {
            AdvanceLocked(port, false);
        }
    }
    return &line;
}

void ReplayBus::Finish(bool told) {
    if (!told) {
        return;
    }
    // Held through the handler's call, so another thread that replaces or clears the handler waits
    // until a running call has returned. mutex_ is held only for the copy, so the handler can ask
    // the bus for its state.
    std::lock_guard handler_lock(handler_mutex_);
    // Without a handler handler_told_ stays false, and OnDivergence tells the end to the first one
    // set.
    if (!handler_ || handler_told_) {
        return;  // told to the first handler set
    }
    std::optional<ReplayEnd> end;
    {
        std::lock_guard lock(mutex_);
        end = divergence_;
    }
    handler_told_ = true;
    handler_(*end);
}

void ReplayBus::OnDivergence(DivergenceHandler handler) {
    std::lock_guard handler_lock(handler_mutex_);
    handler_ = std::move(handler);
    std::optional<ReplayEnd> end;
    {
        std::lock_guard lock(mutex_);
        end = divergence_;
    }
    // Finish on another thread may be about to tell the same end. Both work under handler_mutex_,
    // so whichever comes first sets handler_told_ and the other stays silent.
    if (handler_ && end && !handler_told_) {
        handler_told_ = true;
        handler_(*end);
    }
}

std::optional<std::string> ReplayBus::Divergence() const {
    std::lock_guard lock(mutex_);
    return divergence_ ? std::optional(divergence_->Message()) : std::nullopt;
}

std::size_t ReplayBus::Unplayed() const {
    std::lock_guard lock(mutex_);
    return unplayed_;
}

std::optional<std::string> ReplayBus::Unfinished() const {
    std::lock_guard lock(mutex_);
    // A replay that diverged has been told already, so only one that simply stopped short is
    // reported, by its first unplayed exchange in file order.
    if (divergence_ || unplayed_ == 0) {
        return std::nullopt;
    }
    for (std::size_t i = 0; i < recording_.lines.size(); ++i) {
        const RecordingLine& line = recording_.lines[i];
        if (line.IsExchange() && !played_[i]) {
            return "the replay ends early: the program asked for nothing more where line " +
                   std::to_string(line.number) + " of the recording has\n  " +
                   English(Recorded(line)) + " (" + line.path + "); " + std::to_string(unplayed_) +
                   " exchange" + (unplayed_ == 1 ? " was" : "s were") + " not played";
        }
    }
    return std::nullopt;
}

// A look at the bus also drives the replay: it lets the ports concerned take their next listing
// and the events around it, so two calls in a row can give different results.
std::vector<std::string> ReplayBus::Enumerate() {
    std::lock_guard lock(mutex_);
    std::vector<std::string> paths;
    if (divergence_) {
        return paths;
    }
    // A look by a thread that has spoken to a port is that port's, and every port's that no
    // thread has spoken to yet; a look by any other thread is every port's.
    const auto looker = looker_.find(std::this_thread::get_id());
    for (const auto& entry : ports_) {
        const std::string& port = entry.first;
        if (looker == looker_.end() || looker->second == port ||
            std::none_of(looker_.begin(), looker_.end(),
                         [&](const auto& other) { return other.second == port; })) {
            AdvanceLocked(port, true);
        }
    }
    // A recording without listings gives no order to follow, so the interfaces come in the order
    // in which they appeared.
    if (!has_lists_) {
        for (const std::size_t i : present_) {
            paths.push_back(recording_.lines[i].path);
        }
        return paths;
    }
    // This joins the shares port by port, so the order of the recorded listings has to be restored
    // by the sort below.
    for (const auto& [port, listed] : listed_) {
        paths.insert(paths.end(), listed.begin(), listed.end());
    }
    // In the order of the latest listing that held each.
    std::stable_sort(paths.begin(), paths.end(), [&](const std::string& a, const std::string& b) {
        return order_[a] < order_[b];
    });
    return paths;
}

// An open is an exchange like the others and must come where the recording has it. A recorded
// failure is played too: it returns null and LastError then gives its reason.
std::unique_ptr<HidDevice> ReplayBus::Open(const std::string& path, OpenMode mode) {
    bool told = false;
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

// This and the two lookups below answer from the interface's announcement and are not exchanges:
// they play nothing and cannot end the replay. They return nothing for a path that is not present,
// and so for every path once the replay has ended early.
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
