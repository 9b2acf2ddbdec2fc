// SPDX-License-Identifier: Apache-2.0
// The production view's behaviour, without widgets: one station (src/line) per USB port, each
// driving its chips through the run driver on a thread of its own; the tiles of the ports in
// the order they appeared, with their state and counters; the totals; the job or the firmware;
// the line's start and stop; where finished runs go. A window forwards its events to the On...
// calls and shows what LineView is told.
//
// Everything runs on the window's thread (the thread that creates the LineOperator); the
// stations' threads reach it only through LineView::Post.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "device/clock.h"
#include "device/hid_bus.h"
#include "image/image_store.h"
#include "line/station.h"
#include "operator/line_view.h"
#include "session/job.h"
#include "upgrade/pretreatment.h"

namespace kestrun {

// Where every finished run goes besides the tiles (the records store, a --report file).
class RunSink {
  public:
    virtual ~RunSink() = default;
    // The firmware of the runs to come, each time the line starts: the file it was loaded from
    // (its full path) and its image. On the window's thread.
    virtual void Firmware(const std::string& file, const ImageStore& image) {
        (void)file;
        (void)image;
    }
    // One finished run, on the window's thread, in the order the runs ended; `record.port` is
    // the tile's port. Must not wait long: the window's thread serves the view meanwhile.
    virtual void Write(const line::RunRecord& record) = 0;
};

struct LineSettings {
    // The line's ports, each with its tile from the start; empty: every port a chip appears
    // on (a job's ports when the job names them).
    std::vector<std::string> ports;
    // The job the line runs: its firmware only, for the chips it is for; the firmware cannot
    // be changed while it is loaded.
    std::optional<Job> job;
    // Where finished runs go, in this order; each must outlive the LineOperator.
    std::vector<RunSink*> sinks;
    // Today's runs as the records store has them (also those of earlier sessions), asked at
    // start and after finished runs, on a thread of the line operator's own (it may wait for a
    // records server); nothing when they cannot be had (the last ones stay shown). Empty: no
    // records store.
    std::function<std::optional<LineCounts>()> today;
    // Take the lock of each port (false only for tests that share a bus with nobody).
    bool lock = true;
};

class LineOperator {
  public:
    // How often the tiles are brought up to date while the line runs: each tile is repainted
    // at most this often.
    static constexpr std::chrono::milliseconds kRefreshPeriod{100};
    // How often the units per hour are brought up to date while the counts stay.
    static constexpr std::chrono::seconds kRatePeriod{5};

    // `bus`, `clock`, `updater` and `view` must outlive the LineOperator.
    LineOperator(HidBus& bus, Clock& clock, const UpdaterImage& updater, LineView& view,
                 LineSettings settings = {});
    // Stops the line and waits for the runs under way. Tasks it posted that have not run yet
    // must not run afterwards (a window drops them with itself).
    ~LineOperator();
    LineOperator(const LineOperator&) = delete;
    LineOperator& operator=(const LineOperator&) = delete;

    // The window is up: the header, the tiles of the line's ports and those with a chip, the
    // controls; from now on the bus's arrivals add tiles. `firmware` (UTF-8 path; with a job,
    // the job's firmware file) is loaded as OnFirmwareChosen loads it; a failure's message box
    // shows once the window serves its events.
    void OnStartUp(const std::optional<std::string>& firmware = std::nullopt);
    // A firmware file chosen or dropped: loaded, shown in the header, or the loader's message.
    // Not while the line runs or stops, nor while a job is loaded (its message then): returns
    // whether the file was taken.
    bool OnFirmwareChosen(const std::string& path);
    // Select Firmware was pressed: whether its file dialog may open (with a job the message is
    // shown; while the line runs nothing happens).
    bool OnSelectFirmware();
    // Start: a station for every tile, and for each port a chip arrives on later. Without
    // firmware the message asks for one and nothing starts.
    void OnStart();
    // Stop. The first: no new run starts, the runs under way go on to their end, and the line
    // is stopped once they have. A second one while runs are under way offers to close the
    // window once they have ended (LineView::OfferClose). Never cuts a run.
    void OnStop();
    // The operator's answer to the offer: close the window once the runs have ended (true), or
    // keep it open (false).
    void OnCloseOffer(bool close);
    // The window is asked to close. True: it may close now (no run under way; the stations are
    // stopped). False: stopped as by Stop, and closed through the view once the runs under way
    // have ended.
    bool OnCloseRequest();
    // A tick of the refresh timer.
    void OnRefresh();

    LineRun Run() const { return run_; }
    // True while a run is under way on some port.
    bool RunsUnderWay() const;
    const LineHeader& Header() const { return header_; }
    const std::vector<PortTile>& Tiles() const { return tiles_; }
    // The log of the run under way on tile `index`, or of its last run.
    std::vector<LogLine> LogOf(std::size_t index) const;

  private:
    class Port;
    struct Finished {
        std::size_t index;
        line::RunRecord record;
    };

    bool LoadFirmware(const std::string& path, bool at_start);
    // The ports of the bus that have a chip as tiles (not when the line has its own ports).
    void LookForPorts();
    // The tile of `port`, added (with its station while the line runs) when it has none.
    std::size_t TileOf(const std::string& port);
    void AddStation(std::size_t index);
    // The runs the stations finished since the last call: counters, sinks, sounds.
    void HandleFinished();
    // The tiles and the header as the stations stand now; only what changed goes to the view.
    void Refresh();
    // `rates`: the units per hour too, which are otherwise brought up to date only when the
    // counts change.
    void UpdateHeader(bool rates = true);
    void SetRun(LineRun run);
    // Once every station has ended after a stop: the line is stopped, and closed when asked.
    void CheckStopped();
    // `units` per hour of the time the line has run.
    double PerHour(int units) const;
    std::string RunningPorts() const;
    // Asks the counting thread for today's counts (LineSettings::today).
    void CountToday();

    HidBus& bus_;
    Clock& clock_;
    const UpdaterImage& updater_;
    LineView& view_;
    LineSettings settings_;
    ImageStore image_;
    std::string firmware_file_;  // the full path of the firmware loaded
    std::string firmware_name_;
    std::unique_ptr<HidSubscription> watch_;
    LineRun run_ = LineRun::Stopped;
    bool close_when_done_ = false;
    bool offered_close_ = false;
    // How long the line has run before the current start, and when that was.
    Clock::duration ran_for_{};
    Clock::time_point run_began_{};
    LineHeader header_;
    std::optional<LineHeader> shown_header_;  // what the view shows
    LineCounts shown_total_;                  // the counts of the header's rate
    Clock::time_point rates_at_{};            // when the rates were last brought up to date
    std::vector<PortTile> tiles_;
    // By tile: the port's station while the line runs, its log and counters.
    std::vector<std::unique_ptr<Port>> ports_;

    // From the stations' threads and the bus's watch.
    mutable std::mutex mutex_;
    std::vector<Finished> finished_;
    bool hotplug_posted_ = false;
    // The counting thread of today's counts, while there is a records store.
    std::condition_variable count_wake_;
    bool count_wanted_ = false;
    bool count_stop_ = false;
    std::thread counter_;
};

}  // namespace kestrun
