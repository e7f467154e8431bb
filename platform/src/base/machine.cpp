// The machine directory, the process's user kind and the text helpers.
#include "platform/machine.h"

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <string_view>

namespace platform {
namespace {

// The variable named by kMachineEnvironmentVariable, when set and not empty, is used as given;
// otherwise "vidcap/machine" is appended to XDG_DATA_HOME, then to HOME/.local/share, and last to
// the temporary directory.
std::filesystem::path ResolveMachineDirectory() {
    if (const char* env = std::getenv(kMachineEnvironmentVariable); env && *env) return std::filesystem::path(env);
    std::filesystem::path base;
    if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg && *xdg) {
        base = xdg;
    } else if (const char* home = std::getenv("HOME"); home && *home) {
        base = std::filesystem::path(home) / ".local" / "share";
    } else {
        base = std::filesystem::temp_directory_path();
    }
    return base / "vidcap" / "machine";
}

// Only the exact value "standard" makes a standard user; an unset variable or any other value,
// "Standard" included, gives an administrator.
bool DefaultAdministrator() {
    const char* kind = std::getenv(kUserKindEnvironmentVariable);
    return !(kind && std::string_view(kind) == "standard");
}

// Shared by every thread, and holds -1, 0 or 1; tSystemRights below is per thread.
std::atomic<int> gAdministrator{-1};  // -1: not decided yet
thread_local bool tSystemRights = false;

}  // namespace

std::filesystem::path MachineDirectory() {
    // Resolved and created once, by the first caller. A failure to create the directory is not
    // reported, and a failed canonicalisation keeps the path as resolved.
    static const std::filesystem::path dir = [] {
        auto d = ResolveMachineDirectory();
        std::error_code ec;
        std::filesystem::create_directories(d, ec);
        auto canonical = std::filesystem::weakly_canonical(d, ec);
        return ec ? d : canonical;
    }();
    return dir;
}

// These only append to the cached machine directory; none of them is created here.
std::filesystem::path SystemDirectory() { return MachineDirectory() / "system32"; }
std::filesystem::path DriversDirectory() { return SystemDirectory() / "drivers"; }
std::filesystem::path RegistryDirectory() { return MachineDirectory() / "registry"; }

// A SystemRightsScope on the calling thread wins over the process-wide answer.
bool IsAdministrator() {
    if (tSystemRights) return true;
    int v = gAdministrator.load();
    if (v < 0) {
        int expected = -1;
        // The exchange leaves a value already stored by SetAdministrator or by a racing first
        // caller in place, and the reload returns whichever value won.
        gAdministrator.compare_exchange_strong(expected, DefaultAdministrator() ? 1 : 0);
        v = gAdministrator.load();
    }
    return v == 1;
}

// A call before the first IsAdministrator means the environment is never read.
void SetAdministrator(bool administrator) { gAdministrator.store(administrator ? 1 : 0); }

// Scopes nest on one thread: each restores the value it found, so an inner scope's end leaves an
// outer scope's rights in force.
SystemRightsScope::SystemRightsScope() : previous_(tSystemRights) { tSystemRights = true; }
SystemRightsScope::~SystemRightsScope() { tSystemRights = previous_; }

std::string ToUtf8(std::u16string_view text) {
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        uint32_t c = text[i];
        // A high surrogate followed by a low one is one code point; for example D83D DE00 gives
        // 0x10000 + (0x3D << 10) + 0x200 = 0x1F600, written below as F0 9F 98 80.
        if (c >= 0xD800 && c <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 && text[i + 1] <= 0xDFFF) {
            c = 0x10000 + ((c - 0xD800) << 10) + (text[i + 1] - 0xDC00);
            ++i;
        } else if (c >= 0xD800 && c <= 0xDFFF) {
            c = 0xFFFD;  // lone surrogate
        }
        // The code point's range sets the byte count, from one to four; for example U+00E9 gives
        // C3 A9.
        if (c < 0x80) {
            out += static_cast<char>(c);
        } else if (c < 0x800) {
            out += static_cast<char>(0xC0 | (c >> 6));
            out += static_cast<char>(0x80 | (c & 0x3F));
        } else if (c < 0x10000) {
            out += static_cast<char>(0xE0 | (c >> 12));
            out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (c & 0x3F));
        } else {
            out += static_cast<char>(0xF0 | (c >> 18));
            out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
            out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (c & 0x3F));
        }
    }
    return out;
}

// A byte that cannot start a sequence gives U+FFFD and is skipped. A sequence cut off by the end
// gives one U+FFFD and ends the text. A bad continuation byte gives U+FFFD, and decoding resumes
// at the byte after the lead.
std::u16string FromUtf8(std::string_view text) {
    std::u16string out;
    // No byte yields more than one unit: a four-byte sequence yields two.
    out.reserve(text.size());
    size_t i = 0;
    while (i < text.size()) {
        const auto b = static_cast<unsigned char>(text[i]);
        uint32_t c;
        size_t n;
        if (b < 0x80) {
            c = b;
            n = 1;
        } else if ((b & 0xE0) == 0xC0) {
            c = b & 0x1F;
            n = 2;
        } else if ((b & 0xF0) == 0xE0) {
            c = b & 0x0F;
            n = 3;
        } else if ((b & 0xF8) == 0xF0) {
            c = b & 0x07;
            n = 4;
        } else {
            out += u'\uFFFD';
            ++i;
            continue;
        }
        if (i + n > text.size()) {
            out += u'\uFFFD';
            break;
        }
        bool ok = true;
        for (size_t k = 1; k < n; ++k) {
            const auto cb = static_cast<unsigned char>(text[i + k]);
            if ((cb & 0xC0) != 0x80) {
                ok = false;
                break;
            }
            c = (c << 6) | (cb & 0x3F);
        }
        if (!ok) {
            out += u'\uFFFD';
            ++i;
            continue;
        }
        i += n;
        // Code points above the 16-bit range become a surrogate pair; for example 0x1F600 -
        // 0x10000 = 0xF600 gives D83D and DE00.
        if (c >= 0x10000) {
            c -= 0x10000;
            out += static_cast<char16_t>(0xD800 + (c >> 10));
            out += static_cast<char16_t>(0xDC00 + (c & 0x3FF));
        } else {
            out += static_cast<char16_t>(c);
        }
    }
    return out;
}

}  // namespace platform
