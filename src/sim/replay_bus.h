// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "device/hid_bus.h"
#include "device/recording.h"

namespace kestrun {

// A bus that plays a recording back strictly (`--sim=replay=FILE`). Each interface's requests
// (opens, attribute reads, feature reports) must come as the recording has them, in its order;
// each gets the recorded answer. The interfaces present, the order the bus lists them in, and
// the arrivals and removals follow the recording by place, not by time: an arrival or removal
// recorded after an exchange takes effect once every exchange recorded before it has been
// played, and each listing recorded is what one look at the bus (Enumerate) finds, so that a
// program polling on its own clock sees the changes at its next looks, in their order. A request
// that differs from the recording's, or comes after the recording's last one for its interface,
// ends the replay: the interfaces leave, every later request fails, and the divergence is told
// once, naming the recording's line and both requests. Safe from several threads.
class ReplayBus final : public HidBus {
  public:
    explicit ReplayBus(Recording recording);
    // The recording in `file`; nothing, with a message in `error`, when it cannot be read.
    static std::unique_ptr<ReplayBus> Load(const std::string& file, std::string& error);

    using DivergenceHandler = std::function<void(const std::string& message)>;
    // Called once, on the thread of the request, when the replay ends early (right away when it
    // has ended already).
    void OnDivergence(DivergenceHandler handler);
    // Why the replay ended early, or nothing.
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
    // here (or had ended). Needs mutex_; `told` receives a message to hand to the handler
    // outside the lock.
    const RecordingLine* PlayLocked(const std::string& path, const Request& request,
                                    std::string& told);
    // Applies the arrivals and removals whose exchanges before them have all been played, and
    // with `listing` (a look at the bus) the next listing among them; raises and returns their
    // events.
    std::vector<HidEvent> AdvanceLocked(bool listing);
    void EndLocked(const std::string& message);
    // Hands `told` (when not empty) to the handler, outside the lock.
    void Finish(const std::string& told);
    const RecordingLine* PresentLocked(const std::string& path) const;

    const Recording recording_;
    mutable std::mutex mutex_;
    std::vector<bool> played_;
    std::size_t cursor_ = 0;  // lines before it are played or applied
    std::map<std::string, std::vector<std::size_t>> by_path_;  // exchange lines, in order
    std::map<std::string, std::size_t> next_;                  // by path: index into by_path_
    std::vector<std::size_t> present_;  // the Present/Arrive lines of the interfaces there now
    std::optional<std::vector<std::string>> listed_;
    std::string last_error_;
    std::optional<std::string> divergence_;
    DivergenceHandler handler_;
    std::size_t unplayed_ = 0;
    HidEventHub events_;
};

}  // namespace kestrun
