// SPDX-License-Identifier: Apache-2.0
// kestrun-cli: the upgrade engine of the window for scripts, production lines and benches.
#include <CLI/CLI.hpp>
#include <cstdio>
#include <iostream>
#include <string>
#include <vector>

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include "text/wide_text.h"
#endif

#include "cli/cli.h"
#include "text/strings.h"
#include "version.h"

namespace {

constexpr const char* kDescription =
    "kestrun-cli " KESTRUN_VERSION
    " - lists, upgrades and watches for USB 3.0 chips that take firmware over HID, and\n"
    "converts and inspects firmware files (.bin, Intel HEX .hex).\n\n"
    "Exit status: 0 success; 1 the upgrade failed; 2 usage error; 3 no supported chip;\n"
    "4 firmware file error; 130 stopped by Ctrl-C.";

int RunCli(int argc, char** argv) {
    using namespace kestrun;
    using namespace kestrun::cli;

    CLI::App app{kDescription, "kestrun-cli"};
    app.set_version_flag("--version", "kestrun-cli " KESTRUN_VERSION);
    app.require_subcommand(1);
    app.fallthrough();
    // The same option syntax on every system: on Windows, "/x" is a path, not an option.
    app.allow_windows_style_options(false);

    GlobalOptions global;
    std::string sim_settings;
    std::string trace;
    std::string language;
    CLI::Option* sim =
        app.add_flag("--sim", sim_settings,
                     "Simulated chips instead of the hidraw devices; settings are given only with "
                     "'=' (see the README)")
            ->option_text("[=SETTINGS]");
    app.add_option("--lang", language, "Language of the texts: en or zh (default: environment)");
    CLI::Option* trace_option =
        app.add_option("--trace", trace, "Write every exchange with every device to FILE")
            ->type_name("FILE");
    std::string updater;
    CLI::Option* updater_option =
        app.add_option("--updater", updater,
                       "Updater image written by pretreatment, instead of the one built in")
            ->type_name("FILE");
    app.add_flag("--json", global.json, "One JSON object per line on stdout");
    app.add_flag("--no-color", global.no_color,
                 "No colours (also when NO_COLOR is set or stdout is not a terminal)");

    CLI::App* list =
        app.add_subcommand("list", "List the supported chips; changes nothing on them");
    bool list_verbose = false;
    list->add_flag("--verbose,-v", list_verbose,
                   "Also every HID interface seen, the feature reports it declares and why it "
                   "was probed or skipped");

    FlashOptions flash_options;
    double wait_seconds = 0;
    CLI::App* flash = app.add_subcommand("flash", "Upgrade one chip with a firmware file");
    flash->add_option("FIRMWARE", flash_options.firmware, "Firmware file (.bin or .hex)")
        ->required();
    flash->add_option("--device", flash_options.device, "Chip N of the list (default 1)")
        ->check(CLI::Range(1, 255));
    CLI::Option* wait =
        flash->add_option("--wait", wait_seconds, "Wait up to SECONDS for a chip to be attached")
            ->type_name("SECONDS")
            ->check(CLI::Range(0.0, 86400.0));

    WatchOptions watch_options;
    CLI::App* watch = app.add_subcommand(
        "watch", "Upgrade every chip attached, one at a time, until Ctrl-C or --count");
    watch->add_option("FIRMWARE", watch_options.firmware, "Firmware file (.bin or .hex)")
        ->required();
    watch->add_option("--count", watch_options.count, "Stop after N upgrades")
        ->check(CLI::PositiveNumber);

    std::string firmware;
    std::string out;
    CLI::App* convert =
        app.add_subcommand("convert", "Write the image an upgrade would load from FIRMWARE");
    convert->add_option("FIRMWARE", firmware, "Firmware file (.bin or .hex)")->required();
    convert->add_option("-o,--output", out, "Image file to write")->required()->type_name("OUT");

    CLI::App* info = app.add_subcommand("info", "Show the image loaded from FIRMWARE");
    info->add_option("FIRMWARE", firmware, "Firmware file (.bin or .hex)")->required();

    std::vector<std::string> usb_ids;
    CLI::App* udev_rule = app.add_subcommand(
        "udev-rule", "Print the udev rule giving access to the chips attached now, or to IDs");
    udev_rule->add_option("ID", usb_ids, "USB id VID or VID:PID (a vendor alone: all its products)")
        ->type_name("VID[:PID]");

    try {
        app.parse(argc, argv);
    } catch (const CLI::CallForHelp& e) {
        return app.exit(e);
    } catch (const CLI::CallForAllHelp& e) {
        return app.exit(e);
    } catch (const CLI::CallForVersion& e) {
        return app.exit(e);
    } catch (const CLI::ParseError& e) {
        app.exit(e);
        return kExitUsage;
    }

    std::optional<Language> lang = LanguageFromEnvironment();
    if (!language.empty()) {
        lang = ParseLanguage(language);
        if (!lang) {
            std::cerr << "--lang: unknown language '" << language << "' (en or zh)\n";
            return kExitUsage;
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
    if (updater_option->count() > 0) {
        global.updater = updater;
    }

    if (list->parsed()) {
        return RunList(global, list_verbose);
    }
    if (flash->parsed()) {
        if (wait->count() > 0) {
            flash_options.wait_seconds = wait_seconds;
        }
        return RunFlash(global, flash_options);
    }
    if (watch->parsed()) {
        return RunWatch(global, watch_options);
    }
    if (convert->parsed()) {
        return RunConvert(global, firmware, out);
    }
    if (info->parsed()) {
        return RunInfo(global, firmware);
    }
    if (udev_rule->parsed()) {
        return RunUdevRule(global, usb_ids);
    }
    return kExitUsage;
}

}  // namespace

#ifdef _WIN32
// Windows hands the arguments over as UTF-16 (wmain); the program works in UTF-8. Output goes
// out byte for byte, with Unix line ends as on every system; a console is asked for UTF-8 and
// for the escape sequences of colours and of the progress bar (virtual-terminal mode), which
// older consoles lack: they get plain lines.
int wmain(int argc, wchar_t** wide_argv) {
    _setmode(_fileno(stdout), _O_BINARY);
    _setmode(_fileno(stderr), _O_BINARY);
    SetConsoleOutputCP(CP_UTF8);
    for (const DWORD which : {STD_OUTPUT_HANDLE, STD_ERROR_HANDLE}) {
        const HANDLE handle = GetStdHandle(which);
        DWORD mode = 0;
        if (GetConsoleMode(handle, &mode)) {
            SetConsoleMode(handle, mode | ENABLE_VIRTUAL_TERMINAL_PROCESSING);
        }
    }
    std::vector<std::string> args;
    for (int i = 0; i < argc; ++i) {
        args.push_back(kestrun::Utf8FromWide(wide_argv[i]));
    }
    std::vector<char*> argv;
    for (std::string& arg : args) {
        argv.push_back(arg.data());
    }
    argv.push_back(nullptr);
    return RunCli(argc, argv.data());
}
#else
int main(int argc, char** argv) {
    return RunCli(argc, argv);
}
#endif
