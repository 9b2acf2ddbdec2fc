// SPDX-License-Identifier: Apache-2.0
// The records' notices in the windows' words.
#include "operator/records_notice.h"

namespace kestrun {

// Picks a string-table entry by the notice's kind and has FilledText put the notice's values into
// it. The list order matters and differs by kind: Spooling passes the error before the spool, Lost
// the spool before the error.
std::string RecordsNoticeText(const records::Notice& notice, Language language) {
    using Kind = records::Notice::Kind;
    switch (notice.kind) {
        case Kind::Spooling:
            return FilledText(StringId::RecordsSpooling, language,
                              {notice.destination, notice.error, notice.spool});
        case Kind::Forwarded:
            return FilledText(StringId::RecordsForwarded, language, {notice.destination});
        case Kind::Lost:
            return FilledText(StringId::RecordsLost, language,
                              {notice.destination, notice.spool, notice.error});
    }
    // Reached only with a kind outside the cases above; the caller then gets an empty text.
    return {};
}

}  // namespace kestrun
