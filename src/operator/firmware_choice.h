// SPDX-License-Identifier: Apache-2.0
// Loading the firmware file a window's operator chose (or that was named at start), as both
// the single-chip window and the production view do: its full path, the loader's result, and
// for a job's firmware whether the bytes loaded are the ones the job pins.
#pragma once

#include <optional>
#include <string>

#include "image/image_store.h"
#include "image/load_result.h"
#include "session/job.h"

namespace kestrun {

struct ChosenFirmware {
    std::string full_path;  // with the system's separators
    LoadResult result;
    // With a job: the message naming the file and both hashes when the bytes loaded are not
    // the job's (nothing stays loaded then).
    std::optional<std::string> job_mismatch;
};

// Loads the file at `path` (UTF-8) into `image`; with `job`, its firmware must be the bytes
// loaded.
ChosenFirmware LoadChosenFirmware(const std::string& path, ImageStore& image, const Job* job);

}  // namespace kestrun
