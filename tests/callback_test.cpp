// Driver callbacks and the message queues that window and thread callbacks post into.
#include <gtest/gtest.h>

#include <thread>

#include "win/windows.h"

namespace {

// Holds the arguments a function callback receives, plus the id of the thread that ran it, so a
// test can tell where the call happened.
struct FunctionCall {
    HDRVR driver;
    UINT msg;
    DWORD_PTR user, p1, p2;
    DWORD thread;
};

// The user value is the address of the FunctionCall to fill, so the record also holds its own
// address, which the test compares with user.
void CALLBACK RecordCall(HDRVR driver, UINT msg, DWORD_PTR user, DWORD_PTR p1, DWORD_PTR p2) {
    *reinterpret_cast<FunctionCall*>(user) = {driver, msg, user, p1, p2, GetCurrentThreadId()};
}

// A handle value that is only passed through and compared; none of these callbacks opens it.
const HDRVR kDriver = reinterpret_cast<HDRVR>(0x1234);

// DCB_FUNCTION runs the function inside DriverCallback, so call is already filled when it returns,
// with the driver handle, message, user value and both parameters exactly as they were passed.
TEST(DriverCallback, FunctionIsCalledOnTheCallingThread) {
    FunctionCall call{};
    EXPECT_TRUE(DriverCallback(reinterpret_cast<DWORD_PTR>(&RecordCall), DCB_FUNCTION, kDriver, MM_DRVM_DATA,
                               reinterpret_cast<DWORD_PTR>(&call), 77, 88));
    EXPECT_EQ(call.driver, kDriver);
    EXPECT_EQ(call.msg, MM_DRVM_DATA);
    EXPECT_EQ(call.user, reinterpret_cast<DWORD_PTR>(&call));
    EXPECT_EQ(call.p1, 77u);
    EXPECT_EQ(call.p2, 88u);
    EXPECT_EQ(call.thread, GetCurrentThreadId());
}

TEST(DriverCallback, EventIsSet) {
    // Auto-reset and not signalled at first, so the zero-timeout wait can succeed only because the
    // callback set it.
    HANDLE event = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    ASSERT_NE(event, nullptr);
    EXPECT_TRUE(DriverCallback(reinterpret_cast<DWORD_PTR>(event), DCB_EVENT, kDriver, MM_DRVM_DATA, 0, 0, 0));
    EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_OBJECT_0);
    CloseHandle(event);
}

TEST(DriverCallback, NullAndUnusableTargetsMakeNoCallback) {
    MSG msg{};
    // Creates this thread's queue first, so the final PeekMessageW shows that none of the refused
    // callbacks posted anything into it.
    PeekMessageW(&msg, nullptr, 0, 0, PM_NOREMOVE);
    // DCB_NULL gives FALSE even with a usable function; a zero target fails for each kind, and so
    // does a value that names no window or event.
    EXPECT_FALSE(DriverCallback(reinterpret_cast<DWORD_PTR>(&RecordCall), DCB_NULL, kDriver, MM_DRVM_DATA, 0, 0, 0));
    EXPECT_FALSE(DriverCallback(0, DCB_FUNCTION, kDriver, MM_DRVM_DATA, 0, 0, 0));
    EXPECT_FALSE(DriverCallback(0, DCB_WINDOW, kDriver, MM_DRVM_DATA, 0, 0, 0));
    EXPECT_FALSE(DriverCallback(0x7777, DCB_WINDOW, kDriver, MM_DRVM_DATA, 0, 0, 0));
    EXPECT_FALSE(DriverCallback(0x7777, DCB_EVENT, kDriver, MM_DRVM_DATA, 0, 0, 0));
    EXPECT_FALSE(PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE));
}

// A thread callback posts the message with the driver handle and the first parameter;
// a thread without a queue cannot take one.
TEST(DriverCallback, ThreadGetsTheMessageInItsQueue) {
    DWORD idWithoutQueue = 0;
    // The thread has ended by the time join returns, so its id names no thread with a queue, and
    // the refusal sets ERROR_INVALID_THREAD_ID.
    std::thread([&] { idWithoutQueue = GetCurrentThreadId(); }).join();
    EXPECT_FALSE(DriverCallback(idWithoutQueue, DCB_TASK, kDriver, MM_DRVM_OPEN, 0, 0, 0));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_THREAD_ID));

    DWORD id = 0;
    HANDLE ready = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    MSG got{};
    BOOL result = -1;
    std::thread receiver([&] {
        MSG msg;
        // The queue must exist before the id is published and ready is set; otherwise the post
        // could find no queue and fail like the first case above.
        PeekMessageW(&msg, nullptr, 0, 0, PM_NOREMOVE);
        id = GetCurrentThreadId();
        SetEvent(ready);
        result = GetMessageW(&got, nullptr, 0, 0);  // waits for the post
    });
    ASSERT_EQ(WaitForSingleObject(ready, INFINITE), WAIT_OBJECT_0);
    EXPECT_TRUE(DriverCallback(id, DCB_TASK, kDriver, MM_DRVM_DATA, 0, 0x5678, 0x9999));
    // GetMessageW returns only once the message has arrived, so result and got are final when join
    // returns.
    receiver.join();
    EXPECT_EQ(result, TRUE);
    // hwnd is null because a thread callback posts to the queue, not to a window; the second
    // parameter, 0x9999, appears nowhere in the MSG.
    EXPECT_EQ(got.hwnd, nullptr);
    EXPECT_EQ(got.message, MM_DRVM_DATA);
    EXPECT_EQ(got.wParam, reinterpret_cast<WPARAM>(kDriver));
    EXPECT_EQ(got.lParam, 0x5678);
    CloseHandle(ready);

    // The queue goes with its thread.
    EXPECT_FALSE(PostThreadMessageW(id, WM_USER, 0, 0));
}

TEST(DriverCallback, WindowGetsTheMessageOnItsOwnerThread) {
    HWND window = PlatformCreateMessageWindow();
    ASSERT_NE(window, nullptr);
    std::thread([&] {
        // The callback runs on another thread, yet the message lands in the queue of the window's
        // owner, this thread, where the GetMessageW below finds it.
        EXPECT_TRUE(DriverCallback(reinterpret_cast<DWORD_PTR>(window), DCB_WINDOW, kDriver, MM_DRVM_CLOSE, 0, 42, 0));
    }).join();
    MSG msg{};
    ASSERT_EQ(GetMessageW(&msg, window, 0, 0), TRUE);
    EXPECT_EQ(msg.hwnd, window);
    EXPECT_EQ(msg.message, MM_DRVM_CLOSE);
    EXPECT_EQ(msg.wParam, reinterpret_cast<WPARAM>(kDriver));
    EXPECT_EQ(msg.lParam, 42);

    // A destroyed window takes nothing more, and what waited for it is gone.
    EXPECT_TRUE(PostMessageW(window, WM_USER, 0, 0));
    EXPECT_TRUE(PlatformDestroyMessageWindow(window));
    EXPECT_FALSE(PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE));
    EXPECT_FALSE(DriverCallback(reinterpret_cast<DWORD_PTR>(window), DCB_WINDOW, kDriver, MM_DRVM_CLOSE, 0, 42, 0));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_WINDOW_HANDLE));
}

// GetMessageW and PeekMessageW filters, and WM_QUIT.
TEST(MessageQueue, Filters) {
    HWND window = PlatformCreateMessageWindow();
    ASSERT_NE(window, nullptr);
    // One window message and two thread messages, posted in this order; their wParam values tell
    // them apart in the checks below.
    ASSERT_TRUE(PostMessageW(window, WM_USER + 1, 1, 0));
    ASSERT_TRUE(PostThreadMessageW(GetCurrentThreadId(), WM_USER + 2, 2, 0));
    ASSERT_TRUE(PostThreadMessageW(GetCurrentThreadId(), WM_USER + 3, 3, 0));

    MSG msg{};
    // Thread messages only, left in place.
    ASSERT_TRUE(PeekMessageW(&msg, reinterpret_cast<HWND>(-1), 0, 0, PM_NOREMOVE));
    EXPECT_EQ(msg.wParam, 2u);
    // A message range skips what lies outside it.
    ASSERT_TRUE(PeekMessageW(&msg, nullptr, WM_USER + 3, WM_USER + 3, PM_REMOVE));
    EXPECT_EQ(msg.wParam, 3u);
    // The window's own message.
    ASSERT_EQ(GetMessageW(&msg, window, 0, 0), TRUE);
    EXPECT_EQ(msg.wParam, 1u);
    // A null filter takes window and thread messages alike; once all three are gone the queue is
    // empty.
    ASSERT_EQ(GetMessageW(&msg, nullptr, 0, 0), TRUE);
    EXPECT_EQ(msg.wParam, 2u);
    EXPECT_FALSE(PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE));

    // Only a window of this thread filters (this one went with its thread).
    HWND foreign = nullptr;
    std::thread([&] { foreign = PlatformCreateMessageWindow(); }).join();
    ASSERT_NE(foreign, nullptr);
    // The window's thread has ended, so the filter names no window of this thread: GetMessageW
    // returns -1 at once instead of waiting.
    EXPECT_EQ(GetMessageW(&msg, foreign, 0, 0), -1);
    EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_WINDOW_HANDLE));

    ASSERT_TRUE(PostThreadMessageW(GetCurrentThreadId(), WM_QUIT, 5, 0));
    // WM_QUIT makes GetMessageW return FALSE while still filling msg, so its wParam, 5, can be
    // read.
    EXPECT_EQ(GetMessageW(&msg, nullptr, 0, 0), FALSE);
    EXPECT_EQ(msg.message, WM_QUIT);
    EXPECT_EQ(msg.wParam, 5u);
    PlatformDestroyMessageWindow(window);
}

// A window procedure that sends to a window of another thread, whose procedure sends
// back: each thread takes the other's message while it waits for its own answer.
LRESULT CALLBACK RelayProc(HWND window, UINT msg, WPARAM wParam, LPARAM lParam) {
    switch (msg) {
        case WM_USER + 1:
            return SendMessageW(reinterpret_cast<HWND>(lParam), WM_USER + 2, wParam + 1, reinterpret_cast<LPARAM>(window));
        case WM_USER + 2:
            return SendMessageW(reinterpret_cast<HWND>(lParam), WM_USER + 3, wParam + 1, 0);
        // Trace of the test below: WM_USER + 1 with wParam 1 sends WM_USER + 2 with 2 to their
        // window; their thread sends WM_USER + 3 with 3 back to mine; this thread, blocked in its
        // own send, runs it and returns 30 plus its own id mod 7, passed back through both sends.
        case WM_USER + 3: return static_cast<LRESULT>(wParam * 10 + GetCurrentThreadId() % 7);
        default: return DefWindowProcW(window, msg, wParam, lParam);
    }
}

TEST(MessageQueue, SendsBetweenTwoThreadsDoNotLockUp) {
    WNDCLASSW relay{};
    relay.lpfnWndProc = RelayProc;
    relay.lpszClassName = u"Relay";
    ASSERT_NE(RegisterClassW(&relay), 0);
    EXPECT_EQ(RegisterClassW(&relay), 0);
    EXPECT_EQ(GetLastError(), DWORD(ERROR_CLASS_ALREADY_EXISTS));
    // The class is named here in another case than it was registered with, and the window must
    // still be created, so the class lookup ignores case.
    HWND mine = CreateWindowExW(0, u"relay", u"", WS_POPUP, 0, 0, 1, 1, nullptr, nullptr, nullptr, nullptr);
    ASSERT_NE(mine, nullptr);

    HWND theirs = nullptr;
    DWORD theirThread = 0;
    HANDLE ready = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    // The other thread owns theirs and loops until WM_QUIT; messages sent to its window from this
    // thread are handled while it waits in GetMessageW.
    std::thread other([&] {
        theirs = CreateWindowExW(0, u"Relay", u"", WS_POPUP, 0, 0, 1, 1, nullptr, nullptr, nullptr, nullptr);
        theirThread = GetCurrentThreadId();
        SetEvent(ready);
        MSG msg;
        while (GetMessageW(&msg, nullptr, 0, 0) > 0) DispatchMessageW(&msg);
    });
    ASSERT_EQ(WaitForSingleObject(ready, INFINITE), WAIT_OBJECT_0);
    ASSERT_NE(theirs, nullptr);
    EXPECT_EQ(GetWindowThreadProcessId(theirs, nullptr), theirThread);
    // 1 -> 2 on their thread -> 3 back on this thread, which answers.
    EXPECT_EQ(SendMessageW(mine, WM_USER + 1, 1, reinterpret_cast<LPARAM>(theirs)),
              static_cast<LRESULT>(30 + GetCurrentThreadId() % 7));
    EXPECT_FALSE(DestroyWindow(theirs));  // only its own thread may
    EXPECT_EQ(GetLastError(), DWORD(ERROR_ACCESS_DENIED));

    // WM_QUIT makes that thread's GetMessageW return 0, which ends its loop and lets the join
    // finish.
    PostThreadMessageW(theirThread, WM_QUIT, 0, 0);
    other.join();
    // Their window went with their thread.
    EXPECT_EQ(SendMessageW(theirs, WM_USER + 3, 1, 0), 0);
    EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_WINDOW_HANDLE));
    EXPECT_TRUE(DestroyWindow(mine));
    EXPECT_FALSE(IsWindow(mine));
    CloseHandle(ready);
}

}  // namespace
