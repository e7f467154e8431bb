/*
 * Maps capture format names to the codes the driver and kernel use, and codes to bitmap headers
 * and back. One table of names, codes and descriptions drives lookup, listing and help text. The
 * only chip-dependent rule is 16-bit RGB: chips from kNewerChipFamily on have rgb565, older ones
 * rgb555. Names typed by the user are matched without regard to case and checked against the chip
 * before a code is returned.
 */
#include "formats.h"

#include <cctype>

#include "cli.h"
#include "pixfmt/pixfmt.h"

namespace vidcap {

namespace {

// Listed in code order 0 through 8, as Formats promises its callers.
constexpr FormatInfo kFormats[] = {
    {"pal8", 0, "8-bit palettised (through the palette, see 'vidcap palette')"},
    {"rgb555", 1, "16-bit RGB 5-5-5 (graphics chips before 273)"},
    {"rgb24", 2, "24-bit RGB"},
    {"rgb32", 3, "32-bit RGB"},
    {"yuvp", 4, "YUV 4:2:2, Y0 V Y1 U order (FOURCC yuvp)"},
    {"yuvu", 5, "YUV 4:2:2, V Y0 U Y1 order (FOURCC yuvu)"},
    {"uyvy", 6, "YUV 4:2:2, U Y0 V Y1 order (FOURCC UYVY)"},
    {"yuy2", 7, "YUV 4:2:2, Y0 U Y1 V order (FOURCC YUY2)"},
    {"rgb565", 8, "16-bit RGB 5-6-5 (graphics chips 273 and later)"},
};

}  // namespace

// Returns the table itself; count receives its entry count, 9.
const FormatInfo* Formats(size_t* count) {
    *count = std::size(kFormats);
    return kFormats;
}

const FormatInfo* FormatByCode(uint32_t code) {
    for (const auto& format : kFormats)
        if (format.code == code) return &format;
    return nullptr;
}

std::string FormatLabel(uint32_t code) {
    const FormatInfo* info = FormatByCode(code);
    // A code outside the table, say 12, gives "code 12".
    return info ? std::string(info->name) : "code " + std::to_string(code);
}

// Chip 272 has rgb555 but not rgb565, chip 273 the reverse; a code outside the table is on no
// chip.
bool FormatOnChip(uint32_t code, uint32_t chip) {
    if (code == pixfmt::kFormatRgb555) return chip < kNewerChipFamily;
    if (code == pixfmt::kFormatRgb565) return chip >= kNewerChipFamily;
    return FormatByCode(code) != nullptr;
}

// For chip 273 this gives "pal8 rgb24 rgb32 yuvp yuvu uyvy yuy2 rgb565", in table order.
std::string FormatNameList(uint32_t chip) {
    std::string names;
    for (const auto& format : kFormats) {
        if (!FormatOnChip(format.code, chip)) continue;
        if (!names.empty()) names += ' ';
        names += format.name;
    }
    return names;
}

// "RGB24" matches rgb24. A known name on the wrong chip throws Failure naming the chip's own
// 16-bit layout, while an unknown name throws UsageError listing the chip's formats.
uint32_t FormatCodeForName(std::string_view name, uint32_t chip) {
    std::string lower(name);
    for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    for (const auto& format : kFormats) {
        if (format.name != lower) continue;
        if (format.code == pixfmt::kFormatRgb555 && chip >= kNewerChipFamily)
            throw Failure("rgb555 is not available on this graphics chip (" + std::to_string(chip) +
                          "): its 16-bit RGB is rgb565");
        if (format.code == pixfmt::kFormatRgb565 && chip < kNewerChipFamily)
            throw Failure("rgb565 is not available on this graphics chip (" + std::to_string(chip) +
                          "): its 16-bit RGB is rgb555");
        return format.code;
    }
    throw UsageError("unknown format '" + std::string(name) + "': the formats of this capture unit are " + FormatNameList(chip));
}

// mmioFOURCC puts the first character in the low byte; every code without a FOURCC, the RGB ones
// included, gives 0.
uint32_t FourccForCode(uint32_t code) {
    switch (code) {
        case pixfmt::kFormatYvyu: return mmioFOURCC('y', 'u', 'v', 'p');
        case pixfmt::kFormatVyuy: return mmioFOURCC('y', 'u', 'v', 'u');
        case pixfmt::kFormatUyvy: return mmioFOURCC('U', 'Y', 'V', 'Y');
        case pixfmt::kFormatYuy2: return mmioFOURCC('Y', 'U', 'Y', '2');
        default: return 0;
    }
}

// Bits per pixel and image size come from pixfmt; YUV codes put their FOURCC in biCompression, the
// rest BI_RGB. The height stays positive.
BITMAPINFOHEADER HeaderForCode(uint32_t code, uint32_t width, uint32_t height) {
    BITMAPINFOHEADER header{};
    header.biSize = sizeof(BITMAPINFOHEADER);
    header.biWidth = static_cast<LONG>(width);
    header.biHeight = static_cast<LONG>(height);
    header.biPlanes = 1;
    header.biBitCount = static_cast<WORD>(pixfmt::BitsPerPixel(code));
    header.biCompression = pixfmt::IsYuvFormat(code) ? FourccForCode(code) : BI_RGB;
    header.biSizeImage = pixfmt::ImageSize(code, width, height);
    return header;
}

// 16 bits with BI_RGB is ambiguous on its own, so the chip picks rgb555 below kNewerChipFamily and
// rgb565 from it on; other BI_RGB depths are refused.
std::optional<uint32_t> CodeForHeader(const BITMAPINFOHEADER& header, uint32_t chip) {
    if (header.biCompression == BI_RGB) {
        switch (header.biBitCount) {
            case 8: return pixfmt::kFormatPal8;
            case 16: return chip < kNewerChipFamily ? pixfmt::kFormatRgb555 : pixfmt::kFormatRgb565;
            case 24: return pixfmt::kFormatRgb24;
            case 32: return pixfmt::kFormatRgb32;
            default: return std::nullopt;
        }
    }
    // Any other compression is matched against the FOURCC of each code from kFormatYvyu through
    // kFormatYuy2.
    for (uint32_t code = pixfmt::kFormatYvyu; code <= pixfmt::kFormatYuy2; ++code)
        if (header.biCompression == FourccForCode(code)) return code;
    return std::nullopt;
}

std::string CompressionName(uint32_t compression) {
    if (compression == BI_RGB) return "RGB";
    std::string text;
    for (int i = 0; i < 4; ++i) {
        const char c = static_cast<char>((compression >> (8 * i)) & 0xFF);
        text += std::isprint(static_cast<unsigned char>(c)) ? c : '?';
    }
    return text;
}

std::string DescribeHeader(const BITMAPINFOHEADER& header) {
    return std::to_string(header.biWidth) + "x" + std::to_string(header.biHeight) + ", " +
           std::to_string(header.biBitCount) + " bits, " + CompressionName(header.biCompression) + ", " +
           std::to_string(header.biSizeImage) + " bytes per frame";
}

}  // namespace vidcap
