// Events, waits, Sleep and GetTickCount.
//
// Every signal state lives under WaitMutex(); a waiter checks its objects with
// that mutex held, so wait-all sees and consumes its objects in one atomic step.
// A waiter that must sleep registers itself with each of its objects (links on
// its own stack) and sleeps on its own futex word; a change of state wakes the
// waiters of that object only, and each looks at all its objects again.
#include <algorithm>
#include <array>
#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <thread>

#include "base/objects.h"
#include "win/winbase.h"

namespace platform {
namespace {

using Clock = std::chrono::steady_clock;

// Named events: a second CreateEventW with the same name opens the same event.
struct EventNamespace {
    std::mutex mutex;
    std::map<std::u16string, std::weak_ptr<EventObject>> events;
};

EventNamespace& Names() {
    static EventNamespace* names = new EventNamespace;
    return *names;
}

std::shared_ptr<Waitable> ReferenceWaitable(HANDLE handle) {
    auto object = ReferenceHandle(handle);
    Waitable* waitable = object ? object->AsWaitable() : nullptr;
    if (!waitable) return nullptr;
    return std::shared_ptr<Waitable>(std::move(object), waitable);
}

// The registrations of one wait, undone however the wait ends.
class Registration {
public:
    Registration(Waiter& waiter, Waitable* const* objects, DWORD count) : objects_(objects), count_(count) {
        for (DWORD i = 0; i < count; ++i) {
            links_[i].waiter = &waiter;
            objects[i]->AddWaiterLocked(links_[i]);
        }
    }
    ~Registration() {
        for (DWORD i = 0; i < count_; ++i) objects_[i]->RemoveWaiterLocked(links_[i]);
    }
    Registration(const Registration&) = delete;
    Registration& operator=(const Registration&) = delete;

private:
    Waitable* const* objects_;
    DWORD count_;
    std::array<WaitLink, MAXIMUM_WAIT_OBJECTS> links_;
};

// The references a wait holds, in place: only as many are made and ended as it names.
class References {
public:
    References() = default;
    ~References() {
        for (size_t i = 0; i < count_; ++i) std::destroy_at(At(i));
    }
    References(const References&) = delete;
    References& operator=(const References&) = delete;

    Waitable* Add(std::shared_ptr<Waitable> reference) {
        Waitable* object = reference.get();
        std::construct_at(At(count_++), std::move(reference));
        return object;
    }

private:
    std::shared_ptr<Waitable>* At(size_t i) { return reinterpret_cast<std::shared_ptr<Waitable>*>(storage_) + i; }
    alignas(std::shared_ptr<Waitable>) std::byte storage_[MAXIMUM_WAIT_OBJECTS * sizeof(std::shared_ptr<Waitable>)];
    size_t count_ = 0;
};

// Answers WAIT_OBJECT_0 + the index satisfied (0 for wait-all) or WAIT_TIMEOUT.
// With several objects signalled, wait-any takes the lowest index.
DWORD WaitOn(Waitable* const* objects, DWORD count, bool all, DWORD milliseconds) {
    // The clock is read only for a time-out that can run: a wait without one, or a look
    // that does not wait, needs no deadline.
    const bool timed = milliseconds != INFINITE && milliseconds != 0;
    const auto deadline = timed ? Clock::now() + std::chrono::milliseconds(milliseconds) : Clock::time_point{};
    std::unique_lock lock(WaitMutex());
    Waiter waiter;
    std::optional<Registration> registration;
    for (;;) {
        if (all) {
            if (std::all_of(objects, objects + count, [](Waitable* o) { return o->IsSignalledLocked(); })) {
                for (DWORD i = 0; i < count; ++i) objects[i]->ConsumeLocked();
                return WAIT_OBJECT_0;
            }
        } else {
            for (DWORD i = 0; i < count; ++i) {
                if (objects[i]->IsSignalledLocked()) {
                    objects[i]->ConsumeLocked();
                    return WAIT_OBJECT_0 + i;
                }
            }
        }
        if (milliseconds == 0 || (timed && Clock::now() >= deadline)) return WAIT_TIMEOUT;
        if (!registration) registration.emplace(waiter, objects, count);
        const uint32_t seen = waiter.wakes.load(std::memory_order_relaxed);
        lock.unlock();
        AwaitWake(waiter, seen, timed ? &deadline : nullptr);
        lock.lock();
    }
}

}  // namespace

void EventObject::Set() {
    SignalLock lock;
    SetLocked();
}

void EventObject::Reset() {
    std::lock_guard lock(WaitMutex());
    signalled_ = false;
}

std::shared_ptr<EventObject> ReferenceEvent(HANDLE handle) {
    return ReferenceHandleAs<EventObject>(handle, ObjectKind::Event);
}

DWORD WaitFor(Waitable& object, DWORD milliseconds) {
    Waitable* objects[1] = {&object};
    return WaitOn(objects, 1, false, milliseconds);
}

}  // namespace platform

using namespace platform;

HANDLE CreateEventW(LPSECURITY_ATTRIBUTES lpEventAttributes, BOOL bManualReset, BOOL bInitialState, LPCWSTR lpName) {
    if (lpName == nullptr || *lpName == 0) {
        HANDLE handle = InsertHandle(std::make_shared<EventObject>(bManualReset != FALSE, bInitialState != FALSE));
        SetLastError(ERROR_SUCCESS);
        return handle;
    }
    EventNamespace& names = Names();
    std::lock_guard lock(names.mutex);
    std::u16string name(lpName);
    if (auto existing = names.events[name].lock()) {
        HANDLE handle = InsertHandle(existing);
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
    if (nCount == 0 || nCount > MAXIMUM_WAIT_OBJECTS || lpHandles == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return WAIT_FAILED;
    }
    // The references keep every object alive for the wait, whatever happens to its handles.
    References references;
    std::array<Waitable*, MAXIMUM_WAIT_OBJECTS> objects;
    for (DWORD i = 0; i < nCount; ++i) {
        objects[i] = references.Add(ReferenceWaitable(lpHandles[i]));
        if (!objects[i]) {
            SetLastError(ERROR_INVALID_HANDLE);
            return WAIT_FAILED;
        }
        // Waiting for all of a set that names one object twice is refused.
        if (bWaitAll && std::find(objects.begin(), objects.begin() + i, objects[i]) != objects.begin() + i) {
            SetLastError(ERROR_INVALID_PARAMETER);
            return WAIT_FAILED;
        }
    }
    return WaitOn(objects.data(), nCount, bWaitAll != FALSE, dwMilliseconds);
}

void Sleep(DWORD dwMilliseconds) {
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
    const uint64_t ms = static_cast<uint64_t>(now.tv_sec) * 1000u + static_cast<uint64_t>(now.tv_nsec) / 1000000u;
    return static_cast<DWORD>(ms);  // wraps after 49.7 days, as the original does
}
