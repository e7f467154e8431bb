// The channel dialogs through DVM_DIALOG, driven by the scripted front end: Video Source
// (channel 1), Video Format (channel 4, resources 203 and 207) and Video Controls
// (channel 2). Each case reads the controls, the requests the kernel driver received
// (which records, in which order) and the user's registry values afterwards.
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "platform/dialog_frontend.h"
#include "platform/frontend.h"
#include "dialogs/dialogs.h"
#include "support/channel_fixture.h"
#include "support/machine_support.h"
#include "win/windows.h"

namespace {

using platform::UserInput;
using Script = std::vector<UserInput>;
using Stored = std::map<std::u16string, DWORD>;

// Per-user registry key under HKEY_CURRENT_USER; the tests seed stored settings into it and read
// back what a dialog's OK wrote, by value names such as Connector, Width or Brightness.
constexpr const char16_t* kUserKey = u"Software\\Microsoft\\Multimedia\\Video Capture\\zelcap";

// Gives nullopt when the key is missing, the value is absent, the query fails or the value is not
// a REG_DWORD, so callers cannot tell these cases apart.
std::optional<DWORD> UserValue(const std::u16string& name) {
    HKEY key = nullptr;
    if (RegOpenKeyExW(HKEY_CURRENT_USER, kUserKey, 0, KEY_READ, &key) != ERROR_SUCCESS) return std::nullopt;
    // size starts at four bytes, so a stored value larger than a DWORD fails the query and reads
    // as absent.
    DWORD type = 0, value = 0, size = sizeof value;
    const LONG status = RegQueryValueExW(key, name.c_str(), nullptr, &type, reinterpret_cast<LPBYTE>(&value), &size);
    // The key is closed before the status is checked, so each path out of the function after a
    // successful open releases the handle.
    RegCloseKey(key);
    if (status != ERROR_SUCCESS || type != REG_DWORD) return std::nullopt;
    return value;
}

// An empty map returns before the key is created, so a test that stores nothing leaves the key as
// StartMachine left it.
void StoreUserValues(const Stored& values) {
    if (values.empty()) return;
    HKEY key = nullptr;
    // ASSERT_EQ in a void helper only returns from this helper on failure; the calling test keeps
    // running with the failure recorded.
    ASSERT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, kUserKey, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr),
              ERROR_SUCCESS);
    // The result of each RegSetValueExW is not checked; a value that fails to write shows up later
    // as a missing or different value in the checks.
    for (const auto& [name, value] : values)
        RegSetValueExW(key, name.c_str(), 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value), sizeof value);
    RegCloseKey(key);
}

// The user's values of the given names, absent ones left out.
Stored UserValues(std::initializer_list<const char16_t*> names) {
    // UserValue's nullopt cases all drop the name, so comparing against an empty Stored asserts
    // that none of the names is stored.
    Stored values;
    for (const char16_t* name : names)
        if (auto value = UserValue(name)) values[name] = *value;
    return values;
}

// Records of one request code as sent, field by field after the size.
template <size_t N>
std::vector<std::array<int32_t, N>> Sent(const std::vector<vctest::LoggedRequest>& log, uint32_t code) {
    // Each request's input is taken as N + 1 four-byte fields with the first field skipped; for
    // display records, N = 6 means only 28-byte requests match, and bytes 4 to 27 become the six
    // fields, in the order the log holds them.
    std::vector<std::array<int32_t, N>> records;
    for (const auto& request : log) {
        // A request with the right code but another length is skipped silently, so it shows as a
        // missing record rather than as a separate failure.
        if (request.code != code || request.input.size() != 4 * (N + 1)) continue;
        std::array<int32_t, N> fields{};
        // memcpy copies into the int32 array, so the byte buffer's alignment does not matter.
        std::memcpy(fields.data(), request.input.data() + 4, 4 * N);
        records.push_back(fields);
    }
    return records;
}
using SourceRecord = std::array<int32_t, 2>;   // standard, connector
using DisplayRecord = std::array<int32_t, 6>;  // brightness, saturation, contrast, hue, filters
using FormatRecord = std::array<int32_t, 5>;   // width, height, code, table address, table size

// Everything one DVM_DIALOG call produced, filled in by ChannelDialogs::Show after the call has
// returned.
struct Shown {
    // -1 is left in place only if Show never stores the driver's answer, which it always does; the
    // default just marks an unset result.
    LRESULT answer = -1;
    platform::ScriptedFrontEnd::Record record;
    std::vector<std::string> errors;
    std::vector<vctest::LoggedRequest> log;  // what the kernel driver received meanwhile
    // Number of dialogs the front end recorded; 0 means the driver answered without showing
    // anything, and record then stays default-constructed.
    size_t dialogs = 0;

    // Control state when the dialog closed; a control that was absent yields one shared
    // default-constructed ControlState, so assertions on it compare against defaults instead of
    // failing on null.
    const platform::ControlState& Last(int id) const {
        static const platform::ControlState none;
        const auto* control = record.last.Control(id);
        return control ? *control : none;
    }
    // Same as Last, but the state captured when the dialog was first shown, which is how the tests
    // read what an opening displayed.
    const platform::ControlState& First(int id) const {
        static const platform::ControlState none;
        const auto* control = record.shown.Control(id);
        return control ? *control : none;
    }
};

// Fixture that starts a simulated machine, opens channels and runs one scripted dialog at a time
// on the test's thread.
class ChannelDialogs : public vctest::ChannelFixture {
protected:
    // Registry values are written after StartMachine and before any Open, so the channel sees them
    // as the user's stored settings.
    void Start(const hw::HardwareDescription& hardware = {}, const Stored& stored = {}) {
        vctest::ProvisionOptions options;
        options.hardware = hardware;
        StartMachine(options);
        StoreUserValues(stored);
    }
    // Clears the thread's front end first, so a front end a script step installed (the
    // nested-dialog test leaves one) cannot outlive the test.
    void TearDown() override {
        platform::SetThreadDialogFrontEnd(nullptr);
        ChannelFixture::TearDown();
    }

    // Shows the channel's dialog with the script as the user.
    Shown Show(HDRVR channel, Script script, LPARAM flags = 0, HWND parent = nullptr) {
        // Clearing the kernel log first means shown.log holds only what the hardware received
        // during this one dialog.
        kernel->ClearLog();
        // The shared_ptr kept here lets Records, Errors and Remaining be read after the thread's
        // front end has been unset.
        auto user = std::make_shared<platform::ScriptedFrontEnd>(std::move(script));
        platform::SetThreadDialogFrontEnd(user);
        Shown shown;
        // DVM_DIALOG carries the parent window in the first parameter and the flags in the second;
        // only the driver's answer comes back here, the button pressed comes from the front end's
        // record.
        shown.answer = SendDriverMessage(channel, DVM_DIALOG, reinterpret_cast<LPARAM>(parent), flags);
        // Unset right after the call, so later driver calls in the test cannot pull inputs from
        // this script.
        platform::SetThreadDialogFrontEnd(nullptr);
        const auto records = user->Records();
        shown.dialogs = records.size();
        // Only the last dialog's record is kept, while dialogs counts all of them.
        if (!records.empty()) shown.record = records.back();
        shown.errors = user->Errors();
        // Leftover script is only an error when a dialog was shown; a refused dialog legitimately
        // leaves all its inputs unused.
        if (shown.dialogs != 0) {
            EXPECT_EQ(user->Remaining(), 0u) << "the dialog ended before its script did";
        }
        // The log is read after the call returns, so it also holds the requests sent while the
        // dialog closed, such as a Cancel's restore.
        shown.log = vctest::KernelLog();
        return shown;
    }
};

// Hardware with only the chip and the screen size set, 1024 x 768 unless given; all other fields
// keep their defaults.
hw::HardwareDescription Hardware(uint32_t chip, uint32_t width = 1024, uint32_t height = 768) {
    hw::HardwareDescription hardware;
    hardware.chip = chip;
    hardware.displayWidth = width;
    hardware.displayHeight = height;
    return hardware;
}

// ---- which dialog, and when none ----

struct ChoiceCase {
    // Also used as the test's name suffix and by PrintTo.
    const char* name;
    DWORD flags;
    uint32_t chip;
    const char16_t* caption;
    int markerId;  // a control only that dialog has
};
// Makes gtest print a case by its name instead of dumping its bytes.
void PrintTo(const ChoiceCase& c, std::ostream* os) { *os << c.name; }

class DialogChoice : public ChannelDialogs, public ::testing::WithParamInterface<ChoiceCase> {};

// For every dialog kind: a query shows nothing and answers OK, and OK and Cancel both answer
// DV_ERR_OK, so only record.result tells the two buttons apart.
TEST_P(DialogChoice, QueryShowsNothingAndEveryCloseAnswersZero) {
    const ChoiceCase& c = GetParam();
    Start(Hardware(c.chip));
    HDRVR channel = Open(c.flags);
    ASSERT_NE(channel, nullptr);

    // Extra flag bits next to VIDEO_DLG_QUERY still count as a query: no dialog appears and the
    // empty script is never touched.
    const Shown query = Show(channel, {}, VIDEO_DLG_QUERY | 0x7);
    EXPECT_EQ(query.answer, DV_ERR_OK);
    EXPECT_EQ(query.dialogs, 0u);

    for (int button : {IDOK, IDCANCEL}) {
        const Shown shown = Show(channel, {UserInput::ClickOn(button)});
        EXPECT_EQ(shown.answer, DV_ERR_OK);
        ASSERT_EQ(shown.dialogs, 1u);
        // record.result is the button id the dialog ended with, so IDOK and IDCANCEL each get
        // checked.
        EXPECT_EQ(shown.record.result, button);
        EXPECT_EQ(shown.record.shown.caption, c.caption);
        EXPECT_NE(shown.record.shown.Control(c.markerId), nullptr);
        EXPECT_TRUE(shown.errors.empty());
    }
}

// dvmDialog answers DV_ERR_NONSPECIFIC when the dialog cannot be shown (the dialog box
// answers -1: here nobody answers it), where it used to report success.
TEST_P(DialogChoice, ADialogThatCannotBeShownIsAFailure) {
    // An empty script means the front end never answers the dialog, which the record shows as
    // result -1.
    const ChoiceCase& c = GetParam();
    Start(Hardware(c.chip));
    HDRVR channel = Open(c.flags);
    ASSERT_NE(channel, nullptr);
    // With zero inputs nothing is left over, so Show's remaining-script check passes even though
    // the dialog failed.
    const Shown shown = Show(channel, {});
    EXPECT_EQ(shown.answer, DV_ERR_NONSPECIFIC);
    EXPECT_EQ(shown.record.result, -1);
    // A parent that is no window.
    const Shown orphan = Show(channel, {UserInput::ClickOn(IDOK)}, 0, reinterpret_cast<HWND>(0x7FFF1234));
    // The bogus parent is rejected before any dialog is recorded, so the script's click stays
    // unused and Show skips its leftover check.
    EXPECT_EQ(orphan.answer, DV_ERR_NONSPECIFIC);
    EXPECT_EQ(orphan.dialogs, 0u);
}

// Each case pairs a channel with the caption and a control only its dialog has; in the format
// cases, chip 272 gets the dialog with the size list 1101 and chip 273 the one with button 1345.
INSTANTIATE_TEST_SUITE_P(Channels, DialogChoice,
                         ::testing::Values(ChoiceCase{"Source", VIDEO_EXTERNALIN, 273, u"Video Source", 1206},
                                           ChoiceCase{"Controls", VIDEO_EXTERNALOUT, 273, u"Video Controls", 1312},
                                           ChoiceCase{"FormatChip272", VIDEO_IN, 272, u"Video Format", 1101},
                                           ChoiceCase{"FormatChip273", VIDEO_IN, 273, u"Video Format", 1345}),
                         [](const auto& info) { return std::string(info.param.name); });

// Calls dvmDialog directly, with no machine started: channels 0, 3, 8 and 9999 answer
// DV_ERR_NOTSUPPORTED with or without the query flag.
TEST(ChannelDialogIds, OtherChannelsHaveNoDialogQueryOrNot) {
    for (DWORD_PTR channel : {DWORD_PTR(0), DWORD_PTR(3), DWORD_PTR(8), DWORD_PTR(9999)})
        for (LPARAM flags : {LPARAM(0), LPARAM(VIDEO_DLG_QUERY)}) {
            SCOPED_TRACE(testing::Message() << "channel " << channel << ", flags " << flags);
            // Cast to DWORD because dvmDialog returns a DWORD while the constant may be another
            // integer type.
            EXPECT_EQ(dvmDialog(channel, nullptr, flags), DWORD(DV_ERR_NOTSUPPORTED));
        }
}

// ---- Video Source ----

struct SourceCase {
    const char* name;
    // Only the tuner flag is set on the hardware; the tuner button 1200 is enabled exactly when it
    // is true.
    bool tuner;
    // Written to the registry before the channel opens.
    Stored stored;
    Script script;
    // The button the dialog ended with; a session end that closes it reports IDCANCEL.
    INT_PTR result;
    std::vector<SourceRecord> sent;  // standard, connector
    Stored after;                    // "Connector" and "VideoStd" afterwards
    SourceRecord board;              // what the next opening shows
    // What the next opening's Cancel sends: what the hardware held when it opened, which is
    // the board's record unless the hardware refused that or a session end left a preview.
    std::optional<SourceRecord> restored = std::nullopt;
};
void PrintTo(const SourceCase& c, std::ostream* os) { *os << c.name; }

class VideoSource : public ChannelDialogs, public ::testing::WithParamInterface<SourceCase> {};

// One script per case: every click is previewed at once, OK stores the last preview, and Cancel
// sends back what the hardware held when the dialog opened; a second opening then shows the
// board's state.
TEST_P(VideoSource, PreviewsEachClickCommitsOnOkAndRestoresOnCancel) {
    const SourceCase& c = GetParam();
    hw::HardwareDescription hardware;
    // Defaults for everything but the tuner, so each case differs only in the tuner and the stored
    // values.
    hardware.tuner = c.tuner;
    Start(hardware, c.stored);
    HDRVR channel = Open(VIDEO_EXTERNALIN);
    ASSERT_NE(channel, nullptr);

    const Shown shown = Show(channel, c.script);
    EXPECT_EQ(shown.answer, DV_ERR_OK);
    EXPECT_EQ(shown.record.result, c.result);
    EXPECT_TRUE(shown.errors.empty()) << testing::PrintToString(shown.errors);
    // Records are {standard, connector}; for example ClicksThenOk sends {0, 2} on connector button
    // 1202 and then {1, 2} on standard button 1205.
    EXPECT_EQ(Sent<2>(shown.log, ZELCAP_IOCTL_CONFIG_SOURCE), c.sent);
    // Comparing the whole log's size with the source records' count proves no other request code
    // went out.
    EXPECT_EQ(shown.log.size(), c.sent.size()) << "only source records go out";
    EXPECT_EQ(UserValues({u"Connector", u"VideoStd"}), c.after);
    // The MPEG button is never usable; the tuner button only with a tuner.
    EXPECT_FALSE(shown.First(1203).enabled);
    EXPECT_EQ(shown.First(1200).enabled, c.tuner);

    // The next opening shows the board's settings, and sends nothing by itself.
    const Shown next = Show(channel, {UserInput::ClickOn(IDCANCEL)});
    // Standard buttons 1204 to 1206 stand for standards 0 to 2; board {1, 2} has to check 1205
    // only.
    for (int id = 1204; id <= 1206; ++id)
        EXPECT_EQ(next.First(id).checked, UINT(id - 1204 == c.board[0] ? BST_CHECKED : BST_UNCHECKED)) << id;
    // Connector buttons 1200 to 1203 stand for connectors 0 to 3; board {1, 2} has to check 1202
    // only, and out-of-set values check none.
    for (int id = 1200; id <= 1203; ++id)
        EXPECT_EQ(next.First(id).checked, UINT(id - 1200 == c.board[1] ? BST_CHECKED : BST_UNCHECKED)) << id;
    // The next opening's Cancel sends exactly one record, the one the hardware held, which is the
    // board's unless the case names another.
    EXPECT_EQ(Sent<2>(next.log, ZELCAP_IOCTL_CONFIG_SOURCE), std::vector<SourceRecord>{c.restored.value_or(c.board)});
}

// No stored source values: the dialog opens on what the hardware starts with, {0, 1}.
const Stored kNoSource{};
// Connector 2 and standard 1, which a dialog shows as board record {1, 2}.
const Stored kStoredSource{{u"Connector", 2}, {u"VideoStd", 1}};

// Traced: ClicksThenCancel previews {0, 2} and {2, 2}, then Cancel sends the opening's {0, 1} and
// stores nothing; DefaultThenCancel with stored {1, 2} previews the defaults {0, 1} and restores
// {1, 2}; SessionEnd(true) closes as IDCANCEL without a restore, so the next opening's Cancel
// re-sends {0, 2}; SessionEnd(false) keeps the dialog running for the remaining clicks.
INSTANTIATE_TEST_SUITE_P(
    Scripts, VideoSource,
    ::testing::Values(
        SourceCase{"ClicksThenOk",
                   true,
                   kNoSource,
                   {UserInput::ClickOn(1202), UserInput::ClickOn(1205), UserInput::ClickOn(IDOK)},
                   IDOK,
                   {{0, 2}, {1, 2}},
                   {{u"Connector", 2}, {u"VideoStd", 1}},
                   {1, 2}},
        SourceCase{"ClicksThenCancel",
                   true,
                   kNoSource,
                   {UserInput::ClickOn(1202), UserInput::ClickOn(1206), UserInput::ClickOn(IDCANCEL)},
                   IDCANCEL,
                   {{0, 2}, {2, 2}, {0, 1}},
                   {},
                   {0, 1}},
        SourceCase{"DefaultThenOkStoresTheBuiltInDefaults",
                   true,
                   kStoredSource,
                   {UserInput::ClickOn(1207), UserInput::ClickOn(IDOK)},
                   IDOK,
                   {{0, 1}},
                   {{u"Connector", 1}, {u"VideoStd", 0}},
                   {0, 1}},
        SourceCase{"DefaultThenCancel",
                   true,
                   kStoredSource,
                   {UserInput::ClickOn(1207), UserInput::ClickOn(IDCANCEL)},
                   IDCANCEL,
                   {{0, 1}, {1, 2}},
                   kStoredSource,
                   {1, 2}},
        SourceCase{"TunerMissingStaysSelectedWhenStored",
                   false,
                   {{u"Connector", 0}, {u"VideoStd", 2}},
                   {UserInput::Run([](HWND dialog) {
                        // Without a tuner, stored connector 0 still checks the disabled button
                        // 1200, and standard 2 checks 1206.
                        const auto state = platform::ReadDialog(dialog);
                        EXPECT_EQ(state.Control(1200)->checked, UINT(BST_CHECKED));
                        EXPECT_EQ(state.Control(1206)->checked, UINT(BST_CHECKED));
                    }),
                    UserInput::ClickOn(1200),  // disabled: nothing happens
                    UserInput::ClickOn(IDOK)},
                   IDOK,
                   {},
                   {{u"Connector", 0}, {u"VideoStd", 2}},
                   {2, 0},
                   SourceRecord{0, 1}},  // the hardware refused {2, 0} and took the built-in defaults
        // Mend: a stored value far outside its set selects no button; its button id no
        // longer overflows when reckoned.
        SourceCase{"StoredValuesOutsideTheSetsSelectNoButton",
                   true,
                   {{u"Connector", 0x7FFFFFFF}, {u"VideoStd", 0x7FFFFFFE}},
                   {UserInput::Run([](HWND dialog) {
                        // Both stored values lie far outside the sets, so none of the seven
                        // buttons is checked; Cancel sends {0, 1}, the hardware's state.
                        const auto state = platform::ReadDialog(dialog);
                        for (int id = 1200; id <= 1206; ++id)
                            EXPECT_EQ(state.Control(id)->checked, UINT(BST_UNCHECKED)) << id;
                    }),
                    UserInput::ClickOn(IDCANCEL)},
                   IDCANCEL,
                   {{0, 1}},  // Cancel puts back what the hardware held: the built-in defaults
                   {{u"Connector", 0x7FFFFFFF}, {u"VideoStd", 0x7FFFFFFE}},
                   {0x7FFFFFFE, 0x7FFFFFFF},
                   SourceRecord{0, 1}},
        SourceCase{"SessionEndClosesWithoutRestoring",
                   true,
                   kNoSource,
                   {UserInput::ClickOn(1202), UserInput::SessionEnd(true)},
                   IDCANCEL,
                   {{0, 2}},
                   {},
                   {0, 1},
                   SourceRecord{0, 2}},  // the next dialog found S-Video, which the session end left
        SourceCase{"SessionThatGoesOnLeavesTheDialogOpen",
                   true,
                   kNoSource,
                   {UserInput::SessionEnd(false), UserInput::ClickOn(1204), UserInput::ClickOn(IDOK)},
                   IDOK,
                   {{0, 1}},
                   {{u"Connector", 1}, {u"VideoStd", 0}},
                   {0, 1}}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- Video Format, resource 203 ----

struct SizeListCase {
    const char* name;
    uint32_t chip;
    uint32_t width, height;
    size_t entries;
    std::u16string selected;  // at opening; empty: none
    std::array<std::u16string, 4> quick;  // after 1/8, 1/4, 1/2 and Full
};
void PrintTo(const SizeListCase& c, std::ostream* os) { *os << c.name; }

class SizeList : public ChannelDialogs, public ::testing::WithParamInterface<SizeListCase> {};

// Each quick button (1102 to 1105) is clicked, the size list's text noted after it, and Cancel
// closes; the list, the selection and the colour formats come from the opening's snapshot.
TEST_P(SizeList, EntriesSelectionAndQuickSizesFollowTheScreen) {
    const SizeListCase& c = GetParam();
    Start(Hardware(c.chip, c.width, c.height));
    HDRVR in = Open(VIDEO_IN);
    ASSERT_NE(in, nullptr);
    std::vector<std::u16string> picked;
    // Captures picked by reference; each Run step appends the size list's text at that point of
    // the script.
    auto note = UserInput::Run([&](HWND dialog) { picked.push_back(platform::ReadDialog(dialog).Control(1101)->text); });
    // Traced for the 1152 screen: 1152 / 4 = 288 lands on 280 x 210 and 1152 / 2 = 576 on 560 x
    // 420, while Full gives 1024 x 768, the largest entry.
    const Shown shown = Show(in, {UserInput::ClickOn(1102), note, UserInput::ClickOn(1103), note,
                                  UserInput::ClickOn(1104), note, UserInput::ClickOn(1105), note,
                                  UserInput::ClickOn(IDCANCEL)});
    const auto& list = shown.First(1101);
    // ASSERT because front and back below would be undefined on an empty list.
    ASSERT_EQ(list.items.size(), c.entries);
    EXPECT_EQ(list.items.front(), u"40 x 30");
    EXPECT_EQ(list.items.back(), c.entries == 25 ? u"1024 x 768" : u"640 x 480");
    // An empty expected text means no size may be selected, checked through selection -1 instead
    // of the text.
    if (c.selected.empty()) {
        EXPECT_EQ(list.selection, -1);
    } else {
        EXPECT_EQ(list.text, c.selected);
    }
    EXPECT_EQ(picked, std::vector<std::u16string>(c.quick.begin(), c.quick.end()));
    EXPECT_EQ(shown.First(1113).items, (std::vector<std::u16string>{u"15 bit RGB", u"24 bit RGB"}));
    EXPECT_EQ(shown.First(1113).text, u"15 bit RGB");
    // Quick sizes and selections only change the controls; the kernel log stays empty until OK.
    EXPECT_TRUE(shown.log.empty()) << "nothing reaches the hardware before OK";
}

// The 1280-pixel mode refuses video at channel open, so 1152 stands for a screen wider
// than the size table.
INSTANTIATE_TEST_SUITE_P(
    Screens, SizeList,
    ::testing::Values(
        SizeListCase{"Chip263Screen640", 263, 640, 480, 16, u"640 x 480",
                     {u"80 x 60", u"160 x 120", u"320 x 240", u"640 x 480"}},
        SizeListCase{"Chip263Screen1024", 263, 1024, 768, 25, u"640 x 480",
                     {u"120 x 90", u"240 x 180", u"480 x 360", u"1024 x 768"}},
        SizeListCase{"Chip263Screen1152", 263, 1152, 864, 25, u"640 x 480",
                     {u"120 x 90", u"280 x 210", u"560 x 420", u"1024 x 768"}},
        SizeListCase{"Chip272FirstOpeningSelectsNoSize", 272, 1024, 768, 25, u"",
                     {u"120 x 90", u"240 x 180", u"480 x 360", u"1024 x 768"}}),
    [](const auto& info) { return std::string(info.param.name); });

// Video Format OK sends the chosen size with its format request, so the hardware
// captures at the size the new header announces at once (it used to keep the old size
// until some later format request).
TEST_F(ChannelDialogs, FormatOkAppliesTheChosenSizeStoresItAndTheStreamCapturesAtIt) {
    // Chip 263 with the default 1024 x 768 screen, whose size list ends at 1024 x 768 at index 24.
    Start(Hardware(263));
    HDRVR in = Open(VIDEO_IN);
    ASSERT_NE(in, nullptr);
    // Entry 24 is the last of the 25 entries, 1024 x 768.
    const Shown shown = Show(in, {UserInput::PickEntry(1101, 24), UserInput::ClickOn(IDOK)});
    EXPECT_EQ(shown.record.result, IDOK);
    // Format records are {width, height, code, table address, table size}; only the first three
    // are checked.
    const auto formats = Sent<5>(shown.log, ZELCAP_IOCTL_CONFIG_FORMAT);
    ASSERT_EQ(formats.size(), 1u);
    EXPECT_EQ(formats[0][0], 1024);  // not 1000 x 750
    EXPECT_EQ(formats[0][1], 768);
    // Code 1 goes with the 15 bit RGB selection, which the header reports as 16 bits per pixel.
    EXPECT_EQ(formats[0][2], 1);
    // The format request is the only request of the dialog.
    EXPECT_EQ(shown.log.size(), 1u);
    const BITMAPINFOHEADER header = CurrentFormat(in);
    EXPECT_EQ(header.biWidth, 1024);
    EXPECT_EQ(header.biHeight, 768);
    EXPECT_EQ(header.biBitCount, 16);
    EXPECT_EQ(UserValues({u"Width", u"Height", u"Format"}),
              (Stored{{u"Width", 1024}, {u"Height", 768}, {u"Format", 1}}));

    // A stream now captures whole 1024 x 768 frames of 15-bit RGB.
    HANDLE done = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    VIDEO_STREAM_INIT_PARMS parms{};
    parms.dwMicroSecPerFrame = 33367;
    parms.dwCallback = reinterpret_cast<DWORD_PTR>(done);
    parms.dwFlags = CALLBACK_EVENT;
    parms.hVideo = reinterpret_cast<DWORD_PTR>(in);
    ASSERT_EQ(SendDriverMessage(in, DVM_STREAM_INIT, reinterpret_cast<LPARAM>(&parms), sizeof parms), DV_ERR_OK);
    // The buffer is 4096 bytes larger than the image and prefilled, so dwBytesUsed equal to
    // biSizeImage shows the driver wrote one whole frame and no more.
    std::vector<BYTE> data(header.biSizeImage + 4096, 0xA5);
    VIDEOHDR frame{};
    frame.lpData = data.data();
    frame.dwBufferLength = static_cast<DWORD>(data.size());
    ASSERT_EQ(SendDriverMessage(in, DVM_STREAM_ADDBUFFER, reinterpret_cast<LPARAM>(&frame), sizeof frame), DV_ERR_OK);
    ASSERT_EQ(SendDriverMessage(in, DVM_STREAM_START, 0, 0), DV_ERR_OK);
    // Waits at most 100 times 100 ms, ten seconds, and stops as soon as the header is marked done.
    for (int i = 0; i < 100 && (frame.dwFlags & VHDR_DONE) == 0; ++i) WaitForSingleObject(done, 100);
    // Stop, reset and fini run before the done check, so a frame that never arrives does not leave
    // the stream running into teardown.
    SendDriverMessage(in, DVM_STREAM_STOP, 0, 0);
    SendDriverMessage(in, DVM_STREAM_RESET, 0, 0);
    SendDriverMessage(in, DVM_STREAM_FINI, 0, 0);
    CloseHandle(done);
    ASSERT_NE(frame.dwFlags & VHDR_DONE, 0u);
    EXPECT_EQ(frame.dwBytesUsed, header.biSizeImage);
    // 1024 x 768 pixels at 2 bytes each is 1,572,864 bytes.
    EXPECT_EQ(frame.dwBytesUsed, 1024u * 768u * 2u);
    const ZELCAP_STATE state = KernelState();
    EXPECT_EQ(state.format.width, 1024u);
    EXPECT_EQ(state.format.height, 768u);
    EXPECT_EQ(state.format.code, 1u);
}

// Video Format OK with no size selected keeps the capture size the board had (no width
// 0 reaches the bitmap header) and still ends with OK.
TEST_F(ChannelDialogs, FormatOkWithNoSizeSelectedKeepsTheBoardsSize) {
    // Chip 272 opens the format dialog with no size selected while the board captures at 320 x
    // 240.
    Start(Hardware(272));
    HDRVR in = Open(VIDEO_IN);
    ASSERT_NE(in, nullptr);
    const BITMAPINFOHEADER before = CurrentFormat(in);
    ASSERT_EQ(before.biWidth, 320);
    // OK with nothing selected still sends a format request, built from the board's own size.
    const Shown first = Show(in, {UserInput::ClickOn(IDOK)});
    // selection -1 is what a size list with nothing selected reports.
    ASSERT_EQ(first.First(1101).selection, -1);
    EXPECT_EQ(first.record.result, IDOK);
    const auto formats = Sent<5>(first.log, ZELCAP_IOCTL_CONFIG_FORMAT);
    ASSERT_EQ(formats.size(), 1u);
    EXPECT_EQ(formats[0][0], 320);
    EXPECT_EQ(formats[0][1], 240);
    EXPECT_EQ(CurrentFormat(in).biWidth, 320);
    EXPECT_EQ(CurrentFormat(in).biHeight, 240);
    EXPECT_EQ(UserValues({u"Width", u"Height"}), (Stored{{u"Width", 320}, {u"Height", 240}}));

    // A quick size below the first entry selects nothing either.
    Show(in, {UserInput::ClickOn(1105), UserInput::ClickOn(IDOK)});  // 1024 x 768
    // Full and OK made 1024 x 768 the board's size, which the next opening shows as its selection.
    const Shown small = Show(in, {UserInput::Run([](HWND dialog) {
                                       EXPECT_EQ(platform::ReadDialog(dialog).Control(1101)->text, u"1024 x 768")
                                           << "the size chosen last stays for the next opening";
                                   }),
                                   UserInput::ClickOn(1102), UserInput::ClickOn(IDOK)});
    EXPECT_EQ(small.record.result, IDOK);
    EXPECT_EQ(small.Last(1101).selection, 2);  // 1024 / 320 = 3: "120 x 90"
    EXPECT_EQ(CurrentFormat(in).biWidth, 120);
}

TEST_F(ChannelDialogs, TwentyFourBitRgbOnlySetsTheFlagUntilTheLibraryIsLoadedAgain) {
    // Chip 263 with the default 1024 x 768 screen.
    Start(Hardware(263));
    HDRVR in = Open(VIDEO_IN);
    ASSERT_NE(in, nullptr);
    const Shown chosen = Show(in, {UserInput::PickText(1113, u"24 bit RGB"), UserInput::ClickOn(IDOK)});
    EXPECT_EQ(chosen.record.result, IDOK);
    // Choosing 24 bit RGB still stores Format 1 and sends nothing new; only the header's bit count
    // and the next opening tell the choice apart.
    EXPECT_EQ(UserValue(u"Format"), std::optional<DWORD>(1));
    // The bitmap header keeps 16 bits per pixel after 24 bit RGB has been chosen.
    EXPECT_EQ(CurrentFormat(in).biBitCount, 16);
    const Shown again = Show(in, {UserInput::ClickOn(IDCANCEL)});
    // The choice survives into the next opening of the same loaded library.
    EXPECT_EQ(again.First(1113).text, u"24 bit RGB");

    Close(in);  // the last handle: the library is unloaded
    in = Open(VIDEO_IN);
    ASSERT_NE(in, nullptr);
    const Shown reloaded = Show(in, {UserInput::ClickOn(IDCANCEL)});
    // After the library has been loaded again, the list opens on 15 bit RGB once more.
    EXPECT_EQ(reloaded.First(1113).text, u"15 bit RGB");
}

TEST_F(ChannelDialogs, FormatCancelSendsAndWritesNothing) {
    Start(Hardware(263));
    HDRVR in = Open(VIDEO_IN);
    ASSERT_NE(in, nullptr);
    // Changes the size twice and the format once, then cancels.
    const Shown shown = Show(in, {UserInput::PickEntry(1101, 3), UserInput::ClickOn(1105), UserInput::PickEntry(1113, 1),
                                  UserInput::ClickOn(IDCANCEL)});
    EXPECT_EQ(shown.record.result, IDCANCEL);
    EXPECT_TRUE(shown.log.empty());
    EXPECT_EQ(UserValues({u"Width", u"Height", u"Format"}), Stored{});
    // 320 is the width chip 263 boards capture at when nothing is stored, as the stream test
    // checks with 320 x 240 x 2 bytes.
    EXPECT_EQ(CurrentFormat(in).biWidth, 320);
}

// ---- Video Format, resource 207 ----

struct KallixCase {
    const char* name;
    // Frame buffer size in bytes; below 2097152 the case also shrinks the screen to 640 x 480.
    uint32_t frameBuffer;
    uint32_t decoder;
    // Stored Width, from which Height is derived as width * 3 / 4, for example 240 gives 180.
    DWORD storedWidth;
    // The one of buttons 1342, 1343 and 1345 expected checked at opening.
    int checked;
    // Whether button 1345 is enabled at opening.
    bool largeUsable;
    std::vector<std::u16string> formats;
    Script script;  // after the checks at opening
    INT_PTR result;
    std::optional<FormatRecord> sent;  // the format request of OK
};
void PrintTo(const KallixCase& c, std::ostream* os) { *os << c.name; }

class KallixFormat : public ChannelDialogs, public ::testing::WithParamInterface<KallixCase> {};

// Opens the resource 207 format dialog on stored values, checks its opening state, runs the script
// and compares the single format request of OK with the registry and the header.
TEST_P(KallixFormat, StepsFormatsAndOk) {
    const KallixCase& c = GetParam();
    hw::HardwareDescription hardware = Hardware(273);
    hardware.frameBufferSize = c.frameBuffer;
    if (c.frameBuffer < 2097152) {  // the 1024 x 768 screen would not fit
        hardware.displayWidth = 640;
        hardware.displayHeight = 480;
    }
    hardware.decoder = c.decoder;
    // Format 6 is stored in every case; the format list opens on UYVY each time.
    Start(hardware, {{u"Width", c.storedWidth}, {u"Height", c.storedWidth * 3 / 4}, {u"Format", 6}});
    HDRVR in = Open(VIDEO_IN);
    ASSERT_NE(in, nullptr);
    const Shown shown = Show(in, c.script);
    // Exactly one of the three size buttons may be checked; for example stored width 240 checks
    // 1343 and stored 100 checks 1342.
    for (int id : {1342, 1343, 1345})
        EXPECT_EQ(shown.First(id).checked, UINT(id == c.checked ? BST_CHECKED : BST_UNCHECKED)) << id;
    // Button 1345 is disabled on the one-megabyte frame buffer, where stored width 320 falls back
    // to 1343.
    EXPECT_EQ(shown.First(1345).enabled, c.largeUsable);
    EXPECT_EQ(shown.First(1113).items, c.formats);
    // The format list's text at opening, UYVY in every case.
    EXPECT_EQ(shown.First(1113).text, u"UYVY (YUV 422)");
    EXPECT_EQ(shown.record.result, c.result);
    const auto formats = Sent<5>(shown.log, ZELCAP_IOCTL_CONFIG_FORMAT);
    // Cancel: no request at all, and the stored Format keeps its 6.
    if (!c.sent) {
        EXPECT_TRUE(shown.log.empty());
        EXPECT_EQ(UserValue(u"Format"), std::optional<DWORD>(6));
        return;
    }
    // Exactly one format request for OK; the traced cases give 1342 as 80 x 60, 1343 as 160 x 120
    // and 1345 as 320 x 240, with code 6 for UYVY and 8 for 16 bit RGB.
    ASSERT_EQ(formats.size(), 1u);
    EXPECT_EQ(formats[0][0], (*c.sent)[0]);
    EXPECT_EQ(formats[0][1], (*c.sent)[1]);
    EXPECT_EQ(formats[0][2], (*c.sent)[2]);
    EXPECT_EQ(UserValues({u"Width", u"Height", u"Format"}),
              (Stored{{u"Width", DWORD((*c.sent)[0])}, {u"Height", DWORD((*c.sent)[1])}, {u"Format", DWORD((*c.sent)[2])}}));
    const BITMAPINFOHEADER header = CurrentFormat(in);
    EXPECT_EQ(header.biWidth, (*c.sent)[0]);
    EXPECT_EQ(header.biHeight, (*c.sent)[1]);
}

const std::vector<std::u16string> kBothFormats{u"UYVY (YUV 422)", u"16 bit RGB"};
const std::vector<std::u16string> kUyvyOnly{u"UYVY (YUV 422)"};
// Frame buffer sizes in bytes: 1,048,576 and 4,194,304.
constexpr uint32_t kOneMegabyte = 1048576, kFourMegabytes = 4194304;

// OneMegabyteFrameBufferHasNo320 clicks the disabled 1345, which changes nothing, so OK still
// sends 160 x 120; OtherDecoderOffersUyvyOnly lists UYVY alone.
INSTANTIATE_TEST_SUITE_P(
    Cases, KallixFormat,
    ::testing::Values(
        KallixCase{"Width240OpensOnStepTwo", kFourMegabytes, 12838, 240, 1343, true, kBothFormats,
                   {UserInput::ClickOn(IDOK)}, IDOK, FormatRecord{160, 120, 6}},
        KallixCase{"Width320OpensOnStepFour", kFourMegabytes, 12846, 320, 1345, true, kBothFormats,
                   {UserInput::ClickOn(1342), UserInput::PickEntry(1113, 1), UserInput::ClickOn(IDOK)}, IDOK,
                   FormatRecord{80, 60, 8}},
        KallixCase{"OneMegabyteFrameBufferHasNo320", kOneMegabyte, 12838, 320, 1343, false, kBothFormats,
                   {UserInput::ClickOn(1345), UserInput::ClickOn(IDOK)}, IDOK, FormatRecord{160, 120, 6}},
        KallixCase{"OtherDecoderOffersUyvyOnly", kFourMegabytes, 12800, 100, 1342, true, kUyvyOnly,
                   {UserInput::ClickOn(1345), UserInput::ClickOn(IDOK)}, IDOK, FormatRecord{320, 240, 6}},
        KallixCase{"CancelSendsAndWritesNothing", kFourMegabytes, 12838, 320, 1345, true, kBothFormats,
                   {UserInput::ClickOn(1342), UserInput::PickEntry(1113, 1), UserInput::ClickOn(IDCANCEL)},
                   IDCANCEL, std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- Video Controls ----

constexpr std::array<const char16_t*, 6> kDisplayNames{u"Brightness", u"Saturation", u"Contrast",
                                                        u"Hue",        u"HFilter",    u"VFilter"};
// Built-in display settings, in the order of kDisplayNames: brightness 128, saturation 64,
// contrast 64, hue 0, horizontal filter 3, vertical filter 0.
constexpr DisplayRecord kDisplayDefaults{128, 64, 64, 0, 3, 0};

// Maps the first count fields to their registry names; count 4 leaves out both filters.
Stored DisplayValues(const DisplayRecord& record, size_t count = 6) {
    Stored values;
    for (size_t i = 0; i < count; ++i) values[kDisplayNames[i]] = DWORD(record[i]);
    return values;
}
// Absent names are left out, so comparing with a four-field map proves both filters are unstored.
Stored StoredDisplayValues() {
    return UserValues({kDisplayNames[0], kDisplayNames[1], kDisplayNames[2], kDisplayNames[3], kDisplayNames[4],
                       kDisplayNames[5]});
}

struct ControlsCase {
    const char* name;
    Script script;  // ends before OK
    DisplayRecord expected;
    std::map<int, std::u16string> texts;  // edit boxes afterwards
};
void PrintTo(const ControlsCase& c, std::ostream* os) { *os << c.name; }

class VideoControls : public ChannelDialogs, public ::testing::WithParamInterface<ControlsCase> {};

// Each script ends with OK appended: the opening previews the committed settings, each taken value
// is clamped into its range and previewed, and OK stores the last preview.
TEST_P(VideoControls, TypedAndScrolledValuesAreClampedPreviewedAndStored) {
    const ControlsCase& c = GetParam();
    Start();
    HDRVR out = Open(VIDEO_EXTERNALOUT);
    ASSERT_NE(out, nullptr);
    Script script = c.script;
    // Scripts stop before OK so the same OK ends each case.
    script.push_back(UserInput::ClickOn(IDOK));
    const Shown shown = Show(out, script);
    EXPECT_EQ(shown.record.result, IDOK);
    EXPECT_TRUE(shown.errors.empty()) << testing::PrintToString(shown.errors);
    const auto sent = Sent<6>(shown.log, ZELCAP_IOCTL_CONFIG_DISPLAY);
    // At least the opening's preview and one more; the last one has to match what OK stored.
    ASSERT_GE(sent.size(), 2u);
    EXPECT_EQ(sent.front(), kDisplayDefaults) << "opening previews the committed settings";
    EXPECT_EQ(sent.back(), c.expected) << "the last preview is what OK keeps";
    EXPECT_EQ(StoredDisplayValues(), DisplayValues(c.expected));
    for (const auto& [id, text] : c.texts) EXPECT_EQ(shown.Last(id).text, text) << id;
    EXPECT_EQ(KernelState().display.brightness, uint32_t(c.expected[0]));
}

// Copies the defaults by value and overrides one field, for example With(0, 255) is {255, 64, 64,
// 0, 3, 0}.
DisplayRecord With(size_t field, int32_t value, DisplayRecord record = kDisplayDefaults) {
    record[field] = value;
    return record;
}

// Edit boxes: 1312 brightness 0 to 255, 1311 saturation 0 to 127, 1313 contrast, 1310 hue -128 to
// 127; letters read as 0. ThumbTracks traces the scroll bars: 1301 page right takes saturation 64
// to 74, 1303 line left takes contrast 64 to 63, and at -125 a page left on hue clamps to -128.
INSTANTIATE_TEST_SUITE_P(
    Scripts, VideoControls,
    ::testing::Values(
        ControlsCase{"Brightness300", {UserInput::TypeInto(1312, u"300"), UserInput::FocusOn(1313)},
                     With(0, 255), {{1312, u"255"}}},
        ControlsCase{"Saturation300", {UserInput::TypeInto(1311, u"300"), UserInput::FocusOn(1313)},
                     With(1, 127), {{1311, u"127"}}},
        ControlsCase{"HueMinus50", {UserInput::TypeInto(1310, u"-50"), UserInput::FocusOn(1313)},
                     With(3, -50), {{1310, u"-50"}}},
        ControlsCase{"HueMinus200", {UserInput::TypeInto(1310, u"-200"), UserInput::FocusOn(1313)},
                     With(3, -128), {{1310, u"-128"}}},
        ControlsCase{"ContrastLetters", {UserInput::TypeInto(1313, u"abc"), UserInput::FocusOn(1312)},
                     With(2, 0), {{1313, u"0"}}},
        ControlsCase{"HuePageLeftAtMinus125",
                     {UserInput::TypeInto(1310, u"-125"), UserInput::FocusOn(1312),
                      UserInput::ScrollBy(1300, SB_PAGELEFT)},
                     With(3, -128), {{1310, u"-128"}}},
        ControlsCase{"BrightnessLineRightAt255",
                     {UserInput::TypeInto(1312, u"255"), UserInput::FocusOn(1313),
                      UserInput::ScrollBy(1302, SB_LINERIGHT)},
                     With(0, 255), {{1312, u"255"}}},
        ControlsCase{"ThumbTracks",
                     {UserInput::ScrollBy(1300, SB_THUMBTRACK, -60), UserInput::ScrollBy(1302, SB_THUMBTRACK, 200),
                      UserInput::ScrollBy(1301, SB_PAGERIGHT), UserInput::ScrollBy(1303, SB_LINELEFT)},
                     DisplayRecord{200, 74, 63, -60, 3, 0}, {{1310, u"-60"}, {1312, u"200"}, {1311, u"74"}, {1313, u"63"}}},
        ControlsCase{"FilterClicksKeepBothSetsSelected",
                     {UserInput::ClickOn(1325), UserInput::ClickOn(1332),
                      UserInput::Run([](HWND dialog) {
                          // Reads the buttons as they stand after the two clicks, before OK.
                          const auto state = platform::ReadDialog(dialog);
                          // Ids 1320 to 1333 include gaps; missing controls are skipped through
                          // the null check.
                          for (int id = 1320; id <= 1333; ++id) {
                              if (const auto* button = state.Control(id)) {
                                  // Horizontal filter n shows as button 1320 + n and vertical
                                  // filter n as 1330 + n, so filters 5 and 2 check 1325 and 1332
                                  // only.
                                  EXPECT_EQ(button->checked, UINT(id == 1325 || id == 1332 ? BST_CHECKED : BST_UNCHECKED))
                                      << id;
                              }
                          }
                      })},
                     DisplayRecord{128, 64, 64, 0, 5, 2}, {}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(ChannelDialogs, ControlsTypedValueCountsOnlyOnceTheBoxLosesTheFocus) {
    Start();
    HDRVR out = Open(VIDEO_EXTERNALOUT);
    ASSERT_NE(out, nullptr);
    size_t whileTyping = 0;
    // The Run step reads the live kernel log while the focus is still in the brightness box.
    const Shown shown = Show(out, {UserInput::TypeInto(1312, u"40"), UserInput::Run([&](HWND) {
                                       // Reads vctest::KernelLog directly, since shown.log only
                                       // exists after the dialog has returned.
                                       whileTyping = Sent<6>(vctest::KernelLog(), ZELCAP_IOCTL_CONFIG_DISPLAY).size();
                                   }),
                                   UserInput::TabKey(), UserInput::ClickOn(IDCANCEL)});
    EXPECT_EQ(whileTyping, 1u) << "only the opening's preview";
    // Tab leaves brightness (40 previewed) for the contrast box, which Cancel's click
    // leaves in turn (previewed unchanged); Cancel then restores.
    EXPECT_EQ(Sent<6>(shown.log, ZELCAP_IOCTL_CONFIG_DISPLAY),
              (std::vector<DisplayRecord>{kDisplayDefaults, With(0, 40), With(0, 40), kDisplayDefaults}));
    // Cancel stores nothing, not even the previewed 40.
    EXPECT_EQ(StoredDisplayValues(), Stored{});
}

TEST_F(ChannelDialogs, ControlsOpenOnTheCommittedSettingsAndDefaultThenCancelRestoresThem) {
    // Stored settings inside their ranges, with filters 6 and 1.
    const DisplayRecord stored{90, 30, 100, -20, 6, 1};
    Start({}, DisplayValues(stored));
    HDRVR out = Open(VIDEO_EXTERNALOUT);
    ASSERT_NE(out, nullptr);
    // 1207 is the Default button here as in Video Source.
    const Shown cancelled = Show(out, {UserInput::ClickOn(1207), UserInput::ClickOn(IDCANCEL)});
    EXPECT_EQ(cancelled.record.result, IDCANCEL);
    // Opening previews the stored record, Default previews the built-in defaults, and Cancel
    // re-sends the stored record.
    EXPECT_EQ(Sent<6>(cancelled.log, ZELCAP_IOCTL_CONFIG_DISPLAY),
              (std::vector<DisplayRecord>{stored, kDisplayDefaults, stored}));
    // Three requests in all, so nothing other than display records went out.
    EXPECT_EQ(cancelled.log.size(), 3u);
    EXPECT_EQ(StoredDisplayValues(), DisplayValues(stored));
    // The controls at opening show the committed settings, in their ranges.
    EXPECT_EQ(cancelled.First(1312).text, u"90");
    EXPECT_EQ(cancelled.First(1311).text, u"30");
    EXPECT_EQ(cancelled.First(1313).text, u"100");
    EXPECT_EQ(cancelled.First(1310).text, u"-20");
    // The hue scroll bar opens at -20 within -128 to 127.
    EXPECT_EQ(cancelled.First(1300).scrollPos, -20);
    EXPECT_EQ(cancelled.First(1300).scrollMin, -128);
    EXPECT_EQ(cancelled.First(1300).scrollMax, 127);
    EXPECT_EQ(cancelled.First(1302).scrollMax, 255);
    EXPECT_EQ(cancelled.First(1303).scrollMax, 127);
    EXPECT_EQ(cancelled.First(1326).checked, UINT(BST_CHECKED));
    EXPECT_EQ(cancelled.First(1331).checked, UINT(BST_CHECKED));
    // After Default the controls show the defaults.
    EXPECT_EQ(cancelled.Last(1312).text, u"128");
    EXPECT_EQ(cancelled.Last(1323).checked, UINT(BST_CHECKED));

    // Default then OK: no further request after the defaults' preview, and the defaults become the
    // stored values.
    const Shown kept = Show(out, {UserInput::ClickOn(1207), UserInput::ClickOn(IDOK)});
    EXPECT_EQ(Sent<6>(kept.log, ZELCAP_IOCTL_CONFIG_DISPLAY), (std::vector<DisplayRecord>{stored, kDisplayDefaults}));
    EXPECT_EQ(StoredDisplayValues(), DisplayValues(kDisplayDefaults));
}

TEST_F(ChannelDialogs, ControlsWithScaler273LeaveTheFiltersAlone) {
    hw::HardwareDescription hardware;
    // With scaler 273 the filter buttons are disabled, unchecked and never stored.
    hardware.scaler = 273;
    Start(hardware);
    HDRVR out = Open(VIDEO_EXTERNALOUT);
    ASSERT_NE(out, nullptr);
    // A click on a disabled filter, a typed brightness taken on focus change, Default, then a hue
    // typed and taken by OK.
    const Shown shown = Show(out, {UserInput::ClickOn(1325), UserInput::TypeInto(1312, u"70"), UserInput::FocusOn(1313),
                                   UserInput::ClickOn(1207), UserInput::TypeInto(1310, u"9"), UserInput::ClickOn(IDOK)});
    // All twelve filter buttons stay disabled and unchecked after clicks and Default alike.
    for (int id : {1320, 1321, 1322, 1323, 1324, 1325, 1326, 1327, 1330, 1331, 1332, 1333}) {
        EXPECT_FALSE(shown.Last(id).enabled) << id;
        EXPECT_EQ(shown.Last(id).checked, UINT(BST_UNCHECKED)) << id;
    }
    const auto sent = Sent<6>(shown.log, ZELCAP_IOCTL_CONFIG_DISPLAY);
    ASSERT_FALSE(sent.empty());
    // The hue typed last, 9, reaches the hardware although the focus never left its box before OK.
    EXPECT_EQ(sent.back()[3], 9);
    // Default reset brightness to 128 and hue is 9; only four names are stored.
    EXPECT_EQ(StoredDisplayValues(), DisplayValues({128, 64, 64, 9, 0, 0}, 4)) << "no filters stored";
}

// Mean luma of a UYVY frame.
double MeanLuma(const std::vector<BYTE>& frame, DWORD bytes) {
    double sum = 0;
    // Sums bytes 1, 3, 5 and so on below bytes.
    for (DWORD i = 1; i < bytes; i += 2) sum += frame[i];
    // bytes / 2 is the number of luma samples; zero bytes give 0 instead of dividing by zero.
    return bytes ? sum / (bytes / 2) : 0;
}

TEST_F(ChannelDialogs, AGrabAfterControlsOkShowsTheChosenBrightness) {
    Start();
    HDRVR in = Open(VIDEO_IN);
    HDRVR out = Open(VIDEO_EXTERNALOUT);
    ASSERT_NE(in, nullptr);
    ASSERT_NE(out, nullptr);
    const BITMAPINFOHEADER header = CurrentFormat(in);
    ASSERT_EQ(header.biCompression, mmioFOURCC('U', 'Y', 'V', 'Y'));
    // Grabs one frame through DVM_FRAME into a zeroed buffer of exactly biSizeImage bytes and
    // returns how many bytes were used.
    auto grab = [&](std::vector<BYTE>& data) {
        data.assign(header.biSizeImage, 0);
        VIDEOHDR frame{};
        frame.lpData = data.data();
        frame.dwBufferLength = header.biSizeImage;
        EXPECT_EQ(SendDriverMessage(in, DVM_FRAME, reinterpret_cast<LPARAM>(&frame), sizeof frame), DV_ERR_OK);
        return frame.dwBytesUsed;
    };
    std::vector<BYTE> before, after;
    const DWORD beforeBytes = grab(before);
    const Shown shown = Show(out, {UserInput::TypeInto(1312, u"220"), UserInput::FocusOn(1313), UserInput::ClickOn(IDOK)});
    EXPECT_EQ(shown.record.result, IDOK);
    const DWORD afterBytes = grab(after);
    ASSERT_EQ(afterBytes, header.biSizeImage);
    EXPECT_EQ(KernelState().display.brightness, 220u);
    // Brightness 220 against the default 128 has to lift the mean luma by more than 50.
    EXPECT_GT(MeanLuma(after, afterBytes), MeanLuma(before, beforeBytes) + 50);
}

// ---- misuse while a dialog is open (audit round 3) ----

// Mend: while a dialog of the board is open, a close that would release the board is
// refused (answers 0, nothing changes), from a window the dialog's loop serves or from
// another thread; the library stayed loaded, so the dialog's next input is served and the
// application closes after the dialog ends. Before, the board was freed and the library
// unloaded under the dialog, and the next input called unmapped code.
TEST_F(ChannelDialogs, TheLastCloseIsRefusedWhileADialogOfTheBoardIsOpen) {
    // Runs the whole scenario twice on a freshly started machine: the close comes from the
    // dialog's own thread, then from a separate thread.
    for (const bool otherThread : {false, true}) {
        SCOPED_TRACE(otherThread ? "from another thread" : "from the dialog's thread");
        Start();
        HDRVR out = Open(VIDEO_EXTERNALOUT);
        ASSERT_NE(out, nullptr);
        LRESULT closed = -1;
        const Shown shown = Show(out, {UserInput::Run([&](HWND) {
                                           // The thread is joined inside the Run step, so the
                                           // dialog's thread waits until the close has been
                                           // answered.
                                           if (otherThread)
                                               std::thread([&] { closed = CloseDriver(out, 0, 0); }).join();
                                           else
                                               closed = CloseDriver(out, 0, 0);
                                       }),
                                       UserInput::ClickOn(1207), UserInput::ClickOn(IDOK)});
        // 0 is the refused close: the channel stays open and the dialog goes on.
        EXPECT_EQ(closed, 0);
        EXPECT_EQ(shown.answer, DV_ERR_OK);
        EXPECT_EQ(shown.record.result, IDOK);
        // Two display previews: the opening and Default; the refused close sent nothing.
        EXPECT_EQ(Sent<6>(shown.log, ZELCAP_IOCTL_CONFIG_DISPLAY).size(), 2u) << "opening and Default";
        // The channel still works, and closes once the dialog has ended.
        CHANNEL_CAPS caps{};
        // The channel still answers after the refused close, and Close then ends it.
        EXPECT_EQ(SendDriverMessage(out, DVM_GET_CHANNEL_CAPS, reinterpret_cast<LPARAM>(&caps), sizeof caps), DV_ERR_OK);
        Close(out);
    }
}

// Mend: one channel dialog of each kind at a time per board. A second one, nested in the
// first one's loop or from another thread, answers DV_ERR_ALLOCATED and shows nothing, so
// it can no longer leave its cancelled values in the working copy the first one commits.
// Before, the inner Video Controls typed 40 and cancelled, and the outer OK stored 40
// while the hardware held 128; a Video Source on another thread had its cancelled click
// stored by the first one's OK.
TEST_F(ChannelDialogs, ASecondDialogOfOneKindIsRefusedAndTheFirstCommitsOnlyItsOwnValues) {
    {
        // An inner DVM_DIALOG from the outer dialog's Run step, on the same thread and channel.
        SCOPED_TRACE("Video Controls nested in its own loop");
        Start();
        HDRVR out = Open(VIDEO_EXTERNALOUT);
        ASSERT_NE(out, nullptr);
        LRESULT inner = -1;
        // The inner dialog's own script; its empty records prove it was never shown.
        auto innerUser = std::make_shared<platform::ScriptedFrontEnd>(
            Script{UserInput::TypeInto(1312, u"40"), UserInput::FocusOn(1313), UserInput::ClickOn(IDCANCEL)});
        const Shown shown = Show(out, {UserInput::Run([&](HWND) {
                                           // Installs the inner front end on this thread; TearDown
                                           // clears it, since nothing here does.
                                           platform::SetThreadDialogFrontEnd(innerUser);
                                           inner = SendDriverMessage(out, DVM_DIALOG, 0, 0);
                                       }),
                                       UserInput::ClickOn(IDOK)});
        // DV_ERR_ALLOCATED while the outer dialog of the same kind is open.
        EXPECT_EQ(inner, DV_ERR_ALLOCATED);
        EXPECT_TRUE(innerUser->Records().empty()) << "the second dialog shows nothing";
        EXPECT_EQ(shown.record.result, IDOK);
        // The outer OK stores the defaults it opened on, and the hardware keeps brightness 128.
        EXPECT_EQ(StoredDisplayValues(), DisplayValues(kDisplayDefaults));
        EXPECT_EQ(KernelState().display.brightness, 128u);
        // Once the first has ended, the next one opens.
        EXPECT_EQ(Show(out, {UserInput::ClickOn(IDCANCEL)}).record.result, IDCANCEL);
    }
    {
        // A second Video Source dialog for the same board, from another thread.
        SCOPED_TRACE("Video Source on two threads");
        Start();
        HDRVR src = Open(VIDEO_EXTERNALIN);
        ASSERT_NE(src, nullptr);
        LRESULT other = -1;
        auto otherUser = std::make_shared<platform::ScriptedFrontEnd>(
            Script{UserInput::ClickOn(1202), UserInput::ClickOn(IDCANCEL)});
        const Shown shown = Show(src, {UserInput::Run([&](HWND) {
                                           std::thread([&] {
                                               platform::SetThreadDialogFrontEnd(otherUser);
                                               // The other thread has its own front end set and
                                               // cleared around its call.
                                               other = SendDriverMessage(src, DVM_DIALOG, 0, 0);
                                               platform::SetThreadDialogFrontEnd(nullptr);
                                           }).join();
                                       }),
                                       UserInput::ClickOn(IDOK)});
        EXPECT_EQ(other, DV_ERR_ALLOCATED);
        EXPECT_TRUE(otherUser->Records().empty());
        EXPECT_EQ(shown.record.result, IDOK);
        // The outer OK stores connector 1 and standard 0, what it opened on, not the other
        // thread's click on 1202.
        EXPECT_EQ(UserValues({u"Connector", u"VideoStd"}), (Stored{{u"Connector", 1}, {u"VideoStd", 0}}));
        EXPECT_EQ(KernelState().source.connector, 1u);
    }
}

// Mend: Video Format OK while a stream is initialised is refused with a message that
// says to stop the capture; the dialog stays open and nothing reaches the hardware, so the
// stream's frames stay whole. Before, 640 x 480 reached the hardware at once and every
// later frame was cut at the end of its 153,600-byte buffer, with no flag.
TEST_F(ChannelDialogs, FormatOkWhileAStreamIsInitialisedIsRefusedAndTheFramesStayWhole) {
    Start(Hardware(263));
    platform::SetMessageBoxEcho(false);
    HDRVR in = Open(VIDEO_IN);
    ASSERT_NE(in, nullptr);
    const BITMAPINFOHEADER header = CurrentFormat(in);
    // 320 x 240 at 2 bytes per pixel, 153,600 bytes.
    ASSERT_EQ(header.biSizeImage, 320u * 240u * 2u);
    HANDLE done = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    VIDEO_STREAM_INIT_PARMS parms{};
    parms.dwMicroSecPerFrame = 33367;
    parms.dwCallback = reinterpret_cast<DWORD_PTR>(done);
    parms.dwFlags = CALLBACK_EVENT;
    parms.hVideo = reinterpret_cast<DWORD_PTR>(in);
    ASSERT_EQ(SendDriverMessage(in, DVM_STREAM_INIT, reinterpret_cast<LPARAM>(&parms), sizeof parms), DV_ERR_OK);

    platform::ClearMessageBoxLog();
    // Entry 15 is the size the later successful OK sets as width 640.
    const Shown shown = Show(in, {UserInput::PickEntry(1101, 15), UserInput::ClickOn(IDOK), UserInput::ClickOn(IDOK),
                                  UserInput::ClickOn(IDCANCEL)});
    EXPECT_EQ(shown.record.result, IDCANCEL);
    const auto boxes = platform::MessageBoxLog();
    // The script's OK clicks leave exactly one message box in the log.
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_NE(boxes[0].text.find(u"Stop the capture"), std::u16string::npos);
    // No format request, no stored size and an unchanged width: the refused OK leaves everything
    // as it was.
    EXPECT_TRUE(Sent<5>(shown.log, ZELCAP_IOCTL_CONFIG_FORMAT).empty());
    EXPECT_EQ(UserValues({u"Width", u"Height"}), Stored{});
    EXPECT_EQ(KernelState().format.width, 320u);

    // A buffer of exactly the image size, so a frame cut short shows as dwBytesUsed below 153,600.
    std::vector<BYTE> data(header.biSizeImage, 0);
    VIDEOHDR frame{};
    frame.lpData = data.data();
    frame.dwBufferLength = static_cast<DWORD>(data.size());
    ASSERT_EQ(SendDriverMessage(in, DVM_STREAM_ADDBUFFER, reinterpret_cast<LPARAM>(&frame), sizeof frame), DV_ERR_OK);
    ASSERT_EQ(SendDriverMessage(in, DVM_STREAM_START, 0, 0), DV_ERR_OK);
    for (int i = 0; i < 100 && (frame.dwFlags & VHDR_DONE) == 0; ++i) WaitForSingleObject(done, 100);
    SendDriverMessage(in, DVM_STREAM_STOP, 0, 0);
    SendDriverMessage(in, DVM_STREAM_RESET, 0, 0);
    SendDriverMessage(in, DVM_STREAM_FINI, 0, 0);
    CloseHandle(done);
    ASSERT_NE(frame.dwFlags & VHDR_DONE, 0u);
    // The frame filled its whole buffer at the size the stream started with.
    EXPECT_EQ(frame.dwBytesUsed, header.biSizeImage);

    // Without a stream, the same OK goes through.
    const Shown after = Show(in, {UserInput::PickEntry(1101, 15), UserInput::ClickOn(IDOK)});
    EXPECT_EQ(after.record.result, IDOK);
    EXPECT_EQ(KernelState().format.width, 640u);
}

// Mend: Cancel puts the hardware back as the dialog found it, also when the stored
// setting is one the hardware refuses (it re-sent the stored record, which the hardware
// refused, so the preview stayed: PAL S-Video where it was NTSC composite, brightness
// 254 where it was 128).
TEST_F(ChannelDialogs, CancelRestoresWhatTheHardwareHeldWhenTheStoredSettingIsRefused) {
    {
        // The board is built from a stored connector 0 that a unit without a tuner refuses.
        SCOPED_TRACE("Video Source: stored tuner on a unit without one");
        hw::HardwareDescription noTuner;
        noTuner.tuner = false;
        // Standard 1 with the tuner's connector 0 stored.
        Start(noTuner, {{u"Connector", 0}, {u"VideoStd", 1}});
        HDRVR src = Open(VIDEO_EXTERNALIN);
        ASSERT_NE(src, nullptr);
        const ZELCAP_STATE before = KernelState();
        // The click previews connector 2 before Cancel.
        const Shown shown = Show(src, {UserInput::ClickOn(1202), UserInput::ClickOn(IDCANCEL)});
        EXPECT_EQ(shown.record.result, IDCANCEL);
        const ZELCAP_STATE after = KernelState();
        // Cancel leaves the kernel's source as it was before the dialog.
        EXPECT_EQ(after.source.standard, before.source.standard);
        EXPECT_EQ(after.source.connector, before.source.connector);
        // Cancel keeps the stored values even though the hardware refused them.
        EXPECT_EQ(UserValues({u"Connector", u"VideoStd"}), (Stored{{u"Connector", 0}, {u"VideoStd", 1}}));
        Close(src);  // the next case builds its board anew from what is stored
    }
    {
        SCOPED_TRACE("Video Controls: stored brightness 300");
        // Stored brightness 300 lies above the 0 to 255 range.
        Start({}, {{u"Brightness", 300}});
        HDRVR out = Open(VIDEO_EXTERNALOUT);
        ASSERT_NE(out, nullptr);
        const ZELCAP_STATE before = KernelState();
        // One step left on the brightness scroll bar, then Cancel.
        const Shown shown = Show(out, {UserInput::ScrollBy(1302, SB_LINELEFT), UserInput::ClickOn(IDCANCEL)});
        EXPECT_EQ(shown.record.result, IDCANCEL);
        const ZELCAP_STATE after = KernelState();
        const auto sent = Sent<6>(shown.log, ZELCAP_IOCTL_CONFIG_DISPLAY);
        ASSERT_GE(sent.size(), 2u);
        // 254 is one step left of 255, so the step started from the range's top, not from the
        // stored 300.
        EXPECT_EQ(sent[sent.size() - 2][0], 254) << "the step left was previewed";
        // The whole display state is compared byte for byte with the state from before the dialog.
        EXPECT_EQ(std::memcmp(&after.display, &before.display, sizeof before.display), 0)
            << "brightness " << after.display.brightness << ", was " << before.display.brightness << "; sent "
            << testing::PrintToString(sent);
        // The out-of-range stored value stays as it was after Cancel.
        EXPECT_EQ(UserValue(u"Brightness"), std::optional<DWORD>(300));
    }
}

// Mend: OK takes a value typed and not yet taken, as if the focus had left its box: Enter
// with the focus in the brightness box used to close with OK, the box showing 200 and the
// brightness staying 128. After OK or Cancel, the focus leaving the box changes nothing.
TEST_F(ChannelDialogs, EnterInAnEditBoxTakesTheTypedValue) {
    Start();
    HDRVR out = Open(VIDEO_EXTERNALOUT);
    ASSERT_NE(out, nullptr);
    // Enter while the brightness box still holds 200 closes with IDOK and takes 200.
    const Shown kept = Show(out, {UserInput::TypeInto(1312, u"200"), UserInput::Press(VK_RETURN)});
    EXPECT_EQ(kept.record.result, IDOK);
    EXPECT_EQ(UserValue(u"Brightness"), std::optional<DWORD>(200));
    EXPECT_EQ(KernelState().display.brightness, 200u);
    // Esc with a typed value in the box: Cancel, and the value never reaches the hardware.
    const Shown cancelled = Show(out, {UserInput::TypeInto(1312, u"20"), UserInput::Press(VK_ESCAPE)});
    EXPECT_EQ(cancelled.record.result, IDCANCEL);
    EXPECT_EQ(KernelState().display.brightness, 200u);
    EXPECT_EQ(UserValue(u"Brightness"), std::optional<DWORD>(200));
}

}  // namespace
