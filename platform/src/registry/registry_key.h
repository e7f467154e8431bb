// An open registry key that closes itself, with typed reads for the platform's own
// records (service entries, kernel modules). A value of another type or size reads as
// missing, never as a wrong value.
#pragma once
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "win/windows.h"

namespace platform {

class RegistryKey {
public:
    RegistryKey() = default;
    ~RegistryKey() {
        if (key_) RegCloseKey(key_);
    }
    RegistryKey(const RegistryKey&) = delete;
    RegistryKey& operator=(const RegistryKey&) = delete;

    LSTATUS Open(HKEY parent, std::u16string_view path, REGSAM access = KEY_READ) {
        Close();
        return RegOpenKeyExW(parent, std::u16string(path).c_str(), 0, access, &key_);
    }
    LSTATUS Create(HKEY parent, std::u16string_view path) {
        Close();
        return RegCreateKeyExW(parent, std::u16string(path).c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE,
                               KEY_ALL_ACCESS, nullptr, &key_, nullptr);
    }
    HKEY get() const { return key_; }

    std::optional<DWORD> Dword(const char16_t* name) const {
        DWORD type = 0, value = 0, size = sizeof value;
        if (RegQueryValueExW(key_, name, nullptr, &type, reinterpret_cast<BYTE*>(&value), &size) != ERROR_SUCCESS ||
            type != REG_DWORD || size != sizeof value)
            return std::nullopt;
        return value;
    }
    // A REG_SZ or REG_EXPAND_SZ value, up to its first terminator.
    std::optional<std::u16string> Text(const char16_t* name) const {
        DWORD type = 0;
        auto text = Raw(name, &type);
        if (!text || (type != REG_SZ && type != REG_EXPAND_SZ)) return std::nullopt;
        text->resize(std::char_traits<char16_t>::length(text->c_str()));
        return text;
    }
    // The strings of a REG_MULTI_SZ value (a single string counts as a list of one);
    // none when it is missing or of another type.
    std::vector<std::u16string> List(const char16_t* name) const {
        std::vector<std::u16string> list;
        DWORD type = 0;
        const auto text = Raw(name, &type);
        if (!text || (type != REG_MULTI_SZ && type != REG_SZ && type != REG_EXPAND_SZ)) return list;
        size_t start = 0;
        while (start < text->size()) {
            size_t end = text->find(u'\0', start);
            if (end == std::u16string::npos) end = text->size();
            if (end == start) break;
            list.emplace_back(text->substr(start, end - start));
            start = end + 1;
        }
        return list;
    }

private:
    void Close() {
        if (key_) RegCloseKey(key_);
        key_ = nullptr;
    }
    // The value's characters as stored (a terminator added after them), and its type.
    std::optional<std::u16string> Raw(const char16_t* name, DWORD* type) const {
        DWORD size = 0;
        if (RegQueryValueExW(key_, name, nullptr, type, nullptr, &size) != ERROR_SUCCESS) return std::nullopt;
        std::u16string text(size / sizeof(char16_t) + 1, u'\0');
        if (RegQueryValueExW(key_, name, nullptr, type, reinterpret_cast<BYTE*>(text.data()), &size) != ERROR_SUCCESS)
            return std::nullopt;
        text.resize(size / sizeof(char16_t));
        return text;
    }

    HKEY key_ = nullptr;
};

}  // namespace platform
