// SPDX-License-Identifier: Apache-2.0
// kestrun: the operator window.
#include <QApplication>
#include <QMessageBox>
#include <QScreen>
#include <QTranslator>
#include <csignal>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "app/close_signals.h"
#include "app/main_window.h"
#include "app/qt_text.h"
#include "app/qt_translations.h"
#include "device/clock.h"
#include "operator/app_options.h"
#include "text/strings.h"
#include "upgrade/shared_state.h"
#include "version.h"

namespace {

int Run(int argc, char** argv) {
    using namespace kestrun;
    // Our own options are checked before Qt starts, so that --help, --version and mistakes
    // need no display; Qt's options (-platform, -style, ...) are left to QApplication.
    std::vector<std::string> early;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg.rfind("--", 0) == 0 || arg == "-h") {
            early.push_back(arg);
            if ((arg == "--lang" || arg == "--trace") && i + 1 < argc) {
                early.push_back(argv[++i]);
            }
        }
    }
    std::string error;
    const std::optional<AppOptions> checked = ParseAppOptions(early, error);
    if (!checked) {
        std::fprintf(stderr, "kestrun: %s\n", error.c_str());
        return 2;
    }
    if (checked->Help) {
        std::fputs(AppUsage().c_str(), stdout);
        return 0;
    }
    if (checked->Version) {
        std::printf("kestrun %s\n", KESTRUN_VERSION);
        return 0;
    }

    QApplication app(argc, argv);  // takes Qt's own options (-platform, -style, ...)
    QGuiApplication::setDesktopFileName(QStringLiteral("kestrun"));
    QApplication::setWindowIcon(QIcon(QStringLiteral(":/icons/kestrun.png")));

    // The arguments that Qt has left in argv, as bytes: a file name need not be UTF-8 (a name
    // from a stick written elsewhere), and QApplication::arguments() would replace what is not.
    const std::vector<std::string> args(argv + 1, argv + argc);
    const std::optional<AppOptions> options = ParseAppOptions(args, error);
    if (!options) {
        std::fprintf(stderr, "kestrun: %s\n", error.c_str());
        return 2;
    }
    SetLanguage(options->Lang ? *options->Lang : LanguageFromEnvironment());
    // Qt's own texts (file dialog, context menus, message-box buttons) in the same language.
    QTranslator qt_translator;
    InstallQtTranslations(CurrentLanguage(), qt_translator);

    // A trace into a pipe whose reader has gone fails its writes instead of ending the program,
    // which could be in the middle of a run.
    std::signal(SIGPIPE, SIG_IGN);
    Clock& clock = SystemClock::Instance();
    int status = 0;
    std::optional<AppSession> session = OpenAppSession(*options, clock, error, status);
    if (!session) {
        std::fprintf(stderr, "kestrun: %s\n", error.c_str());
        if (status == 1) {
            QMessageBox::critical(nullptr, QApplication::applicationName(), Q(error));
        }
        return status;
    }

    SharedState state(session->Bus(), clock);
    // A firmware file named on the command line is loaded once the window is up and has
    // surveyed the chips.
    MainWindow window(state, std::move(session->updater), options->File);
    // Centred on the screen's work area, as a dialog starts.
    if (const QScreen* screen = QGuiApplication::primaryScreen()) {
        QRect frame = window.frameGeometry();
        frame.moveCenter(screen->availableGeometry().center());
        window.move(frame.topLeft());
    }
    // Ctrl-C, logout and shutdown ask the window to close, as its close box does: during a run
    // it stays until the run has ended.
    const CloseSignals close_signals(&window);
    window.exec();
    // The window closes during a run only once the run has ended; wait for its thread.
    window.WaitForRun();
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    return Run(argc, argv);
}
