// PNG output of a captured frame.
#pragma once
#include <cstdint>
#include <filesystem>
#include <vector>

#include "pixfmt/pixfmt.h"

namespace vidcap {

// Writes a top-down RGB picture as an 8-bit RGB PNG ("-": to standard output). Throws Failure, naming a full disk
// as such; a file that could not be written whole is removed.
void WritePng(const std::filesystem::path& path, uint32_t width, uint32_t height,
              const std::vector<pixfmt::Rgb>& topDown);

// The same for a frame decoded a row at a time as the file is written; an invalid
// decoder is refused (Failure) before any file is made.
void WritePng(const std::filesystem::path& path, const pixfmt::RgbRowDecoder& frame);

}  // namespace vidcap
