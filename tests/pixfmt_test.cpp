// Tests of the capture unit's pattern generator and pixel formats.
#include "pixfmt/pixfmt.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <functional>
#include <thread>

using namespace pixfmt;

namespace {

constexpr uint32_t kAllFormats[] = {0, 1, 2, 3, 4, 5, 6, 7, 8};

PatternParams Params(uint32_t w, uint32_t h, uint32_t connector, PictureControls c = {}) {
    PatternParams p;
    p.width = w;
    p.height = h;
    p.connector = connector;
    p.controls = c;
    return p;
}

// Bytes actually carrying pixels in one row (the rest of the stride is padding).
size_t DataBytes(uint32_t code, uint32_t w) {
    // YUV formats store each pair of pixels in one 4-byte macropixel, so an odd width rounds up:
    // 161 pixels give 81 macropixels, 324 bytes, which is also the stride, so there is no padding.
    // The other formats round bits up to whole bytes: code 0 at 161 wide carries 161 bytes in a
    // 164-byte stride, leaving 3 padding bytes.
    if (IsYuvFormat(code)) return size_t((w + 1) / 2) * 4;
    return (size_t(w) * BitsPerPixel(code) + 7) / 8;
}

// Allocates exactly ImageSize bytes and expects RenderFrame to report all of them written. The
// buffer is returned even when that expectation fails, so the caller's comparison still shows what
// differs.
std::vector<uint8_t> Render(Renderer& r, const PatternParams& p, uint32_t code, uint64_t frame,
                            const uint8_t* table = nullptr) {
    std::vector<uint8_t> buf(ImageSize(code, p.width, p.height));
    EXPECT_EQ(r.RenderFrame(p, code, frame, table, buf.data(), buf.size()), buf.size());
    return buf;
}

// The returned picture is the pattern before any pixel encoding: width * height values in top-down
// row order, with pixel (x, y) at y * width + x, as the comparisons against ReferenceBarColour
// below index it.
std::vector<Rgb> Picture(const PatternParams& p, uint64_t frame) {
    Renderer r;
    std::vector<Rgb> out;
    r.RenderRgb(p, frame, out);
    EXPECT_EQ(out.size(), size_t(p.width) * p.height);
    return out;
}

// A small palette holding every colour of the composite pattern and its
// overlays, plus some others, and a translation table made by a plain
// nearest-colour search over it.
struct PaletteTable {
    // Sixteen colours. The first eight are the composite bars in order, matching the bars array in
    // CompositeBarsAreWhereReferenceSays, so a nearest search maps every bar onto itself and
    // palettised round trips can be exact.
    std::vector<Rgb> palette;
    std::vector<uint8_t> table;
};
PaletteTable MakePaletteTable() {
    PaletteTable t;
    t.palette = {{191, 191, 191}, {191, 191, 0}, {0, 191, 191}, {0, 191, 0},   {191, 0, 191},  {191, 0, 0},
                 {0, 0, 191},     {0, 0, 0},     {255, 255, 255}, {255, 0, 0}, {0, 255, 0},    {0, 0, 255},
                 {128, 128, 128}, {64, 64, 64},  {255, 128, 0},   {96, 0, 160}};
    // The table is indexed by a 15-bit colour with red in bits 10 to 14, green in 5 to 9 and blue
    // in 0 to 4, which is the RGB555 value; ByteLayoutOfEachFormat relies on this when it sets
    // table[0x5C00] for the red bar.
    t.table.resize(kTranslationTableSize);
    for (uint32_t i = 0; i < kTranslationTableSize; ++i) {
        // Widens a 5-bit level to 8 bits by repeating its top bits in the low ones, so the full
        // range is reached: 31 gives 248 | 7 = 255, 23 gives 184 | 5 = 189, and 0 stays 0.
        auto expand = [](uint32_t v5) { return int((v5 << 3) | (v5 >> 2)); };
        const int r = expand((i >> 10) & 31), g = expand((i >> 5) & 31), b = expand(i & 31);
        // bestD starts at 2^30, far above the largest possible squared distance of 3 * 255^2 =
        // 195075, so the first entry always wins. The strict < below keeps the lowest index when
        // two entries tie.
        int best = 0, bestD = 1 << 30;
        for (size_t k = 0; k < t.palette.size(); ++k) {
            const int dr = r - t.palette[k].r, dg = g - t.palette[k].g, db = b - t.palette[k].b;
            const int d = dr * dr + dg * dg + db * db;
            if (d < bestD) {
                bestD = d;
                best = int(k);
            }
        }
        t.table[i] = uint8_t(best);
    }
    return t;
}

// Integer luma with weights 299/587/114 per thousand, the BT.601 luma weights. They sum to 1000,
// so any grey maps to itself: white gives 255 * 1000 / 1000 = 255.
int Luma(Rgb c) { return (299 * c.r + 587 * c.g + 114 * c.b) / 1000; }

}  // namespace

// ---------------------------------------------------------------------------
// Format facts
// ---------------------------------------------------------------------------
TEST(PixfmtFormats, BitsOrientationAndUnknownCodes) {
    struct Case {
        uint32_t code, bpp;
        bool bottomUp, yuv;
    };
    // Codes 0 to 3 and 8 are RGB formats stored bottom-up; codes 4 to 7 are 16-bit YUV formats
    // stored top-down.
    const Case cases[] = {{0, 8, true, false},  {1, 16, true, false}, {2, 24, true, false},
                          {3, 32, true, false}, {4, 16, false, true}, {5, 16, false, true},
                          {6, 16, false, true}, {7, 16, false, true}, {8, 16, true, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.code);
        EXPECT_TRUE(IsKnownFormat(c.code));
        EXPECT_EQ(BitsPerPixel(c.code), c.bpp);
        EXPECT_EQ(IsBottomUp(c.code), c.bottomUp);
        EXPECT_EQ(IsYuvFormat(c.code), c.yuv);
    }
    // Unknown codes report zero sizes and false flags rather than failing, so a caller's size
    // arithmetic comes out as an empty image.
    for (uint32_t code : {9u, 10u, 0xFFFFFFFFu}) {
        EXPECT_FALSE(IsKnownFormat(code));
        EXPECT_EQ(BitsPerPixel(code), 0u);
        EXPECT_EQ(RowStride(code, 640), 0u);
        EXPECT_EQ(ImageSize(code, 640, 480), 0u);
        EXPECT_FALSE(IsBottomUp(code));
    }
}

TEST(PixfmtFormats, StridesArePaddedToFourBytes) {
    struct Case {
        uint32_t code, width, stride;
    };
    // Every stride is the row's data rounded up to a multiple of four: code 2 at 161 wide has 483
    // bytes, giving 484; code 5 at 3 wide needs two macropixels, giving 8; code 0 at 160 wide is
    // already aligned and stays 160.
    const Case cases[] = {{0, 161, 164}, {0, 1, 4},     {0, 160, 160}, {1, 161, 324}, {1, 1, 4},
                          {2, 161, 484}, {2, 1, 4},     {2, 2, 8},     {2, 160, 480}, {3, 161, 644},
                          {3, 1, 4},     {4, 161, 324}, {5, 3, 8},     {6, 2, 4},     {7, 161, 324},
                          {7, 640, 1280}, {8, 161, 324}, {8, 3, 8}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "code " << c.code << " width " << c.width);
        EXPECT_EQ(RowStride(c.code, c.width), c.stride);
        EXPECT_EQ(ImageSize(c.code, c.width, 121), c.stride * 121);
    }
    // 640 pixels * 4 bytes * 480 rows = 1228800.
    EXPECT_EQ(ImageSize(3, 640, 480), 1228800u);
    EXPECT_EQ(ImageSize(2, 161, 0), 0u);
}

// ---------------------------------------------------------------------------
// Writing into caller buffers
// ---------------------------------------------------------------------------
TEST(PixfmtRender, WritesExactlyImageSizeAndNeverPastShortBuffers) {
    // Bytes of 0xAA placed after the image, which any write past the reported size would change.
    constexpr size_t kGuard = 64;
    const PaletteTable pt = MakePaletteTable();
    // The odd width 161 gives row padding in the 8-, 24- and 32-bit formats and half a macropixel
    // in the YUV formats. The height changes with it.
    for (uint32_t w : {160u, 161u}) {
        const uint32_t h = w == 160 ? 120 : 121;
        PictureControls c;
        // hfilter 7 is the widest horizontal filter that ClampControls allows, so edge pixels read
        // the furthest neighbours.
        c.hfilter = 7;
        c.vfilter = 1;
        const PatternParams p = Params(w, h, kConnectorComposite, c);
        for (uint32_t code : kAllFormats) {
            // A cache of 0 entries and one of 4 entries exercise both the uncached and the cached
            // paths through Renderer.
            for (size_t cacheSize : {size_t(0), size_t(4)}) {
                SCOPED_TRACE(testing::Message() << "code " << code << " width " << w << " cache " << cacheSize);
                Renderer r(cacheSize);
                const size_t size = ImageSize(code, w, h);
                const uint32_t stride = RowStride(code, w);
                std::vector<uint8_t> full(size + kGuard, 0xAA);
                // Offered more room than the image needs, RenderFrame returns ImageSize and not
                // the buffer length.
                ASSERT_EQ(r.RenderFrame(p, code, 77, pt.table.data(), full.data(), full.size()), size);
                for (size_t i = size; i < full.size(); ++i) ASSERT_EQ(full[i], 0xAA) << "guard byte " << i;
                for (uint32_t row = 0; row < h; ++row) {
                    // Padding between DataBytes and the stride must be written as zeros, not left
                    // as it was. For code 0 at 161 wide that means bytes 161 to 163 of each row.
                    for (size_t i = DataBytes(code, w); i < stride; ++i)
                        ASSERT_EQ(full[size_t(row) * stride + i], 0) << "padding of row " << row;
                }

                // The short lengths cover the middle of the frame, one row plus a byte, a single
                // byte, and one byte short of the whole frame. Each must return len, match the
                // full render byte for byte, and leave every byte after len untouched.
                for (size_t len : {size / 2 + 3, size_t(stride) + 1, size_t(1), size - 1}) {
                    std::vector<uint8_t> part(size + kGuard, 0xAA);
                    ASSERT_EQ(r.RenderFrame(p, code, 77, pt.table.data(), part.data(), len), len);
                    ASSERT_TRUE(std::equal(part.begin(), part.begin() + long(len), full.begin())) << "len " << len;
                    for (size_t i = len; i < part.size(); ++i) ASSERT_EQ(part[i], 0xAA) << "len " << len << " byte " << i;
                }
            }
        }
    }
}

// A renderer that forgets the moving parts it kept (between fuzz inputs) renders the next
// frames as a fresh one does, in every format.
TEST(PixfmtRender, ForgettingKeptPicturesChangesNoFrame) {
    const PaletteTable pt = MakePaletteTable();
    const PatternParams p = Params(96, 72, kConnectorComposite, PictureControls{});
    for (uint32_t code : kAllFormats) {
        SCOPED_TRACE(testing::Message() << "code " << code);
        const size_t size = ImageSize(code, 96, 72);
        // used renders some frames and then calls Forget; fresh never renders until the
        // comparison. Any state that survives Forget would show up as a difference.
        Renderer used, fresh;
        std::vector<uint8_t> a(size), b(size);
        // Frames 0 to 2 fill whatever the renderer keeps between calls.
        for (uint64_t frame = 0; frame < 3; ++frame) used.RenderFrame(p, code, frame, pt.table.data(), a.data(), size);
        used.Forget();
        // Jumping to frames 40 to 42 moves the box and the counter away from where frames 0 to 2
        // left them.
        for (uint64_t frame = 40; frame < 43; ++frame) {
            ASSERT_EQ(used.RenderFrame(p, code, frame, pt.table.data(), a.data(), size), size);
            ASSERT_EQ(fresh.RenderFrame(p, code, frame, pt.table.data(), b.data(), size), size);
            ASSERT_EQ(a, b) << "frame " << frame;
        }
    }
}

TEST(PixfmtRender, RefusesWhatItCannotRender) {
    std::vector<uint8_t> buf(1024, 0xAA);
    Renderer r;
    // In turn: unknown format 9, zero width, zero height, a width past kMaxDimension, a
    // zero-length buffer and a null buffer. Each returns 0, and the loop below confirms that none
    // of them wrote a byte.
    EXPECT_EQ(r.RenderFrame(Params(16, 16, 1), 9, 0, nullptr, buf.data(), buf.size()), 0u);
    EXPECT_EQ(r.RenderFrame(Params(0, 16, 1), 3, 0, nullptr, buf.data(), buf.size()), 0u);
    EXPECT_EQ(r.RenderFrame(Params(16, 0, 1), 3, 0, nullptr, buf.data(), buf.size()), 0u);
    EXPECT_EQ(r.RenderFrame(Params(kMaxDimension + 1, 1, 1), 0, 0, nullptr, buf.data(), buf.size()), 0u);
    EXPECT_EQ(r.RenderFrame(Params(16, 16, 1), 3, 0, nullptr, buf.data(), 0), 0u);
    EXPECT_EQ(r.RenderFrame(Params(16, 16, 1), 3, 0, nullptr, nullptr, 1024), 0u);
    for (uint8_t v : buf) ASSERT_EQ(v, 0xAA);

    // Palettised without a table: index 0 everywhere, full size reported.
    std::vector<Rgb> none;
    // A 16x16 palettised frame is 256 bytes, since a stride of 16 is already a multiple of four.
    // With no translation table every index is 0, and byte 256 stays untouched.
    ASSERT_EQ(r.RenderFrame(Params(16, 16, 1), 0, 0, nullptr, buf.data(), buf.size()), 256u);
    for (size_t i = 0; i < 256; ++i) ASSERT_EQ(buf[i], 0) << i;
    EXPECT_EQ(buf[256], 0xAA);
    // The output vector is empty before the call, so this only shows that a zero-width request
    // appends nothing.
    r.RenderRgb(Params(0, 5, 1), 0, none);
    EXPECT_TRUE(none.empty());
}

// ---------------------------------------------------------------------------
// Encoding and decoding
// ---------------------------------------------------------------------------
TEST(PixfmtCodec, RoundTripStaysWithinQuantisation) {
    struct Case {
        uint32_t code;
        std::array<int, 3> tolerance;  // r, g, b
    };
    // Palettised is exact because the palette holds every colour of the
    // composite pattern; 5/6-bit fields lose the low bits; YUV loses a little
    // to studio-range rounding.
    const Case cases[] = {{0, {0, 0, 0}}, {1, {7, 7, 7}}, {2, {0, 0, 0}}, {3, {0, 0, 0}}, {4, {2, 2, 2}},
                          {5, {2, 2, 2}}, {6, {2, 2, 2}}, {7, {2, 2, 2}}, {8, {7, 3, 7}}};
    const PaletteTable pt = MakePaletteTable();
    // The S-Video picture adds a grey ramp and a hue sweep. It is checked only in the RGB formats:
    // the skip below excludes code 0 and YUV for it.
    for (uint32_t connector : {kConnectorComposite, kConnectorSVideo}) {
        const PatternParams p = Params(160, 120, connector);
        const std::vector<Rgb> ref = Picture(p, 0x5A5A);
        for (const Case& c : cases) {
            // The palette only covers the composite colours; the S-Video hue
            // sweep changes chroma within a macropixel, so YUV is checked on
            // the bars only.
            if (connector == kConnectorSVideo && (c.code == 0 || IsYuvFormat(c.code))) continue;
            SCOPED_TRACE(testing::Message() << "code " << c.code << " connector " << connector);
            Renderer r;
            const std::vector<uint8_t> img = Render(r, p, c.code, 0x5A5A, pt.table.data());
            std::vector<Rgb> back;
            // The translation table and the palette come from the same MakePaletteTable result, so
            // each index decodes back to the colour it was chosen for.
            ASSERT_TRUE(DecodeToRgb(c.code, 160, 120, img.data(), img.size(), pt.palette.data(), pt.palette.size(), back));
            ASSERT_EQ(back.size(), ref.size());
            // Largest absolute error per channel over the whole picture; only the maximum is
            // compared with the tolerance.
            std::array<int, 3> worst{};
            for (size_t i = 0; i < ref.size(); ++i) {
                worst[0] = std::max(worst[0], std::abs(back[i].r - ref[i].r));
                worst[1] = std::max(worst[1], std::abs(back[i].g - ref[i].g));
                worst[2] = std::max(worst[2], std::abs(back[i].b - ref[i].b));
            }
            for (int ch = 0; ch < 3; ++ch) EXPECT_LE(worst[ch], c.tolerance[ch]) << "channel " << ch;
        }
    }
}

TEST(PixfmtCodec, YuvOfSmoothPicturesStaysClose) {
    // Grey ramp plus hue sweep: chroma is shared by pixel pairs, so allow for
    // the colour step between neighbours.
    const PatternParams p = Params(320, 240, kConnectorSVideo);
    // On S-Video the top half (y < 120) is the grey ramp and the bottom half the hue sweep, which
    // the two worst-case values below separate.
    const std::vector<Rgb> ref = Picture(p, 3);
    for (uint32_t code : {4u, 5u, 6u, 7u}) {
        SCOPED_TRACE(code);
        Renderer r;
        const std::vector<uint8_t> img = Render(r, p, code, 3);
        std::vector<Rgb> back;
        ASSERT_TRUE(DecodeToRgb(code, 320, 240, img.data(), img.size(), nullptr, 0, back));
        int worstGrey = 0, worstColour = 0;
        for (uint32_t y = 0; y < 240; ++y) {
            for (uint32_t x = 0; x < 320; ++x) {
                // Points outside the static area are left out, so only the ramp and the sweep are
                // measured.
                if (!IsStaticPoint(x, y, 320, 240)) continue;
                const size_t i = size_t(y) * 320 + x;
                const int d = std::max({std::abs(back[i].r - ref[i].r), std::abs(back[i].g - ref[i].g),
                                        std::abs(back[i].b - ref[i].b)});
                (y < 120 ? worstGrey : worstColour) = std::max(y < 120 ? worstGrey : worstColour, d);
            }
        }
        // Grey carries no chroma, so sharing chroma between pixels costs nothing there and only
        // rounding remains. The sweep changes hue between neighbours, which two pixels sharing one
        // chroma sample cannot follow exactly, hence 10.
        EXPECT_LE(worstGrey, 1);
        EXPECT_LE(worstColour, 10);
    }
}

// Bytes of one pixel (a macropixel for YUV) of a red and a blue bar.
TEST(PixfmtCodec, ByteLayoutOfEachFormat) {
    // 75% red is (191,0,0): RGB555 0x5C00, RGB565 0xB800, Y 65 U 100 V 212.
    // 75% blue is (0,0,191): RGB555/565 0x0017, Y 35 U 212 V 114.
    struct Case {
        uint32_t code;
        std::vector<int> red, blue;
    };
    const Case cases[] = {
        {0, {7}, {11}},
        {1, {0x00, 0x5C}, {0x17, 0x00}},
        {2, {0, 0, 191}, {191, 0, 0}},
        {3, {0, 0, 191, 255}, {191, 0, 0, 255}},  // the fourth byte opaque, for readers that take it as alpha
        {4, {65, 212, 65, 100}, {35, 114, 35, 212}},  // Y0 V Y1 U
        {5, {212, 65, 100, 65}, {114, 35, 212, 35}},  // V Y0 U Y1
        {6, {100, 65, 212, 65}, {212, 35, 114, 35}},  // U Y0 V Y1
        {7, {65, 100, 65, 212}, {35, 212, 35, 114}},  // Y0 U Y1 V
        {8, {0x00, 0xB8}, {0x17, 0x00}},
    };
    // Only the RGB555 values of the red bar (191 >> 3 = 23, 23 << 10 = 0x5C00) and the blue bar
    // (0x0017) get indices 7 and 11. Every other colour maps to 0, so a wrong index points
    // straight at a wrong colour.
    std::vector<uint8_t> table(kTranslationTableSize, 0);
    table[0x5C00] = 7;  // red
    table[0x0017] = 11;  // blue
    const PatternParams p = Params(160, 120, kConnectorComposite);
    // At 160 wide each of the 8 bars is 20 pixels, so x = 100 falls in bar 5 (red) and x = 120 in
    // bar 6 (blue). The two ASSERTs confirm this before any bytes are read.
    const uint32_t y = 60, redX = 100, blueX = 120;  // bars are 20 pixels wide
    ASSERT_EQ(ReferenceBarColour(kConnectorComposite, redX, y, 160, 120), (Rgb{191, 0, 0}));
    ASSERT_EQ(ReferenceBarColour(kConnectorComposite, blueX, y, 160, 120), (Rgb{0, 0, 191}));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.code);
        Renderer r;
        const std::vector<uint8_t> img = Render(r, p, c.code, 0, table.data());
        // Bottom-up formats store picture row 60 at memory row 119 - 60 = 59.
        const uint32_t memRow = IsBottomUp(c.code) ? 119 - y : y;
        // This gives 1 byte for 8 bpp, 2 for 16, 3 for 24 and 4 for 32. For YUV at 2 bytes per
        // pixel, the even x values 100 and 120 land on the first byte of macropixels 50 and 60.
        const size_t bytesPerPixel = std::max<size_t>(1, BitsPerPixel(c.code) / 8);
        for (auto [x, expected] : {std::pair{redX, &c.red}, std::pair{blueX, &c.blue}}) {
            const size_t off = size_t(memRow) * RowStride(c.code, 160) + x * bytesPerPixel;
            for (size_t i = 0; i < expected->size(); ++i) {
                // YUV values may differ by one level from the listed ones through rounding; RGB
                // and palette bytes must match exactly.
                const int tol = IsYuvFormat(c.code) ? 1 : 0;
                EXPECT_NEAR(img[off + i], (*expected)[i], tol) << "x " << x << " byte " << i;
            }
        }
    }
}

TEST(PixfmtCodec, RgbRowsAreStoredBottomUpAndYuvTopDown) {
    // S-Video: the top row is a grey ramp, the bottom row is coloured. Check
    // which one the first and the last row in memory hold, reading the bytes
    // of each format by hand.
    const uint32_t w = 160, h = 120, x = 120;
    // Entry i is 1 when its three 5-bit fields are equal and 0 otherwise, so a palettised pixel
    // reads 1 exactly where the picture is grey.
    std::vector<uint8_t> greyTable(kTranslationTableSize, 0);
    for (uint32_t i = 0; i < kTranslationTableSize; ++i)
        greyTable[i] = ((i >> 10) & 31) == ((i >> 5) & 31) && ((i >> 5) & 31) == (i & 31);
    // Reads one pixel, or the macropixel starting there, by hand. RGB555 compares the fields at
    // bits 10, 5 and 0. RGB565 compares red, the top five bits of green (bits 6 to 10) and blue.
    // 24- and 32-bit formats compare the three colour bytes. YUV formats call a pixel grey when
    // both chroma bytes hold the neutral 128.
    auto isGrey = [&](uint32_t code, const uint8_t* px) {
        const uint32_t v16 = px[0] | (uint32_t(px[1]) << 8);
        switch (code) {
            case 0: return px[0] == 1;
            case 1: return ((v16 >> 10) & 31) == ((v16 >> 5) & 31) && ((v16 >> 5) & 31) == (v16 & 31);
            case 8: return ((v16 >> 11) & 31) == ((v16 >> 6) & 31) && ((v16 >> 6) & 31) == (v16 & 31);
            case 2:
            case 3: return px[0] == px[1] && px[1] == px[2];
            case 4: return px[1] == 128 && px[3] == 128;  // Y0 V Y1 U
            case 5: return px[0] == 128 && px[2] == 128;  // V Y0 U Y1
            case 6: return px[0] == 128 && px[2] == 128;  // U Y0 V Y1
            default: return px[1] == 128 && px[3] == 128;  // Y0 U Y1 V
        }
    };
    const PatternParams p = Params(w, h, kConnectorSVideo);
    // At x = 120 the top row is grey and the bottom row is coloured, as the two ASSERTs check.
    // Which of them appears first in memory then gives the row order.
    const Rgb top = ReferenceBarColour(kConnectorSVideo, x, 0, w, h);
    const Rgb bottom = ReferenceBarColour(kConnectorSVideo, x, h - 1, w, h);
    ASSERT_TRUE(top.r == top.g && top.g == top.b);
    ASSERT_FALSE(bottom.r == bottom.g && bottom.g == bottom.b);
    // Both points must be static, or the moving parts could change their colours.
    ASSERT_TRUE(IsStaticPoint(x, 0, w, h) && IsStaticPoint(x, h - 1, w, h));
    for (uint32_t code : kAllFormats) {
        SCOPED_TRACE(code);
        Renderer r;
        const std::vector<uint8_t> img = Render(r, p, code, 0, greyTable.data());
        const size_t stride = RowStride(code, w);
        // For YUV this is 120 * 2 = 240, the start of macropixel 60, so the chroma bytes checked
        // by isGrey belong to x = 120.
        const size_t xOff = x * std::max<size_t>(1, BitsPerPixel(code) / 8);
        const bool firstGrey = isGrey(code, img.data() + xOff);
        const bool lastGrey = isGrey(code, img.data() + (h - 1) * stride + xOff);
        // The first row in memory is the top, grey row exactly when the format is top-down; the
        // last row holds it when the format is bottom-up.
        EXPECT_EQ(firstGrey, !IsBottomUp(code));
        EXPECT_EQ(lastGrey, IsBottomUp(code));
    }
}

TEST(PixfmtCodec, DecodeRefusesBadInput) {
    // An 8x8 RGB32 frame of 256 zero bytes.
    const std::vector<uint8_t> buf(ImageSize(3, 8, 8), 0);
    const Rgb palette[2] = {{1, 2, 3}, {4, 5, 6}};
    std::vector<Rgb> out(3);
    EXPECT_FALSE(DecodeToRgb(9, 8, 8, buf.data(), buf.size(), nullptr, 0, out));
    // The output vector held 3 pixels before the refused call and is left empty.
    EXPECT_TRUE(out.empty());
    EXPECT_FALSE(DecodeToRgb(3, 8, 8, buf.data(), buf.size() - 1, nullptr, 0, out));
    EXPECT_FALSE(DecodeToRgb(3, 0, 8, buf.data(), buf.size(), nullptr, 0, out));
    EXPECT_FALSE(DecodeToRgb(3, 8, 8, nullptr, buf.size(), nullptr, 0, out));
    // A palettised frame with no palette is refused.
    EXPECT_FALSE(DecodeToRgb(0, 8, 8, buf.data(), buf.size(), nullptr, 0, out));

    // The row decoder refuses the same, and an invalid one, or a row past the picture,
    // writes nothing.
    const RgbRowDecoder shortFrame(3, 8, 8, buf.data(), buf.size() - 1, nullptr, 0);
    // The same frame as shortFrame, but with its full length.
    const RgbRowDecoder sound(3, 8, 8, buf.data(), buf.size(), nullptr, 0);
    EXPECT_FALSE(shortFrame.Valid());
    EXPECT_TRUE(sound.Valid());
    std::vector<Rgb> row(8, Rgb{9, 9, 9});
    // Neither call writes anything: shortFrame is invalid and row 8 is past the last of 8 rows.
    // The sentinel 9s checked below survive both.
    shortFrame.Row(0, row.data());
    sound.Row(8, row.data());
    EXPECT_EQ(row[0].r, 9);
    EXPECT_EQ(row[7].b, 9);

    // Palette indices past the palette decode as black.
    std::vector<uint8_t> idx(ImageSize(0, 4, 1), 0);
    idx[0] = 1;
    idx[1] = 2;
    idx[2] = 255;
    ASSERT_TRUE(DecodeToRgb(0, 4, 1, idx.data(), idx.size(), palette, 2, out));
    EXPECT_EQ(out, (std::vector<Rgb>{{4, 5, 6}, {0, 0, 0}, {0, 0, 0}, {1, 2, 3}}));
}

// ---------------------------------------------------------------------------
// The pattern
// ---------------------------------------------------------------------------
TEST(PixfmtPattern, CompositeBarsAreWhereReferenceSays) {
    const Rgb bars[8] = {{191, 191, 191}, {191, 191, 0}, {0, 191, 191}, {0, 191, 0},
                         {191, 0, 191},   {191, 0, 0},   {0, 0, 191},   {0, 0, 0}};
    for (auto [w, h] : {std::pair{160u, 120u}, std::pair{640u, 480u}, std::pair{100u, 75u}}) {
        SCOPED_TRACE(testing::Message() << w << "x" << h);
        for (uint32_t i = 0; i < 8; ++i) {
            // Centre of bar i with integer division: at 160 wide bar 0 is at 10 and bar 7 at 150;
            // at 100 wide bar 0 is at 100 / 16 = 6.
            const uint32_t centre = (2 * i + 1) * w / 16;
            EXPECT_EQ(ReferenceBarColour(kConnectorComposite, centre, h / 2, w, h), bars[i]) << "bar " << i;
        }
        const std::vector<Rgb> pic = Picture(Params(w, h, kConnectorComposite), 1234);
        size_t checked = 0;
        for (uint32_t y = 0; y < h; ++y) {
            for (uint32_t x = 0; x < w; ++x) {
                if (!IsStaticPoint(x, y, w, h)) continue;
                ++checked;
                ASSERT_EQ(pic[size_t(y) * w + x], ReferenceBarColour(kConnectorComposite, x, y, w, h))
                    << x << "," << y;
            }
        }
        // The static area must cover more than three quarters of the composite picture, so a small
        // static area cannot pass this test trivially.
        EXPECT_GT(checked, size_t(w) * h * 3 / 4);
    }
}

TEST(PixfmtPattern, ConnectorsShowDifferentPictures) {
    std::vector<std::vector<Rgb>> pics;
    // Connectors 0 to 3; every pair below must differ in more than a quarter of its pixels.
    for (uint32_t c = 0; c < 4; ++c) pics.push_back(Picture(Params(160, 120, c), 0));
    for (size_t a = 0; a < pics.size(); ++a) {
        for (size_t b = a + 1; b < pics.size(); ++b) {
            size_t differ = 0;
            for (size_t i = 0; i < pics[a].size(); ++i) differ += !(pics[a][i] == pics[b][i]);
            EXPECT_GT(differ, pics[a].size() / 4) << a << " vs " << b;
        }
    }
    // Unknown connectors fall back to the bars.
    EXPECT_EQ(Picture(Params(160, 120, 7), 0), pics[kConnectorComposite]);
}

// With neutral controls the static area is the reference pattern itself, pixel for pixel,
// for every connector (an unknown one shows the bars) and odd sizes too.
TEST(PixfmtPattern, StaticAreaIsTheReferencePattern) {
    for (uint32_t connector : {kConnectorTuner, kConnectorComposite, kConnectorSVideo, kConnectorMpeg, 7u}) {
        for (auto [w, h] : {std::pair{160u, 120u}, std::pair{161u, 121u}, std::pair{3u, 2u}}) {
            SCOPED_TRACE(testing::Message() << w << "x" << h << " connector " << connector);
            const std::vector<Rgb> pic = Picture(Params(w, h, connector), 5);
            // Connector 7 is unknown, so its reference is the composite bars.
            const uint32_t reference = connector == 7 ? kConnectorComposite : connector;
            size_t compared = 0;
            for (uint32_t y = 0; y < h; ++y) {
                for (uint32_t x = 0; x < w; ++x) {
                    if (!IsStaticPoint(x, y, w, h)) continue;
                    ASSERT_EQ(pic[size_t(y) * w + x], ReferenceBarColour(reference, x, y, w, h)) << x << "," << y;
                    ++compared;
                }
            }
            // Tiny sizes such as 3x2 may have few or no static points, so the coverage check
            // applies only to the larger sizes.
            if (w > 100) {
                EXPECT_GT(compared, size_t(w) * h / 2);
            }
        }
    }
}

TEST(PixfmtPattern, FramesDifferOnlyOutsideTheStaticArea) {
    PictureControls widest;
    widest.hfilter = 7;
    // The widest settings that ClampControls allows, so that any spread of the moving parts into
    // static points would show.
    widest.vfilter = 3;
    for (auto [w, h] : {std::pair{160u, 120u}, std::pair{161u, 121u}, std::pair{64u, 64u}}) {
        for (uint32_t connector : {kConnectorTuner, kConnectorMpeg}) {
            SCOPED_TRACE(testing::Message() << w << "x" << h << " connector " << connector);
            const PatternParams p = Params(w, h, connector, widest);
            const std::vector<Rgb> first = Picture(p, 0);
            // Every frame must differ from frame 0, showing that the moving parts really moved,
            // while each static point keeps exactly its frame 0 colour even with the widest
            // filters.
            for (uint64_t f = 1; f < 90; ++f) {  // the box wraps around within these frames
                const std::vector<Rgb> pic = Picture(p, f);
                ASSERT_NE(pic, first) << "frame " << f;
                for (uint32_t y = 0; y < h; ++y) {
                    for (uint32_t x = 0; x < w; ++x) {
                        if (IsStaticPoint(x, y, w, h)) {
                            ASSERT_EQ(pic[size_t(y) * w + x], first[size_t(y) * w + x])
                                << "frame " << f << " at " << x << "," << y;
                        }
                    }
                }
            }
        }
    }
    // Larger pictures keep the documented band of rows static.
    for (auto [w, h] : {std::pair{64u, 64u}, std::pair{640u, 480u}, std::pair{1024u, 768u}, std::pair{720u, 576u}})
        for (uint32_t y = h / 8; y < 3 * h / 4; ++y)
            for (uint32_t x = 0; x < w; ++x) ASSERT_TRUE(IsStaticPoint(x, y, w, h)) << w << "x" << h;
}

TEST(PixfmtPattern, FrameCounterShowsTheFrameNumber) {
    const PatternParams p = Params(640, 480, kConnectorComposite);
    // Only the low 16 bits are shown, so 0x10000 reads back as 0 and 0x12345 as 0x2345.
    for (uint64_t f : {0ull, 1ull, 0x1234ull, 0xFFFFull, 0x10000ull, 0x12345ull}) {
        const std::vector<Rgb> pic = Picture(p, f);
        uint16_t v = 0;
        ASSERT_TRUE(ReadFrameCounter(pic.data(), 640, 480, v));
        EXPECT_EQ(v, uint16_t(f & 0xFFFF)) << f;
    }
    uint16_t v = 0;
    const std::vector<Rgb> tiny = Picture(Params(20, 20, kConnectorComposite), 5);
    // At 20x20 there is no readable counter and ReadFrameCounter reports failure.
    EXPECT_FALSE(ReadFrameCounter(tiny.data(), 20, 20, v));
}

TEST(PixfmtPattern, ConsecutiveFramesDifferInEveryFormat) {
    const PaletteTable pt = MakePaletteTable();
    const PatternParams p = Params(160, 120, kConnectorComposite);
    for (uint32_t code : kAllFormats) {
        SCOPED_TRACE(code);
        Renderer r;
        // One renderer is used for all frames, so any state it keeps between calls must not hide a
        // frame's changes, even after palette translation.
        std::vector<uint8_t> prev = Render(r, p, code, 100, pt.table.data());
        for (uint64_t f = 101; f < 104; ++f) {
            std::vector<uint8_t> cur = Render(r, p, code, f, pt.table.data());
            EXPECT_NE(cur, prev) << "frame " << f;
            prev = std::move(cur);
        }
    }
}

// ---------------------------------------------------------------------------
// Cached rendering must give exactly the full render, for every format, odd
// and tiny sizes, filters, and formats/sizes changing between calls.
// ---------------------------------------------------------------------------
TEST(PixfmtRender, CachedFramesMatchFullRendering) {
    // Not const: the table is changed in place at the end.
    PaletteTable pt = MakePaletteTable();
    struct Setup {
        uint32_t w, h, connector;
        PictureControls c;
    };
    PictureControls a;
    a.brightness = 150;
    a.contrast = 80;
    a.saturation = 90;
    a.hue = 20;
    a.hfilter = 7;
    a.vfilter = 1;
    PictureControls b;
    b.hfilter = 4;  // 4 taps: reaches further to the right than to the left
    b.vfilter = 3;
    PictureControls d;
    d.hfilter = 3;  // the default; reaches one column each way, so dirty areas need macropixel alignment
    PictureControls e;
    // Two taps with saturation 0 renders a grey picture through a short filter.
    e.hfilter = 2;
    e.saturation = 0;
    const Setup setups[] = {{161, 121, kConnectorTuner, a}, {160, 120, kConnectorSVideo, b},
                            {161, 121, kConnectorMpeg, d},  {90, 70, kConnectorSVideo, e},
                            {1, 1, kConnectorComposite, a}, {3, 2, kConnectorMpeg, b},
                            {33, 7, kConnectorSVideo, a},   {64, 48, kConnectorComposite, {}}};
    // With two entries for nine formats, cycling through kAllFormats on every frame forces entries
    // out again and again.
    Renderer cached(2);  // fewer entries than formats: forces eviction
    Renderer uncached(0);
    for (const Setup& s : setups) {
        const PatternParams p = Params(s.w, s.h, s.connector, s.c);
        // Frames 0, 7, ..., 77.
        for (uint64_t f = 0; f < 12; ++f) {
            const std::vector<Rgb> pic = Picture(p, f * 7);
            for (uint32_t code : kAllFormats) {
                SCOPED_TRACE(testing::Message() << s.w << "x" << s.h << " code " << code << " frame " << f * 7);
                std::vector<uint8_t> expected(ImageSize(code, s.w, s.h));
                // The reference is EncodeRgb of the unencoded picture. Both renderers must
                // reproduce it byte for byte, so cached and uncached output cannot drift apart
                // together unnoticed.
                ASSERT_EQ(EncodeRgb(pic.data(), s.w, s.h, code, pt.table.data(), expected.data(), expected.size()),
                          expected.size());
                ASSERT_EQ(Render(cached, p, code, f * 7, pt.table.data()), expected);
                ASSERT_EQ(Render(uncached, p, code, f * 7, pt.table.data()), expected);
            }
        }
    }
    // Changing the table contents behind the same pointer is noticed.
    const PatternParams p = Params(64, 48, kConnectorComposite);
    const std::vector<uint8_t> before = Render(cached, p, 0, 1, pt.table.data());
    // Flips the top bit of every table entry while the pointer stays the same; a renderer that
    // reused palettised bytes keyed only by the pointer would return the old frame.
    for (uint8_t& t : pt.table) t = uint8_t(t ^ 0x80);
    const std::vector<uint8_t> after = Render(cached, p, 0, 1, pt.table.data());
    // At 64 wide the palettised stride is 64, so every byte is a pixel index and must show the
    // flipped bit.
    for (size_t i = 0; i < before.size(); ++i) ASSERT_EQ(after[i], before[i] ^ 0x80) << i;  // stride 64: no padding
}

// A stream reuses what it encoded of the moving parts in earlier frames: over runs of
// consecutive frames and jumps, in
// sizes where the counter's cells are as wide as the filters reach or narrower, every
// frame must still be the full render, in a whole buffer and in a short one.
TEST(PixfmtRender, StreamsOfFramesMatchFullRendering) {
    PaletteTable pt = MakePaletteTable();
    PictureControls widest;
    widest.hfilter = 7;  // 9 taps: 4 columns each way
    widest.vfilter = 1;
    widest.hue = -40;
    PictureControls four;
    four.hfilter = 4;
    four.vfilter = 3;
    struct Case {
        uint32_t w, h, connector;
        PictureControls c;
    };
    // Per the comments on the cases, the counter's cells are 4 pixels wide at 320 and 257 and 2
    // pixels wide at 200, narrower than the 4 columns the 9-tap filter reaches each way.
    const Case cases[] = {{320, 240, kConnectorTuner, widest},   // cells of 4: just wide enough
                          {257, 203, kConnectorSVideo, four},    // odd sizes, cells of 4
                          {200, 150, kConnectorMpeg, widest},    // cells of 2: narrower than the reach
                          {640, 120, kConnectorComposite, {}}};  // box rows close to the counter's
    // Runs of frames; the second run shows the first's counter again with the box at
    // positions the first run left it in.
    std::vector<uint64_t> frames;
    for (uint64_t f = 0; f < 24; ++f) frames.push_back(f);
    // Frames 0x10000 + f show the same counter values as frames 0 to 23, since only the low 16
    // bits are shown.
    for (uint64_t f = 0; f < 24; ++f) frames.push_back(0x10000 + f);
    // Jumps across counter values where many bits change at once: 0x7FFF to 0x8000 flips all
    // sixteen, and 0xFFFF to 0x10000 wraps to 0. The run ends back at frame 3.
    for (uint64_t f : {0x7FFFull, 0x8000ull, 0xFFFFull, 0x10000ull, 0x5A5Aull, 3ull}) frames.push_back(f);
    for (const Case& c : cases) {
        const PatternParams p = Params(c.w, c.h, c.connector, c.c);
        for (uint32_t code : kAllFormats) {
            // A single cache entry per stream, with one format per stream, so each frame may reuse
            // the previous one.
            Renderer stream(1);
            for (uint64_t f : frames) {
                SCOPED_TRACE(testing::Message() << c.w << "x" << c.h << " code " << code << " frame " << f);
                const std::vector<Rgb> pic = Picture(p, f);
                std::vector<uint8_t> expected(ImageSize(code, c.w, c.h));
                EncodeRgb(pic.data(), c.w, c.h, code, pt.table.data(), expected.data(), expected.size());
                std::vector<uint8_t> got(expected.size() + 16, 0xEE);
                // The length passed is exactly the image size, although the buffer has 16 guard
                // bytes of 0xEE after it that must stay unchanged.
                ASSERT_EQ(stream.RenderFrame(p, code, f, pt.table.data(), 9, got.data(), expected.size()),
                          expected.size());
                ASSERT_TRUE(std::equal(expected.begin(), expected.end(), got.begin()));
                ASSERT_TRUE(std::all_of(got.end() - 16, got.end(), [](uint8_t b) { return b == 0xEE; }));
                // Frames 5, 21, 0x10005 and 0x10015 are rendered a second time into a short
                // buffer.
                if (f % 16 == 5) {  // a buffer that ends in the middle of the box's rows
                    // Leaves off the last h / 16 rows and 3 more bytes. For 320x240 in code 3 that
                    // is 307200 - 1280 * 15 - 3 = 287997 bytes.
                    const size_t cut = ImageSize(code, c.w, c.h) - RowStride(code, c.w) * (c.h / 16) - 3;
                    std::vector<uint8_t> shortBuffer(cut + 16, 0xEE);
                    ASSERT_EQ(stream.RenderFrame(p, code, f, pt.table.data(), 9, shortBuffer.data(), cut), cut);
                    ASSERT_TRUE(std::equal(expected.begin(), expected.begin() + std::ptrdiff_t(cut),
                                           shortBuffer.begin()));
                    ASSERT_TRUE(std::all_of(shortBuffer.end() - 16, shortBuffer.end(),
                                            [](uint8_t b) { return b == 0xEE; }));
                }
            }
        }
    }
}

// Top-down frames (the overlay's pictures) hold the rows of the format's own order,
// reversed where that order is bottom-up, frame after frame.
TEST(PixfmtRender, TopDownFramesAreTheRowsReversed) {
    PictureControls c;
    c.hfilter = 3;
    c.vfilter = 1;
    const PatternParams p = Params(320, 240, kConnectorSVideo, c);
    // A bottom-up 16-bit format, a bottom-up 24-bit format and a top-down YUV format.
    for (uint32_t code : {kFormatRgb565, kFormatRgb24, kFormatYuy2}) {
        Renderer natural, topDown;
        const size_t stride = RowStride(code, p.width);
        for (uint64_t f = 0; f < 40; f += 3) {
            SCOPED_TRACE(testing::Message() << "code " << code << " frame " << f);
            const std::vector<uint8_t> expected = Render(natural, p, code, f);
            std::vector<uint8_t> got(expected.size());
            // The natural and top-down renderers are kept separate, so neither one's state affects
            // the other.
            ASSERT_EQ(topDown.RenderFrameTopDown(p, code, f, got.data(), got.size()), got.size());
            for (uint32_t y = 0; y < p.height; ++y) {
                // Row y of the top-down frame is the natural frame's row h - 1 - y in bottom-up
                // formats and row y in top-down ones.
                const size_t from = (IsBottomUp(code) ? p.height - 1 - y : y) * stride;
                ASSERT_TRUE(std::equal(got.begin() + std::ptrdiff_t(y * stride),
                                       got.begin() + std::ptrdiff_t((y + 1) * stride),
                                       expected.begin() + std::ptrdiff_t(from)))
                    << "row " << y;
            }
        }
    }
}

TEST(PixfmtRender, ThreadsRenderIndependently) {
    const PaletteTable pt = MakePaletteTable();
    // Each thread compares the free function RenderFrame with its own uncached Renderer over 30
    // frames. Each ok flag is written only by its own thread and read only after join.
    auto work = [&](uint32_t code, uint32_t connector, bool& ok) {
        const PatternParams p = Params(96, 64, connector);
        ok = true;
        Renderer ref(0);
        for (uint64_t f = 0; f < 30; ++f) {
            std::vector<uint8_t> a(ImageSize(code, 96, 64)), b(a.size());
            RenderFrame(p, code, f, pt.table.data(), a.data(), a.size());
            ref.RenderFrame(p, code, f, pt.table.data(), b.data(), b.size());
            ok = ok && a == b;
        }
    };
    bool ok1 = false, ok2 = false;
    std::thread t1(work, 0u, kConnectorTuner, std::ref(ok1));
    // The two threads use different formats and connectors at the same time, so shared state
    // between renders would show up as a mismatch.
    std::thread t2(work, 7u, kConnectorSVideo, std::ref(ok2));
    t1.join();
    t2.join();
    EXPECT_TRUE(ok1);
    EXPECT_TRUE(ok2);
}

// ---------------------------------------------------------------------------
// Picture controls and filters
// ---------------------------------------------------------------------------
TEST(PixfmtControls, NeutralSettingsLeaveThePictureUnchanged) {
    const PatternParams base = Params(160, 120, kConnectorSVideo);
    const std::vector<Rgb> ref = Picture(base, 9);
    PictureControls oneTap;
    oneTap.hfilter = 1;  // 1 tap
    // Both settings mean a single tap, per their comments, which is no filtering at all.
    oneTap.vfilter = 2;  // 1 tap
    EXPECT_EQ(Picture(Params(160, 120, kConnectorSVideo, oneTap), 9), ref);
    // A region in the lower half, y 60 to 89 and x 50 to 159, must equal the reference exactly.
    for (uint32_t y = 60; y < 90; ++y)
        for (uint32_t x = 50; x < 160; ++x)
            ASSERT_EQ(ref[y * 160 + x], ReferenceBarColour(kConnectorSVideo, x, y, 160, 120));
}

TEST(PixfmtControls, BrightnessContrastSaturationHue) {
    const PatternParams base = Params(160, 120, kConnectorSVideo);
    const std::vector<Rgb> ref = Picture(base, 0);
    auto with = [&](auto set) {
        PictureControls c;
        set(c);
        return Picture(Params(160, 120, kConnectorSVideo, c), 0);
    };

    // Brightness moves luma by (b - 128) studio steps, i.e. ~1.16 RGB levels
    // each, clipped at the ends.
    const std::vector<Rgb> bright = with([](PictureControls& c) { c.brightness = 160; });
    const std::vector<Rgb> dark = with([](PictureControls& c) { c.brightness = 96; });
    // Pixel (80, 30) lies in the middle of the grey ramp in the top half.
    const Rgb midGrey = ref[30 * 160 + 80];  // grey ramp, about 128
    ASSERT_TRUE(midGrey.r == midGrey.g && midGrey.r > 100 && midGrey.r < 160);
    // 32 studio steps of about 1.16 RGB levels each give about 37 luma levels.
    EXPECT_NEAR(Luma(bright[30 * 160 + 80]) - Luma(midGrey), 37, 2);
    EXPECT_NEAR(Luma(midGrey) - Luma(dark[30 * 160 + 80]), 37, 2);
    // Brightness only moves luma in its own direction; one level of rounding is allowed.
    for (size_t i = 0; i < ref.size(); ++i) {
        ASSERT_GE(Luma(bright[i]) + 1, Luma(ref[i])) << i;
        ASSERT_LE(Luma(dark[i]), Luma(ref[i]) + 1) << i;
    }

    // Saturation 0: grey everywhere.
    for (const Rgb& c : with([](PictureControls& c) { c.saturation = 0; }))
        ASSERT_TRUE(c.r == c.g && c.g == c.b) << int(c.r) << "," << int(c.g) << "," << int(c.b);

    // Contrast 0: the grey ramp becomes one flat mid grey.
    const std::vector<Rgb> flat = with([](PictureControls& c) { c.contrast = 0; });
    // The first 60 rows are the ramp; only static points in them are checked.
    for (size_t i = 0; i < 60 * 160; ++i) {
        if (!IsStaticPoint(uint32_t(i % 160), uint32_t(i / 160), 160, 120)) continue;
        ASSERT_TRUE(flat[i].r == flat[i].g && flat[i].g == flat[i].b) << i;
        ASSERT_NEAR(flat[i].r, 128, 1) << i;
    }
    // Double contrast stretches the ramp around the middle.
    const std::vector<Rgb> hi = with([](PictureControls& c) { c.contrast = 127; });
    // Contrast 127 is the clamped maximum. The dark end of the ramp (x = 20) gets darker and the
    // bright end (x = 140) brighter.
    EXPECT_LT(hi[30 * 160 + 20].r, ref[30 * 160 + 20].r);
    EXPECT_GT(hi[30 * 160 + 140].r, ref[30 * 160 + 140].r);

    // Hue half a turn: the red end of the sweep turns cyan-ish, grey stays.
    const std::vector<Rgb> turned = with([](PictureControls& c) { c.hue = -128; });
    // Pixel (1, 80) is the red start of the hue sweep in the lower half.
    const Rgb red = ref[80 * 160 + 1], nowRed = turned[80 * 160 + 1];
    ASSERT_GT(red.r, 200);
    ASSERT_LT(red.g, 40);
    EXPECT_LT(nowRed.r, nowRed.g);
    EXPECT_LT(nowRed.r, nowRed.b);
    // The mid-grey pixel keeps its value, since hue changes only chroma.
    EXPECT_NEAR(turned[30 * 160 + 80].r, midGrey.r, 1);
}

TEST(PixfmtControls, OutOfRangeValuesAreClamped) {
    struct Case {
        PictureControls given, same;
    };
    auto mk = [](uint32_t br, uint32_t sat, uint32_t con, int32_t hue, uint32_t hf, uint32_t vf) {
        PictureControls c;
        c.brightness = br;
        c.saturation = sat;
        c.contrast = con;
        c.hue = hue;
        c.hfilter = hf;
        c.vfilter = vf;
        return c;
    };
    // The clamping limits shown: brightness up to 255, saturation and contrast up to 127, hue from
    // -128 to 127, hfilter up to 7 and vfilter up to 3.
    const Case cases[] = {
        {mk(1000, 64, 64, 0, 0, 0), mk(255, 64, 64, 0, 0, 0)},
        {mk(128, 4000, 64, 0, 0, 0), mk(128, 127, 64, 0, 0, 0)},
        {mk(128, 64, 0xFFFFFFFF, 0, 0, 0), mk(128, 64, 127, 0, 0, 0)},
        {mk(128, 64, 64, 999, 0, 0), mk(128, 64, 64, 127, 0, 0)},
        {mk(128, 64, 64, -999, 0, 0), mk(128, 64, 64, -128, 0, 0)},
        {mk(128, 64, 64, 0, 50, 0), mk(128, 64, 64, 0, 7, 0)},
        {mk(128, 64, 64, 0, 0, 9), mk(128, 64, 64, 0, 0, 3)},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(ClampControls(c.given), c.same);
        // Out-of-range controls must render the same picture as the clamped ones, and encoding to
        // YUV format 7 with them still fills the whole buffer.
        const std::vector<Rgb> a = Picture(Params(64, 48, kConnectorTuner, c.given), 3);
        EXPECT_EQ(a, Picture(Params(64, 48, kConnectorTuner, c.same), 3));
        std::vector<uint8_t> buf(ImageSize(7, 64, 48));
        Renderer r;
        EXPECT_EQ(r.RenderFrame(Params(64, 48, kConnectorTuner, c.given), 7, 3, nullptr, buf.data(), buf.size()),
                  buf.size());
    }
}

TEST(PixfmtControls, HorizontalFilterSpreadsEdgesByItsTaps) {
    // Between the white and yellow bars (x = 20 at 160 wide) blue drops from
    // 191 to 0; an n-tap low-pass leaves n-1 columns in between.
    const uint32_t taps[8] = {0, 1, 2, 3, 4, 5, 8, 9};
    for (uint32_t hf = 0; hf < 8; ++hf) {
        PictureControls c;
        c.hfilter = hf;
        const std::vector<Rgb> pic = Picture(Params(160, 120, kConnectorComposite, c), 0);
        int between = 0;
        // Blue is sampled over x < 30 on row 60 only, so just the edge at x = 20 is counted.
        for (uint32_t x = 0; x < 30; ++x) {  // the next edge (x = 40) reaches no further left than 36
            const uint8_t b = pic[60 * 160 + x].b;
            between += b > 0 && b < 191;
        }
        EXPECT_EQ(between, int(std::max(taps[hf], 1u)) - 1) << "hfilter " << hf;
        // The centre of the white bar (x = 10) is too far from any edge to change.
        EXPECT_EQ(pic[60 * 160 + 10], (Rgb{191, 191, 191}));
    }
    PictureControls three;
    three.hfilter = 3;  // weights 1 2 1
    const std::vector<Rgb> pic = Picture(Params(160, 120, kConnectorComposite, three), 0);
    // x = 19 averages 191, 2 * 191 and 0 into 573 / 4 = 143.25, giving 143. x = 20 averages 191, 0
    // and 0 into 47.75, which gives 48, so results are rounded to the nearest level.
    EXPECT_EQ(pic[60 * 160 + 19].b, 143);  // (191 + 2*191 + 0) / 4
    EXPECT_EQ(pic[60 * 160 + 20].b, 48);   // (191 + 0 + 0) / 4
}

TEST(PixfmtControls, VerticalFilterBlendsWithTheRowAbove) {
    // Test card: the checkerboard changes from dark (60) to light (180) at
    // row 15 in column 2.
    const uint32_t x = 2;
    ASSERT_EQ(ReferenceBarColour(kConnectorTuner, x, 14, 160, 120).r, 60);
    ASSERT_EQ(ReferenceBarColour(kConnectorTuner, x, 15, 160, 120).r, 180);
    struct Case {
        uint32_t vfilter;
        uint8_t row15, row16;
    };
    // vfilter 1 gives (60 + 3 * 180) / 4 = 150, a quarter of the row above. vfilter 3 gives (60 +
    // 180) / 2 = 120, an equal blend. vfilter 2 is one tap, like 0. Row 16 sits below a light row,
    // so it stays 180.
    const Case cases[] = {{0, 180, 180}, {1, 150, 180}, {2, 180, 180}, {3, 120, 180}};
    for (const Case& c : cases) {
        PictureControls pc;
        pc.vfilter = c.vfilter;
        const std::vector<Rgb> pic = Picture(Params(160, 120, kConnectorTuner, pc), 0);
        EXPECT_EQ(pic[15 * 160 + x].r, c.row15) << "vfilter " << c.vfilter;
        EXPECT_EQ(pic[16 * 160 + x].r, c.row16) << "vfilter " << c.vfilter;
        // Row 14 and the row above it are both dark, so every setting leaves it at 60.
        EXPECT_EQ(pic[14 * 160 + x].r, 60) << "vfilter " << c.vfilter;
    }
}
