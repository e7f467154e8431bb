// Fuzz target: what the PNG writer takes from a capture — the picture's width and height
// (from the driver's format) and its pixels. After each input the writer has either
// answered a failure and left no file, or written a PNG that reads back as the same
// picture; it never reads past the pixels it was given (the address sanitizer watches).
#include <fuzzer/FuzzedDataProvider.h>
#include <png.h>
#include <stdlib.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "cli.h"
#include "png_writer.h"
#include "finding.h"

namespace {

std::filesystem::path gDir;

// The file read back as packed RGB, or false when it is no PNG.
bool ReadBack(const std::filesystem::path& path, uint32_t& width, uint32_t& height, std::vector<uint8_t>& rgb) {
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_file(&image, path.c_str())) return false;
    image.format = PNG_FORMAT_RGB;
    width = image.width;
    height = image.height;
    rgb.resize(PNG_IMAGE_SIZE(image));
    const bool ok = png_image_finish_read(&image, nullptr, rgb.data(), 0, nullptr) != 0;
    png_image_free(&image);
    return ok;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    char pattern[] = "/tmp/png_fuzz.XXXXXX";
    if (!mkdtemp(pattern)) Finding("no temporary directory");
    gDir = pattern;
    std::atexit([] {
        std::error_code ec;
        std::filesystem::remove_all(gDir, ec);
    });
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzedDataProvider in(data, size);
    static const uint32_t kEdges[] = {0, 1, 2, 3, 255, 256, 65535, 65536, 1000001, 0x7FFFFFFF, 0x80000000, 0xFFFFFFFF};
    auto dimension = [&] {
        return in.ConsumeBool() ? kEdges[in.ConsumeIntegralInRange<size_t>(0, std::size(kEdges) - 1)]
                                : in.ConsumeIntegralInRange<uint32_t>(0, 80);
    };
    const uint32_t width = dimension();
    const uint32_t height = dimension();
    const uint64_t area = uint64_t(width) * height;
    constexpr uint64_t kMaxPixels = 1 << 16;

    // As many pixels as the picture has, or a few more or fewer, or any number.
    uint64_t count = area;
    switch (in.ConsumeIntegralInRange(0, 3)) {
    case 0: break;
    case 1: count = area + 1; break;
    case 2: count = area == 0 ? 0 : area - 1; break;
    default: count = in.ConsumeIntegralInRange<uint64_t>(0, 4096); break;
    }
    if (count > kMaxPixels) count = in.ConsumeIntegralInRange<uint64_t>(0, 4096);
    std::vector<pixfmt::Rgb> pixels(count);
    const std::vector<uint8_t> bytes = in.ConsumeRemainingBytes<uint8_t>();
    for (size_t i = 0; i < pixels.size() && !bytes.empty(); ++i) {
        pixels[i].r = bytes[(3 * i) % bytes.size()];
        pixels[i].g = bytes[(3 * i + 1) % bytes.size()];
        pixels[i].b = bytes[(3 * i + 2) % bytes.size()];
    }

    const std::filesystem::path path = gDir / "picture.png";
    bool written = true;
    try {
        vidcap::WritePng(path, width, height, pixels);
    } catch (const vidcap::Failure&) {
        written = false;
    }
    std::error_code ec;
    if (!written) {
        if (std::filesystem::exists(path, ec)) Finding("a failed write left its file behind");
        return 0;
    }
    const std::string what = std::to_string(width) + " x " + std::to_string(height) + " picture";
    if (count != area) Finding("a " + what + " was written from " + std::to_string(count) + " pixels");
    uint32_t readWidth = 0, readHeight = 0;
    std::vector<uint8_t> rgb;
    if (!ReadBack(path, readWidth, readHeight, rgb)) Finding("the " + what + " does not read back");
    if (readWidth != width || readHeight != height || rgb.size() != 3 * area ||
        (area != 0 && std::memcmp(rgb.data(), pixels.data(), rgb.size()) != 0))
        Finding("the " + what + " reads back as another picture");
    std::filesystem::remove(path, ec);
    return 0;
}
