// The driver's entry point through the multimedia layer: driver messages, the
// configuration instance, the video API version, error texts and routing.
#include <elf.h>
#include <gtest/gtest.h>

#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "driver/driver.h"
#include "support/machine_support.h"
#include "win/windows.h"

namespace {

// Every DriverEntry test calls vctest::ProvisionTestMachine before its body; the Routing, Board
// and Library tests below are plain TESTs and do not.
class DriverEntry : public ::testing::Test {
protected:
    void SetUp() override { vctest::ProvisionTestMachine(); }
};

// An lParam of 0 passes no VIDEO_OPEN_PARMS, so this opens the configuration instance rather than
// a capture channel; callers assert the handle is non-null before use.
HDRVR OpenConfigInstance() { return OpenDriver(u"msvideo", nullptr, 0); }

TEST_F(DriverEntry, ConfigurationInstanceIsOpenedWithoutOpenRecord) {
    HDRVR h = OpenConfigInstance();
    ASSERT_NE(h, nullptr);
    // Standard driver messages the library answers itself.
    EXPECT_EQ(SendDriverMessage(h, DRV_ENABLE, 0, 0), 1);
    EXPECT_EQ(SendDriverMessage(h, DRV_DISABLE, 0, 0), 1);
    EXPECT_EQ(SendDriverMessage(h, DRV_INSTALL, 0, 0), 1);
    // A close of the configuration instance touches no channel and answers 1.
    EXPECT_EQ(CloseDriver(h, 0, 0), 1);
}

// The version is checked on two paths: SendDriverMessage on the open handle, and the exported
// DriverProc called directly with driver id 0.
TEST_F(DriverEntry, VideoApiVersionForEveryDriverId) {
    HDRVR h = OpenConfigInstance();
    ASSERT_NE(h, nullptr);
    DWORD version = 0;
    EXPECT_EQ(SendDriverMessage(h, DVM_GETVIDEOAPIVER, reinterpret_cast<LPARAM>(&version), 0), DV_ERR_OK);
    EXPECT_EQ(version, 4u);
    // A null lParam1 must be refused with DV_ERR_PARAM1 instead of being written through.
    EXPECT_EQ(SendDriverMessage(h, DVM_GETVIDEOAPIVER, 0, 0), DV_ERR_PARAM1);

    // Driver id 0: straight through the driver procedure of the loaded library.
    HMODULE module = GetDriverModuleHandle(h);
    ASSERT_NE(module, nullptr);
    // DriverProc is looked up in the module behind the handle so the test can pass driver id 0
    // itself, which SendDriverMessage never does.
    auto proc = reinterpret_cast<DRIVERPROC>(GetProcAddress(module, "DriverProc"));
    ASSERT_NE(proc, nullptr);
    version = 0;
    EXPECT_EQ(proc(0, h, DVM_GETVIDEOAPIVER, reinterpret_cast<LPARAM>(&version), 0), DV_ERR_OK);
    EXPECT_EQ(version, 4u);
    CloseDriver(h, 0, 0);
}

// Both the id the message layer supplies (labelled 9999 in the failure text) and id 0 must fall
// through to DefDriverProc, so each listed message answers 0 on both paths.
TEST_F(DriverEntry, VideoMessagesOnInstancesWithoutChannelGoToDefDriverProc) {
    HDRVR h = OpenConfigInstance();
    ASSERT_NE(h, nullptr);
    auto proc = reinterpret_cast<DRIVERPROC>(GetProcAddress(GetDriverModuleHandle(h), "DriverProc"));
    ASSERT_NE(proc, nullptr);
    // The router would answer 17 or 11 for these; DefDriverProc answers 0.
    for (UINT msg : {UINT(DVM_DIALOG), UINT(DVM_FRAME), UINT(DVM_STREAM_INIT), UINT(DVM_GETERRORTEXT), 11u, 15u}) {
        EXPECT_EQ(SendDriverMessage(h, msg, 0, 0), 0) << "message " << msg << " on 9999";
        EXPECT_EQ(proc(0, h, msg, 0, 0), 0) << "message " << msg << " on 0";
    }
    CloseDriver(h, 0, 0);
}

// OpenDriver must return null for this fccType, and dwError is preset to the sentinel 12345 to
// show that a refused open writes nothing back into the caller's structure.
TEST_F(DriverEntry, OpenOfAnotherTypeThanCaptureFails) {
    VIDEO_OPEN_PARMS parms{};
    parms.dwSize = sizeof parms;
    parms.fccType = mmioFOURCC('v', 'i', 'd', 'c');
    parms.dwFlags = VIDEO_IN;
    parms.dwError = 12345;
    EXPECT_EQ(OpenDriver(u"msvideo", nullptr, reinterpret_cast<LPARAM>(&parms)), nullptr);
    EXPECT_EQ(parms.dwError, 12345u) << "the error field stays as it was";
}

// The error texts, through the router with the library's own module handle.
TEST_F(DriverEntry, ErrorTexts) {
    HDRVR h = OpenConfigInstance();
    ASSERT_NE(h, nullptr);
    // VideoProcessMessage is called directly below, bypassing the open path, so the module global
    // used for the error texts is set from the open handle first.
    ghModule = GetDriverModuleHandle(h);
    struct Case {
        DWORD id;
        DWORD length;
        DWORD expected;
        std::u16string text;
    };
    // Ids 13, 17 and 0 are refused with DV_ERR_PARAM1; the length-8 case keeps the first 7
    // characters and puts the terminator in the eighth slot.
    const std::vector<Case> cases = {
        {16, 64, DV_ERR_OK, u"Corvane Video Capture"},
        {3, 64, DV_ERR_OK, u"This is an error test"},
        {10, 64, DV_ERR_OK, u"Unknown or NO decoder found."},
        {1, 200, DV_ERR_OK,
         u"A configuration or hardware problem has occurred.\nUse the Drivers option in the Control Panel\nto "
         u"re-configure the driver."},
        {16, 8, DV_ERR_OK, u"Corvane"},  // cut to fit, always terminated
        {13, 64, DV_ERR_PARAM1, u""},
        {17, 64, DV_ERR_PARAM1, u""},
        {0, 64, DV_ERR_PARAM1, u""},
        // Mend kept: nothing may be written into a zero-length buffer (the platform's
        // string loader takes a length of 0 as a request for a pointer to the text).
        {16, 0, DV_ERR_SIZEFIELD, u"guard"},
    };
    for (const Case& c : cases) {
        char16_t buffer[256];
        // The '#' fill makes any write past the terminator, or into a zero-length buffer, visible
        // afterwards.
        std::fill(std::begin(buffer), std::end(buffer), u'#');
        // Only the zero-length case seeds the buffer, with "guard", so the check can confirm those
        // five characters survive.
        if (c.expected == DV_ERR_SIZEFIELD) std::copy(c.text.begin(), c.text.end(), buffer);
        VIDEO_GETERRORTEXT_PARMS parms{c.id, buffer, c.length};
        // Channels 1, 2 and 4 must all give the same answer; the same parms and buffer are reused,
        // so the buffer checked afterwards holds the last channel's write.
        for (DWORD_PTR channel : {1u, 2u, 4u}) {
            EXPECT_EQ(VideoProcessMessage(channel, DVM_GETERRORTEXT, reinterpret_cast<LPARAM>(&parms), 0), c.expected)
                << "id " << c.id;
        }
        if (c.expected == DV_ERR_OK) {
            EXPECT_EQ(std::u16string(buffer), c.text) << "id " << c.id;
            // Index size+1 is the first slot after the terminator; for the 7-character cut,
            // buffer[8] must still be '#'.
            EXPECT_EQ(buffer[c.text.size() + 1], u'#') << "nothing written past the terminator";
        } else if (c.expected == DV_ERR_SIZEFIELD) {
            // The length is given explicitly because buffer[5] is '#', not a terminator.
            EXPECT_EQ(std::u16string(buffer, 5), c.text);
        }
    }
    // A null parameter block on channel 4 is refused with DV_ERR_PARAM1 rather than dereferenced.
    EXPECT_EQ(VideoProcessMessage(4, DVM_GETERRORTEXT, 0, 0), DV_ERR_PARAM1);
    CloseDriver(h, 0, 0);
}

// The router is called directly with bare channel numbers and zero parameters; each listed pair
// must come back DV_ERR_NOTSUPPORTED, covering unrouted messages and routed ones sent on a channel
// that may not take them.
TEST(Routing, MessagesARouterRefuses) {
    struct Case {
        DWORD_PTR channel;
        UINT msg;
    };
    // Messages no row routes, and messages the router keeps from the wrong channel.
    const Case cases[] = {
        {1, 11},          {2, 15},          {4, 0},           {4, 5000},        {4, DVM_UPDATE},
        {1, DVM_UPDATE},  {2, DVM_FRAME},   {1, DVM_FRAME},   {4, 0x1006},      {4, DVM_STREAM_MSG_END + 1},
        {4, DRV_RESERVED}, {2, DVM_START + 2}, {1, DVM_GETVIDEOAPIVER + 0x10},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(VideoProcessMessage(c.channel, c.msg, 0, 0), DWORD(DV_ERR_NOTSUPPORTED))
            << "channel " << c.channel << " message " << c.msg;
    }
    // A single frame with no header is refused before anything reaches the device.
    EXPECT_EQ(VideoProcessMessage(4, DVM_FRAME, 0, 0), DWORD(DV_ERR_PARAM1));
}

TEST(Board, DefaultPaletteIsAGreyRamp) {
    BOARD_INFO board{};
    // Entry 64 is preset to detect writes beyond the ramp, and a non-zero translation table checks
    // that the call clears it.
    board.palDest.palPalEntry[64].peRed = 7;
    board.cfgFormat.dwTransTable = 0x1234;
    board.cfgFormat.dwTransTableSize = 32768;
    EXPECT_TRUE(VideoSetDefaultPalette(&board));
    EXPECT_EQ(board.palDest.palVersion, 0x300);
    EXPECT_EQ(board.palDest.palNumEntries, 64);
    EXPECT_EQ(board.cfgFormat.dwTransTable, 0u);
    EXPECT_EQ(board.cfgFormat.dwTransTableSize, 0u);
    // The sampled levels match i*255/63 truncated, e.g. 20*255/63 = 80.95 gives 80 and 62*255/63 =
    // 250.95 gives 250.
    const std::pair<int, int> expected[] = {{0, 0}, {1, 4}, {20, 80}, {21, 85}, {62, 250}, {63, 255}};
    for (auto [i, level] : expected) {
        const PALETTEENTRY& e = board.palDest.palPalEntry[i];
        EXPECT_EQ(e.peRed, level) << i;
        EXPECT_EQ(e.peGreen, level) << i;
        EXPECT_EQ(e.peBlue, level) << i;
        EXPECT_EQ(e.peFlags, 0) << i;
    }
    EXPECT_EQ(board.palDest.palPalEntry[64].peRed, 7) << "entries past 63 are left alone";
}

// The library exports DriverProc and nothing else.
std::set<std::string> DynamicExports(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    // The whole file is read into memory; an unopenable or short file leaves data too small and
    // yields an empty set.
    std::vector<char> data((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    std::set<std::string> names;
    if (data.size() < sizeof(Elf64_Ehdr)) return names;
    const auto* eh = reinterpret_cast<const Elf64_Ehdr*>(data.data());
    const auto* sh = reinterpret_cast<const Elf64_Shdr*>(data.data() + eh->e_shoff);
    for (int i = 0; i < eh->e_shnum; ++i) {
        if (sh[i].sh_type != SHT_DYNSYM) continue;
        // sh_link of a dynamic symbol section names its string table, whose file offset is the
        // base for st_name.
        const char* strtab = data.data() + sh[sh[i].sh_link].sh_offset;
        const auto* sym = reinterpret_cast<const Elf64_Sym*>(data.data() + sh[i].sh_offset);
        const size_t count = sh[i].sh_size / sizeof(Elf64_Sym);
        // Index 0 of an ELF symbol table is the reserved null symbol, so the scan starts at 1.
        for (size_t k = 1; k < count; ++k) {
            const int bind = ELF64_ST_BIND(sym[k].st_info);
            // Undefined symbols are imports and local ones are invisible to other modules, so only
            // defined global or weak symbols count as exports.
            if (sym[k].st_shndx == SHN_UNDEF || (bind != STB_GLOBAL && bind != STB_WEAK)) continue;
            names.insert(strtab + sym[k].st_name);
        }
    }
    return names;
}

TEST(Library, ExportsDriverProcOnly) {
    const auto exports = DynamicExports(vctest::DriverLibraryPath().string());
    // Set equality means any additional exported symbol fails the test, not just a missing
    // DriverProc.
    EXPECT_EQ(exports, std::set<std::string>{"DriverProc"});
}

}  // namespace
