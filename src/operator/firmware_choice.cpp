// SPDX-License-Identifier: Apache-2.0
#include "operator/firmware_choice.h"

#include <filesystem>
#include <system_error>

#include "image/firmware_loader.h"
#include "text/strings.h"
#include "text/utf8_path.h"

namespace kestrun {

namespace {
// The full path of `path`, with the system's separators.
std::string FullPath(const std::string& path) {
    std::error_code error;
    std::filesystem::path full = std::filesystem::absolute(PathFromUtf8(path), error);
    if (error) {
        full = PathFromUtf8(path);
    }
    return PathToUtf8(full.lexically_normal().make_preferred());
}
}  // namespace

ChosenFirmware LoadChosenFirmware(const std::string& path, ImageStore& image, const Job* job) {
    ChosenFirmware chosen;
    chosen.full_path = FullPath(path);
    chosen.result = LoadFirmware(PathFromUtf8(chosen.full_path), image);
    if (job != nullptr && chosen.result.status == LoadStatus::Ok) {
        // The very bytes loaded must be the job's; otherwise nothing can be run.
        const FileFacts& loaded = image.Source();
        if (loaded.length != job->firmware.length || loaded.sha256 != job->firmware.sha256) {
            image.ClearImage();
            chosen.job_mismatch =
                FilledText(StringId::JobFirmwareChanged, CurrentLanguage(),
                           {chosen.full_path, loaded.sha256, std::to_string(loaded.length),
                            job->firmware.sha256, std::to_string(job->firmware.length)});
        }
    }
    return chosen;
}

}  // namespace kestrun
