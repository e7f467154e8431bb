// The controls the dialogs use: buttons (push, default push, check boxes, radio
// buttons, group boxes), static texts and icons, edit boxes, drop-down lists and list
// boxes, and scroll bars. Each is a window procedure over the window's record; the
// user's actions reach them through the dialog manager (dialog.cpp).
#include <algorithm>
#include <climits>

#include "user/windows_internal.h"
#include "win/winbase.h"
#include "win/winuser.h"

namespace platform::wm {
namespace {

// The low type bits of a button style; every test here compares against these, so flags such as
// BS_NOTIFY do not disturb them.
UINT ButtonType(DWORD style) { return style & BS_TYPEMASK; }

bool IsRadio(DWORD style) { return ButtonType(style) == BS_RADIOBUTTON || ButtonType(style) == BS_AUTORADIOBUTTON; }

// Button types that keep a check state; push buttons and group boxes report and accept none.
bool HasCheck(DWORD style) {
    switch (ButtonType(style)) {
        case BS_CHECKBOX:
        case BS_AUTOCHECKBOX:
        case BS_RADIOBUTTON:
        case BS_3STATE:
        case BS_AUTO3STATE:
        case BS_AUTORADIOBUTTON: return true;
        default: return false;
    }
}

// What a mouse click does to the button itself, before it tells its parent.
// Answers whether the parent is told.
bool Click(HWND hWnd) {
    // The style is copied out so the group pass below can run after this lock is released.
    DWORD style = 0;
    {
        std::lock_guard lock(Lock());
        Window* w = Find(hWnd);
        // A missing or disabled button neither changes nor notifies.
        if (w == nullptr || (w->style & WS_DISABLED) != 0) return false;
        style = w->style;
        switch (ButtonType(style)) {
            // A group box ignores clicks and its parent is not told.
            case BS_GROUPBOX: return false;
            // Flips between checked and unchecked; an indeterminate value becomes checked.
            case BS_AUTOCHECKBOX: w->check = w->check == BST_CHECKED ? BST_UNCHECKED : BST_CHECKED; break;
            // Cycles 0, 1, 2, 0: unchecked, checked, indeterminate.
            case BS_AUTO3STATE: w->check = (w->check + 1) % 3; break;
            default: break;
        }
    }
    // GroupOf is called with no lock held; each window is then looked up again under its own lock
    // and skipped if Find no longer returns it.
    if (ButtonType(style) == BS_AUTORADIOBUTTON) {
        // Checks this one and clears every other radio button of its group.
        for (HWND other : GroupOf(hWnd)) {
            std::lock_guard lock(Lock());
            Window* o = Find(other);
            // Only radio buttons of the group are touched; other controls in it keep their state.
            if (o != nullptr && o->kind == Kind::Button && IsRadio(o->style))
                o->check = other == hWnd ? BST_CHECKED : BST_UNCHECKED;
        }
    }
    // Push buttons and manual check boxes reach here unchanged and still notify.
    return true;
}

}  // namespace

LRESULT CALLBACK ButtonProc(HWND hWnd, UINT msg, WPARAM wParam, LPARAM lParam) {
    switch (msg) {
        case BM_GETCHECK: {
            std::lock_guard lock(Lock());
            Window* w = Find(hWnd);
            // A button with no check state always reads as unchecked, whatever its stored value.
            return w != nullptr && HasCheck(w->style) ? w->check : BST_UNCHECKED;
        }
        case BM_SETCHECK: {
            std::lock_guard lock(Lock());
            Window* w = Find(hWnd);
            if (w == nullptr || !HasCheck(w->style)) return 0;
            // 1 for the three-state types, 0 for the rest.
            const UINT three = ButtonType(w->style) == BS_3STATE || ButtonType(w->style) == BS_AUTO3STATE;
            // Any nonzero value but indeterminate gives checked, and so does indeterminate on a
            // two-state button: wParam 2 on a BS_CHECKBOX stores BST_CHECKED.
            w->check = wParam == BST_INDETERMINATE && three ? BST_INDETERMINATE
                       : wParam != BST_UNCHECKED              ? BST_CHECKED
                                                              : BST_UNCHECKED;
            return 0;
        }
        case BM_GETSTATE: {
            std::lock_guard lock(Lock());
            Window* w = Find(hWnd);
            if (w == nullptr) return 0;
            // The check value, with BST_FOCUS added when this button holds its thread's focus.
            return (HasCheck(w->style) ? w->check : 0) | (FocusOf(w->thread) == hWnd ? BST_FOCUS : 0);
        }
        case BM_SETSTYLE: {
            std::lock_guard lock(Lock());
            Window* w = Find(hWnd);
            // Replaces only the low word, the button's own style bits, keeping high-word window
            // styles such as WS_DISABLED.
            if (w != nullptr) w->style = (w->style & 0xFFFF0000u) | LOWORD(wParam);
            return 0;
        }
        case BM_CLICK:
            // Notify runs after Click has released the lock, so the parent is told with no window
            // lock held.
            if (Click(hWnd)) Notify(hWnd, BN_CLICKED);
            return 0;
        case WM_SETFOCUS:
        case WM_KILLFOCUS: {
            bool notify = false;
            {
                std::lock_guard lock(Lock());
                Window* w = Find(hWnd);
                // BN_SETFOCUS and BN_KILLFOCUS go out only for BS_NOTIFY buttons; the style is
                // read under the lock, the notification sent after.
                notify = w != nullptr && (w->style & BS_NOTIFY) != 0;
            }
            if (notify) Notify(hWnd, msg == WM_SETFOCUS ? BN_SETFOCUS : BN_KILLFOCUS);
            return 0;
        }
        default: return DefWindowProcW(hWnd, msg, wParam, lParam);
    }
}

LRESULT CALLBACK StaticProc(HWND hWnd, UINT msg, WPARAM wParam, LPARAM lParam) {
    switch (msg) {
        case STM_SETICON: {
            std::lock_guard lock(Lock());
            Window* w = Find(hWnd);
            if (w == nullptr) return 0;
            HICON previous = w->icon;
            // Only swaps the stored handle; the previous icon goes back to the caller and is not
            // destroyed here.
            w->icon = reinterpret_cast<HICON>(wParam);
            return reinterpret_cast<LRESULT>(previous);
        }
        case STM_GETICON: {
            std::lock_guard lock(Lock());
            Window* w = Find(hWnd);
            return w != nullptr ? reinterpret_cast<LRESULT>(w->icon) : 0;
        }
        default: return DefWindowProcW(hWnd, msg, wParam, lParam);
    }
}

// ---- edit boxes ----

namespace {

// Replaces the selection with the text; answers whether anything changed.
bool ReplaceSelection(Window* w, std::u16string_view text) {
    // Orders the selection ends and clamps both to the text, so a reversed or stale selection
    // still forms a valid range: selStart 5, selEnd 2 on 4 characters gives start 2, end 4.
    const size_t start = std::min({w->selStart, w->selEnd, w->text.size()});
    const size_t end = std::min(std::max(w->selStart, w->selEnd), w->text.size());
    std::u16string inserted(text);
    // Case folding covers ASCII letters only.
    if ((w->style & ES_UPPERCASE) != 0)
        for (char16_t& c : inserted) c = c >= u'a' && c <= u'z' ? static_cast<char16_t>(c - 32) : c;
    if ((w->style & ES_LOWERCASE) != 0)
        for (char16_t& c : inserted) c = c >= u'A' && c <= u'Z' ? static_cast<char16_t>(c + 32) : c;
    // Room left once the selection is removed, clamped at zero when the text is already at or over
    // the limit: limit 10, text 8, selection 3 gives room 5.
    const size_t room = w->limit - std::min(w->limit, w->text.size() - (end - start));
    if (inserted.size() > room) inserted.resize(room);
    // Nothing removed and nothing inserted, such as a full box or a backspace at the start, counts
    // as no change, so no notifications go out.
    if (inserted.empty() && start == end) return false;
    w->text.replace(start, end - start, inserted);
    // The caret lands after the inserted text with an empty selection.
    w->selStart = w->selEnd = start + inserted.size();
    return true;
}

}  // namespace

LRESULT CALLBACK EditProc(HWND hWnd, UINT msg, WPARAM wParam, LPARAM lParam) {
    switch (msg) {
        case WM_SETTEXT: {
            {
                std::lock_guard lock(Lock());
                Window* w = Find(hWnd);
                if (w == nullptr) return FALSE;
                // A null text clears the box; the selection collapses to the start.
                const auto* text = reinterpret_cast<LPCWSTR>(lParam);
                w->text = text != nullptr ? text : u"";
                w->selStart = w->selEnd = 0;
            }
            // A single-line box tells its parent of every change, also this one.
            Notify(hWnd, EN_UPDATE);
            Notify(hWnd, EN_CHANGE);
            return TRUE;
        }
        case WM_CHAR: {
            const auto c = static_cast<char16_t>(wParam);
            bool changed = false;
            {
                std::lock_guard lock(Lock());
                Window* w = Find(hWnd);
                if (w == nullptr || (w->style & (WS_DISABLED | ES_READONLY)) != 0) return 0;
                // Backspace with no selection first widens it one character to the left, then
                // deletes it as a selection; at the start of the text nothing is removed.
                if (c == VK_BACK) {
                    if (w->selStart == w->selEnd && w->selStart > 0) w->selStart = std::min(w->selStart, w->text.size()) - 1;
                    changed = ReplaceSelection(w, u"");
                } else if (c >= 0x20) {
                    // ES_NUMBER refuses anything but ASCII digits.
                    if ((w->style & ES_NUMBER) != 0 && (c < u'0' || c > u'9')) return 0;
                    changed = ReplaceSelection(w, std::u16string_view(&c, 1));
                }
            }
            if (changed) {
                Notify(hWnd, EN_UPDATE);
                Notify(hWnd, EN_CHANGE);
            }
            return 0;
        }
        case EM_SETSEL: {
            std::lock_guard lock(Lock());
            Window* w = Find(hWnd);
            if (w == nullptr) return 0;
            // Both ends are read as signed ints so that -1 in either parameter is seen.
            const auto start = static_cast<intptr_t>(static_cast<int>(wParam));
            const auto end = static_cast<intptr_t>(static_cast<int>(lParam));
            // A negative start drops the selection, leaving the caret at its current end.
            if (start < 0) {
                w->selStart = w->selEnd = std::min(w->selEnd, w->text.size());
            } else {
                w->selStart = std::min<size_t>(static_cast<size_t>(start), w->text.size());
                // A negative end selects to the end of the text, so (0, -1) selects everything.
                w->selEnd = end < 0 ? w->text.size() : std::min<size_t>(static_cast<size_t>(end), w->text.size());
            }
            return 0;
        }
        case EM_GETSEL: {
            std::lock_guard lock(Lock());
            Window* w = Find(hWnd);
            if (w == nullptr) return 0;
            const auto start = static_cast<DWORD>(std::min(w->selStart, w->selEnd));
            const auto end = static_cast<DWORD>(std::max(w->selStart, w->selEnd));
            if (wParam != 0) *reinterpret_cast<DWORD*>(wParam) = start;
            if (lParam != 0) *reinterpret_cast<DWORD*>(lParam) = end;
            // The result packs both ends into 16 bits each, capped at 0xFFFF; the pointers receive
            // the full values.
            return MAKELONG(std::min<DWORD>(start, 0xFFFF), std::min<DWORD>(end, 0xFFFF));
        }
        case EM_REPLACESEL: {
            bool changed = false;
            {
                std::lock_guard lock(Lock());
                Window* w = Find(hWnd);
                const auto* text = reinterpret_cast<LPCWSTR>(lParam);
                if (w == nullptr || text == nullptr) return 0;
                changed = ReplaceSelection(w, text);
            }
            if (changed) {
                Notify(hWnd, EN_UPDATE);
                Notify(hWnd, EN_CHANGE);
            }
            return 0;
        }
        case EM_LIMITTEXT: {
            std::lock_guard lock(Lock());
            // Zero asks for the largest limit, 0x7FFFFFFE characters.
            if (Window* w = Find(hWnd)) w->limit = wParam == 0 ? 0x7FFFFFFE : wParam;
            return 0;
        }
        case EM_GETLIMITTEXT: {
            std::lock_guard lock(Lock());
            Window* w = Find(hWnd);
            return w != nullptr ? static_cast<LRESULT>(w->limit) : 0;
        }
        case EM_SETREADONLY: {
            std::lock_guard lock(Lock());
            Window* w = Find(hWnd);
            if (w == nullptr) return FALSE;
            // Toggles only ES_READONLY, which WM_CHAR checks before editing.
            w->style = wParam != 0 ? (w->style | ES_READONLY) : (w->style & ~ES_READONLY);
            return TRUE;
        }
        // Focus changes always notify, with no style flag needed, unlike buttons.
        case WM_SETFOCUS: Notify(hWnd, EN_SETFOCUS); return 0;
        case WM_KILLFOCUS: Notify(hWnd, EN_KILLFOCUS); return 0;
        default: return DefWindowProcW(hWnd, msg, wParam, lParam);
    }
}

// ---- drop-down lists and list boxes ----

namespace {

// The list messages of both kinds, in one form.
enum class ListOp { None, Add, Insert, Delete, Count, GetSel, SetSel, GetText, GetTextLen, Reset, Find, FindExact, Select, GetData, SetData };

// Maps both message sets onto one operation for ListProc's single switch; anything else, including
// the find and select messages sent to a list box, gives None.
ListOp ListOpOf(Kind kind, UINT msg) {
    if (kind == Kind::ComboBox) {
        switch (msg) {
            case CB_ADDSTRING: return ListOp::Add;
            case CB_INSERTSTRING: return ListOp::Insert;
            case CB_DELETESTRING: return ListOp::Delete;
            case CB_GETCOUNT: return ListOp::Count;
            case CB_GETCURSEL: return ListOp::GetSel;
            case CB_SETCURSEL: return ListOp::SetSel;
            case CB_GETLBTEXT: return ListOp::GetText;
            case CB_GETLBTEXTLEN: return ListOp::GetTextLen;
            case CB_RESETCONTENT: return ListOp::Reset;
            case CB_FINDSTRING: return ListOp::Find;
            case CB_FINDSTRINGEXACT: return ListOp::FindExact;
            case CB_SELECTSTRING: return ListOp::Select;
            case CB_GETITEMDATA: return ListOp::GetData;
            case CB_SETITEMDATA: return ListOp::SetData;
            default: return ListOp::None;
        }
    }
    switch (msg) {
        case LB_ADDSTRING: return ListOp::Add;
        case LB_INSERTSTRING: return ListOp::Insert;
        case LB_DELETESTRING: return ListOp::Delete;
        case LB_GETCOUNT: return ListOp::Count;
        case LB_GETCURSEL: return ListOp::GetSel;
        case LB_SETCURSEL: return ListOp::SetSel;
        case LB_GETTEXT: return ListOp::GetText;
        case LB_GETTEXTLEN: return ListOp::GetTextLen;
        case LB_RESETCONTENT: return ListOp::Reset;
        case LB_GETITEMDATA: return ListOp::GetData;
        case LB_SETITEMDATA: return ListOp::SetData;
        default: return ListOp::None;
    }
}

// ASCII-only folding, like the edit box's case styles.
char16_t Lower(char16_t c) { return c >= u'A' && c <= u'Z' ? static_cast<char16_t>(c - u'A' + u'a') : c; }

int CompareNoCase(std::u16string_view a, std::u16string_view b) {
    const size_t n = std::min(a.size(), b.size());
    for (size_t i = 0; i < n; ++i)
        if (Lower(a[i]) != Lower(b[i])) return Lower(a[i]) < Lower(b[i]) ? -1 : 1;
    // When one string is a prefix of the other, the shorter sorts first.
    return a.size() < b.size() ? -1 : a.size() > b.size() ? 1 : 0;
}

// Searches from the entry after `start` (-1: from the first) round to `start`.
LRESULT FindEntry(const Window* w, WPARAM start, LPCWSTR text, bool exact) {
    if (text == nullptr || w->items.empty()) return CB_ERR;
    const std::u16string_view wanted(text);
    const int count = static_cast<int>(w->items.size());
    // A start outside the list counts as -1. Example: 3 entries and start 1 check entries 2, 0,
    // then 1.
    const int from = static_cast<int>(start) < 0 || static_cast<int>(start) >= count ? -1 : static_cast<int>(start);
    for (int k = 1; k <= count; ++k) {
        const int i = (from + k) % count;
        const std::u16string_view item = w->items[static_cast<size_t>(i)];
        // A prefix match unless exact; both ignore ASCII case.
        if (exact ? CompareNoCase(item, wanted) == 0
                  : item.size() >= wanted.size() && CompareNoCase(item.substr(0, wanted.size()), wanted) == 0)
            return i;
    }
    return CB_ERR;
}

}  // namespace

LRESULT CALLBACK ListProc(HWND hWnd, UINT msg, WPARAM wParam, LPARAM lParam) {
    // Held for every list operation and released before anything that notifies or falls back to
    // DefWindowProcW.
    std::unique_lock lock(Lock());
    Window* w = Find(hWnd);
    // A window that is gone answers CB_ERR to every message.
    if (w == nullptr) return CB_ERR;
    const ListOp op = ListOpOf(w->kind, msg);
    const int count = static_cast<int>(w->items.size());
    const int index = static_cast<int>(wParam);
    // wParam is read as an index for every message; only the operations that use it consult
    // inRange.
    const bool inRange = index >= 0 && index < count;
    const auto* text = reinterpret_cast<LPCWSTR>(lParam);
    // Combo boxes and list boxes use different sort flags.
    const bool sorted = (w->style & (w->kind == Kind::ComboBox ? CBS_SORT : LBS_SORT)) != 0;
    switch (op) {
        case ListOp::Add:
        case ListOp::Insert: {
            if (text == nullptr) return CB_ERR;
            size_t at = w->items.size();
            if (op == ListOp::Insert) {
                // Insert takes an index from 0 to count, or -1 for the end, and never sorts.
                if (index > count || index < -1) return CB_ERR;
                if (index >= 0) at = static_cast<size_t>(index);
            } else if (sorted) {
                // upper_bound puts a new entry after any that compare equal ignoring case, so such
                // duplicates keep the order they were added.
                at = static_cast<size_t>(std::upper_bound(w->items.begin(), w->items.end(), std::u16string_view(text),
                                                          [](std::u16string_view a, const std::u16string& b) {
                                                              return CompareNoCase(a, b) < 0;
                                                          }) -
                                         w->items.begin());
            }
            w->items.insert(w->items.begin() + static_cast<ptrdiff_t>(at), text);
            // Item data stays parallel to the entries, starting at zero.
            w->itemData.insert(w->itemData.begin() + static_cast<ptrdiff_t>(at), 0);
            // A selection at or after the insertion point moves down one to keep naming the same
            // entry; -1 stays -1.
            if (w->selection >= static_cast<int>(at)) ++w->selection;
            return static_cast<LRESULT>(at);
        }
        case ListOp::Delete:
            if (!inRange) return CB_ERR;
            w->items.erase(w->items.begin() + index);
            w->itemData.erase(w->itemData.begin() + index);
            // Deleting the selected entry clears the selection; a selection after it shifts up
            // one.
            if (w->selection == index) w->selection = -1;
            else if (w->selection > index) --w->selection;
            // Answers the number of entries left.
            return count - 1;
        case ListOp::Count: return count;
        case ListOp::GetSel: return w->selection >= 0 ? w->selection : CB_ERR;
        case ListOp::SetSel:
            // -1, or an index past the end, clears the selection.
            w->selection = inRange ? index : -1;
            return inRange ? index : CB_ERR;
        case ListOp::GetText: {
            if (!inRange || lParam == 0) return CB_ERR;
            const std::u16string& item = w->items[static_cast<size_t>(index)];
            // The caller's buffer has to hold the entry and its terminator; the result is the
            // length without the terminator.
            std::copy(item.begin(), item.end(), reinterpret_cast<LPWSTR>(lParam));
            reinterpret_cast<LPWSTR>(lParam)[item.size()] = 0;
            return static_cast<LRESULT>(item.size());
        }
        case ListOp::GetTextLen:
            return inRange ? static_cast<LRESULT>(w->items[static_cast<size_t>(index)].size()) : CB_ERR;
        case ListOp::Reset:
            w->items.clear();
            w->itemData.clear();
            w->selection = -1;
            return CB_OKAY;
        case ListOp::Find: return FindEntry(w, wParam, text, false);
        case ListOp::FindExact: return FindEntry(w, wParam, text, true);
        case ListOp::Select: {
            const LRESULT found = FindEntry(w, wParam, text, false);
            // Only a successful search changes the selection.
            if (found != CB_ERR) w->selection = static_cast<int>(found);
            return found;
        }
        case ListOp::GetData: return inRange ? w->itemData[static_cast<size_t>(index)] : CB_ERR;
        case ListOp::SetData:
            if (!inRange) return CB_ERR;
            w->itemData[static_cast<size_t>(index)] = lParam;
            return CB_OKAY;
        case ListOp::None: break;
    }
    // Messages with no list meaning reach here with the lock still held.
    const bool combo = w->kind == Kind::ComboBox;
    const bool listNotify = (w->style & LBS_NOTIFY) != 0;
    switch (msg) {
        case WM_GETTEXT:
        case WM_GETTEXTLENGTH: {
            // A drop-down list shows its selected entry.
            if (!combo) break;
            const std::u16string shown = w->selection >= 0 ? w->items[static_cast<size_t>(w->selection)] : u"";
            if (msg == WM_GETTEXTLENGTH) return static_cast<LRESULT>(shown.size());
            auto* buffer = reinterpret_cast<LPWSTR>(lParam);
            if (buffer == nullptr || wParam == 0) return 0;
            // wParam counts the terminator, so at most wParam - 1 characters are copied: a
            // 10-character entry and wParam 4 give 3.
            const size_t n = std::min<size_t>(shown.size(), wParam - 1);
            std::copy_n(shown.data(), n, buffer);
            buffer[n] = 0;
            return static_cast<LRESULT>(n);
        }
        case WM_SETTEXT:
            if (combo) return CB_ERR;  // a drop-down list has no text of its own
            break;
        case WM_SETFOCUS:
        case WM_KILLFOCUS:
            // Unlocked before notifying, so the parent is told with no window lock held.
            lock.unlock();
            if (combo) Notify(hWnd, msg == WM_SETFOCUS ? CBN_SETFOCUS : CBN_KILLFOCUS);
            else if (listNotify) Notify(hWnd, msg == WM_SETFOCUS ? 4 /* LBN_SETFOCUS */ : 5 /* LBN_KILLFOCUS */);
            return 0;
        default: break;
    }
    lock.unlock();
    return DefWindowProcW(hWnd, msg, wParam, lParam);
}

// ---- scroll bars ----

namespace {

// The keyboard interface of a scroll bar control: a key tells the parent what the user
// asked for, naming the control; the position is the parent's to change.
void ScrollKey(HWND hWnd, WPARAM key) {
    // -1 marks keys with no scroll meaning.
    int code = -1;
    switch (key) {
        case VK_LEFT: case VK_UP: code = SB_LINEUP; break;
        case VK_RIGHT: case VK_DOWN: code = SB_LINEDOWN; break;
        case VK_PRIOR: code = SB_PAGEUP; break;
        case VK_NEXT: code = SB_PAGEDOWN; break;
        case VK_HOME: code = SB_TOP; break;
        case VK_END: code = SB_BOTTOM; break;
        default: break;
    }
    HWND parent = GetParent(hWnd);
    // An unmapped key, a scroll bar with no parent or a disabled one sends nothing.
    if (code < 0 || parent == nullptr || !IsWindowEnabled(hWnd)) return;
    // SBS_VERT picks WM_VSCROLL, otherwise WM_HSCROLL; the control's handle goes in lParam so the
    // parent can tell which bar asked.
    const UINT notify = (static_cast<DWORD>(GetWindowLongW(hWnd, GWL_STYLE)) & SBS_VERT) != 0 ? WM_VSCROLL : WM_HSCROLL;
    SendMessageW(parent, notify, static_cast<WPARAM>(code), reinterpret_cast<LPARAM>(hWnd));
}

}  // namespace

LRESULT CALLBACK ScrollBarProc(HWND hWnd, UINT msg, WPARAM wParam, LPARAM lParam) {
    switch (msg) {
        case WM_KEYDOWN:
            ScrollKey(hWnd, wParam);
            return 0;
        // The message forms forward to the SB_CTL scroll functions; for SBM_SETPOS, lParam is the
        // redraw flag passed through.
        case SBM_SETPOS: return SetScrollPos(hWnd, SB_CTL, static_cast<int>(wParam), static_cast<BOOL>(lParam));
        case SBM_GETPOS: return GetScrollPos(hWnd, SB_CTL);
        case SBM_SETRANGE:
        case SBM_SETRANGEREDRAW: {
            // Both range messages answer the position read before the change, or 0 when setting
            // the range fails; redraw is passed as FALSE for both.
            const int previous = GetScrollPos(hWnd, SB_CTL);
            if (!SetScrollRange(hWnd, SB_CTL, static_cast<int>(wParam), static_cast<int>(lParam), FALSE)) return 0;
            return previous;
        }
        case SBM_GETRANGE: {
            int low = 0, high = 0;
            GetScrollRange(hWnd, SB_CTL, &low, &high);
            // Either output pointer may be zero to skip it; the message itself always answers 0.
            if (wParam != 0) *reinterpret_cast<int*>(wParam) = low;
            if (lParam != 0) *reinterpret_cast<int*>(lParam) = high;
            return 0;
        }
        default: return DefWindowProcW(hWnd, msg, wParam, lParam);
    }
}

}  // namespace platform::wm
