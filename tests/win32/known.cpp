// Known differences of Wine: checks where Wine answers otherwise than the documented
// behaviour our platform keeps. Under Wine such a check is reported as KNOWN with its
// reason; everywhere else it must pass. The README lists the same.
#include <cstring>

#include "conformance.h"

namespace conf {
namespace {

struct Known {
    const char* id;
    const char* reason;
};

const Known kKnown[] = {
    {"palette.nearest_of_nothing",
     "Wine answers index 0 for a null palette; a failure answers CLR_INVALID"},
    {"dialog.get_int_minus_unsigned",
     "Wine reads a minus sign when bSigned is FALSE and answers the negative number as unsigned, translated; "
     "only a signed read examines the sign, so the text is no number"},
    {"dialog.combo_out_of_range_clears",
     "Wine keeps the selection when CB_SETCURSEL gets an index past the end; the message clears it and answers CB_ERR"},
    {"dialog.scroll_message_range_clamps",
     "Wine's SBM_SETRANGE leaves the position outside the new range (and answers 0); the position moves into "
     "the range and the message answers the previous one, as SetScrollRange does"},
    {"service.lock_held",
     "Wine's service manager grants a second database lock while the first is held; there is one lock"},
    {"service.unlock_twice",
     "Wine accepts a lock that was already released; an unlock of it fails with ERROR_INVALID_SERVICE_LOCK"},
    {"service.lock_needs_access",
     "Wine locks the database through a handle without SC_MANAGER_LOCK; the right is required"},
};

}  // namespace

const char* KnownDifference(const char* id) {
    for (const Known& k : kKnown)
        if (std::strcmp(k.id, id) == 0) return k.reason;
    return nullptr;
}

}  // namespace conf
