// Events, waits, Sleep and GetTickCount.
//
// Every signal state lives under WaitMutex(); a waiter checks its objects with
// that mutex held and sleeps on WaitCondition(), which every change of state
// notifies. Wait-all therefore sees and consumes its objects in one atomic step.
#include <algorithm>
#include <chrono>
#include <map>
#include <thread>
#include <vector>

#include "objects.h"
#include "win/winbase.h"

namespace platform {
namespace {

using Clock = std::chrono::steady_clock;

// Named events: a second CreateEventW with the same name opens the same event.
struct EventNamespace {
    // Guards the map below; CreateEventW holds it across lookup, insertion and pruning, so two
    // creators of one name end up with a single event.
    std::mutex mutex;
    // Holds weak references only, so a name keeps no event alive; once the last shared reference
    // is gone the entry expires and the name creates a fresh event.
    std::map<std::u16string, std::weak_ptr<EventObject>> events;
};

EventNamespace& Names() {
    // Allocated once and never deleted, so the namespace stays usable by code that runs during
    // static destruction.
    static EventNamespace* names = new EventNamespace;
    return *names;
}

// Waits on WaitCondition() with the lock held; false once the deadline has passed.
bool WaitUntil(std::unique_lock<std::mutex>& lock, DWORD milliseconds, Clock::time_point deadline) {
    // INFINITE ignores the deadline and always reports that waiting may go on; the caller's loop
    // rechecks its objects after every wake-up, spurious ones included.
    if (milliseconds == INFINITE) {
        WaitCondition().wait(lock);
        return true;
    }
    // Checked before sleeping, so a zero timeout or an already passed deadline returns at once.
    // Returning true after wait_until, even when it timed out, gives the caller one last look at
    // its objects before the next round reports the timeout.
    if (Clock::now() >= deadline) return false;
    WaitCondition().wait_until(lock, deadline);
    return true;
}

std::shared_ptr<Waitable> ReferenceWaitable(HANDLE handle) {
    auto object = ReferenceHandle(handle);
    Waitable* waitable = object ? object->AsWaitable() : nullptr;
    if (!waitable) return nullptr;
    // Aliasing constructor: the result points at the Waitable part but shares ownership of the
    // whole object, which stays alive as long as the returned pointer.
    return std::shared_ptr<Waitable>(std::move(object), waitable);
}

}  // namespace

void EventObject::Set() {
    {
        // The flag changes under WaitMutex(), so a waiter between its check and its sleep cannot
        // miss it; the notification is sent after the lock is released.
        std::lock_guard lock(WaitMutex());
        signalled_ = true;
    }
    WaitCondition().notify_all();
}

void EventObject::Reset() {
    // No notification: clearing a signal can never let a waiter finish.
    std::lock_guard lock(WaitMutex());
    signalled_ = false;
}

std::shared_ptr<EventObject> ReferenceEvent(HANDLE handle) {
    return ReferenceHandleAs<EventObject>(handle, ObjectKind::Event);
}

DWORD WaitFor(Waitable& object, DWORD milliseconds) {
    // For INFINITE the deadline is just now, but WaitUntil never reads it then. Example: 50 ms
    // fixes a deadline 50 ms after this call, unchanged across spurious wake-ups.
    const auto deadline = Clock::now() + std::chrono::milliseconds(milliseconds == INFINITE ? 0 : milliseconds);
    std::unique_lock lock(WaitMutex());
    for (;;) {
        // Test and consume happen in one hold of the lock, so no other waiter can change the state
        // in between.
        if (object.IsSignalledLocked()) {
            object.ConsumeLocked();
            return WAIT_OBJECT_0;
        }
        if (!WaitUntil(lock, milliseconds, deadline)) return WAIT_TIMEOUT;
    }
}

}  // namespace platform

using namespace platform;

HANDLE CreateEventW(LPSECURITY_ATTRIBUTES lpEventAttributes, BOOL bManualReset, BOOL bInitialState, LPCWSTR lpName) {
    // A null or empty name gives a private event that no other call can open.
    if (lpName == nullptr || *lpName == 0) {
        HANDLE handle = InsertHandle(std::make_shared<EventObject>(bManualReset != FALSE, bInitialState != FALSE));
        SetLastError(ERROR_SUCCESS);
        return handle;
    }
    EventNamespace& names = Names();
    std::lock_guard lock(names.mutex);
    std::u16string name(lpName);
    // operator[] adds an empty weak pointer for an unknown name; lock() on it yields null, so that
    // case falls through to creation, which fills the same entry.
    if (auto existing = names.events[name].lock()) {
        HANDLE handle = InsertHandle(existing);
        // A new handle to the existing event; the manual-reset and initial-state arguments are not
        // applied to it.
        SetLastError(ERROR_ALREADY_EXISTS);
        return handle;
    }
    auto event = std::make_shared<EventObject>(bManualReset != FALSE, bInitialState != FALSE);
    names.events[name] = event;
    // Forget the names whose events are gone.
    std::erase_if(names.events, [](const auto& entry) { return entry.second.expired(); });
    HANDLE handle = InsertHandle(std::move(event));
    SetLastError(ERROR_SUCCESS);
    return handle;
}

BOOL SetEvent(HANDLE hEvent) {
    auto event = ReferenceEvent(hEvent);
    if (!event) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    event->Set();
    return TRUE;
}

BOOL ResetEvent(HANDLE hEvent) {
    auto event = ReferenceEvent(hEvent);
    if (!event) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    event->Reset();
    return TRUE;
}

DWORD WaitForSingleObject(HANDLE hHandle, DWORD dwMilliseconds) {
    auto object = ReferenceWaitable(hHandle);
    if (!object) {
        SetLastError(ERROR_INVALID_HANDLE);
        return WAIT_FAILED;
    }
    return WaitFor(*object, dwMilliseconds);
}

DWORD WaitForMultipleObjects(DWORD nCount, const HANDLE* lpHandles, BOOL bWaitAll, DWORD dwMilliseconds) {
    // An empty set, more than MAXIMUM_WAIT_OBJECTS handles or a null array fail before any handle
    // is looked up.
    if (nCount == 0 || nCount > MAXIMUM_WAIT_OBJECTS || lpHandles == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return WAIT_FAILED;
    }
    std::vector<std::shared_ptr<Waitable>> objects;
    objects.reserve(nCount);
    // Each handle is resolved to a shared reference up front, so every object stays owned for the
    // whole wait.
    for (DWORD i = 0; i < nCount; ++i) {
        auto object = ReferenceWaitable(lpHandles[i]);
        if (!object) {
            SetLastError(ERROR_INVALID_HANDLE);
            return WAIT_FAILED;
        }
        // Waiting for all of a set that names one object twice is refused.
        if (bWaitAll && std::find(objects.begin(), objects.end(), object) != objects.end()) {
            SetLastError(ERROR_INVALID_PARAMETER);
            return WAIT_FAILED;
        }
        objects.push_back(std::move(object));
    }

    const auto deadline = Clock::now() + std::chrono::milliseconds(dwMilliseconds == INFINITE ? 0 : dwMilliseconds);
    std::unique_lock lock(WaitMutex());
    for (;;) {
        if (bWaitAll) {
            // Nothing is consumed unless all objects are signalled at once, so a partial set is
            // left for other waiters.
            if (std::all_of(objects.begin(), objects.end(), [](const auto& o) { return o->IsSignalledLocked(); })) {
                for (auto& o : objects) o->ConsumeLocked();
                return WAIT_OBJECT_0;
            }
        } else {
            // Scans in array order, so the lowest signalled index wins and only it is consumed;
            // with objects 1 and 3 signalled the result is WAIT_OBJECT_0 + 1.
            for (DWORD i = 0; i < nCount; ++i) {
                if (objects[i]->IsSignalledLocked()) {
                    objects[i]->ConsumeLocked();
                    return WAIT_OBJECT_0 + i;
                }
            }
        }
        if (!WaitUntil(lock, dwMilliseconds, deadline)) return WAIT_TIMEOUT;
    }
}

void Sleep(DWORD dwMilliseconds) {
    // Zero only yields the thread; INFINITE never returns, sleeping in day-long steps.
    if (dwMilliseconds == 0) {
        std::this_thread::yield();
    } else if (dwMilliseconds == INFINITE) {
        for (;;) std::this_thread::sleep_for(std::chrono::hours(24));
    } else {
        std::this_thread::sleep_for(std::chrono::milliseconds(dwMilliseconds));
    }
}

DWORD GetTickCount(void) {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    // Milliseconds from the monotonic clock; for example 3 s and 250000000 ns give 3250.
    const uint64_t ms = static_cast<uint64_t>(now.tv_sec) * 1000u + static_cast<uint64_t>(now.tv_nsec) / 1000000u;
    return static_cast<DWORD>(ms);  // wraps after 49.7 days, as the original does
}
