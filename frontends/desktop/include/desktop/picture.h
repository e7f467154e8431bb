// The desktop picture: the simulated screen as a person sees it, one renderer for the
// live window (live.h) and the screen picture (`vidcap overlay -o`).
//
// The screen the graphics controller composes (screen memory with the overlay keyed in)
// shows through the client areas of the top-level windows; around them the window
// manager draws each window's frame in the classic look (a raised 3-pixel edge, the
// caption bar with the window's text and its close box, platform/desktop.h gives the
// metrics), bottom window first, and the desktop colour everywhere else. Dialogs that a
// front end shows are drawn on top by the dialog picture renderer.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "frontends/dialog_picture.h"

typedef struct _cairo_surface cairo_surface_t;

namespace desktop {

inline constexpr uint32_t kDesktopColour = 0x008080;      // the classic teal, 0x00RRGGBB
inline constexpr uint32_t kActiveCaption = 0x000080;      // navy
inline constexpr uint32_t kInactiveCaption = 0x808080;    // grey

// A dialog drawn on the desktop: its picture and the picture's top-left corner.
struct ShownDialog {
    HWND window = nullptr;
    platform::DialogImage image;
    POINT at{};
};

class Renderer {
public:
    Renderer();
    ~Renderer();
    Renderer(const Renderer&) = delete;
    Renderer& operator=(const Renderer&) = delete;

    // Draws the screen as it is now (display mode, composed screen, windows), with the
    // dialogs on top in the given order.
    void Render(const std::vector<ShownDialog>& dialogs = {});

    int width() const { return width_; }
    int height() const { return height_; }
    // The picture: 0x00RRGGBB pixels, `stride` bytes a row.
    const uint8_t* data() const;
    int stride() const;
    uint32_t Pixel(int x, int y) const;
    cairo_surface_t* surface() const { return surface_; }

    // Writes the picture as an RGB PNG through a temporary file beside `path`, renamed
    // on success. False with the reason in *error.
    bool SavePng(const std::string& path, std::string* error) const;

private:
    cairo_surface_t* surface_ = nullptr;
    int width_ = 0, height_ = 0;
};

}  // namespace desktop
