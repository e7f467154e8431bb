// Wide-string helpers of the platform (the driver uses them in place of the C runtime's).
#include <cstdarg>
#include <string>

#include "win/winbase.h"

namespace {

// Digits are produced least significant first by the do-while, so a value of 0 still yields "0",
// then written out in reverse after any minus sign; for example 255 in base 16 with upper set is
// stored as 'F','F' and appended as "FF".
void AppendNumber(std::u16string& out, unsigned long long value, unsigned base, bool upper, bool negative) {
    char16_t digits[32];
    int n = 0;
    do {
        const unsigned d = static_cast<unsigned>(value % base);
        digits[n++] = static_cast<char16_t>(d < 10 ? u'0' + d : (upper ? u'A' : u'a') + d - 10);
        value /= base;
    } while (value != 0);
    if (negative) out += u'-';
    while (n > 0) out += digits[--n];
}

}  // namespace

int wsprintfW(LPWSTR out, LPCWSTR fmt, ...) {
    constexpr size_t kMax = 1024;  // the documented limit of the output, terminator included
    if (!out || !fmt) return 0;
    std::u16string text;
    va_list args;
    va_start(args, fmt);
    for (const char16_t* p = fmt; *p; ++p) {
        if (*p != u'%') {
            text += *p;
            continue;
        }
        ++p;
        // A lone '%' at the very end of the format ends the output without adding anything.
        if (*p == 0) break;
        bool isLong = false;
        if (*p == u'l') {
            isLong = true;
            ++p;
        }
        (void)isLong;  // every integer argument is 32-bit here
        switch (*p) {
            case u'%': text += u'%'; break;
            // The character arrives as an int through argument promotion and is cut to 16 bits.
            case u'c': text += static_cast<char16_t>(va_arg(args, int)); break;
            case u's': {
                const char16_t* s = va_arg(args, const char16_t*);
                text += s ? s : u"(null)";
                break;
            }
            case u'd':
            case u'i': {
                const int v = va_arg(args, int);
                const bool neg = v < 0;
                // The magnitude is negated in unsigned 64-bit arithmetic, so INT_MIN (-2147483648)
                // becomes 2147483648 with no signed overflow.
                AppendNumber(text, neg ? 0ull - static_cast<unsigned long long>(static_cast<long long>(v))
                                       : static_cast<unsigned long long>(v),
                             10, false, neg);
                break;
            }
            case u'u': AppendNumber(text, va_arg(args, unsigned), 10, false, false); break;
            case u'x': AppendNumber(text, va_arg(args, unsigned), 16, false, false); break;
            case u'X': AppendNumber(text, va_arg(args, unsigned), 16, true, false); break;
            // An unknown conversion is copied through with its '%' and takes no argument.
            default:
                text += u'%';
                text += *p;
                break;
        }
    }
    va_end(args);
    // Output beyond 1023 characters is dropped, so out must hold up to 1024 units; the return
    // value excludes the terminator.
    if (text.size() > kMax - 1) text.resize(kMax - 1);
    text.copy(out, text.size());
    out[text.size()] = 0;
    return static_cast<int>(text.size());
}

int lstrlenW(LPCWSTR s) {
    if (!s) return 0;
    int n = 0;
    while (s[n]) ++n;
    return n;
}

LPWSTR lstrcpyW(LPWSTR dst, LPCWSTR src) {
    if (!dst || !src) return nullptr;
    LPWSTR d = dst;
    while ((*d++ = *src++) != 0) {
    }
    return dst;
}

LPWSTR lstrcatW(LPWSTR dst, LPCWSTR src) {
    if (!dst || !src) return nullptr;
    // The copy starts at dst's terminator, so dst must already be terminated and have room for
    // src.
    lstrcpyW(dst + lstrlenW(dst), src);
    return dst;
}

int lstrcmpiW(LPCWSTR a, LPCWSTR b) {
    // A null string sorts before any non-null one, and two nulls compare equal.
    if (!a || !b) return a == b ? 0 : (a ? 1 : -1);
    // Only ASCII A–Z are folded, to lowercase, so "_" (0x5F) sorts before "A" (folded to 0x61).
    auto fold = [](char16_t c) { return (c >= u'A' && c <= u'Z') ? static_cast<char16_t>(c - u'A' + u'a') : c; };
    for (;; ++a, ++b) {
        const char16_t x = fold(*a), y = fold(*b);
        if (x != y) return x < y ? -1 : 1;
        if (x == 0) return 0;
    }
}
