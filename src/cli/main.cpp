// SPDX-License-Identifier: Apache-2.0
// kestrun-cli: the upgrade engine of the window for scripts, production lines and benches.
#include <CLI/CLI.hpp>
#include <algorithm>
#include <cerrno>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <initializer_list>
#include <iostream>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include "text/wide_text.h"
#endif

#include "cli/bug_report.h"
#include "cli/bus_session.h"
#include "cli/cli.h"
#include "cli/output.h"
#include "session/last_recording.h"
#include "text/nearest_word.h"
#include "text/strings.h"
#include "text/utf8_path.h"
#include "version.h"

namespace {

// Turns the arguments into one command run and one exit status. The platform's entry point passes
// UTF-8 arguments to RunCli, which declares the options, checks the command word, parses, and then
// moves values that need checking from local strings into the option structs. Conflicts between
// options and between files are refused before a command starts. Errors up to that point go to an
// output chosen from the raw arguments, later ones to an output chosen from the parsed options.
// After the command, a replay that did not hold decides the exit status ahead of lost output.
constexpr const char* kDescription =
    "kestrun-cli " KESTRUN_VERSION
    " - lists, upgrades and watches for USB 3.0 chips that take firmware over HID, and\n"
    "converts and inspects firmware files (.bin, Intel HEX .hex).\n\n"
    "Exit status: 0 success; 1 the upgrade failed, or a replay (--sim=replay=FILE) did not\n"
    "hold; 2 usage error; 3 no supported chip; 4 firmware file error; 5 the trace or the\n"
    "output could not be written; 128 + N stopped by signal N (130 Ctrl-C).";

// A number of seconds for --wait: finite, from 0 to a day.
std::optional<double> ParseSeconds(const std::string& text) {
    char* end = nullptr;
    // strtod sets errno on a range error but does not clear it on success, so an old ERANGE would
    // otherwise refuse a good number.
    errno = 0;
    const double value = std::strtod(text.c_str(), &end);
    // `end` must reach the end of the text, so "5s" is refused, as is "1e999" by ERANGE. The
    // isfinite test is needed for "nan", which strtod accepts and which is neither below 0 nor
    // above 86400 in a comparison. "0" and "86400" themselves pass.
    if (text.empty() || end != text.c_str() + text.size() || errno == ERANGE ||
        !std::isfinite(value) || value < 0 || value > 86400) {
        return std::nullopt;
    }
    return value;
}

// A whole number from 1 up for --count.
std::optional<int> ParseCount(const std::string& text) {
    char* end = nullptr;
    errno = 0;
    const long value = std::strtol(text.c_str(), &end, 10);
    // The upper bound of 1000000000 keeps the value within a 32-bit int, so the cast below loses
    // nothing. "0", "-3" and "12x" are refused, the last because parsing stops before the x.
    if (text.empty() || end != text.c_str() + text.size() || errno == ERANGE || value < 1 ||
        value > 1000000000) {
        return std::nullopt;
    }
    return static_cast<int>(value);
}

// The command word: the first argument that is neither an option nor the value of an option
// given as a separate argument. `after_sim` tells whether a bare --sim came before it.
std::optional<std::string> CommandWord(int argc, char** argv, bool& after_sim) {
    after_sim = false;
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        // These options take the next argument as their value, which must not be mistaken for the
        // command: in `--lang en list`, "en" is stepped over and "list" is returned. The form
        // `--lang=en` is a single argument, matches none of these and is passed by as an option.
        // An option added below with a separate value belongs here too.
        if (arg == "--lang" || arg == "--trace" || arg == "--record" || arg == "--updater" ||
            arg == "--device" || arg == "--wait" || arg == "--count" || arg == "-o" ||
            arg == "--output" || arg == "--ports" || arg == "--report" || arg == "--port" ||
            arg == "--backup" || arg == "--job" || arg == "--name" || arg == "--chip" ||
            arg == "--min-flash" || arg == "--notes" || arg == "--since") {
            ++i;
        } else if (!arg.starts_with("-")) {
            // --sim is not in the list above because it takes its value only with '='. For `--sim
            // chips=2 list` the word found is "chips=2" with `after_sim` true, which lets the
            // caller explain the mistake.
            after_sim = i > 1 && std::string_view(argv[i - 1]) == "--sim";
            return std::string(arg);
        }
    }
    // No word at all is not an error here; the parser reports it, or answers --help and --version.
    return std::nullopt;
}

// The help's words for this system: on Windows there are no hidraw nodes, no locale variables
// and no udev.
#ifdef _WIN32
constexpr const char* kSimHelp =
    "Simulated chips instead of the HID devices; settings are given only with '=' "
    "(--sim=chips=2,mode=upgrade)";
constexpr const char* kLangHelp =
    "Language of the texts: en or zh (default: the display language of Windows)";
constexpr const char* kUdevRuleHelp =
    "For Linux: print the udev rule giving access to the chips attached now, or to IDs "
    "(Windows needs none)";
#else
constexpr const char* kSimHelp =
    "Simulated chips instead of the hidraw devices; settings are given only with '=' (see "
    "SIMULATED CHIPS in man kestrun-cli)";
constexpr const char* kLangHelp = "Language of the texts: en or zh (default: environment)";
constexpr const char* kUdevRuleHelp =
    "Print the udev rule giving access to the chips attached now, or to IDs";
#endif
// Windows: SQLite and libpq are not part of the build.
#ifdef _WIN32
constexpr const char* kRecordsHelp =
    "Records in a database are not part of the Windows build: use --report FILE";
#else
constexpr const char* kRecordsHelp =
    "A row per finished run in the database DEST, given only with '=' (a file, or a "
    "postgresql:// URI; default: the user's records database)";
#endif

// Returns the exit status of the process. The parser writes straight into the locals and option
// structs declared here, so they must stay alive until it has run. New checks belong between the
// parse and the dispatch, where a refusal still costs nothing on a chip.
int RunCli(int argc, char** argv) {
    using namespace kestrun;
    using namespace kestrun::cli;

    // A closed pipe or a full disk makes a write fail instead of killing the program in the
    // middle of an upgrade; the output tells of it and the run goes on.
#ifndef _WIN32
    std::signal(SIGPIPE, SIG_IGN);
    // A write beyond the process's file size limit raises this signal; once it is ignored, the
    // write fails with EFBIG instead.
    std::signal(SIGXFSZ, SIG_IGN);
#endif

    CLI::App app{kDescription, "kestrun-cli"};
    app.set_version_flag("--version", "kestrun-cli " KESTRUN_VERSION);
    // Exactly one command is needed, so the chain of `parsed()` tests at the end finds one at
    // most, and commands may share a variable.
    app.require_subcommand(1);
    // Lets the global options follow the command too, as in `list --json`. Subcommands inherit
    // this setting and the one below when they are added, so both come before the first
    // add_subcommand.
    app.fallthrough();
    // The same option syntax on every system: on Windows, "/x" is a path, not an option.
    app.allow_windows_style_options(false);

    // The parser fills the plain flags of this struct directly. The options with text go through
    // local strings first and are copied after the parse, when it is known whether they were
    // given.
    GlobalOptions global;
    std::string sim_settings;
    std::string trace;
    std::string language;
    // As a flag with a value, --sim never swallows the next argument: `--sim list` leaves "list"
    // as the command, while `--sim=chips=2` hands over "chips=2".
    CLI::Option* sim = app.add_flag("--sim", sim_settings, kSimHelp)->option_text("[=SETTINGS]");
    // Given twice, a setting is a mistake, as for every other option (not the last one wins).
    sim->multi_option_policy(CLI::MultiOptionPolicy::Throw);
    // The returned pointer is kept to ask `count()` after the parse, which tells an option that
    // was not given from one given with its default or with no text. The other kept option
    // pointers serve the same purpose.
    CLI::Option* lang_option = app.add_option("--lang", language, kLangHelp);
    CLI::Option* trace_option =
        app.add_option("--trace", trace, "Write every exchange with every device to FILE")
            ->type_name("FILE");
    std::string record;
    CLI::Option* record_option =
        app.add_option("--record", record,
                       "Write a recording of the chips and every exchange to FILE, for "
                       "--sim=replay=FILE and bug-report")
            ->type_name("FILE");
    std::string updater;
    CLI::Option* updater_option =
        app.add_option("--updater", updater,
                       "Updater image written by pretreatment, instead of the one built in")
            ->type_name("FILE");
    app.add_flag("--json", global.json, "One JSON object per line on stdout");
    app.add_flag("-q,--quiet", global.quiet, "No notes and no progress bar (errors stay)");
    app.add_flag("--no-color", global.no_color,
                 "No colours (also when NO_COLOR is set or stdout is not a terminal)");

    CLI::App* list =
        app.add_subcommand("list", "List the supported chips; changes nothing on them");
    bool list_verbose = false;
    list->add_flag("--verbose,-v", list_verbose,
                   "Also every HID interface seen, the feature reports it declares and why it "
                   "was probed or skipped");
    bool list_hash = false;
    list->add_flag("--hash", list_hash,
                   "Read each installed image whole for its SHA-256 and code sum (chips in upgrade "
                   "or updater mode)");

    FlashOptions flash_options;
    // Kept as text, not as a double, so that ParseSeconds sets the rules and the error message can
    // quote what was typed.
    std::string wait_seconds;
    CLI::App* flash = app.add_subcommand("flash", "Upgrade one chip with a firmware file");
    // Not marked as required, because --job can stand in for it. The loop after the parse insists
    // on one of the two, and the same holds for `watch`.
    CLI::Option* flash_firmware =
        flash->add_option("FIRMWARE", flash_options.firmware, "Firmware file (.bin or .hex)");
    std::string flash_job;
    CLI::Option* flash_job_option =
        flash->add_option("--job", flash_job, "Run the job FILE: its firmware, for its chips only")
            ->type_name("FILE");
    // Both ends of the range are allowed. A number outside it is a ValidationError in the parser,
    // reported below as a bad value and not as a usage error.
    flash->add_option("--device", flash_options.device, "Chip N of the list (default 1)")
        ->check(CLI::Range(1, 255));
    CLI::Option* wait =
        flash->add_option("--wait", wait_seconds, "Wait up to SECONDS for a chip to be attached")
            ->type_name("SECONDS");
    CLI::Option* flash_all =
        flash->add_flag("--all", flash_options.all,
                        "Upgrade every chip attached at the same time, one station per USB port");
    std::string flash_ports;
    CLI::Option* flash_ports_option =
        flash->add_option("--ports", flash_ports, "With --all: only the chips on these USB ports")
            ->type_name("P1,P2,...");
    std::string flash_backup;
    CLI::Option* flash_backup_option =
        flash
            ->add_option("--backup", flash_backup,
                         "Save each chip's installed image into DIR before anything is erased")
            ->type_name("DIR");
    std::string flash_report;
    CLI::Option* flash_report_option =
        flash->add_option("--report", flash_report, "Append one JSON line per finished run to FILE")
            ->type_name("FILE");

    std::string flash_records;
    // Works like --sim: a value only with '=', and a bare flag arrives as the text "true", which
    // is turned into the default later.
    CLI::Option* flash_records_option =
        flash->add_flag("--records", flash_records, kRecordsHelp)->option_text("[=DEST]");

    WatchOptions watch_options;
    CLI::App* watch = app.add_subcommand(
        "watch", "Upgrade every chip attached, one at a time, until Ctrl-C or --count");
    CLI::Option* watch_firmware =
        watch->add_option("FIRMWARE", watch_options.firmware, "Firmware file (.bin or .hex)");
    std::string watch_job;
    CLI::Option* watch_job_option =
        watch->add_option("--job", watch_job, "Run the job FILE: its firmware, for its chips only")
            ->type_name("FILE");
    // Text again, for the same reason as --wait: ParseCount checks it and the message quotes it.
    std::string count;
    CLI::Option* count_option =
        watch->add_option("--count", count, "Stop after N upgrades")->type_name("N");
    CLI::Option* watch_parallel = watch->add_flag(
        "--parallel", watch_options.parallel,
        "One station per USB port: chips on several ports are upgraded at the same time");
    std::string watch_ports;
    CLI::Option* watch_ports_option =
        watch->add_option("--ports", watch_ports, "With --parallel: only these USB ports")
            ->type_name("P1,P2,...");
    std::string watch_report;
    CLI::Option* watch_report_option =
        watch->add_option("--report", watch_report, "Append one JSON line per finished run to FILE")
            ->type_name("FILE");

    std::string watch_records;
    CLI::Option* watch_records_option =
        watch->add_flag("--records", watch_records, kRecordsHelp)->option_text("[=DEST]");

    // `convert` and `info` both write their FIRMWARE here. They cannot collide, since only one
    // command is parsed in a run.
    std::string firmware;
    std::string out;
    CLI::App* convert =
        app.add_subcommand("convert", "Write the image an upgrade would load from FIRMWARE");
    convert->add_option("FIRMWARE", firmware, "Firmware file (.bin or .hex)")->required();
    convert->add_option("-o,--output", out, "Image file to write")->required()->type_name("OUT");

    CLI::App* info = app.add_subcommand("info", "Show the image loaded from FIRMWARE");
    info->add_option("FIRMWARE", firmware, "Firmware file (.bin or .hex)")->required();

    ReadOptions read_options;
    std::string read_output;
    std::string read_port;
    CLI::App* read = app.add_subcommand(
        "read", "Read a chip's installed image (or whole flash) into a file; writes nothing to it");
    CLI::Option* read_output_option =
        read->add_option("-o,--output", read_output,
                         "File to write (default: PORT-UTCTIME-HASH.bin here)")
            ->type_name("FILE");
    CLI::Option* read_device_option =
        read->add_option("--device", read_options.device, "Chip N of the list (default 1)")
            ->check(CLI::Range(1, 255));
    CLI::Option* read_port_option =
        read->add_option("--port", read_port, "The chip on this USB port")->type_name("P");
    read->add_flag("--whole-flash", read_options.whole_flash,
                   "The whole flash the chip reports, not only the image its header tells");

    VerifyOptions verify_options;
    CLI::App* verify = app.add_subcommand(
        "verify", "Compare a chip's flash with the image of FIRMWARE; writes nothing to it");
    verify->add_option("FIRMWARE", verify_options.firmware, "Firmware file (.bin or .hex)")
        ->required();
    CLI::Option* verify_device_option =
        verify->add_option("--device", verify_options.device, "Chip N of the list (default 1)")
            ->check(CLI::Range(1, 255));
    verify->add_flag("--all", verify_options.all, "Every chip attached, one after another");

    JobCreateOptions job_create;
    std::string job_file;
    CLI::App* job = app.add_subcommand("job",
                                       "Create or show a job: a firmware pinned by its "
                                       "SHA-256 and the chips it is for");
    // `job` needs a command of its own, so `job` alone is an error. The dispatch therefore tests
    // `create` and `show` and has no branch for `job` itself.
    job->require_subcommand(1);
    CLI::App* job_create_command =
        job->add_subcommand("create", "Write a job for FIRMWARE to the file of -o");
    job_create_command->add_option("FIRMWARE", job_create.firmware, "Firmware file (.bin or .hex)")
        ->required();
    job_create_command->add_option("-o,--output", job_create.output, "Job file to write")
        ->required()
        ->type_name("NAME.kjob");
    job_create_command->add_option("--name", job_create.name,
                                   "The job's name (default: the file's name without .kjob)");
    job_create_command
        ->add_option("--chip", job_create.chips,
                     "Chips it is for: a7, b7 or the three identification bytes (default: a7 and "
                     "b7; may be repeated)")
        ->type_name("ID");
    job_create_command
        ->add_option("--min-flash", job_create.min_flash,
                     "Smallest flash size, in bytes (K and M allowed; default: the image's length)")
        ->type_name("SIZE");
    CLI::Option* from_chip = job_create_command->add_flag(
        "--from-chip", job_create.from_chip,
        "Identification bytes and flash size of the one chip attached");
    std::string job_ports;
    CLI::Option* job_ports_option =
        job_create_command->add_option("--ports", job_ports, "The USB ports of the line")
            ->type_name("P1,P2,...");
    job_create_command->add_flag("--auto-start", job_create.auto_start,
                                 "Runs start by themselves as chips are attached (the window)");
    job_create_command->add_option("--notes", job_create.notes, "Text for the operator")
        ->type_name("TEXT");
    std::string job_records;
    CLI::Option* job_records_option =
        job_create_command
            ->add_flag("--records", job_records,
                       "The job's runs are recorded in DEST, given only with '=' (default: the "
                       "user's records database)")
            ->option_text("[=DEST]");
    CLI::App* job_show =
        job->add_subcommand("show", "Show a job, and whether its files still match their SHA-256");
    job_show->add_option("FILE", job_file, "Job file")->required();

    BugReportOptions bug_report_options;
    std::string bug_report_firmware;
    CLI::App* bug_report = app.add_subcommand(
        "bug-report",
        "Gather the version, platform, list -v, the last recording and a firmware's facts into "
        "one archive");
    bug_report->add_option("-o,--output", bug_report_options.output, "Archive to write (tar)")
        ->required()
        ->type_name("FILE");
    CLI::Option* bug_report_firmware_option = bug_report->add_option(
        "FIRMWARE", bug_report_firmware, "Firmware file whose facts (info) go in");
    bug_report->add_flag("--with-firmware", bug_report_options.with_firmware,
                         "Keep the firmware and updater bytes of the recording (left out: their "
                         "length and SHA-256 stay)");

    RecordsOptions records_options;
    CLI::App* records = app.add_subcommand(
        "records", "Summarise the records of finished runs, or export them (--csv, --json)");
    records->add_option("DEST", records_options.destination,
                        "The records' database: a file or a postgresql:// URI (default: the user's "
                        "records database)");
    records->add_option("--since", records_options.since, "Only runs from DAY (UTC) on")
        ->type_name("YYYY-MM-DD");
    records->add_option("--job", records_options.job, "Only the runs of the job NAME")
        ->type_name("NAME");
    CLI::Option* records_csv =
        records->add_flag("--csv", records_options.csv, "Every record as a line of CSV");
    // A flag of this command with the same name as the global one. Given after `records`, it lands
    // here and not in `global.json`; the dispatch joins the two, so the place of --json on the
    // line makes no difference to the export.
    CLI::Option* records_json =
        records->add_flag("--json", records_options.json, "Every record as a JSON object a line");
    // The parser refuses both flags together, so RunRecords is not asked for two formats by them.
    records_csv->excludes(records_json);
    records->add_flag("--status", records_options.status,
                      "The records that wait in the spool for their database");

    UdevRuleOptions udev_rule_options;
    CLI::App* udev_rule = app.add_subcommand("udev-rule", kUdevRuleHelp);
    udev_rule
        ->add_option("ID", udev_rule_options.ids,
                     "USB id VID or VID:PID (a vendor alone: all its products)")
        ->type_name("VID[:PID]");
    udev_rule
        ->add_option("-o,--output", udev_rule_options.output,
                     "Write the rule to FILE, whole or not at all (default: stdout)")
        ->type_name("FILE");
    udev_rule
        ->add_option("--installed-as", udev_rule_options.installed_as,
                     "The place the rule's header names (default: the -o FILE)")
        ->type_name("PATH");

    // Usage errors come before the options are known: with --json anywhere among the
    // arguments they are "error" events too.
    const bool json_wanted = std::any_of(
        argv + 1, argv + argc, [](const char* arg) { return std::string_view(arg) == "--json"; });
    // No colour and quiet, in the argument order of the ChooseOutput call further down. This
    // output serves the errors up to the dispatch.
    Output usage(ChooseOutput(json_wanted, true, true));

    // An unknown command is named with the nearest one, before the parser calls it an
    // unexpected argument.
    const std::initializer_list<std::string_view> commands = {
        "list", "flash",     "watch", "read",    "verify",    "convert",
        "info", "udev-rule", "job",   "records", "bug-report"};
    bool after_sim = false;
    if (const auto word = CommandWord(argc, argv, after_sim);
        word && std::find(commands.begin(), commands.end(), *word) == commands.end()) {
        // `--sim chips=2 list` ends here and is answered with `--sim=chips=2`. Without an '=' the
        // word is more likely a mistyped command, so `--sim lst` goes on to the suggestion.
        if (after_sim && word->find('=') != std::string::npos) {
            return usage.Fail(ErrorCode::SimSetting,
                              "--sim takes its settings only with '=': --sim=" + *word);
        }
        // An empty suggestion means no command was near enough; the message then names them all.
        const std::string suggestion = DidYouMean(*word, commands);
        return usage.Fail(
            ErrorCode::UnknownCommand,
            "unknown command '" + *word + "'" +
                (suggestion.empty()
                     ? "; the commands are list, flash, watch, read, verify, convert, info, "
                       "udev-rule, job, records and bug-report"
                     : suggestion));
    }

    try {
        // The parser reports a request for help or the version by an exception as well. Those
        // types derive from ParseError, so their handlers must stand before it, or --help would
        // end as a usage error.
        app.parse(argc, argv);
    } catch (const CLI::CallForHelp& e) {
        return app.exit(e);
    } catch (const CLI::CallForAllHelp& e) {
        return app.exit(e);
    } catch (const CLI::CallForVersion& e) {
        return app.exit(e);
    } catch (const CLI::ParseError& e) {
        // Prints the parser's own message. Its return value is dropped on purpose: the parser
        // numbers its errors differently, and the exit statuses promised in the help text know
        // only 2 for this case.
        app.exit(e);
        // Separates a value that is not allowed, such as `--device 300`, from a wrong command
        // line, such as an unknown option. Only the error code differs; the exit status is the
        // same.
        const bool bad_value = dynamic_cast<const CLI::ValidationError*>(&e) != nullptr ||
                               dynamic_cast<const CLI::ConversionError*>(&e) != nullptr;
        usage.ErrorEvent(bad_value ? ErrorCode::BadValue : ErrorCode::Usage, e.what());
        return kExitUsage;
    }

    std::optional<Language> lang = SystemLanguage();
    // The option wins over the language of the system. The choice is made before the dispatch
    // because commands take their texts from the string table while they run.
    if (lang_option->count() > 0) {
        lang = ParseLanguage(language);
        if (!lang) {
            return usage.Fail(ErrorCode::BadValue,
                              "--lang: unknown language '" + language + "' (en or zh)");
        }
    }
    SetLanguage(*lang);
    if (sim->count() > 0) {
        // A bare flag reads as "true": the defaults.
        global.sim = sim_settings == "true" ? std::string{} : sim_settings;
    }
    if (trace_option->count() > 0) {
        global.trace = trace;
    }
    if (record_option->count() > 0) {
        global.recording = record;
    }
    if (updater_option->count() > 0) {
        global.updater = updater;
    }
    if (wait->count() > 0) {
        // The result is stored before it is tested, which does no harm: a refused text leaves the
        // function at once.
        flash_options.wait_seconds = ParseSeconds(wait_seconds);
        if (!flash_options.wait_seconds) {
            return usage.Fail(
                ErrorCode::BadValue,
                "--wait: '" + wait_seconds + "' is not a number of seconds from 0 to 86400");
        }
    }
    if (count_option->count() > 0) {
        const std::optional<int> n = ParseCount(count);
        if (!n) {
            return usage.Fail(ErrorCode::BadValue,
                              "--count: '" + count +
                                  "' is not allowed: give the number of upgrades after which "
                                  "watch stops, a whole number from 1 up (without --count it "
                                  "goes on until stopped)");
        }
        watch_options.count = *n;
    }
    // --ports P1,P2,...: a list of USB ports, for the stations of --all and --parallel.
    const auto ports_of = [&](CLI::Option* option, const std::string& text, CLI::Option* mode,
                              const char* mode_name,
                              std::vector<std::string>& ports) -> std::optional<int> {
        // The result is an exit status if something was refused, and nullopt if the run may go on.
        // An option that was not given is the second case and leaves `ports` untouched, which the
        // job's ports rely on further down.
        if (option->count() == 0) {
            return std::nullopt;
        }
        // `mode` is the option without which a port list has no meaning, --all for `flash` and
        // --parallel for `watch`.
        if (mode->count() == 0) {
            return usage.Fail(ErrorCode::Usage,
                              std::string("--ports is given only with ") + mode_name);
        }
        const std::optional<std::vector<std::string>> list = ParsePortList(text);
        if (!list) {
            return usage.Fail(
                ErrorCode::BadValue,
                "--ports: '" + text + "' is not a list of USB ports separated by commas");
        }
        ports = std::move(*list);
        return std::nullopt;
    };
    if (const auto failed =
            ports_of(flash_ports_option, flash_ports, flash_all, "--all", flash_options.ports)) {
        return *failed;
    }
    if (const auto failed = ports_of(watch_ports_option, watch_ports, watch_parallel, "--parallel",
                                     watch_options.ports)) {
        return *failed;
    }
    // `job create` has no such mode, so the option is passed as its own mode. Its count cannot be
    // 0 when that test is reached, and only the check of the list itself remains.
    if (const auto failed =
            ports_of(job_ports_option, job_ports, job_ports_option, "--ports", job_create.ports)) {
        return *failed;
    }
    // get_option throws if the name is not declared on that command, so these names must follow
    // any renaming above.
    if (from_chip->count() > 0 && (job_create_command->get_option("--chip")->count() > 0 ||
                                   job_create_command->get_option("--min-flash")->count() > 0)) {
        return usage.Fail(ErrorCode::Usage,
                          "--from-chip takes the chip's bytes and flash size: it takes neither "
                          "--chip nor --min-flash");
    }
    // FIRMWARE or --job, one of them: a job brings its own firmware.
    for (auto [command, firmware_option, job_option, job_path, firmware_path, ports] :
         {std::tuple{flash, flash_firmware, flash_job_option, &flash_job, &flash_options.firmware,
                     &flash_options.ports},
          std::tuple{watch, watch_firmware, watch_job_option, &watch_job, &watch_options.firmware,
                     &watch_options.ports}}) {
        if (!command->parsed()) {
            continue;
        }
        // Comparing the two answers for equality catches both mistakes at once: neither given
        // (false == false) and both given (true == true). Exactly one of them passes.
        if ((firmware_option->count() > 0) == (job_option->count() > 0)) {
            return usage.Fail(
                ErrorCode::Usage,
                command->get_name() + " takes a FIRMWARE file or --job FILE, one of them");
        }
        if (job_option->count() == 0) {
            continue;
        }
        std::string reason;
        // The job is read here, before the file checks and the dispatch, because it supplies the
        // firmware path and perhaps the ports. A job that cannot be read ends with the status of a
        // firmware file error, not with that of a usage error.
        global.job = ReadJob(*job_path, reason);
        if (!global.job) {
            return usage.Fail(ErrorCode::JobFile, "cannot run the job: " + reason,
                              kExitFirmwareFile);
        }
        // Two sources for the updater image are refused rather than ranked. A job without one
        // still allows --updater.
        if (global.job->updater && global.updater) {
            return usage.Fail(ErrorCode::Usage,
                              "the job names its updater image: it takes no --updater");
        }
        // The firmware path is worked out from the job file's path and the name inside the job,
        // and put where a FIRMWARE argument would have gone. From here on, the command finds its
        // firmware in the same place in both cases.
        global.job_file = *job_path;
        *firmware_path = JobFilePath(*job_path, global.job->firmware.file);
        // Ports typed on the command line win; the job's list only fills an empty one. This has to
        // come after the `ports_of` calls, which store the typed list.
        if (ports->empty()) {
            *ports = global.job->ports;
        }
    }
    // Asks whether --device was given and not for its value, since a typed `--device 1` looks the
    // same as the default.
    if (flash_options.all && (flash->get_option("--device")->count() > 0 || wait->count() > 0)) {
        return usage.Fail(ErrorCode::Usage,
                          "--all upgrades every chip: it takes neither --device nor --wait");
    }
    if (flash_backup_option->count() > 0) {
        std::error_code ec;
        // The overload with an error code does not throw. A path that is missing, is a file or
        // cannot be examined gives false and the same message. The folder is not created here, so
        // it has to exist before the run.
        if (!std::filesystem::is_directory(PathFromUtf8(flash_backup), ec)) {
            return usage.Fail(ErrorCode::OutputWrite,
                              "--backup: '" + flash_backup + "' is not a folder");
        }
        flash_options.backup = flash_backup;
    }
    if (read_output_option->count() > 0) {
        read_options.output = read_output;
    }
    if (read_port_option->count() > 0) {
        // The number in `read_options.device` is set even without --device, so only the count
        // shows that both were asked for.
        if (read_device_option->count() > 0) {
            return usage.Fail(ErrorCode::Usage, "read takes --device or --port, not both");
        }
        read_options.port = read_port;
    }
    if (verify_options.all && verify_device_option->count() > 0) {
        return usage.Fail(ErrorCode::Usage, "--all verifies every chip: it takes no --device");
    }
    if (flash_report_option->count() > 0) {
        flash_options.report = flash_report;
    }
    // A bare flag reads as "true": the default database.
    const auto records_of = [](const std::string& value) {
        return value == "true" ? std::string{} : value;
    };
    // `flash` and `watch` each have their own --records, and both end in the same global setting.
    // The `parsed()` test ties the value to the command that runs.
    if (flash->parsed() && flash_records_option->count() > 0) {
        global.records = records_of(flash_records);
    }
    if (watch->parsed() && watch_records_option->count() > 0) {
        global.records = records_of(watch_records);
    }
    if (job_records_option->count() > 0) {
        job_create.records = records_of(job_records);
    }
    if (watch_report_option->count() > 0) {
        watch_options.report = watch_report;
    }
    // No file that the command writes may be one that it reads, or another one it writes:
    // the trace file is truncated when the bus opens, a report is appended to.
    SessionOptions files = SessionOptionsOf(global);
    // `files` was started from the global options, so whatever sets `global` has to stay above
    // this point, or its files are not part of the check.
    if (flash->parsed() || watch->parsed()) {
        const bool flashing = flash->parsed();
        // The first text of an entry is the option as typed; it is empty for a file that no option
        // named, such as a FIRMWARE argument.
        if (!global.job) {
            files.inputs.push_back(
                {"", "firmware", flashing ? flash_options.firmware : watch_options.firmware});
        }
        // Binds to the report of the command that runs and enters the block only if one was given.
        if (const auto& report = flashing ? flash_options.report : watch_options.report) {
            files.outputs.push_back({"--report", "report", *report});
        }
    }
    // Without -o there is no name to compare yet: the default one is made from the port, the time
    // and a hash.
    if (read->parsed() && read_options.output) {
        files.outputs.push_back({"-o", "output", *read_options.output});
    }
    if (verify->parsed()) {
        files.inputs.push_back({"", "firmware", verify_options.firmware});
    }
    if (job_create_command->parsed()) {
        files.inputs.push_back({"", "firmware", job_create.firmware});
        files.outputs.push_back({"-o", "job", job_create.output});
    }
    if (bug_report->parsed()) {
        if (bug_report_firmware_option->count() > 0) {
            bug_report_options.firmware = bug_report_firmware;
            files.inputs.push_back({"", "firmware", bug_report_firmware});
        }
        // The last recording is an input of the report although nobody typed its name. Listing it
        // keeps `-o` from naming that same file and overwriting what should go into the archive.
        if (const std::optional<std::string> last = LastRecording()) {
            files.inputs.push_back({"", "recording", *last});
        }
        files.outputs.push_back({"-o", "bug report", bug_report_options.output});
    }
    // The last refusal before a command starts. It has to come before the dispatch because opening
    // the trace would already have emptied a file that is also an input.
    if (const std::optional<Session::Error> clash = Session::CheckFiles(files)) {
        return usage.Fail(ErrorCodeOf(*clash), clash->message);
    }

    // From here on, the parsed options decide the form of the output, and `usage` is no longer
    // used.
    Output output(ChooseOutput(global.json, global.no_color, global.quiet));
    // Stays the result if no branch below matches, so a command that is declared but not added to
    // this chain does not end as a success.
    int status = kExitUsage;
    if (list->parsed()) {
        status = RunList(global, list_verbose, list_hash, output);
    } else if (flash->parsed()) {
        status = RunFlash(global, flash_options, output);
    } else if (watch->parsed()) {
        status = RunWatch(global, watch_options, output);
    } else if (read->parsed()) {
        status = RunRead(global, read_options, output);
    } else if (verify->parsed()) {
        status = RunVerify(global, verify_options, output);
    } else if (convert->parsed()) {
        status = RunConvert(firmware, out, output);
    } else if (info->parsed()) {
        status = RunInfo(firmware, output);
    } else if (job_create_command->parsed()) {
        status = RunJobCreate(global, job_create, output);
    } else if (job_show->parsed()) {
        status = RunJobShow(job_file, output);
    } else if (udev_rule->parsed()) {
        status = RunUdevRule(global, udev_rule_options, output);
    } else if (bug_report->parsed()) {
        status = RunBugReport(global, bug_report_options, output);
    } else if (records->parsed()) {
        // Joins the command's own --json with the global one, so both `--json records` and
        // `records --json` export JSON.
        records_options.json = records_options.json || global.json;
        status = RunRecords(records_options, output);
    }
    // A replay that did not hold is a failure, whatever the run made of it.
    if (const std::optional<Output::Failure> replay = output.ReplayFailure()) {
        const int final_status = ReplayStatus(status);
        output.ErrorEvent(replay->code, replay->message, final_status);
        return final_status;
    }
    // The event is sent only if the lost output became the exit status. When FinalStatus settles
    // on another one, that status is returned without it.
    const int final_status = FinalStatus(status, output.OutputLost());
    if (final_status == kExitOutputLost) {
        output.ErrorEvent(ErrorCode::OutputLost, output.LostMessage());
    }
    return final_status;
}

}  // namespace

#ifdef _WIN32
// Windows hands the arguments over as UTF-16 (wmain); the program works in UTF-8. Output goes
// out byte for byte, with Unix line ends as on every system; a console is asked for UTF-8 and
// for the escape sequences of colours and of the progress bar (virtual-terminal mode), which
// older consoles lack: they get plain lines.
int wmain(int argc, wchar_t** wide_argv) {
    // In text mode the C runtime would write each "\n" as "\r\n", which would change the JSON
    // lines and anything else sent to a pipe or a file.
    _setmode(_fileno(stdout), _O_BINARY);
    _setmode(_fileno(stderr), _O_BINARY);
    SetConsoleOutputCP(CP_UTF8);
    for (const DWORD which : {STD_OUTPUT_HANDLE, STD_ERROR_HANDLE}) {
        const HANDLE handle = GetStdHandle(which);
        DWORD mode = 0;
        // GetConsoleMode fails for a handle that is not a console, such as a file or a pipe, and
        // the handle is then left as it is. The new flag is added to the mode read, so the
        // console's other settings stay.
        if (GetConsoleMode(handle, &mode)) {
            SetConsoleMode(handle, mode | ENABLE_VIRTUAL_TERMINAL_PROCESSING);
        }
    }
    std::vector<std::string> args;
    for (int i = 0; i < argc; ++i) {
        args.push_back(kestrun::Utf8FromWide(wide_argv[i]));
    }
    std::vector<char*> argv;
    // A second loop, because the pointers may be taken only when `args` has stopped growing: a
    // push_back can move the strings, and the text of a short one lies inside the string object
    // itself. `args` must then stay unchanged until RunCli returns.
    for (std::string& arg : args) {
        argv.push_back(arg.data());
    }
    // Keeps the rule of C that argv[argc] is a null pointer. It is not counted, so `argc` is
    // passed on as it came.
    argv.push_back(nullptr);
    return RunCli(argc, argv.data());
}
#else
int main(int argc, char** argv) {
    // The arguments go on as the system gave them, without the conversion that Windows needs.
    return RunCli(argc, argv);
}
#endif
