// GDI objects (screen device contexts, palettes, brushes, their handle table)
// and message boxes through the front end.
#include <gtest/gtest.h>

#include <algorithm>
#include <thread>
#include <vector>

#include "platform/frontend.h"
#include "win/windows.h"

namespace {

// A LOGPALETTE with room for the given entries.
struct Palette {
    // The buffer holds the four-byte LOGPALETTE header (version and count, two bytes each) plus
    // four bytes per entry, with room for at least one entry so that an empty palette still has a
    // `palPalEntry` to point at. For example, two entries give 4 + 8 = 12 bytes, and none gives 8.
    explicit Palette(std::vector<PALETTEENTRY> entries, WORD version = 0x300)
        : bytes(4 + 4 * std::max<size_t>(entries.size(), 1)) {
        auto* p = reinterpret_cast<LOGPALETTE*>(bytes.data());
        p->palVersion = version;
        // The count is narrowed to a WORD; the largest palette these tests build has 1024 entries,
        // which fits.
        p->palNumEntries = static_cast<WORD>(entries.size());
        std::copy(entries.begin(), entries.end(), p->palPalEntry);
    }
    // The pointer is into `bytes` and stays valid only while this Palette lives; tests write
    // through it after CreatePalette to show the palette took its own copy.
    LOGPALETTE* get() { return reinterpret_cast<LOGPALETTE*>(bytes.data()); }
    std::vector<BYTE> bytes;
};

PALETTEENTRY Entry(BYTE r, BYTE g, BYTE b) { return {r, g, b, 0}; }

// ---- palettes ----

TEST(GdiPalette, NearestIndexBySquaredDistanceLowestIndexWinsATie) {
    // Entry 4 repeats entry 1 and entry 6 sits near black, so the cases below can produce ties
    // between a lower and a higher index.
    Palette p({Entry(0, 0, 0), Entry(255, 0, 0), Entry(0, 255, 0), Entry(0, 0, 255), Entry(255, 0, 0),
               Entry(128, 128, 128), Entry(20, 0, 0)});
    HPALETTE pal = CreatePalette(p.get());
    ASSERT_NE(pal, nullptr);
    struct Case {
        COLORREF colour;
        UINT expected;
    } cases[] = {
        {RGB(0, 0, 0), 0},
        {RGB(248, 0, 0), 1},      // entries 1 and 4 are equal: the lower wins
        {RGB(255, 0, 0), 1},
        {RGB(0, 200, 0), 2},
        {RGB(100, 100, 100), 5},
        {RGB(10, 0, 0), 0},       // 0 and 6 are both 100 away
        {RGB(11, 0, 0), 6},
    };
    for (const Case& c : cases) {
        // The colour is traced in hex so a failing case names its COLORREF.
        SCOPED_TRACE(testing::Message() << std::hex << c.colour);
        EXPECT_EQ(GetNearestPaletteIndex(pal, c.colour), c.expected);
    }
    EXPECT_TRUE(DeleteObject(pal));
}

TEST(GdiPalette, DistanceIsTheSumOfSquaredDifferences) {
    struct Case {
        PALETTEENTRY first, second;
        UINT expected;  // for black
    } cases[] = {
        {Entry(100, 0, 0), Entry(60, 60, 0), 1},  // 10000 against 7200 (a sum of absolute differences picks 0)
        {Entry(50, 50, 50), Entry(70, 0, 0), 1},  // 7500 against 4900 (the largest difference picks 0)
        {Entry(0, 0, 90), Entry(0, 90, 0), 0},    // equally near
    };
    for (const Case& c : cases) {
        Palette p({c.first, c.second});
        HPALETTE pal = CreatePalette(p.get());
        ASSERT_NE(pal, nullptr);
        EXPECT_EQ(GetNearestPaletteIndex(pal, RGB(0, 0, 0)), c.expected);
        DeleteObject(pal);
    }
}

// Distances from black to the two entries are worked here. For red 120: 120² = 14400 to black
// against 135² = 18225 to red, so black wins. For red 128: 16384 against 127² = 16129, so red
// wins. The switch happens between 127 and 128.
TEST(GdiPalette, TwoEntryPaletteOfTheTranslationTable) {
    // The table for black and red maps the 5-bit red 31 (the colour 248, 0, 0) to red and 0 to black.
    Palette p({Entry(0, 0, 0), Entry(255, 0, 0)});
    HPALETTE pal = CreatePalette(p.get());
    ASSERT_NE(pal, nullptr);
    EXPECT_EQ(GetNearestPaletteIndex(pal, RGB(248, 0, 0)), 1u);
    EXPECT_EQ(GetNearestPaletteIndex(pal, RGB(0, 0, 0)), 0u);
    EXPECT_EQ(GetNearestPaletteIndex(pal, RGB(120, 0, 0)), 0u);
    EXPECT_EQ(GetNearestPaletteIndex(pal, RGB(128, 0, 0)), 1u);
    DeleteObject(pal);
}

// Entry 1 is overwritten in the caller's record after creation. Index 1 still answering for
// near-white shows the palette kept the values it had when CreatePalette was called.
TEST(GdiPalette, CreatePaletteCopiesTheRecordAndRefusesBadOnes) {
    Palette p({Entry(0, 0, 0), Entry(255, 255, 255)});
    HPALETTE pal = CreatePalette(p.get());
    ASSERT_NE(pal, nullptr);
    p.get()->palPalEntry[1] = Entry(0, 0, 0);  // the caller's record no longer matters
    EXPECT_EQ(GetNearestPaletteIndex(pal, RGB(250, 250, 250)), 1u);
    DeleteObject(pal);

    // 1024 identical entries and a distinct last one check that lookups reach the final index of a
    // large record.
    Palette big(std::vector<PALETTEENTRY>(1024, Entry(1, 2, 3)));
    big.get()->palPalEntry[1023] = Entry(200, 200, 200);
    HPALETTE bigPal = CreatePalette(big.get());
    ASSERT_NE(bigPal, nullptr);
    EXPECT_EQ(GetNearestPaletteIndex(bigPal, RGB(200, 200, 200)), 1023u);
    DeleteObject(bigPal);

    // A null record, a record with zero entries and a version other than 0x300 are all refused
    // with a null handle.
    EXPECT_EQ(CreatePalette(nullptr), nullptr);
    Palette empty({});
    EXPECT_EQ(CreatePalette(empty.get()), nullptr);
    Palette oldVersion({Entry(0, 0, 0)}, 0x200);
    EXPECT_EQ(CreatePalette(oldVersion.get()), nullptr);
}

// A deleted handle, a null handle and a brush handle passed as a palette all answer CLR_INVALID,
// so lookups check both that the handle is live and that it is a palette.
TEST(GdiPalette, BadHandlesAnswerClrInvalidAndDeleteFails) {
    Palette p({Entry(0, 0, 0)});
    HPALETTE pal = CreatePalette(p.get());
    HBRUSH brush = CreateSolidBrush(RGB(1, 2, 3));
    EXPECT_TRUE(DeleteObject(pal));
    EXPECT_FALSE(DeleteObject(pal));
    EXPECT_EQ(GetNearestPaletteIndex(pal, RGB(0, 0, 0)), CLR_INVALID);
    EXPECT_EQ(GetNearestPaletteIndex(nullptr, RGB(0, 0, 0)), CLR_INVALID);
    EXPECT_EQ(GetNearestPaletteIndex(reinterpret_cast<HPALETTE>(brush), RGB(0, 0, 0)), CLR_INVALID);
    EXPECT_FALSE(DeleteObject(nullptr));
    EXPECT_TRUE(DeleteObject(brush));
    EXPECT_FALSE(DeleteObject(brush));
}

// ---- device contexts, brushes and the handle table ----

TEST(GdiObjects, ScreenDcIsReleasedOnce) {
    // The screen DC from GetDC(nullptr) releases once, answering 1; the second release answers 0.
    // After release, GetDeviceCaps on it answers 0, as it does for a null DC.
    HDC dc = GetDC(nullptr);
    ASSERT_NE(dc, nullptr);
    EXPECT_GT(GetDeviceCaps(dc, HORZRES), 0);
    EXPECT_EQ(ReleaseDC(nullptr, dc), 1);
    EXPECT_EQ(ReleaseDC(nullptr, dc), 0);
    EXPECT_EQ(GetDeviceCaps(dc, HORZRES), 0);
    EXPECT_EQ(GetDeviceCaps(nullptr, HORZRES), 0);
}

// A fresh screen DC starts with a stock brush selected. Each SelectObject answers the brush it
// replaced, so selecting `stock` again restores the original state.
TEST(GdiObjects, SelectObjectAnswersThePreviousBrush) {
    HDC dc = GetDC(nullptr);
    HBRUSH a = CreateSolidBrush(RGB(1, 0, 0));
    HBRUSH b = CreateSolidBrush(RGB(2, 0, 0));
    HGDIOBJ stock = SelectObject(dc, a);
    ASSERT_NE(stock, nullptr);
    EXPECT_NE(stock, a);
    EXPECT_EQ(SelectObject(dc, b), a);
    EXPECT_EQ(SelectObject(dc, stock), b);
    // DeleteObject reports success on the stock brush, yet the next selection still answers it as
    // a live handle.
    EXPECT_TRUE(DeleteObject(stock));  // a stock object survives DeleteObject
    EXPECT_EQ(SelectObject(dc, a), stock);

    Palette p({Entry(0, 0, 0)});
    HPALETTE pal = CreatePalette(p.get());
    // The failed selections answer null and, as checked two lines down, leave `a` selected.
    EXPECT_EQ(SelectObject(dc, pal), nullptr);  // palettes are not selected as objects
    EXPECT_EQ(SelectObject(dc, nullptr), nullptr);
    EXPECT_EQ(SelectObject(nullptr, b), nullptr);
    EXPECT_EQ(SelectObject(dc, b), a);  // the failed selections changed nothing
    // A brush selected into a live DC cannot be deleted. Once the DC is released below, the same
    // deletion succeeds, so releasing frees the DC's selection.
    EXPECT_FALSE(DeleteObject(b));      // selected
    EXPECT_TRUE(DeleteObject(a));
    EXPECT_FALSE(DeleteObject(dc));     // a DC is not a GDI drawing object
    ReleaseDC(nullptr, dc);
    EXPECT_TRUE(DeleteObject(b));
    DeleteObject(pal);
}

// An event and a brush never share a handle value. Each table refuses the other's handles, and
// both objects stay usable afterwards.
TEST(GdiObjects, GdiHandlesAndKernelHandlesAreSeparateTables) {
    HANDLE event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    ASSERT_NE(event, nullptr);
    HBRUSH brush = CreateSolidBrush(RGB(0, 0, 0));
    EXPECT_NE(static_cast<void*>(brush), event);
    EXPECT_FALSE(DeleteObject(event));
    EXPECT_FALSE(CloseHandle(brush));
    EXPECT_TRUE(SetEvent(event));  // both still alive
    EXPECT_TRUE(DeleteObject(brush));
    EXPECT_TRUE(CloseHandle(event));
}

// Only the screen DC (a null window) is served; any window handle answers null.
TEST(GdiObjects, WindowDcsAreNotServedYet) {
    EXPECT_EQ(GetDC(reinterpret_cast<HWND>(0x1234)), nullptr);
}

// Each thread fills its own vector, so only handle creation runs concurrently. Colours repeat (`i
// & 0xFF`), but all 4000 handles must differ. Sorting and adjacent_find detect any duplicate, and
// each handle must then delete exactly once.
TEST(GdiObjects, ConcurrentCreateAndDeleteKeepHandlesDistinct) {
    std::vector<std::thread> threads;
    std::vector<std::vector<HBRUSH>> made(2);
    for (int t = 0; t < 2; ++t)
        threads.emplace_back([&made, t] {
            for (int i = 0; i < 2000; ++i) made[t].push_back(CreateSolidBrush(RGB(t, i & 0xFF, 0)));
        });
    for (auto& thread : threads) thread.join();
    std::vector<HBRUSH> all = made[0];
    all.insert(all.end(), made[1].begin(), made[1].end());
    std::sort(all.begin(), all.end());
    EXPECT_EQ(std::adjacent_find(all.begin(), all.end()), all.end());
    for (HBRUSH b : all) ASSERT_TRUE(DeleteObject(b));
}

// ---- message boxes ----

class MessageBoxes : public ::testing::Test {
protected:
    // Echo is switched off and the log cleared before every test, so each test sees only its own
    // boxes and nothing reaches standard error unless a test asks for it.
    void SetUp() override {
        platform::SetMessageBoxEcho(false);
        platform::ClearMessageBoxLog();
    }
};

// A null caption is recorded as "Error" with `defaultCaption` set. An explicit caption is kept as
// given, with the flag clear.
TEST_F(MessageBoxes, EveryBoxIsRecordedWithOwnerTextCaptionAndFlags) {
    const HWND owner = reinterpret_cast<HWND>(0x42);
    EXPECT_EQ(MessageBoxW(nullptr, u"   Out of Memory in this Mode ! \nPlease Change to Another Mode",
                          u"Corvane Capture Driver", MB_OK | MB_ICONEXCLAMATION),
              IDOK);
    EXPECT_EQ(MessageBoxW(owner, u"Free Memory Failed !", nullptr, MB_ICONEXCLAMATION), IDOK);
    const auto log = platform::MessageBoxLog();
    ASSERT_EQ(log.size(), 2u);
    EXPECT_EQ(log[0].owner, nullptr);
    EXPECT_EQ(log[0].text, u"   Out of Memory in this Mode ! \nPlease Change to Another Mode");
    EXPECT_EQ(log[0].caption, u"Corvane Capture Driver");
    EXPECT_FALSE(log[0].defaultCaption);
    EXPECT_EQ(log[0].flags, MB_OK | MB_ICONEXCLAMATION);
    EXPECT_EQ(log[0].answer, IDOK);
    EXPECT_EQ(log[1].owner, owner);
    EXPECT_EQ(log[1].caption, u"Error");
    EXPECT_TRUE(log[1].defaultCaption);
    EXPECT_EQ(log[1].flags, MB_ICONEXCLAMATION);
    platform::ClearMessageBoxLog();
    EXPECT_TRUE(platform::MessageBoxLog().empty());
}

// Scripted answers are consumed in order, and one is accepted only when it is a button of the box.
// IDOK on a yes/no box is consumed but rejected, falling back to the box's first button. After
// that the script is empty and every box answers its first button. A button-set value with no
// known buttons answers 0.
TEST_F(MessageBoxes, AnswersFollowTheScriptThenTheFirstButton) {
    platform::QueueMessageBoxAnswers({IDCANCEL, IDNO, IDOK /* not a yes/no button */});
    struct Case {
        UINT flags;
        int expected;
    } cases[] = {
        {MB_OK, IDOK},                // takes no scripted answer
        {MB_OKCANCEL, IDCANCEL},
        {MB_YESNOCANCEL | MB_ICONQUESTION, IDNO},
        {MB_YESNO, IDYES},            // the scripted IDOK is no button of the box
        {MB_RETRYCANCEL, IDRETRY},    // script used up: first button
        {MB_ABORTRETRYIGNORE, IDABORT},
        {0x0F, 0},                    // no such button set
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.flags);
        EXPECT_EQ(MessageBoxW(nullptr, u"?", u"caption", c.flags), c.expected);
    }
    const auto log = platform::MessageBoxLog();
    ASSERT_EQ(log.size(), std::size(cases));
    for (size_t i = 0; i < log.size(); ++i) EXPECT_EQ(log[i].answer, cases[i].expected);
}

// The script is consulted before the handler, and the handler only once the script is empty. Only
// "second" reaches the handler: the OK-only box answers IDOK without calling it. Clearing the
// handler with an empty function restores the first-button default.
TEST_F(MessageBoxes, HandlerAnswersWhenNothingIsScripted) {
    std::vector<std::u16string> seen;
    platform::SetMessageBoxHandler([&](const platform::MessageBoxRecord& r) {
        seen.push_back(r.text);
        return IDNO;
    });
    platform::QueueMessageBoxAnswers({IDYES});
    EXPECT_EQ(MessageBoxW(nullptr, u"first", nullptr, MB_YESNO), IDYES);
    EXPECT_EQ(MessageBoxW(nullptr, u"second", nullptr, MB_YESNO), IDNO);
    EXPECT_EQ(MessageBoxW(nullptr, u"third", nullptr, MB_OK), IDOK);
    platform::SetMessageBoxHandler({});
    EXPECT_EQ(MessageBoxW(nullptr, u"fourth", nullptr, MB_YESNO), IDYES);
    EXPECT_EQ(seen, (std::vector<std::u16string>{u"second"}));
}

// Each echoed box prints "caption: text" on its own line, with "Error" for a null caption. Text is
// converted from UTF-16 to UTF-8, so é appears as the two bytes C3 A9. The box shown after echo is
// turned off prints nothing.
TEST_F(MessageBoxes, EchoPrintsCaptionAndTextOnStandardError) {
    platform::SetMessageBoxEcho(true);
    testing::internal::CaptureStderr();
    MessageBoxW(nullptr, u"Couldn't Query Escape-MemAlloc !", nullptr, MB_OK);
    MessageBoxW(nullptr, u"caf\u00e9", u"Title", MB_OK);
    platform::SetMessageBoxEcho(false);
    MessageBoxW(nullptr, u"silent", u"Title", MB_OK);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Error: Couldn't Query Escape-MemAlloc !\nTitle: caf\xc3\xa9\n");
}

// Four threads of 250 boxes each must leave exactly 1000 records, so no concurrent box is lost
// from the log.
TEST_F(MessageBoxes, BoxesFromManyThreadsAreAllRecorded) {
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([] {
            for (int i = 0; i < 250; ++i) MessageBoxW(nullptr, u"x", nullptr, MB_OK);
        });
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(platform::MessageBoxLog().size(), 1000u);
}

}  // namespace
