// Driver callbacks and the message queues they post into.
//
// Every thread may own one message queue. It is created by the thread's first call
// that needs it (GetMessageW, PeekMessageW, PlatformCreateMessageWindow), as on the
// original platform, and goes away with the thread; posting to a thread without a
// queue fails. Windows do not exist yet beyond message-only windows: a handle made by
// PlatformCreateMessageWindow() names the queue of the thread that created it, and a
// message posted to it lands there with the window's handle in MSG.hwnd.
#include <algorithm>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <unordered_map>

#include "win/winbase.h"
#include "win/winuser.h"
#include "win/mmsystem.h"

namespace platform {
namespace {

struct MessageQueue {
    std::mutex mutex;
    std::condition_variable posted;
    std::deque<MSG> messages;
};

// Message-only window handles: multiples of 4 from 0x40000000 on, apart from the
// kernel object handles (below 2^30).
constexpr uintptr_t kFirstWindow = 0x40000000;

struct QueueRegistry {
    std::mutex mutex;
    std::unordered_map<DWORD, std::shared_ptr<MessageQueue>> queues;  // by thread id
    std::unordered_map<uintptr_t, DWORD> windows;                     // window -> owner thread
    uintptr_t nextWindow = kFirstWindow;
};

QueueRegistry& Registry() {
    static QueueRegistry* registry = new QueueRegistry;  // never destroyed: threads may post at exit
    return *registry;
}

// The calling thread's queue, created on first use and unregistered (with the thread's
// windows) when the thread ends.
struct ThreadQueue {
    std::shared_ptr<MessageQueue> queue;
    DWORD threadId = 0;
    ~ThreadQueue() {
        if (!queue) return;
        QueueRegistry& registry = Registry();
        std::lock_guard lock(registry.mutex);
        registry.queues.erase(threadId);
        std::erase_if(registry.windows, [this](const auto& entry) { return entry.second == threadId; });
    }
};
thread_local ThreadQueue t_queue;

MessageQueue& CurrentQueue() {
    if (!t_queue.queue) {
        t_queue.threadId = GetCurrentThreadId();
        t_queue.queue = std::make_shared<MessageQueue>();
        QueueRegistry& registry = Registry();
        std::lock_guard lock(registry.mutex);
        registry.queues[t_queue.threadId] = t_queue.queue;
    }
    return *t_queue.queue;
}

std::shared_ptr<MessageQueue> QueueOfThread(DWORD threadId) {
    QueueRegistry& registry = Registry();
    std::lock_guard lock(registry.mutex);
    auto it = registry.queues.find(threadId);
    return it == registry.queues.end() ? nullptr : it->second;
}

// The owner thread of a window, or 0 for a handle that names no window.
DWORD WindowOwner(HWND hWnd) {
    QueueRegistry& registry = Registry();
    std::lock_guard lock(registry.mutex);
    auto it = registry.windows.find(reinterpret_cast<uintptr_t>(hWnd));
    return it == registry.windows.end() ? 0 : it->second;
}

void Post(MessageQueue& queue, HWND hWnd, UINT message, WPARAM wParam, LPARAM lParam) {
    MSG msg{};
    msg.hwnd = hWnd;
    msg.message = message;
    msg.wParam = wParam;
    msg.lParam = lParam;
    msg.time = GetTickCount();
    {
        std::lock_guard lock(queue.mutex);
        queue.messages.push_back(msg);
    }
    queue.posted.notify_all();
}

// Filters of GetMessageW and PeekMessageW: a null window takes every message of the
// thread, (HWND)-1 only the thread messages, any other window only its own; a range of
// 0, 0 takes every message number.
bool Matches(const MSG& msg, HWND hWnd, UINT filterMin, UINT filterMax) {
    if (hWnd == reinterpret_cast<HWND>(static_cast<intptr_t>(-1))) {
        if (msg.hwnd != nullptr) return false;
    } else if (hWnd != nullptr && msg.hwnd != hWnd) {
        return false;
    }
    if (filterMin == 0 && filterMax == 0) return true;
    return msg.message >= filterMin && msg.message <= filterMax;
}

// A window filter names a window of this thread, nothing or the thread messages.
bool ValidFilterWindow(HWND hWnd) {
    if (hWnd == nullptr || hWnd == reinterpret_cast<HWND>(static_cast<intptr_t>(-1))) return true;
    return WindowOwner(hWnd) == GetCurrentThreadId();
}

// Takes (or, without remove, copies) the first matching message; with the queue lock held.
bool TakeLocked(MessageQueue& queue, LPMSG lpMsg, HWND hWnd, UINT filterMin, UINT filterMax, bool remove) {
    auto it = std::find_if(queue.messages.begin(), queue.messages.end(),
                           [&](const MSG& msg) { return Matches(msg, hWnd, filterMin, filterMax); });
    if (it == queue.messages.end()) return false;
    *lpMsg = *it;
    if (remove) queue.messages.erase(it);
    return true;
}

}  // namespace
}  // namespace platform

using namespace platform;

HWND PlatformCreateMessageWindow(void) {
    CurrentQueue();
    QueueRegistry& registry = Registry();
    std::lock_guard lock(registry.mutex);
    const uintptr_t handle = registry.nextWindow;
    registry.nextWindow += 4;
    registry.windows[handle] = GetCurrentThreadId();
    return reinterpret_cast<HWND>(handle);
}

BOOL PlatformDestroyMessageWindow(HWND hWnd) {
    const DWORD owner = WindowOwner(hWnd);
    if (owner == 0) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return FALSE;
    }
    if (owner != GetCurrentThreadId()) {
        SetLastError(ERROR_ACCESS_DENIED);
        return FALSE;
    }
    {
        QueueRegistry& registry = Registry();
        std::lock_guard lock(registry.mutex);
        registry.windows.erase(reinterpret_cast<uintptr_t>(hWnd));
    }
    // Messages still waiting for the window go with it.
    MessageQueue& queue = CurrentQueue();
    std::lock_guard lock(queue.mutex);
    std::erase_if(queue.messages, [hWnd](const MSG& msg) { return msg.hwnd == hWnd; });
    return TRUE;
}

BOOL PostThreadMessageW(DWORD idThread, UINT Msg, WPARAM wParam, LPARAM lParam) {
    auto queue = QueueOfThread(idThread);
    if (!queue) {
        SetLastError(ERROR_INVALID_THREAD_ID);
        return FALSE;
    }
    Post(*queue, nullptr, Msg, wParam, lParam);
    return TRUE;
}

BOOL PostMessageW(HWND hWnd, UINT Msg, WPARAM wParam, LPARAM lParam) {
    // No window: a thread message to the calling thread.
    if (hWnd == nullptr) {
        Post(CurrentQueue(), nullptr, Msg, wParam, lParam);
        return TRUE;
    }
    const DWORD owner = WindowOwner(hWnd);
    auto queue = owner != 0 ? QueueOfThread(owner) : nullptr;
    if (!queue) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return FALSE;
    }
    Post(*queue, hWnd, Msg, wParam, lParam);
    return TRUE;
}

BOOL GetMessageW(LPMSG lpMsg, HWND hWnd, UINT wMsgFilterMin, UINT wMsgFilterMax) {
    if (lpMsg == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return -1;
    }
    if (!ValidFilterWindow(hWnd)) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return -1;
    }
    MessageQueue& queue = CurrentQueue();
    std::unique_lock lock(queue.mutex);
    queue.posted.wait(lock, [&] { return TakeLocked(queue, lpMsg, hWnd, wMsgFilterMin, wMsgFilterMax, true); });
    return lpMsg->message == WM_QUIT ? FALSE : TRUE;
}

BOOL PeekMessageW(LPMSG lpMsg, HWND hWnd, UINT wMsgFilterMin, UINT wMsgFilterMax, UINT wRemoveMsg) {
    if (lpMsg == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    if (!ValidFilterWindow(hWnd)) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return FALSE;
    }
    MessageQueue& queue = CurrentQueue();
    std::lock_guard lock(queue.mutex);
    return TakeLocked(queue, lpMsg, hWnd, wMsgFilterMin, wMsgFilterMax, (wRemoveMsg & PM_REMOVE) != 0) ? TRUE : FALSE;
}

// The callback kind is in the low bits of the flags. A window or thread gets the
// message posted with the device handle as wParam and the first parameter as lParam;
// a function is called on the calling thread; an event is set.
BOOL DriverCallback(DWORD_PTR dwCallback, DWORD dwFlags, HDRVR hDevice, DWORD dwMsg, DWORD_PTR dwUser,
                    DWORD_PTR dwParam1, DWORD_PTR dwParam2) {
    switch (dwFlags & DCB_TYPEMASK) {
        case DCB_WINDOW:
            if (dwCallback == 0) return FALSE;
            return PostMessageW(reinterpret_cast<HWND>(dwCallback), dwMsg, reinterpret_cast<WPARAM>(hDevice),
                                static_cast<LPARAM>(dwParam1));
        case DCB_TASK:
            return PostThreadMessageW(static_cast<DWORD>(dwCallback), dwMsg, reinterpret_cast<WPARAM>(hDevice),
                                      static_cast<LPARAM>(dwParam1));
        case DCB_FUNCTION:
            if (dwCallback == 0) return FALSE;
            reinterpret_cast<LPDRVCALLBACK>(dwCallback)(hDevice, dwMsg, dwUser, dwParam1, dwParam2);
            return TRUE;
        case DCB_EVENT:
            return SetEvent(reinterpret_cast<HANDLE>(dwCallback));
        default:  // DCB_NULL and the kinds this platform does not have
            return FALSE;
    }
}
