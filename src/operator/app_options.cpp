// SPDX-License-Identifier: Apache-2.0
#include "operator/app_options.h"

#include <CLI/CLI.hpp>
#include <algorithm>

#include "text/strings.h"
#include "version.h"

namespace kestrun {

std::optional<AppOptions> ParseAppOptions(const std::vector<std::string>& args,
                                          std::string& error) {
    CLI::App app{"", "kestrun"};
    // The same option syntax on every system: on Windows, "/x" is a path, not an option.
    app.allow_windows_style_options(false);
    app.set_help_flag("-h,--help");
    app.set_version_flag("--version", "kestrun " KESTRUN_VERSION);
    std::string sim;
    CLI::Option* sim_option = app.add_flag("--sim", sim);
    sim_option->multi_option_policy(CLI::MultiOptionPolicy::Throw);
    std::string lang;
    CLI::Option* lang_option = app.add_option("--lang", lang);
    std::string trace;
    CLI::Option* trace_option = app.add_option("--trace", trace);
    std::string record;
    CLI::Option* record_option = app.add_option("--record", record);
    std::string updater;
    CLI::Option* updater_option = app.add_option("--updater", updater);
    std::string file;
    CLI::Option* file_option = app.add_option("FIRMWARE", file);
    std::string job;
    CLI::Option* job_option = app.add_option("--job", job);
    CLI::Option* line_option = app.add_flag("--line");
    std::string ports;
    CLI::Option* ports_option = app.add_option("--ports", ports);
    CLI::Option* start_option = app.add_flag("--start");
    std::string report;
    CLI::Option* report_option = app.add_option("--report", report);
    std::string records;
    CLI::Option* records_option = app.add_flag("--records", records);
    records_option->multi_option_policy(CLI::MultiOptionPolicy::Throw);

    AppOptions options;
    std::vector<std::string> reversed(args.rbegin(), args.rend());  // as CLI11 takes them
    try {
        app.parse(reversed);
    } catch (const CLI::CallForHelp&) {
        options.Help = true;
        return options;
    } catch (const CLI::CallForVersion&) {
        options.Version = true;
        return options;
    } catch (const CLI::ParseError& e) {
        error = std::string(e.what()) + " (see --help)";
        return std::nullopt;
    }
    if (sim_option->count() > 0) {
        // A bare flag reads as "true": the defaults.
        options.Sim = sim == "true" ? std::string{} : sim;
    }
    if (records_option->count() > 0) {
        // A bare flag reads as "true": the default database.
        options.Records = records == "true" ? std::string{} : records;
    }
    if (lang_option->count() > 0) {
        options.Lang = ParseLanguage(lang);
        if (!options.Lang) {
            error = "--lang: unknown language \"" + lang + "\" (en or zh)";
            return std::nullopt;
        }
    }
    if (trace_option->count() > 0) {
        options.Trace = trace;
    }
    if (record_option->count() > 0) {
        options.Record = record;
    }
    if (updater_option->count() > 0) {
        options.Updater = updater;
    }
    if (file_option->count() > 0) {
        // A lone dash would be standard input, which the window does not read.
        if (file == "-") {
            error = "unknown argument \"-\" (see --help)";
            return std::nullopt;
        }
        options.File = file;
    }
    if (job_option->count() > 0) {
        if (options.File) {
            error = "a FIRMWARE file or --job FILE, not both: the job names its firmware";
            return std::nullopt;
        }
        std::string reason;
        options.RunJob = ReadJob(job, reason);
        if (!options.RunJob) {
            error = "cannot run the job: " + reason;
            return std::nullopt;
        }
        if (options.RunJob->updater && options.Updater) {
            error = "the job names its updater image: it takes no --updater";
            return std::nullopt;
        }
        options.JobFile = job;
        options.File = JobFilePath(job, options.RunJob->firmware.file);
    }
    options.Line = line_option->count() > 0;
    for (const CLI::Option* option : {ports_option, start_option, report_option}) {
        if (option->count() > 0 && !options.Line) {
            error = option->get_name() + " is given only with --line (see --help)";
            return std::nullopt;
        }
    }
    if (ports_option->count() > 0) {
        std::optional<std::vector<std::string>> list = ParsePortList(ports);
        if (!list) {
            error = "--ports: '" + ports + "' is not a list of USB ports separated by commas";
            return std::nullopt;
        }
        options.Ports = std::move(*list);
    }
    options.Start = start_option->count() > 0;
    if (report_option->count() > 0) {
        options.Report = report;
    }
    return options;
}

std::string AppUsage() {
    return "Usage: kestrun [--sim[=SETTINGS]] [--lang en|zh] [--trace FILE] [--record FILE]\n"
           "               [--updater FILE] [--records[=DEST]] [FIRMWARE | --job FILE]\n"
           "       kestrun --line [--ports P1,P2,...] [--start] [--report FILE]\n"
           "               [--records[=DEST]] [OPTIONS] [FIRMWARE | --job FILE]\n"
           "\n"
           "The operator window: lists the attached chips, loads a firmware file and\n"
           "upgrades the selected chip. FIRMWARE (.bin or .hex) is loaded at start, as\n"
           "Select Firmware would load it.\n"
           "\n"
           "  --sim[=SETTINGS]\n"
           "                 run on simulated chips instead of the HID devices of this\n"
           "                 machine; SETTINGS is a comma-separated list of key=value items\n"
           "                 (chips=N, mode=firmware|upgrade|updater, flash=SIZE, ...,\n"
           "                 replay=FILE: the chips of a recording, played back strictly;\n"
#ifdef _WIN32
           "                 --sim=chips=2,mode=upgrade); --sim alone takes the defaults\n"
           "  --lang en|zh   the language of the window (default: the display language\n"
           "                 of Windows)\n"
#else
           "                 see man kestrun); --sim alone takes the defaults\n"
           "  --lang en|zh   the language of the window (default: from LANGUAGE, LC_ALL,\n"
           "                 LC_MESSAGES or LANG)\n"
#endif
           "  --trace FILE   write every exchange with the HID interfaces to FILE\n"
           "  --record FILE  write a recording of the chips and every exchange to FILE,\n"
           "                 for --sim=replay=FILE and kestrun-cli bug-report\n"
           "  --updater FILE the updater image that pretreatment writes into a chip,\n"
           "                 instead of the one built into this program\n"
           "  --job FILE     run the job FILE: its firmware, only if it is still the file\n"
           "                 the job pins, for the chips the job is for; no other\n"
           "                 firmware can be chosen\n"
#ifdef _WIN32
           "  --records[=DEST]\n"
           "                 not in the Windows build (no SQLite, no PostgreSQL)\n"
#else
           "  --records[=DEST]\n"
           "                 a row per finished run in the database DEST (a file, or a\n"
           "                 postgresql:// URI); --records alone: the user's records\n"
           "                 database (see the README)\n"
#endif
           "  --line         the production line: a tile per USB port, each chip upgraded\n"
           "                 as it is attached, several ports at once\n"
           "  --ports P1,... with --line: only these USB ports\n"
           "  --start        with --line: start the line at once\n"
           "  --report FILE  with --line: append one JSON line per finished run to FILE\n"
           "  --help         show this text\n"
           "  --version      show the version\n";
}

SessionOptions SessionOptionsOf(const AppOptions& options) {
    SessionOptions session;
    session.sim = options.Sim;
    session.trace = options.Trace;
    session.recording = options.Record;
    session.updater = options.Updater;
    session.job_file = options.JobFile;
    session.job = options.RunJob;
    session.records = options.Records;
    if (options.File && !options.RunJob) {
        session.inputs.push_back({"", "firmware", *options.File});
    }
    if (options.Report) {
        session.outputs.push_back({"--report", "report", *options.Report});
    }
    return session;
}

SessionNotes::SessionNotes(Session& session, Tell tell) : session_(session) {
    if (const std::optional<std::string>& trace = session.TraceFile()) {
        session.OnTraceWriteError([tell, file = *trace](const std::string& reason) {
            tell(FilledText(StringId::TraceWriteFailed, CurrentLanguage(), {file, reason}));
        });
    }
    if (const std::optional<std::string>& recording = session.RecordingFile()) {
        session.OnRecordingWriteError([tell, file = *recording](const std::string& reason) {
            tell(FilledText(StringId::RecordingWriteFailed, CurrentLanguage(), {file, reason}));
        });
    }
    session.OnReplayDivergence([tell](const ReplayEnd& end) { tell(end.Text(CurrentLanguage())); });
}

SessionNotes::SessionNotes(Session& session, Operator& op)
    : SessionNotes(session, [&op](const std::string& text) { op.Note(text); }) {}

SessionNotes::~SessionNotes() {
    session_.OnTraceWriteError({});
    session_.OnRecordingWriteError({});
    session_.OnReplayDivergence({});
}

}  // namespace kestrun
