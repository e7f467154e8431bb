// The handle table and CloseHandle.
#include "base/objects.h"

#include <linux/futex.h>
#include <sched.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <unordered_map>

#include "win/winbase.h"

namespace platform {
namespace {

// Handle values are multiples of 4 below 2^30, so they fit the 32-bit fields in
// which the original platform's callers keep them. Values are not reused until
// the counter wraps, which makes a stale handle fail instead of naming a newer object.
constexpr uintptr_t kFirstHandle = 0x100;
constexpr uintptr_t kLastHandle = 0x3FFFFFFC;

struct HandleTable {
    std::mutex mutex;
    std::unordered_map<uintptr_t, std::shared_ptr<KernelObject>> entries;
    uintptr_t next = kFirstHandle;
};

HandleTable& Table() {
    static HandleTable* table = new HandleTable;  // never destroyed: detached threads may close handles at exit
    return *table;
}

}  // namespace

WaitLock& WaitMutex() {
    static WaitLock* mutex = new WaitLock;
    return *mutex;
}

void Waitable::AddWaiterLocked(WaitLink& link) {
    link.prev = nullptr;
    link.next = waiters_;
    if (waiters_) waiters_->prev = &link;
    waiters_ = &link;
}

void Waitable::RemoveWaiterLocked(WaitLink& link) {
    if (link.prev)
        link.prev->next = link.next;
    else
        waiters_ = link.next;
    if (link.next) link.next->prev = link.prev;
    link.prev = link.next = nullptr;
}

namespace {

thread_local SignalLock* t_signalLock = nullptr;

// A wake that comes after the waiter has already seen the new word and left finds
// the word's stack memory reused or gone: the futex call then wakes nobody, or gives
// some other sleeper on that address a spurious wake-up, which every futex user
// tolerates.
void WakeWord(std::atomic<uint32_t>& word) {
    syscall(SYS_futex, reinterpret_cast<uint32_t*>(&word), FUTEX_WAKE_PRIVATE, INT_MAX, nullptr, nullptr, 0);
}

// Sleeps while the word holds `seen`, until woken or until the deadline. May return early.
void SleepOnWord(std::atomic<uint32_t>& word, uint32_t seen, const std::chrono::steady_clock::time_point* deadline) {
    if (!deadline) {
        syscall(SYS_futex, reinterpret_cast<uint32_t*>(&word), FUTEX_WAIT_PRIVATE, seen, nullptr, nullptr, 0);
        return;
    }
    // An absolute time on the monotonic clock, which the steady clock is.
    const auto since = deadline->time_since_epoch();
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since);
    timespec at{};
    at.tv_sec = static_cast<time_t>(seconds.count());
    at.tv_nsec = static_cast<long>(std::chrono::duration_cast<std::chrono::nanoseconds>(since - seconds).count());
    syscall(SYS_futex, reinterpret_cast<uint32_t*>(&word), FUTEX_WAIT_BITSET_PRIVATE, seen, &at, nullptr,
            FUTEX_BITSET_MATCH_ANY);
}

using SpinClock = std::chrono::steady_clock;

// How long a thread watches before it sleeps. A wake across processors costs the
// sleeper tens of microseconds on a virtual machine; watching costs the processor the
// time watched. So a thread watches only while its waits end soon after they begin
// (the stream's worker between two frames), and stops as soon as they run long (a
// window's thread waiting for input), and never on a single processor, where watching
// keeps the waking thread from running. Nor does it watch longer than two of its own
// wake-ups take: then watching costs at most twice what sleeping would have. The longest
// watch outlasts a wake-up's own delay, so that two threads that have fallen into
// sleeping and waking each other find their way back to watching.
constexpr std::chrono::nanoseconds kLongestWatch{200'000};
constexpr std::chrono::nanoseconds kShortestWatch{500};

struct WatchState {
    std::chrono::nanoseconds watch{0};     // by how soon the thread's waits have ended
    std::chrono::nanoseconds wakeCost{0};  // how long its wake-ups have taken, on average
    int processors = 0;                    // allowed to this thread, looked up at its first wait
    int waitsToLookUp = 0;                 // and again every kLookUpEvery waits
};

// The processors a thread may run on can change while it runs (a program binds itself
// to one): they are looked up again now and then, for a fraction of a system call a wait.
constexpr int kLookUpEvery = 1024;

thread_local WatchState t_watch;

bool MayWatch() {
    if (--t_watch.waitsToLookUp <= 0) {
        if (t_watch.processors == 0) t_watch.watch = kShortestWatch;
        cpu_set_t set;
        CPU_ZERO(&set);
        t_watch.processors = sched_getaffinity(0, sizeof set, &set) == 0 ? CPU_COUNT(&set) : 1;
        t_watch.waitsToLookUp = kLookUpEvery;
    }
    return t_watch.processors > 1;
}

// Watches the word for the thread's current watch; true when it moved.
bool Watch(const std::atomic<uint32_t>& word, uint32_t seen, SpinClock::time_point start,
           const SpinClock::time_point* deadline) {
    // Never longer than two wake-ups: a thread that wakes fast gains little by watching.
    auto until = start + std::max(kShortestWatch, std::min(t_watch.watch, 2 * t_watch.wakeCost));
    if (deadline && *deadline < until) until = *deadline;
    for (;;) {
        for (int i = 0; i < 64; ++i) {
            if (word.load(std::memory_order_relaxed) != seen) return true;
            CpuRelax();
        }
        if (SpinClock::now() >= until) return false;
    }
}

}  // namespace

void AwaitWake(Waiter& waiter, uint32_t seen, const SpinClock::time_point* deadline) {
    const bool watch = MayWatch();
    const auto start = watch ? SpinClock::now() : SpinClock::time_point{};
    if (watch && Watch(waiter.wakes, seen, start, deadline)) {
        // Woken while watching: keep the watch long enough for waits like this one.
        t_watch.watch = std::min(kLongestWatch, std::max(t_watch.watch, 2 * (SpinClock::now() - start)));
        return;
    }
    // Announced before the last look, so that a wake either sees it or is seen.
    waiter.asleep.store(1, std::memory_order_seq_cst);
    const auto slept = watch ? SpinClock::now() : SpinClock::time_point{};
    if (waiter.wakes.load(std::memory_order_seq_cst) == seen) SleepOnWord(waiter.wakes, seen, deadline);
    waiter.asleep.store(0, std::memory_order_relaxed);
    if (!watch) return;
    const auto now = SpinClock::now();
    const SpinClock::time_point woken{std::chrono::nanoseconds(waiter.wokenAt.load(std::memory_order_relaxed))};
    if (woken >= slept && woken <= now) {
        const auto cost = now - woken;
        t_watch.wakeCost = t_watch.wakeCost.count() == 0 ? cost : (7 * t_watch.wakeCost + cost) / 8;
    }
    // A wait that ended soon would have ended in a longer watch; one that ran long
    // halves the watch.
    const auto took = now - start;
    if (took <= kLongestWatch)
        t_watch.watch = std::min(kLongestWatch, std::max(t_watch.watch, 2 * took));
    else
        t_watch.watch = std::max(kShortestWatch, t_watch.watch / 2);
}

SignalLock::SignalLock() : lock_(WaitMutex()), outer_(t_signalLock) { t_signalLock = this; }

SignalLock::~SignalLock() {
    t_signalLock = outer_;
    lock_.unlock();
    for (size_t i = 0; i < count_; ++i) WakeWord(deferred_[i]->wakes);
}

bool SignalLock::Defer(Waiter* waiter) {
    if (count_ == deferred_.size()) return false;
    deferred_[count_++] = waiter;
    return true;
}

// Every waiter of the object looks again: for an auto-reset object only one of them
// takes the signal, but a wait-all that cannot take it yet must not keep it from the
// others.
void Waitable::WakeWaitersLocked() {
    for (WaitLink* link = waiters_; link; link = link->next) {
        Waiter* waiter = link->waiter;
        waiter->wakes.fetch_add(1, std::memory_order_seq_cst);
        // A waiter still watching sees the count move; one that may sleep needs the call.
        if (waiter->asleep.load(std::memory_order_seq_cst) == 0) continue;
        waiter->wokenAt.store(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                  std::chrono::steady_clock::now().time_since_epoch())
                                  .count(),
                              std::memory_order_relaxed);
        if (!t_signalLock || !t_signalLock->Defer(waiter)) WakeWord(waiter->wakes);
    }
}

HANDLE InsertHandle(std::shared_ptr<KernelObject> object) {
    HandleTable& table = Table();
    std::lock_guard lock(table.mutex);
    uintptr_t value = table.next;
    while (table.entries.count(value) != 0) value = value >= kLastHandle ? kFirstHandle : value + 4;
    table.next = value >= kLastHandle ? kFirstHandle : value + 4;
    table.entries.emplace(value, std::move(object));
    return reinterpret_cast<HANDLE>(value);
}

std::shared_ptr<KernelObject> ReferenceHandle(HANDLE handle) {
    HandleTable& table = Table();
    std::lock_guard lock(table.mutex);
    auto it = table.entries.find(reinterpret_cast<uintptr_t>(handle));
    return it == table.entries.end() ? nullptr : it->second;
}

std::shared_ptr<KernelObject> RemoveHandle(HANDLE handle, bool serviceControl) {
    HandleTable& table = Table();
    std::lock_guard lock(table.mutex);
    auto it = table.entries.find(reinterpret_cast<uintptr_t>(handle));
    if (it == table.entries.end()) return nullptr;
    if ((it->second->Kind() == ObjectKind::ServiceControl) != serviceControl) return nullptr;
    auto object = std::move(it->second);
    table.entries.erase(it);
    return object;
}

}  // namespace platform

using namespace platform;

BOOL CloseHandle(HANDLE hObject) {
    // Service-manager handles are closed with CloseServiceHandle only.
    auto object = RemoveHandle(hObject);
    if (!object) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    object->HandleClosed();
    return TRUE;
}
