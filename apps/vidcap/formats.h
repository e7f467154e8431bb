// The capture formats by name, their format codes and their bitmap headers.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "win/vfw.h"

namespace vidcap {

// Graphics chips from this id on have the 5-6-5 layout for 16-bit RGB, older ones 5-5-5.
inline constexpr uint32_t kNewerChipFamily = 273;

struct FormatInfo {
    std::string_view name;         // as typed on the command line
    uint32_t code;                 // the driver's and kernel's format code
    std::string_view description;  // for help and info
};

// Every format in code order.
const FormatInfo* Formats(size_t* count);
const FormatInfo* FormatByCode(uint32_t code);

// The code of a format name for the given chip. Unknown names and the 16-bit layout the
// chip does not have are refused with a message.
uint32_t FormatCodeForName(std::string_view name, uint32_t chip);

// The name of a code, or "code N" for one without a name.
std::string FormatLabel(uint32_t code);
// Whether the capture unit on the given graphics chip has the format: every one but the
// 16-bit RGB layout of the other chip family.
bool FormatOnChip(uint32_t code, uint32_t chip);
// "pal8 rgb24 rgb32 ..." for messages: the formats of the given chip.
std::string FormatNameList(uint32_t chip);

// The header the driver announces for a code and size (rows padded to 4 bytes).
BITMAPINFOHEADER HeaderForCode(uint32_t code, uint32_t width, uint32_t height);

// The format code a header stands for on the given chip, or nothing for a header the
// capture unit does not deliver.
std::optional<uint32_t> CodeForHeader(const BITMAPINFOHEADER& header, uint32_t chip);

// The FOURCC of a YUV code (0 for the RGB codes).
uint32_t FourccForCode(uint32_t code);
// "UYVY" or "RGB".
std::string CompressionName(uint32_t compression);
// "320x240, 16 bits, UYVY, 153600 bytes per frame".
std::string DescribeHeader(const BITMAPINFOHEADER& header);

}  // namespace vidcap
