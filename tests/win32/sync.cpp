// Events and waits: manual and auto reset, any and all, the lowest index, time-outs,
// a wake from another thread.
#include "conformance.h"

namespace conf {
namespace {

DWORD WINAPI SetAfterDelay(LPVOID event) {
    Sleep(50);
    SetEvent(static_cast<HANDLE>(event));
    return 7;
}

bool Signalled(HANDLE h) { return WaitForSingleObject(h, 0) == WAIT_OBJECT_0; }

}  // namespace

void SyncChecks() {
    HANDLE manual = CreateEventW(nullptr, TRUE, TRUE, nullptr);
    HANDLE autoA = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    HANDLE autoB = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    if (!manual || !autoA || !autoB) {
        Check("sync.create_events", false);
        return;
    }

    // A manual-reset event stays set through waits; an auto-reset one is taken by the first.
    Covers({"CreateEventW", "WaitForSingleObject"});
    Check("sync.manual_stays_set", Signalled(manual) && Signalled(manual));
    ResetEvent(manual);
    Covers({"ResetEvent"});
    Equal("sync.manual_reset", WaitForSingleObject(manual, 0), WAIT_TIMEOUT);
    SetEvent(autoA);
    Covers({"SetEvent"});
    Check("sync.auto_reset_once", Signalled(autoA) && !Signalled(autoA));

    // Wait for any: the lowest signalled index answers, and only that object is consumed.
    HANDLE any[3] = {autoA, autoB, manual};
    SetEvent(autoB);
    SetEvent(manual);
    Covers({"WaitForMultipleObjects"});
    Equal("sync.any_lowest_index", WaitForMultipleObjects(3, any, FALSE, 0), WAIT_OBJECT_0 + 1);
    Check("sync.any_consumes_only_winner", !Signalled(autoB) && Signalled(manual));
    SetEvent(autoA);
    SetEvent(autoB);
    Equal("sync.any_first_of_several", WaitForMultipleObjects(3, any, FALSE, 0), WAIT_OBJECT_0);
    Check("sync.any_leaves_the_others", Signalled(autoB));

    // Wait for all: nothing is consumed until every object is signalled at once.
    ResetEvent(manual);
    SetEvent(autoA);
    Equal("sync.all_times_out", WaitForMultipleObjects(3, any, TRUE, 0), WAIT_TIMEOUT);
    Check("sync.all_consumes_nothing_on_timeout", Signalled(autoA));
    SetEvent(autoA);
    SetEvent(autoB);
    SetEvent(manual);
    Equal("sync.all_signalled", WaitForMultipleObjects(3, any, TRUE, 0), WAIT_OBJECT_0);
    Check("sync.all_consumes_auto_reset", !Signalled(autoA) && !Signalled(autoB) && Signalled(manual));

    // A time-out is waited out (not answered at once), and another thread's SetEvent ends a wait.
    DWORD start = GetTickCount();
    DWORD r = WaitForSingleObject(autoA, 60);
    DWORD waited = GetTickCount() - start;
    Covers({"GetTickCount"});
    Check("sync.timeout_waits", r == WAIT_TIMEOUT && waited >= 40,
          "result " + std::to_string(r) + " after " + std::to_string(waited) + " ms");
    HANDLE thread = CreateThread(nullptr, 0, SetAfterDelay, autoB, 0, nullptr);
    Covers({"CreateThread", "Sleep"});
    Equal("sync.set_from_thread", WaitForSingleObject(autoB, 5000), WAIT_OBJECT_0);
    Equal("sync.thread_handle_signalled_at_exit", WaitForSingleObject(thread, 5000), WAIT_OBJECT_0);
    DWORD code = 0;
    Check("sync.thread_exit_code", GetExitCodeThread(thread, &code) && code == 7);
    CloseHandle(thread);

    // Waits that cannot be: no handles, too many, a handle that is not one.
    SetLastError(0);
    r = WaitForMultipleObjects(0, any, FALSE, 0);
    Covers({"SetLastError", "GetLastError"});
    Fails("sync.wait_no_handles", r == WAIT_FAILED, GetLastError(), ERROR_INVALID_PARAMETER);
    HANDLE many[MAXIMUM_WAIT_OBJECTS + 1];
    for (HANDLE& h : many) h = manual;
    SetLastError(0);
    r = WaitForMultipleObjects(MAXIMUM_WAIT_OBJECTS + 1, many, FALSE, 0);
    Fails("sync.wait_too_many", r == WAIT_FAILED, GetLastError(), ERROR_INVALID_PARAMETER);
    CloseHandle(autoB);
    SetLastError(0);
    r = WaitForSingleObject(autoB, 0);  // closed just now
    Covers({"CloseHandle"});
    Fails("sync.wait_closed_handle", r == WAIT_FAILED, GetLastError(), ERROR_INVALID_HANDLE);
    SetLastError(0);
    BOOL set = SetEvent(autoB);
    Fails("sync.set_closed_handle", !set, GetLastError(), ERROR_INVALID_HANDLE);

    CloseHandle(manual);
    CloseHandle(autoA);
}

}  // namespace conf
