// SPDX-License-Identifier: Apache-2.0
// The operator window on simulated chips, on the offscreen platform.
#include <QCheckBox>
#include <QComboBox>
#include <QDialogButtonBox>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QFile>
#include <QFileDialog>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMessageBox>
#include <QMimeData>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollBar>
#include <QTemporaryDir>
#include <QTextBlock>
#include <QTextEdit>
#include <QTimer>
#include <QTranslator>
#include <QtTest>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <memory>
#include <optional>
#include <span>

#include "app/about_dialog.h"
#include "app/close_signals.h"
#include "app/main_window.h"
#include "app/qt_translations.h"
#include "app/status_bar.h"
#include "image/image_layout.h"
#include "image/image_store.h"
#include "image/sha256.h"
#include "operator/app_options.h"
#include "operator/elapsed_time.h"
#include "session/job.h"
#include "sim/sim_bus.h"
#include "text/strings.h"
#include "upgrade/shared_state.h"

namespace kestrun {
namespace {

using namespace std::chrono_literals;

constexpr std::uint32_t kMiB = 1024 * 1024;
// Upper limit for waiting on an upgrade that runs on its worker thread. The waiting macros return
// as soon as their condition holds, so the full minute is only spent when a test is about to fail.
constexpr int kRunTimeoutMs = 60000;

// The length is passed along with the pointer because a string_view need not end in a null byte.
QString Q(std::string_view text) {
    return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

// The log pane turns each line break into a new text block, and both toPlainText and ColouredLog
// join blocks with a single \n. Texts written with \r\n are brought to the same form here, or no
// comparison with the pane would match.
QString LogLine(StringId id) {
    return Q(Text(id)).replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
}

// The default flash size is the one the device list shows as "2.0 MB"; the tests that compare list
// lines rely on it.
SimChipConfig Chip(SimMode mode, std::uint32_t flash_size = 2 * kMiB) {
    SimChipConfig config;
    config.mode = mode;
    config.flash_size = flash_size;
    return config;
}

// Writes a firmware image of `code_length` code bytes under the default header.
void WriteFirmware(const QString& path, std::uint16_t code_length) {
    // The image is built as header, then code at kCodeOffset, then FinishImage over the same code
    // length. A failed QVERIFY in here leaves this helper only: the failure is recorded, but the
    // calling test carries on with whatever file there is.
    ImageStore store;
    std::vector<std::uint8_t> code(code_length);
    for (std::size_t i = 0; i < code.size(); ++i) {
        // A recognisable pattern, cut to a byte: byte 0 is 1, byte 1 is 1 * 13 + 1 = 14, and byte
        // 20 is 261, stored as 5. The tests that look into the simulated flash after a run expect
        // the 14 at kCodeOffset + 1.
        code[i] = static_cast<std::uint8_t>(i * 13 + 1);
    }
    QVERIFY(store.Write(0, DefaultImageHeader(code_length)));
    QVERIFY(store.Write(kCodeOffset, code));
    QVERIFY(store.FinishImage(code_length));
    std::ofstream out(path.toStdString(), std::ios::binary);
    // The stream is closed, and so flushed, when the function returns; callers may load the file
    // at once.
    out.write(reinterpret_cast<const char*>(store.Image().data()),
              static_cast<std::streamsize>(store.Image().size()));
}

// Gives the three colours the log is expected to use a readable name. Any other colour comes out
// in Qt's #rrggbb form, so an unexpected one makes the comparison fail and is legible in its
// output.
QString ColourName(const QColor& colour) {
    if (colour == QColor(0, 0, 0)) {
        return QStringLiteral("black");
    }
    if (colour == QColor(225, 50, 25)) {
        return QStringLiteral("red");
    }
    if (colour == QColor(0, 128, 0)) {
        return QStringLiteral("green");
    }
    return colour.name();
}

// The log's text with a {colour} mark wherever the colour changes.
QString ColouredLog(const QTextEdit* log) {
    QString out;
    // The colour of the last mark written. It is kept from one block to the next, so a line in the
    // same colour as the line before gets no new mark: two black lines give "{black}a\nb".
    QString current;
    for (QTextBlock block = log->document()->begin(); block.isValid(); block = block.next()) {
        // The break goes before each block but the first. Text that ends in a line break leaves an
        // empty last block, so the result then ends in \n, just as the text from LogLine does.
        if (block != log->document()->begin()) {
            out += QLatin1Char('\n');
        }
        // A fragment is a run of characters in one format, so its colour can be read once for the
        // whole run. An empty block has no fragments and adds nothing but its line break.
        for (auto it = block.begin(); !it.atEnd(); ++it) {
            const QTextFragment fragment = it.fragment();
            const QString colour = ColourName(fragment.charFormat().foreground().color());
            if (colour != current) {
                out += QLatin1Char('{') + colour + QLatin1Char('}');
                current = colour;
            }
            out += fragment.text();
        }
    }
    return out;
}

// The same picture built from the texts and colours that were appended.
QString Coloured(std::initializer_list<std::pair<StringId, const char*>> parts) {
    // Must follow the same marking rule as ColouredLog: a mark only where the colour differs from
    // the part before. Two black parts followed by a green one give one {black} and one {green}.
    // The parts add no separators of their own, so line breaks come from the texts alone.
    QString out;
    QString current;
    for (const auto& [id, colour] : parts) {
        if (current != QLatin1String(colour)) {
            out += QLatin1Char('{') + QLatin1String(colour) + QLatin1Char('}');
            current = QLatin1String(colour);
        }
        out += LogLine(id);
    }
    return out;
}

// A simulated bus on a manual clock, the shared state and the window on top.
struct Rig {
    // The order of these members matters. The bus is built on the clock, the state on both, and
    // the window on the state; destruction runs backwards, so the window goes first while
    // everything it refers to, and the message list its sink writes to, still exists.
    ManualClock clock;
    SimBus bus{clock, false};
    SharedState state{bus, clock};
    // Collects the texts the window hands to its message sink instead of showing a box, so that a
    // message does not stop the test. A test that needs the real boxes sets an empty sink after
    // Open.
    QStringList messages;
    std::unique_ptr<MainWindow> window;

    MainWindow& Open(const std::optional<std::string>& firmware = std::nullopt) {
        window = std::make_unique<MainWindow>(state, EmbeddedUpdater(), firmware);
        // The sink is set only after construction. A firmware file given here is loaded later,
        // when the window serves its events, so messages from that loading still arrive in the
        // list. The lambda holds this Rig's address, so a Rig must stay where it was created.
        window->SetMessageSink([this](const QString& text) { messages << text; });
        return *window;
    }
    // Looks a control up by object name and type. It yields null when either does not match, and
    // most callers use the result directly, so renaming a control in the window means renaming it
    // in these tests too. A base class such as QWidget or QAbstractButton matches its subclasses.
    template <typename T>
    T* Find(const char* name) {
        return window->findChild<T*>(QString::fromLatin1(name));
    }
    QComboBox* List() { return Find<QComboBox>("deviceList"); }
    QTextEdit* Log() { return Find<QTextEdit>("logPane"); }
    QStringList Lines() {
        QStringList lines;
        for (int i = 0; i < List()->count(); ++i) {
            lines << List()->itemText(i);
        }
        return lines;
    }
    // The colour in the middle of the refresh button's icon.
    QColor RefreshColour() {
        const QImage image =
            Find<QPushButton>("refreshButton")->icon().pixmap(QSize(16, 16)).toImage();
        return image.pixelColor(8, 8);
    }
    // Lets due restarts happen and the window handle the events of the watch.
    void Settle(std::chrono::milliseconds time) {
        clock.Advance(time);
        bus.Advance();
        for (int i = 0; i < 5; ++i) {
            QCoreApplication::processEvents();
        }
    }
    // Sends a press and a release as a user would, so a disabled button does not react, unlike
    // with a direct call of its slot. QAbstractButton covers both the push buttons and the check
    // box.
    void Click(const char* name) { QTest::mouseClick(Find<QAbstractButton>(name), Qt::LeftButton); }
    // Waits by running the event loop, which the run itself depends on: the worker hands its
    // window calls to this thread, and they are carried out only while events are processed. A
    // plain sleep here would hold the run up.
    void WaitForRun() { QTRY_VERIFY_WITH_TIMEOUT(!window->UpgradeRunning(), kRunTimeoutMs); }
};

}  // namespace

// Drives the real window through clicks, keys, drops and signals. Qt Test calls each private slot
// as a test, with init before it, and a slot ending in _data supplies the rows for its namesake.
// Each test builds its own Rig, so tests share only process-wide things such as the language and
// the signal handlers. Where a click, key or call blocks in a dialog's or menu's own event loop,
// the test first sets a zero-delay timer, which fires inside that loop and operates the dialog.
class WindowTest : public QObject {
    Q_OBJECT

  private slots:
    // The language is global and a failing check returns from a test before it can set English
    // again. Setting it before each test and each data row keeps one failure from spreading to the
    // next.
    void init() { SetLanguage(Language::English); }

    // Checks the window as constructed, before it is shown: the title, the prompt in the path
    // field, the red notes, the time pane at zero, and the progress bar placed inside the status
    // bar.
    void StartUpState() {
        Rig rig;
        rig.bus.AddChip(Chip(SimMode::Upgrade));
        MainWindow& w = rig.Open();
        QCOMPARE(w.windowTitle(), QStringLiteral("Kestrun V: 1.3.6"));
        QCOMPARE(rig.Find<QLineEdit>("pathField")->text(),
                 QStringLiteral("Please select firmware..."));
        QCOMPARE(ColouredLog(rig.Log()), Coloured({{StringId::Notes, "red"},
                                                   {StringId::Note1, "red"},
                                                   {StringId::Note2, "red"}}));
        QCOMPARE(w.Status()->PaneText(1), QStringLiteral("Time :  00 : 00"));
        QCOMPARE(w.Status()->PaneColour(1), QColor(0, 0, 0));
        QCOMPARE(rig.Find<QProgressBar>("progressBar")->value(), 0);
        QCOMPARE(rig.Find<QProgressBar>("progressBar")->parentWidget(), w.Status());
        QVERIFY(!rig.Find<QCheckBox>("autoUpgradeBox")->isChecked());
        QPushButton* view_notes = rig.Find<QPushButton>("viewNotesButton");
        QVERIFY(view_notes->isHidden() && !view_notes->isEnabled());

        // Tab order: the controls with a tab stop, in template order.
        w.show();
        QVERIFY(QTest::qWaitForWindowActive(&w));
        QCOMPARE(QApplication::focusWidget(), rig.Find<QWidget>("selectFirmwareButton"));
        QStringList order;
        // Each pass notes the control with the focus and then presses Tab on it. Six passes record
        // six names, and the sixth Tab leaves the focus on the seventh stop, the log pane. The
        // notes button does not appear because it is hidden and disabled.
        for (int i = 0; i < 6; ++i) {
            order << QApplication::focusWidget()->objectName();
            QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
        }
        QCOMPARE(order, (QStringList{"selectFirmwareButton", "deviceList", "refreshButton",
                                     "startUpgradeButton", "autoUpgradeBox", "clearButton"}));
        QCOMPARE(QApplication::focusWidget()->objectName(), QStringLiteral("logPane"));
    }

    // The two halves have a Rig each, since the first needs a bus without a chip. The window
    // surveys the bus while it is constructed, so the results can be read right after Open.
    void SurveyShowsWhetherChipsAreListed() {
        {
            Rig rig;
            // A device that is present but is not a chip: it must not be listed, and the status
            // must stay "Disconnected".
            rig.bus.AddKeyboard();
            MainWindow& w = rig.Open();
            QCOMPARE(w.Status()->PaneText(0), QStringLiteral("Disconnected"));
            QCOMPARE(w.Status()->PaneColour(0), QColor(255, 0, 0));
            QCOMPARE(rig.List()->count(), 0);
            QVERIFY(!rig.List()->isEnabled());
            // The icon's colour is tested by range, not exact value: a strong red channel with a
            // weak green one here, and the reverse once a chip is listed.
            QVERIFY(rig.RefreshColour().red() > 150 && rig.RefreshColour().green() < 100);
            QCOMPARE(rig.state.ChipLink.Connected.load(), 0u);
        }
        {
            Rig rig;
            rig.bus.AddChip(Chip(SimMode::Upgrade, 2 * kMiB));
            MainWindow& w = rig.Open();
            QCOMPARE(w.Status()->PaneText(0), QStringLiteral("Connected"));
            QCOMPARE(w.Status()->PaneColour(0), QColor(0, 128, 0));
            // The colon after "Flash" is the full-width one, in the English text as well. An ASCII
            // colon here would make the comparison fail.
            QCOMPARE(rig.Lines(), QStringList{QStringLiteral("Device01 - Flash：2.0 MB")});
            QVERIFY(rig.List()->isEnabled());
            QCOMPARE(rig.List()->currentIndex(), 0);
            QVERIFY(rig.RefreshColour().green() > 100 && rig.RefreshColour().red() < 100);
            QCOMPARE(rig.state.ChipLink.Connected.load(), 1u);

            // The refresh button surveys again; the chip has gone meanwhile.
            rig.bus.Unplug(0);
            rig.Click("refreshButton");
            QCOMPARE(w.Status()->PaneText(0), QStringLiteral("Disconnected"));
            QCOMPARE(rig.List()->count(), 0);
        }
    }

    // The controls forward their events and the bus's arrivals and removals reach the window's
    // thread; what the operator layer does with them is tested with it.
    void ControlsAndHotPlugReachTheOperatorLayer() {
        Rig rig;
        for (int i = 0; i < 3; ++i) {
            rig.bus.AddChip(Chip(SimMode::Upgrade));
        }
        MainWindow& w = rig.Open();
        w.show();
        QVERIFY(QTest::qWaitForWindowActive(&w));
        rig.List()->setFocus();
        QTest::keyClick(rig.List(), Qt::Key_Down);
        QTest::keyClick(rig.List(), Qt::Key_Down);
        QCOMPARE(rig.state.SelectedDevice.load(), 2);

        rig.bus.Unplug(2);  // from this thread, as a bus's own thread would: a queued call
        // The removal reaches the window as a queued call, so the list changes only once events
        // are processed; the check is therefore repeated until it holds. The chip removed was the
        // selected one, and the selection falls to the last remaining line, 1.
        QTRY_COMPARE(rig.List()->count(), 2);
        QCOMPARE(rig.List()->currentIndex(), 1);
        QVERIFY(rig.List()->isEnabled());

        rig.Click("autoUpgradeBox");
        QCOMPARE(ColouredLog(rig.Log()), Coloured({{StringId::AutoUpgradeWarning, "red"}}));
        rig.Click("clearButton");
        QCOMPARE(rig.Log()->toPlainText(), QString());
        rig.Click("refreshButton");
        QCOMPARE(rig.List()->count(), 2);
    }

    // The log pane shows what it is given: a line asked to scroll brings the last line to the
    // bottom, one that is not keeps the place the operator reads.
    void AppendLogScrollsOnlyWhenAsked() {
        Rig rig;
        MainWindow& w = rig.Open();
        w.show();
        QVERIFY(QTest::qWaitForWindowActive(&w));
        QScrollBar* bar = rig.Log()->verticalScrollBar();
        // Enough lines to be taller than the pane. The check that the maximum is above 0 matters:
        // without a scroll range, value and maximum would both be 0 and the comparisons below
        // would prove nothing.
        for (int i = 0; i < 60; ++i) {
            w.AppendLog("line " + std::to_string(i) + "\r\n", kBlack, true);
        }
        QVERIFY(bar->maximum() > 0);
        QCOMPARE(bar->value(), bar->maximum());
        // Stands for an operator who has scrolled back to the top to read.
        bar->setValue(0);
        w.AppendLog("read on\r\n", kBlack, false);
        QCOMPARE(bar->value(), 0);
        w.AppendLog("tail\r\n", kFailureRed, true);
        QCOMPARE(bar->value(), bar->maximum());
        QVERIFY(rig.Log()->toPlainText().endsWith("read on\ntail\n"));
    }

    // One whole upgrade through the controls: load a file, press start, wait, then compare the log
    // with its colours, the progress, the beep, the controls and the chip's flash.
    void FullRunFromTheWindow() {
        QTemporaryDir dir;
        const QString firmware = dir.filePath(QStringLiteral("fw.bin"));
        WriteFirmware(firmware, 0x3000);
        Rig rig;
        rig.bus.AddChip(Chip(SimMode::Upgrade));
        MainWindow& w = rig.Open();
        w.LoadFirmwareFile(firmware);
        QCOMPARE(rig.Find<QLineEdit>("pathField")->text(), firmware);

        rig.Click("startUpgradeButton");
        QVERIFY(w.UpgradeRunning());
        rig.Click("startUpgradeButton");  // ignored while the run goes on
        rig.WaitForRun();

        // The whole log is compared, not parts of it. The start-up notes must be gone, and
        // UpgradeStart must appear once, which also shows that the second press of the start
        // button began nothing.
        QCOMPARE(ColouredLog(rig.Log()), Coloured({
                                             {StringId::UpgradeStart, "black"},
                                             {StringId::CaptionPretreatment, "black"},
                                             {StringId::Done, "black"},
                                             {StringId::CaptionErase, "black"},
                                             {StringId::Done, "black"},
                                             {StringId::CaptionProgram, "black"},
                                             {StringId::Done, "black"},
                                             {StringId::CaptionVerify, "black"},
                                             {StringId::Done, "black"},
                                             {StringId::UpgradeSuccessful, "green"},
                                             {StringId::PowerCycleAdvice, "black"},
                                         }));
        QCOMPARE(rig.Find<QProgressBar>("progressBar")->value(), 100);
        QCOMPARE(w.BeepCount(), 1);
        QVERIFY(!w.ElapsedTimerActive());
        // The notes button is in this list although it is disabled when the window opens: after a
        // run it is enabled with the others.
        for (const char* name :
             {"selectFirmwareButton", "deviceList", "startUpgradeButton", "refreshButton",
              "clearButton", "viewNotesButton", "autoUpgradeBox"}) {
            QVERIFY2(rig.Find<QWidget>(name)->isEnabled(), name);
        }
        QVERIFY(rig.messages.isEmpty());
        // Evidence from the chip rather than from the log: the second code byte of the file, 1 *
        // 13 + 1 = 14, is in flash at its place.
        QCOMPARE(rig.bus.FlashOf(0).at(kCodeOffset + 1), std::uint8_t{14});
    }

    // The dialog offers .bin files only, but a typed .hex name is taken.
    void SelectFirmwareTakesATypedHexName() {
        QTemporaryDir dir;
        std::ofstream(dir.filePath("fw.hex").toStdString())
            << ":0600000002000302000FE4\n:00000001FF\n";
        Rig rig;
        MainWindow& w = rig.Open();
        w.show();
        QVERIFY(QTest::qWaitForWindowActive(&w));
        QString title;
        QStringList filters;
        // Must be set before the click below, because the click returns only when the dialog has
        // closed. For the same reason the lambda may hold references to locals of this test.
        QTimer::singleShot(0, [&] {
            auto* dialog = qobject_cast<QFileDialog*>(QApplication::activeModalWidget());
            QVERIFY(dialog);
            title = dialog->windowTitle();
            filters = dialog->nameFilters();
            // The directory is set first, so that the bare name typed next is looked up in it. The
            // name field is found by the object name it has inside Qt's own file dialog, which a
            // native dialog would not offer.
            dialog->setDirectory(dir.path());
            auto* name = dialog->findChild<QLineEdit*>(QStringLiteral("fileNameEdit"));
            QVERIFY(name);
            name->setText(QStringLiteral("fw.hex"));
            QTest::keyClick(name, Qt::Key_Return);
        });
        rig.Click("selectFirmwareButton");
        QCOMPARE(title, QStringLiteral("Please select firmware..."));
        QCOMPARE(filters, QStringList{QStringLiteral("Firmware (*.bin)")});
        QCOMPARE(rig.Find<QLineEdit>("pathField")->text(), dir.filePath("fw.hex"));
        // The data record carries 6 bytes, and a finished image is 52 bytes longer than its code:
        // 6 + 52 = 58. The other tests use the same 52, for example 0x40 + 52 = 116.
        QCOMPARE(rig.state.Image.ImageLength(), 58u);
        QVERIFY(rig.messages.isEmpty());
    }

    // The first line the pane shows is never cut, whatever the pane's height, the scroll
    // position asked for or the direction of the move; at the end the last line is whole on
    // the pane's bottom line.
    void LogPaneScrollsByWholeLines() {
        Rig rig;
        MainWindow& w = rig.Open();
        w.show();
        QVERIFY(QTest::qWaitForWindowExposed(&w));
        for (int i = 0; i < 40; ++i) {
            // Chinese lines come in another font, with another line height.
            w.AppendLog(i % 3 == 0 ? "第 " + std::to_string(i) + " 行：固件升级\r\n"
                                   : "line " + std::to_string(i) + "\r\n",
                        kBlack, true);
        }
        QTextEdit* log = rig.Log();
        QScrollBar* bar = log->verticalScrollBar();
        // Whether a line lies across the pane's top edge.
        const auto top_line_cut = [log, bar] {
            const qreal top = bar->value();
            for (QTextBlock b = log->document()->begin(); b.isValid(); b = b.next()) {
                const QTextLayout* layout = b.layout();
                for (int i = 0; i < layout->lineCount(); ++i) {
                    // A line's y counts from its own block's layout, so the layout's position has
                    // to be added to get document coordinates.
                    const qreal y = layout->position().y() + layout->lineAt(i).y();
                    if (y < top - 0.5 && y + layout->lineAt(i).height() > top + 0.5) {
                        return true;
                    }
                }
            }
            return false;
        };
        const QSize initial = w.size();
        // Grows the window by 0, 5, 10, 15 and 20 pixels, so that the pane's height is tried at
        // several remainders of the line height and not only at the one it opens with.
        for (int grow = 0; grow < 24; grow += 5) {
            w.resize(initial + QSize(0, grow));
            QTRY_COMPARE(w.size(), initial + QSize(0, grow));
            bar->setValue(bar->maximum());
            QVERIFY2(!top_line_cut(), qPrintable(QString::number(grow)));
            // The rectangle of a cursor in the last block, in viewport coordinates. Each appended
            // text ends in a break, so this block is the empty one after the last text. It must
            // lie fully inside the pane and no more than two of its heights above the bottom edge,
            // so the end is not pushed up too far either.
            const QRect last = log->cursorRect(QTextCursor(log->document()->lastBlock()));
            QVERIFY(last.bottom() < log->viewport()->height());
            QVERIFY(log->viewport()->height() - last.bottom() <= 2 * last.height());
            // Positions in pixels, mostly in the middle of a line. The first jumps back from the
            // end, the values up to 60 move down and the rest move up, so both directions of
            // rounding are exercised.
            for (const int asked : {0, 1, 7, 19, 33, 60, 55, 31, 3, 2}) {
                const int before = bar->value();
                bar->setValue(asked);
                QVERIFY2(!top_line_cut(), qPrintable(QString::number(asked)));
                // A move goes at least as far as asked.
                QVERIFY(asked >= before ? bar->value() >= asked : bar->value() <= asked);
            }
            // A step shorter than a line still moves on by one.
            const int before = bar->value();
            bar->setSingleStep(1);
            bar->triggerAction(QAbstractSlider::SliderSingleStepAdd);
            QVERIFY(bar->value() > before);
            QVERIFY(!top_line_cut());
        }
    }

    // The status bar, its panes and the progress bar keep the system's colours; the window
    // around them is white.
    void StatusBarKeepsTheSystemColours() {
        Rig rig;
        MainWindow& w = rig.Open();
        w.show();
        QVERIFY(QTest::qWaitForWindowExposed(&w));
        // The palette Qt gives this kind of widget by default, as opposed to the one the widget
        // actually carries. Comparing the two shows whether the window's white has been passed
        // down to it.
        const QColor system = QApplication::palette(w.Status()).color(QPalette::Window);
        // If the system colour were white itself, the checks below could not tell the two apart,
        // so the test fails here with a reason instead of passing without meaning.
        QVERIFY2(system != QColor(Qt::white), "needs a system colour other than white");
        QCOMPARE(w.Status()->palette().color(QPalette::Window), system);
        QCOMPARE(rig.Find<QProgressBar>("progressBar")->palette().color(QPalette::Window), system);
        QCOMPARE(
            rig.Find<QPushButton>("refreshButton")->palette().color(QPalette::Window),
            QApplication::palette(rig.Find<QPushButton>("refreshButton")).color(QPalette::Window));
        // As drawn: the right end of pane 0 (no text there), and the window above the log.
        const QImage image = w.grab().toImage();
        // PaneRect is relative to the status bar and the picture is of the whole window, so the
        // rectangle is moved by the bar's position before a pixel is read.
        const QRect pane = w.Status()->PaneRect(0).translated(w.Status()->pos());
        QCOMPARE(image.pixelColor(pane.right() - 2, pane.center().y()), system);
        QCOMPARE(image.pixelColor(2, 2), QColor(Qt::white));
        QCOMPARE(w.Status()->PaneColour(0), QColor(255, 0, 0));  // its own text colour stays
    }

    void RefreshButtonAndDeviceLinesExplainThemselves() {
        Rig rig;
        rig.bus.AddChip(Chip(SimMode::Upgrade));
        rig.bus.AddChip(Chip(SimMode::Upgrade));
        rig.Open();
        QPushButton* refresh = rig.Find<QPushButton>("refreshButton");
        QCOMPARE(refresh->accessibleName(), QStringLiteral("Refresh the chip list"));
        QVERIFY(!refresh->toolTip().isEmpty());
        for (int line = 0; line < 2; ++line) {
            QCOMPARE(rig.List()->itemData(line, Qt::ToolTipRole).toString(),
                     QStringLiteral("Path: %1\nUSB port: sim-%2")
                         .arg(Q(rig.bus.PathOf(line)))
                         .arg(line + 1));
        }
        // The closed list shows its current line's.
        QCOMPARE(rig.List()->toolTip(), rig.List()->itemData(0, Qt::ToolTipRole).toString());
        // Changing the selection must also replace the tooltip of the closed list, or it would go
        // on describing the chip chosen before.
        rig.List()->setCurrentIndex(1);
        QCOMPARE(rig.List()->toolTip(), rig.List()->itemData(1, Qt::ToolTipRole).toString());

        SetLanguage(Language::Chinese);
        QCOMPARE(Q(DeviceToolTip("/dev/hidraw3", "")),
                 QStringLiteral("路径：/dev/hidraw3\nUSB 端口：未知"));
        SetLanguage(Language::English);
    }

    // A single .bin or .hex file dropped anywhere on the window loads as Select Firmware does;
    // other drops are refused, and every drop during a run.
    void DroppedFirmwareLoads_data() {
        QTest::addColumn<QStringList>("files");
        QTest::addColumn<QString>("target");  // the widget under the pointer
        QTest::addColumn<bool>("taken");
        QTest::newRow("bin on the log") << QStringList{"fw.bin"} << "logPane" << true;
        // The extension is matched without regard to case. The file itself is created as FW.HEX,
        // so it is also found on a file system that tells the cases apart.
        QTest::newRow("HEX on the path") << QStringList{"FW.HEX"} << "pathField" << true;
        QTest::newRow("bin on the window") << QStringList{"fw.bin"} << "mainWindow" << true;
        QTest::newRow("text file") << QStringList{"notes.txt"} << "logPane" << false;
        // Both files would load alone; it is the number of files that gets the drop refused.
        QTest::newRow("two files") << QStringList{"fw.bin", "FW.HEX"} << "logPane" << false;
    }
    void DroppedFirmwareLoads() {
        QFETCH(QStringList, files);
        QFETCH(QString, target);
        QFETCH(bool, taken);
        QTemporaryDir dir;
        WriteFirmware(dir.filePath("fw.bin"), 0x40);
        std::ofstream(dir.filePath("FW.HEX").toStdString())
            << ":0600000002000302000FE4\n:00000001FF\n";
        std::ofstream(dir.filePath("notes.txt").toStdString()) << "notes\n";
        Rig rig;
        MainWindow& w = rig.Open();
        w.show();
        QVERIFY(QTest::qWaitForWindowExposed(&w));
        // A search from the window covers its children only and would not find the window itself,
        // so the name "mainWindow" is handled apart.
        QWidget* under = target == "mainWindow" ? &w : rig.Find<QWidget>(qPrintable(target));
        if (auto* area = qobject_cast<QAbstractScrollArea*>(under)) {
            // In a scroll area such as the log, pointer and drag events go to the viewport, the
            // widget really under the pointer, and not to the area around it.
            under = area->viewport();
        }
        QMimeData data;
        QList<QUrl> urls;
        for (const QString& file : files) {
            urls << QUrl::fromLocalFile(dir.filePath(file));
        }
        data.setUrls(urls);
        // The enter event has to come before the drop, as in a real drag, where only a widget that
        // accepted the drag is given the drop. Both events point to the same data object, which
        // must therefore outlive them.
        QDragEnterEvent enter(QPoint(5, 5), Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
        QApplication::sendEvent(under, &enter);
        QCOMPARE(enter.isAccepted(), taken);
        QDropEvent drop(QPointF(5, 5), Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
        QApplication::sendEvent(under, &drop);
        QCoreApplication::processEvents();
        // A refused drop must leave no trace: the path field keeps its prompt, the image stays
        // empty and no message appears. A drop that was taken shows the full path of its one file.
        QCOMPARE(rig.Find<QLineEdit>("pathField")->text(),
                 taken ? dir.filePath(files.front()) : QStringLiteral("Please select firmware..."));
        QCOMPARE(rig.state.Image.ImageLength() > 0, taken);
        QVERIFY(rig.messages.isEmpty());
    }

    // A firmware file whose name is not UTF-8 (a name from a stick written elsewhere) opens
    // from the command line and dropped on the window: the name's bytes reach the file system
    // as they are.
    void FirmwareNamesThatAreNotUtf8Open() {
        QTemporaryDir dir;
        // Not valid UTF-8: B9 could only continue a character that nothing here has begun, and FE
        // never occurs in UTF-8. A detour through a QString that assumes UTF-8 would not give
        // these bytes back.
        const std::string name = "fw\xB9\xCC\xBC\xFE.bin";
        // The path is put together from bytes, with only the directory coming from a QString, so
        // the name is never converted.
        const std::string path = QFile::encodeName(dir.path()).toStdString() + "/" + name;
        WriteFirmware(QStringLiteral("%1/fw.bin").arg(dir.path()), 0x40);
        // WriteFirmware takes a QString, which is not a sure carrier for this name. The file is
        // therefore written under a plain name and then renamed through the C library, which takes
        // the bytes as they are.
        QVERIFY(::rename(QFile::encodeName(dir.filePath("fw.bin")).constData(), path.c_str()) == 0);

        std::string error;
        const std::optional<AppOptions> options = ParseAppOptions({"--sim", path}, error);
        QVERIFY(options && options->File);
        QCOMPARE(*options->File, path);
        {
            Rig rig;
            rig.Open(*options->File);
            QTRY_COMPARE(rig.state.Image.ImageLength(), 0x40u + 52);
            QVERIFY(rig.messages.isEmpty());
        }

        Rig rig;
        MainWindow& w = rig.Open();
        w.show();
        QVERIFY(QTest::qWaitForWindowExposed(&w));
        QMimeData data;
        // A file URL carries the name with its bytes percent-encoded, B9 as %B9 for example. The
        // slashes are exempted so that the path keeps its parts.
        data.setUrls({QUrl::fromEncoded(QByteArray("file://") +
                                        QByteArray::fromStdString(path).toPercentEncoding("/"))});
        QDragEnterEvent enter(QPoint(5, 5), Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
        QApplication::sendEvent(&w, &enter);
        QVERIFY(enter.isAccepted());
        QDropEvent drop(QPointF(5, 5), Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
        QApplication::sendEvent(&w, &drop);
        QTRY_COMPARE(rig.state.Image.ImageLength(), 0x40u + 52);
        QVERIFY(rig.messages.isEmpty());
    }

    // kestrun --job FILE: the path field names the job and its firmware; Select Firmware opens
    // no file dialog and a dropped file is not taken, each with the job's message.
    void AJobRefusesSelectFirmwareAndADrop() {
        QTemporaryDir dir;
        QVERIFY(QDir(dir.path()).mkpath(QStringLiteral("fw")));
        WriteFirmware(dir.filePath("fw/fw.bin"), 0x40);
        WriteFirmware(dir.filePath("other.bin"), 0x80);
        Job job;
        job.name = "line";
        QFile firmware(dir.filePath("fw/fw.bin"));
        QVERIFY(firmware.open(QIODevice::ReadOnly));
        const QByteArray bytes = firmware.readAll();
        // The job records the firmware's path, size and SHA-256, all taken from the file just
        // written, so that job and file agree. The path is relative: the check on the path field
        // below expects it to be found beside the job file.
        job.firmware = {"fw/fw.bin", static_cast<std::uint64_t>(bytes.size()),
                        Sha256Hex(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()),
                                            static_cast<std::size_t>(bytes.size())))};
        job.chips = {{{0xA7, 0x13, 0x0A}}, 0};
        std::ofstream(dir.filePath("line.kjob").toStdString()) << JobText(job);

        std::string error;
        const std::optional<AppOptions> options =
            ParseAppOptions({"--sim", "--job", dir.filePath("line.kjob").toStdString()}, error);
        // The --job option fills two fields: the job itself and the firmware file it names. The
        // window is opened with the second and told of the first.
        QVERIFY2(options && options->RunJob && options->File, error.c_str());
        Rig rig;
        MainWindow& w = rig.Open(*options->File);
        // The job has to be set before events are processed: the firmware given to Open loads only
        // then, and the path field must already name the job when it does.
        w.Op().SetJob(*options->RunJob);
        w.show();
        QVERIFY(QTest::qWaitForWindowExposed(&w));
        QTRY_COMPARE(rig.state.Image.ImageLength(), 0x40u + 52);
        QCOMPARE(rig.Find<QLineEdit>("pathField")->text(),
                 QStringLiteral("Job line: ") + dir.filePath("fw/fw.bin"));

        bool dialog = false;
        // If a file dialog opened after all, the click below would wait in it; this notes the
        // dialog and closes it so that the test can go on and report it. If none opens, the timer
        // fires during a later wait and finds nothing to do.
        QTimer::singleShot(0, [&] {
            if (auto* box = qobject_cast<QFileDialog*>(QApplication::activeModalWidget())) {
                dialog = true;
                box->reject();
            }
        });
        rig.Click("selectFirmwareButton");
        QVERIFY(!dialog);
        QMimeData data;
        data.setUrls({QUrl::fromLocalFile(dir.filePath("other.bin"))});
        QDragEnterEvent enter(QPoint(5, 5), Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
        QApplication::sendEvent(&w, &enter);
        QDropEvent drop(QPointF(5, 5), Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
        QApplication::sendEvent(&w, &drop);
        const QString refusal = QStringLiteral(
            "The job line fixes the firmware: no other file can be chosen while it is loaded.");
        // Exactly two messages, one for the click and one for the drop. The check is repeated
        // because a message may come only once events have been processed.
        QTRY_COMPARE(rig.messages, (QStringList{refusal, refusal}));
        QCOMPARE(rig.state.Image.ImageLength(), 0x40u + 52);
    }

    // A file named on the command line loads once the window serves its events, after the
    // first survey; what the loading does is tested with the operator layer.
    void FirmwareFileAtStart() {
        QTemporaryDir dir;
        WriteFirmware(dir.filePath("fw.bin"), 0x40);
        Rig rig;
        rig.bus.AddChip(Chip(SimMode::Upgrade));
        // Given relative to the current directory, as on a command line. The path field is
        // expected to show the absolute path.
        const QString relative = QDir::current().relativeFilePath(dir.filePath("fw.bin"));
        rig.Open(relative.toStdString());
        // Right after Open the chip is already listed but no image is loaded, which proves the
        // order: first the survey in the constructor, then the file once events are served.
        QCOMPARE(rig.state.Image.ImageLength(), 0u);
        QCOMPARE(rig.Lines().size(), 1);
        QTRY_COMPARE(rig.Find<QLineEdit>("pathField")->text(), dir.filePath("fw.bin"));
        QCOMPARE(rig.state.Image.ImageLength(), 0x40u + 52);
        QVERIFY(rig.messages.isEmpty());
    }

    void NoFirmwareIsTakenDuringARun() {
        QTemporaryDir dir;
        WriteFirmware(dir.filePath("fw.bin"), 0x100);
        WriteFirmware(dir.filePath("other.bin"), 0x200);
        Rig rig;
        rig.bus.AddChip(Chip(SimMode::Updater));
        MainWindow& w = rig.Open();
        w.LoadFirmwareFile(dir.filePath("fw.bin"));
        // From here to WaitForRun this test runs no event loop, and the worker needs this thread
        // for its window calls. The run therefore cannot finish early, and both refusals are
        // checked while it is surely going on.
        QCOMPARE(w.StartUpgrade(), StartResult::Started);
        QMimeData data;
        data.setUrls({QUrl::fromLocalFile(dir.filePath("other.bin"))});
        QDragEnterEvent enter(QPoint(5, 5), Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
        QApplication::sendEvent(&w, &enter);
        QVERIFY(!enter.isAccepted());
        // Refused by its return value and without disturbing the loaded image: after the run the
        // path and the length are still those of fw.bin, 0x100 + 52.
        QVERIFY(!w.LoadFirmwareFile(dir.filePath("other.bin")));
        rig.WaitForRun();
        QCOMPARE(rig.Find<QLineEdit>("pathField")->text(), dir.filePath("fw.bin"));
        QCOMPARE(rig.state.Image.ImageLength(), 0x100u + 52);
        // Once the run has ended the file is taken.
        QTRY_VERIFY(w.LoadFirmwareFile(dir.filePath("other.bin")));
        QCOMPARE(rig.state.Image.ImageLength(), 0x200u + 52);
    }

    // The log's context menu saves the log as UTF-8 plain text; a file that cannot be written
    // is named in a message and nothing else changes.
    void SaveLogFromTheContextMenu() {
        QTemporaryDir dir;
        Rig rig;
        MainWindow& w = rig.Open();
        w.show();
        QVERIFY(QTest::qWaitForWindowActive(&w));
        // Removes the start-up notes, so that the saved file can be compared whole with the three
        // texts appended next.
        w.Op().OnClear();
        w.AppendLog("Erase ... ", kBlack, true);
        // The text before had no line break, so this one continues its line in another colour. The
        // saved file must show "Erase ... [FAIL]" as one line, without any trace of the colours.
        w.AppendLog("[FAIL]\r\n", kFailureRed, true);
        // Non-ASCII characters show the encoding of the saved file, and <&> would come out changed
        // if the text were treated as HTML on its way.
        w.AppendLog("设备01 <&>\r\n", kBlack, true);
        QStringList entries;
        QString title;
        // Two nested waits are served by two timers. This one fires while the context menu is
        // open; the one set inside it fires while the save dialog is open. Each is set before the
        // step that blocks.
        QTimer::singleShot(0, [&] {
            auto* menu = qobject_cast<QMenu*>(QApplication::activePopupWidget());
            QVERIFY(menu);
            QAction* save = nullptr;
            for (QAction* action : menu->actions()) {
                entries << action->text();
                if (action->text() == QStringLiteral("Save log…")) {
                    save = action;
                }
            }
            QVERIFY(save);
            QTimer::singleShot(0, [&] {
                auto* dialog = qobject_cast<QFileDialog*>(QApplication::activeModalWidget());
                QVERIFY(dialog);
                title = dialog->windowTitle();
                dialog->setDirectory(dir.path());
                auto* name = dialog->findChild<QLineEdit*>(QStringLiteral("fileNameEdit"));
                QVERIFY(name);
                name->setText(QStringLiteral("log.txt"));
                QTest::keyClick(name, Qt::Key_Return);
            });
            // The menu is closed first and its entry triggered afterwards, as when a user picks
            // it. The trigger waits in the dialog, so the inner timer must already be set by then.
            menu->close();
            save->trigger();
        });
        QWidget* viewport = rig.Log()->viewport();
        QContextMenuEvent event(QContextMenuEvent::Mouse, QPoint(5, 5),
                                viewport->mapToGlobal(QPoint(5, 5)));
        QApplication::sendEvent(viewport, &event);
        QVERIFY(entries.contains(QStringLiteral("Save log…")));
        QCOMPARE(title, QStringLiteral("Save log"));
        QFile saved(dir.filePath("log.txt"));
        QVERIFY(saved.open(QIODevice::ReadOnly));
        // Compared as bytes: UTF-8 text with a single \n at each line end, although the lines were
        // appended with \r\n.
        QCOMPARE(saved.readAll(), QByteArray("Erase ... [FAIL]\n设备01 <&>\n"));
        QVERIFY(rig.messages.isEmpty());

        // A directory cannot be written as a file.
        QVERIFY(!w.SaveLogTo(dir.path()));
        QCOMPARE(rig.messages.size(), 1);
        // The message starts with the path that failed; what follows the line break is not
        // compared.
        QVERIFY(rig.messages[0].startsWith("The log could not be saved to " + dir.path() + ":\n"));
    }

    // Under Chinese, Qt's own texts are Chinese too: the log's context menu, message-box
    // buttons, and the new entry in the window's own words.
    void QtTextsFollowTheLanguage() {
        SetLanguage(Language::Chinese);
        QTranslator translator;
        // Installed before the button box and the window are created, because Qt looks its texts
        // up when it sets them.
        QVERIFY(InstallQtTranslations(Language::Chinese, translator));
        QDialogButtonBox buttons(QDialogButtonBox::Ok | QDialogButtonBox::Cancel);
        QCOMPARE(buttons.button(QDialogButtonBox::Ok)->text(), QStringLiteral("确定"));
        QCOMPARE(buttons.button(QDialogButtonBox::Cancel)->text(), QStringLiteral("取消"));
        Rig rig;
        MainWindow& w = rig.Open();
        w.show();
        QVERIFY(QTest::qWaitForWindowActive(&w));
        QStringList entries;
        QTimer::singleShot(0, [&] {
            if (auto* menu = qobject_cast<QMenu*>(QApplication::activePopupWidget())) {
                for (QAction* action : menu->actions()) {
                    entries << action->text();
                }
                menu->close();
            }
        });
        QWidget* viewport = rig.Log()->viewport();
        QContextMenuEvent event(QContextMenuEvent::Mouse, QPoint(5, 5),
                                viewport->mapToGlobal(QPoint(5, 5)));
        QApplication::sendEvent(viewport, &event);
        // The Select All entry may carry its shortcut after a tab, so the pattern accepts the word
        // alone or followed by a tab and more text. The window's own entry has no such suffix and
        // is compared exactly.
        QVERIFY2(entries.indexOf(QRegularExpression(QStringLiteral("^全选(\t.*)?$"))) >= 0,
                 qPrintable(entries.join('|')));
        QVERIFY(entries.contains(QStringLiteral("保存日志…")));
        QCoreApplication::removeTranslator(&translator);
        SetLanguage(Language::English);

        // English needs no translation.
        QTranslator english;
        // For English the call reports success although it loads nothing, so a caller need not
        // treat the language as a special case.
        QVERIFY(InstallQtTranslations(Language::English, english));
        QVERIFY(english.isEmpty());
    }

    // The signals that end a program by default close the window as its close box does:
    // during a run it stays until the run has ended. Afterwards they are handled as before.
    void TerminationSignalsReachTheCloseGuard_data() {
        QTest::addColumn<int>("signal");
        QTest::newRow("SIGINT") << SIGINT;
        QTest::newRow("SIGQUIT") << SIGQUIT;
        QTest::newRow("SIGHUP") << SIGHUP;
        QTest::newRow("SIGTERM") << SIGTERM;
    }
    void TerminationSignalsReachTheCloseGuard() {
        QFETCH(int, signal);
        QTemporaryDir dir;
        WriteFirmware(dir.filePath("fw.bin"), 0x100);
        Rig rig;
        rig.bus.AddChip(Chip(SimMode::Updater));
        MainWindow& w = rig.Open();
        w.show();
        QVERIFY(QTest::qWaitForWindowExposed(&w));
        struct sigaction before = {};
        // With no new action given, sigaction only reads the present one; it is compared with the
        // one in force after the scope below has ended.
        QCOMPARE(sigaction(signal, nullptr, &before), 0);
        {
            const CloseSignals close_signals(&w);
            QVERIFY(close_signals.Active());
            w.LoadFirmwareFile(dir.filePath("fw.bin"));
            QCOMPARE(w.StartUpgrade(), StartResult::Started);
            // The signal is delivered before raise returns, but the window reacts from its event
            // loop, so its message is waited for. The run is still going on at this point, and the
            // window must explain itself and stay visible.
            QCOMPARE(::raise(signal), 0);
            QTRY_COMPARE(rig.messages.size(), 1);
            QVERIFY(rig.messages[0].contains("upgrade is in progress"));
            QVERIFY(w.isVisible());
            // Nobody asks a second time: the close held back by the run is carried out by the
            // window itself once the run has ended. The log must then show that the upgrade was
            // completed and not cut short.
            QTRY_VERIFY_WITH_TIMEOUT(!w.isVisible(), kRunTimeoutMs);
            w.WaitForRun();
            QVERIFY(rig.Log()->toPlainText().contains(LogLine(StringId::UpgradeSuccessful)));

            // Without a run the window closes at once.
            w.show();
            QVERIFY(QTest::qWaitForWindowExposed(&w));
            QCOMPARE(::raise(signal), 0);
            QTRY_VERIFY(!w.isVisible());
            // Still the one message from the first signal: a close without a run needs no
            // explanation.
            QCOMPARE(rig.messages.size(), 1);
        }
        struct sigaction now = {};
        QCOMPARE(sigaction(signal, nullptr, &now), 0);
        // The CloseSignals object went out of scope above and must have put the former handler
        // back; otherwise later signals would still be directed at a window that is gone.
        QVERIFY(now.sa_handler == before.sa_handler);
    }

    // A stop while a box waits for the operator, no run going on: the box goes with the window,
    // which would otherwise stay until the box was answered.
    void AStopClosesAnOpenBoxWithTheWindow() {
        Rig rig;
        MainWindow& w = rig.Open();
        // With an empty sink the window shows its real message boxes, which wait for an answer;
        // that waiting is what this test is about.
        w.SetMessageSink({});
        w.show();
        QVERIFY(QTest::qWaitForWindowExposed(&w));
        const CloseSignals close_signals(&w);
        bool box_shown = false;
        // Fires in the event loop of the message box opened below, so the signal arrives while the
        // box is up. The box is looked for first, to prove that there was one to close.
        QTimer::singleShot(0, [&] {
            box_shown = w.findChild<QMessageBox*>("messageBox") != nullptr;
            ::raise(SIGTERM);
        });
        // Had the box stayed, it is answered here so that the test can tell.
        bool box_stayed = false;
        QTimer answer;
        answer.setSingleShot(true);
        connect(&answer, &QTimer::timeout, [&] {
            if (QWidget* box = QApplication::activeModalWidget()) {
                box_stayed = true;
                box->close();
            }
        });
        answer.start(5000);
        // Loading a file that does not exist brings up the box, and the call returns only when the
        // box has gone. What the two timers noted can therefore be checked right after it.
        w.LoadFirmwareFile(QStringLiteral("/nonexistent/fw.bin"));  // its message box
        QVERIFY(box_shown);
        QVERIFY(!box_stayed);
        QVERIFY(!w.isVisible());
    }

    void WindowCannotShrinkAndControlsFollowItsSize() {
        Rig rig;
        MainWindow& w = rig.Open();
        w.show();
        QVERIFY(QTest::qWaitForWindowExposed(&w));
        const QSize initial = w.InitialSize();
        QCOMPARE(w.minimumSize(), initial);
        QCOMPARE(w.size(), initial);
        // Asks for less than the minimum; the window must keep its initial size.
        w.resize(initial - QSize(50, 50));
        QCOMPARE(w.size(), initial);

        struct Before {
            const char* name;
            QRect rect;
        };
        std::vector<Before> before;
        for (const char* name : {"pathField", "selectFirmwareButton", "deviceList", "refreshButton",
                                 "autoUpgradeBox", "clearButton", "logPane", "chipListLabel"}) {
            // The positions at the initial size, taken once the window is on screen; each check
            // after the resize is made against them.
            before.push_back({name, rig.Find<QWidget>(name)->geometry()});
        }
        const int pane0 = w.Status()->PaneRect(0).width();
        w.resize(initial + QSize(100, 40));
        QTRY_COMPARE(w.size(), initial + QSize(100, 40));
        auto now = [&](const char* name) { return rig.Find<QWidget>(name)->geometry(); };
        auto was = [&](const char* name) {
            for (const Before& b : before) {
                if (QLatin1String(b.name) == QLatin1String(name)) {
                    return b.rect;
                }
            }
            // A name that was not recorded gives an empty rectangle, so a misspelt name makes the
            // comparison fail instead of passing unnoticed.
            return QRect();
        };
        // The window has grown by 100 x 40. adjusted() moves only the right and bottom edges here,
        // meaning the control stretches; translated() means it keeps its size and moves with the
        // right edge. The log is the one control that takes the extra height.
        QCOMPARE(now("pathField"), was("pathField").adjusted(0, 0, 100, 0));
        QCOMPARE(now("deviceList"), was("deviceList").adjusted(0, 0, 100, 0));
        QCOMPARE(now("selectFirmwareButton"), was("selectFirmwareButton").translated(100, 0));
        QCOMPARE(now("refreshButton"), was("refreshButton").translated(100, 0));
        QCOMPARE(now("autoUpgradeBox"), was("autoUpgradeBox").translated(100, 0));
        QCOMPARE(now("logPane"), was("logPane").adjusted(0, 0, 100, 40));
        QCOMPARE(now("clearButton"), was("clearButton"));
        QCOMPARE(now("chipListLabel"), was("chipListLabel"));

        // The status bar spans the bottom; panes 0 and 1 keep their width, the progress bar
        // takes the rest.
        const QRect bar = w.Status()->geometry();
        // QRect's bottom() is the last row inside the rectangle, hence height() - 1 for a bar that
        // touches the window's lower edge.
        QCOMPARE(bar.bottom(), w.height() - 1);
        QCOMPARE(bar.width(), w.width());
        QTRY_COMPARE(w.Status()->PaneRect(0).width(), pane0);
        QVERIFY(w.Status()->PaneRect(2).left() > w.Status()->PaneRect(1).right());
        // The last pane must end near the right edge; 40 pixels are allowed for whatever stands at
        // the bar's end.
        QVERIFY(w.Status()->PaneRect(2).right() > bar.width() - 40);
    }

    void EscapeAndEnterEndTheWindow() {
        Rig rig;
        rig.bus.AddChip(Chip(SimMode::Upgrade));
        MainWindow& w = rig.Open();
        w.show();
        QVERIFY(QTest::qWaitForWindowActive(&w));
        // Enter on a button belongs to the button: the log is cleared and the window stays. On the
        // controls in the loop below, the same key ends the window.
        QTest::keyClick(rig.Find<QWidget>("clearButton"), Qt::Key_Return);  // presses Clear
        QVERIFY(w.isVisible());
        QCOMPARE(rig.Log()->toPlainText(), QString());

        for (const char* focus : {"deviceList", "autoUpgradeBox", "logPane"}) {
            // The key closes the window in each round, so it has to be shown and made active again
            // before the next control can take the focus.
            w.show();
            QVERIFY(QTest::qWaitForWindowActive(&w));
            rig.Find<QWidget>(focus)->setFocus();
            QTest::keyClick(rig.Find<QWidget>(focus), Qt::Key_Return);
            QVERIFY2(!w.isVisible(), focus);
            QCOMPARE(w.result(), int(QDialog::Accepted));
        }
        w.show();
        QVERIFY(QTest::qWaitForWindowActive(&w));
        QTest::keyClick(rig.List(), Qt::Key_Escape);
        QVERIFY(!w.isVisible());
        QCOMPARE(w.result(), int(QDialog::Rejected));
    }

    void ClosingDuringARunWaitsForItsEnd() {
        QTemporaryDir dir;
        WriteFirmware(dir.filePath("fw.bin"), 0x100);
        Rig rig;
        rig.bus.AddChip(Chip(SimMode::Updater));
        MainWindow& w = rig.Open();
        w.show();
        QVERIFY(QTest::qWaitForWindowExposed(&w));
        w.LoadFirmwareFile(dir.filePath("fw.bin"));
        QCOMPARE(w.StartUpgrade(), StartResult::Started);
        // The worker waits for this thread to carry out its first window call.
        QVERIFY(!w.close());
        QVERIFY(w.isVisible());
        QCOMPARE(rig.messages.size(), 1);
        QVERIFY(rig.messages[0].contains("upgrade is in progress"));
        QTRY_VERIFY_WITH_TIMEOUT(!w.isVisible(), kRunTimeoutMs);
        w.WaitForRun();
        QVERIFY(rig.Log()->toPlainText().contains(LogLine(StringId::UpgradeSuccessful)));
    }

    // The real close notice, shown over the window during a run, and the window destroyed
    // while it is up: the window waits for the run, which completes.
    void TheWindowGoesDuringARunWithItsCloseNoticeUp() {
        QTemporaryDir dir;
        WriteFirmware(dir.filePath("fw.bin"), 0x100);
        Rig rig;
        rig.bus.AddChip(Chip(SimMode::Updater));
        MainWindow& w = rig.Open();
        w.SetMessageSink({});
        w.show();
        QVERIFY(QTest::qWaitForWindowExposed(&w));
        w.LoadFirmwareFile(dir.filePath("fw.bin"));
        QCOMPARE(w.StartUpgrade(), StartResult::Started);
        const CloseSignals close_signals(&w);
        QCOMPARE(::raise(SIGINT), 0);
        // The notice is shown from the event loop after the signal, so it is waited for. It must
        // not stop the run, which the check after next confirms.
        QTRY_VERIFY(rig.Find<QMessageBox>("closeNotice") != nullptr);
        QVERIFY(rig.Find<QMessageBox>("closeNotice")->isVisible());
        QVERIFY(w.UpgradeRunning());
        // Destroys the window with the notice open and the run unfinished. The destructor has to
        // see the run through, since the worker still calls into the window; w must not be used
        // from here on.
        rig.window.reset();
        // Written only if the run went on: the code byte 14 is in the flash although the window
        // that started the upgrade is gone.
        QCOMPARE(rig.bus.FlashOf(0).at(kCodeOffset + 1), std::uint8_t{14});
    }

    void AboutBoxOnF1ShowsTheName() {
        Rig rig;
        MainWindow& w = rig.Open();
        w.show();
        QVERIFY(QTest::qWaitForWindowActive(&w));
        QString name;
        // Fires while the About box waits modally, inside the key press below. It reads the name
        // and closes the box, which lets the key press return.
        QTimer::singleShot(0, [&] {
            if (QWidget* about = QApplication::activeModalWidget()) {
                name = about->findChild<QLabel*>("aboutName")->text();
                about->close();
            }
        });
        QTest::keyClick(&w, Qt::Key_F1);
        QCOMPARE(name, QStringLiteral("Kestrun V: 1.3.6"));
    }

    // The About box's lines fit where they stand, in both languages: wrapped to their width,
    // they need no more height than they have, so nothing of them is cut off.
    void AboutBoxLinesFitInBothLanguages() {
        for (Language language : {Language::English, Language::Chinese}) {
            SetLanguage(language);
            AboutDialog about(nullptr);
            for (const auto& [name, id] : {std::pair{"aboutName", StringId::AppTitle},
                                           std::pair{"aboutLine", StringId::AboutLine}}) {
                const QLabel* label = about.findChild<QLabel*>(name);
                QVERIFY(label != nullptr);
                QCOMPARE(label->text(), Q(Text(id)));
                const QRect room = label->contentsRect();
                // Measures the text wrapped to the label's real width but with ten times its
                // height to spare, so a text that needs more lines than there is room for shows up
                // as too tall. One word too long to wrap shows up as too wide.
                const QRect needed = label->fontMetrics().boundingRect(
                    QRect(0, 0, room.width(), 10 * room.height()), Qt::TextWordWrap, label->text());
                QVERIFY2(needed.width() <= room.width() && needed.height() <= room.height(),
                         qPrintable(QStringLiteral("%1: %2 x %3 needed, %4 x %5 there")
                                        .arg(Q(Text(id)))
                                        .arg(needed.width())
                                        .arg(needed.height())
                                        .arg(room.width())
                                        .arg(room.height())));
            }
        }
        SetLanguage(Language::English);
    }

    void ChineseTexts() {
        // Set before the window is opened, so that its controls, panes and device lines are all
        // made in Chinese.
        SetLanguage(Language::Chinese);
        Rig rig;
        rig.bus.AddChip(Chip(SimMode::Upgrade));
        MainWindow& w = rig.Open();
        QCOMPARE(w.windowTitle(), QStringLiteral("Kestrun 版本：1.3.6"));
        QCOMPARE(rig.Find<QPushButton>("selectFirmwareButton")->text(), QStringLiteral("选择固件"));
        QCOMPARE(rig.Find<QPushButton>("startUpgradeButton")->text(), QStringLiteral("开始升级"));
        QCOMPARE(rig.Find<QCheckBox>("autoUpgradeBox")->text(), QStringLiteral("  连接后自动升级"));
        QCOMPARE(rig.Find<QLabel>("chipListLabel")->text(), QStringLiteral("设备列表："));
        QCOMPARE(rig.Find<QLineEdit>("pathField")->text(), QStringLiteral("选择固件"));
        QVERIFY(rig.Log()->toPlainText().startsWith(QStringLiteral("说明：\n")));
        QCOMPARE(w.Status()->PaneText(0), QStringLiteral("设备已连接"));
        QCOMPARE(w.Status()->PaneText(1), QStringLiteral("用时 :  00 : 00"));
        QCOMPARE(rig.Lines(), QStringList{QStringLiteral("设备01 - Flash：2.0 MB")});
        // No firmware has been chosen, so starting must give a message and no run. The same click
        // shows that messages are translated too.
        rig.Click("startUpgradeButton");
        QCOMPARE(rig.messages, QStringList{QStringLiteral("请选择固件后再重试！")});
        SetLanguage(Language::English);
    }

    void Options_data() {
        QTest::addColumn<QStringList>("args");
        QTest::addColumn<bool>("ok");
        // The marker "-" keeps two cases apart: no --sim at all, and --sim without a value, which
        // gives an empty text. The same marker is used in the file column, where a lone dash
        // cannot be a valid name, as the last row shows.
        QTest::addColumn<QString>("sim");   // "-" for none
        QTest::addColumn<int>("lang");      // -1 none, 0 English, 1 Chinese
        QTest::addColumn<QString>("file");  // "-" for none
        QTest::newRow("nothing") << QStringList{} << true << "-" << -1 << "-";
        QTest::newRow("sim defaults") << QStringList{"--sim"} << true << "" << -1 << "-";
        QTest::newRow("sim setup")
            << QStringList{"--sim=chips=2,flash=1M"} << true << "chips=2,flash=1M" << -1 << "-";
        QTest::newRow("lang zh") << QStringList{"--lang", "zh"} << true << "-" << 1 << "-";
        QTest::newRow("lang=en_US") << QStringList{"--lang=en_US"} << true << "-" << 0 << "-";
        QTest::newRow("lang missing") << QStringList{"--lang"} << false << "-" << -1 << "-";
        QTest::newRow("lang unknown") << QStringList{"--lang", "fr"} << false << "-" << -1 << "-";
        QTest::newRow("trace") << QStringList{"--trace", "t.txt", "--sim"} << true << "" << -1
                               << "-";
        QTest::newRow("trace missing") << QStringList{"--trace"} << false << "-" << -1 << "-";
        QTest::newRow("unknown") << QStringList{"--simulate"} << false << "-" << -1 << "-";
        QTest::newRow("firmware file")
            << QStringList{"--sim", "fw.hex", "--lang", "zh"} << true << "" << 1 << "fw.hex";
        // The word after --trace is its value. Although it looks like a firmware file, it must not
        // be taken for one, and the file column stays "-".
        QTest::newRow("trace file is not the firmware")
            << QStringList{"--trace", "t.bin"} << true << "-" << -1 << "-";
        QTest::newRow("two firmware files")
            << QStringList{"a.bin", "b.bin"} << false << "-" << -1 << "-";
        QTest::newRow("a lone dash") << QStringList{"-"} << false << "-" << -1 << "-";
    }
    void Options() {
        QFETCH(QStringList, args);
        QFETCH(bool, ok);
        QFETCH(QString, sim);
        QFETCH(int, lang);
        std::vector<std::string> list;
        for (const QString& a : args) {
            list.push_back(a.toStdString());
        }
        std::string error;
        const auto options = ParseAppOptions(list, error);
        QCOMPARE(options.has_value(), ok);
        // For a refused command line only the error text counts: there are no options to read, so
        // the other columns of such a row are placeholders.
        if (!ok) {
            QVERIFY(!error.empty());
            return;
        }
        QCOMPARE(options->Sim ? QString::fromStdString(*options->Sim) : QStringLiteral("-"), sim);
        // Compares the language by its number, which ties the lang column to the order of the
        // enumeration: English 0, Chinese 1.
        QCOMPARE(options->Lang ? static_cast<int>(*options->Lang) : -1, lang);
        QFETCH(QString, file);
        QCOMPARE(options->File ? QString::fromStdString(*options->File) : QStringLiteral("-"),
                 file);
    }
};

}  // namespace kestrun

// Supplies main() with a QApplication and runs the test class. The moc output is included below
// because the class with Q_OBJECT is defined in a source file and not in a header.
QTEST_MAIN(kestrun::WindowTest)
#include "window_test.moc"
