// The dialog manager without a user: the dialog procedure makes its checks while the
// dialog is made (WM_INITDIALOG) and once it runs (a message it posts to itself), then
// ends itself. Also the resource templates and strings the dialogs come from.
#include <cstring>

#include "conformance.h"
#include "resource_ids.h"

namespace conf {
namespace {

// Posted from WM_INITDIALOG, so it is handled only once the modal loop of DialogBoxParamW is
// running.
constexpr UINT kRunning = WM_USER + 100;  // above the dialog manager's own DM_ messages
// Passed as the last argument of DialogBoxParamW in DialogChecks; WM_INITDIALOG must deliver it
// unchanged as its lParam.
constexpr LPARAM kInitParam = 0x5A17;
// WhileRunning hands this to EndDialog, and DialogChecks expects DialogBoxParamW to return exactly
// it.
constexpr INT_PTR kResult = 4242;

// What ChecksProc records from notifications, for the checks that read it after sending a message.
// The checks reset killFocusFromEdit and scrollCount before use, but clickedA3 is never reset, so
// its check counts every BN_CLICKED from A3 since the program began.
struct Seen {
    // Set just before EndDialog, so that after DialogBoxParamW returns the handle can be checked
    // as gone and then reused as an owner that is no window.
    HWND dialog = nullptr;
    int killFocusFromEdit = 0;
    bool killFocusHandle = false;
    int clickedA3 = 0;
    // IsWindow taken inside the procedure right after EndDialog, while the window must still
    // exist.
    bool endedStillWindow = false;
    struct Scroll {
        WPARAM wParam;
        LPARAM lParam;
    };
    // Only the first four WM_HSCROLL messages are kept, but scrollCount counts all of them, so a
    // key that produces more still fails its count check.
    Scroll scrolls[4];
    int scrollCount = 0;
};
Seen g_seen;

// Answers BST_CHECKED, BST_UNCHECKED or BST_INDETERMINATE for the button with that id.
UINT Checked(HWND dlg, int id) { return IsDlgButtonChecked(dlg, id); }

// B1 is checked first so the check below can show that CheckRadioButton leaves buttons outside the
// A1 to A3 id range alone.
void RadioGroups(HWND dlg) {
    CheckDlgButton(dlg, IDC_B1, BST_CHECKED);
    CheckRadioButton(dlg, IDC_A1, IDC_A3, IDC_A2);
    Covers({"CheckRadioButton"});
    Check("dialog.check_radio_button", Checked(dlg, IDC_A1) == BST_UNCHECKED && Checked(dlg, IDC_A2) == BST_CHECKED &&
                                           Checked(dlg, IDC_A3) == BST_UNCHECKED && Checked(dlg, IDC_B1) == BST_CHECKED);
    // The group runs from a WS_GROUP control to the control before the next one, and wraps.
    struct Step {
        const char* id;
        int from;
        BOOL previous;
        int want;
    };
    const Step steps[] = {
        {"dialog.group_next", IDC_A1, FALSE, IDC_A2},
        {"dialog.group_wraps_forward", IDC_A3, FALSE, IDC_A1},
        {"dialog.group_wraps_backward", IDC_A1, TRUE, IDC_A3},
        {"dialog.group_ends_at_next_group", IDC_B2, FALSE, IDC_B1},
    };
    for (const Step& s : steps) {
        Covers({"GetDlgItem"});
        // previous FALSE searches forward through the group, TRUE backward; the search wraps
        // within the group, so from B2 forward it returns to B1 instead of passing into the next
        // group.
        HWND next = GetNextDlgGroupItem(dlg, GetDlgItem(dlg, s.from), s.previous);
        // A null answer is compared as id 0.
        Equal(s.id, next ? GetDlgCtrlID(next) : 0, s.want);
    }
}

void DialogIntegers(HWND dlg) {
    // -5 cast to UINT is 4294967291; with bSigned TRUE the same bits must be written as "-5".
    SetDlgItemInt(dlg, IDC_EDIT, static_cast<UINT>(-5), TRUE);
    WCHAR text[32] = {};
    GetDlgItemTextW(dlg, IDC_EDIT, text, 32);
    Covers({"SetDlgItemInt"});
    Check("dialog.set_int_signed_text", Same(text, W("-5")), Narrow(text));
    // The largest UINT with bSigned FALSE must be written in full, not as -1.
    SetDlgItemInt(dlg, IDC_EDIT, 4294967295u, FALSE);
    GetDlgItemTextW(dlg, IDC_EDIT, text, 32);
    Check("dialog.set_int_unsigned_text", Same(text, W("4294967295")), Narrow(text));

    struct Case {
        const char* id;
        const WCHAR* text;
        BOOL isSigned;
        UINT want;
        BOOL translated;
    };
    const Case cases[] = {
        {"dialog.get_int_signed", W("-5"), TRUE, static_cast<UINT>(-5), TRUE},
        {"dialog.get_int_unsigned_max", W("4294967295"), FALSE, 4294967295u, TRUE},
        {"dialog.get_int_leading_spaces", W("  42"), FALSE, 42, TRUE},
        {"dialog.get_int_minus_unsigned", W("-5"), FALSE, 0, FALSE},
        {"dialog.get_int_not_a_number", W("abc"), TRUE, 0, FALSE},
        {"dialog.get_int_stops_at_letter", W("12x"), TRUE, 12, TRUE},  // translation stops there
        {"dialog.get_int_empty", W(""), TRUE, 0, FALSE},
        {"dialog.get_int_signed_overflow", W("2147483648"), TRUE, 0, FALSE},
        {"dialog.get_int_unsigned_overflow", W("4294967296"), FALSE, 0, FALSE},
    };
    for (const Case& c : cases) {
        Covers({"SetDlgItemTextW", "GetDlgItemInt"});
        SetDlgItemTextW(dlg, IDC_EDIT, c.text);
        // Starts at 2, which is neither TRUE nor FALSE, so a call that never writes the flag fails
        // every case.
        BOOL translated = 2;
        // For example "12x" signed gives 12 with TRUE, since conversion stops at the letter, while
        // "2147483648" signed exceeds the largest int and gives 0 with FALSE.
        UINT got = GetDlgItemInt(dlg, IDC_EDIT, &translated, c.isSigned);
        Check(c.id, got == c.want && translated == c.translated,
              "value " + std::to_string(got) + ", translated " + std::to_string(translated));
    }
}

void ComboSelection(HWND dlg) {
    HWND combo = GetDlgItem(dlg, IDC_COMBO);
    const WCHAR* items[] = {W("one"), W("two"), W("three")};
    // The checks below expect indexes 0, 1 and 2 to be "one", "two" and "three" in this order, so
    // the template's combo box must keep insertion order.
    for (const WCHAR* item : items) SendMessageW(combo, CB_ADDSTRING, 0, reinterpret_cast<LPARAM>(item));
    Covers({"SendMessageW"});
    Equal("dialog.combo_count", SendMessageW(combo, CB_GETCOUNT, 0, 0), 3);
    Equal("dialog.combo_initially_none", SendMessageW(combo, CB_GETCURSEL, 0, 0), CB_ERR);
    // CB_SETCURSEL answers the index it selected.
    Equal("dialog.combo_set_answers_index", SendMessageW(combo, CB_SETCURSEL, 1, 0), 1);
    // The same messages through the dialog, by the control's id, as the driver sends them.
    Covers({"SendDlgItemMessageW"});
    Equal("dialog.item_message_by_id", SendDlgItemMessageW(dlg, IDC_COMBO, CB_GETCURSEL, 0, 0), 1);
    // No control has this id, so no control answers: the result is 0, not CB_ERR.
    Equal("dialog.item_message_missing_id", SendDlgItemMessageW(dlg, 0x7FFF, CB_GETCURSEL, 0, 0), 0);
    WCHAR text[16] = {};
    GetWindowTextW(combo, text, 16);
    Check("dialog.combo_text_is_selection", SendMessageW(combo, CB_GETCURSEL, 0, 0) == 1 && Same(text, W("two")),
          Narrow(text));
    // CB_GETLBTEXT answers the length without the terminator: "three" is 5, and the 16 WCHARs of
    // text hold it.
    LRESULT length = SendMessageW(combo, CB_GETLBTEXT, 2, reinterpret_cast<LPARAM>(text));
    Check("dialog.combo_item_text", length == 5 && Same(text, W("three")));
    // Index 9 is past the three items.
    Equal("dialog.combo_item_text_out_of_range", SendMessageW(combo, CB_GETLBTEXT, 9, reinterpret_cast<LPARAM>(text)),
          CB_ERR);
    // An index past the end, or -1, answers CB_ERR and clears the selection.
    Equal("dialog.combo_set_out_of_range", SendMessageW(combo, CB_SETCURSEL, 7, 0), CB_ERR);
    Equal("dialog.combo_out_of_range_clears", SendMessageW(combo, CB_GETCURSEL, 0, 0), CB_ERR);
    // Selecting index 2 first makes the clear by -1 an actual change of the selection.
    SendMessageW(combo, CB_SETCURSEL, 2, 0);
    SendMessageW(combo, CB_SETCURSEL, static_cast<WPARAM>(-1), 0);
    Equal("dialog.combo_minus_one_clears", SendMessageW(combo, CB_GETCURSEL, 0, 0), CB_ERR);
}

void ScrollRanges(HWND dlg) {
    HWND bar = GetDlgItem(dlg, IDC_SCROLL);
    SetScrollRange(bar, SB_CTL, 10, 50, FALSE);
    // Started at -1, so outputs that are never written fail the check.
    int low = -1, high = -1;
    GetScrollRange(bar, SB_CTL, &low, &high);
    Covers({"SetScrollRange", "GetScrollRange"});
    Check("dialog.scroll_range", low == 10 && high == 50);
    // Position 30 starts a chain in which each case's previous is the last case's clamped result:
    // 70 gives 50 (previous 30), -3 gives 10 (previous 50), 25 stays 25 (previous 10).
    SetScrollPos(bar, SB_CTL, 30, FALSE);
    struct Case {
        const char* id;
        int set, previous, want;
    };
    const Case cases[] = {
        {"dialog.scroll_pos_clamped_high", 70, 30, 50},
        {"dialog.scroll_pos_clamped_low", -3, 50, 10},
        {"dialog.scroll_pos_inside", 25, 10, 25},
    };
    for (const Case& c : cases) {
        Covers({"SetScrollPos", "GetScrollPos"});
        int previous = SetScrollPos(bar, SB_CTL, c.set, FALSE);
        int now = GetScrollPos(bar, SB_CTL);
        Check(c.id, previous == c.previous && now == c.want,
              "previous " + std::to_string(previous) + ", now " + std::to_string(now));
    }
    // A narrower range pulls the position into it; the message form sets the same range.
    SetScrollRange(bar, SB_CTL, 0, 20, FALSE);
    // The position 25 left by the last case is clamped into the new range 0 to 20, giving 20.
    Equal("dialog.scroll_range_narrowed_clamps", GetScrollPos(bar, SB_CTL), 20);
    // SBM_SETRANGE answers the old position, 20, and pulls the position up to 100, the new
    // minimum.
    const LRESULT previous = SendMessageW(bar, SBM_SETRANGE, 100, 200);
    const LRESULT now = SendMessageW(bar, SBM_GETPOS, 0, 0);
    Check("dialog.scroll_message_range_clamps", previous == 20 && now == 100,
          "answered " + std::to_string(previous) + ", position " + std::to_string(now));
}

// Runs from the posted kRunning inside the dialog's modal loop, so focus changes and clicks reach
// ChecksProc as notifications, and it must end the dialog.
void WhileRunning(HWND dlg) {
    // A click on an automatic radio button checks it and clears the rest of its group only.
    SendMessageW(GetDlgItem(dlg, IDC_A3), BM_CLICK, 0, 0);
    Check("dialog.auto_radio_click",
          Checked(dlg, IDC_A3) == BST_CHECKED && Checked(dlg, IDC_A2) == BST_UNCHECKED &&
              Checked(dlg, IDC_B1) == BST_CHECKED && g_seen.clickedA3 == 1,
          "notifications " + std::to_string(g_seen.clickedA3));

    // Focus leaving the edit box tells the dialog, naming the edit box.
    HWND edit = GetDlgItem(dlg, IDC_EDIT);
    SetFocus(edit);
    // The control given the focus is the one GetFocus names (the Video Controls dialog reads
    // a typed value from the focused edit box on OK).
    Check("dialog.get_focus", GetFocus() == edit, "the focus is elsewhere");
    Covers({"GetFocus"});
    // Reset just before the focus leaves the edit box, so exactly one EN_KILLFOCUS from that move
    // is expected.
    g_seen.killFocusFromEdit = 0;
    HWND ok = GetDlgItem(dlg, IDOK);
    SetFocus(ok);
    Check("dialog.en_killfocus", g_seen.killFocusFromEdit == 1 && g_seen.killFocusHandle && GetFocus() == ok,
          "notifications " + std::to_string(g_seen.killFocusFromEdit));

    // EnableWindow answers whether the window was disabled before.
    HWND a1 = GetDlgItem(dlg, IDC_A1);
    // The first call answers FALSE because the button was enabled, and the second TRUE because it
    // already was disabled.
    const BOOL wasDisabled = EnableWindow(a1, FALSE);
    const BOOL againDisabled = EnableWindow(a1, FALSE);
    const BOOL enabledNow = IsWindowEnabled(a1);
    const BOOL reenabled = EnableWindow(a1, TRUE);
    Covers({"EnableWindow"});
    Check("dialog.enable_window_previous_state",
          !wasDisabled && againDisabled && !enabledNow && reenabled && IsWindowEnabled(a1));

    // The dialog's own slot for its procedure's data.
    int data = 0;
    // DWLP_USER starts at 0 in a new dialog; data's address is only stored and compared, never
    // read through.
    const LONG_PTR before = SetWindowLongPtrW(dlg, DWLP_USER, reinterpret_cast<LONG_PTR>(&data));
    Covers({"SetWindowLongPtrW", "GetWindowLongPtrW"});
    Check("dialog.user_slot", before == 0 && GetWindowLongPtrW(dlg, DWLP_USER) == reinterpret_cast<LONG_PTR>(&data));

    // The scroll bar's keyboard interface: each key sends the dialog one WM_HSCROLL with its
    // scroll code, naming the control (the Video Controls dialog finds its control by the
    // id of that window); the position stays for the dialog to set.
    HWND bar = GetDlgItem(dlg, IDC_SCROLL);
    SetScrollRange(bar, SB_CTL, 0, 100, FALSE);
    // Range 0 to 100 with position 40; the keys below must leave 40, which the check after the
    // loop confirms.
    SetScrollPos(bar, SB_CTL, 40, FALSE);
    struct Key {
        const char* id;
        WPARAM key;
        int code;
    };
    const Key keys[] = {
        {"dialog.hscroll_line_right", VK_RIGHT, SB_LINERIGHT}, {"dialog.hscroll_line_left", VK_LEFT, SB_LINELEFT},
        {"dialog.hscroll_page_right", VK_NEXT, SB_PAGERIGHT},  {"dialog.hscroll_page_left", VK_PRIOR, SB_PAGELEFT},
        {"dialog.hscroll_left_end", VK_HOME, SB_LEFT},         {"dialog.hscroll_right_end", VK_END, SB_RIGHT},
    };
    for (const Key& k : keys) {
        g_seen.scrollCount = 0;
        // lParam 1 is a keystroke repeat count of one.
        SendMessageW(bar, WM_KEYDOWN, k.key, 1);
        // Read even when no message came, but the check tests the count first and the failure text
        // prints -1 in that case.
        const Seen::Scroll& first = g_seen.scrolls[0];
        // For a scroll bar control, WM_HSCROLL carries the control's handle in lParam.
        Check(k.id, g_seen.scrollCount == 1 && LOWORD(first.wParam) == k.code && first.lParam == reinterpret_cast<LPARAM>(bar),
              std::to_string(g_seen.scrollCount) + " notifications, code " +
                  std::to_string(g_seen.scrollCount ? LOWORD(first.wParam) : -1));
    }
    Equal("dialog.hscroll_position_left_to_dialog", GetScrollPos(bar, SB_CTL), 40);
    Covers({"GetWindowLongW"});
    // Uses the message the last key (VK_END) left in slot 0, and reads the control's id through
    // the handle it named.
    Equal("dialog.hscroll_control_id", GetWindowLongW(reinterpret_cast<HWND>(g_seen.scrolls[0].lParam), GWL_ID),
          IDC_SCROLL);

    // EndDialog only marks the end: the window lives until the procedure returns.
    g_seen.dialog = dlg;
    // The dialog is destroyed only after ChecksProc returns from kRunning; DialogBoxParamW then
    // returns kResult.
    EndDialog(dlg, kResult);
    g_seen.endedStillWindow = IsWindow(dlg) != FALSE;
}

// Returning TRUE marks a message as handled; from WM_INITDIALOG it also lets the dialog manager
// give the focus to the first control.
INT_PTR CALLBACK ChecksProc(HWND dlg, UINT message, WPARAM wParam, LPARAM lParam) {
    switch (message) {
        case WM_INITDIALOG: {
            Equal("dialog.init_param", lParam, kInitParam);
            WCHAR caption[64] = {};
            GetWindowTextW(dlg, caption, 64);
            Check("dialog.caption_from_template", Same(caption, W("Conformance Dialog")), Narrow(caption));
            RadioGroups(dlg);
            DialogIntegers(dlg);
            ComboSelection(dlg);
            ScrollRanges(dlg);
            // Posted rather than calling WhileRunning here, because the dialog is still being made
            // and its message loop has not begun.
            PostMessageW(dlg, kRunning, 0, 0);
            return TRUE;
        }
        case kRunning:
            WhileRunning(dlg);
            return TRUE;
        case WM_COMMAND:
            if (LOWORD(wParam) == IDC_EDIT && HIWORD(wParam) == EN_KILLFOCUS) {
                ++g_seen.killFocusFromEdit;
                g_seen.killFocusHandle = reinterpret_cast<HWND>(lParam) == GetDlgItem(dlg, IDC_EDIT);
            }
            if (LOWORD(wParam) == IDC_A3 && HIWORD(wParam) == BN_CLICKED) ++g_seen.clickedA3;
            return TRUE;
        case WM_HSCROLL:
            // Slots beyond four are dropped, but the count still rises.
            if (g_seen.scrollCount < 4) g_seen.scrolls[g_seen.scrollCount] = {wParam, lParam};
            ++g_seen.scrollCount;
            return TRUE;
    }
    // FALSE leaves every other message to the dialog manager's default handling.
    return FALSE;
}

// Ends the dialog inside WM_INITDIALOG with the creation parameter as its result, so each
// DialogBox call using it must return the value it passed.
INT_PTR CALLBACK EndAtOnceProc(HWND dlg, UINT message, WPARAM, LPARAM lParam) {
    if (message == WM_INITDIALOG) {
        EndDialog(dlg, lParam);
        return TRUE;
    }
    return FALSE;
}

void Templates(HINSTANCE instance) {
    // Each step runs only when the one before succeeded, so a missing resource leaves data null
    // and size 0.
    HRSRC found = FindResourceW(instance, MAKEINTRESOURCEW(IDD_END_AT_ONCE), RT_DIALOG);
    HGLOBAL loaded = found ? LoadResource(instance, found) : nullptr;
    const void* data = loaded ? LockResource(loaded) : nullptr;
    DWORD size = found ? SizeofResource(instance, found) : 0;
    DWORD style = 0;
    // The first DWORD of a standard DLGTEMPLATE is its style; 18 bytes is that header alone (two
    // DWORDs, one WORD and four shorts), so size must exceed it.
    if (data && size >= 4) std::memcpy(&style, data, 4);
    Check("dialog.template_found", data && size > 18 && (style & WS_POPUP) && (style & DS_SETFONT),
          "size " + std::to_string(size) + ", style " + std::to_string(style));
    // Cleared so that an error left by an earlier call cannot pass the check.
    SetLastError(0);
    HRSRC none = FindResourceW(instance, MAKEINTRESOURCEW(999), RT_DIALOG);
    Fails("dialog.template_missing", none == nullptr, GetLastError(), ERROR_RESOURCE_NAME_NOT_FOUND);
    SetLastError(0);
    // Resource type 77 does not exist in the program.
    none = FindResourceW(instance, MAKEINTRESOURCEW(1), MAKEINTRESOURCEW(77));
    Fails("dialog.resource_type_missing", none == nullptr, GetLastError(), ERROR_RESOURCE_TYPE_NOT_FOUND);

    // The template from memory makes the same dialog as the one by name.
    if (data)
        Equal("dialog.indirect_result",
              DialogBoxIndirectParamW(instance, static_cast<LPCDLGTEMPLATEW>(data), nullptr, EndAtOnceProc, 31), 31);

    // Strings: whole, cut to a short buffer and terminated, missing.
    WCHAR text[64];
    // "A sentence longer than a short buffer" is 37 characters, and the count excludes the
    // terminator.
    int n = LoadStringW(instance, IDS_SENTENCE, text, 64);
    Covers({"LoadStringW"});
    Check("dialog.load_string", n == 37 && Same(text, W("A sentence longer than a short buffer")), Narrow(text));
    // A buffer of 6 holds five characters and the terminator, so the count is 5.
    n = LoadStringW(instance, IDS_SENTENCE, text, 6);
    Check("dialog.load_string_cut", n == 5 && Same(text, W("A sen")), std::to_string(n) + " " + Narrow(text));
    text[0] = W('x');
    n = LoadStringW(instance, 555, text, 64);
    Check("dialog.load_string_missing", n == 0);
    const WCHAR* direct = nullptr;
    // With a buffer length of 0, LoadStringW writes a pointer to the resource text itself, which
    // is not terminated, so 22 bytes (11 WCHARs) are compared.
    n = LoadStringW(instance, IDS_TITLE, reinterpret_cast<LPWSTR>(&direct), 0);
    Check("dialog.load_string_pointer", n == 11 && direct && std::memcmp(direct, W("Conformance"), 22) == 0,
          "length " + std::to_string(n));
}

}  // namespace

// Runs Templates first, then the modal dialog; the later calls reuse g_seen.dialog, which the
// modal run sets.
void DialogChecks() {
    HINSTANCE instance = ProgramInstance();
    Templates(instance);

    // Returns only after WhileRunning has called EndDialog and the window has been destroyed.
    INT_PTR result = DialogBoxParamW(instance, MAKEINTRESOURCEW(IDD_CHECKS), nullptr, ChecksProc, kInitParam);
    Covers({"DialogBoxParamW", "EndDialog"});
    Check("dialog.result", result == kResult, "result " + std::to_string(static_cast<long long>(result)) + ", error " +
                                                  std::to_string(GetLastError()));
    Check("dialog.window_lives_until_procedure_returns", g_seen.endedStillWindow);
    Covers({"IsWindow"});
    // By now DialogBoxParamW has returned, so the handle must no longer name a window.
    Check("dialog.window_gone_after_end", g_seen.dialog && !IsWindow(g_seen.dialog));
    Equal("dialog.ended_in_initdialog", DialogBoxParamW(instance, MAKEINTRESOURCEW(IDD_END_AT_ONCE), nullptr,
                                                        EndAtOnceProc, 7),
          7);
    SetLastError(0);
    // A missing template makes no dialog and returns -1.
    result = DialogBoxParamW(instance, MAKEINTRESOURCEW(999), nullptr, ChecksProc, 0);
    Fails("dialog.missing_template_result", result == -1, GetLastError(), ERROR_RESOURCE_NAME_NOT_FOUND);
    // An owner that is no window (the dialog above, gone) makes no dialog: the answer is 0.
    SetLastError(0);
    // g_seen.dialog names the destroyed dialog.
    result = DialogBoxParamW(instance, MAKEINTRESOURCEW(IDD_END_AT_ONCE), g_seen.dialog, EndAtOnceProc, 7);
    Fails("dialog.invalid_owner_result", result == 0, GetLastError(), ERROR_INVALID_WINDOW_HANDLE);
}

}  // namespace conf
