// The window manager's core: message queues, windows, sent and posted messages,
// window data, focus and scroll bars.
//
// Every thread may own one message queue. It is created by the thread's first call
// that needs it (GetMessageW, PeekMessageW, a window's creation), as on the original
// platform, and goes away with the thread, together with the thread's windows (no
// message is sent to them then). Posting to a thread without a queue fails.
//
// A message sent to a window of another thread waits in the owner's queue until the
// owner takes it: in GetMessageW, PeekMessageW, the modal loop, or while it waits for
// a send of its own (so two threads sending to each other do not lock up). If the
// owner thread ends first, the sender gets 0.
#include <algorithm>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <unordered_map>

#include <unistd.h>

#include "platform/desktop.h"
#include "user/windows_internal.h"
#include "win/winbase.h"
#include "win/winuser.h"

namespace platform::wm {
namespace {

// Declared early so that a send can hold the queue of the thread waiting for it.
struct MessageQueue;

// One cross-thread send. It is shared by the sender, which waits on it, and the target queue,
// which holds it until the owner thread handles it or ends.
struct SentMessage {
    HWND hwnd;
    UINT message;
    WPARAM wParam;
    LPARAM lParam;
    // The queue whose condition variable is signalled once the send is done; holding it keeps that
    // queue alive even if the sender's thread record goes away.
    std::shared_ptr<MessageQueue> sender;
    LRESULT result = 0;  // result and done: under the sender queue's mutex
    bool done = false;
};

// The mutex guards the posted messages, the incoming sends, the wake flag and the results of this
// thread's own sends. The one condition variable is signalled for all four, so each waiter
// re-checks its own predicate.
struct MessageQueue {
    std::mutex mutex;
    std::condition_variable posted;
    std::deque<MSG> messages;
    std::deque<std::shared_ptr<SentMessage>> sent;
    // Set by Wake and cleared only by WaitForMessage.
    bool wake = false;
};

// Window handles: multiples of 4 from 0x40000000 on, apart from the kernel object
// handles (below 2^30).
constexpr uintptr_t kFirstWindow = 0x40000000;

// The recursive lock guards windows, focus and nextWindow, so code already holding it may call
// functions that take it again. queueMutex guards only the queue map and is released before the
// window lock is taken.
struct Manager {
    std::recursive_mutex lock;
    std::unordered_map<uintptr_t, std::unique_ptr<Window>> windows;
    std::unordered_map<DWORD, HWND> focus;  // by thread
    // Only grows, by 4 per window, so handles are never reused and their order is the creation
    // order. VisibleClientRects and DesktopWindows rely on that order.
    uintptr_t nextWindow = kFirstWindow;

    std::mutex queueMutex;
    std::unordered_map<DWORD, std::shared_ptr<MessageQueue>> queues;  // by thread id
};

// Created on first use; static initialisation makes the first call thread-safe.
Manager& M() {
    static Manager* manager = new Manager;  // never destroyed: threads may post at exit
    return *manager;
}

// Declared here for ThreadQueue's destructor.
void RemoveWindowLocked(Manager& m, HWND hWnd);

// The calling thread's queue, created on first use and unregistered (with the thread's
// windows) when the thread ends.
struct ThreadQueue {
    std::shared_ptr<MessageQueue> queue;
    DWORD threadId = 0;
    // Runs at thread exit, because t_queue is thread_local.
    ~ThreadQueue() {
        // A thread that never needed a queue has nothing to undo.
        if (!queue) return;
        Manager& m = M();
        {
            std::lock_guard lock(m.queueMutex);
            // Unregistering first makes later posts and sends to this thread fail before the
            // pending sends are released.
            m.queues.erase(threadId);
        }
        // Senders still waiting get 0.
        std::deque<std::shared_ptr<SentMessage>> pending;
        {
            std::lock_guard lock(queue->mutex);
            // The sends are swapped out under this queue's mutex, and each sender is signalled
            // under its own mutex, so two queue mutexes are never held at once.
            pending.swap(queue->sent);
        }
        for (auto& sent : pending) {
            std::lock_guard lock(sent->sender->mutex);
            // The result stays at its initial 0.
            sent->done = true;
            sent->sender->posted.notify_all();
        }
        std::lock_guard lock(m.lock);
        std::vector<HWND> mine;
        for (auto& [handle, window] : m.windows)
            if (window->thread == threadId) mine.push_back(window->handle);
        // Goes through RemoveWindowLocked, so no WM_DESTROY or other message reaches these
        // windows.
        for (HWND hWnd : mine) RemoveWindowLocked(m, hWnd);
        m.focus.erase(threadId);
    }
};
thread_local ThreadQueue t_queue;

// Creates and registers the calling thread's queue on the first call; later calls return the same
// queue.
MessageQueue& CurrentQueue() {
    if (!t_queue.queue) {
        t_queue.threadId = GetCurrentThreadId();
        t_queue.queue = std::make_shared<MessageQueue>();
        Manager& m = M();
        std::lock_guard lock(m.queueMutex);
        m.queues[t_queue.threadId] = t_queue.queue;
    }
    return *t_queue.queue;
}

// The shared_ptr keeps the queue usable even if its thread ends while the caller still holds it.
std::shared_ptr<MessageQueue> QueueOfThread(DWORD threadId) {
    Manager& m = M();
    std::lock_guard lock(m.queueMutex);
    auto it = m.queues.find(threadId);
    return it == m.queues.end() ? nullptr : it->second;
}

// The owner thread of a window, or 0 for a handle that names no window.
DWORD WindowOwner(HWND hWnd) {
    std::lock_guard lock(M().lock);
    Window* w = Find(hWnd);
    return w != nullptr ? w->thread : 0;
}

// The message gets the current tick count as its time. Waiters are notified after the mutex is
// released.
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

// Handles every message other threads sent to this thread's windows.
void ProcessSentMessages(MessageQueue& queue) {
    // Each send is popped under the lock, and the procedure runs without it, so the procedure may
    // post or send itself, including back to the sender.
    for (;;) {
        std::shared_ptr<SentMessage> sent;
        {
            std::lock_guard lock(queue.mutex);
            if (queue.sent.empty()) return;
            sent = queue.sent.front();
            queue.sent.pop_front();
        }
        // If the window has gone meanwhile, CallProc answers 0.
        const LRESULT result = CallProc(sent->hwnd, sent->message, sent->wParam, sent->lParam);
        // Result and done are written under the sender's mutex, so the sender's wait sees both
        // together.
        std::lock_guard lock(sent->sender->mutex);
        sent->result = result;
        sent->done = true;
        sent->sender->posted.notify_all();
    }
}

// Filters of GetMessageW and PeekMessageW: a null window takes every message of the
// thread, (HWND)-1 only the thread messages, any other window only its own; a range of
// 0, 0 takes every message number.
bool Matches(const MSG& msg, HWND hWnd, UINT filterMin, UINT filterMax) {
    // The (HWND)-1 filter keeps only messages without a window, such as the WM_QUIT from
    // PostQuitMessage.
    if (hWnd == reinterpret_cast<HWND>(static_cast<intptr_t>(-1))) {
        if (msg.hwnd != nullptr) return false;
    } else if (hWnd != nullptr && msg.hwnd != hWnd) {
        return false;
    }
    // Otherwise the range is inclusive: 0x100 to 0x109 matches both ends.
    if (filterMin == 0 && filterMax == 0) return true;
    return msg.message >= filterMin && msg.message <= filterMax;
}

// A window filter names a window of this thread, nothing or the thread messages.
bool ValidFilterWindow(HWND hWnd) {
    if (hWnd == nullptr || hWnd == reinterpret_cast<HWND>(static_cast<intptr_t>(-1))) return true;
    // An unknown handle has owner 0, which never equals the current thread, so it is rejected.
    return WindowOwner(hWnd) == GetCurrentThreadId();
}

// Takes (or, without remove, copies) the first matching message; with the queue lock held.
bool TakeLocked(MessageQueue& queue, LPMSG lpMsg, HWND hWnd, UINT filterMin, UINT filterMax, bool remove) {
    // Takes the oldest match; earlier messages that do not match stay in place and keep their
    // order.
    auto it = std::find_if(queue.messages.begin(), queue.messages.end(),
                           [&](const MSG& msg) { return Matches(msg, hWnd, filterMin, filterMax); });
    if (it == queue.messages.end()) return false;
    *lpMsg = *it;
    if (remove) queue.messages.erase(it);
    return true;
}

struct ClassInfo {
    WNDPROC proc;
    Kind kind;
    std::u16string name;
};

// The built-in classes come first; registered classes are appended with Kind::Generic. Lookups
// compare names with SameName, so case is ignored.
struct ClassTable {
    std::mutex mutex;
    std::vector<ClassInfo> classes;
    ClassTable() {
        // The list and combo boxes share ListProc and differ only by kind. The "Message" class
        // uses the default procedure.
        classes = {
            {ButtonProc, Kind::Button, u"Button"},      {EditProc, Kind::Edit, u"Edit"},
            {StaticProc, Kind::Static, u"Static"},      {ListProc, Kind::ListBox, u"ListBox"},
            {ScrollBarProc, Kind::ScrollBar, u"ScrollBar"}, {ListProc, Kind::ComboBox, u"ComboBox"},
            {DialogProc, Kind::Dialog, u"#32770"},      {DefWindowProcW, Kind::Message, u"Message"},
        };
    }
};

ClassTable& Classes() {
    static ClassTable* table = new ClassTable;
    return *table;
}

// Linear search for the first entry with the name; the caller holds the table's mutex.
const ClassInfo* FindClassLocked(ClassTable& table, std::u16string_view name) {
    for (const ClassInfo& info : table.classes)
        if (SameName(info.name, name)) return &info;
    return nullptr;
}

// Removes a window and its children from the table, without messages.
void RemoveWindowLocked(Manager& m, HWND hWnd) {
    Window* w = Find(hWnd);
    if (w == nullptr) return;
    // The children are copied because each recursive call erases the child from this window's
    // children vector (the parent step below).
    const std::vector<HWND> children = w->children;
    for (HWND child : children) RemoveWindowLocked(m, child);
    if (Window* parent = Find(w->parent)) std::erase(parent->children, hWnd);
    // Clears the focus in every thread's entry that points at the window.
    for (auto& [thread, focus] : m.focus)
        if (focus == hWnd) focus = nullptr;
    m.windows.erase(reinterpret_cast<uintptr_t>(hWnd));
}

// Walks up the parent chain starting at hWnd itself, so a window counts as its own descendant.
// Owners are not followed.
bool IsDescendantLocked(HWND ancestor, HWND hWnd) {
    for (Window* w = Find(hWnd); w != nullptr; w = Find(w->parent))
        if (w->handle == ancestor) return true;
    return false;
}

// The window of this thread, or null with the error set.
Window* OwnWindowLocked(HWND hWnd) {
    // Sets distinct error codes for an unknown window and for a window of another thread.
    Window* w = Find(hWnd);
    if (w == nullptr) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return nullptr;
    }
    if (w->thread != GetCurrentThreadId()) {
        SetLastError(ERROR_ACCESS_DENIED);
        return nullptr;
    }
    return w;
}

ScrollBarInfo* BarLocked(HWND hWnd, int nBar) {
    Window* w = Find(hWnd);
    if (w == nullptr) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return nullptr;
    }
    // SB_CTL is valid only on a scroll-bar control; SB_HORZ and SB_VERT are valid on any window.
    // nBar itself then indexes the bars.
    if (nBar == SB_CTL ? w->kind != Kind::ScrollBar : (nBar != SB_HORZ && nBar != SB_VERT)) {
        SetLastError(ERROR_NO_SCROLLBARS);
        return nullptr;
    }
    return &w->bars[nBar];
}

}  // namespace

// Gives other files the manager's window lock; Find and the other Locked helpers expect it to be
// held.
std::recursive_mutex& Lock() { return M().lock; }

// The caller must hold Lock(). A null handle returns null without a lookup.
Window* Find(HWND hWnd) {
    if (hWnd == nullptr) return nullptr;
    auto& windows = M().windows;
    auto it = windows.find(reinterpret_cast<uintptr_t>(hWnd));
    return it == windows.end() ? nullptr : it->second.get();
}

// Listed in hash-map order, not in creation order.
std::vector<HWND> AllWindowsLocked() {
    std::vector<HWND> all;
    for (auto& [handle, window] : M().windows) all.push_back(window->handle);
    return all;
}

HWND FocusOf(DWORD thread) {
    std::lock_guard lock(M().lock);
    auto it = M().focus.find(thread);
    return it == M().focus.end() ? nullptr : it->second;
}

// Folds only ASCII A to Z, so "BUTTON" matches "button", while other characters must match
// exactly.
bool SameName(std::u16string_view a, std::u16string_view b) {
    auto lower = [](char16_t c) { return c >= u'A' && c <= u'Z' ? static_cast<char16_t>(c - u'A' + u'a') : c; };
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [&](char16_t x, char16_t y) {
               return lower(x) == lower(y);
           });
}

// The procedure is read under the lock and called without it, so it can re-enter the window
// manager. A window without a procedure gets DefWindowProcW.
LRESULT CallProc(HWND hWnd, UINT msg, WPARAM wParam, LPARAM lParam) {
    WNDPROC proc = nullptr;
    {
        std::lock_guard lock(M().lock);
        Window* w = Find(hWnd);
        if (w == nullptr) {
            SetLastError(ERROR_INVALID_WINDOW_HANDLE);
            return 0;
        }
        proc = w->proc;
    }
    return proc != nullptr ? proc(hWnd, msg, wParam, lParam) : DefWindowProcW(hWnd, msg, wParam, lParam);
}

HWND Create(const CreateParams& params) {
    Manager& m = M();
    // Makes sure the creating thread has a queue before it owns a window, so posts and sends to
    // the window can find one.
    CurrentQueue();
    HWND handle = nullptr;
    {
        ClassTable& classes = Classes();
        // scoped_lock takes both locks without depending on the order in which they are named.
        std::scoped_lock lock(m.lock, classes.mutex);
        // A message-only window always uses the "Message" class, whatever class name was passed.
        const ClassInfo* info = FindClassLocked(classes, params.messageOnly ? u"Message" : params.className);
        if (info == nullptr) {
            SetLastError(ERROR_CANNOT_FIND_WND_CLASS);
            return nullptr;
        }
        Window* parent = nullptr;
        if (params.parent != nullptr && !params.messageOnly) {
            parent = Find(params.parent);
            if (parent == nullptr) {
                SetLastError(ERROR_INVALID_WINDOW_HANDLE);
                return nullptr;
            }
        }
        // WS_CHILD needs an existing parent. Without WS_CHILD, the given parent becomes the owner
        // instead.
        const bool child = (params.style & WS_CHILD) != 0 && !params.messageOnly;
        if (child && parent == nullptr) {
            SetLastError(ERROR_INVALID_WINDOW_HANDLE);
            return nullptr;
        }
        auto w = std::make_unique<Window>();
        // The first window is 0x40000000, the next 0x40000004, and so on.
        handle = reinterpret_cast<HWND>(m.nextWindow);
        m.nextWindow += 4;
        w->handle = handle;
        w->thread = GetCurrentThreadId();
        w->kind = params.messageOnly ? Kind::Message : info->kind;
        w->className = info->name;
        w->proc = info->proc;
        w->instance = params.instance;
        w->style = params.style;
        w->exStyle = params.exStyle;
        // Only children keep the id; for a top-level window the value passed is dropped.
        w->id = child ? params.id : 0;
        w->text = params.text;
        w->iconId = params.iconId;
        w->rect = params.rect;
        if (child) {
            w->parent = params.parent;
            parent->children.push_back(handle);
        } else {
            w->owner = params.parent;
        }
        // The window is in the table before WM_CREATE, so its procedure can use the handle.
        m.windows.emplace(reinterpret_cast<uintptr_t>(handle), std::move(w));
    }
    // The structure points into params and is valid only while WM_CREATE is handled.
    CREATESTRUCTW create{};
    create.lpCreateParams = params.createParam;
    create.hInstance = params.instance;
    create.hwndParent = params.parent;
    create.x = params.rect.left;
    create.y = params.rect.top;
    create.cx = params.rect.right - params.rect.left;
    create.cy = params.rect.bottom - params.rect.top;
    create.style = static_cast<LONG>(params.style);
    create.lpszName = params.text.c_str();
    create.lpszClass = params.className.c_str();
    create.dwExStyle = params.exStyle;
    // Returning -1 from WM_CREATE destroys the window again, with its WM_DESTROY and WM_NCDESTROY,
    // and fails with ERROR_INVALID_PARAMETER.
    if (CallProc(handle, WM_CREATE, 0, reinterpret_cast<LPARAM>(&create)) == -1) {
        DestroyWindow(handle);
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    // The procedure may have destroyed the window during WM_CREATE; the call then returns null.
    return IsWindow(handle) ? handle : nullptr;
}

// Handles the pending sends first, then dispatches the oldest posted message that has a window.
// Thread messages stay queued. Returns false when no window message was waiting.
bool DispatchOneWindowMessage() {
    MessageQueue& queue = CurrentQueue();
    ProcessSentMessages(queue);
    MSG msg{};
    {
        std::lock_guard lock(queue.mutex);
        auto it = std::find_if(queue.messages.begin(), queue.messages.end(),
                               [](const MSG& m) { return m.hwnd != nullptr; });
        if (it == queue.messages.end()) return false;
        msg = *it;
        queue.messages.erase(it);
    }
    DispatchMessageW(&msg);
    return true;
}

// Returns early on a wake, an incoming send or a window message; thread messages do not end the
// wait. The wake flag is cleared even on timeout, and the result is false only when the time ran
// out with nothing there.
bool WaitForMessage(unsigned milliseconds) {
    MessageQueue& queue = CurrentQueue();
    std::unique_lock lock(queue.mutex);
    const bool arrived = queue.posted.wait_for(lock, std::chrono::milliseconds(milliseconds), [&] {
        return queue.wake || !queue.sent.empty() ||
               std::any_of(queue.messages.begin(), queue.messages.end(), [](const MSG& m) { return m.hwnd != nullptr; });
    });
    queue.wake = false;
    return arrived;
}

void Wake(DWORD thread) {
    // A thread without a queue is ignored.
    auto queue = QueueOfThread(thread);
    if (!queue) return;
    {
        std::lock_guard lock(queue->mutex);
        queue->wake = true;
    }
    queue->posted.notify_all();
}

void Notify(HWND control, int code) {
    HWND parent = nullptr;
    LONG_PTR id = 0;
    {
        std::lock_guard lock(M().lock);
        Window* w = Find(control);
        // A control without a parent notifies nobody.
        if (w == nullptr || w->parent == nullptr) return;
        parent = w->parent;
        id = w->id;
    }
    // The id goes in the low word and the code in the high word: id 1001 with code 1 gives
    // 0x000103E9. The control's handle goes in lParam.
    SendMessageW(parent, WM_COMMAND, MAKELONG(static_cast<WORD>(id), static_cast<WORD>(code)) & 0xFFFFFFFFu,
                 reinterpret_cast<LPARAM>(control));
}

std::vector<HWND> GroupOf(HWND control) {
    std::lock_guard lock(M().lock);
    Window* w = Find(control);
    Window* parent = w != nullptr ? Find(w->parent) : nullptr;
    if (parent == nullptr) return {};
    const auto& siblings = parent->children;
    const auto at = std::find(siblings.begin(), siblings.end(), control);
    if (at == siblings.end()) return {};
    auto first = at;
    // Walks back to the nearest sibling with WS_GROUP, counting the control itself, or stops at
    // the first child. With children A(group), B, C(group), D, the group of B is {A, B} and the
    // group of D is {C, D}.
    while (first != siblings.begin()) {
        Window* s = Find(*first);
        if (s != nullptr && (s->style & WS_GROUP) != 0) break;
        --first;
    }
    std::vector<HWND> group;
    for (auto it = first; it != siblings.end(); ++it) {
        Window* s = Find(*it);
        if (s == nullptr) continue;
        // The group ends before the next sibling that starts a group of its own.
        if (it != first && (s->style & WS_GROUP) != 0) break;
        group.push_back(*it);
    }
    return group;
}

}  // namespace platform::wm

using namespace platform::wm;

// ---- message-only windows ----

HWND PlatformCreateMessageWindow(void) {
    CreateParams params;
    params.messageOnly = true;
    // Created on the calling thread, which gets a queue if it has none.
    return Create(params);
}

BOOL PlatformDestroyMessageWindow(HWND hWnd) { return DestroyWindow(hWnd); }

// ---- classes and windows ----

ATOM RegisterClassW(const WNDCLASSW* lpWndClass) {
    // Refuses a missing structure or procedure, and an ordinal or empty class name.
    if (lpWndClass == nullptr || lpWndClass->lpszClassName == nullptr || lpWndClass->lpfnWndProc == nullptr ||
        IS_INTRESOURCE(lpWndClass->lpszClassName) || lpWndClass->lpszClassName[0] == 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    ClassTable& table = Classes();
    std::lock_guard lock(table.mutex);
    // Names are compared without case against every class, the built-in ones included.
    if (FindClassLocked(table, lpWndClass->lpszClassName) != nullptr) {
        SetLastError(ERROR_CLASS_ALREADY_EXISTS);
        return 0;
    }
    table.classes.push_back({lpWndClass->lpfnWndProc, Kind::Generic, lpWndClass->lpszClassName});
    // The atom is 0xC000 plus the table's new size: the first registration after the eight
    // built-in classes gives 0xC009.
    return static_cast<ATOM>(0xC000 + table.classes.size());
}

BOOL UnregisterClassW(LPCWSTR lpClassName, HINSTANCE) {
    if (lpClassName == nullptr || IS_INTRESOURCE(lpClassName)) {
        SetLastError(ERROR_CLASS_DOES_NOT_EXIST);
        return FALSE;
    }
    ClassTable& table = Classes();
    std::lock_guard lock(table.mutex);
    auto it = std::find_if(table.classes.begin(), table.classes.end(), [&](const ClassInfo& info) {
        // Only registered (Generic) classes can be removed; a built-in name gives
        // ERROR_CLASS_DOES_NOT_EXIST. Windows already created keep the procedure they copied.
        return info.kind == Kind::Generic && SameName(info.name, lpClassName);
    });
    if (it == table.classes.end()) {
        SetLastError(ERROR_CLASS_DOES_NOT_EXIST);
        return FALSE;
    }
    table.classes.erase(it);
    return TRUE;
}

HWND CreateWindowExW(DWORD dwExStyle, LPCWSTR lpClassName, LPCWSTR lpWindowName, DWORD dwStyle, int X, int Y,
                     int nWidth, int nHeight, HWND hWndParent, HMENU hMenu, HINSTANCE hInstance, LPVOID lpParam) {
    // An ordinal class name cannot be matched against the name table.
    if (lpClassName == nullptr || IS_INTRESOURCE(lpClassName)) {
        SetLastError(ERROR_CANNOT_FIND_WND_CLASS);
        return nullptr;
    }
    CreateParams params;
    params.exStyle = dwExStyle;
    params.className = lpClassName;
    params.text = lpWindowName != nullptr ? lpWindowName : u"";
    params.style = dwStyle;
    // Width and height turn into right and bottom edges: 10, 20, 100, 50 becomes {10, 20, 110,
    // 70}.
    params.rect = {X, Y, X + nWidth, Y + nHeight};
    // HWND_MESSAGE as the parent makes a message-only window with no parent.
    params.messageOnly = hWndParent == HWND_MESSAGE;
    params.parent = params.messageOnly ? nullptr : hWndParent;
    // For a child, the menu handle carries the control id.
    params.id = reinterpret_cast<LONG_PTR>(hMenu);
    params.instance = hInstance;
    params.createParam = lpParam;
    return Create(params);
}

BOOL DestroyWindow(HWND hWnd) {
    // Only the owner thread may destroy. The order is: owned windows, the watch notice,
    // WM_DESTROY, children, WM_NCDESTROY, removal, then dropping the window's posted messages.
    std::vector<HWND> children;
    std::vector<HWND> owned;
    {
        std::lock_guard lock(Lock());
        Window* w = OwnWindowLocked(hWnd);
        if (w == nullptr) return FALSE;
        // A nested call during destruction succeeds without doing anything, which stops loops
        // through WM_CLOSE or WM_DESTROY handlers.
        if (w->destroying) return TRUE;
        w->destroying = true;
        // A modal dialog destroyed under its loop ends that loop.
        if (w->kind == Kind::Dialog) w->ended = true;
        children = w->children;
        // Owned windows are collected under the lock and destroyed after it is released, because
        // destroying sends messages.
        for (auto& [handle, other] : M().windows)
            if (other->owner == hWnd) owned.push_back(other->handle);
        // The focus leaves without WM_KILLFOCUS, as the window goes.
        HWND& focus = M().focus[w->thread];
        if (focus != nullptr && IsDescendantLocked(hWnd, focus)) focus = nullptr;
    }
    for (HWND other : owned) DestroyWindow(other);
    NotifyWindowWatches(hWnd, 2);  // the watch learns of it while the window still exists
    CallProc(hWnd, WM_DESTROY, 0, 0);
    // Children get their WM_DESTROY after the parent's.
    for (HWND child : children) DestroyWindow(child);
    CallProc(hWnd, WM_NCDESTROY, 0, 0);
    {
        std::lock_guard lock(Lock());
        // Also removes any children still left in the table.
        RemoveWindowLocked(M(), hWnd);
    }
    // Messages still waiting for the window go with it.
    MessageQueue& queue = CurrentQueue();
    std::lock_guard lock(queue.mutex);
    std::erase_if(queue.messages, [hWnd](const MSG& msg) { return msg.hwnd == hWnd; });
    return TRUE;
}

BOOL IsWindow(HWND hWnd) {
    std::lock_guard lock(Lock());
    Window* w = Find(hWnd);
    // A window being destroyed no longer counts as a window.
    return w != nullptr && !w->destroying ? TRUE : FALSE;
}

HWND GetParent(HWND hWnd) {
    std::lock_guard lock(Lock());
    Window* w = Find(hWnd);
    if (w == nullptr) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return nullptr;
    }
    // A child reports its parent; a top-level window reports its owner, which may be null.
    return w->parent != nullptr ? w->parent : w->owner;
}

BOOL IsChild(HWND hWndParent, HWND hWnd) {
    std::lock_guard lock(Lock());
    Window* w = Find(hWnd);
    // Starts from the parent, so a window is not its own child; any depth counts.
    return w != nullptr && w->parent != nullptr && IsDescendantLocked(hWndParent, w->parent) ? TRUE : FALSE;
}

DWORD GetWindowThreadProcessId(HWND hWnd, LPDWORD lpdwProcessId) {
    std::lock_guard lock(Lock());
    Window* w = Find(hWnd);
    if (w == nullptr) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return 0;
    }
    // Every window belongs to this process.
    if (lpdwProcessId != nullptr) *lpdwProcessId = static_cast<DWORD>(getpid());
    return w->thread;
}

// ---- messages ----

LRESULT DefWindowProcW(HWND hWnd, UINT Msg, WPARAM wParam, LPARAM lParam) {
    switch (Msg) {
        case WM_SETTEXT: {
            std::lock_guard lock(Lock());
            Window* w = Find(hWnd);
            if (w == nullptr) return FALSE;
            const auto* text = reinterpret_cast<LPCWSTR>(lParam);
            // A null text sets an empty one.
            w->text = text != nullptr ? text : u"";
            return TRUE;
        }
        case WM_GETTEXT: {
            auto* buffer = reinterpret_cast<LPWSTR>(lParam);
            if (buffer == nullptr || wParam == 0) return 0;
            std::lock_guard lock(Lock());
            Window* w = Find(hWnd);
            if (w == nullptr) return 0;
            // At most wParam - 1 characters are copied, plus the terminator: text "Hello" with
            // wParam 4 gives "Hel" and returns 3.
            const size_t count = std::min<size_t>(w->text.size(), wParam - 1);
            std::copy_n(w->text.data(), count, buffer);
            buffer[count] = 0;
            return static_cast<LRESULT>(count);
        }
        case WM_GETTEXTLENGTH: {
            std::lock_guard lock(Lock());
            Window* w = Find(hWnd);
            return w != nullptr ? static_cast<LRESULT>(w->text.size()) : 0;
        }
        case WM_CLOSE:
            // The default answer to WM_CLOSE destroys the window.
            DestroyWindow(hWnd);
            return 0;
        case WM_QUERYENDSESSION:
            // TRUE agrees to end the session.
            return TRUE;
        default:
            return 0;
    }
}

LRESULT CallWindowProcW(WNDPROC lpPrevWndFunc, HWND hWnd, UINT Msg, WPARAM wParam, LPARAM lParam) {
    // A null procedure answers 0.
    return lpPrevWndFunc != nullptr ? lpPrevWndFunc(hWnd, Msg, wParam, lParam) : 0;
}

LRESULT SendMessageW(HWND hWnd, UINT Msg, WPARAM wParam, LPARAM lParam) {
    const DWORD owner = WindowOwner(hWnd);
    if (owner == 0) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return 0;
    }
    // A window of this thread gets a direct call, without the queue.
    if (owner == GetCurrentThreadId()) return CallProc(hWnd, Msg, wParam, lParam);

    auto target = QueueOfThread(owner);
    // The owner's thread has ended.
    if (!target) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return 0;
    }
    MessageQueue& own = CurrentQueue();
    auto sent = std::make_shared<SentMessage>();
    sent->hwnd = hWnd;
    sent->message = Msg;
    sent->wParam = wParam;
    sent->lParam = lParam;
    // t_queue.queue is set, because CurrentQueue ran just above.
    sent->sender = t_queue.queue;
    {
        std::lock_guard lock(target->mutex);
        target->sent.push_back(sent);
    }
    target->posted.notify_all();
    // The reference is dropped so that waiting does not keep the target's queue alive.
    target.reset();
    for (;;) {
        {
            std::unique_lock lock(own.mutex);
            // Wakes either when the send is done or when another thread sends to this one. So if A
            // sends to B and B then sends to A, A handles B's send here and both complete.
            own.posted.wait(lock, [&] { return sent->done || !own.sent.empty(); });
            // A send whose owner thread ended comes back done with 0.
            if (sent->done) return sent->result;
        }
        ProcessSentMessages(own);
    }
}

BOOL PostThreadMessageW(DWORD idThread, UINT Msg, WPARAM wParam, LPARAM lParam) {
    auto queue = QueueOfThread(idThread);
    if (!queue) {
        SetLastError(ERROR_INVALID_THREAD_ID);
        return FALSE;
    }
    // A thread message has no window.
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

void PostQuitMessage(int nExitCode) {
    // The exit code travels in wParam, and the message goes to the calling thread's queue.
    Post(CurrentQueue(), nullptr, WM_QUIT, static_cast<WPARAM>(nExitCode), 0);
}

// Returns -1 on bad arguments, FALSE when the message taken is WM_QUIT, and TRUE otherwise. Blocks
// until a matching message arrives, handling sends meanwhile.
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
    for (;;) {
        ProcessSentMessages(queue);
        std::unique_lock lock(queue.mutex);
        // The predicate only copies a match; if a send arrives, the loop handles it first and then
        // looks again.
        queue.posted.wait(lock, [&] {
            return !queue.sent.empty() || TakeLocked(queue, lpMsg, hWnd, wMsgFilterMin, wMsgFilterMax, false);
        });
        if (!queue.sent.empty()) continue;
        TakeLocked(queue, lpMsg, hWnd, wMsgFilterMin, wMsgFilterMax, true);
        // A WM_QUIT is still removed and copied out.
        return lpMsg->message == WM_QUIT ? FALSE : TRUE;
    }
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
    // Handles sends first and never blocks; the PM_REMOVE bit alone decides whether the match is
    // taken.
    ProcessSentMessages(queue);
    std::lock_guard lock(queue.mutex);
    return TakeLocked(queue, lpMsg, hWnd, wMsgFilterMin, wMsgFilterMax, (wRemoveMsg & PM_REMOVE) != 0) ? TRUE : FALSE;
}

LRESULT DispatchMessageW(const MSG* lpMsg) {
    // A thread message has no window to call, so it answers 0.
    if (lpMsg == nullptr || lpMsg->hwnd == nullptr) return 0;
    if (WindowOwner(lpMsg->hwnd) != GetCurrentThreadId()) {
        SetLastError(ERROR_WINDOW_OF_OTHER_THREAD);
        return 0;
    }
    return CallProc(lpMsg->hwnd, lpMsg->message, lpMsg->wParam, lpMsg->lParam);
}

// Keyboard translation does nothing here and always reports FALSE.
BOOL TranslateMessage(const MSG*) { return FALSE; }

// ---- window data ----

namespace {

// Where the index names a value: the window's own fields, or a dialog's data.
LONG_PTR* DataSlotLocked(Window* w, int nIndex) {
    // Only dialogs have the message-result and user slots; every window has GWLP_USERDATA. Any
    // other index gives null.
    if (w->kind == Kind::Dialog) {
        switch (nIndex) {
            case DWLP_MSGRESULT: return &w->msgResult;
            case DWLP_USER: return &w->dlgUser;
            default: break;
        }
    }
    if (nIndex == GWLP_USERDATA) return &w->userData;
    return nullptr;
}

// ok reports whether the index is known. The style words go through LONG, so a style with the top
// bit set, such as WS_POPUP, reads as negative.
LONG_PTR GetLongLocked(Window* w, int nIndex, bool& ok) {
    ok = true;
    switch (nIndex) {
        case GWL_ID: return w->id;
        case GWL_STYLE: return static_cast<LONG>(w->style);
        case GWL_EXSTYLE: return static_cast<LONG>(w->exStyle);
        case GWLP_WNDPROC: return reinterpret_cast<LONG_PTR>(w->proc);
        case GWLP_HINSTANCE: return reinterpret_cast<LONG_PTR>(w->instance);
        case GWLP_HWNDPARENT: return reinterpret_cast<LONG_PTR>(w->parent != nullptr ? w->parent : w->owner);
        default: break;
    }
    // DWLP_DLGPROC is known only on a dialog.
    if (w->kind == Kind::Dialog && nIndex == DWLP_DLGPROC) return reinterpret_cast<LONG_PTR>(w->dlgProc);
    if (LONG_PTR* slot = DataSlotLocked(w, nIndex)) return *slot;
    ok = false;
    return 0;
}

bool SetLongLocked(Window* w, int nIndex, LONG_PTR value, LONG_PTR& previous) {
    bool ok = false;
    // The previous value is read with the same index check, so an unknown index leaves the window
    // unchanged.
    previous = GetLongLocked(w, nIndex, ok);
    if (!ok) return false;
    switch (nIndex) {
        case GWL_ID: w->id = value; return true;
        case GWL_STYLE: w->style = static_cast<DWORD>(value); return true;
        case GWL_EXSTYLE: w->exStyle = static_cast<DWORD>(value); return true;
        case GWLP_WNDPROC: w->proc = reinterpret_cast<WNDPROC>(value); return true;
        case GWLP_HINSTANCE: w->instance = reinterpret_cast<HINSTANCE>(value); return true;
        // This sets only the owner, even for a child, whose parent stays as it is.
        case GWLP_HWNDPARENT: w->owner = reinterpret_cast<HWND>(value); return true;
        default: break;
    }
    if (w->kind == Kind::Dialog && nIndex == DWLP_DLGPROC) {
        w->dlgProc = reinterpret_cast<DLGPROC>(value);
        return true;
    }
    *DataSlotLocked(w, nIndex) = value;
    return true;
}

// The 32-bit calls cannot carry a pointer: the procedure slots are refused, as on the
// original 64-bit platform, and the data slots keep the value as a sign-extended LONG.
bool PointerIndex(Window* w, int nIndex) {
    return nIndex == GWLP_WNDPROC || nIndex == GWLP_HINSTANCE || nIndex == GWLP_HWNDPARENT ||
           (w->kind == Kind::Dialog && nIndex == DWLP_DLGPROC);
}

}  // namespace

// An unknown index answers 0 with ERROR_INVALID_INDEX.
LONG_PTR GetWindowLongPtrW(HWND hWnd, int nIndex) {
    std::lock_guard lock(Lock());
    Window* w = Find(hWnd);
    if (w == nullptr) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return 0;
    }
    bool ok = false;
    const LONG_PTR value = GetLongLocked(w, nIndex, ok);
    if (!ok) SetLastError(ERROR_INVALID_INDEX);
    return value;
}

LONG_PTR SetWindowLongPtrW(HWND hWnd, int nIndex, LONG_PTR dwNewLong) {
    std::lock_guard lock(Lock());
    Window* w = Find(hWnd);
    if (w == nullptr) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return 0;
    }
    LONG_PTR previous = 0;
    SetLastError(ERROR_SUCCESS);  // a previous value of 0 is then no failure
    if (!SetLongLocked(w, nIndex, dwNewLong, previous)) {
        SetLastError(ERROR_INVALID_INDEX);
        return 0;
    }
    return previous;
}

// A pointer index answers 0 with ERROR_INVALID_INDEX; every other value is truncated to 32 bits.
LONG GetWindowLongW(HWND hWnd, int nIndex) {
    {
        std::lock_guard lock(Lock());
        Window* w = Find(hWnd);
        if (w != nullptr && PointerIndex(w, nIndex)) {
            SetLastError(ERROR_INVALID_INDEX);
            return 0;
        }
    }
    return static_cast<LONG>(GetWindowLongPtrW(hWnd, nIndex));
}

LONG SetWindowLongW(HWND hWnd, int nIndex, LONG dwNewLong) {
    {
        std::lock_guard lock(Lock());
        Window* w = Find(hWnd);
        if (w != nullptr && PointerIndex(w, nIndex)) {
            SetLastError(ERROR_INVALID_INDEX);
            return 0;
        }
    }
    // The LONG is sign-extended on the way in; the previous value is truncated on the way out.
    return static_cast<LONG>(SetWindowLongPtrW(hWnd, nIndex, dwNewLong));
}

BOOL SetWindowTextW(HWND hWnd, LPCWSTR lpString) {
    if (!IsWindow(hWnd)) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return FALSE;
    }
    // A window of another thread blocks the caller until its owner handles WM_SETTEXT.
    return SendMessageW(hWnd, WM_SETTEXT, 0, reinterpret_cast<LPARAM>(lpString)) != 0 ? TRUE : FALSE;
}

int GetWindowTextW(HWND hWnd, LPWSTR lpString, int nMaxCount) {
    if (lpString == nullptr || nMaxCount <= 0) return 0;
    // The buffer is emptied first, so a failure leaves an empty string.
    lpString[0] = 0;
    const DWORD owner = WindowOwner(hWnd);
    if (owner == 0) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return 0;
    }
    // Another thread's window is read directly, without waiting for its owner.
    if (owner != GetCurrentThreadId())
        return static_cast<int>(DefWindowProcW(hWnd, WM_GETTEXT, static_cast<WPARAM>(nMaxCount),
                                               reinterpret_cast<LPARAM>(lpString)));
    return static_cast<int>(
        SendMessageW(hWnd, WM_GETTEXT, static_cast<WPARAM>(nMaxCount), reinterpret_cast<LPARAM>(lpString)));
}

int GetWindowTextLengthW(HWND hWnd) {
    const DWORD owner = WindowOwner(hWnd);
    if (owner == 0) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return 0;
    }
    if (owner != GetCurrentThreadId()) return static_cast<int>(DefWindowProcW(hWnd, WM_GETTEXTLENGTH, 0, 0));
    return static_cast<int>(SendMessageW(hWnd, WM_GETTEXTLENGTH, 0, 0));
}

BOOL EnableWindow(HWND hWnd, BOOL bEnable) {
    bool wasDisabled = false;
    bool losesFocus = false;
    DWORD thread = 0;
    {
        std::lock_guard lock(Lock());
        Window* w = Find(hWnd);
        if (w == nullptr) {
            SetLastError(ERROR_INVALID_WINDOW_HANDLE);
            return FALSE;
        }
        wasDisabled = (w->style & WS_DISABLED) != 0;
        // The state already matches the request, so nothing changes and no WM_ENABLE is sent.
        if (wasDisabled == !bEnable) return wasDisabled ? TRUE : FALSE;
        if (bEnable) {
            w->style &= ~WS_DISABLED;
        } else {
            w->style |= WS_DISABLED;
            thread = w->thread;
            auto it = M().focus.find(thread);
            // Disabling a window clears the focus if the focus is in it or in one of its children.
            losesFocus = it != M().focus.end() && it->second != nullptr && IsDescendantLocked(hWnd, it->second);
        }
    }
    // A disabled window cannot keep the focus.
    if (losesFocus && thread == GetCurrentThreadId()) SetFocus(nullptr);
    SendMessageW(hWnd, WM_ENABLE, bEnable ? TRUE : FALSE, 0);
    // Returns the previous state: TRUE if the window was disabled before.
    return wasDisabled ? TRUE : FALSE;
}

BOOL IsWindowEnabled(HWND hWnd) {
    std::lock_guard lock(Lock());
    Window* w = Find(hWnd);
    if (w == nullptr) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return FALSE;
    }
    return (w->style & WS_DISABLED) == 0 ? TRUE : FALSE;
}

BOOL ShowWindow(HWND hWnd, int nCmdShow) {
    bool wasVisible = false;
    {
        std::lock_guard lock(Lock());
        Window* w = Find(hWnd);
        if (w == nullptr) {
            SetLastError(ERROR_INVALID_WINDOW_HANDLE);
            return FALSE;
        }
        wasVisible = (w->style & WS_VISIBLE) != 0;
        // Every command other than SW_HIDE shows the window.
        if (nCmdShow == SW_HIDE)
            w->style &= ~WS_VISIBLE;
        else
            w->style |= WS_VISIBLE;
    }
    // WM_SHOWWINDOW is sent only when visibility actually changes. The previous visibility is
    // returned.
    if (wasVisible != (nCmdShow != SW_HIDE)) SendMessageW(hWnd, WM_SHOWWINDOW, nCmdShow != SW_HIDE, 0);
    return wasVisible ? TRUE : FALSE;
}

// ---- geometry ----

namespace platform::wm {

namespace {

// A top-level window with a caption has the classic frame around its client area.
bool Framed(const Window* w) {
    // WS_CAPTION is two style bits, and both must be set. Children, dialogs and controls get no
    // frame.
    return w->parent == nullptr && w->kind == Kind::Generic && (w->style & WS_CAPTION) == WS_CAPTION;
}

// The client area's insets from the window's edges: left, top, right, bottom.
RECT FrameInsets(const Window* w) {
    if (!Framed(w)) return {0, 0, 0, 0};
    return {platform::kWindowFrame, platform::kWindowFrame + platform::kWindowCaption, platform::kWindowFrame,
            platform::kWindowFrame};
}

// The client area's width and height: the window's, less the frame.
SIZE ClientSize(const Window* w) {
    const RECT in = FrameInsets(w);
    // Each side is clamped at 0, so a window smaller than its frame has an empty client area.
    return {std::max<LONG>(0, (w->rect.right - w->rect.left) - in.left - in.right),
            std::max<LONG>(0, (w->rect.bottom - w->rect.top) - in.top - in.bottom)};
}

}  // namespace

bool ClientOrigin(HWND hWnd, POINT& origin) {
    std::lock_guard lock(Lock());
    origin = {0, 0};
    Window* w = Find(hWnd);
    if (w == nullptr) return false;
    // Child rectangles are relative to the parent's client area, so the origin sums each level's
    // position and frame inset. A framed top-level window at (100, 50) with a child at (10, 20)
    // puts the child's origin at (110 + kWindowFrame, 70 + kWindowFrame + kWindowCaption).
    for (; w != nullptr; w = Find(w->parent)) {
        const RECT in = FrameInsets(w);
        origin.x += w->rect.left + in.left;
        origin.y += w->rect.top + in.top;
    }
    return true;
}

namespace {

// a minus b, as up to four rectangles.
void Subtract(const RECT& a, const RECT& b, std::vector<RECT>& out) {
    // If the overlap is empty, a stays whole.
    const RECT cut{std::max(a.left, b.left), std::max(a.top, b.top), std::min(a.right, b.right),
                   std::min(a.bottom, b.bottom)};
    if (cut.left >= cut.right || cut.top >= cut.bottom) {
        out.push_back(a);
        return;
    }
    // The top and bottom strips span a's full width, and the side pieces span only the overlap's
    // height, so no two pieces overlap. For a = {0,0,100,100} and b = {20,30,60,200} this gives
    // {0,0,100,30}, {0,30,20,100} and {60,30,100,100}.
    if (a.top < cut.top) out.push_back({a.left, a.top, a.right, cut.top});
    if (cut.bottom < a.bottom) out.push_back({a.left, cut.bottom, a.right, a.bottom});
    if (a.left < cut.left) out.push_back({a.left, cut.top, cut.left, cut.bottom});
    if (cut.right < a.right) out.push_back({cut.right, cut.top, a.right, cut.bottom});
}

}  // namespace

// Returns rectangles in screen coordinates. The result is empty for an unknown window, a window
// being destroyed, or a window with any hidden ancestor.
std::vector<RECT> VisibleClientRects(HWND hWnd) {
    POINT origin;
    if (!ClientOrigin(hWnd, origin)) return {};
    std::lock_guard lock(Lock());
    Window* w = Find(hWnd);
    if (w == nullptr || w->destroying) return {};
    Window* top = w;
    // top ends at the outermost ancestor, whose handle decides what covers it.
    for (Window* up = w; up != nullptr; up = Find(up->parent)) {
        if ((up->style & WS_VISIBLE) == 0) return {};
        top = up;
    }
    const SIZE size = ClientSize(w);
    std::vector<RECT> visible{{origin.x, origin.y, origin.x + size.cx, origin.y + size.cy}};
    for (auto& [value, other] : M().windows) {
        // Only visible top-level windows created after this one's top-level window cover it.
        if (value <= reinterpret_cast<uintptr_t>(top->handle) || other->parent != nullptr ||
            other->kind != Kind::Generic || (other->style & WS_VISIBLE) == 0 || other->destroying)
            continue;
        std::vector<RECT> rest;
        // Other top-level rectangles are already in screen coordinates, so each one is subtracted
        // as it stands.
        for (const RECT& piece : visible) Subtract(piece, other->rect, rest);
        visible.swap(rest);
    }
    // Zero-width or zero-height pieces are dropped.
    std::erase_if(visible, [](const RECT& piece) { return piece.left >= piece.right || piece.top >= piece.bottom; });
    return visible;
}

}  // namespace platform::wm

namespace platform {

DesktopWindow DesktopWindowLayout(const RECT& windowRect, DWORD style) {
    DesktopWindow d;
    d.style = style;
    d.windowRect = windowRect;
    d.clientRect = windowRect;
    // Without the full caption bits, the client area is the whole window and there is no caption
    // or close box.
    if ((style & WS_CAPTION) != WS_CAPTION) return d;
    // Right and bottom are clamped so that the client area never inverts when the window is
    // smaller than its frame.
    d.clientRect = {windowRect.left + kWindowFrame, windowRect.top + kWindowFrame + kWindowCaption,
                    std::max(windowRect.left + kWindowFrame, windowRect.right - kWindowFrame),
                    std::max(windowRect.top + kWindowFrame + kWindowCaption, windowRect.bottom - kWindowFrame)};
    // The caption bar ends one pixel above the client area, so its height is kWindowCaption - 1.
    d.captionRect = {windowRect.left + kWindowFrame, windowRect.top + kWindowFrame, windowRect.right - kWindowFrame,
                     windowRect.top + kWindowFrame + kWindowCaption - 1};
    if ((style & WS_SYSMENU) != 0) {
        const LONG barHeight = d.captionRect.bottom - d.captionRect.top;
        // The close box is centred vertically in the caption bar and kept kCloseBoxMargin from its
        // right edge.
        const LONG top = d.captionRect.top + (barHeight - kCloseBoxHeight) / 2;
        d.closeBox = {d.captionRect.right - kCloseBoxMargin - kCloseBoxWidth, top,
                      d.captionRect.right - kCloseBoxMargin, top + kCloseBoxHeight};
    }
    return d;
}

std::vector<DesktopWindow> DesktopWindows() {
    std::lock_guard lock(wm::Lock());
    std::vector<const wm::Window*> shown;
    // Only visible top-level windows of registered classes are listed; dialogs, controls and
    // windows being destroyed are left out.
    for (auto& [value, w] : wm::M().windows)
        if (w->parent == nullptr && w->kind == wm::Kind::Generic && (w->style & WS_VISIBLE) != 0 && !w->destroying)
            shown.push_back(w.get());
    // Handles grow with creation, and the window created last lies on top.
    std::sort(shown.begin(), shown.end(), [](const wm::Window* a, const wm::Window* b) {
        return reinterpret_cast<uintptr_t>(a->handle) < reinterpret_cast<uintptr_t>(b->handle);
    });
    std::vector<DesktopWindow> out;
    for (const wm::Window* w : shown) {
        DesktopWindow d = DesktopWindowLayout(w->rect, w->style);
        d.window = w->handle;
        d.caption = w->text;
        out.push_back(std::move(d));
    }
    return out;
}

}  // namespace platform

BOOL GetClientRect(HWND hWnd, LPRECT lpRect) {
    if (lpRect == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    std::lock_guard lock(Lock());
    Window* w = Find(hWnd);
    if (w == nullptr) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return FALSE;
    }
    const SIZE size = platform::wm::ClientSize(w);
    *lpRect = {0, 0, size.cx, size.cy};
    return TRUE;
}

BOOL GetWindowRect(HWND hWnd, LPRECT lpRect) {
    POINT origin;
    if (lpRect == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    // For a child, the parent's frame is already included in this origin.
    if (!platform::wm::ClientOrigin(hWnd, origin)) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return FALSE;
    }
    std::lock_guard lock(Lock());
    Window* w = Find(hWnd);
    // The window may have gone between the two holds of the lock.
    if (w == nullptr) return FALSE;
    // The client origin, moved back out by the window's own frame.
    const RECT in = platform::wm::FrameInsets(w);
    origin.x -= in.left;
    origin.y -= in.top;
    *lpRect = {origin.x, origin.y, origin.x + (w->rect.right - w->rect.left), origin.y + (w->rect.bottom - w->rect.top)};
    return TRUE;
}

BOOL MoveWindow(HWND hWnd, int X, int Y, int nWidth, int nHeight, BOOL) {
    if (nWidth < 0 || nHeight < 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    if (!IsWindow(hWnd)) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return FALSE;
    }
    // The watches are notified before and after the move, and no message is sent to the window.
    // The last argument is ignored.
    NotifyWindowWatches(hWnd, 3);
    {
        std::lock_guard lock(Lock());
        Window* w = Find(hWnd);
        if (w == nullptr) return FALSE;
        // Stored as given: relative to the parent's client area for a child, and in screen
        // coordinates for a top-level window.
        w->rect = {X, Y, X + nWidth, Y + nHeight};
    }
    NotifyWindowWatches(hWnd, 4);
    return TRUE;
}

BOOL IsWindowVisible(HWND hWnd) {
    std::lock_guard lock(Lock());
    // Every window up the parent chain must have WS_VISIBLE; an unknown handle is not visible.
    for (Window* w = Find(hWnd); w != nullptr; w = Find(w->parent))
        if ((w->style & WS_VISIBLE) == 0) return FALSE;
    return Find(hWnd) != nullptr ? TRUE : FALSE;
}

// ---- focus ----

HWND SetFocus(HWND hWnd) {
    const DWORD thread = GetCurrentThreadId();
    HWND previous = nullptr;
    {
        std::lock_guard lock(Lock());
        if (hWnd != nullptr) {
            Window* w = OwnWindowLocked(hWnd);
            if (w == nullptr) return nullptr;
            // A disabled window cannot take the focus, and the call returns null.
            if ((w->style & WS_DISABLED) != 0) return nullptr;
        }
        HWND& focus = M().focus[thread];
        previous = focus;
        // Setting the focus to the window that already has it sends no messages.
        if (previous == hWnd) return previous;
        focus = hWnd;
    }
    // The previous window may have been destroyed meanwhile, and then it gets no WM_KILLFOCUS.
    if (previous != nullptr && IsWindow(previous)) SendMessageW(previous, WM_KILLFOCUS, reinterpret_cast<WPARAM>(hWnd), 0);
    // The procedure that lost the focus may have moved it on already.
    if (hWnd != nullptr && FocusOf(thread) == hWnd)
        SendMessageW(hWnd, WM_SETFOCUS, reinterpret_cast<WPARAM>(previous), 0);
    return previous;
}

// The focus is tracked per thread, so another thread's focus is not seen.
HWND GetFocus(void) { return FocusOf(GetCurrentThreadId()); }

// ---- scroll bars ----

int SetScrollPos(HWND hWnd, int nBar, int nPos, BOOL) {
    std::lock_guard lock(Lock());
    ScrollBarInfo* bar = BarLocked(hWnd, nBar);
    if (bar == nullptr) return 0;
    const int previous = bar->pos;
    // The position is clamped to the range: with 0 to 100, 150 stores 100. The previous position
    // is returned, and the redraw flag is ignored.
    bar->pos = std::clamp(nPos, bar->min, bar->max);
    return previous;
}

int GetScrollPos(HWND hWnd, int nBar) {
    std::lock_guard lock(Lock());
    ScrollBarInfo* bar = BarLocked(hWnd, nBar);
    return bar != nullptr ? bar->pos : 0;
}

BOOL SetScrollRange(HWND hWnd, int nBar, int nMinPos, int nMaxPos, BOOL) {
    std::lock_guard lock(Lock());
    ScrollBarInfo* bar = BarLocked(hWnd, nBar);
    if (bar == nullptr) return FALSE;
    // The span is computed in 64 bits, so INT32_MIN to INT32_MAX is rejected without overflow.
    if (nMinPos > nMaxPos || static_cast<int64_t>(nMaxPos) - nMinPos > INT32_MAX) {
        SetLastError(ERROR_INVALID_SCROLLBAR_RANGE);
        return FALSE;
    }
    bar->min = nMinPos;
    bar->max = nMaxPos;
    // A narrowed range pulls the current position into it.
    bar->pos = std::clamp(bar->pos, nMinPos, nMaxPos);
    return TRUE;
}

BOOL GetScrollRange(HWND hWnd, int nBar, LPINT lpMinPos, LPINT lpMaxPos) {
    if (lpMinPos == nullptr || lpMaxPos == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    std::lock_guard lock(Lock());
    ScrollBarInfo* bar = BarLocked(hWnd, nBar);
    // An unknown window or bar leaves both outputs unchanged.
    if (bar == nullptr) return FALSE;
    *lpMinPos = bar->min;
    *lpMaxPos = bar->max;
    return TRUE;
}
