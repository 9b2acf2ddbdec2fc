// SPDX-License-Identifier: Apache-2.0
// The production view's behaviour against a recording view: stations upgrading simulated
// chips in real time, the tiles, counters, sounds, start and stop; what the session tells it.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <regex>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "device/port_lock.h"
#include "full_trace.h"
#include "image/firmware_loader.h"
#include "image/image_layout.h"
#include "image/image_store.h"
#include "operator/line_operator.h"
#include "operator/line_outputs.h"
#include "own_machine.h"
#include "scratch.h"
#include "sim/sim_setup.h"
#include "upgrade/run_phases.h"

namespace kestrun::testing {
namespace {

using namespace std::chrono_literals;

// Keeps what the line operator shows. Posted tasks wait for Pump, on the test's thread, which is
// the window's thread.
class RecordingLineView final : public LineView {
  public:
    void Post(std::function<void()> task) override {
        std::lock_guard lock(mutex_);
        tasks_.push_back(std::move(task));
    }
    void Pump() {
        for (;;) {
            std::function<void()> task;
            {
                std::lock_guard lock(mutex_);
                if (tasks_.empty()) {
                    return;
                }
                task = std::move(tasks_.front());
                tasks_.pop_front();
            }
            task();
        }
    }

    void SetHeader(const LineHeader& h) override { header = h; }
    void SetTile(std::size_t index, const PortTile& tile) override {
        ASSERT_LE(index, tiles.size());
        if (index == tiles.size()) {
            tiles.push_back(tile);
            states.emplace_back();
            sets_this_tick.push_back(0);
        }
        tiles[index] = tile;
        // A tile repaints at most once per refresh tick.
        if (in_tick) {
            EXPECT_LE(++sets_this_tick[index], 1) << tile.port;
        }
        if (states[index].empty() || states[index].back() != tile.state) {
            states[index].push_back(tile.state);
        }
    }
    void SetRun(LineRun r) override { runs.push_back(r); }
    void EnableControl(LineControl control, bool enable) override { enabled[control] = enable; }
    void RunEnded(std::size_t index, bool passed) override { ended.push_back({index, passed}); }
    void ShowMessage(const std::string& text) override { messages.push_back(text); }
    void OfferClose(const std::string& text) override { offer = text; }
    void WithdrawCloseOffer() override { offer.reset(); }
    void StartRefresh(std::chrono::milliseconds period) override {
        EXPECT_GT(period.count(), 0);
        refreshing = true;
    }
    void StopRefresh() override { refreshing = false; }
    void Close() override { ++closed; }

    // Forgets what was shown (for the next line of a test).
    void Forget() {
        {
            std::lock_guard lock(mutex_);
            tasks_.clear();  // of a line operator that has gone
        }
        header = {};
        tiles.clear();
        states.clear();
        sets_this_tick.clear();
        runs.clear();
        enabled.clear();
        ended.clear();
        messages.clear();
        offer.reset();
        refreshing = false;
        closed = 0;
    }
    void NewTick() { std::fill(sets_this_tick.begin(), sets_this_tick.end(), 0); }
    std::size_t Ended(bool passed) const {
        return std::count_if(ended.begin(), ended.end(),
                             [passed](const auto& e) { return e.second == passed; });
    }

    LineHeader header;
    std::vector<PortTile> tiles;
    std::vector<std::vector<PortState>> states;  // each tile's states, in the order shown
    std::vector<int> sets_this_tick;
    std::vector<LineRun> runs;
    std::map<LineControl, bool> enabled;
    std::vector<std::pair<std::size_t, bool>> ended;
    std::vector<std::string> messages;
    std::optional<std::string> offer;
    bool refreshing = false;
    bool in_tick = false;
    int closed = 0;

  private:
    std::mutex mutex_;
    std::deque<std::function<void()>> tasks_;
};

class RecordingSink final : public RunSink {
  public:
    void Write(const line::RunRecord& record) override { records.push_back(record); }
    std::vector<line::RunRecord> records;
};

// A line on a simulated bus in real time; the test's thread serves the window.
class LineOperatorTest : public ::testing::Test {
  protected:
    void SetUp() override {
        SetLanguage(Language::English);
        dir_ = MakeScratchDir("kestrun-line");
        ASSERT_FALSE(dir_.empty());
        std::vector<std::uint8_t> code(0x800);
        for (std::size_t i = 0; i < code.size(); ++i) {
            code[i] = static_cast<std::uint8_t>(i * 13 + 1);
        }
        ASSERT_TRUE(image_.Write(0, DefaultImageHeader(0x800)));
        ASSERT_TRUE(image_.Write(kCodeOffset, code));
        ASSERT_TRUE(image_.FinishImage(0x800));
        firmware_ = (dir_ / "line.bin").string();
        std::ofstream out(firmware_, std::ios::binary);
        out.write(reinterpret_cast<const char*>(image_.Image().data()),
                  static_cast<std::streamsize>(image_.Image().size()));
    }
    void TearDown() override {
        op.reset();
        std::error_code error;
        std::filesystem::remove_all(dir_, error);
    }

    // The line on the chips of `sim`, with the firmware loaded.
    void Open(const std::string& sim, LineSettings settings = {}, const char* machine = nullptr,
              bool load = true) {
        std::string error;
        const auto setup = ParseSimSetup(sim, error);
        ASSERT_TRUE(setup) << error;
        bus = MakeSimBus(*setup, SystemClock::Instance(), true);
        bus->SetRecording(true);
        if (machine != nullptr) {
            bus->SetMachine(machine);
        }
        settings.sinks.push_back(&sink);
        op = std::make_unique<LineOperator>(*bus, SystemClock::Instance(), updater_, view,
                                            std::move(settings));
        op->OnStartUp(load ? std::optional(firmware_) : std::nullopt);
        view.Pump();
    }

    // The same on a simulated machine of the test's own, whose `port` another program holds
    // (this test, until it ends).
    void OpenWithPortHeld(const std::string& port, const std::string& sim) {
        machine_.emplace("line-desk");
        ASSERT_EQ(held_.TryAcquire(port, machine_->Space()), line::PortLock::Result::Acquired)
            << held_.Error();
        Open(sim, {}, machine_->Name().c_str());
    }

    // Serves the window (posted calls, refresh ticks) until `done` holds, for up to 60 s.
    bool ServeUntil(const std::function<bool()>& done) {
        const auto limit = std::chrono::steady_clock::now() + 60s;
        while (std::chrono::steady_clock::now() < limit) {
            view.Pump();
            view.NewTick();
            if (view.refreshing) {
                view.in_tick = true;
                op->OnRefresh();
                view.in_tick = false;
            }
            if (done()) {
                return true;
            }
            std::this_thread::sleep_for(5ms);
        }
        return false;
    }
    bool FlashHoldsImage(int device) {
        const std::vector<std::uint8_t> flash = bus->FlashOf(device);
        const auto bytes = image_.Image();
        return flash.size() >= bytes.size() &&
               std::equal(bytes.begin(), bytes.end(), flash.begin());
    }
    std::size_t ExchangesWith(int device) {
        std::size_t n = 0;
        for (const SimExchange& e : bus->Record()) {
            n += e.device == device ? 1 : 0;
        }
        return n;
    }
    int Finished() const { return view.header.total.Units(); }

    const std::string& FirmwareFile() const { return firmware_; }

    RecordingLineView view;
    RecordingSink sink;
    std::unique_ptr<SimBus> bus;
    std::unique_ptr<LineOperator> op;

  private:
    std::optional<OwnMachine> machine_;
    line::PortLock held_;  // released before the machine's lock files go
    std::filesystem::path dir_;
    std::string firmware_;
    ImageStore image_;
    const UpdaterImage updater_ = EmbeddedUpdater();
};

TEST_F(LineOperatorTest, SixteenChipsFromFirmwareModeWithTwoFaultyPorts) {
    // Today's counts of the records: asked at start and after finished runs, off the window's
    // thread.
    std::atomic<int> asked{0};
    const std::thread::id window = std::this_thread::get_id();
    LineSettings settings;
    settings.today = [&] {
        EXPECT_NE(std::this_thread::get_id(), window);
        return std::optional(LineCounts{100 + asked.fetch_add(1), 7});
    };
    Open("chips=16,restarts=fast,5:fail=data,12:getfail=data", std::move(settings));
    // A tile per port in the bus's order before the line starts; nothing sent yet.
    ASSERT_EQ(view.tiles.size(), 16u);
    for (int n = 1; n <= 16; ++n) {
        EXPECT_EQ(view.tiles[n - 1].port, "sim-" + std::to_string(n));
        EXPECT_EQ(view.tiles[n - 1].state, PortState::Idle);
    }
    EXPECT_TRUE(bus->Record().empty());
    EXPECT_EQ(view.header.title, "line.bin");
    EXPECT_EQ(view.header.hash.size(), 12u);
    EXPECT_EQ(view.enabled[LineControl::Start], true);
    EXPECT_EQ(view.enabled[LineControl::Stop], false);

    op->OnStart();
    EXPECT_EQ(view.runs.back(), LineRun::Running);
    EXPECT_EQ(view.enabled[LineControl::SelectFirmware], false);
    EXPECT_FALSE(op->OnFirmwareChosen("other.bin"));  // never during the line
    ASSERT_TRUE(ServeUntil([&] { return Finished() == 16; })) << Finished();

    EXPECT_EQ(view.header.total, (LineCounts{14, 2}));
    EXPECT_DOUBLE_EQ(*view.header.total.Yield(), 87.5);
    ASSERT_TRUE(ServeUntil([&] { return view.header.today && view.header.today->passed > 100; }));
    EXPECT_EQ(view.header.today->failed, 7);
    EXPECT_GT(view.header.units_per_hour, 0);
    EXPECT_EQ(view.Ended(true), 14u);
    EXPECT_EQ(view.Ended(false), 2u);
    ASSERT_EQ(sink.records.size(), 16u);
    // The failing phase, and whether the flash holds the image after all (a read-back that
    // failed fails the verify of a chip written well).
    const std::map<int, std::pair<Phase, bool>> faulty = {{5, {Phase::Program, false}},
                                                          {12, {Phase::Verify, true}}};
    for (int n = 1; n <= 16; ++n) {
        SCOPED_TRACE(n);
        const PortTile& tile = view.tiles[n - 1];
        const auto record = std::find_if(sink.records.begin(), sink.records.end(),
                                         [&](const auto& r) { return r.port == tile.port; });
        ASSERT_NE(record, sink.records.end());
        EXPECT_EQ(tile.chip,
                  "Device01 - Flash\xEF\xBC\x9A"
                  "512 KB");
        EXPECT_TRUE(tile.has_log);
        // The tile's states came in order: the switch, the phases, the result.
        EXPECT_EQ(view.states[n - 1].back(), tile.state);
        EXPECT_NE(
            std::find(view.states[n - 1].begin(), view.states[n - 1].end(), PortState::Running),
            view.states[n - 1].end());
        const std::vector<LogLine> log = op->LogOf(static_cast<std::size_t>(n - 1));
        const auto has = [&](StringId id, Rgb colour) {
            return std::any_of(log.begin(), log.end(), [&](const LogLine& line) {
                return line.colour == colour && line.text.find(Text(id)) != std::string::npos;
            });
        };
        if (const auto fault = faulty.find(n); fault != faulty.end()) {
            const Phase phase = fault->second.first;
            EXPECT_EQ(FlashHoldsImage(n - 1), fault->second.second);
            EXPECT_EQ(tile.state, PortState::Failed);
            EXPECT_EQ(tile.phase, TrimmedCaption(phase));
            EXPECT_EQ(PortStateText(tile), "Failed: " + TrimmedCaption(phase));
            EXPECT_EQ(PortStateColour(tile.state), kFailureRed);
            EXPECT_EQ(tile.counts, (LineCounts{0, 1}));
            EXPECT_FALSE(record->ok);
            EXPECT_EQ(record->phase, PhaseKey(phase));
            EXPECT_TRUE(has(StringId::Fail, kFailureRed));
        } else {
            EXPECT_TRUE(FlashHoldsImage(n - 1));
            EXPECT_EQ(tile.state, PortState::Passed);
            EXPECT_EQ(PortStateColour(tile.state), kSuccessGreen);
            EXPECT_EQ(tile.counts, (LineCounts{1, 0}));
            EXPECT_TRUE(record->ok);
            EXPECT_TRUE(has(StringId::UpgradeSuccessful, kSuccessGreen));
            EXPECT_FALSE(has(StringId::Fail, kFailureRed));
        }
    }
}

// An operator takes each chip off its port when it has passed and puts the next one on: every
// chip put on is upgraded once, and only once, on each of the four ports.
TEST_F(LineOperatorTest, AQueueOfChipsOnFourPortsUpgradesEveryChipOnce) {
    Open("chips=4,mode=upgrade,restarts=fast");
    op->OnStart();
    constexpr int kPerPort = 4;
    std::vector<int> put_on(4, 1);
    ASSERT_TRUE(ServeUntil([&] {
        for (std::size_t i = 0; i < 4; ++i) {
            const PortTile& tile = view.tiles[i];
            if (tile.state == PortState::Passed && tile.counts.passed == put_on[i] &&
                put_on[i] < kPerPort) {
                bus->Unplug(static_cast<int>(i));
                bus->Plug(static_cast<int>(i));
                ++put_on[i];
            }
        }
        return Finished() == 4 * kPerPort;
    })) << Finished();
    // Nothing more happens to chips that have been upgraded.
    std::this_thread::sleep_for(1s);
    ServeUntil([] { return true; });
    EXPECT_EQ(view.header.total, (LineCounts{4 * kPerPort, 0}));
    for (const PortTile& tile : view.tiles) {
        EXPECT_EQ(tile.counts, (LineCounts{kPerPort, 0})) << tile.port;
    }
    EXPECT_EQ(sink.records.size(), 4u * kPerPort);
    EXPECT_EQ(view.tiles.size(), 4u);
}

TEST_F(LineOperatorTest, APortAnotherProgramHoldsIsInUseAndNeverTouched) {
    OpenWithPortHeld("sim-2", "chips=3,mode=upgrade,restarts=fast");
    op->OnStart();
    ASSERT_TRUE(
        ServeUntil([&] { return Finished() == 2 && view.tiles[1].state == PortState::InUse; }));
    EXPECT_EQ(PortStateText(view.tiles[1]), "In use by another program");
    EXPECT_EQ(view.tiles[0].state, PortState::Passed);
    EXPECT_EQ(view.tiles[2].state, PortState::Passed);
    EXPECT_EQ(ExchangesWith(1), 0u);
    EXPECT_EQ(view.tiles[1].counts.Units(), 0);
}

// A port's log speaks the view's language throughout: a port that another program holds, and a
// chip that never comes back from its switch into upgrade mode (given up after
// kModeSwitchLimit), are told in the words of the single-chip window's log, and no line of any
// port's log is English.
TEST_F(LineOperatorTest, APortsWarningsAreInTheViewsLanguage) {
    SetLanguage(Language::Chinese);
    OpenWithPortHeld("sim-2", "chips=3,restarts=fast,3:return=never");
    op->OnStart();
    ASSERT_TRUE(ServeUntil([&] { return Finished() == 1 && !op->LogOf(2).empty(); }));
    const struct {
        std::size_t tile;
        std::string line;
    } warned[] = {{1, FilledText(StringId::PortInUse, Language::Chinese, {"sim-2"})},
                  {2, std::string(Text(StringId::ModeSwitchNotBack, Language::Chinese)) + "\r\n"}};
    for (const auto& w : warned) {
        SCOPED_TRACE(w.tile);
        const std::vector<LogLine> log = op->LogOf(w.tile);
        ASSERT_EQ(log.size(), 1u);
        EXPECT_EQ(log[0].text, w.line);
        EXPECT_EQ(log[0].colour, kFailureRed);
        EXPECT_TRUE(view.tiles[w.tile].has_log);
    }
    EXPECT_EQ(view.tiles[0].state, PortState::Passed);
    // Two Latin words in a row make an English phrase; the Chinese texts hold single ones
    // ("USB", "sim-2").
    const std::regex english("[A-Za-z]{2,} [A-Za-z]{2,}");
    for (std::size_t i = 0; i < 3; ++i) {
        for (const LogLine& line : op->LogOf(i)) {
            EXPECT_FALSE(std::regex_search(line.text, english)) << i << ": " << line.text;
        }
    }
}

// Stop never cuts a run: the first stop lets the runs under way end and starts none; a second
// one names the ports still running and offers to close the window once they have ended. The
// window closes then when the operator took the offer; otherwise the offer goes away and the
// window stays.
TEST_F(LineOperatorTest, StopDuringRunsLetsThemEndAndOffersToClose) {
    for (const bool take : {true, false}) {
        SCOPED_TRACE(take);
        view.Forget();
        sink.records.clear();
        // Slow exchanges keep the runs going.
        Open("chips=4,mode=upgrade,restarts=fast,latency=500");
        op->OnStart();
        ASSERT_TRUE(ServeUntil([&] {
            return std::all_of(view.tiles.begin(), view.tiles.end(),
                               [](const PortTile& t) { return t.state == PortState::Running; });
        }));
        op->OnStop();
        EXPECT_EQ(view.runs.back(), LineRun::Stopping);
        EXPECT_TRUE(op->RunsUnderWay());
        EXPECT_FALSE(view.offer);
        op->OnStop();
        ASSERT_TRUE(view.offer);
        EXPECT_NE(view.offer->find("sim-1, sim-2, sim-3, sim-4"), std::string::npos) << *view.offer;
        if (take) {
            view.offer.reset();  // the view's answer takes the offer away
            op->OnCloseOffer(true);
        }
        EXPECT_EQ(view.closed, 0);
        ASSERT_TRUE(ServeUntil([&] { return op->Run() == LineRun::Stopped; }));
        EXPECT_EQ(view.closed, take ? 1 : 0);
        EXPECT_FALSE(view.offer);
        EXPECT_FALSE(view.refreshing);
        EXPECT_EQ(view.header.total, (LineCounts{4, 0}));
        for (int device = 0; device < 4; ++device) {
            EXPECT_TRUE(FlashHoldsImage(device)) << device;
        }
        op.reset();
    }
}

TEST_F(LineOperatorTest, AStopWithoutRunsStopsAtOnceAndTheLineStartsAgain) {
    Open("chips=0,restarts=fast");
    EXPECT_TRUE(op->OnCloseRequest());  // nothing runs
    op->OnStart();
    op->OnStop();
    ASSERT_TRUE(ServeUntil([&] { return op->Run() == LineRun::Stopped; }));
    EXPECT_FALSE(view.offer);
    // Stopped: a chip that arrives now gets its tile but is not touched.
    const int chip = bus->AddChip(SimChipConfig{});
    ASSERT_TRUE(ServeUntil([&] { return view.tiles.size() == 1; }));
    EXPECT_EQ(view.tiles[0].state, PortState::Idle);
    EXPECT_EQ(ExchangesWith(chip), 0u);
    op->OnStart();
    ASSERT_TRUE(ServeUntil([&] { return Finished() == 1; }));
    EXPECT_EQ(view.tiles[0].state, PortState::Passed);
    // A close while the line runs waits for the stations, then closes.
    EXPECT_FALSE(op->OnCloseRequest());
    ASSERT_TRUE(ServeUntil([&] { return view.closed == 1; }));
}

// The line's own ports have their tiles from the start, chip or not, in the order given; a chip
// on any other port is left alone.
TEST_F(LineOperatorTest, TheLinesOwnPortsOnly) {
    LineSettings settings;
    settings.ports = {"sim-2", "sim-9"};
    Open("chips=2,mode=upgrade,restarts=fast", std::move(settings));
    ASSERT_EQ(view.tiles.size(), 2u);
    EXPECT_EQ(view.tiles[0].port, "sim-2");
    EXPECT_EQ(view.tiles[1].port, "sim-9");
    op->OnStart();
    ASSERT_TRUE(ServeUntil([&] { return Finished() == 1; }));
    EXPECT_EQ(view.tiles[0].state, PortState::Passed);
    EXPECT_EQ(view.tiles[1].state, PortState::Waiting);
    EXPECT_EQ(PortStateText(view.tiles[1]), "Waiting for a chip");
    EXPECT_EQ(ExchangesWith(0), 0u);  // the chip on sim-1
    EXPECT_EQ(view.tiles.size(), 2u);
}

// The firmware is picked before the line starts, never during it, and not at all while a job
// is loaded; a job's firmware that is not the file it pins leaves nothing to start.
TEST_F(LineOperatorTest, TheFirmwareIsPickedBeforeTheLineAndFixedByAJob) {
    Open("chips=1,mode=upgrade,restarts=fast", {}, nullptr, false);
    EXPECT_EQ(view.header.title, "");
    op->OnStart();
    ASSERT_EQ(view.messages.size(), 1u);
    EXPECT_EQ(view.messages[0], Text(StringId::SelectFirmwareFirst));
    EXPECT_EQ(op->Run(), LineRun::Stopped);
    EXPECT_TRUE(op->OnSelectFirmware());
    EXPECT_TRUE(op->OnFirmwareChosen(FirmwareFile()));
    EXPECT_EQ(view.header.title, "line.bin");
    EXPECT_FALSE(view.header.job);
    op.reset();

    struct Case {
        bool same_file;  // the file is the one the job pins
        bool starts;
    };
    for (const Case c : {Case{true, true}, Case{false, false}}) {
        SCOPED_TRACE(c.same_file);
        view.Forget();
        LineSettings settings;
        // The file's hash as it will be loaded: the job takes it, or another.
        ImageStore probe;
        ASSERT_EQ(LoadFirmware(FirmwareFile(), probe).status, LoadStatus::Ok);
        settings.job = Job{};
        settings.job->name = "line 3";
        settings.job->firmware = {"line.bin", probe.Source().length,
                                  c.same_file ? probe.Source().sha256 : std::string(64, '0')};
        Open("chips=1,mode=upgrade,restarts=fast", settings);
        view.Pump();  // the job's firmware loads once the window serves its events
        EXPECT_EQ(view.header.title, "line 3");
        EXPECT_TRUE(view.header.job);
        EXPECT_FALSE(view.enabled[LineControl::SelectFirmware]);
        EXPECT_FALSE(op->OnSelectFirmware());
        EXPECT_FALSE(op->OnFirmwareChosen(FirmwareFile()));
        EXPECT_EQ(view.messages.size(), c.same_file ? 2u : 3u);
        EXPECT_EQ(view.messages.back(),
                  FilledText(StringId::JobLocksFirmware, Language::English, {"line 3"}));
        EXPECT_EQ(view.header.hash.empty(), !c.same_file);
        op->OnStart();
        EXPECT_EQ(op->Run() == LineRun::Running, c.starts);
        if (c.starts) {
            ASSERT_TRUE(ServeUntil([&] { return Finished() == 1; }));
        }
        op.reset();
    }
}

// While the line's notices live, what the session tells reaches the view's notice in the view's
// language; once they have gone, nothing reaches that view any more (the next one is told).
TEST(LineNoticesTest, ATraceThatCannotBeWrittenIsToldToTheViewThatIsUp) {
    if (!std::filesystem::exists(kFullDevice)) {
        GTEST_SKIP() << "no /dev/full here";
    }
    SetLanguage(Language::Chinese);
    Session::Error error;
    const std::unique_ptr<Session> session = SessionTracingIntoAFullDevice(1, error);
    ASSERT_NE(session, nullptr) << error.message;
    std::vector<std::string> gone;
    std::vector<std::string> told;
    {
        const LineNotices notices(*session,
                                  [&gone](const std::string& text) { gone.push_back(text); });
    }
    OpenEveryInterface(*session);
    {
        const LineNotices notices(*session,
                                  [&told](const std::string& text) { told.push_back(text); });
        OpenEveryInterface(*session);
    }
    EXPECT_TRUE(gone.empty());
    EXPECT_EQ(told,
              (std::vector<std::string>{FilledText(
                  StringId::TraceWriteFailed, Language::Chinese,
                  {"/dev/full", std::error_code(ENOSPC, std::generic_category()).message()})}));
    SetLanguage(Language::English);
}

#ifndef _WIN32  // which keeps no records
// The records' notices as well: a record for a server that is away, in the view's language.
TEST(LineNoticesTest, ARecordThatWaitsInTheSpoolIsToldInTheViewsLanguage) {
    SetLanguage(Language::Chinese);
    const std::filesystem::path dir = MakeScratchDir("kestrun-line-notices");
    setenv("XDG_DATA_HOME", dir.c_str(), 1);  // the spool
    SessionOptions options;
    options.sim = "";
    const std::string away = "postgresql:///units?host=" + (dir / "no-server").string();
    options.records = away;
    Session::Error error;
    const std::unique_ptr<Session> session = Session::Open(options, error);
    ASSERT_NE(session, nullptr) << error.message;
    std::vector<std::string> told;
    {
        const LineNotices notices(*session,
                                  [&told](const std::string& text) { told.push_back(text); });
        records::UnitRecord record;
        record.run_id = records::NewRunId();
        record.time = "2026-01-31T08:00:00.000Z";
        session->Records()->Submit(record);
        session->Records()->Flush();
    }
    ASSERT_EQ(told.size(), 1u);
    // Around the reason (%2), which is libpq's.
    const std::string text = FilledText(StringId::RecordsSpooling, Language::Chinese,
                                        {away, "\n", records::DefaultSpool()});
    EXPECT_TRUE(told[0].starts_with(text.substr(0, text.find('\n')))) << told[0];
    EXPECT_TRUE(told[0].ends_with(text.substr(text.find('\n') + 1))) << told[0];
    std::filesystem::remove_all(dir);
    SetLanguage(Language::English);
}
#endif

}  // namespace
}  // namespace kestrun::testing
