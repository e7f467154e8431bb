// Modal dialogs: templates in both binary forms, the dialog's data, procedures that
// send to themselves, nested message boxes and dialogs, EndDialog from WM_INITDIALOG,
// session end, and a front end that gives no input or wrong input.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <thread>
#include <vector>

#include "platform/dialog_frontend.h"
#include "platform/frontend.h"
#include "support/dialog_builder.h"
#include "win/windows.h"

namespace {

using platform::ControlKind;
using platform::ScriptedFrontEnd;
using platform::UserInput;
using vctest::DialogBuilder;

class Dialogs : public ::testing::Test {
protected:
    void SetUp() override {
        platform::SetMessageBoxEcho(false);
        Script({});
    }
    void TearDown() override { platform::SetThreadDialogFrontEnd(nullptr); }

    void Script(std::vector<UserInput> inputs) {
        script_ = std::make_shared<ScriptedFrontEnd>(std::move(inputs));
        platform::SetThreadDialogFrontEnd(script_);
    }

    std::shared_ptr<ScriptedFrontEnd> script_;
};

DialogBuilder SmallDialog(std::u16string caption = u"Video Source") {
    DialogBuilder dialog(std::move(caption));
    dialog.Rect(56, 18, 128, 139)
        .DefaultButton(IDOK, u"&OK")
        .PushButton(IDCANCEL, u"&Cancel")
        .PushButton(1207, u"&Default");
    return dialog;
}

// ---- templates ----

INT_PTR CALLBACK EndOnCommandProc(HWND dialog, UINT msg, WPARAM wParam, LPARAM) {
    if (msg == WM_COMMAND) EndDialog(dialog, LOWORD(wParam));
    return msg == WM_COMMAND || msg == WM_INITDIALOG;
}

// Every kind of item, in both forms, reads back as the same control tree; creation
// data is stepped over.
TEST_F(Dialogs, BothTemplateFormsGiveTheSameControls) {
    for (bool extended : {false, true}) {
        SCOPED_TRACE(extended ? "DLGTEMPLATEEX" : "DLGTEMPLATE");
        DialogBuilder dialog(u"Video Controls", WS_POPUP | WS_VISIBLE | WS_CAPTION | WS_SYSMENU | DS_SETFONT);
        dialog.Extended(extended).Rect(96, 44, 180, 139).Font(u"MS Sans Serif", 8);
        dialog.Add({BS_PUSHBUTTON | WS_TABSTOP, 0, 132, 6, 38, 14, IDOK, 0x0080, u"", u"OK", 0, {}})
            .Add({SS_RIGHT | WS_GROUP, 0, 4, 6, 36, 10, -1, 0x0082, u"", u"&Brightness:", 0, {1, 2, 3, 4, 5, 6}})
            .Add({SBS_HORZ, 0, 42, 5, 56, 12, 1302, 0x0084, u"", u"", 0, {}})
            .Add({ES_LEFT | WS_BORDER | WS_TABSTOP, 0, 100, 5, 20, 12, 1312, 0, u"EDIT", u"", 0, {}})
            .Add({BS_AUTORADIOBUTTON, 0, 8, 80, 34, 10, 1320, 0x0080, u"", u"Bypass", 0, {9}})
            .Add({CBS_DROPDOWNLIST | WS_VSCROLL | WS_TABSTOP, 0, 4, 88, 94, 56, 1113, 0, u"ComboBox", u"", 0, {}})
            .Add({SS_ICON, 0, 152, 90, 18, 20, -1, 0x0082, u"", u"", 101, {}})
            .Add({LBS_NOTIFY, 0, 1, 2, 3, 4, 77, 0x0083, u"", u"", 0, {}});
        Script({UserInput::Run([&](HWND d) {
                    const platform::DialogState s = platform::ReadDialog(d);
                    EXPECT_EQ(s.caption, u"Video Controls");
                    EXPECT_EQ(s.rect.left, 96);
                    EXPECT_EQ(s.rect.top, 44);
                    EXPECT_EQ(s.rect.right, 96 + 180);
                    EXPECT_EQ(s.rect.bottom, 44 + 139);
                    EXPECT_EQ(s.fontName, u"MS Sans Serif");
                    EXPECT_EQ(s.pointSize, 8);
                    EXPECT_EQ(s.style & (WS_POPUP | WS_CAPTION | WS_SYSMENU | DS_SETFONT),
                              WS_POPUP | WS_CAPTION | WS_SYSMENU | DS_SETFONT);
                    struct Expected {
                        int id;
                        const char16_t* className;
                        ControlKind kind;
                        const char16_t* text;
                        RECT rect;
                        DWORD style;
                        WORD icon;
                    } expected[] = {
                        {IDOK, u"Button", ControlKind::PushButton, u"OK", {132, 6, 170, 20}, BS_PUSHBUTTON | WS_TABSTOP, 0},
                        {-1, u"Static", ControlKind::Text, u"&Brightness:", {4, 6, 40, 16}, SS_RIGHT | WS_GROUP, 0},
                        {1302, u"ScrollBar", ControlKind::ScrollBar, u"", {42, 5, 98, 17}, SBS_HORZ, 0},
                        {1312, u"Edit", ControlKind::Edit, u"", {100, 5, 120, 17}, ES_LEFT | WS_BORDER | WS_TABSTOP, 0},
                        {1320, u"Button", ControlKind::RadioButton, u"Bypass", {8, 80, 42, 90}, BS_AUTORADIOBUTTON, 0},
                        {1113, u"ComboBox", ControlKind::ComboBox, u"", {4, 88, 98, 144}, CBS_DROPDOWNLIST | WS_VSCROLL | WS_TABSTOP, 0},
                        {-1, u"Static", ControlKind::Icon, u"", {152, 90, 170, 110}, SS_ICON, 101},
                        {77, u"ListBox", ControlKind::ListBox, u"", {1, 2, 4, 6}, LBS_NOTIFY, 0},
                    };
                    ASSERT_EQ(s.controls.size(), std::size(expected));
                    for (size_t i = 0; i < s.controls.size(); ++i) {
                        SCOPED_TRACE(i);
                        const platform::ControlState& c = s.controls[i];
                        EXPECT_EQ(c.id, expected[i].id);
                        EXPECT_EQ(GetWindowLongW(c.window, GWL_ID), expected[i].id);
                        EXPECT_EQ(c.className, expected[i].className);
                        EXPECT_EQ(c.kind, expected[i].kind);
                        EXPECT_EQ(c.text, expected[i].text);
                        EXPECT_EQ(c.rect.left, expected[i].rect.left);
                        EXPECT_EQ(c.rect.top, expected[i].rect.top);
                        EXPECT_EQ(c.rect.right, expected[i].rect.right);
                        EXPECT_EQ(c.rect.bottom, expected[i].rect.bottom);
                        EXPECT_EQ(c.style, expected[i].style | WS_CHILD | WS_VISIBLE);
                        EXPECT_EQ(c.iconId, expected[i].icon);
                    }
                }),
                UserInput::Press(VK_ESCAPE)});
        EXPECT_EQ(vctest::RunDialog(dialog.Build(), EndOnCommandProc), IDCANCEL);
        EXPECT_TRUE(script_->Errors().empty());
    }
}

int g_procCalls = 0;
INT_PTR CALLBACK CountingProc(HWND, UINT, WPARAM, LPARAM) {
    ++g_procCalls;
    return FALSE;
}

// A template cut short anywhere, in either form, makes no dialog: -1, and the
// procedure is never called. Nothing past the given size is read.
TEST_F(Dialogs, TruncatedTemplatesAnswerMinusOne) {
    for (bool extended : {false, true}) {
        SCOPED_TRACE(extended ? "DLGTEMPLATEEX" : "DLGTEMPLATE");
        DialogBuilder dialog = SmallDialog();
        dialog.Extended(extended).Icon(-1, 101).Edit(1312);
        dialog.Add({0, 0, 0, 0, 1, 1, 5, 0x0082, u"", u"x", 0, {1, 2, 3}});
        const std::vector<BYTE> whole = dialog.Build();
        g_procCalls = 0;
        EXPECT_EQ(PlatformDialogBoxIndirectSized(nullptr, whole.data(), 0, nullptr, CountingProc, 0), -1);
        for (size_t size = 1; size < whole.size(); ++size) {
            // A copy of exactly that size, so a read past it is caught by the sanitizers.
            std::vector<BYTE> cut(whole.begin(), whole.begin() + static_cast<ptrdiff_t>(size));
            SetLastError(0);
            EXPECT_EQ(PlatformDialogBoxIndirectSized(nullptr, cut.data(), static_cast<DWORD>(size), nullptr,
                                                     CountingProc, 0),
                      -1)
                << size;
            EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_DATA)) << size;
        }
        EXPECT_EQ(g_procCalls, 0);

        // In a global block, the block's size bounds the template.
        HGLOBAL block = GlobalAlloc(GMEM_FIXED, whole.size() - 3);
        ASSERT_NE(block, nullptr);
        std::copy_n(whole.begin(), whole.size() - 3, static_cast<BYTE*>(block));
        EXPECT_EQ(DialogBoxIndirectParamW(nullptr, static_cast<LPCDLGTEMPLATEW>(block), nullptr, CountingProc, 0), -1);
        EXPECT_EQ(g_procCalls, 0);
        GlobalFree(block);
    }
}

TEST_F(Dialogs, UnmakeableDialogsAnswerMinusOne) {
    struct Case {
        const char* name;
        DialogBuilder dialog;
        HWND owner;
        DWORD error;
    };
    HWND owner = PlatformCreateMessageWindow();
    Case cases[] = {
        {"unknown control class ordinal", SmallDialog().Add({0, 0, 0, 0, 9, 9, 5, 0x0099, u"", u"", 0, {}}), nullptr,
         ERROR_CANNOT_FIND_WND_CLASS},
        {"unknown control class name", SmallDialog().Add({0, 0, 0, 0, 9, 9, 5, 0, u"NoSuchClass", u"", 0, {}}),
         nullptr, ERROR_CANNOT_FIND_WND_CLASS},
        {"unknown dialog class", SmallDialog().ClassName(u"MyDialog"), nullptr, ERROR_CANNOT_FIND_WND_CLASS},
    };
    for (Case& c : cases) {
        SCOPED_TRACE(c.name);
        g_procCalls = 0;
        SetLastError(0);
        EXPECT_EQ(vctest::RunDialog(c.dialog.Build(), CountingProc, 0, c.owner), -1);
        EXPECT_EQ(GetLastError(), c.error);
        EXPECT_EQ(g_procCalls, 0);
    }
    EXPECT_EQ(DialogBoxIndirectParamW(nullptr, nullptr, nullptr, CountingProc, 0), -1);
    // An owner that is no window is the one failure that answers 0 rather than -1.
    g_procCalls = 0;
    SetLastError(0);
    EXPECT_EQ(vctest::RunDialog(SmallDialog().Build(), CountingProc, 0, reinterpret_cast<HWND>(0x42)), 0);
    EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_WINDOW_HANDLE));
    EXPECT_EQ(g_procCalls, 0);
    // A module without the dialog resource.
    SetLastError(0);
    EXPECT_EQ(DialogBoxParamW(nullptr, MAKEINTRESOURCEW(203), nullptr, CountingProc, 0), -1);
    EXPECT_NE(GetLastError(), DWORD(ERROR_SUCCESS));
    PlatformDestroyMessageWindow(owner);
}

// Random damage to a template never crashes: the dialog is refused, or made and
// ended because nobody answers it.
TEST_F(Dialogs, DamagedTemplatesNeverCrash) {
    const std::vector<BYTE> whole = SmallDialog().Icon(-1, 101).Edit(1312).DropDownList(1113).Build();
    std::mt19937 random(1234);
    for (int round = 0; round < 300; ++round) {
        std::vector<BYTE> damaged = whole;
        for (int k = 0; k < 4; ++k) damaged[random() % damaged.size()] = static_cast<BYTE>(random());
        EXPECT_EQ(vctest::RunDialog(damaged, nullptr), -1);
    }
}

// ---- the dialog's life ----

struct Seen {
    HWND dialog = nullptr;
    WPARAM initFocus = 0;
    std::vector<WPARAM> endSession;
    std::vector<int> previews;
    LRESULT sendResult = 0;
    INT_PTR boxAnswer = 0;
    INT_PTR innerResult = 0;
    bool ownerEnabledDuringBox = true;
};
Seen g_seen;

constexpr UINT WM_PREVIEW = WM_USER + 200;

// In the manner of the driver's dialogs: the parameter kept as DWLP_USER, a private
// message sent to itself, session end, a question box and a nested dialog.
INT_PTR CALLBACK PatternProc(HWND dialog, UINT msg, WPARAM wParam, LPARAM lParam) {
    switch (msg) {
        case WM_INITDIALOG:
            g_seen.dialog = dialog;
            g_seen.initFocus = wParam;
            SetWindowLongPtrW(dialog, DWLP_USER, lParam);
            return TRUE;
        case WM_PREVIEW: {
            // Nested sends run at once, inside the sender's call.
            const int depth = static_cast<int>(wParam);
            g_seen.previews.push_back(depth);
            if (depth < 3) SendMessageW(dialog, WM_PREVIEW, depth + 1, 0);
            g_seen.previews.push_back(-depth);
            SetWindowLongPtrW(dialog, DWLP_MSGRESULT, 100 + depth);
            return TRUE;
        }
        case WM_COMMAND:
            switch (LOWORD(wParam)) {
                case IDOK: EndDialog(dialog, 42); break;
                case IDCANCEL: EndDialog(dialog, IDCANCEL); break;
                case 1207: g_seen.sendResult = SendMessageW(dialog, WM_PREVIEW, 1, 0); break;
                case 1208:
                    g_seen.boxAnswer = MessageBoxW(dialog, u"Install now?", u"Setup", MB_YESNO | MB_ICONQUESTION);
                    break;
                case 1209:
                    g_seen.innerResult = vctest::RunDialog(SmallDialog(u"Inner").Build(), PatternProc, 0, dialog);
                    g_seen.dialog = dialog;
                    break;
                default: break;
            }
            return TRUE;
        case WM_ENDSESSION:
            g_seen.endSession.push_back(wParam);
            if (wParam != 0) EndDialog(dialog, IDCANCEL);
            return TRUE;
        default: return FALSE;
    }
}

DialogBuilder PatternDialog() {
    return SmallDialog().PushButton(1208, u"&Install").PushButton(1209, u"&More");
}

// The pointer given to the dialog survives whole in DWLP_USER (a 32-bit read would cut
// it); the procedure's answer to WM_INITDIALOG gives the first tab stop the focus.
TEST_F(Dialogs, ParameterIsKeptPointerSized) {
    g_seen = {};
    const auto pointer = static_cast<LPARAM>(0x00007FFF12345678);
    Script({UserInput::Run([&](HWND d) {
                EXPECT_EQ(GetWindowLongPtrW(d, DWLP_USER), pointer);
                EXPECT_EQ(GetWindowLongW(d, DWLP_USER), static_cast<LONG>(0x12345678));  // cut: why the pointer-sized call exists
                EXPECT_EQ(g_seen.initFocus, reinterpret_cast<WPARAM>(GetDlgItem(d, IDOK)));
                EXPECT_EQ(GetFocus(), GetDlgItem(d, IDOK));
                EXPECT_EQ(GetWindowLongW(GetDlgItem(d, 1207), GWL_ID), 1207);
                EXPECT_EQ(GetDlgCtrlID(GetDlgItem(d, IDCANCEL)), IDCANCEL);
                EXPECT_EQ(GetDlgItem(d, 4242), nullptr);
                EXPECT_EQ(GetLastError(), DWORD(ERROR_CONTROL_ID_NOT_FOUND));
            }),
            UserInput::Press(VK_RETURN)});
    EXPECT_EQ(vctest::RunDialog(PatternDialog().Build(), PatternProc, pointer), 42);
    EXPECT_FALSE(IsWindow(g_seen.dialog));
    ASSERT_EQ(script_->Records().size(), 1u);
    EXPECT_EQ(script_->Records()[0].result, 42);
    EXPECT_EQ(script_->Records()[0].shown.caption, u"Video Source");
}

INT_PTR CALLBACK EndAtOnceProc(HWND dialog, UINT msg, WPARAM, LPARAM lParam) {
    if (msg == WM_INITDIALOG) {
        g_seen.dialog = dialog;
        EndDialog(dialog, lParam);
        return TRUE;
    }
    return FALSE;
}

// EndDialog inside WM_INITDIALOG: the dialog never waits for the user.
TEST_F(Dialogs, EndDialogFromInitDialogEndsBeforeAnyInput) {
    g_seen = {};
    Script({UserInput::Press(VK_RETURN)});
    EXPECT_EQ(vctest::RunDialog(PatternDialog().Build(), EndAtOnceProc, 77), 77);
    EXPECT_EQ(script_->Remaining(), 1u);
    EXPECT_TRUE(script_->Records().empty());
    EXPECT_FALSE(IsWindow(g_seen.dialog));
}

// What a dialog's procedure heard as it ended: EN_KILLFOCUS from its edit box, and
// whether it came before the dialog was destroyed.
struct FocusSeen {
    std::vector<std::string> events;
} g_focus;

INT_PTR CALLBACK KillFocusProc(HWND dialog, UINT msg, WPARAM wParam, LPARAM) {
    if (msg == WM_COMMAND && HIWORD(wParam) == EN_KILLFOCUS)
        g_focus.events.push_back("EN_KILLFOCUS " + std::to_string(LOWORD(wParam)));
    else if (msg == WM_COMMAND && (LOWORD(wParam) == IDOK || LOWORD(wParam) == IDCANCEL))
        EndDialog(dialog, LOWORD(wParam));
    else if (msg == WM_DESTROY)
        g_focus.events.push_back("WM_DESTROY");
    return msg == WM_COMMAND || msg == WM_INITDIALOG;
}

// Mend: a dialog that ends with the focus in a control takes the focus away with
// WM_KILLFOCUS (an edit box tells its dialog EN_KILLFOCUS) before the dialog is destroyed;
// the focus used to vanish without a word, so a value typed and not yet taken was lost.
TEST_F(Dialogs, TheFocusedControlLosesTheFocusWhenTheDialogEnds) {
    for (const UINT key : {UINT(VK_RETURN), UINT(VK_ESCAPE)}) {
        g_focus = {};
        Script({UserInput::TypeInto(1300, u"200"), UserInput::Press(key)});
        DialogBuilder dialog = SmallDialog();
        dialog.Edit(1300);
        EXPECT_EQ(vctest::RunDialog(dialog.Build(), KillFocusProc), key == VK_RETURN ? IDOK : IDCANCEL);
        EXPECT_EQ(g_focus.events, (std::vector<std::string>{"EN_KILLFOCUS 1300", "WM_DESTROY"}));
    }
}

// Sent messages run inside the send; posted ones wait for the modal loop.
TEST_F(Dialogs, ProcedureSendsToItselfSynchronously) {
    g_seen = {};
    Script({UserInput::ClickOn(1207),
            UserInput::Run([](HWND d) {
                EXPECT_TRUE(PostMessageW(d, WM_PREVIEW, 3, 0));
                EXPECT_EQ(g_seen.previews.size(), 6u);
            }),
            UserInput::Press(VK_ESCAPE)});
    EXPECT_EQ(vctest::RunDialog(PatternDialog().Build(), PatternProc), IDCANCEL);
    EXPECT_EQ(g_seen.previews, (std::vector<int>{1, 2, 3, -3, -2, -1, 3, -3}));
    EXPECT_EQ(g_seen.sendResult, 101);  // the DWLP_MSGRESULT the handler left
}

// A message box and a dialog opened from inside a dialog: each disables its owner
// while it is open, takes the script's next inputs, and gives the focus back.
TEST_F(Dialogs, NestedMessageBoxAndDialog) {
    g_seen = {};
    platform::ClearMessageBoxLog();
    Script({UserInput::ClickOn(1208),
            UserInput::Run([](HWND box) {
                const platform::DialogState s = platform::ReadDialog(box);
                EXPECT_TRUE(s.messageBox);
                EXPECT_EQ(s.caption, u"Setup");
                EXPECT_NE(s.Control(IDYES), nullptr);
                EXPECT_NE(s.Control(IDNO), nullptr);
                EXPECT_EQ(s.Control(-1)->text, u"Install now?");
                EXPECT_EQ(s.owner, g_seen.dialog);
                g_seen.ownerEnabledDuringBox = IsWindowEnabled(g_seen.dialog) != FALSE;
            }),
            UserInput::ClickOn(IDNO),
            UserInput::Run([](HWND d) {
                EXPECT_EQ(g_seen.boxAnswer, IDNO);
                EXPECT_TRUE(IsWindowEnabled(d));
                EXPECT_EQ(GetFocus(), GetDlgItem(d, 1208));  // back where it was
            }),
            UserInput::ClickOn(1209),
            UserInput::Run([](HWND inner) { EXPECT_EQ(platform::ReadDialog(inner).caption, u"Inner"); }),
            UserInput::ClickOn(IDOK),
            UserInput::Press(VK_ESCAPE)});
    EXPECT_EQ(vctest::RunDialog(PatternDialog().Build(), PatternProc), IDCANCEL);
    EXPECT_FALSE(g_seen.ownerEnabledDuringBox);
    EXPECT_EQ(g_seen.innerResult, 42);
    const auto records = script_->Records();
    ASSERT_EQ(records.size(), 3u);
    EXPECT_EQ(records[0].shown.caption, u"Setup");
    EXPECT_EQ(records[0].result, IDNO);
    EXPECT_EQ(records[1].shown.caption, u"Inner");
    EXPECT_EQ(records[2].shown.caption, u"Video Source");
    const auto boxes = platform::MessageBoxLog();
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0].answer, IDNO);
    EXPECT_EQ(boxes[0].owner, g_seen.dialog);
}

// WM_ENDSESSION with wParam 0 leaves the dialog open; non-zero ends it.
TEST_F(Dialogs, SessionEnd) {
    g_seen = {};
    Script({UserInput::SessionEnd(false), UserInput::Run([](HWND d) { EXPECT_TRUE(IsWindow(d)); }),
            UserInput::SessionEnd(true)});
    EXPECT_EQ(vctest::RunDialog(PatternDialog().Build(), PatternProc), IDCANCEL);
    EXPECT_EQ(g_seen.endSession, (std::vector<WPARAM>{0, 1}));
    EXPECT_TRUE(script_->Errors().empty());
    EXPECT_EQ(PlatformEndSession(TRUE), 0u);  // nothing open any more
}

// The session can end from another thread: the message waits for the dialog's thread.
TEST_F(Dialogs, SessionEndFromAnotherThread) {
    g_seen = {};
    HANDLE shown = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    UINT told = 0;
    std::thread ender([&] {
        WaitForSingleObject(shown, INFINITE);
        told = PlatformEndSession(TRUE);
    });
    Script({UserInput::Run([&](HWND) { SetEvent(shown); }), UserInput::AwaitMessage(10000)});
    EXPECT_EQ(vctest::RunDialog(PatternDialog().Build(), PatternProc), IDCANCEL);
    ender.join();
    EXPECT_EQ(told, 1u);
    EXPECT_EQ(g_seen.endSession, (std::vector<WPARAM>{1}));
    EXPECT_TRUE(script_->Errors().empty());
    CloseHandle(shown);
}

// A dialog that waits for input nobody gives, or gets input it cannot take, ends at
// once with -1 and ERROR_CANCELLED, and the front end records why.
TEST_F(Dialogs, NoInputOrWrongInputEndsTheDialogWithAnError) {
    struct Case {
        const char* name;
        std::vector<UserInput> inputs;
        const char* error;
    } cases[] = {
        {"script runs out", {}, "waits for input"},
        {"script runs out after a click", {UserInput::ClickOn(1207)}, "waits for input"},
        {"no such control", {UserInput::ClickOn(999)}, "no control with id 999"},
        {"typing into a button", {UserInput::TypeInto(IDOK, u"1")}, "is no edit box"},
        {"no message comes", {UserInput::AwaitMessage(10)}, "no message came"},
    };
    for (Case& c : cases) {
        SCOPED_TRACE(c.name);
        g_seen = {};
        Script(c.inputs);
        SetLastError(0);
        EXPECT_EQ(vctest::RunDialog(PatternDialog().Build(), PatternProc), -1);
        EXPECT_EQ(GetLastError(), DWORD(ERROR_CANCELLED));
        EXPECT_FALSE(IsWindow(g_seen.dialog));
        const auto errors = script_->Errors();
        ASSERT_EQ(errors.size(), 1u);
        EXPECT_NE(errors[0].find("Video Source"), std::string::npos) << errors[0];
        EXPECT_NE(errors[0].find(c.error), std::string::npos) << errors[0];
        EXPECT_EQ(script_->Records()[0].last.caption, u"Video Source");
    }
}

// A message box that finds no input takes the message-box answers, not an error.
TEST_F(Dialogs, MessageBoxWithoutInputTakesItsFallbackAnswer) {
    platform::QueueMessageBoxAnswers({IDNO});
    EXPECT_EQ(MessageBoxW(nullptr, u"?", u"Q", MB_YESNO), IDNO);
    EXPECT_EQ(MessageBoxW(nullptr, u"?", u"Q", MB_YESNO | MB_DEFBUTTON2), IDYES);
    Script({UserInput::Press(VK_RETURN)});
    EXPECT_EQ(MessageBoxW(nullptr, u"?", u"Q", MB_YESNO | MB_DEFBUTTON2), IDNO);  // Enter: the default button
    Script({UserInput::Press(VK_ESCAPE)});
    EXPECT_EQ(MessageBoxW(nullptr, u"?", u"Q", MB_OK), IDOK);  // Esc in a box with only OK
    EXPECT_TRUE(script_->Errors().empty());
}

// Scripts in words, for tools, read into the same inputs.
TEST(DialogScripts, WordsBecomeInputs) {
    std::string error;
    const auto inputs = platform::ParseUserInputs(
        "click 1207; type 1312 \"-50\"\n tab ;shift+tab; pick 1113 2; pick 1002 \"15\"; scroll 1300 thumbtrack -100;"
        "scroll 1302 pageright; key enter; key esc; alt w; close; endsession 0; endsession; idle 5; await 50",
        &error);
    ASSERT_TRUE(inputs) << error;
    std::vector<std::string> described;
    for (const UserInput& input : *inputs) described.push_back(platform::Describe(input));
    const std::vector<std::string> expected = {
        "click 1207", "type \"-50\" into 1312", "tab", "shift+tab", "pick entry 2 of 1113", "pick \"15\" in 1002",
        "scroll 1300 code 5 position -100", "scroll 1302 code 3 position 0", "key 13", "key 27", "alt+w", "close",
        "end session (cancelled)", "end session", "idle 5 ms", "await a message 50 ms"};
    EXPECT_EQ(described, expected);
    for (const char* bad : {"click", "click x", "scroll 1300 sideways", "pick 1113", "key", "dance", "tab 3"}) {
        SCOPED_TRACE(bad);
        error.clear();
        EXPECT_FALSE(platform::ParseUserInputs(bad, &error));
        EXPECT_FALSE(error.empty());
    }
}

}  // namespace
