// Kernel objects and the process's handle table.
//
// A HANDLE is an opaque 32-bit value that names one reference to a refcounted
// kernel object (event, thread, device file, service-manager object). Whoever
// uses an object holds a std::shared_ptr to it for as long as it needs it: a
// wait holds the objects it waits on, a pending device request holds its file
// and its event. Closing the handle only drops the table's reference, so an
// object outlives its last handle while anyone still uses it.
//
// Waitable objects keep their signal state under one process-wide mutex
// (WaitMutex). That makes wait-all atomic and the lock order trivial: nothing else
// is ever acquired while it is held. A waiting thread sleeps on a futex word of its
// own and registers it with each object it waits on; a change of an object's state
// wakes only the threads registered with that object, once the lock is released
// (SignalLock), so that they do not wake into a lock still held.
#pragma once
#include <array>
#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>

#include "platform/spinning.h"
#include "win/wintypes.h"

namespace platform {

enum class ObjectKind { Event, Thread, File, DiskFile, ServiceControl };

class Waitable;

class KernelObject {
public:
    explicit KernelObject(ObjectKind kind) : kind_(kind) {}
    virtual ~KernelObject() = default;
    KernelObject(const KernelObject&) = delete;
    KernelObject& operator=(const KernelObject&) = delete;

    ObjectKind Kind() const { return kind_; }

    // Called once, on the closing thread, when the handle that named the object is
    // closed (a device file sends its cleanup and close requests here).
    virtual void HandleClosed() {}

    // The object's wait state, for objects a thread can wait for.
    virtual Waitable* AsWaitable() { return nullptr; }

private:
    const ObjectKind kind_;
};

// The one lock behind every wait and every signal state. It is held for a few hundred
// nanoseconds at a time, by threads that often run on other processors, so it spins a
// moment before it sleeps.
using WaitLock = SpinningMutex;

WaitLock& WaitMutex();

// A thread in a wait (it lives on that thread's stack). Every wake bumps the word,
// under WaitMutex(); the thread waits while it holds the value it last saw. `asleep` is
// set while the thread may be asleep in the kernel: a wake that finds it clear costs no
// system call, the thread is still watching the word.
struct Waiter {
    std::atomic<uint32_t> wakes{0};
    std::atomic<uint32_t> asleep{0};
    // When a wake found the thread asleep (steady clock, nanoseconds): the thread learns
    // from it how long a wake-up takes it.
    std::atomic<int64_t> wokenAt{0};
};

// Waits while waiter.wakes holds `seen`, until woken or until the deadline (steady clock;
// none when null). A thread whose waits have lately ended soon after they began watches
// the word for a while before it sleeps (no longer than two of its wake-ups take), so
// that a wake from another processor finds it awake. May return early: the caller looks
// again.
void AwaitWake(Waiter& waiter, uint32_t seen, const std::chrono::steady_clock::time_point* deadline);

// WaitMutex() held for changes of signal state. The waiters they wake are woken when
// it is released.
class SignalLock {
public:
    SignalLock();
    ~SignalLock();
    SignalLock(const SignalLock&) = delete;
    SignalLock& operator=(const SignalLock&) = delete;

    // Keeps a waiter to wake at release; false when there is no room (wake it now).
    bool Defer(Waiter* waiter);

private:
    std::unique_lock<WaitLock> lock_;
    SignalLock* outer_;
    std::array<Waiter*, 8> deferred_{};
    size_t count_ = 0;
};

// One registration of a waiter with one object: a link of the object's list of
// waiters, kept on the waiting thread's stack so that a wait allocates nothing.
struct WaitLink {
    Waiter* waiter = nullptr;
    WaitLink* prev = nullptr;
    WaitLink* next = nullptr;
};

// An object a thread can wait for. Every function runs with WaitMutex() held.
class Waitable {
public:
    virtual ~Waitable() = default;
    virtual bool IsSignalledLocked() const = 0;
    // A satisfied wait consumes the signal of an auto-reset object.
    virtual void ConsumeLocked() {}

    void AddWaiterLocked(WaitLink& link);
    void RemoveWaiterLocked(WaitLink& link);
    // Wakes the threads waiting on this object, after its state has changed.
    void WakeWaitersLocked();

private:
    WaitLink* waiters_ = nullptr;
};

// Waits until the object is signalled (consuming it) or the time-out passes.
// Answers WAIT_OBJECT_0 or WAIT_TIMEOUT.
DWORD WaitFor(Waitable& object, DWORD milliseconds);

// ---- handle table ----
HANDLE InsertHandle(std::shared_ptr<KernelObject> object);
std::shared_ptr<KernelObject> ReferenceHandle(HANDLE handle);
// Removes the entry and answers the object it named: null for an unknown handle,
// and for one whose object is (serviceControl false) or is not (true) a
// service-manager object, which are closed by their own call. The caller runs
// HandleClosed() after the table lock is released.
std::shared_ptr<KernelObject> RemoveHandle(HANDLE handle, bool serviceControl = false);

template <typename T>
std::shared_ptr<T> ReferenceHandleAs(HANDLE handle, ObjectKind kind) {
    auto object = ReferenceHandle(handle);
    if (!object || object->Kind() != kind) return nullptr;
    return std::static_pointer_cast<T>(std::move(object));
}

// An event (CreateEventW). Its state lives under WaitMutex().
class EventObject : public KernelObject, public Waitable {
public:
    EventObject(bool manualReset, bool initialState)
        : KernelObject(ObjectKind::Event), manualReset_(manualReset), signalled_(initialState) {}
    void Set();    // signals and wakes the waiters
    void Reset();
    void SetLocked() {  // the same, with WaitMutex() held
        signalled_ = true;
        WakeWaitersLocked();
    }
    bool IsSignalledLocked() const override { return signalled_; }
    void ConsumeLocked() override {
        if (!manualReset_) signalled_ = false;
    }
    Waitable* AsWaitable() override { return this; }

private:
    const bool manualReset_;
    bool signalled_;
};

std::shared_ptr<EventObject> ReferenceEvent(HANDLE handle);

// A service-manager or service handle (SC_HANDLE). The service control manager
// fills in what it needs; CloseServiceHandle closes any of them.
class ServiceControlObject : public KernelObject {
public:
    enum class Type { Manager, Service };
    ServiceControlObject(Type type, ACCESS_MASK access, std::u16string serviceName = {})
        : KernelObject(ObjectKind::ServiceControl), type(type), access(access), serviceName(std::move(serviceName)) {}
    const Type type;
    const ACCESS_MASK access;
    const std::u16string serviceName;  // empty for the manager
};

}  // namespace platform
