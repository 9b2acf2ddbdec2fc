// SPDX-License-Identifier: Apache-2.0
// Reading recordings (the versions and what is refused) and the replay bus: changes by their
// place among the exchanges, one listing per look at the bus, and the end of a replay that
// differs.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "device/recording.h"
#include "sim/replay_bus.h"

namespace kestrun::testing {
namespace {

// Feeds short recordings, written out as text, to the parser and to a replay bus, and checks what
// comes back. Parsed text yields either numbered lines or an error prefix. The bus then answers
// opens, sets, gets and listings from those lines in order, with arrivals and departures taking
// effect between them. The order of calls in each replay test therefore has to mirror the
// recording it is given. The later tests depart from that order on purpose and check how the end
// is reported.
TEST(RecordingTest, ReadsEveryMinorVersionAndRefusesWhatItCannotRead) {
    struct Case {
        std::string text;
        std::string error;  // empty: read
    };
    const std::vector<Case> cases = {
        {"kestrun-recording 1\nopen p read ok\n", ""},
        {"# a comment first\n\nkestrun-recording 1.1\nset p 00ff ok t=0.5\n", ""},
        // A later minor version: its new fields and lines are skipped.
        {"kestrun-recording 1.7\nset p 00ff ok t=1 colour=blue\nhue p 42\n", ""},
        {"", "an empty file, not a kestrun recording"},
        {"open p read ok\n", "line 1: not a kestrun recording"},
        {"kestrun-recording 2.0\n", "line 1: a version 2.0 recording"},
        {"kestrun-recording x\n", "line 1: bad version 'x'"},
        {"kestrun-recording 1.1\nhue p 42\n", "line 2: unknown line 'hue'"},
        {"kestrun-recording 1.1\nset p 0g ok\n", "line 2: bad report bytes"},
        {"kestrun-recording 1.1\nset p 00 maybe\n", "line 2: a report ends with ok or fail"},
        {"kestrun-recording 1.1\n\nopen p write ok\n", "line 3: open takes query or read"},
        {"kestrun-recording 1.1\nget p\n", "line 2: get takes 3 values"},
        {"kestrun-recording 1.1\nattributes p 3:1209\n", "line 2: attributes are BUS:VID:PID"},
        {"kestrun-recording 1.1\narrive p%2 port=1\n", "line 2: bad escape"},
        {"kestrun-recording 1.1\nset p sha256:00:9 ok\n", "line 2: bad report bytes"},
    };
    // The expected error is a prefix, so the wording after it may change freely. For an accepted
    // case the prefix is empty and matches whatever `error` holds; there the check on has_value()
    // is the one that decides.
    for (const Case& c : cases) {
        std::string error;
        const std::optional<Recording> recording = ParseRecording(c.text, error);
        EXPECT_EQ(recording.has_value(), c.error.empty()) << c.text << error;
        EXPECT_TRUE(error.starts_with(c.error)) << c.text << ": " << error;
    }

    std::string error;
    // One line of each shape with its optional fields filled in. The path carries a %20 escape,
    // and the get holds a 64-digit digest and a length in place of its bytes. The refused
    // `sha256:00:9` above has a digest of two digits.
    const std::optional<Recording> recording = ParseRecording(
        "kestrun-recording 1.1\n"
        "arrive /dev/a%20b port=1-2 vid=1209 pid=7a50 instance=x reports=0:8,3:4095 t=0.25\n"
        "attributes /dev/a%20b 0003:1209:7a50\n"
        "get /dev/a%20b sha256:" +
            std::string(64, 'a') + ":4096 fail reason=undeclared\n",
        error);
    ASSERT_TRUE(recording) << error;
    ASSERT_EQ(recording->lines.size(), 3u);
    const RecordingLine& arrive = recording->lines[0];
    EXPECT_EQ(arrive.path, "/dev/a b");
    EXPECT_EQ(arrive.info.PortPath, "1-2");
    // IDs are read as hexadecimal: 7a50 gives 0x7A50, and the 0003 of the attributes line gives
    // bus type 3. Report ids and sizes are decimal, as in 3:4095.
    EXPECT_EQ(arrive.info.ProductId, 0x7A50);
    // 0.25 has an exact binary form, so comparing with EXPECT_EQ is sound here; a time such as 0.1
    // would depend on how it was parsed.
    EXPECT_EQ(arrive.seconds, 0.25);
    ASSERT_TRUE(arrive.declared);
    EXPECT_EQ(arrive.declared->Describe(), "id 0: 8 bytes, id 3: 4095 bytes");
    EXPECT_EQ(recording->lines[1].attributes->BusType, 3u);
    const RecordingLine& get = recording->lines[2];
    // With a digest in place of the bytes the line is marked left_out, and its length comes from
    // the number after the digest, 4096.
    EXPECT_TRUE(get.left_out);
    EXPECT_EQ(get.length, 4096u);
    EXPECT_FALSE(get.ok);
    EXPECT_EQ(get.reason, "undeclared");
    EXPECT_EQ(get.number, 4);
}

// Parses a recording that a test relies on being readable. ASSERT macros need a void function, so
// a bad text is recorded as a failure and an empty Recording goes back; the test carries on with
// it.
Recording Read(const std::string& text) {
    std::string error;
    std::optional<Recording> recording = ParseRecording(text, error);
    EXPECT_TRUE(recording) << error;
    return recording ? std::move(*recording) : Recording{};
}

TEST(ReplayBusTest, ChangesComeByTheirPlaceAndEachListingIsOneLook) {
    ReplayBus bus(
        Read("kestrun-recording 1.1\n"
             "present A port=1-1 vid=1209 pid=7a50 reports=0:8\n"  // 2
             "list A\n"
             "open A read ok\n"
             "set A 00fc01 ok\n"  // 5
             "leave A\n"
             "list\n"
             "arrive B port=1-1 vid=1209 pid=7a50 reports=1:8\n"
             "list B\n"
             "open B read fail error=busy\n"  // 10
             "open B read ok\n"
             "get B 01b5ff13 ok\n"));
    // The callback does nothing: the test polls Take() instead, which hands over the events
    // gathered since the last call and empties the queue.
    const auto events = bus.Subscribe([] {});
    EXPECT_EQ(bus.Enumerate(), std::vector<std::string>{"A"});
    EXPECT_FALSE(bus.Describe("B"));
    EXPECT_TRUE(events->Take().empty());  // what was there at the start arrives unannounced

    std::unique_ptr<HidDevice> a = bus.Open("A", OpenMode::Read);
    ASSERT_TRUE(a);
    const std::uint8_t restart[] = {0x00, 0xFC, 0x01};
    EXPECT_TRUE(a->SetFeature(restart));
    // Gone at once, but listed as the recording's next look found the bus.
    std::vector<HidEvent> seen = events->Take();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].kind, HidEvent::Kind::Removal);
    EXPECT_EQ(seen[0].port, "1-1");
    EXPECT_FALSE(bus.Describe("A"));
    EXPECT_EQ(bus.Enumerate(), std::vector<std::string>{});
    seen = events->Take();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].kind, HidEvent::Kind::Arrival);
    EXPECT_EQ(seen[0].path, "B");
    EXPECT_EQ(bus.DeclaredReportsOf("B")->Describe(), "id 1: 8 bytes");
    EXPECT_EQ(bus.Enumerate(), std::vector<std::string>{"B"});
    EXPECT_EQ(bus.Enumerate(), std::vector<std::string>{"B"});  // no change: the same

    EXPECT_FALSE(bus.Open("B", OpenMode::Read));
    EXPECT_EQ(bus.LastError(), "busy");
    std::unique_ptr<HidDevice> b = bus.Open("B", OpenMode::Read);
    ASSERT_TRUE(b);
    // The first byte names the report to fetch and the buffer size is its length; both agree with
    // the four recorded bytes 01b5ff13, whose last byte lands in answer[3].
    std::uint8_t answer[4] = {0x01, 0, 0, 0};
    EXPECT_TRUE(b->GetFeature(answer));
    EXPECT_EQ(answer[3], 0x13);
    EXPECT_EQ(bus.Unplayed(), 0u);
    EXPECT_FALSE(bus.Divergence());
    EXPECT_FALSE(bus.Unfinished());
}

TEST(ReplayBusTest, ARequestThatDiffersEndsTheReplayNamingTheLineAndBothRequests) {
    const std::string text =
        "kestrun-recording 1.1\n"
        "present A port=1-1 reports=0:8\n"
        "open A read ok\n"
        "set A 00b5ff00 ok\n"  // 4
        "get A 00b5ffa7 ok\n"
        "open A query ok\n";  // 6
    struct Case {
        const char* name;
        std::function<void(HidDevice&, ReplayBus&)> act;
        std::string message;
        std::string window;  // what a Chinese window tells
    };
    const std::vector<Case> cases = {
        {"other bytes",
         [](HidDevice& a, ReplayBus&) {
             const std::uint8_t other[] = {0x00, 0xB5, 0xFF, 0x01};
             EXPECT_FALSE(a.SetFeature(other));
         },
         "the replay ends at line 4 of the recording: A was asked for\n  set 00b5ff01\n"
         "where the recording has\n  set 00b5ff00",
         "回放在录制文件的第 4 行结束：A 收到的请求是\r\n  发送报告 00b5ff01\r\n"
         "而录制文件中是\r\n  发送报告 00b5ff00\r\n"},
        {"a get for a set",
         [](HidDevice& a, ReplayBus&) {
             std::uint8_t report[4] = {0x01};
             EXPECT_FALSE(a.GetFeature(report));
         },
         "the replay ends at line 4 of the recording: A was asked for\n"
         "  get of report 01 (4 bytes)\nwhere the recording has\n  set 00b5ff00",
         "回放在录制文件的第 4 行结束：A 收到的请求是\r\n  获取报告 01（4 字节）\r\n"
         "而录制文件中是\r\n  发送报告 00b5ff00\r\n"},
        {"another open mode",
         [](HidDevice& a, ReplayBus& bus) {
             const std::uint8_t probe[] = {0x00, 0xB5, 0xFF, 0x00};
             std::uint8_t report[4] = {0x00};
             EXPECT_TRUE(a.SetFeature(probe));
             EXPECT_TRUE(a.GetFeature(report));
             EXPECT_FALSE(bus.Open("A", OpenMode::Read));
         },
         "the replay ends at line 6 of the recording: A was asked for\n  open for reports\n"
         "where the recording has\n  open for query",
         "回放在录制文件的第 6 行结束：A 收到的请求是\r\n  以收发报告方式打开\r\n"
         "而录制文件中是\r\n  以查询方式打开\r\n"},
        {"past the end",
         [](HidDevice&, ReplayBus& bus) { EXPECT_FALSE(bus.Open("C", OpenMode::Query)); },
         "the replay ends: the recording has nothing more for C, and the program asked for "
         "open for query",
         "回放结束：录制文件中没有 C 的内容，而程序请求了以查询方式打开\r\n"},
    };
    for (const Case& c : cases) {
        ReplayBus bus(Read(text));
        std::vector<std::string> told;
        std::string window;
        bus.OnDivergence([&](const ReplayEnd& end) {
            told.push_back(end.Message());
            window = end.Text(Language::Chinese);
        });
        // Subscribed before the action, so that the one event counted below is A's removal; A's
        // presence at the start is not announced.
        const auto events = bus.Subscribe([] {});
        std::unique_ptr<HidDevice> a = bus.Open("A", OpenMode::Read);
        ASSERT_TRUE(a);
        c.act(*a, bus);
        ASSERT_EQ(told.size(), 1u) << c.name;
        EXPECT_EQ(told[0], c.message) << c.name;
        EXPECT_EQ(window, c.window) << c.name;
        // The chips leave and every later request fails, told no more.
        EXPECT_TRUE(bus.Enumerate().empty()) << c.name;
        EXPECT_EQ(events->Take().size(), 1u) << c.name;
        const std::uint8_t probe[] = {0x00, 0xB5, 0xFF, 0x00};
        EXPECT_FALSE(a->SetFeature(probe)) << c.name;
        EXPECT_EQ(told.size(), 1u) << c.name;
        EXPECT_EQ(bus.Divergence(), c.message);
        // A replay that diverged is not also reported as unfinished, though exchanges remain
        // unplayed.
        EXPECT_FALSE(bus.Unfinished());
    }

    // A replay that stops short names the first exchange it never played.
    ReplayBus bus(Read(text));
    EXPECT_EQ(bus.Unfinished(),
              "the replay ends early: the program asked for nothing more where line 3 of the "
              "recording has\n  open for reports (A); 4 exchanges were not played");
}

// A window sets its handler once it is built, after its first look at the chips: an end that
// came before is told to the first handler set, and to no other.
TEST(ReplayBusTest, AnEndBeforeAnyHandlerIsToldToTheFirstOneOnly) {
    ReplayBus bus(Read("kestrun-recording 1.1\npresent A port=1-1 reports=0:8\nopen A read ok\n"));
    EXPECT_FALSE(bus.Open("A", OpenMode::Query));
    std::vector<int> told;
    bus.OnDivergence([&](const ReplayEnd& end) { told.push_back(end.line); });
    // The sign tells the handlers apart: were this one told as well, -3 would join the list. The
    // failed open after it must add nothing either.
    bus.OnDivergence([&](const ReplayEnd& end) { told.push_back(-end.line); });
    EXPECT_FALSE(bus.Open("A", OpenMode::Read));
    EXPECT_EQ(told, std::vector<int>{3});
}

}  // namespace
}  // namespace kestrun::testing
