// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "device/hid_bus.h"
#include "device/recording.h"
#include "text/strings.h"

namespace kestrun {

// What ended a replay early: a request of the program that the recording does not have.
struct ReplayEnd {
    enum class Kind {
        Differs,      // the request differs from the recording's at `line`
        NothingMore,  // the recording has nothing more for `path` after its `line` (0: none)
        LeftOut,      // the recording at `line` kept only the length and SHA-256 of the answer
    };
    // A request, as the program made it or the recording has it.
    struct Request {
        RecordingLine::Verb verb = RecordingLine::Verb::Open;
        OpenMode mode = OpenMode::Read;  // Open
        std::string bytes;        // Set: the report in hex, or sha256:HASH:LENGTH where left out
        std::uint8_t report = 0;  // Get: the report id
        std::size_t length = 0;   // Get: the report's length
    };
    Kind kind = Kind::Differs;
    int line = 0;
    std::string path;
    Request asked;
    Request recorded;  // Differs

    // What kestrun-cli tells: English, without the program's name.
    std::string Message() const;
    // What a window tells, in `language` (the string table's texts).
    std::string Text(Language language) const;
};

// A bus that plays a recording back strictly (`--sim=replay=FILE`). Each interface's requests
// (opens, attribute reads, feature reports) must come as the recording has them, in its order;
// each gets the recorded answer. The interfaces present, the order the bus lists them in, and
// the arrivals and removals follow the recording by place, not by time, port by port (a USB
// port is one chip's, whose exchanges keep their order, whatever the other ports do): an
// arrival or removal takes effect once every exchange recorded before it on its port has been
// played, and each change of a port that a listing recorded is what one look at the bus
// (Enumerate) finds, so that a program polling on its own clock sees the changes at its next
// looks, in their order. A look belongs to the port the looking thread last spoke to (a
// station's thread, the run's worker), or to every port before the thread spoke to any; a port
// no thread has spoken to yet is every look's. A chip on a port new to the bus arrives once
// everything recorded before it has been played, on every port. A request
// that differs from the recording's, or comes after the recording's last one for its interface,
// ends the replay: the interfaces leave, every later request fails, and the divergence is told
// once, naming the recording's line and both requests. Safe from several threads.
class ReplayBus final : public HidBus {
  public:
    explicit ReplayBus(Recording recording);
    // The recording in `file`; nothing, with a message in `error`, when it cannot be read.
    static std::unique_ptr<ReplayBus> Load(const std::string& file, std::string& error);

    using DivergenceHandler = std::function<void(const ReplayEnd& end)>;
    // Called once, on the thread of the request, when the replay ends early (right away when it
    // has ended already and no handler was told yet). An empty handler stops the telling; a call
    // under way has ended when it returns.
    void OnDivergence(DivergenceHandler handler);
    // Why the replay ended early (ReplayEnd::Message), or nothing.
    std::optional<std::string> Divergence() const;
    // Exchanges of the recording not played yet.
    std::size_t Unplayed() const;
    // When the replay did not end early but exchanges of the recording were never asked for:
    // a message naming the first of them. Nothing otherwise.
    std::optional<std::string> Unfinished() const;

    std::vector<std::string> Enumerate() override;
    std::unique_ptr<HidDevice> Open(const std::string& path, OpenMode mode) override;
    std::optional<HidInterfaceInfo> Describe(const std::string& path) override;
    std::optional<DeclaredReports> DeclaredReportsOf(const std::string& path) override;
    std::optional<std::vector<std::uint8_t>> ReportDescriptorOf(const std::string& path) override;
    std::unique_ptr<HidSubscription> Subscribe(HidEventHub::Wake wake) override {
        return events_.Subscribe(std::move(wake));
    }
    bool IsSimulated() const override { return true; }
    std::string LastError() const override;

  private:
    class Device;
    // What a request of the program looks like, for the comparison and the message.
    struct Request {
        RecordingLine::Verb verb;
        OpenMode mode = OpenMode::Read;
        std::span<const std::uint8_t> bytes;  // Set: all; Get: byte 0 is the report id
        std::size_t length = 0;
    };
    // The recorded line that answers `request` on `path`, consumed; null when the replay ends
    // here (or had ended). Needs mutex_; `told` is set when the replay ends here, to be handed
    // to the handler outside the lock.
    const RecordingLine* PlayLocked(const std::string& path, const Request& request, bool& told);
    // Applies the arrivals and removals of `port` whose exchanges before them have all been
    // played, and with `listing` (a look at the bus) the next listing of the port among them;
    // raises their events.
    void AdvanceLocked(const std::string& port, bool listing);
    void EndLocked(ReplayEnd end);
    // Tells the end of the replay to the handler when `told`, outside mutex_.
    void Finish(bool told);
    const RecordingLine* PresentLocked(const std::string& path) const;

    const Recording recording_;
    mutable std::mutex mutex_;
    std::vector<bool> played_;
    // The recording cut by USB port ("port P", or "path X" where the port is unknown): each
    // port's lines, with what a listing showed of the port, and how far each port has come.
    struct Step {
        std::size_t line;
        std::vector<std::string> listed;
        bool after_all = false;  // waits for every exchange recorded before it, on any port
    };
    std::map<std::string, std::vector<Step>> ports_;
    std::vector<std::string> port_of_line_;  // an exchange line's port
    std::map<std::string, std::size_t> cursor_;
    std::size_t global_ = 0;  // the recording is played up to this line, on every port
    std::map<std::string, std::vector<std::string>> listed_;  // by port, the listing applied
    std::map<std::string, std::pair<std::size_t, std::size_t>> order_;  // by path: line, place
    bool has_lists_ = false;  // no listings (version 1.0): the interfaces in arrival order
    std::map<std::thread::id, std::string> looker_;  // by thread: the port it last spoke to
    std::map<std::string, std::vector<std::size_t>> by_path_;  // exchange lines, in order
    std::map<std::string, std::size_t> next_;                  // by path: index into by_path_
    std::vector<std::size_t> present_;  // the Present/Arrive lines of the interfaces there now
    std::string last_error_;
    std::optional<ReplayEnd> divergence_;
    // The handler and whether it was told; taken before mutex_ where both are.
    std::mutex handler_mutex_;
    DivergenceHandler handler_;
    bool handler_told_ = false;
    std::size_t unplayed_ = 0;
    HidEventHub events_;
};

}  // namespace kestrun
