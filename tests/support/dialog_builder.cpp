// Writing dialog templates (DLGTEMPLATE and DLGTEMPLATEEX) byte by byte.
#include "support/dialog_builder.h"

namespace vctest {
namespace {

// Appends values in host byte order to a growing byte vector; the templates rely on every field
// being a WORD or DWORD laid out back to back.
class Writer {
public:
    void Word(WORD v) { Raw(&v, 2); }
    void Dword(DWORD v) { Raw(&v, 4); }
    void Short(short v) { Raw(&v, 2); }
    void Byte(BYTE v) { bytes.push_back(v); }
    // Writes a UTF-16 string as one WORD per code unit followed by a zero WORD.
    void String(const std::u16string& s) {
        for (char16_t c : s) Word(static_cast<WORD>(c));
        Word(0);
    }
    // Each item template must start on a DWORD boundary, so zero bytes are added until the size is
    // a multiple of 4.
    void Align4() {
        while (bytes.size() % 4 != 0) bytes.push_back(0);
    }
    std::vector<BYTE> bytes;

private:
    void Raw(const void* p, size_t n) {
        const auto* b = static_cast<const BYTE*>(p);
        bytes.insert(bytes.end(), b, b + n);
    }
};

}  // namespace

DialogBuilder& DialogBuilder::Control(WORD ordinal, DWORD style, int id, std::u16string text) {
    DialogItem item;
    item.classOrdinal = ordinal;
    item.style = style;
    item.id = id;
    item.text = std::move(text);
    // Stacks controls down the dialog by their position in the list: the third control added (two
    // before it) gets y = 4 + 12 * 2 = 28.
    item.y = static_cast<short>(4 + 12 * items_.size());
    return Add(std::move(item));
}

DialogBuilder& DialogBuilder::PushButton(int id, std::u16string text, DWORD more) {
    return Control(0x0080, BS_PUSHBUTTON | more, id, std::move(text));
}
DialogBuilder& DialogBuilder::DefaultButton(int id, std::u16string text, DWORD more) {
    return Control(0x0080, BS_DEFPUSHBUTTON | more, id, std::move(text));
}
DialogBuilder& DialogBuilder::Radio(int id, std::u16string text, DWORD more) {
    return Control(0x0080, BS_AUTORADIOBUTTON | more, id, std::move(text));
}
DialogBuilder& DialogBuilder::Check(int id, std::u16string text, DWORD more) {
    return Control(0x0080, BS_AUTOCHECKBOX | more, id, std::move(text));
}
DialogBuilder& DialogBuilder::GroupBox(int id, std::u16string text, DWORD more) {
    return Control(0x0080, BS_GROUPBOX | more, id, std::move(text));
}
DialogBuilder& DialogBuilder::Text(int id, std::u16string text, DWORD more) {
    return Control(0x0082, SS_LEFT | more, id, std::move(text));
}
// The icon's resource ordinal replaces the empty text, so Build writes 0xFFFF and the ordinal as
// the title.
DialogBuilder& DialogBuilder::Icon(int id, WORD icon) {
    Control(0x0082, SS_ICON, id, u"");
    items_.back().titleOrdinal = icon;
    return *this;
}
DialogBuilder& DialogBuilder::Edit(int id, DWORD more) { return Control(0x0081, ES_LEFT | ES_AUTOHSCROLL | more, id, u""); }
DialogBuilder& DialogBuilder::DropDownList(int id, DWORD more) { return Control(0x0085, CBS_DROPDOWNLIST | more, id, u""); }
DialogBuilder& DialogBuilder::HScroll(int id, DWORD more) { return Control(0x0084, SBS_HORZ | more, id, u""); }

std::vector<BYTE> DialogBuilder::Build() const {
    Writer w;
    // The extended header begins with version 1 and the 0xFFFF signature, then help id and
    // extended style before the style; the classic header has only style and extended style.
    if (extended_) {
        w.Word(1);
        w.Word(0xFFFF);
        w.Dword(0);  // help id
        w.Dword(0);  // extended style
        w.Dword(style_);
    } else {
        w.Dword(style_);
        w.Dword(0);
    }
    w.Word(static_cast<WORD>(items_.size()));
    w.Short(x_);
    w.Short(y_);
    w.Short(cx_);
    w.Short(cy_);
    w.Word(0);  // no menu
    // A zero WORD selects the default dialog class; otherwise the class name is written as a
    // string.
    if (className_.empty()) w.Word(0); else w.String(className_);
    w.String(caption_);
    // Font fields exist only with DS_SETFONT; the extended form adds weight 400, italic 0 and
    // character set 1 between the size and the face name.
    if ((style_ & DS_SETFONT) != 0) {
        w.Word(points_);
        if (extended_) {
            w.Word(400);
            w.Byte(0);
            w.Byte(1);
        }
        w.String(face_);
    }
    for (const DialogItem& item : items_) {
        w.Align4();
        // Every control gets WS_CHILD and WS_VISIBLE on top of its own style.
        const DWORD style = item.style | WS_CHILD | WS_VISIBLE;
        if (extended_) {
            w.Dword(0);
            w.Dword(item.exStyle);
            w.Dword(style);
        } else {
            w.Dword(style);
            w.Dword(item.exStyle);
        }
        w.Short(item.x);
        w.Short(item.y);
        w.Short(item.cx);
        w.Short(item.cy);
        // The control id is a DWORD in the extended form and a WORD in the classic one, so classic
        // ids are cut to 16 bits.
        if (extended_) w.Dword(static_cast<DWORD>(item.id)); else w.Word(static_cast<WORD>(item.id));
        // A non-zero class ordinal is written as 0xFFFF followed by the ordinal; otherwise the
        // class name string.
        if (item.classOrdinal != 0) {
            w.Word(0xFFFF);
            w.Word(item.classOrdinal);
        } else {
            w.String(item.className);
        }
        if (item.titleOrdinal != 0) {
            w.Word(0xFFFF);
            w.Word(item.titleOrdinal);
        } else {
            w.String(item.text);
        }
        // The creation data is written as its byte count followed by the bytes; an empty vector
        // gives a single zero WORD.
        w.Word(static_cast<WORD>(item.creationData.size()));
        for (BYTE b : item.creationData) w.Byte(b);
    }
    return w.bytes;
}

// Passing the byte count lets the platform reader stop at the end of the vector.
INT_PTR RunDialog(const std::vector<BYTE>& bytes, DLGPROC proc, LPARAM param, HWND owner) {
    return PlatformDialogBoxIndirectSized(nullptr, bytes.data(), static_cast<DWORD>(bytes.size()), owner, proc, param);
}

}  // namespace vctest
