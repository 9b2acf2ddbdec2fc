// SPDX-License-Identifier: Apache-2.0
// The production view on the offscreen platform: it shows what the line operator says, in both
// languages, and its keyboard, log windows and sounds work; the --line options.
#include <QDialog>
#include <QLabel>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTextBlock>
#include <QTextEdit>
#include <QtTest>
#include <memory>

#include "app/line_window.h"
#include "app/port_tile.h"
#include "app/qt_text.h"
#include "app/status_bar.h"
#include "image/image_layout.h"
#include "operator/app_options.h"
#include "session/session.h"
#include "sim/sim_setup.h"
#include "upgrade/run_phases.h"

namespace kestrun {

// Builds the production window on a simulated bus and compares its widgets, found by object name,
// with the state of the operator behind it. initTestCase writes one firmware image that the cases
// with firmware share, Bus makes a fresh bus, and cleanup puts the language back, since that
// setting outlives a case. The window works on the real clock, so results are awaited with the
// QTRY macros, which keep the event loop running. The option rows need no window and go straight
// to ParseAppOptions.
class LineWindowTest : public QObject {
    Q_OBJECT

    QTemporaryDir dir_;
    QString firmware_;
    UpdaterImage updater_ = EmbeddedUpdater();

    // Makes a bus from a setup text such as "chips=2,mode=upgrade". A text that does not parse
    // ends the whole test program: QVERIFY cannot be used here, as it returns without a value, and
    // the setup is dereferenced right after.
    std::unique_ptr<SimBus> Bus(const char* sim) {
        std::string error;
        const auto setup = ParseSimSetup(sim, error);
        if (!setup) {
            qFatal("%s", error.c_str());
        }
        return MakeSimBus(*setup, SystemClock::Instance(), true);
    }

  private slots:
    // Runs once before the other slots; when a check fails here, Qt Test skips them. The image has
    // 0x400 bytes of code, all 0x5A: the header goes to 0, the code to kCodeOffset, and
    // FinishImage gets the same size as the header.
    void initTestCase() {
        QVERIFY(dir_.isValid());
        ImageStore image;
        std::vector<std::uint8_t> code(0x400, 0x5A);
        QVERIFY(image.Write(0, DefaultImageHeader(0x400)));
        QVERIFY(image.Write(kCodeOffset, code));
        QVERIFY(image.FinishImage(0x400));
        firmware_ = dir_.filePath(QStringLiteral("line.bin"));
        QFile file(firmware_);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(reinterpret_cast<const char*>(image.Image().data()),
                   static_cast<qint64>(image.Image().size()));
    }
    // Qt Test calls this after each case, failed ones too, so a Chinese case leaves no Chinese
    // behind for the next.
    void cleanup() { SetLanguage(Language::English); }

    void ShowsTheLineOperatorsState() {
        SetLanguage(Language::English);
        // The prefix "2:" aims the failure at the second chip, which is index 1 in the tile checks
        // below; chips 1 and 3 pass.
        const auto bus = Bus("chips=3,mode=upgrade,restarts=fast,2:fail=data");
        LineWindow window(*bus, SystemClock::Instance(), updater_, {}, firmware_.toStdString(),
                          true);
        QStringList messages;
        window.SetMessageSink([&](const QString& text) { messages << text; });
        window.show();
        // Counts finished units, passed or failed: 2 + 1 = 3. If failures did not count, this
        // would wait out its 60 seconds.
        QTRY_COMPARE_WITH_TIMEOUT(window.Op().Header().total.Units(), 3, 60000);
        // The last refresh has reached the tiles.
        QTRY_VERIFY(window.TileWidgets().size() == 3 &&
                    window.TileWidgets()[2]->Tile() == window.Op().Tiles()[2] &&
                    window.TileWidgets()[2]->Tile().state == PortState::Passed);
        QVERIFY(messages.isEmpty());

        const auto label = [&](const char* name) {
            return window.findChild<QLabel*>(QString::fromLatin1(name))->text();
        };
        QCOMPARE(label("lineTitle"), QStringLiteral("Firmware line.bin"));
        QVERIFY(label("lineHash").startsWith(QStringLiteral("SHA-256 ")));
        // 2 of 3 units passed, and 2 / 3 is 66.7%. Just the beginning is compared; what follows
        // the yield is left open.
        QVERIFY2(label("lineTotals")
                     .startsWith(QStringLiteral("Since start: Passed 2  Failed 1  Yield 66.7%  ")),
                 qPrintable(label("lineTotals")));
        const auto button = [&](const char* name) {
            return window.findChild<QPushButton*>(QString::fromLatin1(name));
        };
        // Three finished chips do not end the run: the line stays started, so Stop is offered
        // while Start and the choice of firmware are locked.
        QVERIFY(!button("startButton")->isEnabled());
        QVERIFY(button("stopButton")->isEnabled());
        QVERIFY(!button("selectFirmwareButton")->isEnabled());

        for (std::size_t i = 0; i < 3; ++i) {
            PortTileWidget* tile = window.TileWidgets()[i];
            const PortTile& shown = tile->Tile();
            QCOMPARE(shown, window.Op().Tiles()[i]);
            const QString port = QStringLiteral("sim-%1").arg(i + 1);
            QCOMPARE(Q(shown.port), port);
            QCOMPARE(tile->accessibleName(), QStringLiteral("Port ") + port);
            QVERIFY(tile->accessibleDescription().startsWith(Q(PortStateText(shown))));
            QVERIFY(tile->Paints() > 0);
            // Pass and fail in the tile's colour, seen from across the bench.
            const QColor ground = tile->grab().toImage().pixelColor(tile->width() / 2, 4);
            const bool failed = i == 1;
            QCOMPARE(shown.state, failed ? PortState::Failed : PortState::Passed);
            // Compares the red and green channels instead of an exact colour, so a shade may
            // change as long as the stronger channel stays the same.
            QVERIFY2(failed ? ground.red() > ground.green() : ground.green() > ground.red(),
                     qPrintable(ground.name()));
        }
        QCOMPARE(window.Beeps(), 2);
        QCOMPARE(window.FailureSounds(), 1);

        // The keyboard moves between the tiles; Enter opens a tile's log with the single-chip
        // log's lines and colours.
        PortTileWidget* first = window.TileWidgets()[0];
        first->setFocus();
        QTest::keyClick(first, Qt::Key_Right);
        QCOMPARE(QApplication::focusWidget(), window.TileWidgets()[1]);
        QTest::keyClick(window.TileWidgets()[1], Qt::Key_Return);
        auto* log_window = window.findChild<QDialog*>(QStringLiteral("portLogWindow"));
        QVERIFY(log_window && log_window->isVisible());
        QCOMPARE(log_window->windowTitle(), QStringLiteral("Log of port sim-2"));
        const auto* log = log_window->findChild<QTextEdit*>(QStringLiteral("portLog"));
        QVERIFY(log->toPlainText().startsWith(Q(Text(StringId::UpgradeStart)).trimmed()));
        bool red_fail = false;
        // A fragment is a stretch of text in one format, so words and colour are tested on the
        // same fragment: red text elsewhere or an uncoloured [FAIL] does not count.
        for (QTextBlock block = log->document()->begin(); block.isValid(); block = block.next()) {
            for (auto it = block.begin(); !it.atEnd(); ++it) {
                const QTextFragment part = it.fragment();
                red_fail =
                    red_fail || (part.text().contains(QStringLiteral("[FAIL]")) &&
                                 part.charFormat().foreground().color() == ToQColor(kFailureRed));
            }
        }
        QVERIFY(red_fail);
        QTest::keyClick(window.TileWidgets()[1], Qt::Key_End);
        QCOMPARE(QApplication::focusWidget(), window.TileWidgets()[2]);

        // Closing stops the line; nothing runs, so it goes.
        window.done(0);
        QTRY_VERIFY(!window.isVisible());
    }

    // In Chinese, without firmware: the line does not start and says why.
    void WithoutFirmwareInChinese() {
        SetLanguage(Language::Chinese);
        const auto bus = Bus("chips=2,mode=upgrade");
        LineWindow window(*bus, SystemClock::Instance(), updater_, {});
        QStringList messages;
        window.SetMessageSink([&](const QString& text) { messages << text; });
        window.show();
        QCOMPARE(window.windowTitle(), QStringLiteral("Kestrun 生产线"));
        QCOMPARE(window.findChild<QLabel*>(QStringLiteral("lineTitle"))->text(),
                 QStringLiteral("选择固件"));
        auto* start = window.findChild<QPushButton*>(QStringLiteral("startButton"));
        QCOMPARE(start->text(), QStringLiteral("开始(&S)"));
        QCOMPARE(window.TileWidgets().size(), std::size_t{2});
        QCOMPARE(window.TileWidgets()[0]->accessibleName(), QStringLiteral("端口 sim-1"));
        QCOMPARE(window.TileWidgets()[0]->accessibleDescription(), QStringLiteral("未开始"));
        // The refused start leaves three things to check: exactly one message, a line still
        // stopped, and a bus whose record is empty, so no chip was touched.
        QTest::mouseClick(start, Qt::LeftButton);
        QCOMPARE(messages, QStringList{QStringLiteral("请选择固件后再重试！")});
        QCOMPARE(window.Op().Run(), LineRun::Stopped);
        QVERIFY(bus->Record().empty());
    }

    // A replay that differs from its recording at the line's first look at its chip: the
    // header's notice line tells it in the window's language, a line of text each.
    void AReplayThatDiffersIsToldOnTheNoticeLine() {
        SetLanguage(Language::Chinese);
        const QString recording = dir_.filePath(QStringLiteral("other.krec"));
        QFile file(recording);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(
            "kestrun-recording 1.1\n"
            "present sim:hid0 port=sim-1 vid=1209 pid=7a50 reports=0:8,1:8\n"
            "attributes sim:hid0 fail\n");
        // Closed by hand, since the file object lives on to the end of the test while
        // Session::Open reads the path.
        file.close();
        SessionOptions options;
        options.sim = "replay=" + recording.toStdString();
        Session::Error error;
        const std::unique_ptr<Session> session = Session::Open(options, error);
        QVERIFY2(session, error.message.c_str());
        // Uses the session's bus, so the session is declared first and destroyed after the window.
        LineWindow window(session->Bus(), SystemClock::Instance(), updater_, {},
                          firmware_.toStdString(), true);
        // Declared after the window its callback refers to, so it is gone before the window is.
        const SessionNotes notes(*session,
                                 [&window](const std::string& text) { window.Notice(text); });
        window.show();
        auto* notice = window.findChild<QLabel*>(QStringLiteral("lineNotice"));
        QTRY_VERIFY_WITH_TIMEOUT(notice->isVisible(), 20000);
        const QStringList lines = notice->text().split(QLatin1Char('\n'));
        QCOMPARE(lines.size(), 4);
        QVERIFY2(lines[0].startsWith(
                     QStringLiteral("回放在录制文件的第 3 行结束：sim:hid0 收到的请求是")),
                 qPrintable(notice->text()));
        QCOMPARE(lines[2], QStringLiteral("而录制文件中是"));
        QCOMPARE(lines[3], QStringLiteral("  读取属性"));
        window.done(0);
        QTRY_VERIFY(!window.isVisible());
    }

    void LineOptions_data() {
        QTest::addColumn<QStringList>("args");
        QTest::addColumn<bool>("ok");
        QTest::addColumn<QStringList>("ports");
        QTest::addColumn<bool>("start");
        QTest::addColumn<QString>("report");  // "-" for none
        QTest::newRow("--line") << QStringList{"--line"} << true << QStringList{} << false << "-";
        // The list "1-2, 1-3,1-2" loses the space and the repeated port and gives 1-2 and 1-3, in
        // the order first named.
        QTest::newRow("all of them")
            << QStringList{"--line", "--ports", "1-2, 1-3,1-2", "--start", "--report=u.jsonl"}
            << true << QStringList{"1-2", "1-3"} << true << "u.jsonl";
        QTest::newRow("--ports alone")
            << QStringList{"--ports", "1-2"} << false << QStringList{} << false << "-";
        QTest::newRow("--start alone")
            << QStringList{"--start"} << false << QStringList{} << false << "-";
        QTest::newRow("--report alone")
            << QStringList{"--report", "u.jsonl"} << false << QStringList{} << false << "-";
        // Nothing between two commas is an error, not a port to pass over.
        QTest::newRow("empty port") << QStringList{"--line", "--ports", "1-2,,1-3"} << false
                                    << QStringList{} << false << "-";
    }
    void LineOptions() {
        QFETCH(QStringList, args);
        QFETCH(bool, ok);
        std::vector<std::string> list;
        for (const QString& a : args) {
            list.push_back(a.toStdString());
        }
        std::string error;
        const auto options = ParseAppOptions(list, error);
        QCOMPARE(options.has_value(), ok);
        // A refused row ends here: there are no options to look at, and the columns not yet
        // fetched are fillers.
        if (!ok) {
            QVERIFY(!error.empty());
            return;
        }
        QVERIFY(options->Line);
        QFETCH(QStringList, ports);
        QStringList got;
        for (const std::string& port : options->Ports) {
            got << Q(port);
        }
        QCOMPARE(got, ports);
        QFETCH(bool, start);
        QCOMPARE(options->Start, start);
        QFETCH(QString, report);
        QCOMPARE(options->Report ? Q(*options->Report) : QStringLiteral("-"), report);
    }
};

}  // namespace kestrun

// Creates the QApplication that widgets need. The .moc include after it is required because a
// class with Q_OBJECT is defined in this source file.
QTEST_MAIN(kestrun::LineWindowTest)
#include "line_window_test.moc"
