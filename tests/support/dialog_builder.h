// Dialog templates built in memory for tests, in both binary forms, written here
// independently of the platform's reader.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "win/windows.h"

namespace vctest {

struct DialogItem {
    DWORD style = 0;  // WS_CHILD | WS_VISIBLE are added
    DWORD exStyle = 0;
    short x = 0, y = 0, cx = 10, cy = 10;
    int id = 0;
    WORD classOrdinal = 0;    // 0x0080 button ... 0x0085 combo box; 0 uses className
    std::u16string className;
    std::u16string text;
    WORD titleOrdinal = 0;    // non-zero: the title is this ordinal (an icon)
    std::vector<BYTE> creationData;
};

class DialogBuilder {
public:
    explicit DialogBuilder(std::u16string caption, DWORD style = WS_POPUP | WS_CAPTION | WS_SYSMENU | DS_SETFONT)
        : caption_(std::move(caption)), style_(style) {}

    DialogBuilder& Extended(bool extended = true) { extended_ = extended; return *this; }
    DialogBuilder& Rect(short x, short y, short cx, short cy) { x_ = x; y_ = y; cx_ = cx; cy_ = cy; return *this; }
    DialogBuilder& Font(std::u16string face, WORD points) { face_ = std::move(face); points_ = points; return *this; }
    DialogBuilder& ClassName(std::u16string name) { className_ = std::move(name); return *this; }
    DialogBuilder& Add(DialogItem item) { items_.push_back(std::move(item)); return *this; }

    // The controls the dialogs use; `more` adds styles (WS_GROUP, WS_TABSTOP, WS_DISABLED ...).
    DialogBuilder& PushButton(int id, std::u16string text, DWORD more = WS_TABSTOP);
    DialogBuilder& DefaultButton(int id, std::u16string text, DWORD more = WS_TABSTOP);
    DialogBuilder& Radio(int id, std::u16string text, DWORD more = 0);
    DialogBuilder& Check(int id, std::u16string text, DWORD more = WS_TABSTOP);
    DialogBuilder& GroupBox(int id, std::u16string text, DWORD more = 0);
    DialogBuilder& Text(int id, std::u16string text, DWORD more = WS_GROUP);
    DialogBuilder& Icon(int id, WORD icon);
    DialogBuilder& Edit(int id, DWORD more = WS_BORDER | WS_TABSTOP);
    DialogBuilder& DropDownList(int id, DWORD more = WS_VSCROLL | WS_TABSTOP);
    DialogBuilder& HScroll(int id, DWORD more = 0);

    std::vector<BYTE> Build() const;

private:
    DialogBuilder& Control(WORD ordinal, DWORD style, int id, std::u16string text);

    std::u16string caption_;
    DWORD style_;
    bool extended_ = false;
    short x_ = 10, y_ = 10, cx_ = 200, cy_ = 120;
    std::u16string face_ = u"MS Sans Serif";
    WORD points_ = 8;
    std::u16string className_;
    std::vector<DialogItem> items_;
};

// Runs a dialog from the bytes on this thread (the size given, so nothing past them is read).
INT_PTR RunDialog(const std::vector<BYTE>& bytes, DLGPROC proc, LPARAM param = 0, HWND owner = nullptr);

}  // namespace vctest
