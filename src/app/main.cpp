// SPDX-License-Identifier: Apache-2.0
// kestrun: the operator window.
#include <QApplication>
#include <QMessageBox>
#include <QScreen>
#include <QTextEdit>
#include <QTimer>
#include <QTranslator>
#include <csignal>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "app/close_signals.h"
#include "app/line_window.h"
#include "app/main_window.h"
#include "app/qt_options.h"
#include "app/qt_text.h"
#include "app/qt_translations.h"
#include "device/clock.h"
#include "operator/app_options.h"
#include "operator/line_outputs.h"
#include "session/session.h"
#include "text/strings.h"
#include "upgrade/shared_state.h"
#include "version.h"

namespace {

// Test hook (not for people): with KESTRUN_EXIT_AFTER_START set, the window closes by itself
// once it has started up (first survey, trace errors told, the firmware file named loaded) and
// writes its log to stdout, so that a test can run the program itself.
void ExitAfterStartForTests(kestrun::MainWindow& window) {
    if (!qEnvironmentVariableIsSet("KESTRUN_EXIT_AFTER_START")) {
        return;
    }
    // Posted after what the start-up posted, so it runs last.
    QTimer::singleShot(0, &window, [&window] {
        if (const auto* log = window.findChild<QTextEdit*>(QStringLiteral("logPane"))) {
            std::fputs(log->toPlainText().toStdString().c_str(), stdout);
            std::fputc('\n', stdout);
        }
        window.done(0);
    });
}

// Test hook (not for people): with KESTRUN_LINE_EXIT_AFTER=N set, the production view closes by
// itself once N runs have finished (and the runs under way have ended), and writes the state of
// each tile to stdout, one line each ("sim-1  Passed").
void LineExitForTests(kestrun::LineWindow& window) {
    bool ok = false;
    const int runs = qEnvironmentVariableIntValue("KESTRUN_LINE_EXIT_AFTER", &ok);
    if (!ok) {
        return;
    }
    auto* timer = new QTimer(&window);
    QObject::connect(timer, &QTimer::timeout, &window, [&window, timer, runs] {
        if (window.Op().Header().total.Units() >= runs) {
            timer->stop();
            window.done(0);
        }
    });
    timer->start(10);
}

void PrintTilesForTests(kestrun::LineWindow& window) {
    if (!qEnvironmentVariableIsSet("KESTRUN_LINE_EXIT_AFTER")) {
        return;
    }
    for (const kestrun::PortTile& tile : window.Op().Tiles()) {
        std::printf("%s  %s\n", tile.port.c_str(),
                    kestrun::PortStateText(tile, kestrun::Language::English).c_str());
    }
    std::fflush(stdout);
}

// The production view (--line) on `session`, its outputs opened already.
int RunLine(const kestrun::AppOptions& options, kestrun::Session& session,
            kestrun::LineOutputs& outputs) {
    using namespace kestrun;
    // A job whose runs start by themselves starts the line as --start does.
    const bool start = options.Start || (options.RunJob && options.RunJob->auto_start);
    LineWindow window(session.Bus(), SystemClock::Instance(), session.Updater(),
                      outputs.Settings(options), options.File, start);
    const LineNotices notices(session, [&window](const std::string& text) { window.Notice(text); });
    if (const QScreen* screen = QGuiApplication::primaryScreen()) {
        QRect frame = window.frameGeometry();
        frame.moveCenter(screen->availableGeometry().center());
        window.move(frame.topLeft());
    }
    // Ctrl-C, logout and shutdown ask the window to close, as its close box does: it stops the
    // line and closes once the runs under way have ended.
    const CloseSignals close_signals(&window);
    LineExitForTests(window);
    window.exec();
    PrintTilesForTests(window);
    return 0;
}

int Run(int argc, char** argv) {
    using namespace kestrun;
    // Our own options are parsed before Qt starts, so that --help, --version and mistakes
    // need no display; Qt's options (-platform, -style, ...) are left to QApplication.
    std::string error;
    const std::optional<AppOptions> options = ParseAppOptions(WithoutQtOptions(argc, argv), error);
    if (!options) {
        std::fprintf(stderr, "kestrun: %s\n", error.c_str());
        return 2;
    }
    if (options->Help) {
        std::fputs(AppUsage().c_str(), stdout);
        return 0;
    }
    if (options->Version) {
        std::printf("kestrun %s\n", KESTRUN_VERSION);
        return 0;
    }
    SetLanguage(options->Lang ? *options->Lang : LanguageFromEnvironment());

    // A trace into a pipe whose reader has gone fails its writes instead of ending the program,
    // which could be in the middle of a run.
    std::signal(SIGPIPE, SIG_IGN);
    // The session comes before the display too: a trace onto the firmware or the updater image
    // is refused before anything is written.
    Session::Error failure;
    const std::unique_ptr<Session> session = Session::Open(SessionOptionsOf(*options), failure);
    if (!session) {
        std::fprintf(stderr, "kestrun: %s\n", failure.message.c_str());
        const bool lock_place = failure.kind == Session::Error::Kind::LockPlace;
        if (failure.kind != Session::Error::Kind::NoBackend && !lock_place) {
            return 2;
        }
        QApplication app(argc, argv);
        QMessageBox::critical(nullptr, QApplication::applicationName(), Q(failure.message));
        return lock_place ? 3 : 1;
    }

    // The production view's report file, before the display too.
    LineOutputs outputs;
    if (std::string reason; options->Line && !outputs.Open(*options, *session, reason)) {
        std::fprintf(stderr, "kestrun: %s\n", reason.c_str());
        return 2;
    }

    QApplication app(argc, argv);  // takes Qt's own options (-platform, -style, ...)
    QGuiApplication::setDesktopFileName(QStringLiteral("org.kestrun.Kestrun"));
    QApplication::setWindowIcon(QIcon(QStringLiteral(":/icons/kestrun.png")));
    // Qt's own texts (file dialog, context menus, message-box buttons) in the same language.
    QTranslator qt_translator;
    InstallQtTranslations(CurrentLanguage(), qt_translator);
    if (options->Line) {
        return RunLine(*options, *session, outputs);
    }

    SharedState state(session->Bus(), SystemClock::Instance());
    // A firmware file named on the command line is loaded once the window is up and has
    // surveyed the chips.
    MainWindow window(state, session->Updater(), options->File, &session->Locks());
    const SessionNotes notes(*session, window.Op());
    window.Op().KeepRecords(*session);
    if (options->RunJob) {
        window.Op().SetJob(*options->RunJob);
    }
    // Centred on the screen's work area, as a dialog starts.
    if (const QScreen* screen = QGuiApplication::primaryScreen()) {
        QRect frame = window.frameGeometry();
        frame.moveCenter(screen->availableGeometry().center());
        window.move(frame.topLeft());
    }
    // Ctrl-C, logout and shutdown ask the window to close, as its close box does: during a run
    // it stays until the run has ended.
    const CloseSignals close_signals(&window);
    ExitAfterStartForTests(window);
    window.exec();
    // The window closes during a run only once the run has ended; wait for its thread.
    window.WaitForRun();
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    return Run(argc, argv);
}
