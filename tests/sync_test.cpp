// Threads, events and waits.
#include <gtest/gtest.h>
#include <pthread.h>
#include <sched.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "win/windows.h"

namespace {

// A zero-time wait reports the state but also takes the signal of an auto-reset event, so a check
// on one must be followed by SetEvent when the event is to stay set.
struct Event {
    explicit Event(bool manual, bool initial = false) : handle(CreateEventW(nullptr, manual, initial, nullptr)) {}
    ~Event() { CloseHandle(handle); }
    bool Signalled() const { return WaitForSingleObject(handle, 0) == WAIT_OBJECT_0; }
    HANDLE handle;
};

TEST(WaitAny, ReportsTheLowestSignalledIndexAndConsumesOnlyThatObject) {
    struct Case {
        std::vector<bool> manual;
        std::vector<bool> signalled;
        DWORD expected;
    };
    // Each case gives, per event, whether it resets manually, whether it starts signalled, and the
    // index the wait-any must answer; in the third only event 2 is set, so 2 wins, and in the
    // fourth the manual event 1 wins over 2 and stays set.
    const Case cases[] = {
        {{false, false, false}, {false, true, true}, 1},
        {{false, false, false}, {true, true, true}, 0},
        {{true, false, false}, {false, false, true}, 2},
        {{false, true, false}, {false, true, true}, 1},
    };
    for (const auto& c : cases) {
        std::vector<std::unique_ptr<Event>> events;
        std::vector<HANDLE> handles;
        for (size_t i = 0; i < c.manual.size(); ++i) {
            events.push_back(std::make_unique<Event>(c.manual[i], c.signalled[i]));
            handles.push_back(events.back()->handle);
        }
        EXPECT_EQ(WaitForMultipleObjects(DWORD(handles.size()), handles.data(), FALSE, 0), WAIT_OBJECT_0 + c.expected);
        for (size_t i = 0; i < events.size(); ++i) {
            // Only the reported event, and only when it resets automatically, loses its signal;
            // other signalled events keep theirs.
            const bool consumed = i == c.expected && !c.manual[i];
            EXPECT_EQ(events[i]->Signalled(), c.signalled[i] && !consumed) << "expected " << c.expected << " index " << i;
        }
    }
}

TEST(WaitAll, WaitsForTheWholeSetAndConsumesItAtOnce) {
    // autoA and manual start set and autoB does not, so the first wait-all must time out.
    Event autoA(false, true), autoB(false), manual(true, true);
    const HANDLE handles[] = {autoA.handle, autoB.handle, manual.handle};

    // With one object missing nothing is consumed.
    EXPECT_EQ(WaitForMultipleObjects(3, handles, TRUE, 20), WAIT_TIMEOUT);
    EXPECT_TRUE(autoA.Signalled());  // consumes it: signal it again
    SetEvent(autoA.handle);

    // Sets autoB 20 ms later, while this thread is blocked in the infinite wait-all; completion
    // must then take both auto-reset events at once and leave the manual one set.
    std::thread setter([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        SetEvent(autoB.handle);
    });
    EXPECT_EQ(WaitForMultipleObjects(3, handles, TRUE, INFINITE), WAIT_OBJECT_0);
    setter.join();
    EXPECT_FALSE(autoA.Signalled());
    EXPECT_FALSE(autoB.Signalled());
    EXPECT_TRUE(manual.Signalled());
}

TEST(WaitAll, ABlockedWaiterTakesNothingUntilTheWholeSetIsSignalled) {
    Event a(false), b(false);
    // WAIT_FAILED - 1 is no answer a wait gives, so finding it unchanged means the waiter is still
    // blocked.
    std::atomic<DWORD> result{WAIT_FAILED - 1};
    std::thread waiter([&] {
        const HANDLE set[] = {a.handle, b.handle};
        result = WaitForMultipleObjects(2, set, TRUE, INFINITE);
    });
    SetEvent(a.handle);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(result, WAIT_FAILED - 1);
    EXPECT_TRUE(a.Signalled()) << "the waiter must not have consumed a alone";

    SetEvent(b.handle);  // a is consumed again; nothing to wake for yet
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(result, WAIT_FAILED - 1);
    // This check takes b's signal, so both events are set afresh below.
    EXPECT_TRUE(b.Signalled());

    // With both set at once the waiter completes and takes both.
    SetEvent(b.handle);
    SetEvent(a.handle);
    waiter.join();
    EXPECT_EQ(result, WAIT_OBJECT_0);
    EXPECT_FALSE(a.Signalled());
    EXPECT_FALSE(b.Signalled());
}

// Wait-all stays atomic when a signal wakes only the waiters of its object: two waiters
// share the auto-reset event b; each SetEvent(b) completes exactly one of them, with its
// other event, and the other takes nothing in the meantime.
TEST(WaitAll, TwoWaitersSharingAnAutoResetEventEachTakeTheirWholeSetOrNothing) {
    // a and c start set; left waits on {a, b}, right on {b, c}, so each signal of b decides which
    // one can complete.
    Event a(false, true), b(false), c(false, true);
    std::atomic<int> done{0};
    std::atomic<int> winner{-1};
    auto waitFor = [&](HANDLE first, HANDLE second, int id) {
        const HANDLE set[] = {first, second};
        if (WaitForMultipleObjects(2, set, TRUE, 5000) == WAIT_OBJECT_0) {
            int none = -1;
            // Only the first waiter to complete records itself.
            winner.compare_exchange_strong(none, id);
            ++done;
        }
    };
    std::thread left(waitFor, a.handle, b.handle, 0), right(waitFor, b.handle, c.handle, 1);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(done, 0);

    SetEvent(b.handle);
    while (done < 1) std::this_thread::yield();
    // Gives the other waiter time to complete wrongly before the count is checked.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_EQ(done, 1) << "one signal of b completes one wait";
    // The winner took its other event with b; the loser took nothing.
    Event& losersOther = winner == 0 ? c : a;
    Event& winnersOther = winner == 0 ? a : c;
    EXPECT_FALSE(winnersOther.Signalled());
    EXPECT_TRUE(losersOther.Signalled());
    SetEvent(losersOther.handle);  // what the look took

    // The second signal of b completes the loser, which takes b and its other event together.
    SetEvent(b.handle);
    left.join();
    right.join();
    EXPECT_EQ(done, 2);
    EXPECT_FALSE(losersOther.Signalled());
    EXPECT_FALSE(b.Signalled());
}

// A waiter that wakes late, after several of its objects have been signalled, takes
// the lowest index when it looks again, not the object whose signal woke it. The
// waiter runs at idle priority on the same processor as this thread, so it does not
// run between the two signals below.
TEST(WaitAny, LowestIndexWinsAmongObjectsSignalledWhileTheWaiterSlept) {
    cpu_set_t one;
    CPU_ZERO(&one);
    // Pins this thread to the processor it is on; the waiter is pinned to the same one and runs at
    // SCHED_IDLE, so this thread sets e2 and then e1 before the waiter runs again.
    CPU_SET(sched_getcpu(), &one);
    if (pthread_setaffinity_np(pthread_self(), sizeof one, &one) != 0) GTEST_SKIP() << "cannot choose a processor";
    Event e0(false), e1(false), e2(false);
    std::atomic<DWORD> result{WAIT_FAILED};
    std::atomic<bool> idle{false};
    std::thread waiter([&] {
        sched_param none{};
        idle = pthread_setaffinity_np(pthread_self(), sizeof one, &one) == 0 &&
               pthread_setschedparam(pthread_self(), SCHED_IDLE, &none) == 0;
        const HANDLE set[] = {e0.handle, e1.handle, e2.handle};
        result = WaitForMultipleObjects(3, set, FALSE, 5000);
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));  // asleep in the wait
    SetEvent(e2.handle);
    SetEvent(e1.handle);
    waiter.join();
    // Checked only after the join, so the thread is always joined before a skip.
    if (!idle) GTEST_SKIP() << "cannot run a thread at idle priority";
    // Index 1 wins though e2 was signalled first; e2 keeps its signal.
    EXPECT_EQ(result, WAIT_OBJECT_0 + 1);
    EXPECT_FALSE(e1.Signalled());
    EXPECT_TRUE(e2.Signalled());
}

// A wait holds its objects: closing the handle a thread waits on does not end or break
// the wait. The event still wakes it through another handle, and without one the wait
// runs to its time-out.
TEST(Waits, AWaitOutlivesTheClosingOfItsHandle) {
    // Two handles to one named auto-reset event: the waiter waits through first, which is closed
    // under it, and the event is then set through second.
    HANDLE first = CreateEventW(nullptr, FALSE, FALSE, u"closed-while-waiting");
    HANDLE second = CreateEventW(nullptr, FALSE, FALSE, u"closed-while-waiting");
    std::atomic<DWORD> result{WAIT_FAILED};
    std::thread waiter([&] { result = WaitForSingleObject(first, 5000); });
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_TRUE(CloseHandle(first));
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // WAIT_FAILED is the initial value here, so it means the wait has not returned.
    EXPECT_EQ(result, WAIT_FAILED) << "still waiting";
    SetEvent(second);
    waiter.join();
    EXPECT_EQ(result, WAIT_OBJECT_0);
    CloseHandle(second);

    // An unnamed event with a single handle: once that handle is closed nothing can set it, so the
    // wait must end by its 100 ms time-out.
    HANDLE only = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    std::thread lone([&] {
        const HANDLE set[] = {only};
        result = WaitForMultipleObjects(1, set, FALSE, 100);
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_TRUE(CloseHandle(only));
    lone.join();
    EXPECT_EQ(result, WAIT_TIMEOUT);
}

TEST(Waits, TimeOuts) {
    Event event(false);
    EXPECT_EQ(WaitForSingleObject(event.handle, 0), WAIT_TIMEOUT);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(WaitForSingleObject(event.handle, 50), WAIT_TIMEOUT);
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(50));
    const HANDLE handles[] = {event.handle};
    EXPECT_EQ(WaitForMultipleObjects(1, handles, FALSE, 30), WAIT_TIMEOUT);
    // The second wait starts after the first's 50 ms, so the total is at least 50 + 30 = 80 ms.
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(80));
}

TEST(Waits, RefuseBadArguments) {
    Event event(true, true);
    HANDLE closed = CreateEventW(nullptr, TRUE, TRUE, nullptr);
    ASSERT_TRUE(CloseHandle(closed));
    // One more handle than a wait may take, each the same event.
    std::vector<HANDLE> many(MAXIMUM_WAIT_OBJECTS + 1, event.handle);
    struct Case {
        DWORD count;
        std::vector<HANDLE> handles;
        BOOL all;
        DWORD error;
    };
    // A count of 0, a count above the limit, a closed handle in the set, INVALID_HANDLE_VALUE, a
    // null handle, and one object twice in a wait-all; each must fail with its error.
    const Case cases[] = {
        {0, {event.handle}, FALSE, ERROR_INVALID_PARAMETER},
        {MAXIMUM_WAIT_OBJECTS + 1, many, FALSE, ERROR_INVALID_PARAMETER},
        {2, {event.handle, closed}, FALSE, ERROR_INVALID_HANDLE},
        {1, {INVALID_HANDLE_VALUE}, FALSE, ERROR_INVALID_HANDLE},
        {1, {nullptr}, FALSE, ERROR_INVALID_HANDLE},
        {2, {event.handle, event.handle}, TRUE, ERROR_INVALID_PARAMETER},
    };
    for (const auto& c : cases) {
        // Cleared first, so an error left by an earlier call cannot pass the check.
        SetLastError(0);
        EXPECT_EQ(WaitForMultipleObjects(c.count, c.handles.data(), c.all, 0), WAIT_FAILED) << c.count;
        EXPECT_EQ(GetLastError(), c.error) << c.count;
    }
    EXPECT_EQ(WaitForSingleObject(closed, 0), WAIT_FAILED);
    EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_HANDLE));
    // The same object twice is fine for wait-any.
    const HANDLE twice[] = {event.handle, event.handle};
    // Index 0 is answered, and the event resets manually, so it stays set.
    EXPECT_EQ(WaitForMultipleObjects(2, twice, FALSE, 0), WAIT_OBJECT_0);
}

TEST(Events, SetFromAnotherThreadWakesInfiniteWaiters) {
    Event manual(true), autoReset(false);
    std::atomic<int> woken{0};
    std::vector<std::thread> waiters;
    for (int i = 0; i < 3; ++i)
        waiters.emplace_back([&] {
            if (WaitForSingleObject(manual.handle, INFINITE) == WAIT_OBJECT_0) ++woken;
        });
    // A waiter arriving after SetEvent also passes, since a manual-reset event stays set.
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_TRUE(SetEvent(manual.handle));
    for (auto& t : waiters) t.join();
    EXPECT_EQ(woken, 3);  // a manual-reset event releases every waiter

    // An auto-reset event releases one waiter per SetEvent.
    waiters.clear();
    woken = 0;
    for (int i = 0; i < 2; ++i)
        waiters.emplace_back([&] {
            // A bounded wait, so a waiter never woken fails the count instead of hanging the test.
            if (WaitForSingleObject(autoReset.handle, 2000) == WAIT_OBJECT_0) ++woken;
        });
    SetEvent(autoReset.handle);
    while (woken < 1) std::this_thread::yield();
    // Gives a second waiter time to be woken wrongly by the one SetEvent.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(woken, 1);
    SetEvent(autoReset.handle);
    for (auto& t : waiters) t.join();
    EXPECT_EQ(woken, 2);
}

TEST(Events, ResetAndNamesAndBadHandles) {
    Event event(true, true);
    EXPECT_TRUE(ResetEvent(event.handle));
    EXPECT_FALSE(event.Signalled());

    HANDLE first = CreateEventW(nullptr, TRUE, FALSE, u"shared-event");
    EXPECT_EQ(GetLastError(), DWORD(ERROR_SUCCESS));
    // Creating the same name again answers a different handle to the same event, with
    // ERROR_ALREADY_EXISTS; setting it through first is then seen through second.
    HANDLE second = CreateEventW(nullptr, TRUE, FALSE, u"shared-event");
    EXPECT_EQ(GetLastError(), DWORD(ERROR_ALREADY_EXISTS));
    ASSERT_NE(first, second);
    SetEvent(first);
    EXPECT_EQ(WaitForSingleObject(second, 0), WAIT_OBJECT_0);
    CloseHandle(first);
    CloseHandle(second);

    HANDLE closed = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    EXPECT_TRUE(CloseHandle(closed));
    // A closed handle, INVALID_HANDLE_VALUE and null are each refused by both SetEvent and
    // CloseHandle with ERROR_INVALID_HANDLE.
    for (HANDLE bad : {closed, INVALID_HANDLE_VALUE, HANDLE(nullptr)}) {
        SetLastError(0);
        EXPECT_FALSE(SetEvent(bad));
        EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_HANDLE));
        SetLastError(0);
        EXPECT_FALSE(CloseHandle(bad));
        EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_HANDLE));
    }
}

// Two threads hand a turn back and forth through two auto-reset events. The signaller
// waits a varying time before each signal, so that the wake lands before the waiter
// looks, while it still watches the event, just as it goes to sleep, and long after.
// A wake lost between watching and sleeping shows as a time-out. Once with the threads
// free to run on any processor, once with both on one processor (where a waiter does
// not watch).
TEST(Events, NoWakeIsLostBetweenWatchingAndSleeping) {
    for (const bool oneProcessor : {false, true}) {
        SCOPED_TRACE(oneProcessor ? "one processor" : "any processor");
        cpu_set_t set;
        CPU_ZERO(&set);
        if (oneProcessor) {
            CPU_SET(sched_getcpu(), &set);
        } else if (sched_getaffinity(0, sizeof set, &set) != 0) {
            FAIL() << "cannot read the processors";
        }
        Event ping(false), pong(false);
        constexpr int kRounds = 4000;
        std::atomic<int> timeOuts{0};
        // Spins for (round × 37) mod 101 microseconds; round 3 gives 111 mod 101 = 10, and the two
        // threads pass neighbouring rounds, so their pauses differ.
        auto busy = [](int round) {
            // 0 to about 100 microseconds, in steps that cross the watch's longest time
            const auto until = std::chrono::steady_clock::now() + std::chrono::microseconds((round * 37) % 101);
            while (std::chrono::steady_clock::now() < until) {
            }
        };
        // Answers each ping with a pong after its own pause; self does the reverse, so each round
        // crosses both auto-reset events once.
        std::thread other([&] {
            pthread_setaffinity_np(pthread_self(), sizeof set, &set);
            for (int i = 0; i < kRounds; ++i) {
                // A 5000 ms time-out counts as a lost wake rather than hanging the test.
                if (WaitForSingleObject(ping.handle, 5000) != WAIT_OBJECT_0) ++timeOuts;
                busy(i);
                SetEvent(pong.handle);
            }
        });
        std::thread self([&] {
            pthread_setaffinity_np(pthread_self(), sizeof set, &set);
            for (int i = 0; i < kRounds; ++i) {
                busy(i + 1);
                SetEvent(ping.handle);
                if (WaitForSingleObject(pong.handle, 5000) != WAIT_OBJECT_0) ++timeOuts;
            }
        });
        other.join();
        self.join();
        EXPECT_EQ(timeOuts, 0);
    }
}

// ---- threads ----

struct ThreadArgs {
    // go holds the thread until set; seenId is the id the thread sees for itself; unwound, when
    // given, is set by a local's destructor as the thread leaves.
    HANDLE go;
    DWORD seenId = 0;
    bool exitWithExitThread = false;
    std::atomic<bool>* unwound = nullptr;
};

DWORD WINAPI ThreadBody(LPVOID parameter) {
    auto* args = static_cast<ThreadArgs*>(parameter);
    args->seenId = GetCurrentThreadId();
    // Its destructor runs when the body returns; the test expects it also after ExitThread, which
    // therefore has to unwind the stack.
    struct Flag {
        std::atomic<bool>* flag;
        ~Flag() {
            if (flag) *flag = true;
        }
    } flag{args->unwound};
    WaitForSingleObject(args->go, INFINITE);
    if (args->exitWithExitThread) ExitThread(77);
    return 42;
}

TEST(Threads, HandleIsSignalledAtTheEndWithTheExitCode) {
    // Runs once with a normal return (code 42) and once through ExitThread (code 77).
    for (bool viaExitThread : {false, true}) {
        Event go(true);
        std::atomic<bool> unwound{false};
        ThreadArgs args{go.handle, 0, viaExitThread, &unwound};
        DWORD id = 0;
        HANDLE thread = CreateThread(nullptr, 0, ThreadBody, &args, 0, &id);
        ASSERT_NE(thread, nullptr);
        EXPECT_NE(id, 0u);

        DWORD code = 0;
        // The thread is held at go, so it is still running: STILL_ACTIVE, and a 20 ms wait times
        // out.
        EXPECT_TRUE(GetExitCodeThread(thread, &code));
        EXPECT_EQ(code, STILL_ACTIVE);
        EXPECT_EQ(WaitForSingleObject(thread, 20), WAIT_TIMEOUT);

        SetEvent(go.handle);
        EXPECT_EQ(WaitForSingleObject(thread, INFINITE), WAIT_OBJECT_0);
        EXPECT_TRUE(GetExitCodeThread(thread, &code));
        EXPECT_EQ(code, viaExitThread ? 77u : 42u);
        EXPECT_EQ(args.seenId, id);
        EXPECT_TRUE(unwound) << "destructors run on the way out";
        // A finished thread stays signalled.
        EXPECT_EQ(WaitForSingleObject(thread, 0), WAIT_OBJECT_0);
        EXPECT_TRUE(CloseHandle(thread));
    }
}

TEST(Threads, AThreadOutlivesItsClosedHandleAndAHandleOutlivesItsThread) {
    Event go(true), finished(true);
    struct Args {
        HANDLE go, finished;
    } args{go.handle, finished.handle};
    HANDLE thread = CreateThread(
        nullptr, 64 * 1024,
        [](LPVOID p) -> DWORD {
            auto* a = static_cast<Args*>(p);
            WaitForSingleObject(a->go, INFINITE);
            SetEvent(a->finished);
            return 5;
        },
        &args, 0, nullptr);
    ASSERT_NE(thread, nullptr);
    // The handle is closed before the thread is let go; the thread still runs and sets finished.
    EXPECT_TRUE(CloseHandle(thread));
    SetEvent(go.handle);
    EXPECT_EQ(WaitForSingleObject(finished.handle, 5000), WAIT_OBJECT_0);

    // This thread ends at once; its handle still answers the exit code 9 after the thread is gone.
    HANDLE quick = CreateThread(nullptr, 0, [](LPVOID) -> DWORD { return 9; }, nullptr, 0, nullptr);
    ASSERT_NE(quick, nullptr);
    EXPECT_EQ(WaitForSingleObject(quick, INFINITE), WAIT_OBJECT_0);
    std::this_thread::sleep_for(std::chrono::milliseconds(5));  // the pthread is long gone
    DWORD code = 0;
    EXPECT_TRUE(GetExitCodeThread(quick, &code));
    EXPECT_EQ(code, 9u);
    CloseHandle(quick);
}

TEST(Threads, IdsAndRefusals) {
    const DWORD mine = GetCurrentThreadId();
    EXPECT_NE(mine, 0u);
    EXPECT_EQ(GetCurrentThreadId(), mine);
    DWORD other = 0;
    std::thread([&] { other = GetCurrentThreadId(); }).join();
    EXPECT_NE(other, 0u);
    EXPECT_NE(other, mine);

    // CREATE_SUSPENDED is refused: null, with ERROR_NOT_SUPPORTED.
    SetLastError(0);
    EXPECT_EQ(CreateThread(nullptr, 0, [](LPVOID) -> DWORD { return 0; }, nullptr, CREATE_SUSPENDED, nullptr),
              nullptr);
    EXPECT_EQ(GetLastError(), DWORD(ERROR_NOT_SUPPORTED));

    Event event(true);
    DWORD code = 0;
    // An event handle is no thread, so the call fails with ERROR_INVALID_HANDLE.
    EXPECT_FALSE(GetExitCodeThread(event.handle, &code));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_HANDLE));
}

}  // namespace
