// The controls as the dialogs use them, driven by the scripted front end: radio
// groups, disabled controls, numbers in edit boxes, drop-down lists, scroll bars,
// focus order and keys.
#include <gtest/gtest.h>

#include <climits>
#include <set>

#include "platform/dialog_frontend.h"
#include "support/dialog_builder.h"
#include "win/windows.h"

namespace {

using platform::ControlKind;
using platform::InputResult;
using platform::ScriptedFrontEnd;
using platform::UserInput;
using vctest::DialogBuilder;

// What the dialog procedure heard: WM_COMMAND (id, code) and WM_HSCROLL (id of the
// scroll bar from lParam, code, thumb position).
struct Heard {
    UINT msg;
    int id;
    int code;
    int position;
    bool operator==(const Heard&) const = default;
};
std::vector<Heard> g_heard;

INT_PTR CALLBACK RecordingProc(HWND dialog, UINT msg, WPARAM wParam, LPARAM lParam) {
    switch (msg) {
        case WM_INITDIALOG: return TRUE;
        case WM_COMMAND:
            g_heard.push_back({msg, static_cast<int16_t>(LOWORD(wParam)), HIWORD(wParam), 0});
            if (LOWORD(wParam) == IDOK || LOWORD(wParam) == IDCANCEL) EndDialog(dialog, LOWORD(wParam));
            return TRUE;
        case WM_HSCROLL:
            g_heard.push_back({msg, GetDlgCtrlID(reinterpret_cast<HWND>(lParam)), LOWORD(wParam),
                               static_cast<int16_t>(HIWORD(wParam))});
            return TRUE;
        default: return FALSE;
    }
}

class Controls : public ::testing::Test {
protected:
    void SetUp() override {
        g_heard.clear();
        platform::SetThreadDialogFrontEnd(script_);
    }
    void TearDown() override { platform::SetThreadDialogFrontEnd(nullptr); }

    // Runs the dialog through the inputs, then Esc; `check` looks at it before the Esc.
    INT_PTR Run(const DialogBuilder& dialog, std::vector<UserInput> inputs,
                std::function<void(HWND)> check = nullptr) {
        if (check) inputs.push_back(UserInput::Run(std::move(check)));
        inputs.push_back(UserInput::Press(VK_ESCAPE));
        script_ = std::make_shared<ScriptedFrontEnd>(std::move(inputs));
        platform::SetThreadDialogFrontEnd(script_);
        const INT_PTR result = vctest::RunDialog(dialog.Build(), RecordingProc);
        for (const std::string& error : script_->Errors()) ADD_FAILURE() << error;
        return result;
    }

    std::set<int> Checked(HWND dialog, std::initializer_list<int> ids) {
        std::set<int> checked;
        for (int id : ids)
            if (IsDlgButtonChecked(dialog, id) == BST_CHECKED) checked.insert(id);
        return checked;
    }

    std::shared_ptr<ScriptedFrontEnd> script_ = std::make_shared<ScriptedFrontEnd>();
};

// A click on an auto radio button clears the others of its group only: a group runs
// from a control with WS_GROUP up to the next one, across group boxes and other controls.
TEST_F(Controls, RadioGroupsEndAtTheNextGroupStyle) {
    DialogBuilder dialog(u"radios");
    dialog.Text(-1, u"&Hue:")  // the group starts here: the members carry no WS_GROUP
        .GroupBox(-1, u"Horizontal")
        .Radio(10, u"A").Radio(11, u"B").Radio(12, u"C")
        .GroupBox(-1, u"Vertical")
        .Radio(20, u"D").Radio(21, u"E")
        .Radio(30, u"F", WS_GROUP).Radio(31, u"G")
        .PushButton(IDCANCEL, u"Cancel", WS_GROUP | WS_TABSTOP);
    const auto all = {10, 11, 12, 20, 21, 30, 31};
    struct Step {
        int click;
        std::set<int> checked;
    } steps[] = {
        {10, {10}},
        {20, {20}},            // one group with 10..12: the other set is cleared
        {30, {20, 30}},        // a group of its own
        {31, {20, 31}},
        {11, {11, 31}},
    };
    std::vector<UserInput> inputs;
    for (const Step& step : steps) {
        inputs.push_back(UserInput::ClickOn(step.click));
        inputs.push_back(UserInput::Run([&, step](HWND d) {
            SCOPED_TRACE(step.click);
            EXPECT_EQ(Checked(d, all), step.checked);
        }));
    }
    // CheckRadioButton sets a range without looking at groups; ids outside it stay.
    Run(dialog, inputs, [&](HWND d) {
        EXPECT_TRUE(CheckRadioButton(d, 20, 31, 21));
        EXPECT_EQ(Checked(d, all), (std::set<int>{11, 21}));
        EXPECT_TRUE(CheckRadioButton(d, 10, 12, 99));  // an id outside the range clears them all
        EXPECT_EQ(Checked(d, all), (std::set<int>{21}));
    });
    for (int id : {10, 20, 30, 31, 11}) EXPECT_NE(std::count(g_heard.begin(), g_heard.end(), Heard{WM_COMMAND, id, BN_CLICKED, 0}), 0);
}

// A disabled control takes no input: no state change, nothing told to the dialog.
TEST_F(Controls, DisabledControlsIgnoreTheUser) {
    DialogBuilder dialog(u"disabled");
    dialog.PushButton(100, u"Push", WS_DISABLED | WS_TABSTOP)
        .Check(101, u"Check", WS_DISABLED)
        .Radio(102, u"Radio", WS_GROUP | WS_DISABLED)
        .Edit(103, WS_DISABLED | WS_TABSTOP)
        .DropDownList(104, WS_DISABLED)
        .HScroll(105, WS_DISABLED)
        .PushButton(IDCANCEL, u"Cancel");
    std::vector<UserInput> inputs = {
        UserInput::ClickOn(100), UserInput::ClickOn(101), UserInput::ClickOn(102), UserInput::TypeInto(103, u"7"),
        UserInput::PickEntry(104, 0), UserInput::ScrollBy(105, SB_LINERIGHT), UserInput::Alt(u'p'),
        UserInput::FocusOn(103),
    };
    const size_t count = inputs.size();
    inputs.insert(inputs.begin(), UserInput::Run([](HWND d) { SendDlgItemMessageW(d, 104, CB_ADDSTRING, 0, reinterpret_cast<LPARAM>(u"x")); }));
    Run(dialog, inputs, [&](HWND d) {
        EXPECT_TRUE(g_heard.empty());
        EXPECT_EQ(IsDlgButtonChecked(d, 101), 0u);
        EXPECT_EQ(IsDlgButtonChecked(d, 102), 0u);
        EXPECT_EQ(SendDlgItemMessageW(d, 104, CB_GETCURSEL, 0, 0), CB_ERR);
        EXPECT_EQ(GetWindowTextLengthW(GetDlgItem(d, 103)), 0);
        EXPECT_NE(GetFocus(), GetDlgItem(d, 103));
        // Enabled again, the same click works; EnableWindow answers the earlier state.
        EXPECT_TRUE(EnableWindow(GetDlgItem(d, 101), TRUE));
        EXPECT_FALSE(EnableWindow(GetDlgItem(d, 101), TRUE));
        EXPECT_EQ(platform::ApplyUserInput(d, UserInput::ClickOn(101)).result, InputResult::Done);
        EXPECT_EQ(IsDlgButtonChecked(d, 101), BST_CHECKED);
    });
    const auto log = script_->Records().at(0).log;
    for (size_t i = 1; i <= count; ++i) EXPECT_NE(log.at(i).find("(ignored)"), std::string::npos) << log.at(i);
}

// GetDlgItemInt: blanks, sign, digits up to the first other character; anything else
// (letters, blanks only, a minus when unsigned, a value beyond the type) is no number.
TEST_F(Controls, EditBoxNumbers) {
    struct Case {
        std::u16string text;
        BOOL isSigned;
        UINT value;
        BOOL translated;
    } cases[] = {
        {u"123", FALSE, 123, TRUE},
        {u"   42", FALSE, 42, TRUE},
        {u"12abc", FALSE, 12, TRUE},
        {u"-50", TRUE, static_cast<UINT>(-50), TRUE},
        {u"-50", FALSE, 0, FALSE},
        {u"abc", TRUE, 0, FALSE},
        {u"", FALSE, 0, FALSE},
        {u"   ", TRUE, 0, FALSE},
        {u"-", TRUE, 0, FALSE},
        {u"+5", TRUE, 0, FALSE},
        {u"4294967295", FALSE, UINT_MAX, TRUE},
        {u"4294967296", FALSE, 0, FALSE},
        {u"2147483647", TRUE, INT_MAX, TRUE},
        {u"2147483648", TRUE, 0, FALSE},
        {u"-2147483648", TRUE, static_cast<UINT>(INT_MIN), TRUE},
        {u"-2147483649", TRUE, 0, FALSE},
        {u"99999999999999999999999", FALSE, 0, FALSE},
    };
    DialogBuilder dialog(u"numbers");
    dialog.Edit(1312).PushButton(IDCANCEL, u"Cancel");
    Run(dialog, {}, [&](HWND d) {
        for (const Case& c : cases) {
            SCOPED_TRACE(platform::ToUtf8(c.text));
            ASSERT_TRUE(SetDlgItemTextW(d, 1312, c.text.c_str()));
            BOOL translated = 7;
            EXPECT_EQ(GetDlgItemInt(d, 1312, &translated, c.isSigned), c.value);
            EXPECT_EQ(translated, c.translated);
        }
        // Written back signed or unsigned.
        WCHAR text[16];
        SetDlgItemInt(d, 1312, static_cast<UINT>(-128), TRUE);
        GetDlgItemTextW(d, 1312, text, 16);
        EXPECT_EQ(std::u16string(text), u"-128");
        SetDlgItemInt(d, 1312, static_cast<UINT>(-128), FALSE);
        GetDlgItemTextW(d, 1312, text, 16);
        EXPECT_EQ(std::u16string(text), u"4294967168");
        BOOL translated = TRUE;
        EXPECT_EQ(GetDlgItemInt(d, 4242, &translated, TRUE), 0u);  // no such control
        EXPECT_FALSE(translated);
    });
}

// Typed text replaces the selection the focus gave it, with EN_CHANGE for every
// character; EN_KILLFOCUS comes only when the focus leaves.
TEST_F(Controls, TypingChangesAndLeavingKillsFocus) {
    DialogBuilder dialog(u"typing");
    dialog.Edit(1312).Edit(1313).PushButton(IDCANCEL, u"Cancel");
    Run(dialog,
        {UserInput::Run([](HWND d) { SetDlgItemTextW(d, 1312, u"128"); }), UserInput::Run([](HWND) { g_heard.clear(); }),
         UserInput::TypeInto(1312, u"30\b00"),
         UserInput::Run([](HWND d) {
             EXPECT_EQ(std::count(g_heard.begin(), g_heard.end(), Heard{WM_COMMAND, 1312, EN_CHANGE, 0}), 5);
             EXPECT_EQ(std::count(g_heard.begin(), g_heard.end(), Heard{WM_COMMAND, 1312, EN_KILLFOCUS, 0}), 0);
             EXPECT_EQ(GetDlgItemInt(d, 1312, nullptr, FALSE), 300u);
             g_heard.clear();
         }),
         UserInput::TabKey()},
        [](HWND d) {
            const std::vector<Heard> expected = {{WM_COMMAND, 1312, EN_KILLFOCUS, 0}, {WM_COMMAND, 1313, EN_SETFOCUS, 0}};
            EXPECT_EQ(g_heard, expected);
            EXPECT_EQ(GetFocus(), GetDlgItem(d, 1313));
        });
}

// Drop-down lists: no selection at first, -1 or an index past the end clears it, the
// last of equal entries is an entry of its own, and only the user's pick is told.
TEST_F(Controls, DropDownLists) {
    DialogBuilder dialog(u"lists");
    dialog.DropDownList(1113).PushButton(IDCANCEL, u"Cancel");
    Run(dialog,
        {UserInput::Run([](HWND d) {
             g_heard.clear();  // the focus it got at the start
             auto send = [d](UINT msg, WPARAM w = 0, LPARAM l = 0) { return SendDlgItemMessageW(d, 1113, msg, w, l); };
             EXPECT_EQ(send(CB_GETCOUNT), 0);
             EXPECT_EQ(send(CB_GETCURSEL), CB_ERR);
             EXPECT_EQ(send(CB_SETCURSEL, 0), CB_ERR);  // nothing to select
             for (const char16_t* label : {u"9 ", u"5 ", u"11", u"11"})
                 send(CB_ADDSTRING, 0, reinterpret_cast<LPARAM>(label));
             EXPECT_EQ(send(CB_ADDSTRING, 0, 0), CB_ERR);
             EXPECT_EQ(send(CB_GETCOUNT), 4);
             EXPECT_EQ(send(CB_SETCURSEL, 3), 3);  // the last of the equal entries
             EXPECT_EQ(send(CB_GETCURSEL), 3);
             WCHAR text[8] = {};
             EXPECT_EQ(send(CB_GETLBTEXT, 3, reinterpret_cast<LPARAM>(text)), 2);
             EXPECT_EQ(std::u16string(text), u"11");
             EXPECT_EQ(GetWindowTextW(GetDlgItem(d, 1113), text, 8), 2);  // shows the selected entry
             EXPECT_EQ(send(CB_GETLBTEXT, 4, reinterpret_cast<LPARAM>(text)), CB_ERR);
             EXPECT_EQ(send(CB_SETCURSEL, static_cast<WPARAM>(-1)), CB_ERR);
             EXPECT_EQ(send(CB_GETCURSEL), CB_ERR);
             send(CB_SETCURSEL, 1);
             EXPECT_EQ(send(CB_SETCURSEL, 4), CB_ERR);  // past the end clears as well
             EXPECT_EQ(send(CB_GETCURSEL), CB_ERR);
             EXPECT_EQ(GetWindowTextW(GetDlgItem(d, 1113), text, 8), 0);
             EXPECT_TRUE(g_heard.empty());  // the program's selections are not told
         }),
         UserInput::PickText(1113, u"5 "), UserInput::PickEntry(1113, 3)},
        [](HWND d) {
            EXPECT_EQ(SendDlgItemMessageW(d, 1113, CB_GETCURSEL, 0, 0), 3);
            EXPECT_EQ(std::count(g_heard.begin(), g_heard.end(), Heard{WM_COMMAND, 1113, CBN_SELCHANGE, 0}), 2);
            const auto state = platform::ReadDialog(d);
            EXPECT_EQ(state.Control(1113)->items, (std::vector<std::u16string>{u"9 ", u"5 ", u"11", u"11"}));
            EXPECT_EQ(state.Control(1113)->text, u"11");
            EXPECT_EQ(SendDlgItemMessageW(d, 1113, CB_RESETCONTENT, 0, 0), CB_OKAY);
            EXPECT_EQ(SendDlgItemMessageW(d, 1113, CB_GETCOUNT, 0, 0), 0);
            EXPECT_EQ(SendDlgItemMessageW(d, 1113, CB_GETCURSEL, 0, 0), CB_ERR);
        });
    // Picking an entry that is not there is a script error.
    g_heard.clear();
    script_ = std::make_shared<ScriptedFrontEnd>(std::vector<UserInput>{UserInput::PickEntry(1113, 0)});
    platform::SetThreadDialogFrontEnd(script_);
    EXPECT_EQ(vctest::RunDialog(dialog.Build(), RecordingProc), -1);
    EXPECT_EQ(script_->Errors().size(), 1u);
}

// Scroll bars keep their position inside their range; the user's actions reach the
// dialog as WM_HSCROLL with the code, the thumb position and the scroll bar's handle,
// and move nothing by themselves.
TEST_F(Controls, ScrollBarsClampAndReportTheUsersCodes) {
    DialogBuilder dialog(u"scroll");
    dialog.HScroll(1300).PushButton(IDCANCEL, u"Cancel");
    std::vector<UserInput> inputs = {UserInput::Run([](HWND d) {
        HWND bar = GetDlgItem(d, 1300);
        int low = 9, high = 9;
        EXPECT_TRUE(GetScrollRange(bar, SB_CTL, &low, &high));
        EXPECT_EQ(low, 0);  // a new scroll bar control has the empty range
        EXPECT_EQ(high, 0);
        EXPECT_EQ(SetScrollPos(bar, SB_CTL, 50, TRUE), 0);
        EXPECT_EQ(GetScrollPos(bar, SB_CTL), 0);
        struct Case {
            int min, max, set, expected;
        } cases[] = {{-128, 127, -50, -50}, {-128, 127, -200, -128}, {-128, 127, 300, 127}, {0, 255, 255, 255},
                     {0, 127, 127, 127}, {0, 127, 0, 0}};
        for (const Case& c : cases) {
            SCOPED_TRACE(c.set);
            EXPECT_TRUE(SetScrollRange(bar, SB_CTL, c.min, c.max, FALSE));
            SetScrollPos(bar, SB_CTL, c.set, TRUE);
            EXPECT_EQ(GetScrollPos(bar, SB_CTL), c.expected);
        }
        // A new range pulls the position in.
        SetScrollRange(bar, SB_CTL, 0, 255, FALSE);
        SetScrollPos(bar, SB_CTL, 200, TRUE);
        SetScrollRange(bar, SB_CTL, 0, 127, FALSE);
        EXPECT_EQ(GetScrollPos(bar, SB_CTL), 127);
        EXPECT_FALSE(SetScrollRange(bar, SB_CTL, 10, 5, FALSE));
        EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_SCROLLBAR_RANGE));
        EXPECT_EQ(SendMessageW(bar, SBM_GETPOS, 0, 0), 127);
        EXPECT_EQ(GetScrollPos(GetDlgItem(d, IDCANCEL), SB_CTL), 0);  // a button has no scroll bar control
        EXPECT_EQ(GetLastError(), DWORD(ERROR_NO_SCROLLBARS));
        SetScrollRange(bar, SB_CTL, -128, 127, FALSE);
        SetScrollPos(bar, SB_CTL, -125, TRUE);
    })};
    const int codes[] = {SB_LINELEFT, SB_LINERIGHT, SB_PAGELEFT, SB_PAGERIGHT, SB_LEFT, SB_RIGHT, SB_ENDSCROLL};
    for (int code : codes) inputs.push_back(UserInput::ScrollBy(1300, code));
    inputs.push_back(UserInput::ScrollBy(1300, SB_THUMBTRACK, -100));
    inputs.push_back(UserInput::ScrollBy(1300, SB_THUMBPOSITION, 127));
    Run(dialog, inputs, [&](HWND d) {
        std::vector<Heard> expected;
        for (int code : codes) expected.push_back({WM_HSCROLL, 1300, code, 0});
        expected.push_back({WM_HSCROLL, 1300, SB_THUMBTRACK, -100});  // the high word, read as signed
        expected.push_back({WM_HSCROLL, 1300, SB_THUMBPOSITION, 127});
        EXPECT_EQ(g_heard, expected);
        EXPECT_EQ(GetScrollPos(GetDlgItem(d, 1300), SB_CTL), -125);
    });
}

// Tab goes through the enabled, visible controls with WS_TABSTOP in template order and
// round; a label's mnemonic moves the focus to the control after it; a button's presses it.
TEST_F(Controls, FocusOrderAndMnemonics) {
    DialogBuilder dialog(u"focus");
    dialog.Edit(1)
        .Text(-1, u"&Width")
        .Edit(2)
        .Edit(3, WS_TABSTOP | WS_DISABLED)
        .Edit(4, 0)  // no tab stop
        .Check(5, u"&Auto")
        .PushButton(IDCANCEL, u"Cancel");
    auto focusIs = [](int id) {
        return UserInput::Run([id](HWND d) { EXPECT_EQ(GetDlgCtrlID(GetFocus()), id); });
    };
    Run(dialog,
        {focusIs(1), UserInput::TabKey(), focusIs(2), UserInput::TabKey(), focusIs(5), UserInput::TabKey(),
         focusIs(IDCANCEL), UserInput::TabKey(), focusIs(1), UserInput::TabKey(true), focusIs(IDCANCEL),
         UserInput::Alt(u'w'), focusIs(2), UserInput::Alt(u'A'), focusIs(5)},
        [](HWND d) {
            EXPECT_EQ(IsDlgButtonChecked(d, 5), BST_CHECKED);
            const auto state = platform::ReadDialog(d);
            EXPECT_EQ(state.focusId, 5);
            EXPECT_EQ(state.Control(-1)->mnemonic, u'W');
        });
}

// Enter presses the button with the focus, else the default button (IDOK without
// one); Esc is IDCANCEL; a disabled default button takes no Enter.
TEST_F(Controls, EnterAndEscape) {
    struct Case {
        const char* name;
        DialogBuilder dialog;
        std::vector<UserInput> inputs;
        INT_PTR result;
        std::vector<Heard> heard;
    };
    auto withDefault = DialogBuilder(u"keys").Edit(50).DefaultButton(1207, u"&Default").PushButton(IDOK, u"OK").PushButton(IDCANCEL, u"Cancel");
    auto withoutDefault = DialogBuilder(u"keys").Edit(50).PushButton(IDCANCEL, u"Cancel");
    auto disabledDefault = DialogBuilder(u"keys").Edit(50).DefaultButton(IDOK, u"OK", WS_DISABLED).PushButton(IDCANCEL, u"Cancel");
    Case cases[] = {
        {"enter presses the default button", withDefault, {UserInput::Press(VK_RETURN)}, IDCANCEL,
         {{WM_COMMAND, 50, EN_SETFOCUS, 0}, {WM_COMMAND, 1207, BN_CLICKED, 0}, {WM_COMMAND, IDCANCEL, BN_CLICKED, 0}}},
        {"enter on a push button presses it", withDefault, {UserInput::FocusOn(IDOK), UserInput::Press(VK_RETURN)}, IDOK,
         {{WM_COMMAND, 50, EN_SETFOCUS, 0}, {WM_COMMAND, 50, EN_KILLFOCUS, 0}, {WM_COMMAND, IDOK, BN_CLICKED, 0}}},
        {"enter without a default button is IDOK", withoutDefault, {UserInput::Press(VK_RETURN)}, IDOK,
         {{WM_COMMAND, 50, EN_SETFOCUS, 0}, {WM_COMMAND, IDOK, BN_CLICKED, 0}}},
        {"a disabled default button takes no enter", disabledDefault, {UserInput::Press(VK_RETURN)}, IDCANCEL,
         {{WM_COMMAND, 50, EN_SETFOCUS, 0}, {WM_COMMAND, IDCANCEL, BN_CLICKED, 0}}},
        {"the close box is cancel", withoutDefault, {UserInput::CloseBox()}, IDCANCEL,
         {{WM_COMMAND, 50, EN_SETFOCUS, 0}, {WM_COMMAND, IDCANCEL, BN_CLICKED, 0}}},
    };
    for (Case& c : cases) {
        SCOPED_TRACE(c.name);
        g_heard.clear();
        EXPECT_EQ(Run(c.dialog, c.inputs), c.result);
        // What follows the end (focus leaving as the dialog goes) is not compared.
        g_heard.resize(std::min(g_heard.size(), c.heard.size()));
        EXPECT_EQ(g_heard, c.heard);
    }
}

}  // namespace
