// SPDX-License-Identifier: Apache-2.0
#include "operator/app_options.h"

#include "device/bus_factory.h"
#include "device/hid_rules.h"
#include "sim/sim_setup.h"
#include "text/utf8_path.h"

namespace kestrun {

// Turns command-line arguments into an AppOptions, then opens the bus, trace recorder and updater
// image those options ask for. Parsing checks the language at once but only stores the other
// values as text, so a bad simulation setup, trace file or updater image is reported when the
// session is opened. Both steps signal failure with an empty optional and a message in `error`;
// opening also sets an exit status.
std::optional<AppOptions> ParseAppOptions(const std::vector<std::string>& args,
                                          std::string& error) {
    AppOptions options;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
        if (arg == "--help" || arg == "-h") {
            // Parsing goes on after this flag, so "--help --bogus" still ends in the
            // unknown-argument error.
            options.Help = true;
        } else if (arg == "--version") {
            options.Version = true;
        } else if (arg == "--sim") {
            // Set but empty, which still selects simulation because OpenAppSession tests whether
            // the option is present, not its text. The next argument is not consumed: in "--sim
            // chips=2" the second word becomes the firmware file.
            options.Sim = "";
        } else if (arg.rfind("--sim=", 0) == 0) {
            options.Sim = arg.substr(6);
        } else if (arg == "--lang" || arg.rfind("--lang=", 0) == 0) {
            std::string code;
            if (arg == "--lang") {
                if (i + 1 == args.size()) {
                    error = "--lang needs a language: en or zh";
                    return std::nullopt;
                }
                // Advancing `i` here keeps the loop from reading the language code again as a
                // firmware file.
                code = args[++i];
            } else {
                code = arg.substr(7);
            }
            options.Lang = ParseLanguage(code);
            if (!options.Lang) {
                error = "--lang: unknown language \"" + code + "\" (en or zh)";
                return std::nullopt;
            }
        } else if (arg == "--trace" || arg.rfind("--trace=", 0) == 0) {
            if (arg == "--trace") {
                if (i + 1 == args.size()) {
                    error = "--trace needs a file";
                    return std::nullopt;
                }
                // The next argument is taken whatever it looks like: "--trace --sim" traces to a
                // file named "--sim" and does not turn simulation on.
                options.Trace = args[++i];
            } else {
                options.Trace = arg.substr(8);
            }
        } else if (arg == "--updater" || arg.rfind("--updater=", 0) == 0) {
            if (arg == "--updater") {
                if (i + 1 == args.size()) {
                    error = "--updater needs a file";
                    return std::nullopt;
                }
                options.Updater = args[++i];
            } else {
                options.Updater = arg.substr(10);
            }
        } else if (!arg.empty() && arg[0] != '-') {
            if (options.File) {
                error = "one firmware file only: \"" + *options.File + "\" and \"" + arg + "\"";
                return std::nullopt;
            }
            options.File = arg;
        } else {
            // An empty argument and a lone "-" end here too, since a firmware name must be
            // non-empty and not start with a dash.
            error = "unknown argument \"" + arg + "\" (see --help)";
            return std::nullopt;
        }
    }
    return options;
}

// This text is kept by hand beside ParseAppOptions, so a new option needs a change in both. The
// parser also accepts "-h" and the "=" forms of --lang, --trace and --updater.
std::string AppUsage() {
    return "Usage: kestrun [--sim[=SETTINGS]] [--lang en|zh] [--trace FILE] [--updater FILE]\n"
           "               [FIRMWARE]\n"
           "\n"
           "The operator window: lists the attached chips, loads a firmware file and\n"
           "upgrades the selected chip. FIRMWARE (.bin or .hex) is loaded at start, as\n"
           "Select Firmware would load it.\n"
           "\n"
           "  --sim[=SETTINGS]\n"
           "                 run on simulated chips instead of the HID devices of this\n"
           "                 machine; SETTINGS is a comma-separated list of key=value items\n"
           "                 (chips=N, mode=firmware|upgrade|updater, flash=SIZE, ...;\n"
           "                 see the README); --sim alone takes the defaults\n"
           "  --lang en|zh   the language of the window (default: from LANGUAGE, LC_ALL,\n"
           "                 LC_MESSAGES or LANG)\n"
           "  --trace FILE   write every exchange with the HID interfaces to FILE\n"
           "  --updater FILE the updater image that pretreatment writes into a chip,\n"
           "                 instead of the one built into this program\n"
           "  --help         show this text\n"
           "  --version      show the version\n";
}

std::optional<AppSession> OpenAppSession(const AppOptions& options, Clock& clock,
                                         std::string& error, int& status) {
    AppSession session;
    // Preset for the option errors, which return without touching it; only a missing hardware bus
    // changes it to 1, and success to 0.
    status = 2;
    if (options.Sim) {
        const std::optional<SimSetup> setup = ParseSimSetup(*options.Sim, error);
        if (!setup) {
            error = "--sim: " + error;
            return std::nullopt;
        }
        session.bus = WithHidRules(MakeSimBus(*setup, clock, true));
    } else {
        session.bus = WithHidRules(MakeHardwareBus(error));
        if (!session.bus) {
            status = 1;
            return std::nullopt;
        }
    }
    if (options.Trace) {
        session.recorder = std::make_unique<TraceRecorder>(*options.Trace);
        if (!session.recorder->ok()) {
            error = "--trace: cannot write " + *options.Trace;
            return std::nullopt;
        }
        // The tracing bus gets references to heap objects owned by the session, so moving the
        // session out leaves them valid. AppSession declares `traced` after both, so it is
        // destroyed before them.
        session.traced = std::make_unique<TracingBus>(*session.bus, *session.recorder);
    }
    if (options.Updater) {
        std::optional<UpdaterImage> supplied =
            ReadUpdaterImage(PathFromUtf8(*options.Updater), error);
        if (!supplied) {
            error = "--updater: " + error;
            return std::nullopt;
        }
        // Without --updater the session keeps the EmbeddedUpdater() image its member starts with.
        session.updater = std::move(*supplied);
    }
    status = 0;
    return session;
}

}  // namespace kestrun
