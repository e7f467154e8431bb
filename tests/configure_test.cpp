// Configure messages through the multimedia layer: format and palette, rectangles,
// the settings file, and an 8-bit capture through the application's palette.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <filesystem>
#include <fstream>
#include <vector>

#include "format/format.h"
#include "pixfmt/pixfmt.h"
#include "support/channel_fixture.h"
#include "support/machine_support.h"
#include "support/palettes.h"

namespace {

// Leaves a pattern in the stack below this frame, where the driver's next call puts its
// locals, so that a record sent from uninitialised locals shows.
__attribute__((noinline)) void DirtyStack() {
    // The array is volatile so that every store is kept, and noinline keeps it a frame of its own.
    // Its 64 KiB of 0xA5 fill the stack region that the next call below this caller reuses.
    volatile BYTE bytes[64 * 1024];
    for (size_t i = 0; i < sizeof bytes; ++i) bytes[i] = 0xA5;
}

// Every test starts the machine and opens the VIDEO_IN channel, which the cases below call channel
// 4. The helpers only wrap SendDriverMessage, because each message family puts its arguments in a
// different order.
class Configure : public vctest::ChannelFixture {
protected:
    void SetUp() override {
        StartMachine();
        in = Open(VIDEO_IN);
        // A fatal failure in SetUp keeps the test body from running with a null handle.
        ASSERT_NE(in, nullptr);
    }
    // Only the tests that use channels 1 and 2 call this. An ASSERT here returns from this helper
    // only, so the calling test goes on.
    void OpenExternalChannels() {
        extIn = Open(VIDEO_EXTERNALIN);
        extOut = Open(VIDEO_EXTERNALOUT);
        ASSERT_NE(extIn, nullptr);
        ASSERT_NE(extOut, nullptr);
    }
    // Configure messages take the flags as the first parameter and the VIDEOCONFIGPARMS record as
    // the second.
    LRESULT Configure4(HDRVR h, UINT msg, DWORD flags, VIDEOCONFIGPARMS* parms) {
        return SendDriverMessage(h, msg, flags, reinterpret_cast<LPARAM>(parms));
    }
    // Rectangle messages take the opposite order: the rectangle pointer comes first and the flags
    // second.
    LRESULT Rect(HDRVR h, UINT msg, RECT* rc, DWORD flags) {
        return SendDriverMessage(h, msg, reinterpret_cast<LPARAM>(rc), flags);
    }
    // The narrow path string lives only as long as the caller's std::string, which outlasts the
    // synchronous call.
    LRESULT Storage(HDRVR h, const std::string& path, DWORD flags) {
        return SendDriverMessage(h, DVM_CONFIGURESTORAGE, reinterpret_cast<LPARAM>(path.c_str()), flags);
    }
    BITMAPINFOHEADER CurrentFormat() { return ChannelFixture::CurrentFormat(in); }
    // extIn and extOut stay null unless OpenExternalChannels has run.
    HDRVR in = nullptr, extIn = nullptr, extOut = nullptr;
};

// Each case sends one configure message with raw flag bits to channel 4. It then checks the answer
// and what was written to the return slot. Throughout this file, 17 is the answer a channel gives
// to a request it does not serve.
TEST_F(Configure, FormatAndPaletteMessagesByFlags) {
    OpenExternalChannels();
    struct Case {
        UINT msg;
        DWORD flags;
        LRESULT expected;
        DWORD returned;  // written to the return slot, 0 = untouched
    };
    // The sizes returned are 260 for the default palette (a 4-byte head plus 256 four-byte
    // entries) and 40 for the format, which is sizeof(BITMAPINFOHEADER).
    const Case cases[] = {
        {DVM_PALETTE, 0x0001, DV_ERR_OK, 260},      {DVM_PALETTE, 0x2001, DV_ERR_OK, 260},
        {DVM_FORMAT, 0x0001, DV_ERR_OK, 40},        {DVM_FORMAT, 0x2001, DV_ERR_OK, 40},
        {DVM_PALETTERGB555, 0x0001, 17, 0},         {DVM_PALETTERGB555, 0x2001, 17, 0},
        {DVM_PALETTE, 0x2000, DV_ERR_OK, 0},        {DVM_PALETTE, 0x2010, DV_ERR_OK, 0},
        {DVM_FORMAT, 0x2000, DV_ERR_OK, 0},         {DVM_FORMAT, 0x2010, DV_ERR_OK, 0},
        {DVM_PALETTERGB555, 0x2000, 17, 0},         {DVM_PALETTERGB555, 0x2010, 17, 0},
        {DVM_PALETTE, 0x9000, DV_ERR_OK, 0},        {DVM_FORMAT, 0x9000, DV_ERR_OK, 0},
        {DVM_PALETTERGB555, 0x9000, DV_ERR_OK, 0},  {DVM_PALETTE, 0xA000, DV_ERR_OK, 0},
        {DVM_FORMAT, 0xA000, DV_ERR_OK, 0},         {DVM_PALETTERGB555, 0xA000, 17, 0},
        {DVM_FORMAT, 0x1020, 17, 0},                {DVM_FORMAT, 0x2040, 17, 0},
        {DVM_PALETTE, 0x0000, 17, 0},               {DVM_FORMAT, 0x8000, 17, 0},
        {DVM_PALETTE, 0x2080, 17, 0},               {DVM_FORMAT, 0x3000, 17, 0},
    };
    // Each case gets a fresh 2048-byte buffer and a zeroed return slot, so a slot still at 0 shows
    // that the driver did not write it.
    for (const Case& c : cases) {
        std::vector<BYTE> data(2048);
        DWORD ret = 0;
        VIDEOCONFIGPARMS p{&ret, data.data(), static_cast<DWORD>(data.size()), nullptr, 0};
        EXPECT_EQ(Configure4(in, c.msg, c.flags, &p), c.expected) << c.msg << " flags " << std::hex << c.flags;
        EXPECT_EQ(ret, c.returned) << c.msg << " flags " << std::hex << c.flags;
        // The same record then goes to channels 1 and 2, which must refuse every case, including
        // the ones channel 4 accepts.
        for (HDRVR other : {extIn, extOut}) {
            EXPECT_EQ(Configure4(other, c.msg, c.flags, &p), 17) << "only channel 4 serves " << c.msg;
        }
    }
}

// QUERY + SET only answers whether a set is supported: with records that a set takes, the
// format and the palette stay as they were (the records are then set, to show they would
// have changed them).
TEST_F(Configure, QuerySetChangesNothing) {
    BITMAPINFOHEADER rgb24{};
    // Passing 2 gives a 24-bit header; a plain SET below shows this by turning biBitCount from 16
    // into 24.
    InitDestBIHeader(&rgb24, 2, 320, 240);
    vctest::PaletteBlock palette(vctest::RandomColours(256, 3));
    std::vector<BYTE> table(TRANS_TABLE_SIZE, 7);
    VIDEOCONFIGPARMS format{nullptr, &rgb24, sizeof rgb24, nullptr, 0};
    // 1028 bytes is a 4-byte head plus 256 entries of 4 bytes.
    VIDEOCONFIGPARMS pal{nullptr, palette.get(), 1028, nullptr, 0};
    VIDEOCONFIGPARMS pal555{nullptr, palette.get(), 1028, table.data(), TRANS_TABLE_SIZE};
    // Reads the palette size in force through QUERYSIZE. It is 260 until a palette is set.
    auto paletteSize = [&] {
        DWORD size = 0;
        VIDEOCONFIGPARMS q{&size, nullptr, 0, nullptr, 0};
        EXPECT_EQ(Configure4(in, DVM_PALETTE, VIDEO_CONFIGURE_QUERYSIZE, &q), DV_ERR_OK);
        return size;
    };
    // The log is cleared so that the count checked below covers only the three query-set calls.
    kernel->ClearLog();
    EXPECT_EQ(Configure4(in, DVM_FORMAT, 0x9000, &format), DV_ERR_OK);
    EXPECT_EQ(Configure4(in, DVM_PALETTE, 0x9000, &pal), DV_ERR_OK);
    EXPECT_EQ(Configure4(in, DVM_PALETTERGB555, 0x9000, &pal555), DV_ERR_OK);
    EXPECT_EQ(CurrentFormat().biBitCount, 16);
    EXPECT_EQ(paletteSize(), 260u);
    EXPECT_EQ(kernel->LogCount(), 0u);

    // The same records do change the format and the palette with a plain SET. So the earlier calls
    // changed nothing because of their flags, not because of bad records.
    EXPECT_EQ(Configure4(in, DVM_FORMAT, VIDEO_CONFIGURE_SET, &format), DV_ERR_OK);
    EXPECT_EQ(CurrentFormat().biBitCount, 24);
    EXPECT_EQ(Configure4(in, DVM_PALETTE, VIDEO_CONFIGURE_SET, &pal), DV_ERR_OK);
    EXPECT_EQ(paletteSize(), 1028u);
}

// Mend: a palette record shorter than the entries it claims is refused before anything
// changes; its entries were read past its end.
TEST_F(Configure, PaletteRecordShorterThanItsEntriesIsRefused) {
    // entries is the count written in the record's head; size is what dwSize1 claims for the whole
    // record.
    struct Case {
        UINT msg;
        WORD entries;
        DWORD size;
        LRESULT expected;
    };
    // 256 entries need 4 + 4 × 256 = 1028 bytes, so 1027 is one byte short. Two entries need
    // exactly 4 + 8 = 12 bytes.
    const Case cases[] = {
        {DVM_PALETTE, 256, 8, DV_ERR_SIZEFIELD},
        {DVM_PALETTE, 256, 1027, DV_ERR_SIZEFIELD},
        {DVM_PALETTE, 1, 3, DV_ERR_SIZEFIELD},  // not even the head
        {DVM_PALETTE, 1, 0, DV_ERR_SIZEFIELD},
        {DVM_PALETTERGB555, 256, 8, DV_ERR_SIZEFIELD},
        {DVM_PALETTE, 2, 12, DV_ERR_OK},        // exactly its entries
        {DVM_PALETTERGB555, 2, 4096, DV_ERR_OK},
    };
    std::vector<BYTE> table(TRANS_TABLE_SIZE, 1);
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.msg << ": " << c.entries << " entries in " << c.size << " bytes");
        // The record lies at the end of its block (aligned as a palette), so that a read
        // past it is seen.
        std::vector<BYTE> block(4096, 0x40);
        // The size is rounded up to a multiple of 4, with at least 4 bytes so the head still fits.
        // For size 1027: (1027 + 3) & ~3 = 1028, so the record starts at 4096 − 1028 = 3068, and a
        // 256-entry read runs exactly to the block's end. For size 0 or 3 the record takes the
        // last 4 bytes.
        BYTE* record = block.data() + block.size() - ((std::max<DWORD>(c.size, 4) + 3) & ~3u);
        // The head is laid out like LOGPALETTE: a version word of 0x300, then the entry count.
        const WORD head[2] = {0x300, c.entries};
        std::memcpy(record, head, 4);
        VIDEOCONFIGPARMS p{nullptr, record, c.size, table.data(), TRANS_TABLE_SIZE};
        kernel->ClearLog();
        // The palette is read before the set so that a refused set can be shown to leave it byte
        // for byte unchanged.
        std::vector<BYTE> before(1028);
        VIDEOCONFIGPARMS get{nullptr, before.data(), 1028, nullptr, 0};
        ASSERT_EQ(Configure4(in, DVM_PALETTE, VIDEO_CONFIGURE_GET, &get), DV_ERR_OK);

        EXPECT_EQ(Configure4(in, c.msg, VIDEO_CONFIGURE_SET, &p), c.expected);
        std::vector<BYTE> after(1028);
        get.lpData1 = after.data();
        ASSERT_EQ(Configure4(in, DVM_PALETTE, VIDEO_CONFIGURE_GET, &get), DV_ERR_OK);
        // An accepted set must give back exactly the head and entries and send one FORMAT request.
        // A refused one must send nothing and leave the palette as it was.
        if (c.expected == DV_ERR_OK) {
            EXPECT_EQ(std::memcmp(after.data(), record, 4 + 4 * c.entries), 0);
            EXPECT_EQ(vctest::KernelLogNames(), std::vector<std::string>{"FORMAT"});
        } else {
            EXPECT_EQ(after, before);
            EXPECT_EQ(kernel->LogCount(), 0u);
        }
    }
}

// Mend: a stored capture size whose image does not fit 32 bits counts as missing; the
// header carried a wrapped image size and the kernel refused the format.
TEST(ConfigureStoredSize, ImageSizeThatDoesNotFit32BitsGivesTheDefaultSize) {
    vctest::ProvisionTestMachine();  // 4 MiB of frame buffer: the default size is 320 x 240
    HKEY key = nullptr;
    // The stored size is written to the registry before the channel is opened.
    ASSERT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, u"Software\\Microsoft\\Multimedia\\Video Capture\\zelcap", 0,
                              nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr),
              ERROR_SUCCESS);
    // 65537 × 65536 = 4,295,032,832 pixels, which is already above 2^32 at one byte per pixel.
    for (auto [name, value] : {std::pair{u"Width", DWORD(65537)}, std::pair{u"Height", DWORD(65536)}})
        RegSetValueExW(key, name, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value), sizeof value);
    RegCloseKey(key);
    // This test has no fixture, so it takes the kernel control directly and clears its log itself.
    const ZELCAP_TEST_CONTROL* control = vctest::KernelControl();
    ASSERT_NE(control, nullptr);
    control->ClearLog();
    HDRVR in = vctest::OpenChannel(VIDEO_IN);
    ASSERT_NE(in, nullptr);

    BITMAPINFOHEADER bi{};
    VIDEOCONFIGPARMS p{nullptr, &bi, sizeof bi, nullptr, 0};
    ASSERT_EQ(SendDriverMessage(in, DVM_FORMAT, VIDEO_CONFIGURE_GET, reinterpret_cast<LPARAM>(&p)), DV_ERR_OK);
    EXPECT_EQ(bi.biWidth, 320);
    EXPECT_EQ(bi.biHeight, 240);
    // The image size follows the default dimensions; at 16 bits, for example, it is 320 × 240 × 2
    // = 153,600.
    EXPECT_EQ(bi.biSizeImage, 320u * 240 * bi.biBitCount / 8);
    ZELCAP_STATE state{};
    // The kernel's own state shows that it accepted the default format, instead of only the driver
    // reporting it.
    ASSERT_TRUE(control->GetState(&state));
    EXPECT_EQ(state.format.width, 320u) << "the kernel took the format";
    EXPECT_EQ(state.format.height, 240u);
    // Closed by hand, since no fixture owns this handle.
    CloseDriver(in, 0, 0);
}

// A missing record or missing return slot answers DV_ERR_PARAM2, and a record whose data pointer
// is null answers DV_ERR_PARAM1.
TEST_F(Configure, NullRecordsAndBuffers) {
    EXPECT_EQ(Configure4(in, DVM_FORMAT, VIDEO_CONFIGURE_GET, nullptr), DV_ERR_PARAM2);
    EXPECT_EQ(Configure4(in, DVM_PALETTE, VIDEO_CONFIGURE_QUERYSIZE, nullptr), DV_ERR_PARAM2);
    // dwSize1 is a valid header size, so only the null lpData1 is at fault.
    VIDEOCONFIGPARMS p{nullptr, nullptr, 40, nullptr, 0};
    for (UINT msg : {UINT(DVM_FORMAT), UINT(DVM_PALETTE)}) {
        EXPECT_EQ(Configure4(in, msg, VIDEO_CONFIGURE_SET, &p), DV_ERR_PARAM1) << msg;
        EXPECT_EQ(Configure4(in, msg, VIDEO_CONFIGURE_GET, &p), DV_ERR_PARAM1) << msg;
    }
    EXPECT_EQ(Configure4(in, DVM_FORMAT, VIDEO_CONFIGURE_QUERYSIZE, &p), DV_ERR_PARAM2) << "no return slot";
}

TEST_F(Configure, PaletteSetGetAndSize) {
    std::vector<BYTE> buffer(1028, 0xEE);
    // 259 is one byte short of the 260-byte default palette, so GET refuses it before writing
    // anything.
    VIDEOCONFIGPARMS get{nullptr, buffer.data(), 259, nullptr, 0};
    EXPECT_EQ(Configure4(in, DVM_PALETTE, VIDEO_CONFIGURE_GET, &get), DV_ERR_SIZEFIELD);
    EXPECT_EQ(buffer[0], 0xEE) << "nothing written";

    vctest::PaletteBlock palette(vctest::RandomColours(256, 7));
    VIDEOCONFIGPARMS set{nullptr, palette.get(), 1028, nullptr, 0};
    ASSERT_EQ(Configure4(in, DVM_PALETTE, VIDEO_CONFIGURE_SET, &set), DV_ERR_OK);
    // Setting a palette makes the kernel hold a table at a nonzero address, 32768 bytes long.
    const ZELCAP_STATE first = KernelState();
    EXPECT_NE(first.format.tableAddress, 0u);
    EXPECT_EQ(first.format.tableSize, 32768u);

    // The buffer size is raised to 1028 to fit the 256-entry palette just set.
    get.dwSize1 = 1028;
    ASSERT_EQ(Configure4(in, DVM_PALETTE, VIDEO_CONFIGURE_GET, &get), DV_ERR_OK);
    EXPECT_EQ(std::memcmp(buffer.data(), palette.get(), 1028), 0);

    // A second palette set reuses the table.
    vctest::PaletteBlock grey(vctest::GreyRamp(16));
    set.lpData1 = grey.get();
    ASSERT_EQ(Configure4(in, DVM_PALETTE, VIDEO_CONFIGURE_SET, &set), DV_ERR_OK);
    EXPECT_EQ(KernelState().format.tableAddress, first.format.tableAddress);
    DWORD size = 0;
    VIDEOCONFIGPARMS query{&size, nullptr, 0, nullptr, 0};
    EXPECT_EQ(Configure4(in, DVM_PALETTE, VIDEO_CONFIGURE_QUERYSIZE, &query), DV_ERR_OK);
    // The 16-entry grey ramp reports 4 + 4 × 16 = 68 bytes.
    EXPECT_EQ(size, 4u + 4u * 16u);
}

TEST_F(Configure, PaletteOfMoreThan256EntriesIsRefusedBeforeAnythingChanges) {
    auto entries = vctest::RandomColours(257, 3);
    vctest::PaletteBlock big(entries);
    kernel->ClearLog();
    // 4 + 4 × 257 = 1032 bytes, so the size matches the entries and only the count above 256 is at
    // fault.
    VIDEOCONFIGPARMS set{nullptr, big.get(), static_cast<DWORD>(4 + 4 * entries.size()), nullptr, 0};
    EXPECT_EQ(Configure4(in, DVM_PALETTE, VIDEO_CONFIGURE_SET, &set), DV_ERR_PARAM1);
    std::vector<BYTE> table(TRANS_TABLE_SIZE);
    // The RGB555 variant, with a full-size table, is refused for the same count.
    set.lpData2 = table.data();
    set.dwSize2 = TRANS_TABLE_SIZE;
    EXPECT_EQ(Configure4(in, DVM_PALETTERGB555, VIDEO_CONFIGURE_SET, &set), DV_ERR_PARAM1);
    EXPECT_TRUE(vctest::KernelLog().empty());
    DWORD size = 0;
    VIDEOCONFIGPARMS query{&size, nullptr, 0, nullptr, 0};
    EXPECT_EQ(Configure4(in, DVM_PALETTE, VIDEO_CONFIGURE_QUERYSIZE, &query), DV_ERR_OK);
    EXPECT_EQ(size, 260u) << "the default palette is still in force";
    // No table was allocated either, since neither refused set reached the kernel.
    EXPECT_EQ(KernelState().format.tableAddress, 0u);
}

TEST_F(Configure, ReadyMadeTranslationTable) {
    vctest::PaletteBlock palette(vctest::GreyRamp(4));
    std::vector<BYTE> table(TRANS_TABLE_SIZE + 1);
    // The bytes follow i × 31 + 5 so that neighbouring bytes differ; a copy made at the wrong
    // offset would then fail the comparison.
    for (size_t i = 0; i < table.size(); ++i) table[i] = static_cast<BYTE>(i * 31 + 5);
    struct Case {
        void* palette;
        void* table;
        DWORD tableSize;
        LRESULT expected;
    };
    // A table one byte short or a null table answers DV_ERR_PARAM2, and a null palette answers
    // DV_ERR_PARAM1. The checks after the loop test the accepted last case.
    const Case cases[] = {
        {palette.get(), table.data(), 32767, DV_ERR_PARAM2},
        {palette.get(), nullptr, 32768, DV_ERR_PARAM2},
        {nullptr, table.data(), 32768, DV_ERR_PARAM1},
        {palette.get(), table.data(), 32768, DV_ERR_OK},
    };
    for (const Case& c : cases) {
        // dwSize1 of 20 is 4 + 4 × 4 for the four-entry grey ramp.
        VIDEOCONFIGPARMS set{nullptr, c.palette, 20, c.table, c.tableSize};
        EXPECT_EQ(Configure4(in, DVM_PALETTERGB555, VIDEO_CONFIGURE_SET, &set), c.expected);
    }
    // The board's table, whose address went to the kernel, holds the bytes given.
    const ZELCAP_STATE s = KernelState();
    ASSERT_EQ(s.format.tableSize, 32768u);
    // The test reads the kernel's table address directly, so that address must be valid in this
    // process.
    const BYTE* boardTable = reinterpret_cast<const BYTE*>(static_cast<uintptr_t>(s.format.tableAddress));
    EXPECT_EQ(std::memcmp(boardTable, table.data(), TRANS_TABLE_SIZE), 0);
    DWORD size = 0;
    VIDEOCONFIGPARMS query{&size, nullptr, 0, nullptr, 0};
    // The answer is not checked here; only the size written back matters.
    Configure4(in, DVM_PALETTE, VIDEO_CONFIGURE_QUERYSIZE, &query);
    EXPECT_EQ(size, 20u) << "the palette is taken too";
}

TEST_F(Configure, Rectangles) {
    OpenExternalChannels();
    // GET answers this constant 640 × 480 rectangle on the channels that serve it.
    const RECT maxRect{0, 0, 640, 480};
    auto same = [](const RECT& a, const RECT& b) {
        return a.left == b.left && a.top == b.top && a.right == b.right && a.bottom == b.bottom;
    };
    // A null rectangle first, on every channel.
    for (HDRVR h : {extIn, extOut, in}) {
        // A null rectangle is refused on every channel, whatever the flags.
        EXPECT_EQ(Rect(h, DVM_SRC_RECT, nullptr, 0x2010), DV_ERR_PARAM1);
        EXPECT_EQ(Rect(h, DVM_DST_RECT, nullptr, 0x1000), DV_ERR_PARAM1);
    }
    // SET on channel 2 only; QUERY + SET performs the set.
    kernel->ClearLog();
    // A 320 × 240 rectangle moved by (8, 4).
    RECT offset{8, 4, 328, 244};
    EXPECT_EQ(Rect(extOut, DVM_SRC_RECT, &offset, 0x9000), DV_ERR_OK);
    RECT overlay{100, 50, 420, 290};
    // The stack is filled with 0xA5 just before the destination set, so any part of the kernel
    // record built from uninitialised locals would show those bytes.
    DirtyStack();
    EXPECT_EQ(Rect(extOut, DVM_DST_RECT, &overlay, 0x1000), DV_ERR_OK);
    const auto log = vctest::KernelLog();
    // Exactly two requests: the source rectangle first, then the destination.
    ASSERT_EQ(log.size(), 2u);
    EXPECT_EQ(log[0].code, 0x1D0824u);
    // The source request carries the 16-byte RECT as given.
    ASSERT_EQ(log[0].input.size(), 16u);
    EXPECT_EQ(std::memcmp(log[0].input.data(), &offset, 16), 0);
    EXPECT_EQ(log[1].code, 0x1D0820u);
    // The destination request is 1028 bytes: a count word (its first byte is 1 here), then 64
    // slots of 16 bytes (4 + 64 × 16 = 1028). The rectangle sits in the first slot, at offset 4.
    ASSERT_EQ(log[1].input.size(), 1028u);
    EXPECT_EQ(log[1].input[0], 1);
    EXPECT_EQ(std::memcmp(log[1].input.data() + 4, &overlay, 16), 0);
    // Mend: the 63 unused overlay slots go to the kernel zeroed, not as stack contents.
    EXPECT_TRUE(std::all_of(log[1].input.begin() + 20, log[1].input.end(), [](uint8_t b) { return b == 0; }));
    // The source rectangle set on channel 2 becomes the kernel's overlay offset.
    EXPECT_EQ(KernelState().overlayOffset.left, 8);
    EXPECT_EQ(KernelState().overlayOffset.bottom, 244);

    RECT rc{};
    EXPECT_EQ(Rect(extOut, DVM_SRC_RECT, &rc, 0x2010), 17) << "no GET on channel 2";
    EXPECT_EQ(Rect(extIn, DVM_SRC_RECT, &rc, 0x1000), 17) << "channel 1 refuses the source rectangle";
    EXPECT_EQ(Rect(in, DVM_SRC_RECT, &rc, 0x1000), 17) << "no SET on channel 4";
    EXPECT_EQ(Rect(in, DVM_DST_RECT, &rc, 0x2080), 17) << "channel 4 refuses the destination rectangle";
    EXPECT_EQ(Rect(in, DVM_SRC_RECT, &rc, 0x2000), 17) << "GET alone is not served";

    // GET answers only the constant rectangle, whatever was set.
    for (DWORD flags : {0x2010u, 0x2080u}) {
        rc = {};
        EXPECT_EQ(Rect(in, DVM_SRC_RECT, &rc, flags), DV_ERR_OK);
        EXPECT_TRUE(same(rc, maxRect));
        rc = {};
        EXPECT_EQ(Rect(extIn, DVM_DST_RECT, &rc, flags), DV_ERR_OK);
        EXPECT_TRUE(same(rc, maxRect));
    }

    // A refused request answers 1.
    kernel->SetFault(0x1D0824, ZELCAP_FAULT_FAIL, static_cast<int32_t>(STATUS_UNSUCCESSFUL), 1);
    EXPECT_EQ(Rect(extOut, DVM_SRC_RECT, &offset, 0x1000), DV_ERR_NONSPECIFIC);
    kernel->SetFault(0x1D0820, ZELCAP_FAULT_FAIL, static_cast<int32_t>(STATUS_UNSUCCESSFUL), 1);
    EXPECT_EQ(Rect(extOut, DVM_DST_RECT, &overlay, 0x1000), DV_ERR_NONSPECIFIC);
}

// Each test gets its own temporary directory, named with the process id, and TearDown removes it.
// The helpers create a file of a given size and fill byte, read a whole file back, and read a
// 4-byte word at a byte offset.
class SettingsFile : public Configure {
protected:
    void SetUp() override {
        Configure::SetUp();
        dir = std::filesystem::temp_directory_path() / ("vidcap-settings-" + std::to_string(getpid()));
        std::filesystem::create_directories(dir);
    }
    void TearDown() override {
        std::filesystem::remove_all(dir);
        // The directory is removed before the base fixture's teardown runs.
        Configure::TearDown();
    }
    std::string File(const std::string& name, size_t size, BYTE fill) {
        const auto path = (dir / name).string();
        // The temporary stream is destroyed at the end of the statement, so the file is flushed
        // and closed before its path is returned.
        std::ofstream(path, std::ios::binary) << std::string(size, static_cast<char>(fill));
        return path;
    }
    static std::vector<BYTE> Read(const std::string& path) {
        std::ifstream f(path, std::ios::binary);
        // The extra parentheses keep this from being parsed as a function declaration.
        return std::vector<BYTE>((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    }
    // memcpy reads the word at any offset without alignment or aliasing trouble.
    static DWORD Word(const std::vector<BYTE>& bytes, size_t offset) {
        DWORD v;
        std::memcpy(&v, bytes.data() + offset, 4);
        return v;
    }
    std::filesystem::path dir;
};

TEST_F(SettingsFile, SaveNeverCreatesAndKeepsTheRestOfTheFile) {
    const auto missing = (dir / "missing.cfg").string();
    // SET on a path that does not exist still answers DV_ERR_OK but creates no file.
    EXPECT_EQ(Storage(in, missing, VIDEO_CONFIGURE_SET), DV_ERR_OK);
    EXPECT_FALSE(std::filesystem::exists(missing));

    const auto path = File("long.cfg", 100, 0x77);
    EXPECT_EQ(Storage(in, path, VIDEO_CONFIGURE_SET), DV_ERR_OK);
    const auto bytes = Read(path);
    ASSERT_EQ(bytes.size(), 100u);
    // The sections start at offsets 0, 24 and 36, and their first words are 24, 12 and 28. Each
    // section begins where the previous one ends (0 + 24 = 24, 24 + 12 = 36), and 36 + 28 = 64, so
    // a save covers only the first 64 bytes.
    const DWORD expectedHeads[] = {24, 12, 28};
    const size_t heads[] = {0, 24, 36};
    for (int i = 0; i < 3; ++i) EXPECT_EQ(Word(bytes, heads[i]), expectedHeads[i]);
    EXPECT_EQ(Word(bytes, 4), 320u);   // width
    EXPECT_EQ(Word(bytes, 8), 240u);   // height
    EXPECT_EQ(Word(bytes, 40), 128u);  // brightness
    for (size_t i = 64; i < 100; ++i) EXPECT_EQ(bytes[i], 0x77) << i;

    // Flags of 0 are refused with DV_ERR_FLAGS.
    EXPECT_EQ(Storage(in, path, 0), DV_ERR_FLAGS);
}

TEST_F(SettingsFile, SaveThenLoadRestoresAndSendsNothing) {
    const auto path = File("settings.cfg", 64, 0);
    ASSERT_EQ(Storage(in, path, VIDEO_CONFIGURE_SET), DV_ERR_OK);
    const auto saved = Read(path);

    // Change every settings value in a copy of the file, load it, and save again.
    auto changed = saved;
    // Each pair is an offset and a new value. The offsets skip the section heads at 0, 24 and 36
    // and the words at 16 and 20.
    const DWORD values[][2] = {{4, 160}, {8, 120}, {12, 7}, {28, 1}, {32, 2}, {40, 10},
                               {44, 20}, {48, 30}, {52, DWORD(-5)}, {56, 6}, {60, 2}};
    for (auto [offset, value] : values) std::memcpy(changed.data() + offset, &value, 4);
    const auto other = File("other.cfg", 0, 0);
    // The changed 64 bytes go into an empty file created just above.
    std::ofstream(other, std::ios::binary).write(reinterpret_cast<const char*>(changed.data()), 64);

    kernel->ClearLog();
    EXPECT_EQ(Storage(in, other, VIDEO_CONFIGURE_GET), DV_ERR_OK);
    EXPECT_EQ(Storage(in, path, 0x3000), DV_ERR_OK);
    EXPECT_EQ(Read(path), saved) << "with both bits the file is loaded, not saved over";
    // The changed file is loaded again, so the state saved below comes from it.
    EXPECT_EQ(Storage(in, other, VIDEO_CONFIGURE_GET), DV_ERR_OK);
    EXPECT_TRUE(vctest::KernelLog().empty()) << "a load sends nothing to the kernel";

    const auto out = File("out.cfg", 64, 0);
    ASSERT_EQ(Storage(in, out, VIDEO_CONFIGURE_SET), DV_ERR_OK);
    // A save that gives back the changed file byte for byte shows that each value was loaded and
    // saved through unchanged.
    EXPECT_EQ(Read(out), changed);
}

TEST_F(SettingsFile, ShortAndHostileFiles) {
    const auto baseline = File("baseline.cfg", 64, 0);
    ASSERT_EQ(Storage(in, baseline, VIDEO_CONFIGURE_SET), DV_ERR_OK);
    const auto before = Read(baseline);

    // A 10-byte file reaches the width and half of the height only.
    std::vector<BYTE> shortFile(10, 0);
    const DWORD width = 200;
    std::memcpy(shortFile.data() + 4, &width, 4);
    // Bytes 8 and 9 are the low half of the height word; the high half keeps its earlier value.
    shortFile[8] = 0x11;
    shortFile[9] = 0x22;
    const auto shortPath = File("short.cfg", 0, 0);
    std::ofstream(shortPath, std::ios::binary).write(reinterpret_cast<const char*>(shortFile.data()), 10);
    EXPECT_EQ(Storage(in, shortPath, VIDEO_CONFIGURE_GET), DV_ERR_OK);
    const auto afterShort = File("after-short.cfg", 64, 0);
    // The answer is not checked; only the file written matters.
    Storage(in, afterShort, VIDEO_CONFIGURE_SET);
    auto expected = before;
    std::memcpy(expected.data() + 4, &width, 4);
    expected[8] = 0x11;
    expected[9] = 0x22;
    // The expected file is the baseline with the width and the height's two low bytes replaced.
    EXPECT_EQ(Read(afterShort), expected);

    // Hostile sizes and table address are not taken.
    std::vector<BYTE> hostile(64, 0xFF);
    const auto hostilePath = File("hostile.cfg", 0, 0);
    std::ofstream(hostilePath, std::ios::binary).write(reinterpret_cast<const char*>(hostile.data()), 64);
    EXPECT_EQ(Storage(in, hostilePath, VIDEO_CONFIGURE_GET), DV_ERR_OK);
    const auto afterHostile = File("after-hostile.cfg", 64, 0);
    Storage(in, afterHostile, VIDEO_CONFIGURE_SET);
    const auto bytes = Read(afterHostile);
    // Even with every byte 0xFF, the section heads are still 24, 12 and 28, and the words at 16
    // and 20 stay 0.
    EXPECT_EQ(Word(bytes, 0), 24u);
    EXPECT_EQ(Word(bytes, 16), 0u) << "no table address taken from the file";
    EXPECT_EQ(Word(bytes, 20), 0u);
    EXPECT_EQ(Word(bytes, 24), 12u);
    EXPECT_EQ(Word(bytes, 36), 28u);
    EXPECT_EQ(Word(bytes, 4), 0xFFFFFFFFu) << "the settings values are taken as they are";
    // A later palette set still finds no table and allocates one of its own.
    vctest::PaletteBlock grey(vctest::GreyRamp(4));
    VIDEOCONFIGPARMS set{nullptr, grey.get(), 20, nullptr, 0};
    EXPECT_EQ(Configure4(in, DVM_PALETTE, VIDEO_CONFIGURE_SET, &set), DV_ERR_OK);
}

TEST_F(Configure, EightBitCaptureFollowsThePalette) {
    // Black, and the three primaries: colour bars fall onto them by nearest colour.
    const std::vector<PALETTEENTRY> entries = {{0, 0, 0, 0}, {255, 0, 0, 0}, {0, 255, 0, 0}, {0, 0, 255, 0},
                                               {255, 255, 255, 0}};
    vctest::PaletteBlock palette(entries);
    // 24 bytes is 4 + 4 × 5 for the five entries above.
    VIDEOCONFIGPARMS set{nullptr, palette.get(), 24, nullptr, 0};
    ASSERT_EQ(Configure4(in, DVM_PALETTE, VIDEO_CONFIGURE_SET, &set), DV_ERR_OK);

    const ZELCAP_STATE s = KernelState();
    const DWORD width = s.format.width, height = s.format.height;
    BITMAPINFOHEADER bi{};
    // Passing 0 gives an 8-bit header at the kernel's current size; the kernel then reports format
    // code 0.
    InitDestBIHeader(&bi, 0, static_cast<LONG>(width), static_cast<LONG>(height));
    VIDEOCONFIGPARMS setFormat{nullptr, &bi, sizeof bi, nullptr, 0};
    ASSERT_EQ(Configure4(in, DVM_FORMAT, VIDEO_CONFIGURE_SET, &setFormat), DV_ERR_OK);
    EXPECT_EQ(KernelState().format.code, 0u);

    // The frame buffer is exactly one image long, and the capture must fill all of it.
    std::vector<BYTE> frame(bi.biSizeImage);
    VIDEOHDR hdr{};
    hdr.lpData = frame.data();
    hdr.dwBufferLength = static_cast<DWORD>(frame.size());
    ASSERT_EQ(SendDriverMessage(in, DVM_FRAME, reinterpret_cast<LPARAM>(&hdr), sizeof hdr), DV_ERR_OK);
    ASSERT_EQ(hdr.dwBytesUsed, bi.biSizeImage);

    // A second block of the same entries builds a GDI palette, which gives the expected index for
    // each bar.
    vctest::PaletteBlock block(entries);
    HPALETTE gdiPalette = CreatePalette(block.get());
    const uint32_t stride = pixfmt::RowStride(0, width);
    int checked = 0;
    for (uint32_t bar = 0; bar < 8; ++bar) {
        // The middle of bar k lies at (2k + 1)/16 of the width; at a width of 320, bar 0 is at x =
        // 20 and bar 7 at x = 300.
        const uint32_t x = width * (2 * bar + 1) / 16;  // the middle of each bar
        const uint32_t y = height / 2;
        // Only points that IsStaticPoint accepts are checked.
        if (!pixfmt::IsStaticPoint(x, y, width, height)) continue;
        const pixfmt::Rgb c = pixfmt::ReferenceBarColour(1, x, y, width, height);
        // Each channel keeps its top five bits before the nearest-colour lookup; for example, 0xBF
        // becomes 0xB8.
        const UINT expected = GetNearestPaletteIndex(gdiPalette, RGB(c.r & 0xF8, c.g & 0xF8, c.b & 0xF8));
        // Row y of the picture is stored at row height − 1 − y of the buffer.
        const BYTE got = frame[(height - 1 - y) * stride + x];  // bottom-up rows
        EXPECT_EQ(got, expected) << "bar " << bar;
        ++checked;
    }
    DeleteObject(gdiPalette);
    // At least six of the eight bars must have been checked.
    EXPECT_GE(checked, 6);
}

}  // namespace
