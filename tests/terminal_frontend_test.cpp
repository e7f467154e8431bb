// The terminal front end on a pseudo-terminal: the driver's dialogs opened through
// DVM_DIALOG (and DRV_CONFIGURE) on a dialog thread, keys written to the terminal, the
// screen read back through a terminal emulator, and the driver's settings checked afterwards.
// Every wait is bounded; a wait that runs out fails with the screen as it was.
#include <gtest/gtest.h>

#include <poll.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <clocale>
#include <cstring>
#include <cwctype>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/frontend.h"
#include "frontends/terminal_frontend.h"
#include "support/machine_support.h"
#include "support/vt_screen.h"
#include "win/windows.h"

namespace {

using namespace std::chrono_literals;

constexpr const char16_t* kUserKey = u"Software\\Microsoft\\Multimedia\\Video Capture\\zelcap";

std::optional<DWORD> UserValue(const std::u16string& name) {
    HKEY key = nullptr;
    if (RegOpenKeyExW(HKEY_CURRENT_USER, kUserKey, 0, KEY_READ, &key) != ERROR_SUCCESS) return std::nullopt;
    DWORD type = 0, value = 0, size = sizeof value;
    const LONG status = RegQueryValueExW(key, name.c_str(), nullptr, &type, reinterpret_cast<LPBYTE>(&value), &size);
    RegCloseKey(key);
    if (status != ERROR_SUCCESS || type != REG_DWORD) return std::nullopt;
    return value;
}

class TerminalDialog : public ::testing::Test {
protected:
    virtual hw::HardwareDescription Hardware() const { return {}; }

    void SetUp() override {
        std::setlocale(LC_CTYPE, "C.UTF-8");
        vctest::ProvisionOptions machine;
        machine.hardware = Hardware();
        vctest::ProvisionTestMachine(machine);
        kernel_ = vctest::KernelControl();
        ASSERT_NE(kernel_, nullptr);
    }

    void TearDown() override {
        if (dialog_.joinable()) {
            // A test that failed midway: cancel the dialog so that its thread ends.
            Keys("\x1b");
            WaitFor([&] { return done_.load(); }, "the dialog to end after Esc");
            if (!done_) dialog_.detach();
            else dialog_.join();
        }
        if (channel_ != nullptr) CloseDriver(channel_, 0, 0);
        if (master_ >= 0) close(master_);
        if (slave_ >= 0) close(slave_);
    }

    // A pseudo-terminal of the given size with the front end on it.
    void Terminal(int rows, int cols) {
        winsize size{};
        size.ws_row = static_cast<unsigned short>(rows);
        size.ws_col = static_cast<unsigned short>(cols);
        ASSERT_EQ(openpty(&master_, &slave_, nullptr, nullptr, &size), 0);
        ASSERT_EQ(tcgetattr(slave_, &before_), 0);
        screen_ = std::make_unique<vctest::VtScreen>(rows, cols);
        platform::TerminalOptions options;
        options.input = slave_;
        options.output = slave_;
        options.terminalType = "xterm";
        frontEnd_ = std::make_shared<platform::TerminalFrontEnd>(options);
    }

    // Runs `show` (which shows a dialog or message box) on a thread of its own, with the
    // terminal as its user.
    void Run(std::function<LRESULT()> show) {
        dialog_ = std::thread([this, show = std::move(show)] {
            platform::SetThreadDialogFrontEnd(frontEnd_);
            answer_ = show();
            platform::SetThreadDialogFrontEnd(nullptr);
            done_ = true;
        });
    }

    // Opens the channel's dialog on a terminal of the given size.
    void Open(DWORD channelFlags, int rows = 24, int cols = 80) {
        channel_ = vctest::OpenChannel(channelFlags);
        ASSERT_NE(channel_, nullptr);
        Terminal(rows, cols);
        Run([this] { return SendDriverMessage(channel_, DVM_DIALOG, 0, 0); });
    }

    void Keys(std::string_view keys) {
        ASSERT_EQ(write(master_, keys.data(), keys.size()), static_cast<ssize_t>(keys.size()));
    }

    // Reads what the program draws until the condition holds, for at most 10 seconds.
    bool WaitFor(const std::function<bool()>& condition, const std::string& what) {
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        for (;;) {
            Drain(0);
            if (condition()) return true;
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left <= 0ms) break;
            Drain(static_cast<int>(std::min<long>(left.count(), 50)));
        }
        ADD_FAILURE() << "waited in vain for " << what << "; the screen:\n" << screen_->Text();
        return false;
    }

    bool WaitForText(const std::string& text) {
        return WaitFor([&] { return screen_->Contains(text); }, "\"" + text + "\"");
    }

    // Sends the key and waits until the focus shows on another control: cells in reverse
    // video, none of them where it was (a half-drawn screen does not count).
    bool KeyMovingFocus(std::string_view key) {
        const auto before = screen_->ReverseCells();
        Keys(key);
        return WaitFor([&] {
            const auto now = screen_->ReverseCells();
            if (now.empty()) return false;
            for (const auto& cell : now)
                if (before.contains(cell)) return false;
            return true;
        }, "the focus to move");
    }

    // The dialog ends, and the terminal is as it was before.
    void ExpectEndedAndRestored() {
        ASSERT_TRUE(WaitFor([&] { return done_.load(); }, "the dialog to end"));
        dialog_.join();
        Drain(0);
        EXPECT_FALSE(screen_->AlternateScreen()) << "the screen the terminal had is back";
        termios after{};
        ASSERT_EQ(tcgetattr(slave_, &after), 0);
        EXPECT_EQ(after.c_lflag, before_.c_lflag);
        EXPECT_EQ(after.c_iflag, before_.c_iflag);
        EXPECT_EQ(after.c_oflag, before_.c_oflag);
        EXPECT_TRUE(frontEnd_->Error().empty()) << frontEnd_->Error();
    }

    // The row of the label, and the text of that row.
    std::string RowOf(const std::string& label) const {
        const auto at = screen_->Find(label);
        return at ? screen_->Row(at->first) : std::string();
    }

    vctest::VtScreen& Screen() { return *screen_; }
    // The screen's text as one line, as a message wrapped over several rows reads.
    std::string Flat() const {
        std::string flat;
        for (int r = 0; r < screen_->Rows(); ++r) {
            const std::string row = screen_->Row(r);
            if (row.empty()) continue;
            if (!flat.empty()) flat += ' ';
            flat += row.substr(row.find_first_not_of(' '));
        }
        return flat;
    }
    const ZELCAP_TEST_CONTROL* kernel_ = nullptr;
    std::atomic<LRESULT> answer_{-1};

    void Drain(int milliseconds) {
        pollfd fd{master_, POLLIN, 0};
        if (poll(&fd, 1, milliseconds) <= 0) return;
        char buffer[4096];
        for (;;) {
            const ssize_t n = read(master_, buffer, sizeof buffer);
            if (n <= 0) return;
            screen_->Feed(std::string_view(buffer, static_cast<size_t>(n)));
            if (poll(&fd, 1, 0) <= 0) return;
        }
    }

    HDRVR channel_ = nullptr;
    std::shared_ptr<platform::TerminalFrontEnd> frontEnd_;
    int master_ = -1, slave_ = -1;
    termios before_{};
    std::unique_ptr<vctest::VtScreen> screen_;
    std::thread dialog_;
    std::atomic<bool> done_{false};

protected:
    // Tabs until the brightness box (on the row of its label, showing `value`) has the focus.
    void TabToBrightness(const std::string& value) {
        ASSERT_TRUE(WaitForText("Brightness"));
        ASSERT_TRUE(WaitFor([&] { return !Screen().ReverseCells().empty(); }, "the focus"));
        const auto label = Screen().Find("Brightness");
        const auto box = Screen().Find(value);
        ASSERT_TRUE(box && box->first == label->first) << Screen().Text();
        for (int tabs = 0; tabs < 10 && !Screen().Reverse(box->first, box->second); ++tabs)
            ASSERT_TRUE(KeyMovingFocus("\t"));
        ASSERT_TRUE(Screen().Reverse(box->first, box->second)) << "the brightness box has the focus";
    }
};

// The Video Controls dialog used from the keyboard: a typed value out of range is shown
// clamped once the box loses the focus, and Enter keeps it in the driver.
TEST_F(TerminalDialog, TypedBrightnessIsClampedShownAndKeptByEnter) {
    Open(VIDEO_EXTERNALOUT);
    ASSERT_TRUE(WaitForText("Video Controls"));
    TabToBrightness("128");
    Keys("300");
    ASSERT_TRUE(WaitFor([&] { return RowOf("Brightness").find("300") != std::string::npos; }, "300 in the box"));
    Keys("\t");
    ASSERT_TRUE(WaitFor([&] { return RowOf("Brightness").find("255") != std::string::npos; }, "255 in the box"));
    Keys("\r");
    ExpectEndedAndRestored();
    EXPECT_EQ(answer_.load(), LRESULT(DV_ERR_OK));
    ZELCAP_STATE state{};
    kernel_->GetState(&state);
    EXPECT_EQ(state.display.brightness, 255u);
    EXPECT_EQ(UserValue(u"Brightness"), std::optional<DWORD>(255));
}

// Esc is Cancel: what the user previewed is taken back and nothing is stored.
TEST_F(TerminalDialog, EscCancelsAndChangesNothing) {
    Open(VIDEO_EXTERNALOUT);
    TabToBrightness("128");
    Keys("40\t");
    ASSERT_TRUE(WaitFor([&] {
        ZELCAP_STATE state{};
        kernel_->GetState(&state);
        return state.display.brightness == 40u;
    }, "the preview of 40"));
    Keys("\x1b");
    ExpectEndedAndRestored();
    ZELCAP_STATE state{};
    kernel_->GetState(&state);
    EXPECT_EQ(state.display.brightness, 128u);
    EXPECT_EQ(UserValue(u"Brightness"), std::nullopt);
}

// Alt+letter and the bare letter both choose by mnemonic, the marks follow, and the
// choice reaches the driver on Enter (the default button).
TEST_F(TerminalDialog, MnemonicsChooseRadioButtons) {
    Open(VIDEO_EXTERNALIN);
    ASSERT_TRUE(WaitForText("Video Source"));
    Keys("\x1bs");  // Alt+S
    ASSERT_TRUE(WaitForText("(*) S-Video"));
    Keys("p");
    ASSERT_TRUE(WaitFor([&] { return Screen().Contains("(*) PAL") && Screen().Contains("( ) NTSC"); }, "PAL chosen"));
    Keys("\r");
    ExpectEndedAndRestored();
    EXPECT_EQ(UserValue(u"Connector"), std::optional<DWORD>(2));
    EXPECT_EQ(UserValue(u"VideoStd"), std::optional<DWORD>(1));
}

// A click where the terminal reports it (xterm's SGR mouse report) presses the button
// under it; a disabled button is drawn as disabled and takes no click.
TEST_F(TerminalDialog, ClicksPressTheControlUnderThem) {
    Open(VIDEO_EXTERNALIN);
    ASSERT_TRUE(WaitForText("SECAM"));
    const auto mpeg = Screen().Find("MPEG");
    ASSERT_TRUE(mpeg);
    const auto secam = Screen().Find("SECAM");
    ASSERT_TRUE(secam);
    EXPECT_NE(Screen().Foreground(mpeg->first, mpeg->second), Screen().Foreground(secam->first, secam->second))
        << "the MPEG button, never usable, is drawn in the colour of disabled controls";
    auto click = [&](std::pair<int, int> at) {
        Keys("\x1b[<0;" + std::to_string(at.second + 1) + ";" + std::to_string(at.first + 1) + "M");
        Keys("\x1b[<0;" + std::to_string(at.second + 1) + ";" + std::to_string(at.first + 1) + "m");
    };
    click(*mpeg);
    click(*Screen().Find("SECAM"));
    ASSERT_TRUE(WaitForText("(*) SECAM"));
    EXPECT_FALSE(Screen().Contains("(*) MPEG"));
    click(*Screen().Find("Cancel"));
    ExpectEndedAndRestored();
    EXPECT_EQ(UserValue(u"VideoStd"), std::nullopt);
}

// A terminal too small for the dialog says so and the dialog waits; once the terminal
// is large enough the dialog appears, and Esc cancels it.
TEST_F(TerminalDialog, TooSmallTerminalSaysSoAndWaitsForALargerOne) {
    Open(VIDEO_EXTERNALOUT, 10, 30);
    ASSERT_TRUE(WaitFor([&] { return Flat().find("too small for \"Video Controls\": it needs 70 x 20, this one is 30 x 10") !=
                                     std::string::npos; },
                        "the message"));
    Keys("\t300");  // nothing to act on while nothing can be seen
    winsize size{};
    size.ws_row = 24;
    size.ws_col = 80;
    ASSERT_EQ(ioctl(slave_, TIOCSWINSZ, &size), 0);
    Screen().Resize(24, 80);
    ASSERT_TRUE(WaitForText("Brightness"));
    EXPECT_FALSE(Screen().Contains("300"));
    Keys("\x1b");
    ExpectEndedAndRestored();
    ZELCAP_STATE state{};
    kernel_->GetState(&state);
    EXPECT_EQ(state.display.brightness, 128u);
}

// The drop-down list opens (F4), its entries show, Down and Enter pick one, and the
// pick reaches the driver as a script's pick would.
TEST_F(TerminalDialog, DropDownListOpensAndPicks) {
    channel_ = vctest::OpenChannel(VIDEO_IN);
    ASSERT_NE(channel_, nullptr);
    auto look = std::make_shared<platform::ScriptedFrontEnd>(std::vector{platform::UserInput::ClickOn(IDCANCEL)});
    platform::SetThreadDialogFrontEnd(look);
    SendDriverMessage(channel_, DVM_DIALOG, 0, 0);
    platform::SetThreadDialogFrontEnd(nullptr);
    const auto looked = look->Records();
    ASSERT_EQ(looked.size(), 1u);
    const platform::ControlState* formats = looked[0].shown.Control(1113);
    ASSERT_NE(formats, nullptr);
    ASSERT_GE(formats->items.size(), 2u);
    ASSERT_EQ(formats->selection, 0);
    const std::string first = platform::ToUtf8(formats->items[0]), second = platform::ToUtf8(formats->items[1]);

    Terminal(24, 80);
    Run([this] { return SendDriverMessage(channel_, DVM_DIALOG, 0, 0); });
    ASSERT_TRUE(WaitForText("Image Format"));
    EXPECT_FALSE(Screen().Contains(second)) << "closed, the list shows its choice only";
    Keys("\x1bi");    // Alt+I: the label's letter takes the focus to the list
    Keys("\x1bOS");   // F4
    ASSERT_TRUE(WaitForText(second));
    Keys("\x1bOB\r");  // Down, Enter
    ASSERT_TRUE(WaitFor([&] { return !Screen().Contains(first) && Screen().Contains(second); }, "the pick"));
    Keys("\r");
    ExpectEndedAndRestored();

    auto again = std::make_shared<platform::ScriptedFrontEnd>(std::vector{platform::UserInput::ClickOn(IDCANCEL)});
    platform::SetThreadDialogFrontEnd(again);
    SendDriverMessage(channel_, DVM_DIALOG, 0, 0);
    platform::SetThreadDialogFrontEnd(nullptr);
    const auto records = again->Records();
    ASSERT_EQ(records.size(), 1u);
    ASSERT_NE(records[0].shown.Control(1113), nullptr);
    EXPECT_EQ(records[0].shown.Control(1113)->selection, 1);
}

// A message box is drawn the same way, with its icon, text and buttons; its buttons'
// letters answer it.
TEST_F(TerminalDialog, MessageBoxesShowAndAnswerByLetter) {
    platform::SetMessageBoxEcho(false);
    Terminal(24, 80);
    Run([] { return LRESULT(MessageBoxW(nullptr, u"Replace the settings file?", u"Save settings", MB_YESNO | MB_ICONQUESTION)); });
    ASSERT_TRUE(WaitFor([&] {
        for (const char* part : {"Save settings", "(?)", "Replace the settings file?", "Yes", "No"})
            if (!Screen().Contains(part)) return false;
        return true;
    }, "the caption, icon, text and buttons"));
    const std::string buttons = RowOf("Yes");
    EXPECT_LT(buttons.find('<'), buttons.find("Yes")) << "Yes is the default button";
    EXPECT_NE(buttons.find("No"), std::string::npos);
    Keys("n");
    ExpectEndedAndRestored();
    EXPECT_EQ(answer_.load(), LRESULT(IDNO));
}

// A scroll bar with the focus takes the arrows by a line and Page Down by a page, and its
// value shows in the box beside it and the thumb moves along.
TEST_F(TerminalDialog, KeysMoveTheFocusedScrollBar) {
    Open(VIDEO_EXTERNALOUT);
    ASSERT_TRUE(WaitForText("Hue:"));
    ASSERT_TRUE(WaitFor([&] { return !Screen().ReverseCells().empty(); }, "the focus"));
    const auto label = Screen().Find("Hue: <");
    ASSERT_TRUE(label);
    const int row = label->first, arrow = label->second + 5;
    for (int tabs = 0; tabs < 10 && !Screen().Reverse(row, arrow); ++tabs) ASSERT_TRUE(KeyMovingFocus("\t"));
    ASSERT_TRUE(Screen().Reverse(row, arrow)) << "the hue scroll bar has the focus";
    const std::string before = RowOf("Hue:");
    auto hueIs = [&](const char* value) {
        return WaitFor([&] { return RowOf("Hue:").find(std::string("> ") + value + " ") != std::string::npos; }, std::string("hue ") + value);
    };
    Keys("\x1bOC");  // Right
    ASSERT_TRUE(hueIs("1"));
    Keys("\x1b[6~");  // Page Down
    ASSERT_TRUE(hueIs("11"));
    EXPECT_NE(RowOf("Hue:"), before) << "the thumb moved";
    Keys("\x1bOD");  // Left
    ASSERT_TRUE(hueIs("10"));
    Keys("\r");
    ExpectEndedAndRestored();
    ZELCAP_STATE state{};
    kernel_->GetState(&state);
    EXPECT_EQ(state.display.hue, 10);
}

// ---- every text of every dialog, whole ----

// A control as the dialog template in the driver's resources gives it.
struct TemplateItem {
    bool button = false, groupBox = false, staticText = false, noPrefix = false;
    std::u16string text;  // empty when the template gives none (or an icon's ordinal)
    int id = 0;
    RECT rect{};
};

struct TemplateDialog {
    std::u16string caption;
    std::vector<TemplateItem> items;
};

// Reads a dialog template (its standard form, not the extended one) from the driver.
TemplateDialog ReadTemplate(int resource) {
    TemplateDialog dialog;
    HMODULE module = LoadLibraryW(platform::FromUtf8(vctest::DriverLibraryPath().string()).c_str());
    HRSRC found = module != nullptr ? FindResourceW(module, MAKEINTRESOURCEW(resource), RT_DIALOG) : nullptr;
    const auto* bytes = found != nullptr ? static_cast<const BYTE*>(LockResource(LoadResource(module, found))) : nullptr;
    const size_t size = found != nullptr ? SizeofResource(module, found) : 0;
    EXPECT_NE(bytes, nullptr) << "dialog resource " << resource;
    if (bytes == nullptr) return dialog;
    size_t at = 0;
    auto word = [&]() -> WORD {
        WORD w = 0;
        if (at + 2 <= size) std::memcpy(&w, bytes + at, 2);
        at += 2;
        return w;
    };
    auto dword = [&]() -> DWORD {
        const DWORD low = word();
        return low | (DWORD{word()} << 16);
    };
    // A string, or an ordinal (answered as 0xFFFF and the ordinal).
    auto name = [&]() -> std::u16string {
        std::u16string text;
        const WORD first = word();
        if (first == 0xFFFF) return {0xFFFF, static_cast<char16_t>(word())};
        for (WORD c = first; c != 0; c = word()) text.push_back(static_cast<char16_t>(c));
        return text;
    };
    const DWORD style = dword();
    EXPECT_NE(style >> 16, 0xFFFFu) << "a template in the standard form";
    dword();
    const WORD count = word();
    for (int i = 0; i < 4; ++i) word();
    name();
    name();
    dialog.caption = name();
    if ((style & DS_SETFONT) != 0) {
        word();
        name();
    }
    for (WORD i = 0; i < count && at < size; ++i) {
        at = (at + 3) & ~size_t{3};
        TemplateItem item;
        const DWORD itemStyle = dword();
        dword();
        const auto x = static_cast<short>(word()), y = static_cast<short>(word());
        const auto cx = static_cast<short>(word()), cy = static_cast<short>(word());
        item.rect = {x, y, x + cx, y + cy};
        item.id = static_cast<short>(word());
        const std::u16string windowClass = name();
        const std::u16string title = name();
        // A predefined class by its ordinal or by its name.
        auto is = [&](char16_t ordinal, std::u16string_view className) {
            if (windowClass == std::u16string{0xFFFF, ordinal}) return true;
            if (windowClass.size() != className.size()) return false;
            for (size_t k = 0; k < className.size(); ++k)
                if (std::towlower(windowClass[k]) != std::towlower(className[k])) return false;
            return true;
        };
        item.button = is(0x80, u"Button");
        item.staticText = is(0x82, u"Static");
        // A drop-down list's rectangle holds its open list; closed, it is one line.
        if (is(0x85, u"ComboBox")) item.rect.bottom = std::min<LONG>(item.rect.bottom, y + 12);
        item.groupBox = item.button && (itemStyle & BS_TYPEMASK) == BS_GROUPBOX;
        item.noPrefix = item.staticText && (itemStyle & SS_NOPREFIX) != 0;
        if (title.empty() || title[0] != 0xFFFF) item.text = title;
        at += word();
        dialog.items.push_back(item);
    }
    return dialog;
}

// The text a control shows: its '&' markers gone, and the blanks around it.
std::string Shown(const std::u16string& text, bool prefixes) {
    std::u16string out;
    for (size_t i = 0; i < text.size(); ++i) {
        if (prefixes && text[i] == u'&' && i + 1 < text.size()) ++i;
        out.push_back(text[i]);
    }
    const size_t first = out.find_first_not_of(u' '), last = out.find_last_not_of(u' ');
    return first == std::u16string::npos ? std::string() : platform::ToUtf8(out.substr(first, last + 1 - first));
}

struct WholeTextCase {
    const char* name;
    int resource;
    DWORD channel;  // 0: the device setup dialog (DRV_CONFIGURE)
    uint32_t chip;
};
void PrintTo(const WholeTextCase& c, std::ostream* os) { *os << c.name; }

class EveryTextWhole : public TerminalDialog, public ::testing::WithParamInterface<WholeTextCase> {
protected:
    hw::HardwareDescription Hardware() const override {
        hw::HardwareDescription hardware;
        hardware.chip = GetParam().chip;
        return hardware;
    }

    LRESULT Show() {
        if (channel_ != nullptr) return SendDriverMessage(channel_, DVM_DIALOG, 0, 0);
        HDRVR driver = OpenDriver(u"msvideo", nullptr, 0);
        const LRESULT result = SendDriverMessage(driver, DRV_CONFIGURE, 0, 0);
        CloseDriver(driver, 0, 0);
        return result;
    }

    // How often the text shows on the screen (occurrences that do not overlap).
    int Occurrences(const std::string& text) {
        int found = 0;
        for (int r = 0; r < Screen().Rows(); ++r) {
            const std::string row = Screen().Row(r);
            for (size_t at = row.find(text); at != std::string::npos; at = row.find(text, at + text.size())) ++found;
        }
        return found;
    }
};

// Each control's text in the template (where the template leaves it to the dialog, the
// text it opens with) shows whole on a terminal of exactly the size the dialog asks for:
// as many times as the dialog's texts hold it. A control wholly under one before it in
// the template (a closed drop-down list being one line) is hidden by it, as the
// template's order is the z-order.
TEST_P(EveryTextWhole, AtTheSizeTheDialogAsksFor) {
    const WholeTextCase& c = GetParam();
    if (c.channel != 0) {
        channel_ = vctest::OpenChannel(c.channel);
        ASSERT_NE(channel_, nullptr);
    }
    auto look = std::make_shared<platform::ScriptedFrontEnd>(std::vector{platform::UserInput::ClickOn(IDCANCEL)});
    platform::SetThreadDialogFrontEnd(look);
    Show();
    platform::SetThreadDialogFrontEnd(nullptr);
    const auto looked = look->Records();
    ASSERT_EQ(looked.size(), 1u);
    const platform::DialogState& opened = looked[0].shown;

    const TemplateDialog dialog = ReadTemplate(c.resource);
    ASSERT_FALSE(dialog.items.empty());
    std::vector<std::string> texts = {platform::ToUtf8(dialog.caption)};
    for (size_t i = 0; i < dialog.items.size(); ++i) {
        const TemplateItem& item = dialog.items[i];
        bool hidden = false;
        for (size_t j = 0; j < i; ++j) {
            const RECT& a = dialog.items[j].rect;
            hidden = hidden || (!dialog.items[j].groupBox && item.rect.left >= a.left && item.rect.right <= a.right &&
                                item.rect.top >= a.top && item.rect.bottom <= a.bottom);
        }
        if (hidden) continue;
        std::string text = Shown(item.text, (item.button || item.staticText) && !item.noPrefix);
        if (item.text.empty() && item.id != -1 && opened.Control(item.id) != nullptr)
            text = Shown(opened.Control(item.id)->text, false);
        if (!text.empty()) texts.push_back(text);
    }
    ASSERT_GE(texts.size(), 5u);

    Terminal(8, 30);
    Run([this] { return Show(); });
    std::string needs;
    ASSERT_TRUE(WaitFor([&] {
        const std::string flat = Flat();
        const size_t at = flat.find("it needs ");
        if (at == std::string::npos || flat.find(", this one", at) == std::string::npos) return false;
        needs = flat.substr(at + 9, flat.find(", this one", at) - at - 9);
        return true;
    }, "the size the dialog asks for"));
    int cols = 0, rows = 0;
    ASSERT_EQ(std::sscanf(needs.c_str(), "%d x %d", &cols, &rows), 2) << needs;
    EXPECT_LE(cols, 80) << "the dialog fits the usual terminal";
    winsize size{};
    size.ws_row = static_cast<unsigned short>(rows);
    size.ws_col = static_cast<unsigned short>(cols);
    ASSERT_EQ(ioctl(slave_, TIOCSWINSZ, &size), 0);
    Screen().Resize(rows, cols);

    std::vector<std::string> missing;
    const bool whole = WaitFor([&] {
        missing.clear();
        for (const std::string& text : texts) {
            int wanted = 0;
            for (const std::string& other : texts) wanted += other.find(text) != std::string::npos ? 1 : 0;
            if (Occurrences(text) < wanted) missing.push_back(text);
        }
        return missing.empty();
    }, "every text whole");
    for (const std::string& text : missing) ADD_FAILURE() << "not whole on the screen: \"" << text << "\"";
    EXPECT_TRUE(whole);
    Keys("\x1b");
    ExpectEndedAndRestored();
}

INSTANTIATE_TEST_SUITE_P(Dialogs, EveryTextWhole,
                         ::testing::Values(WholeTextCase{"Source", 204, VIDEO_EXTERNALIN, 273},
                                           WholeTextCase{"FormatOlderChips", 203, VIDEO_IN, 265},
                                           WholeTextCase{"FormatNewerChips", 207, VIDEO_IN, 273},
                                           WholeTextCase{"Controls", 205, VIDEO_EXTERNALOUT, 273},
                                           WholeTextCase{"Setup", 201, 0, 273}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
