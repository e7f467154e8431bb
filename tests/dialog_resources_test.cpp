// The driver library's five dialog templates, loaded from its embedded resources by
// DialogBoxParamW, against the tables the dialogs are written to: caption, place,
// font, styles, and every control with its id, class, text, rectangle and styles.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "platform/dialog_frontend.h"
#include "support/machine_support.h"
#include "win/windows.h"

namespace {

using platform::UserInput;

// Each kind picks a window class through ClassOf and the style it must carry through StyleOf.
// IconOf101 is a Static icon whose iconId must read back as 101, while every other kind must read
// back as 0.
enum What { LText, CText, RText, IconOf101, GroupBox, Push, DefPush, AutoCheck, AutoRadio, DropDown, HScroll, Edit };

constexpr DWORD G = WS_GROUP;
constexpr DWORD T = WS_TABSTOP;

// One expected control of a template. The checked style is built from the kind's style, these
// flags, WS_CHILD and WS_VISIBLE, so a group or tab stop not listed here must be absent.
struct Control {
    int id;
    What what;
    const char16_t* text;  // null: set at run time, not checked
    short x, y, cx, cy;
    DWORD flags;  // WS_GROUP, WS_TABSTOP
};

// One expected template, with its placement in dialog units. Controls are compared by index, so
// they must be listed in template order. visible decides whether the template's own style must
// carry WS_VISIBLE.
struct Dialog {
    int resource;
    const char16_t* caption;
    short x, y, cx, cy;
    bool visible;
    std::vector<Control> controls;
};

// MaskOf branches on the first letter of the returned name. 'S' therefore covers both Static and
// ScrollBar, and that function tells them apart by the kind.
const char16_t* ClassOf(What what) {
    switch (what) {
        case LText:
        case CText:
        case RText:
        case IconOf101: return u"Static";
        case DropDown: return u"ComboBox";
        case HScroll: return u"ScrollBar";
        case Edit: return u"Edit";
        default: return u"Button";
    }
}

// The style bits each kind must have, and the bits that are compared.
DWORD StyleOf(What what) {
    // Every enumerator has a case here, so the return 0 after the switch is reached only by a
    // value outside the enum.
    switch (what) {
        case LText: return SS_LEFT;
        case CText: return SS_CENTER;
        case RText: return SS_RIGHT;
        case IconOf101: return SS_ICON;
        case GroupBox: return BS_GROUPBOX;
        case Push: return BS_PUSHBUTTON;
        case DefPush: return BS_DEFPUSHBUTTON;
        case AutoCheck: return BS_AUTOCHECKBOX;
        case AutoRadio: return BS_AUTORADIOBUTTON;
        // Tab stop and vertical scroll are part of the drop-down kind itself. Its table entries
        // carry flags 0 and still must have a tab stop.
        case DropDown: return CBS_DROPDOWNLIST | WS_VSCROLL | WS_TABSTOP;
        case HScroll: return SBS_HORZ;
        case Edit: return ES_LEFT | WS_BORDER;
    }
    return 0;
}

// Only the bits named here are compared, so a missing bit here can never fail a test. Several
// expected styles are zero-valued (SS_LEFT, SBS_HORZ, ES_LEFT), and the mask is what makes them
// checkable. For HScroll the mask holds SBS_VERT, so the bit must be clear and a vertical bar
// fails. 0x3 covers the combo box type bits, so a simple or plain drop-down combo would not match
// CBS_DROPDOWNLIST.
DWORD MaskOf(What what) {
    const DWORD window = WS_CHILD | WS_VISIBLE | WS_DISABLED | WS_GROUP | WS_TABSTOP | WS_BORDER | WS_VSCROLL | WS_HSCROLL;
    switch (ClassOf(what)[0]) {
        case u'S': return window | (what == HScroll ? SBS_VERT : SS_TYPEMASK);
        case u'C': return window | 0x3u | CBS_SORT;
        case u'E': return window | ES_CENTER | ES_RIGHT | ES_MULTILINE | ES_READONLY | ES_NUMBER;
        default: return window | BS_TYPEMASK;
    }
}

// Each entry is one template to load by resource id. Dialog 205 has many regular radio buttons, so
// its list is built by loops first.
std::vector<Dialog> Dialogs() {
    std::vector<Control> controls205 = {
        {1, Push, u"OK", 132, 6, 38, 14, T},
        {2, Push, u"Cancel", 132, 24, 38, 14, T},
        {1207, Push, u"&Default", 132, 42, 38, 14, T},
        {-1, RText, u"&Brightness:", 4, 6, 36, 10, G},
        {-1, RText, u"&Contrast:", 4, 20, 36, 10, G},
        {-1, RText, u"&Saturation:", 4, 34, 36, 10, G},
        {-1, RText, u"&Hue:", 4, 48, 36, 10, G},
        {1302, HScroll, u"", 42, 5, 56, 12, 0},
        {1303, HScroll, u"", 42, 19, 56, 12, 0},
        {1301, HScroll, u"", 42, 33, 56, 12, 0},
        {1300, HScroll, u"", 42, 47, 56, 12, T},
        {1312, Edit, u"", 100, 5, 20, 12, T},
        {1313, Edit, u"", 100, 19, 20, 12, T},
        {1311, Edit, u"", 100, 33, 20, 12, T},
        {1310, Edit, u"", 100, 47, 20, 12, T},
        {-1, GroupBox, u"Horizontal filter", 4, 68, 80, 60, 0},
    };
    // The labels are compared exactly, trailing spaces included.
    const char16_t* horizontal[] = {u"Bypass", u"1 Tap ", u"2 Taps", u"3 Taps", u"4 Taps", u"5 Taps", u"8 Taps", u"9 Taps"};
    // The radio buttons form two columns of four. i below 4 goes to x 8 and the rest to x 46, with
    // y = 80 + 10 * (i % 4). For example, i = 5 gives id 1325 at (46, 90).
    for (short i = 0; i < 8; ++i)
        controls205.push_back({1320 + i, AutoRadio, horizontal[i], static_cast<short>(i < 4 ? 8 : 46),
                               static_cast<short>(80 + 10 * (i % 4)), 34, 10, 0});
    controls205.push_back({-1, GroupBox, u"Vertical filter", 86, 68, 50, 60, 0});
    const char16_t* vertical[] = {u"Bypass", u"Filter 1", u"1 Tap", u"2 Taps"};
    // A single column at x 90, stepping down by 10 dialog units from y 80 to 110.
    for (short i = 0; i < 4; ++i)
        controls205.push_back({1330 + i, AutoRadio, vertical[i], 90, static_cast<short>(80 + 10 * i), 35, 10, 0});
    controls205.push_back({-1, IconOf101, u"", 152, 90, 18, 20, 0});

    // Only the setup dialog 201 has visible false, so it is the only template expected to lack
    // WS_VISIBLE.
    return {
        {201, u"Corvane Video Capture Device Setup", 10, 26, 248, 128, false,
         {
             {1006, CText, nullptr, 44, 8, 160, 8, G},
             {1007, CText, nullptr, 54, 18, 140, 8, G},
             {1, DefPush, u"OK", 187, 38, 45, 14, T},
             {2, Push, u"Cancel", 187, 56, 45, 14, T},
             {1010, AutoCheck, u"Auto-Detection", 182, 75, 60, 11, T},
             {-1, LText, u"I/&O Base Address:", 8, 40, 80, 12, G},
             {1001, DropDown, u"", 88, 38, 85, 28, 0},
             {-1, LText, u"&Interrupt Address:", 8, 58, 80, 12, G},
             {1002, DropDown, u"", 88, 56, 85, 60, 0},
             {-1, LText, u"&Memory Base Address:", 8, 76, 80, 12, G},
             {1003, DropDown, u"", 88, 74, 85, 28, 0},
             {-1, LText, u"The I/O and Memory Base address are NOT allowed to be changed.", 8, 94, 238, 12, G},
             {-1, LText, u"The Interrupt Address setting may not be shared with another device.", 8, 110, 238, 12, G},
             {-1, IconOf101, u"", 8, 8, 18, 20, 0},
         }},
        {203, u"Video Format", 26, 38, 144, 110, true,
         {
             {-1, GroupBox, u"Image Dimensions", 4, 4, 94, 68, 0},
             {1100, AutoCheck, u"User defined", 12, 18, 56, 10, T},
             {1101, DropDown, u"", 12, 33, 78, 52, 0},
             {1102, Push, u"1/&8", 12, 52, 18, 14, T},
             {1103, Push, u"1/&4", 32, 52, 18, 14, T},
             {1104, Push, u"1/&2", 52, 52, 18, 14, T},
             {1105, Push, u"&Full", 72, 52, 18, 14, T},
             {1106, LText, u"&W", 12, 34, 10, 8, G},
             {1107, LText, u"&H", 52, 34, 10, 8, G},
             {-1, LText, u"&Image Format:", 4, 76, 94, 8, G},
             {1113, DropDown, u"", 4, 88, 94, 56, 0},
             {1, Push, u"OK", 104, 10, 34, 14, T},
             {2, Push, u"Cancel", 104, 28, 34, 14, T},
             {-1, IconOf101, u"", 112, 80, 18, 20, 0},
         }},
        {204, u"Video Source", 56, 18, 128, 139, true,
         {
             {-1, GroupBox, u"Video Connector", 4, 4, 76, 67, 0},
             {1200, AutoRadio, u"&TV Tuner", 11, 17, 45, 10, G},
             {1201, AutoRadio, u"&AV Video", 11, 30, 60, 10, 0},
             {1202, AutoRadio, u"&S-Video", 11, 43, 60, 10, 0},
             {1203, AutoRadio, u"&MPEG (201)", 11, 56, 60, 10, 0},
             {319, GroupBox, u"Standard", 4, 77, 76, 54, 0},
             {1204, AutoRadio, u"&NTSC ", 11, 90, 54, 10, G},
             {1205, AutoRadio, u"&PAL ", 11, 103, 54, 10, 0},
             {1206, AutoRadio, u"S&ECAM", 11, 116, 65, 10, 0},
             {1, DefPush, u"&OK", 86, 8, 38, 14, T},
             {2, Push, u"&Cancel", 86, 26, 38, 14, T},
             {1207, Push, u"&Default", 86, 44, 38, 14, T},
             {-1, IconOf101, u"", 96, 97, 18, 20, 0},
         }},
        {205, u"Video Controls", 96, 44, 180, 139, true, controls205},
        {207, u"Video Format", 26, 38, 144, 92, true,
         {
             {-1, GroupBox, u"Image Dimensions", 6, 4, 92, 54, 0},
             {1345, AutoRadio, u"320 x 240", 14, 18, 48, 12, G | T},
             {1343, AutoRadio, u"160 x 120", 14, 30, 48, 12, 0},
             {1342, AutoRadio, u" 80 x 60", 14, 42, 48, 12, 0},
             {-1, LText, u"&Image Format:", 6, 62, 92, 8, G},
             {1113, DropDown, u"", 6, 74, 92, 56, 0},
             {1, Push, u"OK", 104, 10, 34, 14, T},
             {2, Push, u"Cancel", 104, 28, 34, 14, T},
             {-1, IconOf101, u"", 112, 65, 18, 20, 0},
         }},
    };
}

// Ends the dialog with IDCANCEL on that command. It returns TRUE for WM_INITDIALOG and every
// WM_COMMAND, and FALSE for all other messages, so the dialog manager handles those.
INT_PTR CALLBACK CancelProc(HWND dialog, UINT msg, WPARAM wParam, LPARAM) {
    if (msg == WM_COMMAND && LOWORD(wParam) == IDCANCEL) EndDialog(dialog, IDCANCEL);
    return msg == WM_INITDIALOG || msg == WM_COMMAND;
}

// The style the template itself gives the dialog (the live dialog is always shown).
DWORD TemplateStyle(HMODULE module, int resource) {
    // The style is read from the raw resource because the live dialog reports WS_VISIBLE once
    // shown, whatever the template says.
    HRSRC found = FindResourceW(module, MAKEINTRESOURCEW(resource), RT_DIALOG);
    const auto* bytes = static_cast<const BYTE*>(LockResource(LoadResource(module, found)));
    // A missing or short resource yields 0, which fails the style comparison rather than reading
    // out of bounds.
    if (bytes == nullptr || SizeofResource(module, found) < 16) return 0;
    WORD head[2];
    std::memcpy(head, bytes, 4);
    DWORD style = 0;
    // An extended template begins with version 1 and signature 0xFFFF. After those come a help id
    // and an extended style, so its style sits at byte 12. A classic template starts with its
    // style at byte 0.
    std::memcpy(&style, bytes + (head[0] == 1 && head[1] == 0xFFFF ? 12 : 0), 4);
    return style;
}

TEST(DriverDialogTemplates, EveryControlOfTheFiveDialogs) {
    HMODULE module = LoadLibraryW(platform::FromUtf8(vctest::DriverLibraryPath().string()).c_str());
    ASSERT_NE(module, nullptr);
    for (const Dialog& expected : Dialogs()) {
        SCOPED_TRACE(expected.resource);
        // DS_SETFONT is required because the font name and point size are checked below.
        EXPECT_EQ(TemplateStyle(module, expected.resource),
                  WS_POPUP | WS_CAPTION | WS_SYSMENU | DS_SETFONT | (expected.visible ? WS_VISIBLE : 0u));
        // The Run step reads and checks the dialog while it is open. Escape then closes it, which
        // CancelProc turns into IDCANCEL.
        auto script = std::make_shared<platform::ScriptedFrontEnd>(std::vector<UserInput>{
            UserInput::Run([&](HWND d) {
                const platform::DialogState s = platform::ReadDialog(d);
                EXPECT_EQ(s.caption, expected.caption);
                EXPECT_EQ(s.rect.left, expected.x);
                EXPECT_EQ(s.rect.top, expected.y);
                EXPECT_EQ(s.rect.right - s.rect.left, expected.cx);
                EXPECT_EQ(s.rect.bottom - s.rect.top, expected.cy);
                EXPECT_EQ(s.fontName, u"MS Sans Serif");
                EXPECT_EQ(s.pointSize, 8);
                // This ASSERT returns only from the lambda. A count mismatch skips the per-control
                // checks for this dialog, and the loop goes on to the next one.
                ASSERT_EQ(s.controls.size(), expected.controls.size());
                for (size_t i = 0; i < s.controls.size(); ++i) {
                    const platform::ControlState& c = s.controls[i];
                    const Control& e = expected.controls[i];
                    SCOPED_TRACE(std::to_string(i) + ": id " + std::to_string(e.id));
                    EXPECT_EQ(c.id, e.id);
                    EXPECT_EQ(c.className, ClassOf(e.what));
                    if (e.text != nullptr) {
                        EXPECT_EQ(c.text, e.text);
                    }
                    EXPECT_EQ(c.iconId, e.what == IconOf101 ? 101 : 0);
                    EXPECT_EQ(c.rect.left, e.x);
                    EXPECT_EQ(c.rect.top, e.y);
                    EXPECT_EQ(c.rect.right - c.rect.left, e.cx);
                    EXPECT_EQ(c.rect.bottom - c.rect.top, e.cy);
                    // For example, 1302 must be exactly a horizontal, enabled, visible child
                    // without a tab stop, while 1300, listed with T, must have one.
                    EXPECT_EQ(c.style & MaskOf(e.what), StyleOf(e.what) | e.flags | WS_CHILD | WS_VISIBLE)
                        << std::hex << c.style;
                }
            }),
            UserInput::Press(VK_ESCAPE)});
        platform::SetThreadDialogFrontEnd(script);
        // The return value is the code passed to EndDialog, so IDCANCEL shows the scripted Escape
        // closed the dialog.
        EXPECT_EQ(DialogBoxParamW(module, MAKEINTRESOURCEW(expected.resource), nullptr, CancelProc, 0), IDCANCEL);
        EXPECT_TRUE(script->Errors().empty());
        EXPECT_EQ(script->Records().size(), 1u);
    }
    // The front end is cleared before the failing call, so no script waits for a dialog that never
    // opens.
    platform::SetThreadDialogFrontEnd(nullptr);
    // A name the module does not have.
    EXPECT_EQ(DialogBoxParamW(module, MAKEINTRESOURCEW(202), nullptr, CancelProc, 0), -1);
    // A missing template makes DialogBoxParamW fail with -1. The reason is left in the thread's
    // last error.
    EXPECT_EQ(GetLastError(), DWORD(ERROR_RESOURCE_NAME_NOT_FOUND));
}

}  // namespace
