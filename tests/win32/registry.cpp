// Registry: value types and sizes, missing values and keys, short buffers, key paths.
#include <cstring>

#include "conformance.h"

namespace conf {
namespace {

// Root key under HKEY_CURRENT_USER created by RegistryChecks; each helper works beneath it, and
// KeyPaths also reaches its subkeys through this path from the root.
const WCHAR* const kRoot = W("Software\\VidcapConformance");

// One value to write and read back: the check id, the value's name, its registry type, and the
// exact bytes and byte count stored.
struct Value {
    const char* id;
    const WCHAR* name;
    DWORD type;
    const void* data;
    DWORD size;
};

// Writes each value and reads it back, then checks sizes, case, replacement and the unnamed value;
// the later checks rely on "Text" and "Dword" written by the loop, and "Dword" ends as REG_SZ.
void TypedValues(HKEY key) {
    Covers({"RegSetValueExW", "RegQueryValueExW"});
    const DWORD dword = 0x12345678;
    const WCHAR text[] = W("capture");
    // The literal adds its own terminator, so sizeof covers "one", a null, "two", a null and the
    // list's closing null: 9 characters, 18 bytes.
    const WCHAR multi[] = W("one\0two\0");  // two strings and the list's end
    const WCHAR expand[] = W("%SystemRoot%\\x");
    const BYTE binary[] = {0, 1, 2, 0xFF, 0};
    const Value values[] = {
        {"registry.dword", W("Dword"), REG_DWORD, &dword, sizeof dword},
        {"registry.sz", W("Text"), REG_SZ, text, sizeof text},  // the size counts the terminator
        {"registry.sz_kept_as_stored", W("Bare"), REG_SZ, text, 6},  // no terminator: none is added
        {"registry.multi_sz", W("Multi"), REG_MULTI_SZ, multi, sizeof multi},
        {"registry.expand_sz_unexpanded", W("Expand"), REG_EXPAND_SZ, expand, sizeof expand},
        {"registry.binary", W("Binary"), REG_BINARY, binary, sizeof binary},
        {"registry.binary_empty", W("Empty"), REG_BINARY, binary, 0},
    };
    for (const Value& v : values) {
        LSTATUS set = RegSetValueExW(key, v.name, 0, v.type, static_cast<const BYTE*>(v.data), v.size);
        BYTE read[64];
        std::memset(read, 0xCC, sizeof read);
        // The buffer is filled with 0xCC and the type with 0xDEAD so that fields the query leaves
        // untouched show as mismatches; size goes in as the capacity, 64, and comes back as the
        // stored byte count.
        DWORD type = 0xDEAD, size = sizeof read;
        LSTATUS got = RegQueryValueExW(key, v.name, nullptr, &type, read, &size);
        std::string seen;
        // Only the first difference is reported, in this order; an empty string means the value
        // came back as written.
        if (set != ERROR_SUCCESS || got != ERROR_SUCCESS)
            seen = "set " + std::to_string(set) + ", query " + std::to_string(got);
        else if (type != v.type)
            seen = "type " + std::to_string(type);
        else if (size != v.size)
            seen = "size " + std::to_string(size) + ", expected " + std::to_string(v.size);
        else if (std::memcmp(read, v.data, v.size) != 0)
            seen = "other bytes";
        Check(v.id, seen.empty(), seen);
    }

    // The size alone (no buffer), then a buffer one byte short: ERROR_MORE_DATA and the size needed.
    DWORD type = 0, size = 0;
    LSTATUS r = RegQueryValueExW(key, W("Text"), nullptr, &type, nullptr, &size);
    Check("registry.size_without_buffer", r == ERROR_SUCCESS && type == REG_SZ && size == sizeof text,
          "status " + std::to_string(r) + ", size " + std::to_string(size));
    BYTE small[sizeof text];
    // "capture" with its terminator is 8 characters, 16 bytes; one byte short is 15, and the size
    // must come back as 16.
    size = sizeof text - 1;
    r = RegQueryValueExW(key, W("Text"), nullptr, &type, small, &size);
    Check("registry.more_data_gives_size", r == ERROR_MORE_DATA && size == sizeof text,
          "status " + std::to_string(r) + ", size " + std::to_string(size));
    DWORD half = 0;
    size = 2;
    // A 4-byte DWORD asked into a 2-byte buffer; the type pointer may be null.
    r = RegQueryValueExW(key, W("Dword"), nullptr, nullptr, reinterpret_cast<BYTE*>(&half), &size);
    Check("registry.dword_short_buffer", r == ERROR_MORE_DATA && size == 4,
          "status " + std::to_string(r) + ", size " + std::to_string(size));

    // Value names match without regard to case; a value set again takes its new type.
    DWORD read = 0;
    size = sizeof read;
    r = RegQueryValueExW(key, W("dWORD"), nullptr, &type, reinterpret_cast<BYTE*>(&read), &size);
    Check("registry.value_name_case", r == ERROR_SUCCESS && read == dword);
    // Rewriting "Dword" as REG_SZ; from here on that name holds text, not a number.
    RegSetValueExW(key, W("Dword"), 0, REG_SZ, reinterpret_cast<const BYTE*>(text), sizeof text);
    size = 0;
    // Null data with a size pointer returns the type and byte count without copying.
    RegQueryValueExW(key, W("Dword"), nullptr, &type, nullptr, &size);
    Check("registry.value_replaced_with_type", type == REG_SZ && size == sizeof text);

    // The key's unnamed value: a null name and an empty one are the same value.
    RegSetValueExW(key, nullptr, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&dword), sizeof dword);
    read = 0;
    size = sizeof read;
    // The empty name reads the value just set through a null name.
    r = RegQueryValueExW(key, W(""), nullptr, &type, reinterpret_cast<BYTE*>(&read), &size);
    Check("registry.default_value", r == ERROR_SUCCESS && read == dword);
}

// Failed lookups: a missing value must leave the caller's buffer as it was, so data starts at 7
// and is checked afterwards.
void Missing(HKEY key) {
    DWORD type = 0, size = 4, data = 7;
    LSTATUS r = RegQueryValueExW(key, W("NoSuchValue"), nullptr, &type, reinterpret_cast<BYTE*>(&data), &size);
    Equal("registry.missing_value", r, ERROR_FILE_NOT_FOUND);
    Check("registry.missing_value_keeps_buffer", data == 7);
    Equal("registry.delete_missing_value", RegDeleteValueW(key, W("NoSuchValue")), ERROR_FILE_NOT_FOUND);
    HKEY none = nullptr;
    Covers({"RegOpenKeyExW"});
    Equal("registry.missing_key", RegOpenKeyExW(key, W("No\\Such\\Key"), 0, KEY_READ, &none), ERROR_FILE_NOT_FOUND);
    Covers({"RegDeleteKeyW"});
    Equal("registry.delete_missing_key", RegDeleteKeyW(key, W("NoSuchKey")), ERROR_FILE_NOT_FOUND);
    Equal("registry.invalid_handle", RegQueryValueExW(nullptr, W("x"), nullptr, nullptr, nullptr, nullptr),
          ERROR_INVALID_HANDLE);
}

// Creates Alpha\Beta\Gamma, reopens it in other letter cases, and deletes it bottom-up; Alpha must
// not exist under the root beforehand, or the first check sees REG_OPENED_EXISTING_KEY.
void KeyPaths(HKEY key) {
    Covers({"RegCreateKeyExW"});
    // Creating a path makes every key on it; the second time it is opened.
    HKEY deep = nullptr;
    DWORD disposition = 0;
    LSTATUS r = RegCreateKeyExW(key, W("Alpha\\Beta\\Gamma"), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &deep,
                                &disposition);
    Check("registry.create_path", r == ERROR_SUCCESS && disposition == REG_CREATED_NEW_KEY);
    if (deep) RegCloseKey(deep);
    deep = nullptr;
    r = RegCreateKeyExW(key, W("alpha\\BETA\\gamma"), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &deep, &disposition);
    Check("registry.create_existing_opens", r == ERROR_SUCCESS && disposition == REG_OPENED_EXISTING_KEY);
    if (deep) RegCloseKey(deep);
    deep = nullptr;
    r = RegCreateKeyW(key, W("Alpha\\Beta"), &deep);
    HKEY same = nullptr;
    // An empty subkey name gives a second handle to the key itself; when the create failed, its
    // status stands in so the report shows it.
    LSTATUS again = deep ? RegOpenKeyExW(deep, W(""), 0, KEY_READ, &same) : r;  // a new handle to the same key
    Covers({"RegCreateKeyW"});
    Check("registry.create_key_opens_existing", r == ERROR_SUCCESS && again == ERROR_SUCCESS && same && same != deep,
          "create " + std::to_string(r) + ", open " + std::to_string(again));
    if (same) {
        WCHAR child[16];
        DWORD childLength = 16;
        // The first child enumerated through that handle is Gamma, which shows it names
        // Alpha\Beta.
        Check("registry.empty_path_same_key",
              RegEnumKeyExW(same, 0, child, &childLength, nullptr, nullptr, nullptr, nullptr) == ERROR_SUCCESS &&
                  Same(child, W("Gamma")));
        RegCloseKey(same);
    }
    if (deep) {
        Covers({"RegFlushKey"});
        Equal("registry.flush", RegFlushKey(deep), ERROR_SUCCESS);
        RegCloseKey(deep);
    }

    // A path from the root names the same key as the path from its parent.
    WString full = WString(kRoot) + W("\\ALPHA\\beta");
    HKEY fromRoot = nullptr;
    r = RegOpenKeyExW(HKEY_CURRENT_USER, full.c_str(), 0, KEY_READ, &fromRoot);
    WCHAR name[32];
    DWORD length = 32;
    // When the open failed, e takes its status so the failure text shows the open's error.
    LSTATUS e = fromRoot ? RegEnumKeyExW(fromRoot, 0, name, &length, nullptr, nullptr, nullptr, nullptr) : r;
    Check("registry.key_path_from_root",
          r == ERROR_SUCCESS && e == ERROR_SUCCESS && Same(name, W("Gamma")) && length == 5,
          "open " + std::to_string(r) + ", enum " + std::to_string(e) + ", name " + Narrow(name));
    // The enumeration overwrote length with 5, so the capacity is restored before the next call.
    length = 32;
    if (fromRoot)
        Equal("registry.enum_past_end", RegEnumKeyExW(fromRoot, 1, name, &length, nullptr, nullptr, nullptr, nullptr),
              ERROR_NO_MORE_ITEMS);

    // A key opened for reading refuses writes.
    if (fromRoot) {
        const DWORD one = 1;
        Equal("registry.read_only_handle",
              RegSetValueExW(fromRoot, W("x"), 0, REG_DWORD, reinterpret_cast<const BYTE*>(&one), 4),
              ERROR_ACCESS_DENIED);
        RegCloseKey(fromRoot);
    }

    // A key with subkeys is not deleted; leaves first, then it goes.
    Equal("registry.delete_key_with_subkeys", RegDeleteKeyW(key, W("Alpha\\Beta")), ERROR_ACCESS_DENIED);
    RegDeleteKeyW(key, W("Alpha\\Beta\\Gamma"));
    RegDeleteKeyW(key, W("Alpha\\Beta"));
    // RegDeleteKeyW refuses a key that has subkeys, as checked above, so Alpha going also shows
    // that the two deletes before it worked.
    Equal("registry.delete_leaf_keys", RegDeleteKeyW(key, W("Alpha")), ERROR_SUCCESS);
}

void Enumerate(HKEY key) {
    // Values are enumerated with their names' lengths in characters, without the terminator.
    HKEY sub = nullptr;
    RegCreateKeyExW(key, W("Enum"), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &sub, nullptr);
    if (!sub) {
        Check("registry.enum_values", false, "no key");
        return;
    }
    const DWORD v = 5;
    RegSetValueExW(sub, W("Width"), 0, REG_DWORD, reinterpret_cast<const BYTE*>(&v), 4);
    WCHAR name[16];
    DWORD length = 16, type = 0, size = 0;
    // Null data with a size pointer: size returns the value's 4 bytes; length goes in as capacity
    // in characters and returns the name's length.
    LSTATUS r = RegEnumValueW(sub, 0, name, &length, nullptr, &type, nullptr, &size);
    Check("registry.enum_values", r == ERROR_SUCCESS && Same(name, W("Width")) && length == 5 && type == REG_DWORD &&
                                      size == 4,
          "status " + std::to_string(r) + ", name " + Narrow(name) + ", length " + std::to_string(length));
    // Three characters cannot hold "Width" and its terminator.
    length = 3;  // too short for the name
    r = RegEnumValueW(sub, 0, name, &length, nullptr, nullptr, nullptr, nullptr);
    Equal("registry.enum_value_short_name", r, ERROR_MORE_DATA);
    length = 16;
    Equal("registry.enum_values_past_end", RegEnumValueW(sub, 1, name, &length, nullptr, nullptr, nullptr, nullptr),
          ERROR_NO_MORE_ITEMS);
    RegCloseKey(sub);
    // The Enum key has only a value and no subkeys, so it can be deleted.
    RegDeleteKeyW(key, W("Enum"));
}

}  // namespace

// Creates the root, runs the helpers in order, closes the handle and then checks that the closed
// handle is refused.
void RegistryChecks() {
    HKEY key = nullptr;
    DWORD disposition = 0;
    LSTATUS r = RegCreateKeyExW(HKEY_CURRENT_USER, kRoot, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, &disposition);
    Equal("registry.create_root", r, ERROR_SUCCESS);
    if (r != ERROR_SUCCESS) return;
    TypedValues(key);
    Missing(key);
    KeyPaths(key);
    Enumerate(key);
    Covers({"RegCloseKey"});
    RegCloseKey(key);

    // The values go with their key; a closed handle is refused.
    Equal("registry.closed_handle", RegQueryValueExW(key, W("Text"), nullptr, nullptr, nullptr, nullptr),
          ERROR_INVALID_HANDLE);
    // Succeeds only if KeyPaths and Enumerate removed every subkey they created; the root's own
    // values do not block the delete.
    Equal("registry.delete_root", RegDeleteKeyW(HKEY_CURRENT_USER, kRoot), ERROR_SUCCESS);
}

}  // namespace conf
