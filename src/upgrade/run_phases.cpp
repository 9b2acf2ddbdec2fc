// SPDX-License-Identifier: Apache-2.0
#include "upgrade/run_phases.h"

#include "text/strings.h"

namespace kestrun {

namespace {

// Works out a run's current and failed phase from its log lines, which must arrive in order.
// Logged sorts out captions, fail marks and the refusal; Caption trims a caption for display, and
// KeyOf turns it into a name that does not depend on the language.
std::string Caption(std::string_view text) {
    const auto first = text.find_first_not_of(" -");
    const auto last = text.find_last_not_of(" \t");
    if (first == std::string_view::npos || last < first) {
        return {};
    }
    return std::string(text.substr(first, last - first + 1));
}

// The name of the phase whose caption `text` is (in the language of the texts), or "".
std::string KeyOf(std::string_view text) {
    struct Phase {
        StringId caption;
        const char* key;
    };
    for (const Phase phase :
         {Phase{StringId::CaptionPretreatment, "pretreatment"},
          Phase{StringId::CaptionErase, "erase"}, Phase{StringId::CaptionProgram, "program"},
          Phase{StringId::CaptionVerify, "verify"}}) {
        if (text == Text(phase.caption)) {
            return phase.key;
        }
    }
    return {};
}

}  // namespace

void RunPhases::Logged(std::string_view text) {
    if (text.starts_with(" - ") && text.find('\n') == std::string_view::npos) {
        phase_ = Caption(text);
        // A caption KeyOf does not know changes the displayed phase but keeps the previous name.
        if (std::string key = KeyOf(text); !key.empty()) {
            phase_key_ = std::move(key);
        }
    } else if (text == Text(StringId::Fail) && failed_phase_.empty()) {
        failed_phase_ = phase_;
        failed_phase_key_ = phase_key_;
    } else if (text == Text(StringId::NoUpdaterForRealChips)) {
        stand_in_refused_ = true;
    }
}

}  // namespace kestrun
