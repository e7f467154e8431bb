// Known differences of Wine: checks where Wine answers otherwise than the documented
// behaviour our platform keeps. Under Wine such a check is reported as KNOWN with its
// reason; everywhere else it must pass. The README lists the same.
//
// Our platform's own choices: checks of a behaviour the documentation allowed once and
// our platform keeps, where Wine follows the newer documentation. Under Wine such a
// check is reported as CHOICE with the reason; it is no departure of Wine's.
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
    {"kernel.close_ends_held",
     "Wine's kernel emulation sends no IRP_MJ_CLEANUP when the last handle closes (only IRP_MJ_CLOSE, while the "
     "handle's requests are still pending), so a driver never learns to end the requests it holds for that handle"},
    {"kernel.close_cancels_held", "no IRP_MJ_CLEANUP under Wine (see kernel.close_ends_held): the request stays pending"},
    {"kernel.none_held_after_close", "no IRP_MJ_CLEANUP under Wine (see kernel.close_ends_held): the driver still holds it"},
};

const Known kOurChoices[] = {
    {"service.lock_held",
     "our service manager keeps the older database lock, which one holder owns; since Windows Vista the lock has "
     "no effect, and Wine grants a second lock"},
    {"service.unlock_twice",
     "our service manager refuses to unlock a released lock (ERROR_INVALID_SERVICE_LOCK); Wine, following the lock "
     "that has no effect, accepts it"},
    {"service.lock_needs_access",
     "our service manager requires SC_MANAGER_LOCK for the older lock; Wine's lock, having no effect, needs no right"},
};

}  // namespace

const char* KnownDifference(const char* id) {
    for (const Known& k : kKnown)
        if (std::strcmp(k.id, id) == 0) return k.reason;
    return nullptr;
}

const char* OurChoice(const char* id) {
    for (const Known& k : kOurChoices)
        if (std::strcmp(k.id, id) == 0) return k.reason;
    return nullptr;
}

}  // namespace conf
