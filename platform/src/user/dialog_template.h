// Dialog templates in their standard binary forms, read into a plain record.
//
// DLGTEMPLATE: style, extended style, item count, x, y, cx, cy; then menu, class and
// title (each 0x0000 for none, 0xFFFF and an ordinal, or a zero-terminated UTF-16
// string), with DS_SETFONT the point size and the typeface; then the items, each on a
// DWORD boundary (counted from the template's start): style, extended style, x, y, cx,
// cy, id (16 bits); class, title, and a WORD giving the bytes of creation data that
// follow it. DLGTEMPLATEEX (version 1, signature 0xFFFF) adds help ids, 32-bit item ids
// and the font's weight, italic flag and character set.
//
// Nothing outside the given bytes is read: a template that does not fit answers
// nullopt with the reason.
#pragma once
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "win/windows.h"

namespace platform::wm {

// A name in a template: none, an ordinal, or a string.
struct NameOrOrdinal {
    bool present = false;
    WORD ordinal = 0;  // non-zero when the name is an ordinal
    std::u16string name;
};

struct DialogItemTemplate {
    DWORD helpId = 0;
    DWORD style = 0;
    DWORD exStyle = 0;
    short x = 0, y = 0, cx = 0, cy = 0;
    DWORD id = 0;
    NameOrOrdinal windowClass;
    NameOrOrdinal title;
    std::vector<BYTE> creationData;
};

struct DialogTemplate {
    bool extended = false;
    DWORD helpId = 0;
    DWORD style = 0;
    DWORD exStyle = 0;
    short x = 0, y = 0, cx = 0, cy = 0;
    NameOrOrdinal menu;
    NameOrOrdinal windowClass;
    std::u16string title;
    WORD pointSize = 0;
    WORD weight = 0;
    BYTE italic = 0;
    BYTE charset = 0;
    std::u16string typeface;
    std::vector<DialogItemTemplate> items;
};

std::optional<DialogTemplate> ParseDialogTemplate(std::span<const BYTE> bytes, std::string* error);

// The class name of a predefined control ordinal (0x0080 "Button" ... 0x0085 "ComboBox"),
// or empty.
std::u16string ControlClassOfOrdinal(WORD ordinal);

// Runs a modal dialog made from the template on the calling thread (dialog.cpp).
struct ModalOptions {
    HINSTANCE instance = nullptr;
    HWND owner = nullptr;
    DLGPROC proc = nullptr;
    LPARAM param = 0;
    bool messageBox = false;
    // A message box's answer when the front end gives no input; without it the dialog
    // ends with -1 and ERROR_CANCELLED.
    std::function<INT_PTR()> noInput;
};
INT_PTR RunModal(const DialogTemplate& dialog, const ModalOptions& options);

// The template of a dialog resource of a module; false (last error set) when the
// module has no such resource.
bool FindDialogResource(HINSTANCE instance, LPCWSTR name, std::span<const BYTE>& bytes);

}  // namespace platform::wm
