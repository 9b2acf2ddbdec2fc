// SPDX-License-Identifier: Apache-2.0
// The command line of the operator window (the Qt and the Windows one), the session it asks
// for, and the session's trace errors in the window's log.
#pragma once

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
// is written.
SessionOptions SessionOptionsOf(const AppOptions& options);

// While it lives, a trace of `session` that cannot be written is told in the log of `op`,
// once (also when that happened before). Make it once the window is built; it must go before
// the window does.
class TraceNotes {
  public:
    TraceNotes(Session& session, Operator& op);
    ~TraceNotes();
    TraceNotes(const TraceNotes&) = delete;
    TraceNotes& operator=(const TraceNotes&) = delete;

  private:
    Session& session_;
};

}  // namespace kestrun
