// SPDX-License-Identifier: Apache-2.0
// The command line of the operator window (the Qt and the Windows one), the session it asks
// for, and what the session tells the window: trace and recording errors, and a replay that
// ended early.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "operator/operator.h"
#include "session/session.h"
#include "text/strings.h"

namespace kestrun {

struct AppOptions {
    bool Help = false;
    bool Version = false;
    // --sim or --sim=SETTINGS: simulated chips (an empty setup takes the defaults).
    std::optional<std::string> Sim;
    // --lang en|zh: overrides the language of the environment.
    std::optional<Language> Lang;
    // --trace FILE: every exchange with the HID interfaces, one line each.
    std::optional<std::string> Trace;
    // --record FILE: a recording of the bus, for --sim=replay=FILE and kestrun-cli bug-report.
    std::optional<std::string> Record;
    // --updater FILE: the updater image that pretreatment writes, instead of the built-in one.
    std::optional<std::string> Updater;
    // FILE: a firmware file (.bin or .hex) loaded after the first survey; with --job, the
    // job's firmware file.
    std::optional<std::string> File;
    // --job FILE: the job file and what it holds (read while the options are parsed).
    std::optional<std::string> JobFile;
    std::optional<Job> RunJob;
    // --line: the production view (a tile per USB port) instead of the single-chip window.
    bool Line = false;
    // With --line: --ports P1,P2,... (only these USB ports, each with its tile from the
    // start), --start (the line starts at once) and --report FILE (a JSON line per finished
    // run, as kestrun-cli writes it).
    std::vector<std::string> Ports;
    bool Start = false;
    std::optional<std::string> Report;
    // --records or --records=DEST: a row per finished run in DEST ("" the default database).
    std::optional<std::string> Records;
};

// Parses the arguments after the program name (the toolkit's own options taken out), as
// kestrun-cli parses its own: "--trace FILE" or "--trace=FILE", settings of --sim only after
// '='. On error returns nothing and sets `error` to a message naming the argument.
std::optional<AppOptions> ParseAppOptions(const std::vector<std::string>& args, std::string& error);

// The --help text.
std::string AppUsage();

// The session the window runs on: the firmware file and the updater image are read, the trace
// and the recording are written.
SessionOptions SessionOptionsOf(const AppOptions& options);

// While it lives, what `session` has to tell a person is handed to `tell` (any thread), each
// once, also when it happened before, in CurrentLanguage(): a trace or a recording that cannot
// be written, and the end of a replay that differs from its recording. Make it once the window
// is built (`tell` its log, or the production view's notice); it must go before the window does.
class SessionNotes {
  public:
    using Tell = std::function<void(const std::string& text)>;
    SessionNotes(Session& session, Tell tell);
    // The log of `op`.
    SessionNotes(Session& session, Operator& op);
    ~SessionNotes();
    SessionNotes(const SessionNotes&) = delete;
    SessionNotes& operator=(const SessionNotes&) = delete;

  private:
    Session& session_;
};

}  // namespace kestrun
