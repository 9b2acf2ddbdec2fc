// SPDX-License-Identifier: Apache-2.0
// The kestrun program itself, run as a person runs it: its command line, Qt's own options, the
// files it must not overwrite and a trace that cannot be written. The window closes by itself
// once started up (the test hook KESTRUN_EXIT_AFTER_START) and writes its log to stdout.
#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>
#include <system_error>

#include "own_machine.h"
#include "text/strings.h"
#include "version.h"

namespace kestrun {
namespace {

// Starts the built kestrun as a child process and judges it from outside: by its exit status, its
// two output streams and the files it leaves. The tests run it through Start, which sets up the
// environment, waits and returns a Run; the _data slots supply the arguments and the text
// expected. All of them share one scratch folder. init rewrites the two input files there before
// each row, while other files stay, so some tests remove old output first. This limit bounds each
// wait for a child to end by itself.
constexpr int kRunLimitMs = 30000;

// A crash leaves status at -1 as well, since just a normal exit sets it, so the checks for 0 and 2
// also catch crashes.
struct Run {
    int status = -1;  // -1: it did not end by itself in time
    QString out;
    QString err;
};

QByteArray ReadAll(const QString& path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// Replaces the whole file. The bytes are written out when the QFile goes out of scope, before the
// caller starts a program that reads them. A failed open marks the test as failed but returns from
// this helper only.
void WriteAll(const QString& path, const QByteArray& bytes) {
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    file.write(bytes);
}

class ProgramTest : public QObject {
    Q_OBJECT

    QTemporaryDir dir_;
    QByteArray firmware_;

    // For files this process opens itself. Arguments for the program can use bare names, as its
    // working directory is the same folder.
    QString Path(const QString& name) const { return dir_.filePath(name); }

    // Runs kestrun with `args` in the scratch folder. With `window` it gets a platform (unless
    // the arguments name one) and closes once started up; without it there is no display at
    // all.
    Run Start(const QStringList& args, bool window, bool platform = true,
              const QStringList& more_env = {}) {
        // Starts from the tester's environment and applies more_env before the fixed entries, so a
        // test cannot change LC_ALL, XDG_STATE_HOME or the missing display through it.
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        for (const QString& entry : more_env) {
            // Splits at the first '=' alone: "A=b=c" sets A to "b=c", so a value may hold further
            // equals signs.
            env.insert(entry.section(QLatin1Char('='), 0, 0), entry.section(QLatin1Char('='), 1));
        }
        // Removed in both modes: with a window, so that it cannot open on the tester's desktop;
        // without, so that needing a display shows as a failure.
        for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"}) {
            env.remove(QString::fromLatin1(name));
        }
        // LC_ALL overrides the other locale variables, so the answers do not follow the tester's
        // own settings.
        env.insert(QStringLiteral("LC_ALL"), QStringLiteral("C"));
        // The note of the last recording goes to the test's own state folder.
        env.insert(QStringLiteral("XDG_STATE_HOME"), Path(QStringLiteral("state")));
        if (window) {
            env.insert(QStringLiteral("KESTRUN_EXIT_AFTER_START"), QStringLiteral("1"));
            if (platform) {
                env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
            }
        }
        QProcess process;
        process.setProcessEnvironment(env);
        process.setWorkingDirectory(dir_.path());
        process.start(QStringLiteral(KESTRUN_PATH), args);
        Run run;
        // False as well when the program could not be started. The second wait after the kill lets
        // the process really end, so its output can be read in full and no running process is
        // destroyed.
        if (!process.waitForFinished(kRunLimitMs)) {
            process.kill();
            process.waitForFinished();
        } else if (process.exitStatus() == QProcess::NormalExit) {
            run.status = process.exitCode();
        }
        run.out = QString::fromUtf8(process.readAllStandardOutput());
        run.err = QString::fromUtf8(process.readAllStandardError());
        return run;
    }

  private slots:
    void initTestCase() {
        QVERIFY(dir_.isValid());
        firmware_ = ReadAll(QStringLiteral(KESTRUN_EXAMPLES_DIR "/blink.hex"));
        QVERIFY(!firmware_.isEmpty());
    }
    // Runs before every row, not once per test function, so damage done by one row is not carried
    // into the next.
    void init() {
        WriteAll(Path(QStringLiteral("fw.hex")), firmware_);
        WriteAll(Path(QStringLiteral("u.bin")), "updater bytes");
    }

    // --help, --version and mistakes need no display.
    void AnswersWithoutADisplay_data() {
        QTest::addColumn<QStringList>("args");
        QTest::addColumn<int>("status");
        QTest::addColumn<QString>("out");  // how stdout begins
        QTest::addColumn<QString>("err");  // how stderr begins
        QTest::newRow("--help") << QStringList{"--help"} << 0 << "Usage: kestrun "
                                << "";
        QTest::newRow("--version")
            << QStringList{"--version"} << 0 << "kestrun " KESTRUN_VERSION "\n"
            << "";
        // Refusals share exit status 2 and the prefix "kestrun: "; where a row gives no more than
        // the prefix, the wording after it is free.
        QTest::newRow("unknown option") << QStringList{"--simulate"} << 2 << ""
                                        << "kestrun: ";
        QTest::newRow("--updater without its file") << QStringList{"--sim", "--updater"} << 2 << ""
                                                    << "kestrun: ";
        QTest::newRow("bad --lang") << QStringList{"--lang", "fr"} << 2 << ""
                                    << "kestrun: ";
        QTest::newRow("bad --sim") << QStringList{"--sim=chips=many"} << 2 << ""
                                   << "kestrun: ";
        QTest::newRow("--sim twice") << QStringList{"--sim=chips=2", "--sim=chips=3"} << 2 << ""
                                     << "kestrun: ";
        QTest::newRow("empty --lang") << QStringList{"--sim", "--lang", ""} << 2 << ""
                                      << "kestrun: ";
        QTest::newRow("missing updater image")
            << QStringList{"--sim", "--updater", "missing.bin"} << 2 << ""
            << "kestrun: ";
        QTest::newRow("--ports without --line") << QStringList{"--sim", "--ports", "1-2"} << 2 << ""
                                                << "kestrun: --ports is given only with --line";
        QTest::newRow("--line --ports ,") << QStringList{"--line", "--ports", ","} << 2 << ""
                                          << "kestrun: --ports: ";
        QTest::newRow("--line --report onto the firmware")
            << QStringList{"--line", "--sim", "--report", "fw.hex", "fw.hex"} << 2 << ""
            << "kestrun: ";
        QTest::newRow("--line --report in a missing folder")
            << QStringList{"--line", "--sim", "--report", "none/units.jsonl", "fw.hex"} << 2 << ""
            << "kestrun: cannot write the report file.";
    }
    // The output is cut to the length of the expected text before comparing, so a row with an
    // empty text says nothing about that stream.
    void AnswersWithoutADisplay() {
        QFETCH(QStringList, args);
        QFETCH(int, status);
        QFETCH(QString, out);
        QFETCH(QString, err);
        const Run run = Start(args, false);
        QCOMPARE(run.status, status);
        QCOMPARE(run.out.left(out.size()), out);
        QCOMPARE(run.err.left(err.size()), err);
    }

    // The documented forms start the window; Qt's own options reach Qt, not our parser.
    void StartsWithTheDocumentedForms_data() {
        QTest::addColumn<QStringList>("args");
        QTest::addColumn<bool>("platform");  // QT_QPA_PLATFORM set
        QTest::newRow("--updater FILE")
            << QStringList{"--sim=mode=upgrade", "--updater", "u.bin"} << true;
        QTest::newRow("--updater=FILE")
            << QStringList{"--sim=mode=upgrade", "--updater=u.bin"} << true;
        QTest::newRow("--trace FILE and a firmware file")
            << QStringList{"--sim=mode=upgrade", "--trace", "t.txt", "fw.hex", "--lang", "zh"}
            << true;
        QTest::newRow("--trace=FILE, --lang=en")
            << QStringList{"--trace=t.txt", "--sim=mode=upgrade", "--lang=en"} << true;
        // Rows with false leave QT_QPA_PLATFORM unset: with no display named either, status 0
        // shows that Qt received the platform from the arguments.
        QTest::newRow("-platform offscreen")
            << QStringList{"-platform", "offscreen", "--sim=mode=upgrade", "fw.hex"} << false;
        QTest::newRow("-style fusion, --platform offscreen")
            << QStringList{"--sim=mode=upgrade", "-style", "fusion", "--platform", "offscreen"}
            << false;
        QTest::newRow("-style=fusion, -reverse")
            << QStringList{"-style=fusion", "--sim=mode=upgrade", "-reverse"} << true;
    }
    void StartsWithTheDocumentedForms() {
        QFETCH(QStringList, args);
        QFETCH(bool, platform);
        // Rows share the folder, so a trace from the row before would otherwise satisfy the check
        // below.
        QFile::remove(Path(QStringLiteral("t.txt")));
        const Run run = Start(args, true, platform);
        QVERIFY2(run.status == 0, qPrintable(run.err));
        // The log (the notes) came from the window that was up.
        QVERIFY2(!run.out.trimmed().isEmpty(), qPrintable(run.err));
        if (args.contains(QStringLiteral("t.txt")) ||
            args.contains(QStringLiteral("--trace=t.txt"))) {
            QVERIFY(ReadAll(Path(QStringLiteral("t.txt"))).startsWith("open "));
        }
    }

    // The production view on a fixture computer: started at once, every chip upgraded, each run
    // recorded and reported.
    void TheLineUpgradesEveryChipAndRecordsEachRun() {
        QFile::remove(Path(QStringLiteral("units.sqlite")));
        QFile::remove(Path(QStringLiteral("units.jsonl")));
        // Ports of its own: another test's program may hold the default machine's sim-1 to sim-8.
        const testing::OwnMachine machine("app-line");
        // KESTRUN_LINE_EXIT_AFTER is given the number of chips, 8, so the line ends once each has
        // had its run.
        const Run run =
            Start({"--line", "--start", QString::fromStdString(machine.Sim("chips=8,mode=upgrade")),
                   "--records=units.sqlite", "--report", "units.jsonl", "fw.hex"},
                  true, true,
                  // The records' spool of its own, not the user's.
                  {QStringLiteral("KESTRUN_LINE_EXIT_AFTER=8"),
                   QStringLiteral("XDG_DATA_HOME=") + dir_.path()});
        QVERIFY2(run.status == 0, qPrintable(run.err));
        for (int n = 1; n <= 8; ++n) {
            QVERIFY2(run.out.contains(QStringLiteral("sim-%1  Passed\n").arg(n)),
                     qPrintable(run.out));
        }
        const QList<QByteArray> lines = ReadAll(Path(QStringLiteral("units.jsonl"))).split('\n');
        QCOMPARE(lines.size(), 9);  // 8 lines, each ended
        QVERIFY(lines[0].contains("\"ok\":true"));
        // The records are read back through the command-line program, so this also checks that it
        // can read what the window wrote.
        QProcess records;
        records.setWorkingDirectory(dir_.path());
        records.start(
            QStringLiteral(KESTRUN_CLI_PATH),
            {QStringLiteral("records"), QStringLiteral("--csv"), QStringLiteral("units.sqlite")});
        QVERIFY(records.waitForFinished(kRunLimitMs));
        const QString csv = QString::fromUtf8(records.readAllStandardOutput());
        // The commas on both sides tie the match to a whole CSV field, one in each unit's row: 8
        // rows, 8 matches.
        QCOMPARE(csv.count(QStringLiteral(",fw.hex,")), 8);
    }

    // A trace onto the firmware or the updater image, and a recording onto a file the window
    // reads or writes, are refused before anything is written.
    void TraceOntoAFileItReadsIsRefused_data() {
        // stderr is compared in full here, so a row holds both lines: the option with the file it
        // would overwrite, then the path as it was typed.
        QTest::addColumn<QStringList>("args");
        QTest::addColumn<QString>("err");
        QTest::newRow("onto the firmware")
            << QStringList{"--sim", "--trace=fw.hex", "fw.hex"}
            << "kestrun: --trace: the trace would overwrite the firmware file.\n"
               "fw.hex: the same file as the firmware file\n";
        // Same file, other spelling: comparing the two arguments as text would miss it.
        QTest::newRow("onto the firmware, through another name")
            << QStringList{"--sim", "--trace", "./fw.hex", "fw.hex"}
            << "kestrun: --trace: the trace would overwrite the firmware file.\n"
               "./fw.hex: the same file as the firmware file\n";
        QTest::newRow("onto the updater image")
            << QStringList{"--sim", "--trace=u.bin", "--updater=u.bin"}
            << "kestrun: --trace: the trace would overwrite the updater image file.\n"
               "u.bin: the same file as the updater image file\n";
        QTest::newRow("a recording onto the firmware")
            << QStringList{"--sim", "--record", "fw.hex", "fw.hex"}
            << "kestrun: --record: the recording would overwrite the firmware file.\n"
               "fw.hex: the same file as the firmware file\n";
        QTest::newRow("a recording onto the replayed one")
            << QStringList{"--sim=replay=fw.hex", "--record=fw.hex"}
            << "kestrun: --record: the recording would overwrite the replayed recording file.\n"
               "fw.hex: the same file as the replayed recording file\n";
        // No test creates r.txt, so the clash of two outputs has to be found without a file that
        // was there before.
        QTest::newRow("a recording onto the line's report")
            << QStringList{"--line", "--sim", "--record=r.txt", "--report", "r.txt", "fw.hex"}
            << "kestrun: --record: the recording would overwrite the report file.\n"
               "r.txt: the same file as the report file\n";
    }
    void TraceOntoAFileItReadsIsRefused() {
        QFETCH(QStringList, args);
        QFETCH(QString, err);
        // Started with a window, so a program that failed to refuse would close by itself with 0
        // and fail the check for 2 instead of running into the time limit.
        const Run run = Start(args, true);
        QCOMPARE(run.status, 2);
        QCOMPARE(run.err, err);
        QCOMPARE(ReadAll(Path(QStringLiteral("fw.hex"))), firmware_);
        QCOMPARE(ReadAll(Path(QStringLiteral("u.bin"))), QByteArray("updater bytes"));
    }

    // A trace or a recording that cannot be written is told in the log, once, in the window's
    // language.
    void AnOutputThatCannotBeWrittenIsToldOnce_data() {
        QTest::addColumn<QString>("option");
        QTest::addColumn<QString>("lang");
        QTest::addColumn<QString>("told");
        // Writes to /dev/full fail with ENOSPC. The system's own text for it is asked for here, as
        // the wording differs between systems.
        const QString reason =
            QString::fromStdString(std::error_code(ENOSPC, std::generic_category()).message());
        QTest::newRow("trace, en") << "--trace=/dev/full"
                                   << "en"
                                   << "The trace file cannot be written; the program goes on "
                                      "without it.\n/dev/full: " +
                                          reason;
        QTest::newRow("trace, zh") << "--trace=/dev/full"
                                   << "zh"
                                   << QStringLiteral(
                                          "无法写入跟踪文件，程序继续运行，不再记录跟踪。\n"
                                          "/dev/full：") +
                                          reason;
        QTest::newRow("recording, en") << "--record=/dev/full"
                                       << "en"
                                       << "The recording cannot be written; the program goes on "
                                          "without it.\n/dev/full: " +
                                              reason;
        QTest::newRow("recording, zh")
            << "--record=/dev/full"
            << "zh"
            << QStringLiteral("无法写入录制文件，程序继续运行，不再录制。\n/dev/full：") + reason;
    }
    void AnOutputThatCannotBeWrittenIsToldOnce() {
        if (!QFile::exists(QStringLiteral("/dev/full"))) {
            QSKIP("no /dev/full here");
        }
        QFETCH(QString, option);
        QFETCH(QString, lang);
        QFETCH(QString, told);
        const Run run = Start({"--sim=mode=upgrade", option, "--lang", lang, "fw.hex"}, true);
        QVERIFY2(run.status == 0, qPrintable(run.err));
        // A plain search would accept a message repeated for each failed write; the count of
        // exactly 1 does not.
        QCOMPARE(run.out.count(told), 1);
    }

    // --record in both views, noted for kestrun-cli bug-report; a replay of it whose first
    // request was changed ends there, told in the log in the window's language.
    void BothViewsRecordAndAReplayThatDiffersIsTold() {
        const QString last = Path(QStringLiteral("state/kestrun/last-recording"));
        const Run line =
            Start({"--line", "--start", "--sim=mode=updater", "--record", "line.krec", "fw.hex"},
                  true, true, {QStringLiteral("KESTRUN_LINE_EXIT_AFTER=1")});
        QVERIFY2(line.status == 0, qPrintable(line.err));
        QVERIFY2(line.out.contains(QStringLiteral("sim-1  Passed\n")), qPrintable(line.out));
        QVERIFY(ReadAll(Path(QStringLiteral("line.krec"))).contains("\nset sim:hid0 03"));
        // The note holds one full path and a newline, although the option was given a bare name.
        QCOMPARE(ReadAll(last), Path(QStringLiteral("line.krec")).toUtf8() + "\n");

        const Run single = Start({"--sim=mode=updater", "--record=one.krec"}, true);
        QVERIFY2(single.status == 0, qPrintable(single.err));
        // The newer recording replaces the note of the line's run instead of being added to it.
        QCOMPARE(ReadAll(last), Path(QStringLiteral("one.krec")).toUtf8() + "\n");
        // The first report sent, with its last byte changed.
        QList<QByteArray> lines = ReadAll(Path(QStringLiteral("one.krec"))).split('\n');
        qsizetype at = 0;
        // The index counts lines from 0; reaching the end means that no report was sent, which the
        // check after the loop catches.
        while (at < lines.size() && !lines[at].startsWith("set ")) {
            ++at;
        }
        QVERIFY(at < lines.size());
        // A line such as "set sim:hid0 03..." splits at the spaces, and part 2, counted from 0, is
        // the report in hex.
        const QByteArray sent = lines[at].split(' ')[2];
        QByteArray changed = sent;
        // Swaps the last hex digit for one that surely differs and is still a digit: 0 becomes 1,
        // any other becomes 0.
        changed[changed.size() - 1] = changed.endsWith('0') ? '1' : '0';
        lines[at].replace(sent, changed);
        WriteAll(Path(QStringLiteral("changed.krec")), lines.join('\n'));
        const QString number = QString::number(at + 1);
        const QString asked = QString::fromLatin1(sent);
        const QString recorded = QString::fromLatin1(changed);
        // The program sends the same report as when it was recorded, so the unchanged bytes are
        // what was asked for and the altered ones are what the recording has.
        for (const auto& [lang, told] :
             {std::pair{QStringLiteral("en"),
                        "The replay ends at line " + number +
                            " of the recording: sim:hid0 was asked for\n  set " + asked +
                            "\nwhere the recording has\n  set " + recorded},
              std::pair{QStringLiteral("zh"),
                        QStringLiteral("回放在录制文件的第 ") + number +
                            QStringLiteral(" 行结束：sim:hid0 收到的请求是\n  发送报告 ") + asked +
                            QStringLiteral("\n而录制文件中是\n  发送报告 ") + recorded}}) {
            const Run replay = Start({"--sim=replay=changed.krec", "--lang", lang}, true);
            // A replay that ends early is told in the log and does not change the exit status.
            QVERIFY2(replay.status == 0, qPrintable(replay.err));
            QVERIFY2(replay.out.count(told) == 1, qPrintable(replay.out));
        }
    }
};

}  // namespace
}  // namespace kestrun

// A QCoreApplication is enough, as the windows open in the child process; this test itself needs
// no display.
QTEST_GUILESS_MAIN(kestrun::ProgramTest)
#include "program_test.moc"
