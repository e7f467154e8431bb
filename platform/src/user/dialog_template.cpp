// Reading dialog templates (see dialog_template.h for the layout).
#include "user/dialog_template.h"

#include <cstring>

namespace platform::wm {
namespace {

// Sequential cursor over a byte span. Every read checks the remaining length before copying and
// advances the offset only on success. Values are copied with memcpy in the machine's byte order,
// so unaligned positions are fine.
class Reader {
public:
    explicit Reader(std::span<const BYTE> bytes) : bytes_(bytes) {}

    bool Word(WORD& value) { return Raw(&value, 2); }
    bool Dword(DWORD& value) { return Raw(&value, 4); }
    bool Short(short& value) { return Raw(&value, 2); }
    bool Byte(BYTE& value) { return Raw(&value, 1); }

    // Reads 16-bit units up to a zero unit. The terminator is consumed but not stored. Running out
    // of bytes before it fails.
    bool String(std::u16string& out) {
        out.clear();
        for (;;) {
            WORD c = 0;
            if (!Word(c)) return false;
            if (c == 0) return true;
            out.push_back(static_cast<char16_t>(c));
        }
    }

    // A leading 0 means absent, and a leading 0xFFFF means an ordinal word follows. Any other word
    // is the first character of a zero-terminated string, so words 0x0041 0x0042 0 give "AB".
    bool Name(NameOrOrdinal& out) {
        out = {};
        WORD first = 0;
        if (!Word(first)) return false;
        if (first == 0x0000) return true;
        out.present = true;
        if (first == 0xFFFF) return Word(out.ordinal);
        out.name.push_back(static_cast<char16_t>(first));
        std::u16string rest;
        if (!String(rest)) return false;
        out.name += rest;
        return true;
    }

    // Rounds the offset up to a multiple of boundary, which must be nonzero. For example, offset
    // 18 with boundary 4 gives (18+3)/4*4 = 20.
    bool AlignTo(size_t boundary) {
        const size_t aligned = (offset_ + boundary - 1) / boundary * boundary;
        if (aligned > bytes_.size()) return false;
        offset_ = aligned;
        return true;
    }

    bool Bytes(std::vector<BYTE>& out, size_t count) {
        // The offset never exceeds the size, so this subtraction cannot wrap. Comparing against
        // the remainder avoids overflowing offset_ + count.
        if (count > bytes_.size() - offset_) return false;
        out.assign(bytes_.begin() + static_cast<ptrdiff_t>(offset_),
                   bytes_.begin() + static_cast<ptrdiff_t>(offset_ + count));
        offset_ += count;
        return true;
    }

private:
    bool Raw(void* out, size_t size) {
        if (size > bytes_.size() - offset_) return false;
        std::memcpy(out, bytes_.data() + offset_, size);
        offset_ += size;
        return true;
    }

    std::span<const BYTE> bytes_;
    size_t offset_ = 0;
};

// Records the reason only if the caller passed a string, and always returns false so callers can
// return it directly.
bool Fail(std::string* error, const std::string& why) {
    if (error != nullptr) *error = why;
    return false;
}

// Items start on 4-byte boundaries measured from the start of the span. The extended layout puts
// helpId first, swaps style and exStyle, and widens the id to 32 bits.
bool ReadItem(Reader& in, bool extended, DialogItemTemplate& item, std::string* error) {
    if (!in.AlignTo(4)) return Fail(error, "item past the end");
    bool ok = true;
    if (extended) {
        ok = in.Dword(item.helpId) && in.Dword(item.exStyle) && in.Dword(item.style);
    } else {
        ok = in.Dword(item.style) && in.Dword(item.exStyle);
    }
    ok = ok && in.Short(item.x) && in.Short(item.y) && in.Short(item.cx) && in.Short(item.cy);
    if (!ok) return Fail(error, "item header cut short");
    if (extended) {
        if (!in.Dword(item.id)) return Fail(error, "item id cut short");
    } else {
        WORD id = 0;
        if (!in.Word(id)) return Fail(error, "item id cut short");
        item.id = id;
    }
    if (!in.Name(item.windowClass)) return Fail(error, "item class cut short");
    // Unlike the menu and dialog class, an item must name a class.
    if (!item.windowClass.present) return Fail(error, "item without a class");
    if (!in.Name(item.title)) return Fail(error, "item title cut short");
    WORD extra = 0;
    // A word-sized count of creation-data bytes follows the title, and those bytes are copied as
    // they are.
    if (!in.Word(extra)) return Fail(error, "item creation data cut short");
    if (!in.Bytes(item.creationData, extra)) return Fail(error, "item creation data past the end");
    return true;
}

}  // namespace

// Maps the predefined control ordinals to class names. Any other ordinal yields an empty string.
std::u16string ControlClassOfOrdinal(WORD ordinal) {
    switch (ordinal) {
        case 0x0080: return u"Button";
        case 0x0081: return u"Edit";
        case 0x0082: return u"Static";
        case 0x0083: return u"ListBox";
        case 0x0084: return u"ScrollBar";
        case 0x0085: return u"ComboBox";
        default: return {};
    }
}

std::optional<DialogTemplate> ParseDialogTemplate(std::span<const BYTE> bytes, std::string* error) {
    Reader in(bytes);
    DialogTemplate t;
    WORD version = 0, signature = 0;
    {
        // A separate reader inspects the first two words without moving in. The standard layout
        // starts with style, so these words must be read again as part of it.
        Reader peek(bytes);
        if (!peek.Word(version) || !peek.Word(signature)) {
            Fail(error, "template shorter than its header");
            return std::nullopt;
        }
    }
    // Only version 1 together with signature 0xFFFF selects the extended layout. Anything else is
    // read as standard.
    t.extended = version == 1 && signature == 0xFFFF;
    WORD count = 0;
    bool ok = true;
    if (t.extended) {
        ok = in.Word(version) && in.Word(signature) && in.Dword(t.helpId) && in.Dword(t.exStyle) &&
             in.Dword(t.style);
    } else {
        ok = in.Dword(t.style) && in.Dword(t.exStyle);
    }
    ok = ok && in.Word(count) && in.Short(t.x) && in.Short(t.y) && in.Short(t.cx) && in.Short(t.cy);
    if (!ok) {
        Fail(error, "template shorter than its header");
        return std::nullopt;
    }
    NameOrOrdinal title;
    if (!in.Name(t.menu) || !in.Name(t.windowClass) || !in.Name(title)) {
        Fail(error, "menu, class or title cut short");
        return std::nullopt;
    }
    // A title stored as a nonzero ordinal is rejected, because only the string form is kept.
    if (title.ordinal != 0) {
        Fail(error, "a dialog title cannot be an ordinal");
        return std::nullopt;
    }
    t.title = title.name;
    // The font block exists only when this style bit is set. The extended form adds weight, italic
    // and charset between size and typeface.
    if ((t.style & 0x0040u /* DS_SETFONT */) != 0) {
        ok = in.Word(t.pointSize);
        if (ok && t.extended) ok = in.Word(t.weight) && in.Byte(t.italic) && in.Byte(t.charset);
        ok = ok && in.String(t.typeface);
        if (!ok) {
            Fail(error, "font cut short");
            return std::nullopt;
        }
    }
    t.items.reserve(count);
    for (WORD i = 0; i < count; ++i) {
        DialogItemTemplate item;
        std::string why;
        // The item's reason is prefixed with its index, giving for example "item 2: item class cut
        // short".
        if (!ReadItem(in, t.extended, item, &why)) {
            Fail(error, "item " + std::to_string(i) + ": " + why);
            return std::nullopt;
        }
        t.items.push_back(std::move(item));
    }
    return t;
}

}  // namespace platform::wm
