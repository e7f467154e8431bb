/*
 * Composes a picture of the whole desktop into one cairo RGB24 image surface that the Renderer
 * keeps between calls. Render fills the screen with the desktop colour. For each desktop window it
 * then paints a classic frame, caption bar and close box with cairo and copies the window's client
 * area from the composed screen's RGB bytes. Shown dialog images go on top last. Pixels are
 * written both by cairo and straight into the surface's memory, so each switch between the two is
 * bracketed by a flush and a mark_dirty. Pixel reads one pixel back, and SavePng writes the
 * surface out through pngfile.
 */
#include "desktop/picture.h"

#include <cairo.h>
#include <cairo-ft.h>
#include <ft2build.h>
#include FT_FREETYPE_H

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "platform/desktop.h"
#include "display/display_control.h"
#include "frontends/png/png_file.h"
#include "platform/machine.h"

namespace desktop {
namespace {

// Colours are 0xRRGGBB, the same layout as an RGB24 pixel with its unused top byte zero, so they
// can be stored straight into the surface or split by SetColour.
constexpr uint32_t kFace = 0xC0C0C0, kLight = 0xDFDFDF, kHighlight = 0xFFFFFF, kShadow = 0x808080,
                   kDarkShadow = 0x000000, kCaptionText = 0xFFFFFF, kText = 0x000000;

void SetColour(cairo_t* cr, uint32_t c) {
    // Each byte is scaled to cairo's 0..1 range; for example, 0x808080 gives 128/255, about 0.502,
    // per channel.
    cairo_set_source_rgb(cr, ((c >> 16) & 0xFF) / 255.0, ((c >> 8) & 0xFF) / 255.0, (c & 0xFF) / 255.0);
}

void Fill(cairo_t* cr, LONG x, LONG y, LONG w, LONG h, uint32_t c) {
    // Empty or negative sizes draw nothing, so Edge on a rectangle under 3 pixels wide simply
    // skips its inner lines.
    if (w <= 0 || h <= 0) return;
    SetColour(cr, c);
    cairo_rectangle(cr, x, y, w, h);
    cairo_fill(cr);
}

void FillRect(cairo_t* cr, const RECT& r, uint32_t c) { Fill(cr, r.left, r.top, r.right - r.left, r.bottom - r.top, c); }

// Two-pixel edge: outer top-left, outer bottom-right, inner top-left, inner bottom-right.
void Edge(cairo_t* cr, const RECT& r, uint32_t outerTl, uint32_t outerBr, uint32_t innerTl, uint32_t innerBr) {
    const LONG w = r.right - r.left, h = r.bottom - r.top;
    Fill(cr, r.left, r.top, w, 1, outerTl);
    Fill(cr, r.left, r.top, 1, h, outerTl);
    // The bottom and right lines come after the top and left ones, so the bottom-right colours win
    // at the top-right and bottom-left corners they share.
    Fill(cr, r.left, r.bottom - 1, w, 1, outerBr);
    Fill(cr, r.right - 1, r.top, 1, h, outerBr);
    Fill(cr, r.left + 1, r.top + 1, w - 2, 1, innerTl);
    Fill(cr, r.left + 1, r.top + 1, 1, h - 2, innerTl);
    Fill(cr, r.left + 1, r.bottom - 2, w - 2, 1, innerBr);
    Fill(cr, r.right - 2, r.top + 1, 1, h - 2, innerBr);
}

// The captions' bold face, read from the font file through FreeType as the dialog pictures
// read theirs (cairo's named faces would go through fontconfig, whose caches outlive the
// process's last use); a named face only when the file cannot be read.
cairo_font_face_t* CaptionFace() {
    // A function-local static initialised once, on the first call; every later call returns the
    // same face.
    static cairo_font_face_t* face = [] {
        FT_Library library = nullptr;
        FT_Face ft = nullptr;
        if (FT_Init_FreeType(&library) == 0 &&
            FT_New_Face(library, "/usr/share/fonts/truetype/dejavu/DejaVuSans-Bold.ttf", 0, &ft) == 0)
            return cairo_ft_font_face_create_for_ft_face(ft, 0);  // kept for the process's life
        // Also reached when FreeType itself fails to initialise.
        return cairo_toy_font_face_create("DejaVu Sans", CAIRO_FONT_SLANT_NORMAL, CAIRO_FONT_WEIGHT_BOLD);
    }();
    return face;
}

// The frame, caption bar and close box of a window: the dialog pictures' look.
void DrawFrame(cairo_t* cr, const platform::DesktopWindow& w, bool active) {
    // A window whose caption rectangle is empty or inverted gets no frame here, but Render still
    // copies its client pixels.
    if (w.captionRect.bottom <= w.captionRect.top) return;
    FillRect(cr, w.windowRect, kFace);
    Edge(cr, w.windowRect, kLight, kDarkShadow, kHighlight, kShadow);
    const RECT& bar = w.captionRect;
    // The bar colour follows the active flag that Render passes in.
    FillRect(cr, bar, active ? kActiveCaption : kInactiveCaption);
    // The caption text may run up to 2 pixels short of the bar's right end, or of the close box
    // when there is one.
    LONG textRight = bar.right - 2;
    if (w.closeBox.right > w.closeBox.left) {
        const RECT& box = w.closeBox;
        FillRect(cr, box, kFace);
        Edge(cr, box, kHighlight, kDarkShadow, kLight, kShadow);
        // The cross is centred one pixel up and left of the box's middle. Each of the 7 steps
        // draws a 2-pixel run on both diagonals, giving an X 8 pixels wide and 7 tall.
        const LONG cx = (box.left + box.right) / 2 - 1, cy = (box.top + box.bottom) / 2 - 1;
        for (int i = -3; i <= 3; ++i) {
            Fill(cr, cx + i, cy + i, 2, 1, kText);
            Fill(cr, cx + i, cy - i, 2, 1, kText);
        }
        textRight = box.left - 2;
    }
    cairo_save(cr);
    // The clip width is floored at 0, so a close box left of the bar's start gives an empty clip
    // rather than a negative rectangle.
    cairo_rectangle(cr, bar.left, bar.top, std::max<LONG>(0, textRight - bar.left), bar.bottom - bar.top);
    cairo_clip(cr);
    cairo_set_font_face(cr, CaptionFace());
    cairo_set_font_size(cr, 11);  // 8 points on a 96-dpi screen
    cairo_font_extents_t fe;
    cairo_font_extents(cr, &fe);
    SetColour(cr, kCaptionText);
    // Centres ascent plus descent in the bar. For example, a bar 18 tall with ascent 10.5 and
    // descent 2.5 puts the baseline at top + (18 - 13) / 2 + 10.5 = top + 13, which is then
    // rounded to a whole pixel row.
    const double baseline = bar.top + ((bar.bottom - bar.top) - (fe.ascent + fe.descent)) / 2 + fe.ascent;
    cairo_move_to(cr, bar.left + 3, std::round(baseline));
    cairo_show_text(cr, platform::ToUtf8(w.caption).c_str());
    cairo_restore(cr);
}

// Copies the composed screen's pixels inside `r` (clipped to the picture) into it.
void CopyScreen(uint8_t* data, int stride, int width, int height, const std::vector<uint8_t>& rgb, RECT r) {
    // Each edge is clamped into [0, width] or [0, height], so a window partly off screen copies
    // only its visible part, and one wholly off screen copies nothing.
    r.left = std::clamp<LONG>(r.left, 0, width);
    r.right = std::clamp<LONG>(r.right, 0, width);
    r.top = std::clamp<LONG>(r.top, 0, height);
    r.bottom = std::clamp<LONG>(r.bottom, 0, height);
    for (LONG y = r.top; y < r.bottom; ++y) {
        // rgb is packed 3 bytes per pixel, row after row with no padding, while the surface's rows
        // are stride bytes apart.
        const uint8_t* in = rgb.data() + (size_t(y) * size_t(width) + size_t(r.left)) * 3;
        auto* out = reinterpret_cast<uint32_t*>(data + size_t(y) * size_t(stride)) + r.left;
        for (LONG x = r.left; x < r.right; ++x, in += 3)
            *out++ = (uint32_t{in[0]} << 16) | (uint32_t{in[1]} << 8) | in[2];
    }
}

}  // namespace

Renderer::Renderer() = default;

Renderer::~Renderer() {
    if (surface_ != nullptr) cairo_surface_destroy(surface_);
}

// Both return null or 0 until the first Render has created a surface.
const uint8_t* Renderer::data() const { return surface_ ? cairo_image_surface_get_data(surface_) : nullptr; }
int Renderer::stride() const { return surface_ ? cairo_image_surface_get_stride(surface_) : 0; }

uint32_t Renderer::Pixel(int x, int y) const {
    // Points outside the last rendered size, or any point before a surface exists, read as 0.
    if (surface_ == nullptr || x < 0 || y < 0 || x >= width_ || y >= height_) return 0;
    // The top byte is unused in RGB24, so it is masked off.
    return reinterpret_cast<const uint32_t*>(data() + size_t(y) * size_t(stride()))[x] & 0x00FFFFFFu;
}

void Renderer::Render(const std::vector<ShownDialog>& dialogs) {
    const platform::DisplayMode mode = platform::CurrentDisplayMode();
    const int width = static_cast<int>(mode.width), height = static_cast<int>(mode.height);
    // The surface tracks the current display mode: it is recreated only when the size changes, and
    // renders at one size reuse it.
    if (surface_ == nullptr || width != width_ || height != height_) {
        if (surface_ != nullptr) cairo_surface_destroy(surface_);
        surface_ = cairo_image_surface_create(CAIRO_FORMAT_RGB24, width, height);
        width_ = width;
        height_ = height;
    }
    const std::vector<uint8_t> rgb = platform::ComposedScreenRgb();
    const std::vector<platform::DesktopWindow> windows = platform::DesktopWindows();
    uint8_t* bytes = cairo_image_surface_get_data(surface_);
    const int rowBytes = cairo_image_surface_get_stride(surface_);
    // When the composed screen holds fewer than width * height * 3 bytes, nothing is drawn and the
    // surface keeps its previous contents.
    if (bytes == nullptr || rgb.size() < size_t(width) * size_t(height) * 3) return;

    // Flushed so that any pending cairo drawing lands before the memory is written directly.
    cairo_surface_flush(surface_);
    for (int y = 0; y < height; ++y) {
        auto* row = reinterpret_cast<uint32_t*>(bytes + size_t(y) * size_t(rowBytes));
        std::fill(row, row + width, kDesktopColour);
    }
    cairo_t* cr = cairo_create(surface_);
    cairo_set_antialias(cr, CAIRO_ANTIALIAS_NONE);
    for (size_t i = 0; i < windows.size(); ++i) {
        const platform::DesktopWindow& w = windows[i];
        // Only the last window in the list is drawn active, and only when no dialog is shown.
        // Later windows paint over earlier ones.
        const bool active = i + 1 == windows.size() && dialogs.empty();
        // The background fill, or the previous window's client copy, is announced to cairo before
        // it draws. cairo's drawing is then flushed before CopyScreen writes again.
        cairo_surface_mark_dirty(surface_);
        DrawFrame(cr, w, active);
        cairo_surface_flush(surface_);
        CopyScreen(bytes, rowBytes, width, height, rgb, w.clientRect);
    }
    cairo_surface_mark_dirty(surface_);
    cairo_destroy(cr);
    cairo_surface_flush(surface_);
    // Dialog images go over every window, row by row, each pixel clipped to the screen, so a
    // dialog at negative coordinates shows only its on-screen part.
    for (const ShownDialog& d : dialogs) {
        for (int y = 0; y < d.image.height; ++y) {
            const int sy = d.at.y + y;
            if (sy < 0 || sy >= height) continue;
            auto* row = reinterpret_cast<uint32_t*>(bytes + size_t(sy) * size_t(rowBytes));
            for (int x = 0; x < d.image.width; ++x) {
                const int sx = d.at.x + x;
                if (sx >= 0 && sx < width) row[sx] = d.image.pixels[size_t(y) * size_t(d.image.width) + size_t(x)];
            }
        }
    }
    cairo_surface_mark_dirty(surface_);
}

// Fails with "nothing drawn" before the first Render. Otherwise pngfile::Write's message is empty
// on success and is handed to error on failure; error may be null.
bool Renderer::SavePng(const std::string& path, std::string* error) const {
    if (surface_ == nullptr) {
        if (error) *error = "nothing drawn";
        return false;
    }
    cairo_surface_flush(surface_);
    pngfile::Rows rows;
    rows.width = static_cast<uint32_t>(width_);
    rows.height = static_cast<uint32_t>(height_);
    rows.top = cairo_image_surface_get_data(surface_);
    rows.stride = static_cast<size_t>(cairo_image_surface_get_stride(surface_));
    rows.pixels = pngfile::Pixels::Xrgb32;
    std::string why = pngfile::Write(path, rows);
    if (why.empty()) return true;
    if (error) *error = std::move(why);
    return false;
}

}  // namespace desktop
