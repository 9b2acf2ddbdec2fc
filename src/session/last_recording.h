// SPDX-License-Identifier: Apache-2.0
// The note of the last recording made with --record (by any front end), which
// `kestrun-cli bug-report` takes: in the user's state folder, XDG_STATE_HOME or ~/.local/state
// on Linux, LOCALAPPDATA on Windows, under kestrun/last-recording.
#pragma once

#include <optional>
#include <string>

namespace kestrun {

// Notes `file` (made absolute) as the last recording made. Quietly does nothing when the note
// cannot be written.
void RememberRecording(const std::string& file);
// The last recording noted, or nothing.
std::optional<std::string> LastRecording();

}  // namespace kestrun
