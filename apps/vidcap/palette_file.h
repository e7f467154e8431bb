// Palette files for 8-bit capture. Three text forms are read:
//  - plain: one colour per line as "R G B" (0..255 each); '#' starts a comment;
//  - JASC-PAL: "JASC-PAL", "0100", the number of colours, then "R G B" lines;
//  - GIMP palette: "GIMP Palette", optional "Name:"/"Columns:" lines and '#' comments,
//    then "R G B [name]" lines.
// A palette has 1 to 256 colours.
#pragma once
#include <filesystem>
#include <string>
#include <vector>

#include "pixfmt/pixfmt.h"

namespace vidcap {

inline constexpr size_t kMaxPaletteColours = 256;

// Throws Failure naming the file and line of what is wrong.
std::vector<pixfmt::Rgb> ReadPaletteFile(const std::filesystem::path& path);
std::vector<pixfmt::Rgb> ParsePalette(const std::string& text, const std::string& name);

}  // namespace vidcap
