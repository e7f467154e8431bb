// The project's one PNG writer: a captured frame, a dialog's picture and the screen are
// all written here, as 8-bit RGB PNG files.
#pragma once
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>

namespace pngfile {

enum class Pixels {
    Rgb,     // 3 bytes a pixel: red, green, blue
    Xrgb32,  // one native-endian 32-bit word a pixel, 0x??RRGGBB (an RGB24 drawing surface)
};

// A picture's rows as they lie in memory, top row first; or, when `make` is set, rows
// made one at a time as they are written (top, stride and pixels are then not used).
struct Rows {
    uint32_t width = 0;
    uint32_t height = 0;
    const uint8_t* top = nullptr;
    size_t stride = 0;  // bytes from the start of one row to the next
    Pixels pixels = Pixels::Rgb;
    // Fills `rgb` (width * 3 bytes: red, green, blue) with row y, counted from the top.
    std::function<void(uint32_t y, uint8_t* rgb)> make;
};

// Writes the picture to `path` ("-": standard output). A file is written beside the path
// and renamed over it once whole, so a failure leaves an existing file as it was. Answers
// an empty string, or what went wrong in one line that names the path (a full disk as
// such).
std::string Write(const std::filesystem::path& path, const Rows& rows);

}  // namespace pngfile
