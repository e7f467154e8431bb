// Registry profiles: the service's Parameters key and the per-user key.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "board/profile.h"
#include "platform/machine.h"
#include "win/windows.h"

namespace {

// Paths relative to HKEY_LOCAL_MACHINE: the service key that marks the service as installed, and
// its Parameters subkey that holds the service-wide values.
const char16_t kServiceKey[] = u"SYSTEM\\CurrentControlSet\\Services\\zelcap";
const char16_t kParametersKey[] = u"SYSTEM\\CurrentControlSet\\Services\\zelcap\\Parameters";
// Path relative to HKEY_CURRENT_USER for the per-user values, which are kept apart from the
// service's Parameters.
const char16_t kUserKey[] = u"Software\\Microsoft\\Multimedia\\Video Capture\\zelcap";

// Opens with query access only, so it reports presence without needing write rights; any open
// error, not just a missing key, gives false.
bool KeyExists(HKEY root, const char16_t* path) {
    HKEY key;
    if (RegOpenKeyExW(root, path, 0, KEY_QUERY_VALUE, &key) != ERROR_SUCCESS) return false;
    RegCloseKey(key);
    return true;
}

// Creates every missing key along the path before writing. A failed ASSERT here returns only from
// this helper, and the calling test goes on.
void SetValue(HKEY root, const char16_t* path, const char16_t* name, DWORD type, const void* data, DWORD size) {
    HKEY key;
    ASSERT_EQ(RegCreateKeyExW(root, path, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr), ERROR_SUCCESS);
    ASSERT_EQ(RegSetValueExW(key, name, 0, type, static_cast<const BYTE*>(data), size), ERROR_SUCCESS);
    RegCloseKey(key);
}

void SetString(HKEY root, const char16_t* path, const char16_t* name, const std::u16string& text) {
    // The size counts the terminator, so "320" is stored as 4 units of 2 bytes, that is 8 bytes.
    SetValue(root, path, name, REG_SZ, text.c_str(), DWORD((text.size() + 1) * sizeof(char16_t)));
}

class Profile : public ::testing::Test {
protected:
    // Every test starts with an open profile for "zelcap" and expects no service control manager
    // handle to be held right after opening.
    void SetUp() override {
        profile = VC_OpenProfileAccess(u"zelcap");
        ASSERT_NE(profile, nullptr);
        EXPECT_EQ(profile->hSCManager, nullptr);
    }
    void TearDown() override { VC_CloseProfileAccess(profile); }
    // Creates only the service key and not Parameters, so a test can see whether a write creates
    // the subkey itself.
    void InstallServiceKey() {
        HKEY key;
        ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, kServiceKey, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr),
                  ERROR_SUCCESS);
        RegCloseKey(key);
    }
    PROFILE_INFO* profile = nullptr;
};

TEST_F(Profile, UserValuesFallBackToDefaultsAndFirstWriteCreatesTheKey) {
    // The user hive starts without even Software\Microsoft, so this default comes from the whole
    // path being absent.
    EXPECT_FALSE(KeyExists(HKEY_CURRENT_USER, u"Software\\Microsoft"));
    EXPECT_EQ(VC_ReadProfileUser(profile, u"Width", 160), 160u);
    EXPECT_FALSE(KeyExists(HKEY_CURRENT_USER, kUserKey)) << "a read never creates the key";

    EXPECT_TRUE(VC_WriteProfileUser(profile, u"Width", 320));
    EXPECT_TRUE(KeyExists(HKEY_CURRENT_USER, kUserKey));
    EXPECT_EQ(VC_ReadProfileUser(profile, u"Width", 160), 320u);
    EXPECT_EQ(VC_ReadProfileUser(profile, u"width", 160), 320u) << "value names are case-insensitive";

    EXPECT_TRUE(VC_WriteProfileUser(profile, u"Brightness", 0));
    EXPECT_EQ(VC_ReadProfileUser(profile, u"Brightness", 128), 0u) << "a stored 0 is not the default";

    // As a DWORD, -10 is 4294967286; casting the read result back to LONG must give -10 again.
    const DWORD hue = static_cast<DWORD>(-10);
    EXPECT_TRUE(VC_WriteProfileUser(profile, u"Hue", hue));
    EXPECT_EQ(static_cast<LONG>(VC_ReadProfileUser(profile, u"Hue", 0)), -10);
}

TEST_F(Profile, ValuesOfAnotherTypeOrSizeGiveTheDefault) {
    const DWORD four = 4;
    const BYTE eight[8] = {1, 0, 0, 0, 0, 0, 0, 0};
    SetString(HKEY_CURRENT_USER, kUserKey, u"Width", u"320");
    // Four bytes holding 4, but typed REG_BINARY: the type is checked, not just the size.
    SetValue(HKEY_CURRENT_USER, kUserKey, u"Height", REG_BINARY, &four, 4);
    SetValue(HKEY_CURRENT_USER, kUserKey, u"Format", REG_DWORD_BIG_ENDIAN, &four, 4);
    SetValue(HKEY_CURRENT_USER, kUserKey, u"Connector", REG_BINARY, eight, 8);
    // The only value of the right type and size, so it is the only one of these reads that returns
    // the stored 4.
    SetValue(HKEY_CURRENT_USER, kUserKey, u"VideoStd", REG_DWORD, &four, 4);
    // Mend kept: a REG_DWORD stored with fewer than 4 bytes reads as missing.
    SetValue(HKEY_CURRENT_USER, kUserKey, u"Hue", REG_DWORD, &four, 2);
    EXPECT_EQ(VC_ReadProfileUser(profile, u"Width", 160), 160u);
    EXPECT_EQ(VC_ReadProfileUser(profile, u"Height", 120), 120u);
    EXPECT_EQ(VC_ReadProfileUser(profile, u"Format", 6), 6u);
    EXPECT_EQ(VC_ReadProfileUser(profile, u"Connector", 1), 1u);
    EXPECT_EQ(VC_ReadProfileUser(profile, u"VideoStd", 0), 4u);
    EXPECT_EQ(VC_ReadProfileUser(profile, u"Hue", 9), 9u);
}

TEST_F(Profile, ServiceWritesNeedTheInstalledService) {
    // Not installed: writes fail and create nothing, reads give their defaults.
    EXPECT_FALSE(VC_WriteProfile(profile, u"DisplayWidth", 1024));
    // The lower-level setter reports the missing service key as ERROR_FILE_NOT_FOUND rather than
    // creating it.
    EXPECT_EQ(DrvSetDeviceParameter(profile, u"DisplayWidth", 1024), ERROR_FILE_NOT_FOUND);
    EXPECT_FALSE(KeyExists(HKEY_LOCAL_MACHINE, kServiceKey));
    EXPECT_EQ(VC_ReadProfile(profile, u"FBSize", 7), 7u);
    EXPECT_EQ(DrvOpenRegKey(u"zelcap"), nullptr);

    // Installed without Parameters: a write creates the subkey.
    InstallServiceKey();
    EXPECT_FALSE(KeyExists(HKEY_LOCAL_MACHINE, kParametersKey));
    EXPECT_TRUE(VC_WriteProfile(profile, u"DisplayWidth", 1024));
    EXPECT_TRUE(KeyExists(HKEY_LOCAL_MACHINE, kParametersKey));
    EXPECT_EQ(VC_ReadProfile(profile, u"DisplayWidth", 0), 1024u);
    // The per-user key has no DisplayWidth, so its default shows.
    EXPECT_EQ(VC_ReadProfileUser(profile, u"DisplayWidth", 5), 5u) << "the two keys are distinct";
}

TEST_F(Profile, StandardUserCannotWriteTheServiceKey) {
    InstallServiceKey();
    ASSERT_TRUE(VC_WriteProfile(profile, u"IOBase", 990));
    // From here the process acts as a standard user; the switch back at the end keeps later tests
    // running as administrator, and only non-fatal checks come before it.
    platform::SetAdministrator(false);
    EXPECT_FALSE(VC_WriteProfile(profile, u"IOBase", 1000));
    EXPECT_EQ(VC_ReadProfile(profile, u"IOBase", 0), 990u) << "reads still work and see the old value";
    EXPECT_EQ(DrvOpenRegKey(u"zelcap"), nullptr) << "full access to the service key is refused";
    EXPECT_TRUE(VC_WriteProfileUser(profile, u"Width", 320)) << "the user's own key stays writable";
    platform::SetAdministrator(true);
}

TEST_F(Profile, StringReadsIntoA44ByteBuffer) {
    InstallServiceKey();
    struct Case {
        std::u16string stored;
        BOOL expected;
    };
    const Case cases[] = {
        {u"zelcap", TRUE},
        {std::u16string(21, u'a'), TRUE},   // 21 characters and the terminator fill 44 bytes
        {std::u16string(22, u'b'), FALSE},  // one too many
    };
    for (const Case& c : cases) {
        SetString(HKEY_LOCAL_MACHINE, kParametersKey, u"DeviceName", c.stored);
        // 22 units of char16_t make the 44-byte buffer: 21 'a's plus the terminator fit exactly,
        // while 22 'b's would need 46 bytes.
        char16_t buffer[22];
        // Fills every byte with a nonzero pattern, so a missing terminator or an untouched buffer
        // shows up in the checks.
        std::memset(buffer, 0x55, sizeof buffer);
        EXPECT_EQ(VC_ReadProfileString(profile, u"DeviceName", buffer, sizeof buffer), c.expected) << c.stored.size();
        if (c.expected) {
            EXPECT_EQ(std::u16string(buffer), c.stored);
        }
    }

    char16_t buffer[22];
    std::memset(buffer, 0x55, sizeof buffer);
    EXPECT_FALSE(VC_ReadProfileString(profile, u"Missing", buffer, sizeof buffer));
    // Even on failure every unit must be zero, so callers never see stale fill bytes.
    for (char16_t c : buffer) EXPECT_EQ(c, 0) << "a failed read leaves the buffer all zeros";

    const DWORD number = 5;
    SetValue(HKEY_LOCAL_MACHINE, kParametersKey, u"Number", REG_DWORD, &number, 4);
    EXPECT_FALSE(VC_ReadProfileString(profile, u"Number", buffer, sizeof buffer)) << "wrong type";
}

// "SYSTEM\CurrentControlSet\Services\" is 34 characters and "\Parameters" is 11, 45 in all. With
// 214 s's the path is 259 characters plus the terminator, which makes 260. With 215 s's, no room
// is left for the terminator.
TEST_F(Profile, ServiceNamesUpTo214CharactersMakeAPath) {
    // The fixed parts of the longest path take 45 of its 260 characters.
    for (size_t length : {214u, 215u}) {
        const std::u16string name(length, u's');
        const std::u16string path = u"SYSTEM\\CurrentControlSet\\Services\\" + name + u"\\Parameters";
        const DWORD stored = 42;
        // The helper creates the key even for 215 characters, so the default read below comes from
        // the path limit and not from a missing key.
        SetValue(HKEY_LOCAL_MACHINE, path.c_str(), u"FBSize", REG_DWORD, &stored, 4);
        PROFILE_INFO* p = VC_OpenProfileAccess(name.c_str());
        ASSERT_NE(p, nullptr);
        EXPECT_EQ(VC_ReadProfile(p, u"FBSize", 3), length == 214 ? 42u : 3u) << length;
        VC_CloseProfileAccess(p);
    }
}

TEST_F(Profile, ValueWrittenByOneProcessIsReadByAnother) {
    InstallServiceKey();
    // The child writes both keys through its own profile. _exit skips gtest and atexit cleanup in
    // the child, and the exit code carries the result back.
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        PROFILE_INFO* p = VC_OpenProfileAccess(u"zelcap");
        const bool ok = VC_WriteProfile(p, u"FBSize", 2097152) && VC_WriteProfileUser(p, u"Format", 3);
        _exit(ok ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    ASSERT_EQ(WEXITSTATUS(status), 0);
    // The parent reads what the child wrote, so the values live in the shared registry and not in
    // per-process memory.
    EXPECT_EQ(VC_ReadProfile(profile, u"FBSize", 0), 2097152u);
    EXPECT_EQ(VC_ReadProfileUser(profile, u"Format", 1), 3u);
}

}  // namespace
