// The registry: key creation and lookup, value typing and sizes, access rights,
// the standard user's view of HKEY_LOCAL_MACHINE, deletion, enumeration,
// handle checking, and sharing a hive between threads and processes.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/machine.h"
#include "platform/testhooks.h"
#include "support/machine_support.h"
#include "win/windows.h"

namespace {

// "<kind><writer>-<i>", the value a concurrent writer stores. Built piece by piece: the
// same built from temporary strings trips a false -Wrestrict at -O3.
std::u16string WriterValueName(char16_t kind, int writer, int i) {
    // Builds "<kind><writer>-<i>" from parts; for example WriterValueName(u'T', 2, 15) gives
    // "T2-15".
    std::u16string name(1, kind);
    // The writer becomes one character by counting up from '0', so this holds only for writers 0
    // to 9; the callers here pass 0 to 3.
    name += char16_t(u'0' + writer);
    name += u'-';
    name += platform::FromUtf8(std::to_string(i));
    return name;
}

// An owned registry handle.
class Key {
public:
    // Starts empty: a null handle, which Reset and the destructor leave alone.
    Key() = default;
    // Closing through Reset means each Key closes the handle it holds once and then forgets it.
    ~Key() { Reset(); }
    // Copying is deleted because two copies would each pass the same handle to RegCloseKey.
    Key(const Key&) = delete;
    Key& operator=(const Key&) = delete;

    // Closes any handle already held before handing out the slot, so one Key can be reused for
    // many opens without leaking. If the registry call writes nothing, the Key stays empty.
    HKEY* Out() {
        Reset();
        return &handle_;
    }
    // Lets a Key stand wherever an HKEY is expected; the Key still owns the handle and closes it.
    operator HKEY() const { return handle_; }
    // Nulls the slot after closing, so a second Reset, or the destructor after an explicit Reset,
    // does nothing.
    void Reset() {
        if (handle_) RegCloseKey(handle_);
        handle_ = nullptr;
    }

private:
    HKEY handle_ = nullptr;
};

// Non-volatile key with no class or security attributes. The disposition pointer is optional, and
// the key's previous handle is closed first through Out.
LSTATUS Create(HKEY root, const char16_t* path, REGSAM sam, Key& key, DWORD* disposition = nullptr) {
    return RegCreateKeyExW(root, path, 0, nullptr, REG_OPTION_NON_VOLATILE, sam, nullptr, key.Out(), disposition);
}

// Like Create it goes through key.Out(), so any handle the Key held is closed before the open is
// tried.
LSTATUS Open(HKEY root, const char16_t* path, REGSAM sam, Key& key) {
    return RegOpenKeyExW(root, path, 0, sam, key.Out());
}

// Stores the four bytes of value as they lie in memory, typed REG_DWORD.
LSTATUS SetDword(HKEY key, const char16_t* name, DWORD value) {
    return RegSetValueExW(key, name, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value), sizeof value);
}

// The type is passed through unchecked. An empty vector gives a size of zero, which the registry
// accepts even with a null data pointer, as the Values test shows.
LSTATUS SetBytes(HKEY key, const char16_t* name, DWORD type, const std::vector<BYTE>& bytes) {
    return RegSetValueExW(key, name, 0, type, bytes.data(), static_cast<DWORD>(bytes.size()));
}

// The UTF-16 bytes of text, with its terminator when `terminated`.
std::vector<BYTE> StringBytes(std::u16string_view text, bool terminated = true) {
    // Copied because a string_view carries no terminator; the copy's c_str() always ends in u'\0',
    // which the count below may include.
    std::u16string copy(text);
    const auto* begin = reinterpret_cast<const BYTE*>(copy.c_str());
    // For example, "abc" with its terminator is (3 + 1) * 2 = 8 bytes, and "ab" without one is 4.
    // The vector owns its bytes, so the copy may go.
    return std::vector<BYTE>(begin, begin + (copy.size() + (terminated ? 1 : 0)) * sizeof(char16_t));
}

// Answers nullopt unless the query succeeds and yields exactly a four-byte REG_DWORD.
std::optional<DWORD> ReadDword(HKEY key, const char16_t* name) {
    // size starts at 4, so a larger value fails with ERROR_MORE_DATA and a smaller one fails the
    // size check; both give nullopt.
    DWORD type = 0, value = 0, size = sizeof value;
    if (RegQueryValueExW(key, name, nullptr, &type, reinterpret_cast<BYTE*>(&value), &size) != ERROR_SUCCESS ||
        type != REG_DWORD || size != sizeof value)
        return std::nullopt;
    return value;
}

// The defaulted == compares type and bytes, so a test can compare a whole read-back value with one
// expectation.
struct StoredValue {
    DWORD type = 0;
    std::vector<BYTE> bytes;
    bool operator==(const StoredValue&) const = default;
};

// Reads a value in two steps, size first, as callers that do not know its size do.
std::optional<StoredValue> ReadValue(HKEY key, const char16_t* name) {
    StoredValue value;
    DWORD size = 0;
    // Null buffer: the call only reports the type and the size in bytes.
    if (RegQueryValueExW(key, name, nullptr, &value.type, nullptr, &size) != ERROR_SUCCESS) return std::nullopt;
    value.bytes.resize(size);
    // If the value grew between the two calls, this answers ERROR_MORE_DATA and the read gives
    // nullopt.
    if (RegQueryValueExW(key, name, nullptr, &value.type, value.bytes.data(), &size) != ERROR_SUCCESS)
        return std::nullopt;
    // The second call sets size to the bytes actually copied; trimming keeps a shrunken value
    // exact.
    value.bytes.resize(size);
    return value;
}

// Walks indexes from 0 until ERROR_NO_MORE_ITEMS. Any other status fails the test and ends the
// list early. The order is the registry's own, which the Case test expects to be by name, ignoring
// case.
std::vector<std::u16string> SubkeyNames(HKEY key) {
    std::vector<std::u16string> names;
    for (DWORD index = 0;; ++index) {
        char16_t name[256];
        DWORD count = 256;
        // count goes in as the capacity in characters, terminator included, and comes back as the
        // name's length without it. For "Gamma" with capacity 6, it comes back as 5.
        const LSTATUS rc = RegEnumKeyExW(key, index, name, &count, nullptr, nullptr, nullptr, nullptr);
        if (rc == ERROR_NO_MORE_ITEMS) break;
        if (rc != ERROR_SUCCESS) {
            ADD_FAILURE() << "RegEnumKeyExW answered " << rc;
            break;
        }
        // Built from pointer and length, so the terminator is not copied.
        names.emplace_back(name, count);
    }
    return names;
}

// Same walk over value names. The Enumeration test shows their order is the order in which the
// names were first set.
std::vector<std::u16string> ValueNames(HKEY key) {
    std::vector<std::u16string> names;
    for (DWORD index = 0;; ++index) {
        char16_t name[256];
        DWORD count = 256;
        const LSTATUS rc = RegEnumValueW(key, index, name, &count, nullptr, nullptr, nullptr, nullptr);
        if (rc == ERROR_NO_MORE_ITEMS) break;
        if (rc != ERROR_SUCCESS) {
            ADD_FAILURE() << "RegEnumValueW answered " << rc;
            break;
        }
        names.emplace_back(name, count);
    }
    return names;
}

// UTF-8 form of a UTF-16 name, for trace and failure messages.
std::string Narrow(std::u16string_view text) { return platform::ToUtf8(text); }

// Runs body in a forked child and answers its exit status. The child reports
// through its exit code only and leaves with _exit, so it runs none of the
// test program's own teardown.
pid_t StartChild(const std::function<bool()>& body) {
    // In the child, fork returns 0, and body runs on a copy of the parent's memory.
    const pid_t pid = fork();
    // body's answer becomes exit code 0 or 1. _exit skips atexit handlers and static destructors,
    // so the child never runs the test framework's teardown.
    if (pid == 0) _exit(body() ? 0 : 1);
    return pid;
}

// Turns a child's end into one number the tests can compare with 0.
int WaitChild(pid_t pid) {
    int status = 0;
    if (waitpid(pid, &status, 0) != pid) return -1;
    // A normal exit gives its code; death by a signal gives 128 plus the signal, so SIGKILL gives
    // 137. A waitpid that does not answer this pid gives -1.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// Every test starts and ends as administrator, so a test that drops to a standard user cannot leak
// that state into the next test.
class RegistryTest : public ::testing::Test {
protected:
    void SetUp() override { platform::SetAdministrator(true); }
    void TearDown() override { platform::SetAdministrator(true); }
};

// Runs the same checks on both hives; each root is its own file, which the checks after the loop
// look for.
TEST_F(RegistryTest, CreateMakesMissingParentsAndReportsDisposition) {
    for (HKEY root : {HKEY_CURRENT_USER, HKEY_LOCAL_MACHINE}) {
        SCOPED_TRACE(root == HKEY_CURRENT_USER ? "HKEY_CURRENT_USER" : "HKEY_LOCAL_MACHINE");
        Key key;
        DWORD disposition = 0;
        // Three names are created at once, with missing parents made on the way.
        // REG_CREATED_NEW_KEY is expected because Create\Parent\Child must not exist yet.
        ASSERT_EQ(Create(root, u"Create\\Parent\\Child", KEY_WRITE, key, &disposition), ERROR_SUCCESS);
        EXPECT_EQ(disposition, REG_CREATED_NEW_KEY);

        // The key itself, a parent that was only made implicitly, and the key with a trailing
        // backslash all count as existing.
        for (const char16_t* existing : {u"Create\\Parent\\Child", u"Create\\Parent", u"Create\\Parent\\Child\\"}) {
            ASSERT_EQ(Create(root, existing, KEY_READ, key, &disposition), ERROR_SUCCESS) << Narrow(existing);
            EXPECT_EQ(disposition, REG_OPENED_EXISTING_KEY) << Narrow(existing);
        }
        EXPECT_EQ(Open(root, u"Create\\Parent", KEY_READ, key), ERROR_SUCCESS);
        EXPECT_EQ(Open(root, u"Create\\Missing", KEY_READ, key), ERROR_FILE_NOT_FOUND);
        EXPECT_EQ(Open(root, u"Create\\Missing\\Child", KEY_READ, key), ERROR_FILE_NOT_FOUND);
        // An empty name between two backslashes is refused as a bad parameter, not reported as
        // missing.
        EXPECT_EQ(Open(root, u"Create\\\\Parent", KEY_READ, key), ERROR_INVALID_PARAMETER);

        // A sibling under an existing parent is new again.
        ASSERT_EQ(Create(root, u"Create\\Parent\\Sibling", KEY_WRITE, key, &disposition), ERROR_SUCCESS);
        EXPECT_EQ(disposition, REG_CREATED_NEW_KEY);
    }
    // Each hive is a file in the registry directory, named after its root.
    EXPECT_TRUE(std::filesystem::exists(platform::RegistryDirectory() / "HKLM.db"));
    EXPECT_TRUE(std::filesystem::exists(platform::RegistryDirectory() / "HKCU.db"));
}

// A null or empty subkey opens the key the handle already stands for, through a new handle.
TEST_F(RegistryTest, NullOrEmptySubkeyOpensTheSameKeyAgain) {
    Key key;
    ASSERT_EQ(Create(HKEY_CURRENT_USER, u"Again", KEY_ALL_ACCESS, key), ERROR_SUCCESS);
    ASSERT_EQ(SetDword(key, u"Mark", 7), ERROR_SUCCESS);
    // The cast gives the initializer list one element type for both the null and the empty string.
    for (const char16_t* subKey : {static_cast<const char16_t*>(nullptr), u""}) {
        Key again;
        ASSERT_EQ(Open(key, subKey, KEY_QUERY_VALUE, again), ERROR_SUCCESS);
        // A distinct handle value, yet it reads the same value as the original.
        EXPECT_NE(static_cast<HKEY>(again), static_cast<HKEY>(key));
        EXPECT_EQ(ReadDword(again, u"Mark"), 7u);
        Key created;
        // The short create form, given no access mask, behaves the same for a null or empty
        // subkey.
        ASSERT_EQ(RegCreateKeyW(key, subKey, created.Out()), ERROR_SUCCESS);
        EXPECT_EQ(ReadDword(created, u"Mark"), 7u);
    }
    // The handles opened again were separate: the original still works.
    EXPECT_EQ(ReadDword(key, u"Mark"), 7u);
}

// Lookup ignores ASCII case, while the stored name keeps the spelling it was first created with.
TEST_F(RegistryTest, NamesIgnoreCaseAndKeepTheCaseTheyWereCreatedWith) {
    Key key;
    ASSERT_EQ(Create(HKEY_CURRENT_USER, u"Case\\MixedCase", KEY_ALL_ACCESS, key), ERROR_SUCCESS);
    ASSERT_EQ(Create(HKEY_CURRENT_USER, u"Case\\alpha", KEY_ALL_ACCESS, key), ERROR_SUCCESS);
    DWORD disposition = 0;
    // Both parts of the path differ in case from the existing keys; key now holds MixedCase, not
    // alpha.
    ASSERT_EQ(Create(HKEY_CURRENT_USER, u"CASE\\mixedcase", KEY_ALL_ACCESS, key, &disposition), ERROR_SUCCESS);
    EXPECT_EQ(disposition, REG_OPENED_EXISTING_KEY);

    ASSERT_EQ(SetDword(key, u"ValueName", 1), ERROR_SUCCESS);
    // VALUENAME overwrites ValueName, so the key still has one value, listed under its first
    // spelling.
    ASSERT_EQ(SetDword(key, u"VALUENAME", 2), ERROR_SUCCESS);  // the same value
    EXPECT_EQ(ReadDword(key, u"valuename"), 2u);
    EXPECT_EQ(ValueNames(key), std::vector<std::u16string>{u"ValueName"});

    Key parent;
    ASSERT_EQ(Open(HKEY_CURRENT_USER, u"cAsE", KEY_READ, parent), ERROR_SUCCESS);
    // Subkeys come back by name, ignoring case. "alpha" comes before "MixedCase" although 'M'
    // sorts before 'a' in ASCII and alpha was created second.
    EXPECT_EQ(SubkeyNames(parent), (std::vector<std::u16string>{u"alpha", u"MixedCase"}));
    Key child;
    EXPECT_EQ(Open(parent, u"MIXEDCASE", KEY_QUERY_VALUE, child), ERROR_SUCCESS);
    EXPECT_EQ(ReadDword(child, u"ValueName"), 2u);
}

// Paths beyond the ordinary: more names than a path usually has, more characters, and
// characters outside ASCII (which do not fold). Each is found again with its ASCII
// letters in the other case, and its last name keeps the case it was created with.
TEST_F(RegistryTest, DeepLongAndNonAsciiPathsFindTheirKeys) {
    // Twenty-one names deep: Deep, then LevelA through LevelT, since u'A' + i for i 0 to 19 runs
    // from A to T.
    std::u16string deep = u"Deep";
    for (int i = 0; i < 20; ++i) deep += u"\\Level" + std::u16string(1, static_cast<char16_t>(u'A' + i));
    // One name of 300 characters in the middle of the second path.
    const std::u16string longName(300, u'x');
    // The third path mixes ASCII letters, which get flipped, with characters outside ASCII, which
    // are left as they are.
    const std::u16string cases[] = {deep, u"Long\\" + longName + u"\\End", u"Gr\u00f6\u00dfe\\\u00c4rger\\Mixed\u4e2dName"};
    for (const std::u16string& path : cases) {
        SCOPED_TRACE(Narrow(path).substr(0, 60));
        Key created;
        ASSERT_EQ(Create(HKEY_CURRENT_USER, path.c_str(), KEY_ALL_ACCESS, created), ERROR_SUCCESS);
        ASSERT_EQ(SetDword(created, u"Mark", 9), ERROR_SUCCESS);
        std::u16string other = path;
        // Flips only ASCII letters, so "Deep\LevelA" becomes "dEEP\lEVELa".
        for (char16_t& c : other)
            if (c >= u'a' && c <= u'z') c = static_cast<char16_t>(c - u'a' + u'A');
            else if (c >= u'A' && c <= u'Z') c = static_cast<char16_t>(c - u'A' + u'a');
        Key found;
        // A trailing backslash is accepted on a looked-up path as well.
        ASSERT_EQ(Open(HKEY_CURRENT_USER, (other + u"\\").c_str(), KEY_READ, found), ERROR_SUCCESS);
        EXPECT_EQ(ReadDword(found, u"Mark"), 9u);
        // The last separator splits the path into its parent and the name the parent should list.
        const size_t last = path.rfind(u'\\');
        Key parent;
        ASSERT_EQ(Open(HKEY_CURRENT_USER, path.substr(0, last).c_str(), KEY_READ, parent), ERROR_SUCCESS);
        EXPECT_EQ(SubkeyNames(parent), std::vector<std::u16string>{path.substr(last + 1)});
        // An empty name anywhere, past the usual depth too, is refused.
        EXPECT_EQ(Open(HKEY_CURRENT_USER, (path + u"\\\\Next").c_str(), KEY_READ, found), ERROR_INVALID_PARAMETER);
    }
    // Outside ASCII nothing folds: the other case of a non-ASCII letter is another name.
    Key missing;
    // Only the non-ASCII letter differs here beyond ASCII case, and that difference alone makes
    // the lookup miss.
    EXPECT_EQ(Open(HKEY_CURRENT_USER, u"GR\u00d6\u00dfE", KEY_READ, missing), ERROR_FILE_NOT_FOUND);
}

// Every type is stored and returned byte for byte, including an unknown type and an empty name.
TEST_F(RegistryTest, ValuesKeepTheirTypeAndBytesExactly) {
    Key key;
    ASSERT_EQ(Create(HKEY_CURRENT_USER, u"Values", KEY_ALL_ACCESS, key), ERROR_SUCCESS);
    // 70000 bytes of i * 7 + 3, cut to a byte, so a shifted or truncated copy shows.
    std::vector<BYTE> large(70000);
    for (size_t i = 0; i < large.size(); ++i) large[i] = static_cast<BYTE>(i * 7 + 3);
    const struct {
        const char16_t* name;
        StoredValue value;
    } cases[] = {
        {u"Dword", {REG_DWORD, {0x78, 0x56, 0x34, 0x12}}},
        {u"BigEndian", {REG_DWORD_BIG_ENDIAN, {0x12, 0x34, 0x56, 0x78}}},
        {u"String", {REG_SZ, StringBytes(u"zelcap")}},
        {u"Multi", {REG_MULTI_SZ, StringBytes(std::u16string(u"one\0two\0", 8))}},
        {u"Empty", {REG_BINARY, {}}},
        {u"Large", {REG_BINARY, large}},
        {u"OddType", {0x1234, {1, 2, 3}}},
        {u"", {REG_SZ, StringBytes(u"default")}},
    };
    // All values are written before any is read, so a later write that disturbed an earlier value
    // would show.
    for (const auto& c : cases) ASSERT_EQ(SetBytes(key, c.name, c.value.type, c.value.bytes), ERROR_SUCCESS);
    for (const auto& c : cases) EXPECT_EQ(ReadValue(key, c.name), c.value) << Narrow(c.name);

    // A null name is the default value as well.
    EXPECT_EQ(ReadValue(key, nullptr), cases[7].value);
    // Setting a value again replaces its type and bytes.
    ASSERT_EQ(SetBytes(key, u"Dword", REG_BINARY, {9}), ERROR_SUCCESS);
    // The type changes as well as the bytes: REG_DWORD becomes REG_BINARY holding one byte.
    EXPECT_EQ(ReadValue(key, u"Dword"), (StoredValue{REG_BINARY, {9}}));
    // A null data pointer is refused unless the size is zero.
    EXPECT_EQ(RegSetValueExW(key, u"Null", 0, REG_BINARY, nullptr, 4), ERROR_INVALID_PARAMETER);
    // Null data with size zero stores an empty value instead of being refused.
    EXPECT_EQ(RegSetValueExW(key, u"Null", 0, REG_BINARY, nullptr, 0), ERROR_SUCCESS);
    EXPECT_EQ(ReadValue(key, u"Null"), (StoredValue{REG_BINARY, {}}));

    // The name is matched without case, so this deletes "Dword"; a second delete finds nothing.
    EXPECT_EQ(RegDeleteValueW(key, u"DWORD"), ERROR_SUCCESS);
    EXPECT_EQ(RegQueryValueExW(key, u"Dword", nullptr, nullptr, nullptr, nullptr), ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(RegDeleteValueW(key, u"Dword"), ERROR_FILE_NOT_FOUND);
}

// Every query case either copies the whole value or copies nothing, and the size reported follows
// fixed rules.
TEST_F(RegistryTest, QueryAnswersSizesAndNeverCopiesPartOfAValue) {
    Key key;
    ASSERT_EQ(Create(HKEY_CURRENT_USER, u"Query", KEY_ALL_ACCESS, key), ERROR_SUCCESS);
    // Three characters plus terminator, two bytes each: 8.
    const std::vector<BYTE> stored = StringBytes(u"abc");  // 8 bytes
    ASSERT_EQ(SetBytes(key, u"Text", REG_SZ, stored), ERROR_SUCCESS);

    constexpr BYTE kFill = 0xCC;
    const struct {
        const char* what;
        const char16_t* name;
        bool withBuffer;
        bool withSize;
        DWORD capacity;
        LSTATUS result;
        DWORD sizeAfter;
        bool copied;
    } cases[] = {
        {"size query", u"Text", false, true, 0, ERROR_SUCCESS, 8, false},
        {"size query ignores the size given", u"Text", false, true, 3, ERROR_SUCCESS, 8, false},
        {"buffer one byte short", u"Text", true, true, 7, ERROR_MORE_DATA, 8, false},
        {"empty buffer", u"Text", true, true, 0, ERROR_MORE_DATA, 8, false},
        {"exact buffer", u"Text", true, true, 8, ERROR_SUCCESS, 8, true},
        {"larger buffer", u"Text", true, true, 20, ERROR_SUCCESS, 8, true},
        {"missing value", u"Missing", true, true, 20, ERROR_FILE_NOT_FOUND, 20, false},
        {"buffer without size", u"Text", true, false, 0, ERROR_INVALID_PARAMETER, 0, false},
        {"existence only", u"Text", false, false, 0, ERROR_SUCCESS, 0, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Filled with 0xCC so any byte the query writes, even one past capacity, shows in the
        // count below.
        std::array<BYTE, 32> buffer;
        buffer.fill(kFill);
        DWORD size = c.capacity;
        // 0xFFFF is not REG_SZ, so a type left unset shows.
        DWORD type = 0xFFFF;
        EXPECT_EQ(RegQueryValueExW(key, c.name, nullptr, &type, c.withBuffer ? buffer.data() : nullptr,
                                   c.withSize ? &size : nullptr),
                  c.result);
        // size is checked only when a pointer was passed. A missing value leaves it at the 20
        // given; a short buffer sets it to the 8 needed.
        if (c.withSize) {
            EXPECT_EQ(size, c.sizeAfter);
        }
        // The type is reported even when the data did not fit.
        if (c.result == ERROR_SUCCESS || c.result == ERROR_MORE_DATA) {
            EXPECT_EQ(type, REG_SZ);
        }
        if (c.copied) {
            EXPECT_TRUE(std::equal(stored.begin(), stored.end(), buffer.begin()));
        } else {
            // All 32 bytes must still be fill, including the ones past the capacity the call was
            // given.
            EXPECT_EQ(std::count(buffer.begin(), buffer.end(), kFill), static_cast<long>(buffer.size()));
        }
    }
    // The type is optional.
    DWORD size = 8;
    std::array<BYTE, 8> buffer{};
    // A null type pointer is allowed when data is wanted.
    EXPECT_EQ(RegQueryValueExW(key, u"Text", nullptr, nullptr, buffer.data(), &size), ERROR_SUCCESS);
}

// Four stored bytes, "ab" with no terminator, read back with different spare room after them.
TEST_F(RegistryTest, StringsStoredWithoutTerminatorGetOneWhenTheBufferHasRoom) {
    Key key;
    ASSERT_EQ(Create(HKEY_CURRENT_USER, u"Terminator", KEY_ALL_ACCESS, key), ERROR_SUCCESS);
    const std::vector<BYTE> bare = StringBytes(u"ab", false);  // 4 bytes, no terminator
    const struct {
        DWORD type;
        DWORD capacity;
        bool terminatorAppended;
    } cases[] = {
        {REG_SZ, 6, true},
        {REG_EXPAND_SZ, 6, true},
        {REG_MULTI_SZ, 8, true},
        {REG_SZ, 5, false},      // no room for a whole terminator
        {REG_SZ, 4, false},      // exactly the stored bytes
        {REG_BINARY, 8, false},  // not a string
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "type " << c.type << ", capacity " << c.capacity);
        // The value is rewritten in every case with that case's type.
        ASSERT_EQ(SetBytes(key, u"Bare", c.type, bare), ERROR_SUCCESS);
        std::array<BYTE, 8> buffer;
        buffer.fill(0xCC);
        DWORD size = c.capacity;
        ASSERT_EQ(RegQueryValueExW(key, u"Bare", nullptr, nullptr, buffer.data(), &size), ERROR_SUCCESS);
        // The reported size stays 4 even when a terminator was added after the stored bytes.
        EXPECT_EQ(size, 4u);  // the stored size, terminator or not
        EXPECT_TRUE(std::equal(bare.begin(), bare.end(), buffer.begin()));
        // A UTF-16 terminator counts only when both bytes after the data are zero. A capacity of 6
        // leaves room for them; 5 leaves one byte, too little.
        const bool appended = buffer[4] == 0 && buffer[5] == 0;
        EXPECT_EQ(appended, c.terminatorAppended);
        if (!c.terminatorAppended) {
            // When nothing is appended, the byte after the data keeps its fill, so not even half a
            // terminator was written.
            EXPECT_EQ(buffer[4], 0xCC);
        }
    }
}

// Each case opens Rights with one access mask and tries one operation through that handle.
TEST_F(RegistryTest, AccessRightsOfTheHandleAreChecked) {
    {
        Key setup;
        // Sub is created first, so the enumerate and open-through-create cases have a subkey to
        // find. Rights is then reopened into the same Key, whose old handle Out closes.
        ASSERT_EQ(Create(HKEY_CURRENT_USER, u"Rights\\Sub", KEY_ALL_ACCESS, setup), ERROR_SUCCESS);
        ASSERT_EQ(Create(HKEY_CURRENT_USER, u"Rights", KEY_ALL_ACCESS, setup), ERROR_SUCCESS);
        ASSERT_EQ(SetDword(setup, u"Value", 1), ERROR_SUCCESS);
    }
    using Operation = std::function<LSTATUS(HKEY)>;
    const Operation query = [](HKEY k) { return RegQueryValueExW(k, u"Value", nullptr, nullptr, nullptr, nullptr); };
    const Operation set = [](HKEY k) { return SetDword(k, u"Value", 2); };
    // "Other" never exists, so a delete that was allowed would answer not found;
    // ERROR_ACCESS_DENIED shows the rights are checked before the name is looked up.
    const Operation deleteValue = [](HKEY k) { return RegDeleteValueW(k, u"Other"); };
    const Operation enumKeys = [](HKEY k) {
        char16_t name[16];
        DWORD count = 16;
        return RegEnumKeyExW(k, 0, name, &count, nullptr, nullptr, nullptr, nullptr);
    };
    const Operation enumValues = [](HKEY k) {
        char16_t name[16];
        DWORD count = 16;
        return RegEnumValueW(k, 0, name, &count, nullptr, nullptr, nullptr, nullptr);
    };
    const Operation createSubkey = [](HKEY k) {
        Key sub;
        // NewSub does not exist, so this needs the right to create a subkey.
        return Create(k, u"NewSub", KEY_READ, sub);
    };
    const Operation openExistingThroughCreate = [](HKEY k) {
        Key sub;
        // Sub already exists, so KEY_READ is enough: opening through create needs no create right
        // on the parent.
        return Create(k, u"Sub", KEY_READ, sub);
    };
    const struct {
        const char* what;
        REGSAM access;
        Operation operation;
        LSTATUS result;
    } cases[] = {
        {"query with KEY_QUERY_VALUE", KEY_QUERY_VALUE, query, ERROR_SUCCESS},
        {"set with KEY_QUERY_VALUE", KEY_QUERY_VALUE, set, ERROR_ACCESS_DENIED},
        {"set with KEY_READ", KEY_READ, set, ERROR_ACCESS_DENIED},
        {"delete value with KEY_READ", KEY_READ, deleteValue, ERROR_ACCESS_DENIED},
        {"enumerate keys with KEY_QUERY_VALUE", KEY_QUERY_VALUE, enumKeys, ERROR_ACCESS_DENIED},
        {"enumerate keys with KEY_ENUMERATE_SUB_KEYS", KEY_ENUMERATE_SUB_KEYS, enumKeys, ERROR_SUCCESS},
        {"enumerate values with KEY_ENUMERATE_SUB_KEYS", KEY_ENUMERATE_SUB_KEYS, enumValues, ERROR_ACCESS_DENIED},
        {"enumerate values with KEY_QUERY_VALUE", KEY_QUERY_VALUE, enumValues, ERROR_SUCCESS},
        {"query with KEY_SET_VALUE", KEY_SET_VALUE, query, ERROR_ACCESS_DENIED},
        {"set with KEY_SET_VALUE", KEY_SET_VALUE, set, ERROR_SUCCESS},
        {"set with KEY_WRITE", KEY_WRITE, set, ERROR_SUCCESS},
        {"query with GENERIC_READ", GENERIC_READ, query, ERROR_SUCCESS},
        {"set with GENERIC_READ", GENERIC_READ, set, ERROR_ACCESS_DENIED},
        {"create subkey with KEY_READ", KEY_READ, createSubkey, ERROR_ACCESS_DENIED},
        {"create subkey with KEY_CREATE_SUB_KEY", KEY_CREATE_SUB_KEY, createSubkey, ERROR_SUCCESS},
        {"open existing subkey through create with KEY_READ", KEY_READ, openExistingThroughCreate, ERROR_SUCCESS},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Key key;
        // Each case gets a fresh handle with only its own access mask.
        ASSERT_EQ(Open(HKEY_CURRENT_USER, u"Rights", c.access, key), ERROR_SUCCESS);
        EXPECT_EQ(c.operation(key), c.result);
    }
    Key check;
    ASSERT_EQ(Open(HKEY_CURRENT_USER, u"Rights", KEY_QUERY_VALUE, check), ERROR_SUCCESS);
    // Starts at 1; the permitted sets each wrote 2.
    EXPECT_EQ(ReadDword(check, u"Value"), 2u);  // only the permitted sets wrote
}

TEST_F(RegistryTest, StandardUserReadsLocalMachineButCannotChangeIt) {
    {
        Key setup;
        // Made as administrator: Leaf first, then Guarded reopened into the same Key to store
        // Value.
        ASSERT_EQ(Create(HKEY_LOCAL_MACHINE, u"SYSTEM\\Guarded\\Leaf", KEY_ALL_ACCESS, setup), ERROR_SUCCESS);
        ASSERT_EQ(Create(HKEY_LOCAL_MACHINE, u"SYSTEM\\Guarded", KEY_ALL_ACCESS, setup), ERROR_SUCCESS);
        ASSERT_EQ(SetDword(setup, u"Value", 42), ERROR_SUCCESS);
    }
    // From here the process is a standard user until it turns back to administrator below or
    // TearDown does.
    platform::SetAdministrator(false);

    // Every mask that carries a write, create or delete right is refused, on open and on create
    // alike, whether or not the key exists. DELETE is cast so the list has one element type.
    for (const REGSAM access : {KEY_SET_VALUE, KEY_CREATE_SUB_KEY, static_cast<REGSAM>(DELETE), KEY_WRITE,
                                KEY_ALL_ACCESS, GENERIC_WRITE, GENERIC_ALL, KEY_READ | KEY_SET_VALUE}) {
        SCOPED_TRACE(testing::Message() << "access 0x" << std::hex << access);
        Key key;
        EXPECT_EQ(Open(HKEY_LOCAL_MACHINE, u"SYSTEM\\Guarded", access, key), ERROR_ACCESS_DENIED);
        EXPECT_EQ(Create(HKEY_LOCAL_MACHINE, u"SYSTEM\\Guarded", access, key), ERROR_ACCESS_DENIED);
        EXPECT_EQ(Create(HKEY_LOCAL_MACHINE, u"SYSTEM\\Guarded\\New", access, key), ERROR_ACCESS_DENIED);
    }
    Key key;
    // Creating needs KEY_CREATE_SUB_KEY on HKEY_LOCAL_MACHINE even for a key asked for reading only.
    EXPECT_EQ(Create(HKEY_LOCAL_MACHINE, u"SYSTEM\\Guarded\\New", KEY_READ, key), ERROR_ACCESS_DENIED);
    // The short create form is refused even on the existing key, whereas Create with
    // KEY_QUERY_VALUE below succeeds.
    EXPECT_EQ(RegCreateKeyW(HKEY_LOCAL_MACHINE, u"SYSTEM\\Guarded", key.Out()), ERROR_ACCESS_DENIED);
    // The root handle cannot be written through either.
    EXPECT_EQ(SetDword(HKEY_LOCAL_MACHINE, u"Root", 1), ERROR_ACCESS_DENIED);
    EXPECT_EQ(RegDeleteKeyW(HKEY_LOCAL_MACHINE, u"SYSTEM\\Guarded\\Leaf"), ERROR_ACCESS_DENIED);

    // Reading works, and through an existing key opened by create as well.
    ASSERT_EQ(Open(HKEY_LOCAL_MACHINE, u"SYSTEM\\Guarded", KEY_READ, key), ERROR_SUCCESS);
    // Read rights still work on the opened key.
    EXPECT_EQ(ReadDword(key, u"Value"), 42u);
    EXPECT_EQ(SetDword(key, u"Value", 43), ERROR_ACCESS_DENIED);
    EXPECT_EQ(SubkeyNames(key), std::vector<std::u16string>{u"Leaf"});
    // Create on an existing key with read rights opens it, here through the same Key, whose
    // earlier handle Out closes.
    ASSERT_EQ(Create(HKEY_LOCAL_MACHINE, u"SYSTEM\\Guarded", KEY_QUERY_VALUE, key), ERROR_SUCCESS);
    EXPECT_EQ(ReadDword(key, u"Value"), 42u);

    // The user's own hive stays writable.
    DWORD disposition = 0;
    // Created new, so HKEY_CURRENT_USER accepts writes from a standard user.
    ASSERT_EQ(Create(HKEY_CURRENT_USER, u"Software\\Standard", KEY_WRITE, key, &disposition), ERROR_SUCCESS);
    EXPECT_EQ(disposition, REG_CREATED_NEW_KEY);
    EXPECT_EQ(SetDword(key, u"Value", 5), ERROR_SUCCESS);
    // Deletion works in the user's hive too, and leaves no trace for later tests.
    EXPECT_EQ(RegDeleteKeyW(HKEY_CURRENT_USER, u"Software\\Standard"), ERROR_SUCCESS);

    // Nothing under HKEY_LOCAL_MACHINE changed.
    platform::SetAdministrator(true);
    // Checked again as administrator, so a denied call that had written anything would show.
    ASSERT_EQ(Open(HKEY_LOCAL_MACHINE, u"SYSTEM\\Guarded", KEY_READ, key), ERROR_SUCCESS);
    EXPECT_EQ(ReadDword(key, u"Value"), 42u);
    EXPECT_EQ(SubkeyNames(key), std::vector<std::u16string>{u"Leaf"});
}

// Deleting a key that still has subkeys is refused. Once a key is deleted, handles to it answer
// ERROR_KEY_DELETED for everything but close.
TEST_F(RegistryTest, DeleteKeyRefusesSubkeysAndLeavesDeletedHandlesDead) {
    Key parent, leaf;
    ASSERT_EQ(Create(HKEY_CURRENT_USER, u"Delete\\Parent", KEY_ALL_ACCESS, parent), ERROR_SUCCESS);
    ASSERT_EQ(Create(HKEY_CURRENT_USER, u"Delete\\Parent\\Leaf", KEY_ALL_ACCESS, leaf), ERROR_SUCCESS);
    ASSERT_EQ(SetDword(leaf, u"Value", 1), ERROR_SUCCESS);

    // Parent still has Leaf, so it is refused, and Leaf's handle keeps working.
    EXPECT_EQ(RegDeleteKeyW(HKEY_CURRENT_USER, u"Delete\\Parent"), ERROR_ACCESS_DENIED);
    EXPECT_EQ(ReadDword(leaf, u"Value"), 1u);
    EXPECT_EQ(RegDeleteKeyW(HKEY_CURRENT_USER, u"Delete\\Parent\\Missing"), ERROR_FILE_NOT_FOUND);
    // A null subkey is a bad parameter, while an empty one names the hive's root, which cannot be
    // deleted.
    EXPECT_EQ(RegDeleteKeyW(HKEY_CURRENT_USER, nullptr), ERROR_INVALID_PARAMETER);
    EXPECT_EQ(RegDeleteKeyW(HKEY_CURRENT_USER, u""), ERROR_ACCESS_DENIED);  // the hive's root

    // Deleted through the parent's handle, with the name in another case.
    ASSERT_EQ(RegDeleteKeyW(parent, u"LEAF"), ERROR_SUCCESS);
    Key reopened;
    EXPECT_EQ(Open(parent, u"Leaf", KEY_READ, reopened), ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(RegDeleteKeyW(parent, u"Leaf"), ERROR_FILE_NOT_FOUND);

    // A key made again under the same name is a new key without the old values,
    // and the handle to the deleted one stays dead.
    ASSERT_EQ(Create(HKEY_CURRENT_USER, u"Delete\\Parent\\Leaf", KEY_ALL_ACCESS, reopened), ERROR_SUCCESS);
    // Same name, new key: the old Value is gone.
    EXPECT_EQ(RegQueryValueExW(reopened, u"Value", nullptr, nullptr, nullptr, nullptr), ERROR_FILE_NOT_FOUND);

    DWORD value = 0, size = sizeof value;
    char16_t name[16];
    DWORD count = 16;
    Key sub;
    // Every operation through the deleted key's handle answers ERROR_KEY_DELETED, not
    // ERROR_INVALID_HANDLE.
    EXPECT_EQ(RegQueryValueExW(leaf, u"Value", nullptr, nullptr, reinterpret_cast<BYTE*>(&value), &size),
              ERROR_KEY_DELETED);
    EXPECT_EQ(SetDword(leaf, u"Value", 2), ERROR_KEY_DELETED);
    EXPECT_EQ(RegDeleteValueW(leaf, u"Value"), ERROR_KEY_DELETED);
    EXPECT_EQ(RegEnumKeyExW(leaf, 0, name, &count, nullptr, nullptr, nullptr, nullptr), ERROR_KEY_DELETED);
    EXPECT_EQ(RegEnumValueW(leaf, 0, name, &count, nullptr, nullptr, nullptr, nullptr), ERROR_KEY_DELETED);
    EXPECT_EQ(Open(leaf, nullptr, KEY_READ, sub), ERROR_KEY_DELETED);
    EXPECT_EQ(Create(leaf, u"Sub", KEY_ALL_ACCESS, sub), ERROR_KEY_DELETED);
    EXPECT_EQ(RegFlushKey(leaf), ERROR_KEY_DELETED);
    // The handle is still valid to close.
    EXPECT_EQ(RegCloseKey(leaf), ERROR_SUCCESS);

    // An empty subkey deletes the key the handle stands for.
    EXPECT_EQ(RegDeleteKeyW(reopened, u""), ERROR_SUCCESS);
    // reopened's handle now stands for a deleted key, and the parent is empty.
    EXPECT_EQ(SubkeyNames(parent), std::vector<std::u16string>{});
}

// Enumeration end, sort order and the exact results when a buffer is too small.
TEST_F(RegistryTest, EnumerationEndsAndRefusesSmallBuffers) {
    Key key;
    ASSERT_EQ(Create(HKEY_CURRENT_USER, u"Enum", KEY_ALL_ACCESS, key), ERROR_SUCCESS);
    char16_t name[16];
    DWORD count = 16;
    // An empty key answers ERROR_NO_MORE_ITEMS at index 0 for both subkeys and values.
    EXPECT_EQ(RegEnumKeyExW(key, 0, name, &count, nullptr, nullptr, nullptr, nullptr), ERROR_NO_MORE_ITEMS);
    EXPECT_EQ(RegEnumValueW(key, 0, name, &count, nullptr, nullptr, nullptr, nullptr), ERROR_NO_MORE_ITEMS);

    // Created out of order, so the sorted listing below shows the sort.
    for (const char16_t* sub : {u"Gamma", u"alpha", u"Beta"}) {
        Key child;
        ASSERT_EQ(Create(key, sub, KEY_READ, child), ERROR_SUCCESS);
    }
    ASSERT_EQ(SetDword(key, u"Second", 2), ERROR_SUCCESS);
    ASSERT_EQ(SetDword(key, u"First", 1), ERROR_SUCCESS);
    // Rewriting Second keeps it ahead of First: values stay in the order in which they were first
    // set.
    ASSERT_EQ(SetDword(key, u"Second", 3), ERROR_SUCCESS);  // keeps its place

    EXPECT_EQ(SubkeyNames(key), (std::vector<std::u16string>{u"alpha", u"Beta", u"Gamma"}));
    EXPECT_EQ(ValueNames(key), (std::vector<std::u16string>{u"Second", u"First"}));

    const struct {
        const char* what;
        bool values;
        DWORD index;
        DWORD capacity;
        LSTATUS result;
        DWORD countAfter;
    } cases[] = {
        {"key name fits with its terminator", false, 2, 6, ERROR_SUCCESS, 5},
        {"key name without room for its terminator", false, 2, 5, ERROR_MORE_DATA, 5},
        {"key name buffer far too small", false, 2, 1, ERROR_MORE_DATA, 1},
        {"key index past the end", false, 3, 16, ERROR_NO_MORE_ITEMS, 16},
        {"value name fits with its terminator", true, 0, 7, ERROR_SUCCESS, 6},
        {"value name without room for its terminator", true, 0, 6, ERROR_MORE_DATA, 6},
        {"value index past the end", true, 2, 16, ERROR_NO_MORE_ITEMS, 16},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // '#' fill shows whether the call wrote anything.
        std::fill(std::begin(name), std::end(name), u'#');
        count = c.capacity;
        const LSTATUS rc = c.values ? RegEnumValueW(key, c.index, name, &count, nullptr, nullptr, nullptr, nullptr)
                                    : RegEnumKeyExW(key, c.index, name, &count, nullptr, nullptr, nullptr, nullptr);
        EXPECT_EQ(rc, c.result);
        EXPECT_EQ(count, c.countAfter);
        if (rc == ERROR_SUCCESS) {
            // On success the terminator sits just after the count characters.
            EXPECT_EQ(name[count], u'\0');
        } else {
            EXPECT_EQ(name[0], u'#');  // nothing written
        }
    }

    // Value data too small: the name and type come back with the size needed, and no data.
    DWORD type = 0, size = 2;
    BYTE data[4] = {0xCC, 0xCC, 0xCC, 0xCC};
    count = 16;
    // Index 1 is First, a DWORD; with only 2 data bytes offered, name and type still come back,
    // with size 4, and the data is left as it was.
    EXPECT_EQ(RegEnumValueW(key, 1, name, &count, nullptr, &type, data, &size), ERROR_MORE_DATA);
    EXPECT_EQ(std::u16string(name, count), u"First");
    EXPECT_EQ(type, REG_DWORD);
    EXPECT_EQ(size, 4u);
    EXPECT_EQ(data[0], 0xCC);
    size = 4;
    count = 16;
    EXPECT_EQ(RegEnumValueW(key, 1, name, &count, nullptr, &type, data, &size), ERROR_SUCCESS);
    EXPECT_EQ(data[0], 1);
}

// Enumeration reads a key's rows once and keeps them between index calls: every
// change to the key, by this process or by another, must show at the next index.
TEST_F(RegistryTest, EnumerationSeesChangesMadeBetweenItsCalls) {
    Key key;
    ASSERT_EQ(Create(HKEY_CURRENT_USER, u"Listing", KEY_ALL_ACCESS, key), ERROR_SUCCESS);
    // A, B and C each become both a value and a subkey, so both lists start with three names.
    for (const char16_t* name : {u"A", u"B", u"C"}) {
        ASSERT_EQ(SetDword(key, name, 1), ERROR_SUCCESS);
        Key sub;
        ASSERT_EQ(Create(key, name, KEY_READ, sub), ERROR_SUCCESS);
    }
    // The name is set only on success; otherwise it is left empty, since count has no meaning
    // then.
    auto valueAt = [&](DWORD index, std::u16string& name, DWORD& data) {
        char16_t buffer[16];
        DWORD count = 16, type = 0, size = sizeof data;
        const LSTATUS rc =
            RegEnumValueW(key, index, buffer, &count, nullptr, &type, reinterpret_cast<BYTE*>(&data), &size);
        name.assign(buffer, rc == ERROR_SUCCESS ? count : 0);
        return rc;
    };
    auto keyAt = [&](DWORD index, std::u16string& name) {
        char16_t buffer[16];
        DWORD count = 16;
        const LSTATUS rc = RegEnumKeyExW(key, index, buffer, &count, nullptr, nullptr, nullptr, nullptr);
        name.assign(buffer, rc == ERROR_SUCCESS ? count : 0);
        return rc;
    };
    std::u16string name;
    DWORD data = 0;

    // This first call reads and keeps the value rows.
    ASSERT_EQ(valueAt(0, name, data), ERROR_SUCCESS);
    ASSERT_EQ(RegDeleteValueW(key, u"A"), ERROR_SUCCESS);  // the rest move up
    // After A is deleted, index 0 is B.
    ASSERT_EQ(valueAt(0, name, data), ERROR_SUCCESS);
    EXPECT_EQ(name, u"B");
    ASSERT_EQ(SetDword(key, u"B", 7), ERROR_SUCCESS);  // new data, same place
    ASSERT_EQ(valueAt(0, name, data), ERROR_SUCCESS);
    EXPECT_EQ(data, 7u);
    ASSERT_EQ(SetDword(key, u"D", 1), ERROR_SUCCESS);  // joins at the end
    // D was set after B and C, so it sits at index 2.
    ASSERT_EQ(valueAt(2, name, data), ERROR_SUCCESS);
    EXPECT_EQ(name, u"D");

    ASSERT_EQ(keyAt(0, name), ERROR_SUCCESS);
    {
        Key sub;
        // "0first" sorts before every letter, so it becomes index 0 once the kept rows are
        // refreshed.
        ASSERT_EQ(Create(key, u"0first", KEY_READ, sub), ERROR_SUCCESS);
    }
    ASSERT_EQ(keyAt(0, name), ERROR_SUCCESS);
    EXPECT_EQ(name, u"0first");

    // Another process changes the key between two calls of this one. It is started
    // before the rows are read (a fork would drop them), and waits for the word.
    int go[2];
    // The child blocks on this pipe before it touches the registry.
    ASSERT_EQ(pipe(go), 0);
    // The child's changes: B deleted, E added, 0first removed.
    const pid_t child = StartChild([&] {
        char byte = 0;
        if (read(go[0], &byte, 1) != 1) return false;
        Key mine;
        return Open(HKEY_CURRENT_USER, u"Listing", KEY_ALL_ACCESS, mine) == ERROR_SUCCESS &&
               RegDeleteValueW(mine, u"B") == ERROR_SUCCESS && SetDword(mine, u"E", 5) == ERROR_SUCCESS &&
               RegDeleteKeyW(mine, u"0first") == ERROR_SUCCESS;
    });
    // These reads come after the fork, so the parent's kept rows predate the child's change.
    ASSERT_EQ(valueAt(0, name, data), ERROR_SUCCESS);
    EXPECT_EQ(name, u"B");
    ASSERT_EQ(keyAt(0, name), ERROR_SUCCESS);
    EXPECT_EQ(name, u"0first");
    // One byte releases the child; WaitChild then makes sure its changes are finished before the
    // parent reads again.
    ASSERT_EQ(write(go[1], "x", 1), 1);
    ASSERT_EQ(WaitChild(child), 0);
    close(go[0]);
    close(go[1]);
    // B is gone, and E joined at the end.
    EXPECT_EQ(ValueNames(key), (std::vector<std::u16string>{u"C", u"D", u"E"}));
    ASSERT_EQ(keyAt(0, name), ERROR_SUCCESS);
    // 0first was deleted by the other process, so index 0 is A again.
    EXPECT_EQ(name, u"A");

    // A key deleted between two calls answers as deleted.
    Key doomed;
    ASSERT_EQ(Create(HKEY_CURRENT_USER, u"Doomed", KEY_ALL_ACCESS, doomed), ERROR_SUCCESS);
    ASSERT_EQ(SetDword(doomed, u"V", 1), ERROR_SUCCESS);
    char16_t buffer[16];
    DWORD count = 16;
    // The rows of Doomed are read and kept here.
    ASSERT_EQ(RegEnumValueW(doomed, 0, buffer, &count, nullptr, nullptr, nullptr, nullptr), ERROR_SUCCESS);
    ASSERT_EQ(RegDeleteValueW(doomed, u"V"), ERROR_SUCCESS);
    ASSERT_EQ(RegDeleteKeyW(HKEY_CURRENT_USER, u"Doomed"), ERROR_SUCCESS);
    count = 16;
    // The kept rows do not hide the deletion.
    EXPECT_EQ(RegEnumValueW(doomed, 0, buffer, &count, nullptr, nullptr, nullptr, nullptr), ERROR_KEY_DELETED);
}

TEST_F(RegistryTest, BadHandlesAreDetected) {
    Key live;
    ASSERT_EQ(Create(HKEY_CURRENT_USER, u"Handles", KEY_ALL_ACCESS, live), ERROR_SUCCESS);
    HKEY closed = nullptr;
    // live is reopened, and Out closes its first handle.
    ASSERT_EQ(Open(HKEY_CURRENT_USER, u"Handles", KEY_ALL_ACCESS, live), ERROR_SUCCESS);
    // A raw handle, opened and closed at once, so it names a closed slot.
    ASSERT_EQ(RegOpenKeyExW(HKEY_CURRENT_USER, u"Handles", 0, KEY_ALL_ACCESS, &closed), ERROR_SUCCESS);
    ASSERT_EQ(RegCloseKey(closed), ERROR_SUCCESS);
    int local = 0;
    // An address that never came from the registry.
    HKEY invented = reinterpret_cast<HKEY>(&local);

    // Null, closed and invented handles fail, and so do these two predefined roots, which this
    // registry does not accept.
    for (HKEY bad : {closed, invented, static_cast<HKEY>(nullptr), HKEY_USERS, HKEY_CLASSES_ROOT}) {
        SCOPED_TRACE(testing::Message() << "handle " << bad);
        Key key;
        // count 4 is enough for "Handles"? No: these calls are expected to fail on the handle
        // before any buffer matters.
        DWORD size = 0, count = 4;
        char16_t name[4];
        EXPECT_EQ(Open(bad, u"Handles", KEY_READ, key), ERROR_INVALID_HANDLE);
        EXPECT_EQ(Create(bad, u"Handles", KEY_READ, key), ERROR_INVALID_HANDLE);
        EXPECT_EQ(RegQueryValueExW(bad, u"V", nullptr, nullptr, nullptr, &size), ERROR_INVALID_HANDLE);
        EXPECT_EQ(SetDword(bad, u"V", 1), ERROR_INVALID_HANDLE);
        EXPECT_EQ(RegDeleteValueW(bad, u"V"), ERROR_INVALID_HANDLE);
        EXPECT_EQ(RegDeleteKeyW(bad, u"Handles"), ERROR_INVALID_HANDLE);
        EXPECT_EQ(RegEnumKeyExW(bad, 0, name, &count, nullptr, nullptr, nullptr, nullptr), ERROR_INVALID_HANDLE);
        EXPECT_EQ(RegEnumValueW(bad, 0, name, &count, nullptr, nullptr, nullptr, nullptr), ERROR_INVALID_HANDLE);
        EXPECT_EQ(RegFlushKey(bad), ERROR_INVALID_HANDLE);
    }
    EXPECT_EQ(RegCloseKey(closed), ERROR_INVALID_HANDLE);
    EXPECT_EQ(RegCloseKey(invented), ERROR_INVALID_HANDLE);
    // Handles opened after the close take its place in the table; the closed one stays
    // closed, and closing it does not close them.
    std::vector<Key> later(8);
    // Eight new handles may take the closed handle's slot, per the comment above.
    for (Key& key : later) ASSERT_EQ(Open(HKEY_CURRENT_USER, u"Handles", KEY_ALL_ACCESS, key), ERROR_SUCCESS);
    // Using or closing the stale handle touches none of the new ones: each still writes below.
    EXPECT_EQ(SetDword(closed, u"V", 2), ERROR_INVALID_HANDLE);
    EXPECT_EQ(RegCloseKey(closed), ERROR_INVALID_HANDLE);
    for (Key& key : later) EXPECT_EQ(SetDword(key, u"V", 3), ERROR_SUCCESS);
    // Null is not a handle to close.
    EXPECT_EQ(RegCloseKey(nullptr), ERROR_INVALID_HANDLE);
    for (HKEY root : {HKEY_LOCAL_MACHINE, HKEY_CURRENT_USER}) {
        // Closing a predefined root succeeds, and the root stays usable, as the write after the
        // loop shows.
        EXPECT_EQ(RegCloseKey(root), ERROR_SUCCESS);
        EXPECT_EQ(RegFlushKey(root), ERROR_SUCCESS);
    }
    // The predefined keys survive being "closed", and the live handle is untouched.
    EXPECT_EQ(SetDword(HKEY_CURRENT_USER, u"AfterClose", 1), ERROR_SUCCESS);
    EXPECT_EQ(SetDword(live, u"V", 1), ERROR_SUCCESS);
    EXPECT_EQ(RegFlushKey(live), ERROR_SUCCESS);
}

// Four threads, each making 100 writes through handles of its own.
TEST_F(RegistryTest, ThreadsWritingOneHiveLoseNothing) {
    constexpr int kThreads = 4;
    constexpr int kWrites = 100;
    std::vector<std::thread> threads;
    std::vector<int> failures(kThreads, 0);
    for (int t = 0; t < kThreads; ++t) {
        // t is copied; failures is shared, but each thread writes only its own element.
        threads.emplace_back([t, &failures] {
            for (int i = 0; i < kWrites; ++i) {
                // Every write opens, creates and closes handles of its own, half of them on a shared key.
                const std::u16string path = i % 2 ? u"Threads\\Shared" : u"Threads\\Own" + std::u16string(1, u'0' + t);
                // Names like "T2-15" are distinct across threads, so no write overwrites another.
                const std::u16string name = WriterValueName(u'T', t, i);
                Key key;
                // The read-back happens in the same thread, right after the write.
                if (Create(HKEY_CURRENT_USER, path.c_str(), KEY_ALL_ACCESS, key) != ERROR_SUCCESS ||
                    SetDword(key, name.c_str(), static_cast<DWORD>(t * 1000 + i)) != ERROR_SUCCESS ||
                    ReadDword(key, name.c_str()) != static_cast<DWORD>(t * 1000 + i))
                    ++failures[t];
            }
        });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(failures, std::vector<int>(kThreads, 0));

    Key shared;
    ASSERT_EQ(Open(HKEY_CURRENT_USER, u"Threads\\Shared", KEY_READ, shared), ERROR_SUCCESS);
    // 4 threads times 50 odd writes each: 200 names in Shared.
    EXPECT_EQ(ValueNames(shared).size(), static_cast<size_t>(kThreads * kWrites / 2));
    Key parent;
    ASSERT_EQ(Open(HKEY_CURRENT_USER, u"Threads", KEY_READ, parent), ERROR_SUCCESS);
    // Own0 to Own3 plus Shared: 5.
    EXPECT_EQ(SubkeyNames(parent).size(), static_cast<size_t>(kThreads + 1));
}

TEST_F(RegistryTest, AnotherProcessReadsWhatOneWrote) {
    // The parent uses the hive before forking, so the child starts with the
    // parent's registry state and must work through a connection of its own.
    Key key;
    // Written as administrator (set by the fixture) before the fork, so the child inherits the
    // parent's state.
    ASSERT_EQ(Create(HKEY_LOCAL_MACHINE, u"Process\\Shared", KEY_ALL_ACCESS, key), ERROR_SUCCESS);
    ASSERT_EQ(SetDword(key, u"FromParent", 11), ERROR_SUCCESS);

    // The child reads the parent's value and adds its own; any failed step gives exit code 1.
    const pid_t child = StartChild([] {
        Key mine;
        if (Open(HKEY_LOCAL_MACHINE, u"Process\\Shared", KEY_ALL_ACCESS, mine) != ERROR_SUCCESS) return false;
        if (ReadDword(mine, u"FromParent") != 11u) return false;
        return SetDword(mine, u"FromChild", 22) == ERROR_SUCCESS;
    });
    // 0 only if all three steps of the child succeeded.
    ASSERT_EQ(WaitChild(child), 0);
    // The parent's handle from before the fork still works and sees the child's value.
    EXPECT_EQ(ReadDword(key, u"FromChild"), 22u);
    // The child's value follows the parent's in enumeration order.
    EXPECT_EQ(ValueNames(key), (std::vector<std::u16string>{u"FromParent", u"FromChild"}));
}

// A command checks its hives before it uses them, and the registry goes on with the
// connection the check opened: reads and writes through it reach the file that other
// processes share, and a later check in the same process still reads the file.
TEST_F(RegistryTest, AHiveCheckedBeforeUseServesTheRegistry) {
    Key key;
    ASSERT_EQ(Create(HKEY_CURRENT_USER, u"Checked\\First", KEY_ALL_ACCESS, key), ERROR_SUCCESS);
    ASSERT_EQ(SetDword(key, u"Before", 5), ERROR_SUCCESS);
    // The current user's hive file, the same file the child checks.
    const std::filesystem::path hive = platform::RegistryDirectory() / "HKCU.db";

    // A child starts without connections (they are closed at a fork): its check comes first.
    const pid_t child = StartChild([&] {
        // An empty answer means no damage was found; the check runs before any registry call in
        // the child.
        if (!platform::RegistryHiveDamage(hive).empty()) return false;
        Key mine;
        if (Open(HKEY_CURRENT_USER, u"Checked\\First", KEY_ALL_ACCESS, mine) != ERROR_SUCCESS) return false;
        if (ReadDword(mine, u"Before") != 5u || SetDword(mine, u"After", 6) != ERROR_SUCCESS) return false;
        // A second check, after the writes in the same process, must still read the file and find
        // it whole.
        return platform::RegistryHiveDamage(hive).empty();
    });
    ASSERT_EQ(WaitChild(child), 0);
    // The parent's handle from before the fork sees what the child wrote.
    EXPECT_EQ(ReadDword(key, u"After"), 6u);
    EXPECT_EQ(platform::RegistryHiveDamage(hive), "");
}

// Two processes write 500 values each into one key at the same moment.
TEST_F(RegistryTest, TwoProcessesWritingOneHiveLoseNothing) {
    constexpr int kWrites = 500;
    {
        // The hive exists and is open in the parent before the children start.
        Key setup;
        // The key exists before the children start, so neither child has to create it.
        ASSERT_EQ(Create(HKEY_CURRENT_USER, u"Concurrent", KEY_ALL_ACCESS, setup), ERROR_SUCCESS);
    }
    int start[2];
    ASSERT_EQ(pipe(start), 0);
    std::vector<pid_t> children;
    for (int process = 0; process < 2; ++process) {
        // process is copied. start is taken by reference but read in the child, which has its own
        // copy of the parent's memory.
        children.push_back(StartChild([process, &start] {
            // The child's copy of the write end would keep the pipe open, so its read would never
            // see the end.
            close(start[1]);
            char go;
            // read answers 0 once every write end is closed; that is the start signal, and any
            // byte read instead is a failure.
            if (read(start[0], &go, 1) != 0) return false;  // both start when the parent closes the pipe
            for (int i = 0; i < kWrites; ++i) {
                Key key;
                const std::u16string name = WriterValueName(u'P', process, i);
                // Each write opens the key anew, so the two processes keep taking turns on it.
                if (Create(HKEY_CURRENT_USER, u"Concurrent", KEY_SET_VALUE, key) != ERROR_SUCCESS ||
                    SetDword(key, name.c_str(), static_cast<DWORD>(process * 1000 + i)) != ERROR_SUCCESS)
                    return false;
            }
            return true;
        }));
    }
    close(start[0]);
    // Closing the last write end releases both children at once.
    close(start[1]);
    for (const pid_t child : children) EXPECT_EQ(WaitChild(child), 0);

    Key key;
    ASSERT_EQ(Open(HKEY_CURRENT_USER, u"Concurrent", KEY_READ, key), ERROR_SUCCESS);
    // 1000 names, none lost.
    EXPECT_EQ(ValueNames(key).size(), 2u * kWrites);
    for (int process = 0; process < 2; ++process)
        for (int i = 0; i < kWrites; ++i) {
            const std::u16string name = WriterValueName(u'P', process, i);
            // For example, process 1, write 7 holds 1007.
            ASSERT_EQ(ReadDword(key, name.c_str()), static_cast<DWORD>(process * 1000 + i)) << Narrow(name);
        }
}

// ---- a hive kept in memory ----

// A process that keeps its hives in memory (a fuzz process) remembers the subkeys it
// has looked up. A deleted key's name must then find the key created again under it
// (ids are never reused), whatever the case it was first looked up in. Runs in a process
// of its own, since the choice holds from a process's first registry call.
const vctest::ChildRole inMemoryHive("in-memory-hive", [](const std::string&) {
    // Must come before any other registry call in this process, since the choice holds from the
    // first call.
    platform::KeepRegistryInMemory();
    // Creates the key if needed and stores the DWORD "V"; false on either failure.
    const auto set = [](const char16_t* path, DWORD value) {
        HKEY key = nullptr;
        if (RegCreateKeyExW(HKEY_CURRENT_USER, path, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr) !=
            ERROR_SUCCESS)
            return false;
        const bool done =
            RegSetValueExW(key, u"V", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value), sizeof value) == ERROR_SUCCESS;
        RegCloseKey(key);
        return done;
    };
    // nullopt when the key cannot be opened or holds no four-byte DWORD V.
    const auto get = [](const char16_t* path) -> std::optional<DWORD> {
        HKEY key = nullptr;
        if (RegOpenKeyExW(HKEY_CURRENT_USER, path, 0, KEY_READ, &key) != ERROR_SUCCESS) return std::nullopt;
        std::optional<DWORD> value = ReadDword(key, u"V");
        RegCloseKey(key);
        return value;
    };
    // Each check returns its own step number. Here, the first lookup is done in another case than
    // the creation.
    if (!set(u"Cache\\Old", 1) || get(u"cache\\OLD") != 1u) return 1;
    // After the delete, the remembered lookup must not keep finding the old key.
    if (RegDeleteKeyW(HKEY_CURRENT_USER, u"Cache\\Old") != ERROR_SUCCESS || get(u"Cache\\Old")) return 2;
    // Other is created in between, then Old again under the same name.
    if (!set(u"Cache\\Other", 2) || !set(u"Cache\\Old", 3)) return 3;
    // Looked up in a third spelling, the name must find the new Old (3), while Other keeps 2.
    return get(u"CACHE\\old") == 3u && get(u"Cache\\Other") == 2u ? 0 : 4;
});

TEST_F(RegistryTest, InMemoryHiveFindsAKeyCreatedAgainAfterItsDeletion) {
    // Expects exit code 0, meaning every step passed; any other code is the number of the step
    // that failed.
    EXPECT_EQ(vctest::WaitChild(vctest::StartChild("in-memory-hive")), 0);
}

// Such a process also remembers the values it has read, and the names it found missing:
// what it reads after each change is what was written, never what it read before. The
// answer is the step that went wrong (0: none).
const vctest::ChildRole inMemoryValues("in-memory-values", [](const std::string&) {
    // The same in-memory choice, made before any registry call in this process.
    platform::KeepRegistryInMemory();
    HKEY key = nullptr;
    if (RegCreateKeyExW(HKEY_CURRENT_USER, u"Values", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr) !=
        ERROR_SUCCESS)
        return 1;
    const auto setDword = [&](DWORD value) {
        return RegSetValueExW(key, u"V", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value), sizeof value);
    };
    DWORD type = 0, size = 0;
    BYTE data[8] = {};
    // Queries "v" in lower case, so every query also goes through case folding. The data is
    // refilled with 0xAA each time so an untouched buffer shows.
    const auto query = [&](HKEY k, DWORD capacity) {
        size = capacity;
        std::memset(data, 0xAA, sizeof data);
        return RegQueryValueExW(k, u"v", nullptr, &type, data, &size);
    };
    // The query finds nothing, so the name is now remembered as missing.
    if (query(key, 8) != ERROR_FILE_NOT_FOUND) return 2;  // missing, and now known missing
    // The set must replace that memory, and so must the overwrite that follows.
    if (setDword(7) != ERROR_SUCCESS || ReadDword(key, u"V") != 7u) return 3;
    if (setDword(8) != ERROR_SUCCESS || ReadDword(key, u"V") != 8u) return 4;
    // Two UTF-16 characters and a terminator: six bytes.
    static const BYTE kText[] = {'a', 0, 'b', 0, 0, 0};
    if (RegSetValueExW(key, u"V", 0, REG_SZ, kText, sizeof kText) != ERROR_SUCCESS) return 5;
    // Type, size and bytes must all be the new string's, not the old DWORD's.
    if (query(key, 8) != ERROR_SUCCESS || type != REG_SZ || size != sizeof kText || std::memcmp(data, kText, size) != 0)
        return 6;
    // Capacity 2: ERROR_MORE_DATA, size 6, and the first byte keeps its 0xAA fill.
    if (query(key, 2) != ERROR_MORE_DATA || size != sizeof kText || data[0] != 0xAA) return 7;
    // After the delete the value must read as missing, not as the remembered string.
    if (RegDeleteValueW(key, u"V") != ERROR_SUCCESS || query(key, 8) != ERROR_FILE_NOT_FOUND) return 8;
    // Writing again after a delete must be seen too.
    if (setDword(9) != ERROR_SUCCESS || ReadDword(key, u"V") != 9u) return 9;
    RegCloseKey(key);
    // A key deleted and created again has none of the old key's values.
    if (RegDeleteKeyW(HKEY_CURRENT_USER, u"Values") != ERROR_SUCCESS) return 10;
    if (RegCreateKeyExW(HKEY_CURRENT_USER, u"Values", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr) !=
        ERROR_SUCCESS)
        return 11;
    // The new key under the same name must not show the old key's value.
    const LSTATUS after = query(key, 8);
    RegCloseKey(key);
    return after == ERROR_FILE_NOT_FOUND ? 0 : 12;
});

TEST_F(RegistryTest, InMemoryHiveReadsWhatWasLastWritten) {
    // Expects exit code 0; any other code is the number of the step that failed.
    EXPECT_EQ(vctest::WaitChild(vctest::StartChild("in-memory-values")), 0);
}

}  // namespace
