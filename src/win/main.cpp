// SPDX-License-Identifier: Apache-2.0
// kestrun.exe: the operator window on Windows.
#include <windows.h>

#include <commctrl.h>

#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "device/clock.h"
#include "operator/app_options.h"
#include "operator/line_outputs.h"
#include "session/session.h"
#include "text/strings.h"
#include "text/wide_text.h"
#include "upgrade/shared_state.h"
#include "version.h"
#include "win/line_window.h"
#include "win/main_dialog.h"

namespace {

// A window program has no console: what a console program prints goes to a message box.
void Tell(const std::string& text, UINT icon) {
    MessageBoxW(nullptr, kestrun::WideFromUtf8(text).c_str(), L"Kestrun", MB_OK | icon);
}

// The production view (--line) on `session`: a tile per USB port.
int RunLine(const kestrun::AppOptions& options, kestrun::Session& session) {
    using namespace kestrun;
    LineOutputs outputs;
    if (std::string reason; !outputs.Open(options, session, reason)) {
        Tell("kestrun: " + reason, MB_ICONERROR);
        return 2;
    }
    LineWindow window(session.Bus(), SystemClock::Instance(), session.Updater(), CurrentLanguage(),
                      outputs.Settings(options));
    const LineNotices notices(session, [&window](const std::string& text) { window.Notice(text); });
    window.Run(options.File, options.Start);
    return 0;
}

}  // namespace

int WINAPI wWinMain(HINSTANCE, HINSTANCE, PWSTR, int) {
    using namespace kestrun;
    std::vector<std::string> args;
    for (int i = 1; i < __argc; ++i) {
        args.push_back(Utf8FromWide(__wargv[i]));
    }
    std::string error;
    const std::optional<AppOptions> options = ParseAppOptions(args, error);
    if (!options) {
        Tell("kestrun: " + error, MB_ICONERROR);
        return 2;
    }
    if (options->Help) {
        Tell(AppUsage(), MB_ICONINFORMATION);
        return 0;
    }
    if (options->Version) {
        Tell(std::string("kestrun ") + KESTRUN_VERSION, MB_ICONINFORMATION);
        return 0;
    }
    SetLanguage(options->Lang ? *options->Lang : SystemLanguage());

    // The common controls (status bar, progress bar, tooltips) and the rich edit control of
    // the log; without the rich edit there is no window.
    INITCOMMONCONTROLSEX controls{sizeof controls, ICC_WIN95_CLASSES};
    InitCommonControlsEx(&controls);
    if (LoadLibraryW(L"riched20.dll") == nullptr) {
        return 1;
    }

    Session::Error failure;
    const std::unique_ptr<Session> session = Session::Open(SessionOptionsOf(*options), failure);
    if (!session) {
        Tell("kestrun: " + failure.message, MB_ICONERROR);
        switch (failure.kind) {
            case Session::Error::Kind::NoBackend:
                return 1;
            case Session::Error::Kind::LockPlace:
                return 3;
            default:
                return 2;
        }
    }
    if (options->Line) {
        return RunLine(*options, *session);
    }
    SharedState state(session->Bus(), SystemClock::Instance());
    MainDialog window(state, session->Updater(), CurrentLanguage(), &session->Locks());
    const SessionNotes notes(*session, window.Op());
    window.Op().KeepRecords(*session);
    if (options->RunJob) {
        window.Op().SetJob(*options->RunJob);
    }
    window.Run(options->File);
    return 0;
}
