// SPDX-License-Identifier: Apache-2.0
// Shared pieces of kestrun-cli: exit statuses, the global options and the commands.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace kestrun::cli {

// The exit statuses of every command.
enum ExitStatus : int {
    kExitOk = 0,
    kExitUpgradeFailed = 1,
    kExitUsage = 2,
    kExitNoChip = 3,
    kExitFirmwareFile = 4,
    kExitInterrupted = 130,  // 128 + SIGINT, as shells report it
};

struct GlobalOptions {
    std::optional<std::string> sim;  // set: simulated chips with this setup ("" = defaults)
    std::optional<std::string> trace;
    std::optional<std::string> updater;  // an updater image file instead of the embedded one
    bool json = false;
    bool no_color = false;
};

struct FlashOptions {
    std::string firmware;
    int device = 1;
    std::optional<double> wait_seconds;
};

struct WatchOptions {
    std::string firmware;
    int count = 0;  // 0: no limit
};

// `verbose` adds every HID interface seen, the feature reports it declares and why it was
// probed or skipped.
int RunList(const GlobalOptions& global, bool verbose);
int RunFlash(const GlobalOptions& global, const FlashOptions& options);
int RunWatch(const GlobalOptions& global, const WatchOptions& options);
int RunConvert(const GlobalOptions& global, const std::string& firmware, const std::string& out);
int RunInfo(const GlobalOptions& global, const std::string& firmware);
// The udev rule for the USB ids given ("VID" or "VID:PID"), or for the chips attached now.
int RunUdevRule(const GlobalOptions& global, const std::vector<std::string>& ids);

}  // namespace kestrun::cli
