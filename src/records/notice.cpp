// SPDX-License-Identifier: Apache-2.0
// The writer's notices in English, as kestrun-cli tells them.
#include "records/record_store.h"

namespace kestrun::records {

// Turns a notice into one English sentence chosen by its kind, built from the destination and,
// where records wait or are lost, the spool and the error. A kind outside the three cases gives an
// empty text.
std::string Notice::Text() const {
    switch (kind) {
        case Kind::Spooling:
            return "the records cannot be written to " + destination + " (" + error +
                   "); they wait in the spool " + spool +
                   " and are written as soon as it answers again.";
        case Kind::Forwarded:
            return "the records that waited in the spool have been written to " + destination + ".";
        case Kind::Lost:
            return "a record cannot be written to " + destination + " nor to the spool " + spool +
                   ": " + error + "; the runs go on without it.";
    }
    return {};
}

}  // namespace kestrun::records
