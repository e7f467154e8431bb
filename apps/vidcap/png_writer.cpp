#include "png_writer.h"

#include "cli.h"
#include "frontends/png/png_file.h"

namespace vidcap {

void WritePng(const std::filesystem::path& path, uint32_t width, uint32_t height,
              const std::vector<pixfmt::Rgb>& topDown) {
    static_assert(sizeof(pixfmt::Rgb) == 3, "rows of Rgb are packed RGB bytes");
    // The rows are read straight from the pixels: a picture must have exactly its own.
    if (uint64_t(width) * height != topDown.size())
        throw Failure(path.string() + ": cannot write a " + std::to_string(width) + "x" + std::to_string(height) +
                      " picture from " + std::to_string(topDown.size()) + " pixels");
    pngfile::Rows rows;
    rows.width = width;
    rows.height = height;
    rows.top = reinterpret_cast<const uint8_t*>(topDown.data());
    rows.stride = size_t(width) * 3;
    rows.pixels = pngfile::Pixels::Rgb;
    if (std::string why = pngfile::Write(path, rows); !why.empty()) throw Failure(why);
}

}  // namespace vidcap
