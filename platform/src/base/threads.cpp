// Threads: CreateThread, ExitThread, GetExitCodeThread, GetCurrentThreadId.
//
// A thread runs as a detached pthread. Its object (the handle's target) is shared
// between the handles and the running thread, so it outlives whichever ends first,
// and it becomes signalled with its exit code when the thread ends.
//
// ExitThread ends the calling thread with pthread_exit. The C++ runtime unwinds
// that thread's stack (running destructors, as for a cancellation), so the
// thread's start frame still records the exit code and signals the object on its
// way out. The calling code must not swallow the unwinding with catch (...)
// without rethrowing, nor run it through a noexcept frame. On a thread the
// platform did not create, ExitThread just ends the thread (the code goes nowhere).
#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <memory>

#include "base/objects.h"
#include "win/winbase.h"

namespace platform {
namespace {

class ThreadObject : public KernelObject, public Waitable {
public:
    explicit ThreadObject(DWORD id) : KernelObject(ObjectKind::Thread), id(id) {}
    const DWORD id;

    void Finish(DWORD exitCode) {
        SignalLock lock;
        exitCode_ = exitCode;
        finished_ = true;
        WakeWaitersLocked();
    }
    DWORD ExitCode() const {
        std::lock_guard lock(WaitMutex());
        return finished_ ? exitCode_ : STILL_ACTIVE;
    }
    bool IsSignalledLocked() const override { return finished_; }
    Waitable* AsWaitable() override { return this; }

private:
    bool finished_ = false;
    DWORD exitCode_ = STILL_ACTIVE;
};

// Ids are small, unique and never 0; a thread the platform did not create gets
// its id at its first GetCurrentThreadId.
std::atomic<DWORD> g_nextThreadId{0x100};
thread_local DWORD t_threadId = 0;
thread_local DWORD t_exitCode = 0;  // set by ExitThread before the unwinding starts

DWORD NewThreadId() { return g_nextThreadId.fetch_add(4, std::memory_order_relaxed); }

struct StartBlock {
    std::shared_ptr<ThreadObject> thread;
    LPTHREAD_START_ROUTINE start;
    LPVOID parameter;
};

void* ThreadMain(void* argument) {
    std::unique_ptr<StartBlock> block(static_cast<StartBlock*>(argument));
    t_threadId = block->thread->id;
    // Runs on return and on ExitThread's unwinding alike.
    struct Finisher {
        ThreadObject& thread;
        bool returned = false;
        DWORD result = 0;
        ~Finisher() { thread.Finish(returned ? result : t_exitCode); }
    } finisher{*block->thread};
    finisher.result = block->start(block->parameter);
    finisher.returned = true;
    return nullptr;
}

size_t DefaultStackSize() {
    pthread_attr_t attributes;
    size_t size = 0;
    pthread_attr_init(&attributes);
    pthread_attr_getstacksize(&attributes, &size);
    pthread_attr_destroy(&attributes);
    return size;
}

}  // namespace
}  // namespace platform

using namespace platform;

HANDLE CreateThread(LPSECURITY_ATTRIBUTES lpThreadAttributes, SIZE_T dwStackSize, LPTHREAD_START_ROUTINE lpStartAddress,
                    LPVOID lpParameter, DWORD dwCreationFlags, LPDWORD lpThreadId) {
    if (lpStartAddress == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    if (dwCreationFlags & CREATE_SUSPENDED) {  // no ResumeThread in this platform
        SetLastError(ERROR_NOT_SUPPORTED);
        return nullptr;
    }
    auto thread = std::make_shared<ThreadObject>(NewThreadId());
    auto* block = new StartBlock{thread, lpStartAddress, lpParameter};

    // The size asked for only ever enlarges the default stack, as a commit size would.
    static const size_t defaultStack = DefaultStackSize();
    const size_t pageSize = 4096;
    size_t stackSize = std::max<size_t>({defaultStack, dwStackSize, static_cast<size_t>(PTHREAD_STACK_MIN)});
    stackSize = (stackSize + pageSize - 1) / pageSize * pageSize;

    pthread_attr_t attributes;
    pthread_attr_init(&attributes);
    pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
    pthread_attr_setstacksize(&attributes, stackSize);
    // The id is out before the thread runs, so the new thread can already find it
    // wherever its creator asked for it to be stored.
    if (lpThreadId) *lpThreadId = thread->id;
    pthread_t id;
    const int result = pthread_create(&id, &attributes, ThreadMain, block);
    pthread_attr_destroy(&attributes);
    if (result != 0) {
        delete block;
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    return InsertHandle(std::move(thread));
}

DWORD GetCurrentThreadId(void) {
    if (t_threadId == 0) t_threadId = NewThreadId();
    return t_threadId;
}

void ExitThread(DWORD dwExitCode) {
    t_exitCode = dwExitCode;
    pthread_exit(nullptr);
}

BOOL GetExitCodeThread(HANDLE hThread, LPDWORD lpExitCode) {
    auto thread = ReferenceHandleAs<ThreadObject>(hThread, ObjectKind::Thread);
    if (!thread) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    if (lpExitCode == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    *lpExitCode = thread->ExitCode();
    return TRUE;
}
