/*
 * Feeds what a program writes to a terminal into a libvterm terminal and reads its screen back
 * cell by cell: UTF-8 rows, where a text sits, reversed cells, colours and whether the alternate
 * screen is on. The Impl holds the VTerm, its screen layer and a callback table whose one entry,
 * settermprop, records switches of the alternate screen. Each reading method asks libvterm for
 * cells at the time of the call, so its answer follows the latest Feed or Resize.
 */
#include "vt_screen.h"

#include <vector>

#include <vterm.h>

namespace vctest {

namespace {

// Encodes one code point in one to four UTF-8 bytes chosen by its range; for example 0xE9 is under
// 0x800, so it becomes 0xC0|(0xE9>>6) = 0xC3 and then 0x80|(0xE9&0x3F) = 0xA9.
void AppendUtf8(std::string& out, uint32_t c) {
    if (c < 0x80) {
        out.push_back(static_cast<char>(c));
    } else if (c < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (c >> 6)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else if (c < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (c >> 12)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (c >> 18)));
        out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
}

// Folds a colour into one comparable int: -1 when it is the default for its side, the palette
// index when indexed, else 0x1000000 above the RGB bits, so 0x12, 0x34, 0x56 gives 0x1123456 and
// no direct colour can equal an index.
int ColourCode(const VTermColor& colour, bool foreground) {
    if (foreground ? VTERM_COLOR_IS_DEFAULT_FG(&colour) : VTERM_COLOR_IS_DEFAULT_BG(&colour)) return -1;
    if (VTERM_COLOR_IS_INDEXED(&colour)) return colour.indexed.idx;
    return 0x1000000 | (colour.rgb.red << 16) | (colour.rgb.green << 8) | colour.rgb.blue;
}

}  // namespace

struct VtScreen::Impl {
    VTerm* vt = nullptr;
    VTermScreen* screen = nullptr;
    VTermScreenCallbacks callbacks{};
    bool alternate = false;

    VTermScreenCell Cell(int row, int col) const {
        VTermScreenCell cell{};
        vterm_screen_get_cell(screen, VTermPos{row, col}, &cell);
        return cell;
    }

    // user is the Impl handed to vterm_screen_set_callbacks in the constructor; answering 1
    // accepts every property.
    static int SetTermProp(VTermProp prop, VTermValue* value, void* user) {
        if (prop == VTERM_PROP_ALTSCREEN) static_cast<Impl*>(user)->alternate = value->boolean != 0;
        return 1;
    }
};

VtScreen::VtScreen(int rows, int cols) : impl_(std::make_unique<Impl>()) {
    impl_->vt = vterm_new(rows, cols);
    // UTF-8 mode is set before any input, so every fed byte is decoded as UTF-8.
    vterm_set_utf8(impl_->vt, 1);
    // What the terminal would answer (cursor reports and the like) is not sent back.
    vterm_output_set_callback(impl_->vt, [](const char*, size_t, void*) {}, nullptr);
    impl_->screen = vterm_obtain_screen(impl_->vt);
    impl_->callbacks.settermprop = &Impl::SetTermProp;
    vterm_screen_set_callbacks(impl_->screen, &impl_->callbacks, impl_.get());
    // Lets the screen keep a separate buffer for the alternate screen; the hard reset after it
    // starts the emulator from a blank screen.
    vterm_screen_enable_altscreen(impl_->screen, 1);
    vterm_screen_reset(impl_->screen, 1);
}

VtScreen::~VtScreen() { vterm_free(impl_->vt); }

void VtScreen::Feed(std::string_view bytes) {
    if (!bytes.empty()) vterm_input_write(impl_->vt, bytes.data(), bytes.size());
}

void VtScreen::Resize(int rows, int cols) { vterm_set_size(impl_->vt, rows, cols); }

int VtScreen::Rows() const {
    int rows = 0, cols = 0;
    vterm_get_size(impl_->vt, &rows, &cols);
    return rows;
}

int VtScreen::Cols() const {
    int rows = 0, cols = 0;
    vterm_get_size(impl_->vt, &rows, &cols);
    return cols;
}

// An empty cell gives one space, and the columns a wide character covers are skipped so it is not
// written twice; trailing blanks are cut, so an unused row answers "".
std::string VtScreen::Row(int row) const {
    std::string out;
    for (int c = 0; c < Cols(); ++c) {
        const VTermScreenCell cell = impl_->Cell(row, c);
        if (cell.chars[0] == 0) out.push_back(' ');
        for (int i = 0; i < VTERM_MAX_CHARS_PER_CELL && cell.chars[i] != 0; ++i) AppendUtf8(out, cell.chars[i]);
        if (cell.width > 1) c += cell.width - 1;
    }
    while (!out.empty() && out.back() == ' ') out.pop_back();
    return out;
}

std::string VtScreen::Text() const {
    std::string out;
    for (int r = 0; r < Rows(); ++r) out += Row(r) + "\n";
    return out;
}

// Builds each row as Row does but keeps trailing blanks, with columnOf mapping every byte to its
// cell; with "é" in column 0 and "x" in column 1, "x" sits at byte 2 and is reported as column 1.
// A match never spans rows.
std::optional<std::pair<int, int>> VtScreen::Find(std::string_view text) const {
    for (int r = 0; r < Rows(); ++r) {
        // Columns count cells, not bytes.
        std::string line;
        std::vector<int> columnOf;
        for (int c = 0; c < Cols(); ++c) {
            const VTermScreenCell cell = impl_->Cell(r, c);
            if (cell.chars[0] == 0) line.push_back(' ');
            for (int i = 0; i < VTERM_MAX_CHARS_PER_CELL && cell.chars[i] != 0; ++i) AppendUtf8(line, cell.chars[i]);
            columnOf.resize(line.size(), c);
            if (cell.width > 1) c += cell.width - 1;
        }
        const size_t at = line.find(text);
        if (at != std::string::npos) return std::make_pair(r, columnOf[at]);
    }
    return std::nullopt;
}

bool VtScreen::Reverse(int row, int col) const { return impl_->Cell(row, col).attrs.reverse != 0; }

int VtScreen::Foreground(int row, int col) const { return ColourCode(impl_->Cell(row, col).fg, true); }

std::set<std::pair<int, int>> VtScreen::ReverseCells() const {
    std::set<std::pair<int, int>> cells;
    for (int r = 0; r < Rows(); ++r)
        for (int c = 0; c < Cols(); ++c)
            if (Reverse(r, c)) cells.insert({r, c});
    return cells;
}

bool VtScreen::AlternateScreen() const { return impl_->alternate; }

bool VtScreen::ShowsColour() const {
    for (int r = 0; r < Rows(); ++r)
        for (int c = 0; c < Cols(); ++c) {
            const VTermScreenCell cell = impl_->Cell(r, c);
            if (ColourCode(cell.fg, true) != -1 || ColourCode(cell.bg, false) != -1) return true;
        }
    return false;
}

}  // namespace vctest
