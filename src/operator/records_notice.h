// SPDX-License-Identifier: Apache-2.0
// The records' notices (the writer's: spooling, forwarded, lost) in the windows' words.
#pragma once

#include <string>

#include "records/record_store.h"
#include "text/strings.h"

namespace kestrun {

// `notice` in `language`, from the string table, for a window to show.
std::string RecordsNoticeText(const records::Notice& notice, Language language);

}  // namespace kestrun
