// Pictures of dialogs on cairo: the layout from dialog units, the classic look of each
// control kind, icons from the dialog's module, and the PNG file.
#include "frontends/dialog_picture.h"

#include <cairo-ft.h>
#include <cairo.h>
#include <ft2build.h>
#include FT_FREETYPE_H

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <map>
#include <numbers>
#include <utility>
#include <vector>

#include "frontends/png/png_file.h"
#include "platform/machine.h"
#include "win/winbase.h"
#include "win/winuser.h"

namespace platform {

namespace {

constexpr double kPi = std::numbers::pi;
// Points become pixels at this resolution: 8 points is MulDiv(8, 96, 72) = 11 pixels.
constexpr int kScreenDpi = 96;
constexpr int kFrame = 3;           // the dialog frame, each side
constexpr int kCaptionHeight = 19;  // the caption bar and the face line below it
// Both the icon image size picked from a module and the fixed size of icon controls.
constexpr int kIconSize = 32;
constexpr int kCheckSize = 13;      // check box and radio button marks
// The width of the drop-down button inside a combo box's sunken edge.
constexpr int kComboButtonWidth = 16;

// The classic system colours.
struct Colour {
    // Channels in cairo's 0..1 range.
    double r, g, b;
};
constexpr Colour Rgb(int r, int g, int b) { return {r / 255.0, g / 255.0, b / 255.0}; }
constexpr Colour kFace = Rgb(192, 192, 192);
constexpr Colour kShadow = Rgb(128, 128, 128);
constexpr Colour kDarkShadow = Rgb(0, 0, 0);
constexpr Colour kHighlight = Rgb(255, 255, 255);
constexpr Colour kLight = Rgb(223, 223, 223);
constexpr Colour kWindow = Rgb(255, 255, 255);
constexpr Colour kText = Rgb(0, 0, 0);
constexpr Colour kGrayText = Rgb(128, 128, 128);
constexpr Colour kSelection = Rgb(0, 0, 128);
constexpr Colour kSelectedText = Rgb(255, 255, 255);
constexpr Colour kCaption = Rgb(0, 0, 128);
constexpr Colour kCaptionText = Rgb(255, 255, 255);

// Rounds to the nearest integer, halves away from zero, and multiplies in 64 bits so number *
// numerator cannot overflow. For example, MulDiv(7, 3, 2) = (21 + 1) / 2 = 11 and MulDiv(-7, 3, 2)
// = (-21 - 1) / 2 = -11. The denominator must not be zero.
int MulDiv(int number, int numerator, int denominator) {
    const long long product = static_cast<long long>(number) * numerator;
    const long long half = denominator / 2;
    return static_cast<int>(product >= 0 ? (product + half) / denominator : (product - half) / denominator);
}

// ---- fonts ----

// The stand-in for the template's 8-point sans serif, from Debian's fonts-dejavu-core.
constexpr const char* kRegularFontFile = "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf";
// Used for dialog captions and for the symbols in the drawn system icons.
constexpr const char* kBoldFontFile = "/usr/share/fonts/truetype/dejavu/DejaVuSans-Bold.ttf";

// The FreeType library is started once and shared by every face. If it failed to start, or the
// file cannot be opened, a cairo toy face in the requested weight is returned instead. Each call
// opens a new face, so FaceOf calls this once per file and keeps the result.
cairo_font_face_t* LoadFace(const char* file, bool bold) {
    static FT_Library library = [] {
        FT_Library l = nullptr;
        if (FT_Init_FreeType(&l) != 0) l = nullptr;
        return l;
    }();
    FT_Face face = nullptr;
    if (library != nullptr && FT_New_Face(library, file, 0, &face) == 0)
        return cairo_ft_font_face_create_for_ft_face(face, 0);  // kept for the process's life
    return cairo_toy_font_face_create("sans-serif", CAIRO_FONT_SLANT_NORMAL,
                                      bold ? CAIRO_FONT_WEIGHT_BOLD : CAIRO_FONT_WEIGHT_NORMAL);
}

// One cached entry per point size and weight. Its metrics are whole pixels, so all layout
// arithmetic stays in integers.
struct Font {
    cairo_scaled_font_t* scaled = nullptr;
    int ascent = 0, height = 0;  // height: the character height, ascent plus descent
    int baseX = 0;               // the average letter width of the dialog manager's formula
};

// Drawing is serialised: the font cache and the FreeType faces are shared.
std::mutex& DrawLock() {
    // Allocated and never destroyed, so the lock stays usable through the program's exit.
    static std::mutex* lock = new std::mutex;
    return *lock;
}

// With DrawLock() held.
cairo_font_face_t* FaceOf(bool bold) {
    // Both statics are initialised on the first call, so the first call loads both faces; later
    // calls only pick one.
    static cairo_font_face_t* regularFace = LoadFace(kRegularFontFile, false);
    static cairo_font_face_t* boldFace = LoadFace(kBoldFontFile, true);
    return bold ? boldFace : regularFace;
}

// With DrawLock() held.
const Font& FontOf(int pointSize, bool bold) {
    // Never deleted. std::map nodes do not move on insertion, so the references this returns stay
    // valid as more fonts are added.
    static std::map<std::pair<int, bool>, Font>* fonts = new std::map<std::pair<int, bool>, Font>;
    // A zero or negative size becomes 8 before the lookup, so it shares the 8-point entry.
    if (pointSize <= 0) pointSize = 8;
    // Returns the existing entry when this size and weight were built before.
    auto [it, added] = fonts->try_emplace({pointSize, bold});
    if (!added) return it->second;
    Font& font = it->second;
    // For example, 8 points gives 11 pixels. The font matrix scales both axes by that, and the
    // identity device matrix makes every metric come out in pixels.
    const double pixels = MulDiv(pointSize, kScreenDpi, 72);
    cairo_matrix_t size, identity;
    cairo_matrix_init_scale(&size, pixels, pixels);
    cairo_matrix_init_identity(&identity);
    cairo_font_options_t* options = cairo_font_options_create();
    // Hinted metrics keep advances and extents on whole pixels, which the integer layouts below
    // rely on.
    cairo_font_options_set_hint_metrics(options, CAIRO_HINT_METRICS_ON);
    cairo_font_options_set_hint_style(options, CAIRO_HINT_STYLE_FULL);
    cairo_font_options_set_antialias(options, CAIRO_ANTIALIAS_GRAY);
    font.scaled = cairo_scaled_font_create(FaceOf(bold), &size, &identity, options);
    cairo_font_options_destroy(options);
    cairo_font_extents_t extents;
    cairo_scaled_font_extents(font.scaled, &extents);
    // Ascent and descent are rounded separately, and height is their sum; it serves as the line
    // step for text and as the vertical dialog-unit base.
    font.ascent = static_cast<int>(std::lround(extents.ascent));
    font.height = font.ascent + static_cast<int>(std::lround(extents.descent));
    cairo_text_extents_t letters;
    cairo_scaled_font_text_extents(font.scaled, "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz", &letters);
    // The total advance of the 52 letters, divided by 26 and halved with rounding; this is the
    // total over 52, rounded. For example, 364 gives 364 / 26 = 14, then (14 + 1) / 2 = 7.
    font.baseX = (static_cast<int>(std::lround(letters.x_advance)) / 26 + 1) / 2;
    return font;
}

// Returns the advance width, not the ink width, so pieces placed at x + TextWidth(prefix) line up
// with the whole string drawn at x. Empty strings skip cairo and give 0.
int TextWidth(const Font& font, const std::string& utf8) {
    if (utf8.empty()) return 0;
    cairo_text_extents_t extents;
    cairo_scaled_font_text_extents(font.scaled, utf8.c_str(), &extents);
    return static_cast<int>(std::lround(extents.x_advance));
}

// ---- text with mnemonics ----

// A control's text as shown: "&&" is "&", a single '&' underlines the character after it.
struct Label {
    std::string text;           // UTF-8
    // npos means the label has no mnemonic.
    size_t underline = std::string::npos;  // byte offset of the underlined character
    // The byte length in text of the underlined character.
    size_t underlineLength = 0;
};

// With prefix off the text is only converted. Otherwise only the first marked character is
// underlined. For example, u"Save && &Quit" shows "Save & Quit" with the underline at byte 7
// ('Q'), length 1.
Label MakeLabel(std::u16string_view text, bool prefix) {
    Label label;
    if (!prefix) {
        label.text = ToUtf8(text);
        return label;
    }
    std::u16string shown;
    size_t mark = std::u16string::npos;
    for (size_t i = 0; i < text.size(); ++i) {
        // An '&' followed by any character is dropped, and the character after it is kept as it
        // is.
        if (text[i] == u'&' && i + 1 < text.size()) {
            ++i;
            if (text[i] != u'&' && mark == std::u16string::npos) mark = shown.size();
        } else if (text[i] == u'&') {
            continue;  // a trailing '&' shows nothing
        }
        shown.push_back(text[i]);
    }
    label.text = ToUtf8(shown);
    if (mark != std::u16string::npos) {
        // Offsets are counted in the converted UTF-8, because drawing measures UTF-8 substrings;
        // after a non-ASCII character the byte offset is larger than the UTF-16 index.
        label.underline = ToUtf8(std::u16string_view(shown).substr(0, mark)).size();
        label.underlineLength = ToUtf8(std::u16string_view(shown).substr(mark, 1)).size();
    }
    return label;
}

// ---- drawing ----

class Painter {
public:
    // Wraps a context it does not own; Render creates and destroys it. Every drawing method paints
    // in the context's current user space.
    explicit Painter(cairo_t* cr) : cr_(cr) {}

    // Sets the source colour on each call, so any previously set source, such as Dither's pattern,
    // is replaced.
    void Fill(int x, int y, int w, int h, Colour c) {
        if (w <= 0 || h <= 0) return;
        cairo_set_source_rgb(cr_, c.r, c.g, c.b);
        cairo_rectangle(cr_, x, y, w, h);
        cairo_fill(cr_);
    }
    void Fill(const RECT& r, Colour c) { Fill(r.left, r.top, r.right - r.left, r.bottom - r.top, c); }
    // A 1x1 fill; with antialiasing off and whole coordinates, it covers exactly one pixel.
    void Pixel(int x, int y, Colour c) { Fill(x, y, 1, 1, c); }

    // One 3D edge: two pixel rings, each lit from the top left.
    void Edge(const RECT& r, Colour outerTopLeft, Colour outerBottomRight, Colour innerTopLeft,
              Colour innerBottomRight) {
        Ring(r, outerTopLeft, outerBottomRight);
        // The inner ring sits one pixel inside the outer one, so an edge uses 2 pixels of each
        // side.
        Ring({r.left + 1, r.top + 1, r.right - 1, r.bottom - 1}, innerTopLeft, innerBottomRight);
    }
    void Ring(const RECT& r, Colour topLeft, Colour bottomRight) {
        const int w = r.right - r.left, h = r.bottom - r.top;
        if (w <= 0 || h <= 0) return;
        // The top and left lines stop one pixel short, and the bottom and right lines run full
        // length. For a 4 x 3 ring, the top-right and bottom-left corners take the bottom-right
        // colour.
        Fill(r.left, r.top, w - 1, 1, topLeft);
        Fill(r.left, r.top, 1, h - 1, topLeft);
        Fill(r.left, r.bottom - 1, w, 1, bottomRight);
        Fill(r.right - 1, r.top, 1, h, bottomRight);
    }
    // Raised lights the outer ring from the top left; Sunken puts shadow at the outer top left and
    // dark shadow at the inner top left, so the well looks pressed in.
    void Raised(const RECT& r) { Edge(r, kHighlight, kDarkShadow, kLight, kShadow); }
    void Sunken(const RECT& r) { Edge(r, kShadow, kHighlight, kDarkShadow, kLight); }
    void Frame(const RECT& r, Colour c) { Ring(r, c, c); }

    // The dotted focus rectangle.
    void Focus(const RECT& r) {
        // Every other pixel from each edge's start; for example, a rectangle spanning x 10 to 15
        // marks 10, 12 and 14 on its top and bottom rows.
        for (int x = r.left; x < r.right; x += 2) {
            Pixel(x, r.top, kText);
            Pixel(x, r.bottom - 1, kText);
        }
        for (int y = r.top; y < r.bottom; y += 2) {
            Pixel(r.left, y, kText);
            Pixel(r.right - 1, y, kText);
        }
    }

    // A button face: raised edge over the face colour.
    void Button(const RECT& r) {
        // The face colour fills first, so the edge drawn after it stays visible.
        Fill(r, kFace);
        Raised(r);
    }

    // Text at (x, top) in one colour, the mnemonic underlined. Text wider than maxWidth is
    // drawn condensed to fit, down to kMostCondensed of its width: the stand-in font is wider
    // than the templates' own, and a text cut mid-letter reads as another word.
    static constexpr double kMostCondensed = 0.75;
    // For example, natural 120 with maxWidth 100 condenses to 0.833. With maxWidth 60 the factor
    // stops at 0.75 and the text draws 90 wide, leaving the caller's clip to cut the rest.
    // Condensed text draws no underline.
    void Text(const Font& font, const std::string& text, int x, int top, Colour c, size_t underline = std::string::npos,
              size_t underlineLength = 0, int maxWidth = INT_MAX) {
        if (text.empty()) return;
        cairo_set_scaled_font(cr_, font.scaled);
        cairo_set_source_rgb(cr_, c.r, c.g, c.b);
        const int natural = TextWidth(font, text);
        const double condense =
            natural > maxWidth && maxWidth > 0 ? std::max(kMostCondensed, double(maxWidth) / natural) : 1.0;
        if (condense < 1.0) {
            cairo_save(cr_);
            // Translating to the baseline before scaling keeps x fixed, so the text shrinks only
            // to the right.
            cairo_translate(cr_, x, top + font.ascent);
            cairo_scale(cr_, condense, 1.0);
            cairo_move_to(cr_, 0, 0);
            cairo_show_text(cr_, text.c_str());
            cairo_restore(cr_);
            return;
        }
        // top is the top of the text line; the baseline lies font.ascent below it.
        cairo_move_to(cr_, x, top + font.ascent);
        cairo_show_text(cr_, text.c_str());
        // The underline lies one row below the baseline, from the advance of the bytes before the
        // mark to the end of the marked character.
        if (underline != std::string::npos && underline < text.size()) {
            const int from = x + TextWidth(font, text.substr(0, underline));
            const int width = TextWidth(font, text.substr(underline, underlineLength));
            Fill(from, top + font.ascent + 1, width, 1, c);
        }
    }
    // Enabled text in the given colour; disabled text embossed, as the classic look draws it.
    void Label(const Font& font, const std::string& text, int x, int top, bool enabled, Colour c = kText,
               size_t underline = std::string::npos, size_t underlineLength = 0) {
        if (enabled) {
            Text(font, text, x, top, c, underline, underlineLength);
            return;
        }
        // Disabled text: a highlight copy one pixel down and right, then the gray text drawn over
        // it.
        Text(font, text, x + 1, top + 1, kHighlight, underline, underlineLength);
        Text(font, text, x, top, kGrayText, underline, underlineLength);
    }

    // Each Clip saves cairo's state and must be paired with one Unclip, which restores it. Nested
    // clips intersect with the ones outside them.
    void Clip(const RECT& r) {
        cairo_save(cr_);
        cairo_rectangle(cr_, r.left, r.top, r.right - r.left, r.bottom - r.top);
        cairo_clip(cr_);
    }
    void Unclip() { cairo_restore(cr_); }

    // A small solid triangle pointing left, right, up or down, centred on (cx, cy).
    enum class Direction { Left, Right, Up, Down };
    void Arrow(int cx, int cy, Direction d, int size, Colour c) {
        for (int i = 0; i < size; ++i) {
            const int length = 2 * i + 1;
            switch (d) {
                case Direction::Left: Fill(cx - size / 2 + i, cy - i, 1, length, c); break;
                case Direction::Right: Fill(cx + size / 2 - i, cy - i, 1, length, c); break;
                case Direction::Up: Fill(cx - i, cy - size / 2 + i, length, 1, c); break;
                case Direction::Down: Fill(cx - i, cy + size / 2 - i, length, 1, c); break;
            }
        }
    }

    // The track of a scroll bar: white and face pixels in a checkerboard.
    void Dither(const RECT& r) {
        // A 2x2 tile with highlight on its diagonal, repeated with nearest filtering. The
        // checkerboard is anchored to the user-space origin, not to r. The tile and the pattern
        // are freed after the fill.
        cairo_surface_t* tile = cairo_image_surface_create(CAIRO_FORMAT_RGB24, 2, 2);
        cairo_t* t = cairo_create(tile);
        cairo_set_source_rgb(t, kFace.r, kFace.g, kFace.b);
        cairo_paint(t);
        cairo_set_source_rgb(t, kHighlight.r, kHighlight.g, kHighlight.b);
        cairo_rectangle(t, 0, 0, 1, 1);
        cairo_rectangle(t, 1, 1, 1, 1);
        cairo_fill(t);
        cairo_destroy(t);
        cairo_pattern_t* pattern = cairo_pattern_create_for_surface(tile);
        cairo_pattern_set_extend(pattern, CAIRO_EXTEND_REPEAT);
        cairo_pattern_set_filter(pattern, CAIRO_FILTER_NEAREST);
        cairo_set_source(cr_, pattern);
        cairo_rectangle(cr_, r.left, r.top, r.right - r.left, r.bottom - r.top);
        cairo_fill(cr_);
        cairo_pattern_destroy(pattern);
        cairo_surface_destroy(tile);
    }

    // Used for drawing the Painter has no method for, as DrawIcon does.
    cairo_t* context() const { return cr_; }

private:
    cairo_t* cr_;
};

// ---- icons ----

// A module's icon as a 32 x 32 surface, or null. RT_GROUP_ICON names the images;
// the 32-pixel image with the most colours is taken (a DIB, or a PNG).
cairo_surface_t* LoadModuleIcon(HINSTANCE module, WORD id) {
    if (module == nullptr || id == 0) return nullptr;
    // Finds, loads and locks one resource of the module, setting size; returns null if any step
    // fails.
    auto data = [&](LPCWSTR type, WORD name, DWORD& size) -> const BYTE* {
        HRSRC found = FindResourceW(module, MAKEINTRESOURCEW(name), type);
        if (found == nullptr) return nullptr;
        size = SizeofResource(module, found);
        HGLOBAL loaded = LoadResource(module, found);
        return loaded ? static_cast<const BYTE*>(LockResource(loaded)) : nullptr;
    };
    // Little-endian readers over raw resource bytes.
    auto u16 = [](const BYTE* p) { return static_cast<unsigned>(p[0] | p[1] << 8); };
    auto u32 = [](const BYTE* p) { return static_cast<uint32_t>(p[0] | p[1] << 8 | p[2] << 16 | uint32_t(p[3]) << 24); };

    DWORD groupSize = 0;
    const BYTE* group = data(RT_GROUP_ICON, id, groupSize);
    // The group starts with a 6-byte header whose image count is at offset 4; 14-byte entries
    // follow.
    if (group == nullptr || groupSize < 6) return nullptr;
    const unsigned count = u16(group + 4);
    WORD best = 0;
    unsigned bestBits = 0;
    // The loop also stops before any entry that would run past groupSize, so a count larger than
    // the data is cut short.
    for (unsigned i = 0; i < count && 6 + 14 * (i + 1) <= groupSize; ++i) {
        const BYTE* entry = group + 6 + 14 * i;
        // A width byte of 0 counts as 256, so such images never match the 32-pixel size.
        const unsigned width = entry[0] == 0 ? 256 : entry[0];
        const unsigned bits = u16(entry + 6);
        // Among 32-wide entries, the first with the most bits per pixel wins, and ties keep the
        // earlier one. The word at entry offset 12 is the RT_ICON id that gets loaded.
        if (width == kIconSize && (best == 0 || bits > bestBits)) {
            best = static_cast<WORD>(u16(entry + 12));
            bestBits = bits;
        }
    }
    DWORD size = 0;
    const BYTE* image = best ? data(RT_ICON, best, size) : nullptr;
    // Anything under 40 bytes cannot hold the header read below.
    if (image == nullptr || size < 40) return nullptr;

    // A PNG image is decoded by cairo from memory. The reader reports an error for any request
    // past the resource's end.
    if (std::memcmp(image, "\x89PNG", 4) == 0) {
        struct Reader {
            const BYTE* at;
            size_t left;
        } reader{image, size};
        cairo_surface_t* png = cairo_image_surface_create_from_png_stream(
            [](void* closure, unsigned char* out, unsigned int length) {
                auto* r = static_cast<Reader*>(closure);
                if (length > r->left) return CAIRO_STATUS_READ_ERROR;
                std::memcpy(out, r->at, length);
                r->at += length;
                r->left -= length;
                return CAIRO_STATUS_SUCCESS;
            },
            &reader);
        // On failure cairo still returns a surface, in an error state, and that surface is
        // destroyed here.
        if (cairo_surface_status(png) == CAIRO_STATUS_SUCCESS) return png;
        cairo_surface_destroy(png);
        return nullptr;
    }

    const uint32_t headerSize = u32(image);
    const int width = static_cast<int>(u32(image + 4));
    const int height = static_cast<int>(u32(image + 8)) / 2;  // the colour bits and the mask
    const unsigned bits = u16(image + 14);
    // A colour count of 0 means the full palette for the bit depth.
    const uint32_t colours = u32(image + 32);
    if (headerSize < 40 || width != kIconSize || height != kIconSize ||
        (bits != 1 && bits != 4 && bits != 8 && bits != 24 && bits != 32))
        return nullptr;
    // For example, 4 bits with a colour count of 0 gives 16 palette entries of 4 bytes each.
    const size_t paletteEntries = bits <= 8 ? (colours != 0 ? colours : 1u << bits) : 0;
    // Rows are padded to 4 bytes: a 32-wide 4-bit row is (128 + 31) / 32 * 4 = 16 bytes, and each
    // 1-bit mask row is 4 bytes.
    const size_t colourRow = (static_cast<size_t>(width) * bits + 31) / 32 * 4;
    const size_t maskRow = (static_cast<size_t>(width) + 31) / 32 * 4;
    const size_t paletteAt = headerSize, bitsAt = paletteAt + 4 * paletteEntries;
    const size_t maskAt = bitsAt + colourRow * height;
    // The palette, colour rows and mask must all lie inside the resource before any pixel is read.
    if (maskAt + maskRow * height > size) return nullptr;

    cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, width, height);
    // Flushed before its memory is written directly; mark_dirty below reports the writes.
    cairo_surface_flush(surface);
    unsigned char* pixels = cairo_image_surface_get_data(surface);
    const int stride = cairo_image_surface_get_stride(surface);
    for (int y = 0; y < height; ++y) {
        const BYTE* row = image + bitsAt + colourRow * static_cast<size_t>(height - 1 - y);  // bottom-up
        const BYTE* mask = image + maskAt + maskRow * static_cast<size_t>(height - 1 - y);
        auto* out = reinterpret_cast<uint32_t*>(pixels + static_cast<ptrdiff_t>(y) * stride);
        for (int x = 0; x < width; ++x) {
            uint32_t b = 0, g = 0, r = 0, a = 255;
            if (bits <= 8) {
                const unsigned bitOffset = static_cast<unsigned>(x) * bits;
                // Palette indices are packed from the high bits down. For example, 4 bits at x = 3
                // gives bitOffset 12, byte 1, shift 8 - 4 - 4 = 0: the low nibble.
                const unsigned index = (row[bitOffset / 8] >> (8 - bits - bitOffset % 8)) & ((1u << bits) - 1);
                // An index past the palette leaves the pixel black.
                if (index < paletteEntries) {
                    const BYTE* entry = image + paletteAt + 4 * index;
                    b = entry[0], g = entry[1], r = entry[2];
                }
            } else {
                const BYTE* p = row + static_cast<size_t>(x) * (bits / 8);
                b = p[0], g = p[1], r = p[2];
                // Only 32-bit images carry their own alpha, in the fourth byte; every other depth
                // is opaque unless masked.
                if (bits == 32) a = p[3];
            }
            if ((mask[x / 8] >> (7 - x % 8)) & 1) a = 0;  // transparent
            // cairo's ARGB32 is premultiplied, so each channel is scaled by alpha; a masked pixel
            // becomes all zero.
            out[x] = a << 24 | (r * a / 255) << 16 | (g * a / 255) << 8 | (b * a / 255);
        }
    }
    cairo_surface_mark_dirty(surface);
    return surface;
}

// The message-box icons, drawn: the hand, the question mark, the exclamation mark and
// the information sign.
bool DrawSystemIcon(cairo_t* cr, WORD id, int x, int y) {
    // Draws into the 32 x 32 box at (x, y), centred at (x + 16, y + 16). Returns false, and leaves
    // cr as it was, for an id it has no drawing for.
    const double cx = x + 16, cy = y + 16;
    auto symbol = [&](const char* text, Colour c, double size, double dy) {
        cairo_set_font_face(cr, FaceOf(true));
        cairo_set_font_size(cr, size);
        cairo_text_extents_t e;
        cairo_text_extents(cr, text, &e);
        cairo_set_source_rgb(cr, c.r, c.g, c.b);
        // Centres the glyph's ink box, not its advance box, on the icon's centre, then moves it dy
        // pixels down.
        cairo_move_to(cr, cx - e.x_bearing - e.width / 2, cy - e.y_bearing - e.height / 2 + dy);
        cairo_show_text(cr, text);
    };
    auto disc = [&](Colour fill) {
        // A radius of 14.5 plus half the 1-pixel outline reaches 15 from the centre, so the disc
        // stays inside the 32-pixel box.
        cairo_arc(cr, cx, cy, 14.5, 0, 2 * kPi);
        cairo_set_source_rgb(cr, fill.r, fill.g, fill.b);
        cairo_fill_preserve(cr);
        cairo_set_source_rgb(cr, 0, 0, 0);
        cairo_set_line_width(cr, 1);
        cairo_stroke(cr);
    };
    // The matching restore runs on both paths: in the default case before returning false, and
    // after the switch otherwise.
    cairo_save(cr);
    switch (id) {
        case 32513:  // IDI_HAND
            disc(Rgb(255, 0, 0));
            cairo_set_source_rgb(cr, 1, 1, 1);
            cairo_set_line_width(cr, 3.5);
            cairo_move_to(cr, cx - 7, cy - 7);
            cairo_line_to(cr, cx + 7, cy + 7);
            cairo_move_to(cr, cx + 7, cy - 7);
            cairo_line_to(cr, cx - 7, cy + 7);
            cairo_stroke(cr);
            break;
        case 32514:  // IDI_QUESTION
            disc(Rgb(255, 255, 255));
            symbol("?", Rgb(0, 0, 255), 22, 0);
            break;
        case 32515:  // IDI_EXCLAMATION
            cairo_move_to(cr, cx, y + 1.5);
            cairo_line_to(cr, x + 30.5, y + 29.5);
            cairo_line_to(cr, x + 1.5, y + 29.5);
            cairo_close_path(cr);
            cairo_set_source_rgb(cr, 1, 1, 0);
            cairo_fill_preserve(cr);
            cairo_set_source_rgb(cr, 0, 0, 0);
            cairo_set_line_width(cr, 1);
            cairo_stroke(cr);
            symbol("!", Rgb(0, 0, 0), 20, 4);
            break;
        case 32516:  // IDI_ASTERISK
            disc(Rgb(255, 255, 255));
            symbol("i", Rgb(0, 0, 255), 22, 0);
            break;
        default:
            cairo_restore(cr);
            return false;
    }
    cairo_restore(cr);
    return true;
}

// ---- the controls ----

bool IsPushButton(const ControlState& c) {
    return c.kind == ControlKind::PushButton || c.kind == ControlKind::DefaultPushButton;
}

// The push button that shows the default frame: the focused one, else the dialog's default.
int DefaultLookId(const DialogState& dialog) {
    // Returns the first focused, visible push button in template order. Otherwise it returns the
    // dialog's defaultId; if that matches no push button, no button gets the default frame.
    for (const ControlState& c : dialog.controls)
        if (c.focused && IsPushButton(c) && c.visible) return c.id;
    return dialog.defaultId;
}

// A negative amount grows the rectangle.
RECT Inset(const RECT& r, int by) { return {r.left + by, r.top + by, r.right - by, r.bottom - by}; }

void DrawPushButton(Painter& p, const Font& font, const ControlState& c, const RECT& r, bool defaultLook) {
    // The default look adds a dark one-pixel frame and shrinks the face by one pixel on each side.
    RECT face = r;
    if (defaultLook) {
        p.Frame(r, kDarkShadow);
        face = Inset(r, 1);
    }
    p.Button(face);
    const Label label = MakeLabel(c.text, true);
    const int w = TextWidth(font, label.text);
    // Centred by advance width and font height. Text wider than the face gets a negative offset
    // and is cut by the clip 2 pixels inside the face, while the focus sits 3 pixels inside.
    const int x = face.left + (face.right - face.left - w) / 2;
    const int y = face.top + (face.bottom - face.top - font.height) / 2;
    p.Clip(Inset(face, 2));
    p.Label(font, label.text, x, y, c.enabled, kText, label.underline, label.underlineLength);
    p.Unclip();
    if (c.focused) p.Focus(Inset(face, 3));
}

// The check mark of a check box, 7 x 7.
constexpr const char* kCheckMark[7] = {
    "......#", ".....##", "#...###", "##.###.", "#####..", ".###...", "..#....",
};

void DrawCheck(Painter& p, const ControlState& c, int x, int y) {
    const RECT box{x, y, x + kCheckSize, y + kCheckSize};
    p.Sunken(box);
    // Indeterminate boxes get a face-coloured inside, like disabled ones. They still show the
    // mark, since only BST_UNCHECKED returns early.
    const bool dim = !c.enabled || c.checked == BST_INDETERMINATE;
    p.Fill(Inset(box, 2), dim ? kFace : kWindow);
    if (c.checked == BST_UNCHECKED) return;
    const Colour mark = c.enabled ? kText : kGrayText;
    // The 7-pixel mark starts 3 pixels into the 13-pixel box, leaving 3 pixels on every side.
    for (int row = 0; row < 7; ++row)
        for (int col = 0; col < 7; ++col)
            if (kCheckMark[row][col] == '#') p.Pixel(x + 3 + col, y + 3 + row, mark);
}

// A radio button's mark, 12 x 12: the outer ring (O), the inner ring (I) and the inside
// (W); each ring is dark on its top left half and light on its bottom right one.
constexpr const char* kRadioMark[12] = {
    "....OOOO....", "..OOIIIIOO..", ".OIIWWWWIIO.", ".OIWWWWWWIO.", "OIWWWWWWWWIO", "OIWWWWWWWWIO",
    "OIWWWWWWWWIO", "OIWWWWWWWWIO", ".OIWWWWWWIO.", ".OIIWWWWIIO.", "..OOIIIIOO..", "....OOOO....",
};

void DrawRadio(Painter& p, const ControlState& c, int x, int y) {
    for (int row = 0; row < 12; ++row) {
        for (int col = 0; col < 12; ++col) {
            // Splits the mark along its anti-diagonal: for example, row 0 col 4 (sum 4) is shadow,
            // while row 11 col 4 (sum 15) is highlight.
            const bool topLeft = row + col < 11;
            switch (kRadioMark[row][col]) {
                case 'O': p.Pixel(x + col, y + row, topLeft ? kShadow : kHighlight); break;
                case 'I': p.Pixel(x + col, y + row, topLeft ? kDarkShadow : kLight); break;
                case 'W': p.Pixel(x + col, y + row, c.enabled ? kWindow : kFace); break;
                default: break;
            }
        }
    }
    // The dot is 4 x 4 with its corners cut, over columns and rows 4 to 7 of the mark.
    if (c.checked != BST_CHECKED) return;
    const Colour dot = c.enabled ? kText : kGrayText;
    p.Fill(x + 5, y + 4, 2, 1, dot);
    p.Fill(x + 4, y + 5, 4, 2, dot);
    p.Fill(x + 5, y + 7, 2, 1, dot);
}

void DrawCheckOrRadio(Painter& p, const Font& font, const ControlState& c, const RECT& r) {
    const bool leftText = (c.style & BS_LEFTTEXT) != 0;
    // BS_LEFTTEXT moves the box to the right end, and the text area then stops 2 pixels before it.
    const int boxX = leftText ? r.right - kCheckSize : r.left;
    const int boxY = r.top + (r.bottom - r.top - kCheckSize) / 2;
    if (c.kind == ControlKind::RadioButton) DrawRadio(p, c, boxX, boxY);
    else DrawCheck(p, c, boxX, boxY);
    const Label label = MakeLabel(c.text, true);
    const int w = TextWidth(font, label.text);
    // Without left text, the label starts 4 pixels after the 13-pixel box.
    const int x = leftText ? r.left : r.left + kCheckSize + 4;
    const int y = r.top + (r.bottom - r.top - font.height) / 2;
    const RECT textArea = leftText ? RECT{r.left, r.top, boxX - 2, r.bottom} : RECT{x - 1, r.top, r.right, r.bottom};
    p.Clip(textArea);
    p.Label(font, label.text, x, y, c.enabled, kText, label.underline, label.underlineLength);
    p.Unclip();
    if (c.focused && !label.text.empty()) {
        // The focus rectangle hugs the text one pixel out, cut at the text area's right edge; an
        // empty label gets no focus mark.
        const RECT focus{x - 1, y - 1, std::min<LONG>(x + w + 1, textArea.right), y + font.height + 1};
        p.Focus(focus);
    }
}

void DrawGroupBox(Painter& p, const Font& font, const ControlState& c, const RECT& r) {
    // The frame's top line runs through the middle of the caption text's height.
    const int lineY = r.top + font.height / 2;
    // The etched frame: a shadow line with a highlight line beside it.
    p.Frame({r.left + 1, lineY + 1, r.right, r.bottom}, kHighlight);
    // Drawn second, the shadow ring covers the highlight where they overlap, so the highlight
    // shows only one pixel right of and below each shadow line.
    p.Frame({r.left, lineY, r.right - 1, r.bottom - 1}, kShadow);
    const Label label = MakeLabel(c.text, true);
    if (label.text.empty()) return;
    const int x = r.left + 8;
    // The width is capped to leave 4 pixels before the box's right edge.
    const int w = std::min<int>(TextWidth(font, label.text), r.right - x - 4);
    // A face-coloured gap behind the text breaks the top line, 2 pixels wider than the text on
    // each side.
    p.Fill(x - 2, r.top, w + 4, font.height, kFace);
    p.Clip({x - 2, r.top, x + w + 2, r.top + font.height});
    p.Label(font, label.text, x, r.top, c.enabled, kText, label.underline, label.underlineLength);
    p.Unclip();
}

// Word-wrapped lines of a text within a width: [begin, end) byte ranges.
std::vector<std::pair<size_t, size_t>> WrapLines(const Font& font, const std::string& text, int width, bool wrap) {
    // Each '\n' ends a paragraph. An empty text, or a text ending in a newline, gives an empty
    // last line, so the result is never empty.
    std::vector<std::pair<size_t, size_t>> lines;
    size_t start = 0;
    while (start <= text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        size_t lineStart = start;
        // Without wrap, each paragraph is one line however wide it is. For example, with width 50
        // and words 20 wide joined by 5-pixel spaces, "aa bb cc" splits into "aa bb" (45) and
        // "cc".
        while (wrap && lineStart < end && TextWidth(font, text.substr(lineStart, end - lineStart)) > width) {
            // The longest run of whole words that fits; a word longer than the width goes alone.
            size_t cut = std::string::npos;
            for (size_t space = text.find(' ', lineStart); space != std::string::npos && space < end;
                 space = text.find(' ', space + 1)) {
                // Measures the run before each space and keeps the last space whose run fits. The
                // space itself belongs to neither line.
                if (TextWidth(font, text.substr(lineStart, space - lineStart)) > width) break;
                cut = space;
            }
            // When even the first word is too wide, the cut falls at the first space after it.
            // With no space left in the paragraph, the overlong rest becomes a single line.
            if (cut == std::string::npos) {
                cut = text.find(' ', lineStart);
                if (cut == std::string::npos || cut >= end) break;
            }
            lines.emplace_back(lineStart, cut);
            lineStart = cut + 1;
        }
        lines.emplace_back(lineStart, end);
        if (end == text.size()) break;
        start = end + 1;
    }
    return lines;
}

void DrawStatic(Painter& p, const Font& font, const ControlState& c, const RECT& r) {
    const DWORD type = c.style & SS_TYPEMASK;
    if (type == SS_BLACKRECT) {
        // A black rectangle is drawn as a solid fill, and its text is ignored.
        p.Fill(r, kText);
        return;
    }
    const Label label = MakeLabel(c.text, (c.style & SS_NOPREFIX) == 0);
    // Only left, centred and right statics wrap; other types draw each paragraph on one line.
    const bool wrap = type == SS_LEFT || type == SS_CENTER || type == SS_RIGHT;
    p.Clip(r);
    int y = r.top;
    for (auto [begin, end] : WrapLines(font, label.text, r.right - r.left, wrap)) {
        const std::string line = label.text.substr(begin, end - begin);
        const int w = TextWidth(font, line);
        const int x = type == SS_CENTER ? r.left + (r.right - r.left - w) / 2 : type == SS_RIGHT ? r.right - w : r.left;
        size_t underline = std::string::npos;
        // The mnemonic's offset is rebased to the line that holds it; other lines get no
        // underline.
        if (label.underline != std::string::npos && label.underline >= begin && label.underline < end)
            underline = label.underline - begin;
        p.Label(font, line, x, y, c.enabled, kText, underline, label.underlineLength);
        y += font.height;
        // Stops once the next line would start at or below the bottom; the clip cuts a partly
        // visible last line.
        if (y >= r.bottom) break;
    }
    p.Unclip();
}

void DrawEdit(Painter& p, const Font& font, const ControlState& c, const RECT& r) {
    const bool border = (c.style & WS_BORDER) != 0 || (c.exStyle & WS_EX_CLIENTEDGE) != 0;
    if (border) p.Sunken(r);
    // Either WS_BORDER or a client edge gives the sunken 2-pixel edge.
    const RECT inner = border ? Inset(r, 2) : r;
    const bool readOnly = (c.style & ES_READONLY) != 0;
    p.Fill(inner, c.enabled && !readOnly ? kWindow : kFace);
    std::u16string shown = c.text;
    // Every UTF-16 unit becomes '*', so selection indices still map one to one onto the shown
    // text.
    if (c.style & ES_PASSWORD) shown.assign(shown.size(), u'*');
    const std::string text = ToUtf8(shown);
    // Converts a UTF-16 index into a byte offset in text, by the length of the converted prefix.
    const auto at = [&](int index) { return ToUtf8(std::u16string_view(shown).substr(0, static_cast<size_t>(index))).size(); };
    const int w = TextWidth(font, text);
    // The text area leaves a 1-pixel margin on each side; text wider than the area is not
    // scrolled, only clipped.
    const int area = inner.right - inner.left - 2;
    int x = inner.left + 1;
    if (c.style & ES_CENTER) x = inner.left + 1 + (area - w) / 2;
    else if (c.style & ES_RIGHT) x = inner.right - 1 - w;
    const int y = inner.top + (inner.bottom - inner.top - font.height) / 2;
    p.Clip(inner);
    p.Text(font, text, x, y, c.enabled ? kText : kGrayText);
    if (c.focused) {
        // Selection bounds are clamped into the text, with the end never before the start. For
        // example, selStart 5 and selEnd 2 on a 3-unit text give 3..3: just a caret.
        const int selStart = std::clamp(c.selStart, 0, static_cast<int>(shown.size()));
        const int selEnd = std::clamp(c.selEnd, selStart, static_cast<int>(shown.size()));
        const size_t from = at(selStart), to = at(selEnd);
        const int left = x + TextWidth(font, text.substr(0, from));
        if (to > from) {
            const std::string selected = text.substr(from, to - from);
            p.Fill(left, y, TextWidth(font, selected), font.height, kSelection);
            // The selected part is redrawn in selection colours over its highlight.
            p.Text(font, selected, left, y, kSelectedText);
        }
        // The caret is one pixel wide, at the end of the selection.
        p.Fill(x + TextWidth(font, text.substr(0, to)), y, 1, font.height, kText);  // the caret
    }
    p.Unclip();
}

void DrawCombo(Painter& p, const Font& font, const ControlState& c, const RECT& r) {
    p.Sunken(r);
    const RECT inner = Inset(r, 2);
    p.Fill(inner, c.enabled ? kWindow : kFace);
    const RECT button{inner.right - kComboButtonWidth, inner.top, inner.right, inner.bottom};
    p.Button(button);
    p.Arrow((button.left + button.right) / 2, (button.top + button.bottom) / 2, Painter::Direction::Down, 4,
            c.enabled ? kText : kGrayText);
    const RECT field{inner.left + 1, inner.top + 1, button.left - 1, inner.bottom - 1};
    const std::string text = ToUtf8(c.text);
    const int y = field.top + (field.bottom - field.top - font.height) / 2;
    // The low two style bits pick simple, drop-down or drop-down list; only a focused, enabled
    // list shows its field highlighted.
    const bool list = (c.style & 0x3u) == CBS_DROPDOWNLIST;
    const bool highlighted = c.focused && c.enabled && list;
    if (highlighted) p.Fill(field, kSelection);
    p.Clip(field);
    // maxWidth is the field width minus 3, so condensed text still fits after its 2-pixel indent.
    p.Text(font, text, field.left + 2, y, highlighted ? kSelectedText : c.enabled ? kText : kGrayText,
           std::string::npos, 0, field.right - field.left - 3);
    p.Unclip();
    if (highlighted) p.Focus(field);
}

void DrawList(Painter& p, const Font& font, const ControlState& c, const RECT& r) {
    p.Sunken(r);
    const RECT inner = Inset(r, 2);
    p.Fill(inner, c.enabled ? kWindow : kFace);
    p.Clip(inner);
    for (size_t i = 0; i < c.items.size(); ++i) {
        // Rows are font.height tall from the inner top. There is no scrolling, so items from the
        // first one at or past the bottom on are not drawn.
        const int top = inner.top + static_cast<int>(i) * font.height;
        if (top >= inner.bottom) break;
        const RECT item{inner.left, top, inner.right, top + font.height};
        const bool selected = static_cast<int>(i) == c.selection;
        if (selected) p.Fill(item, kSelection);
        p.Text(font, ToUtf8(c.items[i]), item.left + 2, top, selected ? kSelectedText : c.enabled ? kText : kGrayText);
        if (selected && c.focused) p.Focus(item);
    }
    // Focused with nothing selected: the focus mark goes on the first row.
    if (c.focused && c.selection < 0) p.Focus({inner.left, inner.top, inner.right, inner.top + font.height});
    p.Unclip();
}

void DrawScrollBar(Painter& p, const ControlState& c, const RECT& r) {
    const bool vertical = (c.style & SBS_VERT) != 0;
    const int length = vertical ? r.bottom - r.top : r.right - r.left;
    const int thickness = vertical ? r.right - r.left : r.bottom - r.top;
    // Arrow buttons are square at the bar's thickness, or half the length when that is shorter.
    // For example, a vertical bar 16 wide and 100 tall has 16-pixel buttons and a 68-pixel track.
    const int arrow = std::min(thickness, length / 2);
    // Active means enabled with a non-empty range. An inactive bar gets gray glyphs over a
    // highlight copy and no thumb, which also keeps span above 0 below.
    const bool active = c.enabled && c.scrollMax > c.scrollMin;
    const Colour glyph = active ? kText : kGrayText;
    auto part = [&](int from, int to) {
        return vertical ? RECT{r.left, r.top + from, r.right, r.top + to} : RECT{r.left + from, r.top, r.left + to, r.bottom};
    };
    auto arrowButton = [&](const RECT& b, Painter::Direction d) {
        p.Button(b);
        // The glyph size is a quarter of the button's smaller side, and at least 2.
        const int size = std::max(2, std::min(b.right - b.left, b.bottom - b.top) / 4);
        const int cx = (b.left + b.right) / 2, cy = (b.top + b.bottom) / 2;
        if (!active) p.Arrow(cx + 1, cy + 1, d, size, kHighlight);
        p.Arrow(cx, cy, d, size, glyph);
    };
    arrowButton(part(0, arrow), vertical ? Painter::Direction::Up : Painter::Direction::Left);
    arrowButton(part(length - arrow, length), vertical ? Painter::Direction::Down : Painter::Direction::Right);
    const int track = length - 2 * arrow;
    if (track <= 0) return;
    p.Dither(part(arrow, length - arrow));
    if (!active) return;
    // The thumb is as long as an arrow button but at least 8, and never longer than the track.
    const int thumb = std::min(track, std::max(8, arrow));
    if (thumb >= track) return;  // no room for a thumb
    // In 64 bits: a range may span the whole of int.
    const long long span = static_cast<long long>(c.scrollMax) - c.scrollMin;
    const long long pos = static_cast<long long>(std::clamp(c.scrollPos, c.scrollMin, c.scrollMax)) - c.scrollMin;
    // Scales pos over span into track - thumb, rounded. For example, range 0..100, pos 50, track
    // 68, thumb 16: (50 * 52 + 50) / 100 = 26, so the thumb starts at 16 + 26 = 42.
    const int at = arrow + static_cast<int>((pos * (track - thumb) + span / 2) / span);
    const RECT thumbRect = part(at, at + thumb);
    p.Button(thumbRect);
    if (c.focused) p.Focus(Inset(thumbRect, 3));
}

void DrawIcon(Painter& p, const DialogState& dialog, const ControlState& c, const RECT& r) {
    cairo_t* cr = p.context();
    // The module's own icon comes first, then a drawn system icon for the id, and otherwise a
    // frame. The loaded surface is destroyed after painting.
    if (cairo_surface_t* icon = LoadModuleIcon(dialog.instance, c.iconId)) {
        cairo_save(cr);
        cairo_set_source_surface(cr, icon, r.left, r.top);
        cairo_paint(cr);
        cairo_restore(cr);
        cairo_surface_destroy(icon);
        return;
    }
    if (DrawSystemIcon(cr, c.iconId, r.left, r.top)) return;
    // An icon that cannot be found: its place, framed.
    p.Frame(r, kShadow);
}

void DrawCaption(Painter& p, const DialogState& dialog, const DialogPictureLayout& layout) {
    // The bar comes from LayOutDialogPicture and exists only for dialogs with a full WS_CAPTION.
    const RECT& bar = layout.caption;
    p.Fill(bar, kCaption);
    const Font& bold = FontOf(dialog.pointSize, true);
    int textRight = bar.right - 2;
    if (dialog.style & WS_SYSMENU) {
        // The close box: a small button with a cross.
        const int h = bar.bottom - bar.top - 4, w = h + 2;
        const RECT box{bar.right - 2 - w, bar.top + 2, bar.right - 2, bar.top + 2 + h};
        p.Button(box);
        const int cx = (box.left + box.right) / 2 - 1, cy = (box.top + box.bottom) / 2 - 1;
        for (int i = -3; i <= 3; ++i) {
            p.Fill(cx + i, cy + i, 2, 1, kText);
            p.Fill(cx + i, cy - i, 2, 1, kText);
        }
        textRight = box.left - 2;
    }
    p.Clip({bar.left, bar.top, textRight, bar.bottom});
    // The bold font is centred vertically in the bar, 3 pixels from its left end, and clipped
    // before the close box.
    p.Text(bold, ToUtf8(dialog.caption), bar.left + 3, bar.top + (bar.bottom - bar.top - bold.height) / 2, kCaptionText);
    p.Unclip();
}

// With DrawLock() held.
cairo_surface_t* Render(const DialogState& dialog, const DialogPictureLayout& layout) {
    // The caller owns the returned surface and must destroy it.
    cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_RGB24, layout.width, layout.height);
    cairo_t* cr = cairo_create(surface);
    cairo_set_antialias(cr, CAIRO_ANTIALIAS_NONE);  // shapes on whole pixels; text keeps its own
    Painter p(cr);
    const RECT whole{0, 0, layout.width, layout.height};
    p.Fill(whole, kFace);
    // client.x equals the border width, so the frame is drawn only when the layout gave the dialog
    // a border.
    if (layout.client.x > 0) {
        // The dialog frame: a raised window edge over the face colour.
        p.Edge(whole, kLight, kDarkShadow, kHighlight, kShadow);
    }
    if (layout.caption.bottom > layout.caption.top) DrawCaption(p, dialog, layout);

    const Font& font = FontOf(dialog.pointSize, false);
    const int defaultLook = DefaultLookId(dialog);
    const RECT client{layout.client.x, layout.client.y, layout.client.x + layout.clientWidth,
                      layout.client.y + layout.clientHeight};
    // Clipped to the client area, so no control paints over the frame or caption.
    p.Clip(client);
    // The template's first control lies on top of the others (the z-order is the
    // template's order), so where controls overlap the last one is painted first.
    for (auto it = dialog.controls.rbegin(); it != dialog.controls.rend(); ++it) {
        const ControlState& c = *it;
        if (!c.visible) continue;
        const RECT r = ControlPictureRect(layout, c);
        // Reset for every control, because the icon case turns antialiasing back on for its
        // curves.
        cairo_set_antialias(cr, CAIRO_ANTIALIAS_NONE);
        switch (c.kind) {
            case ControlKind::PushButton:
            case ControlKind::DefaultPushButton: DrawPushButton(p, font, c, r, c.id == defaultLook); break;
            case ControlKind::CheckBox:
            case ControlKind::RadioButton: DrawCheckOrRadio(p, font, c, r); break;
            case ControlKind::GroupBox: DrawGroupBox(p, font, c, r); break;
            case ControlKind::Text: DrawStatic(p, font, c, r); break;
            case ControlKind::Icon:
                cairo_set_antialias(cr, CAIRO_ANTIALIAS_DEFAULT);
                DrawIcon(p, dialog, c, r);
                break;
            case ControlKind::Edit: DrawEdit(p, font, c, r); break;
            case ControlKind::ComboBox: DrawCombo(p, font, c, r); break;
            case ControlKind::ListBox: DrawList(p, font, c, r); break;
            case ControlKind::ScrollBar: DrawScrollBar(p, c, r); break;
            case ControlKind::Other: p.Frame(r, kShadow); break;  // a class we cannot draw: its place
        }
    }
    p.Unclip();
    cairo_destroy(cr);
    cairo_surface_flush(surface);
    return surface;
}

}  // namespace

// Dialog units are baseX / 4 pixels across and baseY / 8 down. For example, with baseX 7 and baseY
// 13, a 200 x 100 unit dialog has a 350 x 163 pixel client area.
DialogPictureLayout LayOutDialogPicture(const DialogState& dialog) {
    DialogPictureLayout layout;
    {
        // DrawLock is held only for the font lookup, which may build and cache the font.
        std::lock_guard lock(DrawLock());
        const Font& font = FontOf(dialog.pointSize, false);
        layout.baseX = font.baseX;
        layout.baseY = font.height;
    }
    layout.clientWidth = MulDiv(dialog.rect.right - dialog.rect.left, layout.baseX, 4);
    layout.clientHeight = MulDiv(dialog.rect.bottom - dialog.rect.top, layout.baseY, 8);
    const bool frame = (dialog.style & (DS_MODALFRAME | WS_DLGFRAME | WS_BORDER)) != 0;
    // Both of WS_CAPTION's bits must be set. A caption also gives the dialog the 3-pixel border.
    const bool caption = (dialog.style & WS_CAPTION) == WS_CAPTION;
    const int border = frame || caption ? kFrame : 0;
    const int captionHeight = caption ? kCaptionHeight : 0;
    layout.client = {border, border + captionHeight};
    layout.width = layout.clientWidth + 2 * border;
    layout.height = layout.clientHeight + 2 * border + captionHeight;
    // The bar ends one row above the client area.
    if (caption) layout.caption = {border, border, layout.width - border, border + captionHeight - 1};
    return layout;
}

RECT DialogUnitsToPicture(const DialogPictureLayout& layout, const RECT& units) {
    // Width and height are converted on their own rather than by converting right and bottom, so
    // rounding never makes a control's size depend on its position.
    const int left = layout.client.x + MulDiv(units.left, layout.baseX, 4);
    const int top = layout.client.y + MulDiv(units.top, layout.baseY, 8);
    return {left, top, left + MulDiv(units.right - units.left, layout.baseX, 4),
            top + MulDiv(units.bottom - units.top, layout.baseY, 8)};
}

RECT ControlPictureRect(const DialogPictureLayout& layout, const ControlState& control) {
    RECT r = DialogUnitsToPicture(layout, control.rect);
    // Drop-down combos show only their closed field, one line plus 8 pixels at most; for example,
    // baseY 13 gives 21.
    if (control.kind == ControlKind::ComboBox && (control.style & 0x3u) != CBS_SIMPLE)
        r.bottom = std::min<LONG>(r.bottom, r.top + layout.baseY + 8);  // the closed field
    if (control.kind == ControlKind::Icon) {
        // Icons are always 32 x 32, whatever size the template gives them.
        r.right = r.left + kIconSize;
        r.bottom = r.top + kIconSize;
    }
    return r;
}

bool SaveDialogPicture(const DialogState& dialog, const std::string& path, std::string* error) {
    // Stores the message when error is non-null and yields false.
    auto fail = [&](std::string why) {
        if (error) *error = std::move(why);
        return false;
    };
    if (dialog.window == nullptr) return fail("no dialog to draw");
    const DialogPictureLayout layout = LayOutDialogPicture(dialog);
    // Pictures must be 1 to 16384 pixels on each side.
    if (layout.clientWidth < 0 || layout.clientHeight < 0 || layout.width <= 0 || layout.height <= 0 ||
        layout.width > 16384 || layout.height > 16384)
        return fail("the dialog's size cannot be drawn (" + std::to_string(layout.width) + "x" +
                    std::to_string(layout.height) + " pixels)");
    std::string why;
    {
        // The lock is held through both rendering and writing, since the surface is drawn with the
        // shared fonts.
        std::lock_guard lock(DrawLock());
        cairo_surface_t* surface = Render(dialog, layout);
        cairo_surface_flush(surface);
        pngfile::Rows rows;
        rows.width = static_cast<uint32_t>(layout.width);
        rows.height = static_cast<uint32_t>(layout.height);
        rows.top = cairo_image_surface_get_data(surface);
        rows.stride = static_cast<size_t>(cairo_image_surface_get_stride(surface));
        rows.pixels = pngfile::Pixels::Xrgb32;
        // Written beside the path and renamed over it on success: a failure leaves an
        // existing file as it was, and nothing is removed that this call did not make.
        why = pngfile::Write(path, rows);
        // Freed whether or not the write succeeded.
        cairo_surface_destroy(surface);
    }
    if (why.empty()) return true;
    return fail(std::move(why));
}

DialogImage DrawDialogImage(const DialogState& dialog) {
    DialogImage image;
    // No window, or a size outside 1..16384, gives a default-constructed image.
    if (dialog.window == nullptr) return image;
    const DialogPictureLayout layout = LayOutDialogPicture(dialog);
    if (layout.clientWidth < 0 || layout.clientHeight < 0 || layout.width <= 0 || layout.height <= 0 ||
        layout.width > 16384 || layout.height > 16384)
        return image;
    std::lock_guard lock(DrawLock());
    cairo_surface_t* surface = Render(dialog, layout);
    const unsigned char* data = cairo_image_surface_get_data(surface);
    const int stride = cairo_image_surface_get_stride(surface);
    image.width = layout.width;
    image.height = layout.height;
    image.pixels.resize(size_t(layout.width) * size_t(layout.height));
    // Copied row by row, dropping the surface's stride padding.
    for (int y = 0; y < layout.height; ++y)
        std::memcpy(&image.pixels[size_t(y) * size_t(layout.width)], data + size_t(y) * size_t(stride),
                    size_t(layout.width) * 4);
    // The top byte of an RGB24 pixel is unused, so it is cleared to leave plain 0x00RRGGBB values.
    for (uint32_t& pixel : image.pixels) pixel &= 0x00FFFFFFu;
    cairo_surface_destroy(surface);
    return image;
}

// ---- the picture front end ----

PictureFrontEnd::PictureFrontEnd(std::string path, std::shared_ptr<DialogFrontEnd> user)
    : path_(std::move(path)), user_(std::move(user)) {}

// Reads under mutex_, so it is safe to call while Shown is still saving on another thread.
bool PictureFrontEnd::Taken() const {
    std::lock_guard lock(mutex_);
    return taken_;
}

std::string PictureFrontEnd::Error() const {
    std::lock_guard lock(mutex_);
    return error_;
}

void PictureFrontEnd::Shown(const DialogState& dialog) {
    // shown_ is set under the lock before saving, so only the first Shown call saves a picture.
    // taken_ and error_ change only after that save finishes, and mutex_ is not held during the
    // save. Every call, the first included, is then passed to user_ if there is one.
    bool first = false;
    {
        std::lock_guard lock(mutex_);
        first = !shown_;
        shown_ = true;
    }
    if (first) {
        std::string error;
        const bool taken = SaveDialogPicture(dialog, path_, &error);
        std::lock_guard lock(mutex_);
        taken_ = taken;
        error_ = error;
    }
    if (user_) user_->Shown(dialog);
}

std::optional<UserInput> PictureFrontEnd::NextInput(const DialogState& dialog) {
    // Without a user front end there is no input, so nullopt.
    return user_ ? user_->NextInput(dialog) : std::nullopt;
}

void PictureFrontEnd::Applied(const DialogState& after, const UserInput& input, const InputOutcome& outcome) {
    // The picture is taken on the first Shown only; later changes are just passed on.
    if (user_) user_->Applied(after, input, outcome);
}

void PictureFrontEnd::Ended(const DialogState& last, INT_PTR result, const std::string& error) {
    if (user_) user_->Ended(last, result, error);
}

}  // namespace platform
