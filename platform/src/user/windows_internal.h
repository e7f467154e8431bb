// Inside the window manager: the window records shared by the window core
// (window.cpp), the controls (controls.cpp) and the dialog manager (dialog.cpp).
//
// One recursive lock guards the window table and every field of every window. It is
// never held while a window procedure runs, so a procedure may call back into any of
// the platform's window calls.
#pragma once
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "win/windows.h"

namespace platform::wm {

enum class Kind { Generic, Message, Dialog, Button, Edit, Static, ListBox, ScrollBar, ComboBox };

struct ScrollBarInfo {
    int min = 0;
    int max = 0;
    int pos = 0;
};

struct Window {
    HWND handle = nullptr;
    DWORD thread = 0;
    Kind kind = Kind::Generic;
    std::u16string className;
    WNDPROC proc = nullptr;
    HINSTANCE instance = nullptr;
    DWORD style = 0;
    DWORD exStyle = 0;
    LONG_PTR id = 0;
    HWND parent = nullptr;  // a child's parent
    HWND owner = nullptr;   // a popup's owner
    std::u16string text;
    RECT rect{};  // as created: dialog units for dialog items
    LONG_PTR userData = 0;
    std::vector<HWND> children;  // in creation (template) order
    bool destroying = false;

    // buttons and icons
    UINT check = BST_UNCHECKED;
    WORD iconId = 0;
    HICON icon = nullptr;
    // edit boxes
    size_t selStart = 0, selEnd = 0;
    size_t limit = 30000;
    // lists (combo box and list box)
    std::vector<std::u16string> items;
    std::vector<LONG_PTR> itemData;
    int selection = -1;
    // scroll bars: SB_HORZ, SB_VERT of the window, SB_CTL of a scroll bar control
    ScrollBarInfo bars[3];

    // dialogs
    DLGPROC dlgProc = nullptr;
    LONG_PTR msgResult = 0;
    LONG_PTR dlgUser = 0;
    bool modal = false;
    bool ended = false;
    INT_PTR result = 0;
    int defId = 0;  // set by DM_SETDEFID; 0: the first default push button
    std::u16string fontName;
    int pointSize = 0;
    bool messageBox = false;
};

std::recursive_mutex& Lock();
// The window, or null; with Lock() held.
Window* Find(HWND hWnd);
// Every window of the process; with Lock() held.
std::vector<HWND> AllWindowsLocked();
// The window's procedure is called on the calling thread (which must own it).
LRESULT CallProc(HWND hWnd, UINT msg, WPARAM wParam, LPARAM lParam);
// The focus of a thread (any thread may ask); with or without Lock().
HWND FocusOf(DWORD thread);

struct CreateParams {
    DWORD exStyle = 0;
    std::u16string className;
    std::u16string text;
    WORD iconId = 0;
    DWORD style = 0;
    RECT rect{};
    HWND parent = nullptr;
    LONG_PTR id = 0;
    HINSTANCE instance = nullptr;
    LPVOID createParam = nullptr;
    bool messageOnly = false;
};
// CreateWindowExW's work; the dialog manager calls it for its items (icon ids, and
// dialog-unit rectangles kept as given).
HWND Create(const CreateParams& params);

// The modal loop's view of the thread's queue. Each call first handles the messages
// other threads sent. DispatchOneWindowMessage takes and dispatches the first posted
// message for a window (thread messages stay for the application's own loop) and
// answers whether there was one. WaitForMessage waits up to the given time for a
// posted window message, a sent message or a wake-up, and answers whether one came.
bool DispatchOneWindowMessage();
bool WaitForMessage(unsigned milliseconds);
// Wakes the owner thread of a window out of WaitForMessage (EndDialog from elsewhere).
void Wake(DWORD thread);

// The dialog class's procedure (dialog.cpp) and the controls' (controls.cpp).
LRESULT CALLBACK DialogProc(HWND, UINT, WPARAM, LPARAM);
LRESULT CALLBACK ButtonProc(HWND, UINT, WPARAM, LPARAM);
LRESULT CALLBACK EditProc(HWND, UINT, WPARAM, LPARAM);
LRESULT CALLBACK StaticProc(HWND, UINT, WPARAM, LPARAM);
LRESULT CALLBACK ListProc(HWND, UINT, WPARAM, LPARAM);  // combo boxes and list boxes
LRESULT CALLBACK ScrollBarProc(HWND, UINT, WPARAM, LPARAM);

// Sends WM_COMMAND(id, code, control) to the control's parent.
void Notify(HWND control, int code);
// The radio buttons of the control's group: from the nearest sibling at or before it
// with WS_GROUP (or the first sibling) up to the next one with WS_GROUP.
std::vector<HWND> GroupOf(HWND control);
// Case-insensitive class-name comparison.
bool SameName(std::u16string_view a, std::u16string_view b);

// Window geometry on the screen. Windows have no frame: the client area is the whole
// window. A top-level window's rectangle is in screen pixels, a child's in its
// parent's client coordinates. The stacking order is the order of creation (the
// window created last lies on top).
//
// The client area's top-left corner on the screen; false when there is no such window.
bool ClientOrigin(HWND hWnd, POINT& origin);
// The parts of the window's client area (screen coordinates) that no visible top-level
// window above it covers; empty when the window is gone or hidden.
std::vector<RECT> VisibleClientRects(HWND hWnd);

// Display-control window watches (dci.cpp): tells the watches of the window that it is
// being destroyed (code 2) or moved (3 before, 4 after). Called without any lock held.
void NotifyWindowWatches(HWND hWnd, DWORD code);

}  // namespace platform::wm
