// The capture settings records: defaults that follow the hardware, the user's stored
// values, saving them back, the installation settings, and the records a new board
// sends to the kernel driver.
#include <gtest/gtest.h>

#include <cstring>
#include <optional>
#include <vector>

#include "config/settings.h"
#include "format/format.h"
#include "support/machine_support.h"
#include "vcuser/vcuser.h"

namespace {

// The user's stored capture values live under this key in HKEY_CURRENT_USER; tests write values
// here directly, then check what the cfg_ functions read from it or saved to it.
const char16_t kUserKey[] = u"Software\\Microsoft\\Multimedia\\Video Capture\\zelcap";
// vidWriteConfig writes into the Parameters subkey, which needs this key to exist, so the
// installation test creates it before calling.
const char16_t kServiceKey[] = u"SYSTEM\\CurrentControlSet\\Services\\zelcap";
const char16_t kParametersKey[] = u"SYSTEM\\CurrentControlSet\\Services\\zelcap\\Parameters";

// A stored REG_DWORD, or nothing when the value is missing.
std::optional<DWORD> Stored(HKEY root, const char16_t* path, const char16_t* name) {
    HKEY key;
    // A key that cannot be opened is reported the same way as a missing value, so callers see
    // nullopt in both cases.
    if (RegOpenKeyExW(root, path, 0, KEY_QUERY_VALUE, &key) != ERROR_SUCCESS) return std::nullopt;
    // The buffer holds exactly one DWORD, so a longer stored value makes the query fail and also
    // yields nullopt.
    DWORD value = 0, type = 0, size = sizeof value;
    const LONG rc = RegQueryValueExW(key, name, nullptr, &type, reinterpret_cast<BYTE*>(&value), &size);
    RegCloseKey(key);
    // A value of any other registry type counts as missing, so a test never mistakes a string or
    // binary value for a stored number.
    if (rc != ERROR_SUCCESS || type != REG_DWORD) return std::nullopt;
    return value;
}

// Stores a REG_DWORD, or removes the value for nothing.
void Store(HKEY root, const char16_t* path, const char16_t* name, std::optional<DWORD> value) {
    HKEY key;
    // RegCreateKeyExW opens the key or creates it with any missing parents, so values can be
    // stored in a fresh profile; a failed ASSERT returns from this helper early.
    ASSERT_EQ(RegCreateKeyExW(root, path, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr), ERROR_SUCCESS);
    // Passing nullopt removes the value, so every case in a table starts from a known state and
    // the code falls back to its default.
    if (value)
        ASSERT_EQ(RegSetValueExW(key, name, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&*value), 4), ERROR_SUCCESS);
    else
        RegDeleteValueW(key, name);
    RegCloseKey(key);
}

// These helpers fix the root and key so that tests name only the value.
void StoreUser(const char16_t* name, std::optional<DWORD> value) { Store(HKEY_CURRENT_USER, kUserKey, name, value); }
std::optional<DWORD> StoredUser(const char16_t* name) { return Stored(HKEY_CURRENT_USER, kUserKey, name); }

class Settings : public ::testing::Test {
protected:
    // Each test gets an open profile and the same FBSize, ZelVgaChipIs and I2C_Scaler, which the
    // default and save functions depend on; tests that need other values set them after this.
    void SetUp() override {
        profile = VC_OpenProfileAccess(u"zelcap");
        ASSERT_NE(profile, nullptr);
        // 4194304 is 4 MiB, above the 2 MiB point where the format width is clamped, so tests that
        // leave it alone see no clamp.
        FBSize = 4194304;
        ZelVgaChipIs = 273;
        I2C_Scaler = 0;
    }
    void TearDown() override { VC_CloseProfileAccess(profile); }
    PROFILE_INFO* profile = nullptr;
};

// In these cases, chip 272 gives the built-in format 1 and the other chips give 6; below 2 MiB the
// built-in size is 160x120 instead of 320x240.
TEST_F(Settings, FormatDefaultsFollowTheFrameBufferAndTheChip) {
    struct Case {
        DWORD fbSize, chip;
        std::optional<DWORD> width, height, format;  // stored values
        DWORD expectedWidth, expectedHeight, expectedFormat;
    };
    const std::nullopt_t none = std::nullopt;
    // Worked examples: with FBSize 2097151 (one byte under 2 MiB), a stored 320x240 drops to
    // 160x120, and so does 161x100 because width 161 is over 160; 160x480 is kept because only the
    // width is compared. Widths and heights are read as signed, so 0x80000000 and 0xFFFFFFFF count
    // as missing. Each one falls back on its own, so 160 with height 0xFFFFFFFF gives 160x240.
    const Case cases[] = {
        {2097151, 272, none, none, none, 160, 120, 1},
        {2097151, 272, 320, 240, none, 160, 120, 1},  // clamped below 2 MiB
        {2097151, 272, 161, 100, none, 160, 120, 1},  // the height goes back with the width
        {2097151, 272, 160, 480, none, 160, 480, 1},  // only the width is tested
        {2097152, 273, none, none, none, 320, 240, 6},
        {2097152, 273, 640, 480, none, 640, 480, 6},  // no clamp from 2 MiB on
        {0xFFFFFFFF, 0xFFFFFFFF, none, none, none, 320, 240, 6},
        {2097152, 273, none, none, 3, 320, 240, 3},   // a stored format is used on any chip
        {2097152, 272, none, none, 42, 320, 240, 42},  // even one that is no format code
        // Mend: a stored size whose image does not fit 32 bits counts as missing.
        {2097152, 273, 65537, 65536, 1, 320, 240, 1},
        {2097152, 273, 65536, 65536, 0, 320, 240, 0},   // exactly 2^32 bytes
        {2097152, 273, 65536, 65535, 0, 65536, 65535, 0},  // one row less fits
        {2097152, 273, 65536, 65536, 42, 320, 240, 42},  // an unknown code counts as 32 bits
        // Mend: a stored width or height of 0 or below counts as missing (a height of
        // 0xFFFFFFFF wrapped the image size); each on its own.
        {2097152, 273, 160, 0xFFFFFFFF, 1, 160, 240, 1},
        {2097152, 273, 0xFFFFFFFF, 120, 1, 320, 120, 1},
        {2097152, 273, 0, 0, 1, 320, 240, 1},
        {2097152, 273, 0x80000000, 0x80000000, 1, 320, 240, 1},
        {2097152, 273, 0x7FFFFFFF, 1, 1, 320, 240, 1},  // positive, but too large to fit
        {2097151, 272, 0, 480, none, 160, 480, 1},       // the default width takes no clamp
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "FBSize " << c.fbSize << " chip " << c.chip);
        FBSize = c.fbSize;
        ZelVgaChipIs = c.chip;
        StoreUser(u"Width", c.width);
        StoreUser(u"Height", c.height);
        StoreUser(u"Format", c.format);
        // The starting record holds sentinels in every field; dwSize, dwTransTable and
        // dwTransTableSize must come back unchanged, which shows that only width, height and
        // format are written.
        CONFIG_FORMAT format = {24, 1, 1, 99, 0x1234, 32768};
        // All three stored values are rewritten on every pass, so nothing from one case carries
        // into the next.
        cfg_SetDefaultFormat(&format, profile);
        EXPECT_EQ(format.dwWidth, c.expectedWidth);
        EXPECT_EQ(format.dwHeight, c.expectedHeight);
        EXPECT_EQ(format.dwFormat, c.expectedFormat);
        EXPECT_EQ(format.dwSize, 24u);
        EXPECT_EQ(format.dwTransTable, 0x1234u);
        EXPECT_EQ(format.dwTransTableSize, 32768u);
    }
}

// Only Connector is stored, yet dwVideoStd becomes 0 instead of keeping 7, so each field missing
// from the store takes its own default rather than the caller's value.
TEST_F(Settings, SourceTakesEachStoredValueOnItsOwn) {
    StoreUser(u"Connector", 2);
    CONFIG_SOURCE source = {12, 7, 7};
    cfg_SetDefaultSource(&source, profile);
    EXPECT_EQ(source.dwConnector, 2u);
    EXPECT_EQ(source.dwVideoStd, 0u);
    EXPECT_EQ(source.dwSize, 12u);
}

TEST_F(Settings, FiltersAreNeitherReadNorWrittenWithScaler273) {
    StoreUser(u"HFilter", 6);
    StoreUser(u"VFilter", 2);
    StoreUser(u"Brightness", 200);

    // With scaler 273, cfg_SetDefaultDisplay leaves both filter fields untouched, and
    // cfg_SaveDisplay does not write them back.
    I2C_Scaler = 273;
    CONFIG_DISPLAY display = {28, 1, 1, 1, 1, 5, 1};
    cfg_SetDefaultDisplay(&display, profile);
    EXPECT_EQ(display.dwBrightness, 200u);
    EXPECT_EQ(display.dwHFilter, 5u) << "left as it was";
    EXPECT_EQ(display.dwVFilter, 1u);

    BOARD_INFO board{};
    board.pProfile = profile;
    // The display record's fields are size, brightness, two more levels, hue, HFilter and VFilter;
    // this record has a hue of -40 and filters 0 and 3.
    board.cfgDisplay = {28, 10, 20, 30, -40, 0, 3};
    cfg_SaveDisplay(&board);
    EXPECT_EQ(StoredUser(u"Brightness"), 10u);
    EXPECT_EQ(StoredUser(u"HFilter"), 6u) << "written with scaler 273";
    EXPECT_EQ(StoredUser(u"VFilter"), 2u);

    // Any other scaler reads and writes them.
    I2C_Scaler = 272;
    cfg_SetDefaultDisplay(&display, profile);
    EXPECT_EQ(display.dwHFilter, 6u);
    EXPECT_EQ(display.dwVFilter, 2u);
    // With scaler 272, saving now writes the board's filters 0 and 3 over the stored 6 and 2.
    cfg_SaveDisplay(&board);
    EXPECT_EQ(StoredUser(u"HFilter"), 0u);
    EXPECT_EQ(StoredUser(u"VFilter"), 3u);
}

// A null profile makes every cfg_SetDefault* call ignore all stored values and use only the
// built-in values, keeping only the caller's dwSize.
TEST_F(Settings, DefaultButtonsGetTheBuiltInValuesOnly) {
    const std::pair<const char16_t*, DWORD> stored[] = {
        {u"Width", 640}, {u"Height", 480},   {u"Format", 3},     {u"Connector", 2}, {u"VideoStd", 1}, {u"Hue", 5},
        {u"Saturation", 1}, {u"Brightness", 1}, {u"Contrast", 1}, {u"HFilter", 7},   {u"VFilter", 3}};
    for (const auto& [name, value] : stored) StoreUser(name, value);
    FBSize = 2097152;
    ZelVgaChipIs = 272;

    CONFIG_FORMAT format = {77, 1, 1, 99, 5, 6};
    cfg_SetDefaultFormat(&format, nullptr);
    const CONFIG_FORMAT expectedFormat = {77, 320, 240, 1, 5, 6};
    // memcmp compares every byte of the record, so a field changed by mistake fails the check even
    // if the tested fields are right.
    EXPECT_EQ(memcmp(&format, &expectedFormat, sizeof format), 0);

    CONFIG_SOURCE source = {55, 9, 9};
    cfg_SetDefaultSource(&source, nullptr);
    const CONFIG_SOURCE expectedSource = {55, 0, 1};
    EXPECT_EQ(memcmp(&source, &expectedSource, sizeof source), 0);

    CONFIG_DISPLAY display = {33, 9, 9, 9, 9, 9, 9};
    cfg_SetDefaultDisplay(&display, nullptr);
    // The built-in display is brightness 128, two levels of 64, hue 0, HFilter 3 and VFilter 0.
    const CONFIG_DISPLAY expectedDisplay = {33, 128, 64, 64, 0, 3, 0};
    EXPECT_EQ(memcmp(&display, &expectedDisplay, sizeof display), 0);

    // Even the built-in values do not touch the filters with scaler 273, so the caller's 5 and 2
    // survive.
    I2C_Scaler = 273;
    display = {33, 9, 9, 9, 9, 5, 2};
    cfg_SetDefaultDisplay(&display, nullptr);
    const CONFIG_DISPLAY expectedKept = {33, 128, 64, 64, 0, 5, 2};
    EXPECT_EQ(memcmp(&display, &expectedKept, sizeof display), 0) << "the filters are left as they are";
}

// The three save calls each return true, and reading everything back through the profile gives the
// saved records byte for byte.
TEST_F(Settings, SavedRecordsReadBackWithANegativeHue) {
    BOARD_INFO board{};
    board.pProfile = profile;
    board.cfgFormat = {24, 640, 480, 8, 0, 0};
    board.cfgSource = {12, 2, 3};
    board.cfgDisplay = {28, 255, 127, 0, -10, 7, 3};
    EXPECT_TRUE(cfg_SaveFormat(&board));
    EXPECT_TRUE(cfg_SaveSource(&board));
    EXPECT_TRUE(cfg_SaveDisplay(&board));
    // The hue is stored as a REG_DWORD, so -10 appears as 2^32 - 10 = 4294967286 and is read back
    // as a signed -10.
    EXPECT_EQ(StoredUser(u"Hue"), 4294967286u);

    CONFIG_FORMAT format = {24, 0, 0, 0, 0, 0};
    CONFIG_SOURCE source = {12, 0, 0};
    CONFIG_DISPLAY display = {28, 0, 0, 0, 0, 0, 0};
    cfg_SetDefaultFormat(&format, profile);
    cfg_SetDefaultSource(&source, profile);
    cfg_SetDefaultDisplay(&display, profile);
    EXPECT_EQ(memcmp(&format, &board.cfgFormat, sizeof format), 0);
    EXPECT_EQ(memcmp(&source, &board.cfgSource, sizeof source), 0);
    EXPECT_EQ(memcmp(&display, &board.cfgDisplay, sizeof display), 0);
    EXPECT_EQ(display.lHue, -10);
}

TEST_F(Settings, InstallationSettings) {
    CONFIG_LOCATION location = {1, 2, 3, 4, 5};
    // With no FrameBF in Parameters, the first three fields become 990, 11 and 10, the last two (4
    // and 5) are left as they were, and the return value equals the third field.
    EXPECT_EQ(cfg_InitLocation(profile, &location), 10u);
    const CONFIG_LOCATION defaults = {990, 11, 10, 4, 5};
    EXPECT_EQ(memcmp(&location, &defaults, sizeof location), 0);

    // Written to the service's Parameters key, which the service key must hold.
    HKEY key;
    ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, kServiceKey, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr),
              ERROR_SUCCESS);
    RegCloseKey(key);
    CONFIG_LOCATION chosen{};  // the setup dialog's record: the two flags stay 0
    chosen.dwIOBase = 990;
    chosen.dwInterrupt = 5;
    chosen.dwMemBase = 10;
    INSTALL_CONTEXT context = {profile, &chosen};
    // vidWriteConfig returns 1 and writes all five values; the two flags are written as 0 because
    // the record was zero-initialised.
    EXPECT_EQ(vidWriteConfig(&context), 1u);
    EXPECT_EQ(Stored(HKEY_LOCAL_MACHINE, kParametersKey, u"IOBase"), 990u);
    EXPECT_EQ(Stored(HKEY_LOCAL_MACHINE, kParametersKey, u"Interrupt"), 5u);
    EXPECT_EQ(Stored(HKEY_LOCAL_MACHINE, kParametersKey, u"FrameBF"), 10u);
    EXPECT_EQ(Stored(HKEY_LOCAL_MACHINE, kParametersKey, u"AutoChk"), 0u);
    EXPECT_EQ(Stored(HKEY_LOCAL_MACHINE, kParametersKey, u"IntTestFlag"), 0u);

    // Changing FrameBF alone shows that cfg_InitLocation reads the stored IOBase, Interrupt and
    // FrameBF and returns FrameBF (77), while it still does not read the two flags.
    Store(HKEY_LOCAL_MACHINE, kParametersKey, u"FrameBF", 77);
    location = {1, 2, 3, 4, 5};
    EXPECT_EQ(cfg_InitLocation(profile, &location), 77u);
    const CONFIG_LOCATION stored = {990, 5, 77, 4, 5};
    EXPECT_EQ(memcmp(&location, &stored, sizeof location), 0);
}

// A new board's records, built from the defaults and the user's values and sent to the
// kernel driver in order.
class InitDefaults : public ::testing::Test {
protected:
    void SetUp() override {
        // vctest::ProvisionTestMachine prepares the machine for the test, and control gives access
        // to the kernel driver's request log, its state and fault injection.
        vctest::ProvisionTestMachine();
        control = vctest::KernelControl();
        ASSERT_NE(control, nullptr);
        board.pProfile = VC_OpenProfileAccess(u"zelcap");
        board.pDevice = VC_OpenDevice(u"zelcap", 0);
        ASSERT_NE(board.pDevice, nullptr);
        // The cfg_ functions keep the caller's dwSize, and these sizes match the byte counts the
        // driver log is checked against.
        board.cfgFormat.dwSize = 24;
        board.cfgSource.dwSize = 12;
        board.cfgDisplay.dwSize = 28;
        FBSize = 4194304;
        ZelVgaChipIs = 273;
        I2C_Scaler = 0;
        // The log is cleared last, so it holds only the requests made by the test body and none
        // from opening the device.
        control->ClearLog();
    }
    void TearDown() override {
        VC_CloseDevice(board.pDevice);
        VC_CloseProfileAccess(board.pProfile);
    }
    const ZELCAP_TEST_CONTROL* control = nullptr;
    BOARD_INFO board{};
};

TEST_F(InitDefaults, SendsFormatSourceAndDisplayInOrder) {
    StoreUser(u"Width", 640);
    StoreUser(u"Height", 480);
    StoreUser(u"Format", 2);
    StoreUser(u"Connector", 2);
    StoreUser(u"Hue", static_cast<DWORD>(-10));
    // Stored Width, Height, Format, Connector and Hue are used, and the display's other fields
    // take their built-in values.
    EXPECT_EQ(cfg_InitDefaults(&board), 1u);

    const CONFIG_FORMAT format = {24, 640, 480, 2, 0, 0};
    const CONFIG_SOURCE source = {12, 0, 2};
    const CONFIG_DISPLAY display = {28, 128, 64, 64, -10, 3, 0};
    EXPECT_EQ(memcmp(&board.cfgFormat, &format, sizeof format), 0);
    EXPECT_EQ(memcmp(&board.cfgSource, &source, sizeof source), 0);
    EXPECT_EQ(memcmp(&board.cfgDisplay, &display, sizeof display), 0);
    BITMAPINFOHEADER bi{};
    InitDestBIHeader(&bi, 2, 640, 480);
    EXPECT_EQ(memcmp(&board.biDest, &bi, sizeof bi), 0);
    // For format 2 the image size is 3 bytes per pixel: 640 * 480 * 3 = 921600.
    EXPECT_EQ(board.biDest.biSizeImage, 640u * 480 * 3);

    const auto log = vctest::KernelLog();
    // Exactly three requests are sent, each carrying the record's first dwSize bytes: format
    // first, then source, then display.
    ASSERT_EQ(log.size(), 3u);
    auto bytes = [](const void* p, size_t n) {
        const BYTE* b = static_cast<const BYTE*>(p);
        return std::vector<uint8_t>(b, b + n);
    };
    EXPECT_EQ(log[0].code, 0x1D0804u);
    EXPECT_EQ(log[0].input, bytes(&format, 24));
    EXPECT_EQ(log[1].code, 0x1D0808u);
    EXPECT_EQ(log[1].input, bytes(&source, 12));
    EXPECT_EQ(log[2].code, 0x1D080Cu);
    EXPECT_EQ(log[2].input, bytes(&display, 28));

    // The driver's state must hold the format and display records it was sent.
    ZELCAP_STATE state{};
    ASSERT_TRUE(control->GetState(&state));
    EXPECT_EQ(memcmp(&state.format, &format, sizeof format), 0);
    EXPECT_EQ(memcmp(&state.display, &display, sizeof display), 0);
}

TEST_F(InitDefaults, ARefusedRequestDoesNotStopTheNext) {
    // A refused source or display record is followed by the built-in defaults of that
    // record, so that what the hardware holds is known (a dialog's Cancel puts it back).
    struct Case {
        DWORD refused;
        DWORD answer;  // the display request's
        std::vector<uint32_t> sent;
    };
    const Case cases[] = {
        {0x1D0804, 1, {0x1D0804, 0x1D0808, 0x1D080C}},
        {0x1D0808, 1, {0x1D0804, 0x1D0808, 0x1D0808, 0x1D080C}},
        {0x1D080C, 0, {0x1D0804, 0x1D0808, 0x1D080C, 0x1D080C}},
    };
    // Each case makes the driver refuse one request code with the given status. A refused format
    // is not followed by anything extra, a refused source is followed by a second source request,
    // and a refused display is followed by a second display request. cfg_InitDefaults returns 0
    // only when the display request was refused.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.refused);
        // Clearing the log and, after the checks, the fault keeps each case's request list
        // separate from the others.
        control->ClearLog();
        control->SetFault(c.refused, ZELCAP_FAULT_FAIL, static_cast<int32_t>(0xC0000001), 1);
        EXPECT_EQ(cfg_InitDefaults(&board), c.answer);
        EXPECT_EQ(vctest::KernelLogCodes(), c.sent);
        control->ClearFaults();
    }
}

}  // namespace
