// Pictures of dialogs: the driver's four dialogs and a message box drawn as PNG files,
// read back and sampled where the controls' pixel rectangles say each control is; a
// change of state (a mark set, a control disabled) shows in the pixels.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "media_files.h"
#include "platform/dialog_frontend.h"
#include "frontends/dialog_picture.h"
#include "platform/frontend.h"
#include "platform/machine.h"
#include "support/machine_support.h"
#include "win/windows.h"

namespace {

namespace fs = std::filesystem;
using platform::ControlKind;
using platform::ControlState;
using platform::DialogState;
using platform::UserInput;
using pixfmt::Rgb;

constexpr Rgb kFace{192, 192, 192}, kWhite{255, 255, 255}, kBlack{0, 0, 0}, kNavy{0, 0, 128};

std::string Name(Rgb c) {
    return "(" + std::to_string(c.r) + "," + std::to_string(c.g) + "," + std::to_string(c.b) + ")";
}

// One picture taken while the dialog ran: its state, its layout and the PNG read back.
struct Shot {
    DialogState state;
    platform::DialogPictureLayout layout;
    testmedia::Picture picture;
    bool saved = false;
    std::string error;

    RECT Rect(int id) const {
        const ControlState* c = state.Control(id);
        EXPECT_NE(c, nullptr) << "no control " << id;
        return c ? platform::ControlPictureRect(layout, *c) : RECT{};
    }
    Rgb At(int x, int y) const {
        EXPECT_TRUE(x >= 0 && y >= 0 && static_cast<uint32_t>(x) < picture.width &&
                    static_cast<uint32_t>(y) < picture.height)
            << x << "," << y;
        return picture.at(static_cast<uint32_t>(x), static_cast<uint32_t>(y));
    }
};

#define EXPECT_PIXEL(shot, x, y, colour, what) \
    EXPECT_TRUE((shot).At(x, y) == (colour)) << (what) << " at " << (x) << "," << (y) << ": " << Name((shot).At(x, y))

class DialogPicture : public ::testing::Test {
protected:
    void SetUp() override {
        vctest::ProvisionTestMachine();
        dir_ = platform::MachineDirectory() / "pictures";
        fs::create_directories(dir_);
    }
    void TearDown() override { platform::SetThreadDialogFrontEnd(nullptr); }

    // An input that takes a picture of the dialog as it is at that moment.
    UserInput Snap(Shot& shot) {
        const fs::path file = dir_ / ("shot" + std::to_string(++shots_) + ".png");
        return UserInput::Run([&shot, file](HWND dialog) {
            shot.state = platform::ReadDialog(dialog);
            shot.layout = platform::LayOutDialogPicture(shot.state);
            shot.saved = platform::SaveDialogPicture(shot.state, file.string(), &shot.error);
            if (shot.saved) shot.picture = testmedia::ReadPng(file);
        });
    }

    // Runs `show` with the script as the user; the script ends with Cancel.
    void Run(std::vector<UserInput> script, const std::function<void()>& show) {
        script.push_back(UserInput::ClickOn(IDCANCEL));
        auto user = std::make_shared<platform::ScriptedFrontEnd>(std::move(script));
        platform::SetThreadDialogFrontEnd(user);
        show();
        platform::SetThreadDialogFrontEnd(nullptr);
        EXPECT_TRUE(user->Errors().empty()) << user->Errors().front();
        EXPECT_EQ(user->Remaining(), 0u);
    }
    void ShowChannel(DWORD flags, std::vector<UserInput> script) {
        HDRVR channel = vctest::OpenChannel(flags);
        ASSERT_NE(channel, nullptr);
        Run(std::move(script), [&] { EXPECT_EQ(SendDriverMessage(channel, DVM_DIALOG, 0, 0), DV_ERR_OK); });
        CloseDriver(channel, 0, 0);
    }
    void ShowSetup(std::vector<UserInput> script) {
        Run(std::move(script), [] {
            HDRVR driver = OpenDriver(u"msvideo", nullptr, 0);
            ASSERT_NE(driver, nullptr);
            EXPECT_EQ(SendDriverMessage(driver, DRV_CONFIGURE, 0, 0), DRVCNF_CANCEL);
            CloseDriver(driver, 0, 0);
        });
    }
    void Show(const std::string& which, std::vector<UserInput> script) {
        if (which == "source") ShowChannel(VIDEO_EXTERNALIN, std::move(script));
        else if (which == "format") ShowChannel(VIDEO_IN, std::move(script));
        else if (which == "controls") ShowChannel(VIDEO_EXTERNALOUT, std::move(script));
        else ShowSetup(std::move(script));
    }

    fs::path dir_;
    int shots_ = 0;
};

// The top left of a check box's or radio button's mark, as drawn in its rectangle.
POINT MarkOrigin(const RECT& r) { return {r.left, r.top + (r.bottom - r.top - 13) / 2}; }

// Every control of the picture is where its rectangle says, by what its kind draws
// there: a button's lit and shaded edges, the white inside of edit boxes, lists and
// marks, the scroll bar's arrow buttons, the icon's own colours.
void ExpectControlsWhereTheirRectanglesSay(const Shot& shot) {
    const int defaultLook = [&] {
        for (const auto& c : shot.state.controls)
            if (c.focused && (c.kind == ControlKind::PushButton || c.kind == ControlKind::DefaultPushButton)) return c.id;
        return shot.state.defaultId;
    }();
    for (const ControlState& c : shot.state.controls) {
        const RECT r = platform::ControlPictureRect(shot.layout, c);
        const std::string what = platform::ToUtf8(shot.state.caption) + " control " + std::to_string(c.id) + " \"" +
                                 platform::ToUtf8(c.text) + "\"";
        switch (c.kind) {
            case ControlKind::PushButton:
            case ControlKind::DefaultPushButton:
                EXPECT_PIXEL(shot, r.left, r.top, c.id == defaultLook ? kBlack : kWhite, what + " top left");
                EXPECT_PIXEL(shot, r.right - 1, r.bottom - 1, kBlack, what + " bottom right");
                EXPECT_PIXEL(shot, r.left - 1, r.top - 1, kFace, what + " outside");
                break;
            case ControlKind::Edit:
                EXPECT_PIXEL(shot, r.left, r.top, Rgb({128, 128, 128}), what + " sunken edge");
                EXPECT_PIXEL(shot, r.right - 3, r.bottom - 3, c.enabled ? kWhite : kFace, what + " inside");
                break;
            case ControlKind::ComboBox:
                EXPECT_EQ(r.bottom - r.top, shot.layout.baseY + 8) << what << ": the closed field's height";
                EXPECT_PIXEL(shot, r.left + 2, r.bottom - 3, c.enabled ? kWhite : kFace, what + " field");
                EXPECT_PIXEL(shot, r.right - 3, r.bottom - 3, kBlack, what + " drop button's shade");
                break;
            case ControlKind::CheckBox: {
                const POINT m = MarkOrigin(r);
                EXPECT_PIXEL(shot, m.x, m.y, Rgb({128, 128, 128}), what + " box edge");
                EXPECT_PIXEL(shot, m.x + 3, m.y + 5, c.checked ? kBlack : kWhite, what + " mark");
                break;
            }
            case ControlKind::RadioButton: {
                const POINT m = MarkOrigin(r);
                EXPECT_PIXEL(shot, m.x + 5, m.y + 5, c.checked ? (c.enabled ? kBlack : Rgb({128, 128, 128}))
                                                               : (c.enabled ? kWhite : kFace),
                             what + " mark");
                EXPECT_PIXEL(shot, m.x + 4, m.y, Rgb({128, 128, 128}), what + " ring");
                break;
            }
            case ControlKind::ScrollBar:
                EXPECT_PIXEL(shot, r.left, r.top, kWhite, what + " arrow button");
                EXPECT_PIXEL(shot, r.right - 1, r.bottom - 1, kBlack, what + " arrow button");
                break;
            case ControlKind::Icon: {
                int coloured = 0;
                for (int y = r.top; y < r.bottom; ++y)
                    for (int x = r.left; x < r.right; ++x) coloured += !(shot.At(x, y) == kFace);
                EXPECT_GT(coloured, 100) << what << ": the icon's picture";
                break;
            }
            default:
                break;
        }
    }
}

TEST_F(DialogPicture, TheFourDialogsAreRealPngsWithEveryControlWhereItsRectangleSays) {
    for (const char* which : {"source", "format", "controls", "setup"}) {
        SCOPED_TRACE(which);
        Shot shot;
        Show(which, {Snap(shot)});
        ASSERT_TRUE(shot.saved) << shot.error;
        ASSERT_EQ(shot.picture.width, static_cast<uint32_t>(shot.layout.width));
        ASSERT_EQ(shot.picture.height, static_cast<uint32_t>(shot.layout.height));
        // An 8-point sans serif on a 96-dpi screen: base units near the template font's 6 x 13.
        EXPECT_GE(shot.layout.baseX, 5);
        EXPECT_LE(shot.layout.baseX, 8);
        EXPECT_GE(shot.layout.baseY, 12);
        EXPECT_LE(shot.layout.baseY, 15);
        // Dialog units to pixels: x * baseX / 4 and y * baseY / 8, from the client area's corner.
        for (const ControlState& c : shot.state.controls) {
            const RECT r = platform::ControlPictureRect(shot.layout, c);
            EXPECT_EQ(r.left, shot.layout.client.x + std::lround(c.rect.left * shot.layout.baseX / 4.0)) << c.id;
            EXPECT_EQ(r.top, shot.layout.client.y + std::lround(c.rect.top * shot.layout.baseY / 8.0)) << c.id;
            if (c.kind != ControlKind::Icon && c.kind != ControlKind::ComboBox) {
                EXPECT_EQ(r.bottom - r.top, std::lround((c.rect.bottom - c.rect.top) * shot.layout.baseY / 8.0)) << c.id;
            }
        }
        EXPECT_EQ(shot.layout.clientWidth,
                  std::lround((shot.state.rect.right - shot.state.rect.left) * shot.layout.baseX / 4.0));
        EXPECT_PIXEL(shot, shot.layout.caption.left + 1, shot.layout.caption.top + 1, kNavy, "caption bar");
        EXPECT_PIXEL(shot, shot.layout.width - 1, shot.layout.height - 1, kBlack, "frame");
        ExpectControlsWhereTheirRectanglesSay(shot);
    }
}

// The picture holds what the dialog manager holds: a radio button and a check box
// clicked, a control disabled behind the user's back, the focus moved into an edit box
// (whose text the dialog manager then selects).
TEST_F(DialogPicture, AChangedStateShowsInThePixels) {
    Shot before, after;
    Show("source", {Snap(before), UserInput::ClickOn(1202), Snap(after)});
    auto markCentre = [](const Shot& s, int id) {
        const POINT m = MarkOrigin(s.Rect(id));
        return s.At(m.x + 5, m.y + 5);
    };
    EXPECT_EQ(markCentre(before, 1201), kBlack);
    EXPECT_EQ(markCentre(before, 1202), kWhite);
    EXPECT_EQ(markCentre(after, 1201), kWhite);
    EXPECT_EQ(markCentre(after, 1202), kBlack);
    // The MPEG connector is disabled on this unit: its mark's inside is the face colour.
    EXPECT_EQ(markCentre(before, 1203), kFace);

    Shot unchecked, checked, disabled;
    Show("setup", {Snap(unchecked), UserInput::ClickOn(1010), Snap(checked),
                   UserInput::Run([](HWND d) { EnableWindow(GetDlgItem(d, 1001), FALSE); }), Snap(disabled)});
    const POINT m = MarkOrigin(unchecked.Rect(1010));
    EXPECT_EQ(unchecked.At(m.x + 3, m.y + 5), kWhite);
    EXPECT_EQ(checked.At(m.x + 3, m.y + 5), kBlack);
    const RECT combo = disabled.Rect(1001);
    EXPECT_EQ(checked.At(combo.left + 2, combo.bottom - 3), kWhite);
    EXPECT_EQ(disabled.At(combo.left + 2, combo.bottom - 3), kFace);

    // Focused by a click, an edit box shows its caret; with its text selected, the selection.
    Shot clicked, selected;
    Show("controls", {UserInput::FocusOn(1313), Snap(clicked),
                      UserInput::Run([](HWND d) { SendMessageW(GetDlgItem(d, 1313), EM_SETSEL, 0, -1); }),
                      Snap(selected)});
    auto navyPixels = [](const Shot& s, int id) {
        const RECT r = s.Rect(id);
        int count = 0;
        for (int y = r.top; y < r.bottom; ++y)
            for (int x = r.left; x < r.right; ++x) count += s.At(x, y) == kNavy;
        return count;
    };
    ASSERT_NE(selected.state.Control(1313), nullptr);
    EXPECT_TRUE(selected.state.Control(1313)->focused);
    EXPECT_EQ(navyPixels(clicked, 1313), 0);
    EXPECT_GT(navyPixels(selected, 1313), 20);
    EXPECT_EQ(navyPixels(selected, 1311), 0) << "only the focused edit box shows a selection";
}

// Message boxes are drawn by the same renderer: caption, icon, text and buttons.
TEST_F(DialogPicture, AMessageBoxIsDrawnWithItsIconTextAndDefaultButton) {
    Shot shot;
    auto user = std::make_shared<platform::ScriptedFrontEnd>(std::vector<UserInput>{Snap(shot), UserInput::ClickOn(IDNO)});
    platform::SetThreadDialogFrontEnd(user);
    platform::SetMessageBoxEcho(false);
    EXPECT_EQ(MessageBoxW(nullptr, u"Replace the stored settings with the ones of the file?", u"Settings",
                          MB_YESNO | MB_ICONEXCLAMATION | MB_DEFBUTTON2),
              IDNO);
    platform::SetThreadDialogFrontEnd(nullptr);
    ASSERT_TRUE(shot.saved) << shot.error;
    EXPECT_TRUE(shot.state.messageBox);
    ExpectControlsWhereTheirRectanglesSay(shot);

    const ControlState* icon = nullptr;
    const ControlState* text = nullptr;
    for (const auto& c : shot.state.controls) {
        if (c.kind == ControlKind::Icon) icon = &c;
        if (c.kind == ControlKind::Text) text = &c;
    }
    ASSERT_NE(icon, nullptr);
    ASSERT_NE(text, nullptr);
    const RECT i = platform::ControlPictureRect(shot.layout, *icon);
    EXPECT_EQ(shot.At(i.left + 9, i.top + 26), Rgb({255, 255, 0})) << "the exclamation icon's yellow";
    const RECT t = platform::ControlPictureRect(shot.layout, *text);
    int ink = 0;
    for (int y = t.top; y < t.bottom; ++y)
        for (int x = t.left; x < t.right; ++x) ink += shot.At(x, y).r < 64;
    EXPECT_GT(ink, 100) << "the text";
    // No, the second button, is the default: it has the black frame, Yes has not.
    EXPECT_EQ(shot.At(shot.Rect(IDNO).left, shot.Rect(IDNO).top), kBlack);
    EXPECT_EQ(shot.At(shot.Rect(IDYES).left, shot.Rect(IDYES).top), kWhite);
}

// Any state is drawn without harm, even one the dialog manager would not hold: a range
// over the whole of int, a selection past the text, controls outside the dialog or of no
// size, an icon that cannot be found, a class the renderer does not know.
TEST_F(DialogPicture, StatesTheDialogManagerWouldNotHoldAreDrawnWithoutHarm) {
    DialogState dialog;
    dialog.window = reinterpret_cast<HWND>(1);
    dialog.caption = u"Odd";
    dialog.style = WS_POPUP | WS_CAPTION | WS_SYSMENU | DS_MODALFRAME;
    dialog.rect = {0, 0, 120, 80};
    dialog.pointSize = 8;
    auto add = [&](ControlKind kind, RECT rect, std::function<void(ControlState&)> set = {}) {
        ControlState c;
        c.kind = kind;
        c.rect = rect;
        c.id = static_cast<int>(dialog.controls.size()) + 100;
        c.text = u"&&Text && more &";
        if (set) set(c);
        dialog.controls.push_back(c);
    };
    add(ControlKind::ScrollBar, {4, 4, 60, 14}, [](ControlState& c) {
        c.scrollMin = INT32_MIN;
        c.scrollMax = INT32_MAX;
        c.scrollPos = INT32_MAX;
        c.focused = true;
    });
    add(ControlKind::ScrollBar, {4, 16, 4, 30}, [](ControlState& c) { c.style = SBS_VERT; });
    add(ControlKind::Edit, {4, 32, 60, 44}, [](ControlState& c) {
        c.focused = true;
        c.selStart = 40;
        c.selEnd = -3;
        c.style = WS_BORDER | ES_PASSWORD | ES_RIGHT;
    });
    add(ControlKind::CheckBox, {100, 70, 400, 300}, [](ControlState& c) { c.checked = BST_INDETERMINATE; });
    add(ControlKind::RadioButton, {-50, -50, -10, -10});
    add(ControlKind::ListBox, {64, 4, 116, 40}, [](ControlState& c) {
        c.items.assign(50, u"entry");
        c.selection = 49;
        c.focused = true;
    });
    add(ControlKind::ComboBox, {64, 44, 116, 100}, [](ControlState& c) { c.selection = 7; });
    add(ControlKind::Icon, {4, 50, 22, 70}, [](ControlState& c) { c.iconId = 999; });
    add(ControlKind::Text, {30, 50, 40, 60}, [](ControlState& c) { c.text = std::u16string(500, u'x') + u" y\n\nz"; });
    add(ControlKind::Other, {40, 60, 60, 70});

    const fs::path file = dir_ / "odd.png";
    std::string error;
    ASSERT_TRUE(platform::SaveDialogPicture(dialog, file.string(), &error)) << error;
    const testmedia::Picture picture = testmedia::ReadPng(file);
    const auto layout = platform::LayOutDialogPicture(dialog);
    EXPECT_EQ(picture.width, static_cast<uint32_t>(layout.width));
    EXPECT_EQ(picture.height, static_cast<uint32_t>(layout.height));

    // A dialog of a negative size, or of a size no picture takes, is refused with the reason.
    for (RECT rect : {RECT{0, 0, -20, 10}, RECT{0, 0, 30000, 30000}}) {
        dialog.rect = rect;
        error.clear();
        EXPECT_FALSE(platform::SaveDialogPicture(dialog, (dir_ / "none.png").string(), &error));
        EXPECT_NE(error.find("cannot be drawn"), std::string::npos) << error;
    }
    EXPECT_FALSE(fs::exists(dir_ / "none.png"));
}

TEST_F(DialogPicture, AFileThatCannotBeWrittenIsAnErrorAndTheDialogStillRuns) {
    auto user = std::make_shared<platform::ScriptedFrontEnd>(std::vector<UserInput>{UserInput::ClickOn(IDOK)});
    auto camera = std::make_shared<platform::PictureFrontEnd>((dir_ / "missing" / "x.png").string(), user);
    platform::SetThreadDialogFrontEnd(camera);
    HDRVR channel = vctest::OpenChannel(VIDEO_EXTERNALIN);
    ASSERT_NE(channel, nullptr);
    EXPECT_EQ(SendDriverMessage(channel, DVM_DIALOG, 0, 0), DV_ERR_OK);
    CloseDriver(channel, 0, 0);
    platform::SetThreadDialogFrontEnd(nullptr);
    EXPECT_FALSE(camera->Taken());
    EXPECT_NE(camera->Error().find("missing/x.png: cannot create"), std::string::npos) << camera->Error();
    ASSERT_EQ(user->Records().size(), 1u);
    EXPECT_EQ(user->Records().front().result, IDOK);

    std::string error;
    EXPECT_FALSE(platform::SaveDialogPicture(DialogState{}, (dir_ / "none.png").string(), &error));
    EXPECT_FALSE(error.empty());
    EXPECT_FALSE(fs::exists(dir_ / "none.png"));
}

}  // namespace
