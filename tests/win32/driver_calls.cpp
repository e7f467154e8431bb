// The rest of what the driver calls: the global heap (the board record), 8-bit files
// (the settings file), wide strings and formats, thread ids, GDI on a window, window
// longs, the installable-driver calls, message boxes, DCI and window watches.
#include <cstring>

#include "conformance.h"
#ifndef _WIN32
#include "platform/display.h"
#include "platform/frontend.h"
#endif

namespace conf {
namespace {

// One entry of the table NotUnderWine searches by function name.
struct NotWine {
    const char* function;
    const char* reason;
};
// The functions checked on our platform alone, each with the reason shown for it.
const NotWine kNotWine[] = {
    {"DCIOpenProvider", "DCI is the capture unit's graphics controller's display driver; Wine's display driver has none"},
    {"DCICloseProvider", "it closes a provider DCIOpenProvider opened, which Wine cannot open"},
    {"WinWatchOpen", "window watches are DCI's, which Wine does not implement"},
    {"WinWatchNotify", "window watches are DCI's, which Wine does not implement"},
    {"WinWatchClose", "window watches are DCI's, which Wine does not implement"},
    {"ExtEscape", "the driver's escapes (off-screen memory) go to the graphics controller's display driver, not Wine's"},
};

#ifdef _WIN32
// The callback kinds, from the driver development kit's header.
#ifndef DCB_FUNCTION
#define DCB_FUNCTION 0x0003
#define DCB_EVENT 0x0005
#endif
// winmm exports it, the mingw-w64 import library does not.
typedef BOOL(WINAPI* DriverCallbackFn)(DWORD_PTR, DWORD, HDRVR, DWORD, DWORD_PTR, DWORD_PTR, DWORD_PTR);
// Looks the function up in winmm once, through a static, and answers FALSE when it cannot be
// found, so the checks fail instead of calling through null.
BOOL CallDriverCallback(DWORD_PTR callback, DWORD flags, HDRVR device, DWORD msg, DWORD_PTR user, DWORD_PTR p1,
                        DWORD_PTR p2) {
    static const auto fn = reinterpret_cast<DriverCallbackFn>(
        reinterpret_cast<void*>(GetProcAddress(LoadLibraryW(L"winmm.dll"), "DriverCallback")));
    return fn ? fn(callback, flags, device, msg, user, p1, p2) : FALSE;
}
#else
// Our platform provides DriverCallback directly.
BOOL CallDriverCallback(DWORD_PTR callback, DWORD flags, HDRVR device, DWORD msg, DWORD_PTR user, DWORD_PTR p1,
                        DWORD_PTR p2) {
    return DriverCallback(callback, flags, device, msg, user, p1, p2);
}
#endif

// Keeps only the low byte of each WCHAR, so the _l functions get the right path only when every
// character of the scratch path fits in one byte.
std::string NarrowPath(const WString& path) {
    std::string out;
    for (WCHAR c : path) out += static_cast<char>(c);
    return out;
}

void GlobalHeap() {
    // A moveable block: locked it gives its memory, zeroed; the memory leads back to the handle.
    HGLOBAL block = GlobalAlloc(GMEM_MOVEABLE | GMEM_ZEROINIT, 64);
    // Without the block nothing below can be checked, so the area ends here.
    if (!Setup("calls.global_alloc", block != nullptr, "error " + std::to_string(GetLastError()))) return;
    Covers({"GlobalAlloc", "GlobalLock"});
    auto* memory = static_cast<BYTE*>(GlobalLock(block));
    Check("calls.global_lock_zeroed", memory && memory[0] == 0 && memory[63] == 0);
    Covers({"GlobalHandle"});
    // GlobalHandle must map the locked pointer back to the handle GlobalAlloc returned.
    Check("calls.global_handle_of_memory", memory && GlobalHandle(memory) == block);
    // Unlocked for the last time: zero, with no error.
    Covers({"GlobalUnlock"});
    // Preset to a nonzero value, so the check sees whether the last unlock leaves NO_ERROR as its
    // last error.
    SetLastError(12345);
    const BOOL stillLocked = GlobalUnlock(block);
    Check("calls.global_last_unlock", !stillLocked && GetLastError() == NO_ERROR,
          "answered " + std::to_string(stillLocked) + ", error " + std::to_string(GetLastError()));
    Covers({"GlobalFree"});
    // GlobalFree answers null when it succeeds.
    Check("calls.global_free", GlobalFree(block) == nullptr);

    // A fixed block is its own memory.
    HGLOBAL fixed = GlobalAlloc(GMEM_FIXED, 16);
    // For a GMEM_FIXED block the handle, the locked memory and GlobalHandle's answer are all the
    // same value.
    Check("calls.global_fixed_is_memory", fixed && GlobalLock(fixed) == fixed && GlobalHandle(fixed) == fixed);
    if (fixed) {
        GlobalUnlock(fixed);
        GlobalFree(fixed);
    }
}

// Creates an empty file with the wide API, then works on it only through the 8-bit _l functions
// and its narrowed path.
void EightBitFiles() {
    const WString wide = ScratchFile("settings.cfg");
    // Opened with no sharing and closed at once, so the _lopen below is not blocked.
    HANDLE made = CreateFileW(wide.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (!Setup("calls.settings_file", made != INVALID_HANDLE_VALUE, "error " + std::to_string(GetLastError()))) return;
    CloseHandle(made);
    const std::string path = NarrowPath(wide);

    Covers({"_lopen"});
    HFILE file = _lopen(path.c_str(), OF_READWRITE);
    Check("calls.lopen_existing", file != HFILE_ERROR, "error " + std::to_string(GetLastError()));
    Covers({"_lwrite"});
    Equal("calls.lwrite_count", _lwrite(file, "abcdef", 6), 6);
    Covers({"_lclose"});
    Equal("calls.lclose", _lclose(file), 0);

    // Reopened for reading at offset 0: of the six bytes, 4 are read, then the remaining 2 of a
    // 16-byte request, then 0 at the end.
    file = _lopen(path.c_str(), OF_READ);
    char buffer[16] = {};
    Covers({"_lread"});
    Check("calls.lread_part", _lread(file, buffer, 4) == 4 && std::memcmp(buffer, "abcd", 4) == 0);
    Equal("calls.lread_rest", _lread(file, buffer, sizeof buffer), 2);
    Equal("calls.lread_at_end", _lread(file, buffer, sizeof buffer), 0);
    _lclose(file);
    // A missing file answers HFILE_ERROR.
    Equal("calls.lopen_missing", _lopen((path + ".none").c_str(), OF_READ), HFILE_ERROR);
}

void WideStrings() {
    Covers({"lstrlenW"});
    Equal("calls.lstrlen", lstrlenW(W("video")), 5);
    // A null string counts as length 0.
    Equal("calls.lstrlen_null", lstrlenW(nullptr), 0);
    WCHAR text[64];
    Covers({"lstrcpyW", "lstrcatW"});
    // Both calls answer their destination buffer.
    const bool answersDestination = lstrcpyW(text, W("Zel")) == text && lstrcatW(text, W("Cap")) == text;
    Check("calls.lstrcpy_lstrcat", answersDestination && Same(text, W("ZelCap")), Narrow(text));

    // The driver's formats: a device name from a name and an index, a path, a version.
    struct Case {
        const char* id;
        int length;
        const WCHAR* want;
    };
    Covers({"wsprintfW"});
    // wsprintfW answers the characters written without the terminator: "VidCap3" is 7.
    int n = wsprintfW(text, W("%s%d"), W("VidCap"), 3);
    Check("calls.wsprintf_name_index", n == 7 && Same(text, W("VidCap3")), Narrow(text));
    // The source literal is \\.\%s, so the result \\.\zelcap has 4 + 6 = 10 characters.
    n = wsprintfW(text, W("\\\\.\\%s"), W("zelcap"));
    Check("calls.wsprintf_device_path", n == 10 && Same(text, W("\\\\.\\zelcap")), Narrow(text));
    n = wsprintfW(text, W("Version:  %d.%d.%d.%d"), 1, 20, 0, 415);
    Check("calls.wsprintf_version", n == 20 && Same(text, W("Version:  1.20.0.415")), Narrow(text));
    // "%%" writes one percent sign, and %c takes the character as an int; the result has 23
    // characters.
    n = wsprintfW(text, W("%d %u %x %X %c %%"), -5, 4294967295u, 255u, 255u, static_cast<int>(W('Q')));
    Check("calls.wsprintf_kinds", Same(text, W("-5 4294967295 ff FF Q %")) && n == 23, Narrow(text));
}

// Exits with its own thread id, so the creator can compare it with the id CreateThread reported.
DWORD WINAPI AnswerThreadId(LPVOID) { return GetCurrentThreadId(); }

void ThreadIds() {
    DWORD id = 0;
    HANDLE thread = CreateThread(nullptr, 0, AnswerThreadId, nullptr, 0, &id);
    WaitForSingleObject(thread, 5000);
    DWORD code = 0;
    GetExitCodeThread(thread, &code);
    CloseHandle(thread);
    Covers({"GetCurrentThreadId"});
    // The new thread's id must match both reports and differ from the calling thread's.
    Check("calls.thread_id_is_created_id", id != 0 && code == id && GetCurrentThreadId() != id,
          "created " + std::to_string(id) + ", the thread said " + std::to_string(code));
}

// Leaves every message to the default window procedure.
LRESULT CALLBACK PlainProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
    return DefWindowProcW(hwnd, msg, wParam, lParam);
}

#ifndef _WIN32
struct Watched {
    int destroys = 0;
    LPARAM param = 0;
};
// param is the address of a Watched; it is stored as well, so the check can confirm it arrived
// unchanged.
void CALLBACK OnWatch(HWINWATCH, HWND, DWORD code, LPARAM param) {
    if (code == WINWATCHNOTIFY_DESTROY) {
        auto* seen = reinterpret_cast<Watched*>(param);
        ++seen->destroys;
        seen->param = param;
    }
}
#endif

void Windows() {
    WNDCLASSW wc{};
    wc.lpfnWndProc = PlainProc;
    wc.hInstance = ProgramInstance();
    wc.lpszClassName = W("VcConformancePlain");
    // The result goes unchecked; if registration fails, window creation fails and the check below
    // reports it.
    RegisterClassW(&wc);
    // A WS_POPUP window with no border or caption has a client area equal to its 200 by 100 size.
    HWND window = CreateWindowExW(0, W("VcConformancePlain"), W("plain"), WS_POPUP, 10, 20, 200, 100, nullptr, nullptr,
                                  ProgramInstance(), nullptr);
    // For a child window the HMENU argument is its id, read back below as GWL_ID 1234.
    HWND child = CreateWindowExW(0, W("VcConformancePlain"), W("child"), WS_CHILD, 0, 0, 50, 20, window,
                                 reinterpret_cast<HMENU>(static_cast<INT_PTR>(1234)), ProgramInstance(), nullptr);
    if (!window || !child) {
        Check("calls.create_windows", false, "error " + std::to_string(GetLastError()));
        return;
    }
    RECT rect{};
    Covers({"GetClientRect"});
    Check("calls.client_rect", GetClientRect(window, &rect) && rect.left == 0 && rect.top == 0 && rect.right == 200 &&
                                   rect.bottom == 100,
          std::to_string(rect.right) + "x" + std::to_string(rect.bottom));
    Covers({"GetWindowLongW"});
    Equal("calls.window_long_id", GetWindowLongW(child, GWL_ID), 1234);
    Check("calls.window_long_style", (GetWindowLongW(window, GWL_STYLE) & WS_POPUP) != 0);

    // GDI on the window's device context: a brush selected in and out, a pattern fill.
    HDC dc = GetDC(window);
    if (Setup("calls.get_dc", dc != nullptr)) {
        Covers({"GetDC"});
        Covers({"GetDeviceCaps"});
        Equal("calls.device_caps_planes", GetDeviceCaps(dc, PLANES), 1);
        HBRUSH brush = CreateSolidBrush(RGB(255, 0, 255));
        Setup("calls.create_solid_brush", brush != nullptr);
        Covers({"CreateSolidBrush", "SelectObject"});
        // SelectObject answers the object it replaced, so selecting that back in must answer the
        // brush.
        HGDIOBJ previous = SelectObject(dc, brush);
        Check("calls.select_answers_previous", previous != nullptr && SelectObject(dc, previous) == brush);
        // PATCOPY fills with the brush selected in the device context, so the brush is selected
        // again first.
        SelectObject(dc, brush);
        Covers({"PatBlt"});
        Check("calls.pat_blt", PatBlt(dc, 0, 0, 50, 50, PATCOPY) != FALSE);
        // The original object goes back before DeleteObject, which is expected to succeed on the
        // brush.
        SelectObject(dc, previous);
        Covers({"DeleteObject"});
        Check("calls.delete_brush", DeleteObject(brush) != FALSE);
        Covers({"ReleaseDC"});
        // ReleaseDC answers 1 when the context was released.
        Equal("calls.release_dc", ReleaseDC(window, dc), 1);
    }

#ifndef _WIN32
    // Window watches (our platform alone): destroying the window tells the watch.
    {
        Watched seen;
        HWINWATCH watch = WinWatchOpen(window);
        Setup("calls.win_watch_open", watch != nullptr);
        Covers({"WinWatchOpen", "WinWatchNotify"});
        Check("calls.win_watch_notify", WinWatchNotify(watch, OnWatch, reinterpret_cast<LPARAM>(&seen)) != FALSE);
        // Destroying the window must call OnWatch with WINWATCHNOTIFY_DESTROY; window is cleared
        // so it is not destroyed a second time below.
        DestroyWindow(window);
        window = nullptr;
        Check("calls.win_watch_destroy_told", seen.destroys == 1 && seen.param == reinterpret_cast<LPARAM>(&seen),
              std::to_string(seen.destroys) + " notifications");
        Covers({"WinWatchClose"});
        WinWatchClose(watch);
        // After WinWatchClose the handle no longer names a watch, so WinWatchNotify fails.
        Check("calls.win_watch_notify_after_close", WinWatchNotify(watch, OnWatch, 0) == FALSE);
    }
#endif
    if (window) DestroyWindow(window);
    UnregisterClassW(W("VcConformancePlain"), ProgramInstance());
}

// user is the address of a four-element array, filled in the order of the callback's arguments.
void CALLBACK OnDriverCallback(HDRVR device, UINT msg, DWORD_PTR user, DWORD_PTR p1, DWORD_PTR p2) {
    auto* seen = reinterpret_cast<DWORD_PTR*>(user);
    seen[0] = reinterpret_cast<DWORD_PTR>(device);
    seen[1] = msg;
    seen[2] = p1;
    seen[3] = p2;
}

void InstallableDrivers() {
    // DriverCallback: a function gets the device, message and parameters; an event is set.
    DWORD_PTR seen[4] = {};
    // Any handle value works here; DriverCallback must pass it to the function unchanged.
    HDRVR device = reinterpret_cast<HDRVR>(static_cast<DWORD_PTR>(0x1234));
    Covers({"DriverCallback"});
    const BOOL called = CallDriverCallback(reinterpret_cast<DWORD_PTR>(OnDriverCallback), DCB_FUNCTION, device, 0x3C0,
                                           reinterpret_cast<DWORD_PTR>(seen), 11, 22);
    Check("calls.driver_callback_function",
          called && seen[0] == 0x1234 && seen[1] == 0x3C0 && seen[2] == 11 && seen[3] == 22);
    // An auto-reset event that starts unset; DCB_EVENT must set it, and the wait with timeout 0
    // finds it set.
    HANDLE event = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    const BOOL set = CallDriverCallback(reinterpret_cast<DWORD_PTR>(event), DCB_EVENT, nullptr, 0x3C0, 0, 0, 0);
    Check("calls.driver_callback_event", set && WaitForSingleObject(event, 0) == WAIT_OBJECT_0);
    CloseHandle(event);

    // DefDriverProc: the messages a driver leaves to it.
    Covers({"DefDriverProc"});
    // DefDriverProc answers 1 for DRV_LOAD and DRV_ENABLE and 0 for a configure query or a message
    // of the driver's own.
    Equal("calls.def_driver_load", DefDriverProc(0, nullptr, DRV_LOAD, 0, 0), 1);
    Equal("calls.def_driver_enable", DefDriverProc(0, nullptr, DRV_ENABLE, 0, 0), 1);
    Equal("calls.def_driver_query_configure", DefDriverProc(0, nullptr, DRV_QUERYCONFIGURE, 0, 0), 0);
    Equal("calls.def_driver_user_message", DefDriverProc(0, nullptr, DRV_USER + 5, 0, 0), 0);
    Covers({"GetDriverModuleHandle"});
    Check("calls.driver_module_of_nothing", GetDriverModuleHandle(nullptr) == nullptr);
}

#ifdef _WIN32
// The person at the screen: chooses No in the box with the given caption.
DWORD WINAPI ChooseNo(LPVOID caption) {
    // Polls about every 10 ms for 500 tries, looking for a dialog-class window with the given
    // caption, and answers 1 if none appears.
    for (int i = 0; i < 500; ++i) {
        if (HWND box = FindWindowW(L"#32770", static_cast<LPCWSTR>(caption))) {
            PostMessageW(box, WM_COMMAND, IDNO, 0);
            return 0;
        }
        Sleep(10);
    }
    return 1;
}
#endif

// The message box blocks until answered: on Windows a helper thread chooses No, and on our
// platform a queued answer does.
void MessageBoxes() {
    const WCHAR* caption = W("Conformance question");
#ifdef _WIN32
    // Started before MessageBoxW, which does not return until the helper posts IDNO.
    HANDLE chooser = CreateThread(nullptr, 0, ChooseNo, const_cast<WCHAR*>(caption), 0, nullptr);
#else
    platform::SetMessageBoxEcho(false);
    // Echo off keeps the box out of the output; the queued IDNO answers the next box.
    platform::QueueMessageBoxAnswers({IDNO});
#endif
    Covers({"MessageBoxW"});
    // Yes is the default button: the answer is the button chosen.
    Equal("calls.message_box_answer", MessageBoxW(nullptr, W("Keep going?"), caption, MB_YESNO | MB_DEFBUTTON1), IDNO);
#ifdef _WIN32
    // Waits up to 10 seconds for the helper thread to finish before closing its handle.
    WaitForSingleObject(chooser, 10000);
    CloseHandle(chooser);
#endif
}

// DCI (our platform alone): the graphics controller's provider, and its escape support query.
void Dci() {
#ifndef _WIN32
    Covers({"DCIOpenProvider"});
    HDC provider = DCIOpenProvider();
    Check("calls.dci_open_provider", provider != nullptr, "error " + std::to_string(GetLastError()));
    if (!provider) return;
    const int escape = 3077;  // the off-screen memory escape the driver uses
    Covers({"ExtEscape"});
    // QUERYESCSUPPORT answers greater than 0 when the provider supports the escape passed in.
    Check("calls.ext_escape_supported",
          ExtEscape(provider, QUERYESCSUPPORT, sizeof escape, reinterpret_cast<LPCSTR>(&escape), 0, nullptr) > 0);
    Covers({"DCICloseProvider"});
    DCICloseProvider(provider);
    // Our platform counts open providers, so closing the only one must bring the count back to 0.
    Check("calls.dci_close_provider", platform::DciProviderOpenCount() == 0);
#endif
}

}  // namespace

// Searches kNotWine by exact name with strcmp, answering the reason or null when the function is
// not listed.
const char* NotUnderWine(const char* function) {
    for (const NotWine& entry : kNotWine)
        if (std::strcmp(entry.function, function) == 0) return entry.reason;
    return nullptr;
}

// Runs each area in turn; a failed Setup ends only its own area, and the rest still run.
void DriverCallChecks() {
    GlobalHeap();
    EightBitFiles();
    WideStrings();
    ThreadIds();
    Windows();
    InstallableDrivers();
    MessageBoxes();
    Dci();
}

}  // namespace conf
