/*
 * Writes PNG files through pngfile::Write, either from a finished top-down RGB pixel vector or
 * from a decoder that produces each row when the writer asks for it.
 */
#include "png_writer.h"

#include "cli.h"
#include "frontends/png/png_file.h"

namespace vidcap {

// Rows are passed as raw bytes, so each Rgb must be exactly three bytes with no padding.
static_assert(sizeof(pixfmt::Rgb) == 3, "rows of Rgb are packed RGB bytes");

// The product is taken in 64 bits so a large width and height cannot wrap; 320x240 needs exactly
// 76800 pixels.
void WritePng(const std::filesystem::path& path, uint32_t width, uint32_t height,
              const std::vector<pixfmt::Rgb>& topDown) {
    // The rows are read straight from the pixels: a picture must have exactly its own.
    if (uint64_t(width) * height != topDown.size())
        throw Failure(path.string() + ": cannot write a " + std::to_string(width) + "x" + std::to_string(height) +
                      " picture from " + std::to_string(topDown.size()) + " pixels");
    pngfile::Rows rows;
    rows.width = width;
    rows.height = height;
    rows.top = reinterpret_cast<const uint8_t*>(topDown.data());
    // Three bytes per pixel: a 320-wide picture has rows 960 bytes apart.
    rows.stride = size_t(width) * 3;
    rows.pixels = pngfile::Pixels::Rgb;
    if (std::string why = pngfile::Write(path, rows); !why.empty()) throw Failure(why);
}

void WritePng(const std::filesystem::path& path, const pixfmt::RgbRowDecoder& frame) {
    if (!frame.Valid()) throw Failure(path.string() + ": cannot write a picture from a frame that cannot be decoded");
    pngfile::Rows rows;
    rows.width = frame.width();
    rows.height = frame.height();
    // Rows are decoded one at a time into the writer's buffer, so no whole frame is held in
    // memory; frame must outlive the Write call.
    rows.make = [&frame](uint32_t y, uint8_t* rgb) { frame.Row(y, reinterpret_cast<pixfmt::Rgb*>(rgb)); };
    if (std::string why = pngfile::Write(path, rows); !why.empty()) throw Failure(why);
}

}  // namespace vidcap
