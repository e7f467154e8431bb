// Pixel library of the simulated capture unit: the test-pattern generator that
// stands in for the video input, plus encoders and decoders for the capture
// destination formats.
//
// Everything here is plain C++20 with no platform dependency. The functions
// are reentrant; a Renderer object is not (use one per thread).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace pixfmt {

struct Rgb {
    uint8_t r = 0, g = 0, b = 0;
    friend bool operator==(const Rgb&, const Rgb&) = default;
};

// ---------------------------------------------------------------------------
// Destination formats. The 32-bit code travels in capture requests.
//
//  code bpp  layout                                            row order
//   0    8   palette index = table[Rgb555Index(pixel)]         bottom-up
//   1   16   RGB 5-5-5, little-endian u16, bit 15 zero          bottom-up
//   2   24   B,G,R bytes                                        bottom-up
//   3   32   B,G,R,0xFF bytes (opaque to readers that see alpha)  bottom-up
//   4   16   YUV 4:2:2 "yuvp": Y0 V Y1 U                        top-down
//   5   16   YUV 4:2:2 "yuvu": V Y0 U Y1                        top-down
//   6   16   YUV 4:2:2 UYVY:   U Y0 V Y1                        top-down
//   7   16   YUV 4:2:2 YUY2:   Y0 U Y1 V                        top-down
//   8   16   RGB 5-6-5, little-endian u16                       bottom-up
//
// Rows are padded to a multiple of 4 bytes; padding bytes are written as 0.
// YUV uses BT.601 studio range (Y 16..235, U/V 16..240) in both directions.
// A YUV macropixel carries two pixels; U and V are the mean of the pair.
// For odd widths the last macropixel holds the last pixel twice (Y0 = Y1,
// chroma of that pixel alone): the row padding always has room for it, and
// decoders simply ignore the second copy.
// ---------------------------------------------------------------------------
inline constexpr uint32_t kFormatPal8 = 0;
inline constexpr uint32_t kFormatRgb555 = 1;
inline constexpr uint32_t kFormatRgb24 = 2;
inline constexpr uint32_t kFormatRgb32 = 3;
inline constexpr uint32_t kFormatYvyu = 4;  // "yuvp"
inline constexpr uint32_t kFormatVyuy = 5;  // "yuvu"
inline constexpr uint32_t kFormatUyvy = 6;
inline constexpr uint32_t kFormatYuy2 = 7;
inline constexpr uint32_t kFormatRgb565 = 8;
inline constexpr uint32_t kFormatCount = 9;

// Size of the translation table used by code 0 (one byte per RGB555 value).
inline constexpr size_t kTranslationTableSize = 32768;

// Largest width or height the renderer and decoder accept. Within it every
// image size fits 32 bits.
inline constexpr uint32_t kMaxDimension = 16384;

bool IsKnownFormat(uint32_t code);
bool IsYuvFormat(uint32_t code);
uint32_t BitsPerPixel(uint32_t code);  // 0 for unknown codes
// ((width * bpp + 31) / 32) * 4 and stride * height, computed in 32 bits
// exactly like the driver does (they wrap for absurd sizes; 0 for unknown
// codes).
uint32_t RowStride(uint32_t code, uint32_t width);
uint32_t ImageSize(uint32_t code, uint32_t width, uint32_t height);
bool IsBottomUp(uint32_t code);  // false for YUV and unknown codes

// Index into the code-0 translation table: (r>>3)<<10 | (g>>3)<<5 | (b>>3).
inline uint32_t Rgb555Index(Rgb c) {
    return (uint32_t(c.r >> 3) << 10) | (uint32_t(c.g >> 3) << 5) | uint32_t(c.b >> 3);
}

// BT.601 studio-range conversions used by the YUV formats (exposed so that
// callers and tests use the same arithmetic).
struct Yuv {
    uint8_t y = 16, u = 128, v = 128;
};
Yuv RgbToYuv(Rgb c);
Rgb YuvToRgb(uint8_t y, uint8_t u, uint8_t v);

// ---------------------------------------------------------------------------
// Picture controls, applied to the pattern before encoding.
//  brightness 0..255, 128 neutral: adds (brightness - 128) to luma.
//  contrast   0..127, 64 = x1.0: scales luma around the middle of 16..235.
//  saturation 0..127, 64 = x1.0: scales chroma (0 gives a grey picture).
//  hue     -128..127, 0 neutral: rotates chroma by hue * 180 / 128 degrees.
//  hfilter  0..7: bypass, or a binomial horizontal low-pass with 1, 2, 3, 4,
//           5, 8, 9 taps (1 tap = identity). Edges replicate the border pixel.
//  vfilter  0..3: bypass; 1 = light blend (3/4 this row + 1/4 the row above);
//           2 = 1 tap (identity); 3 = 2 taps (mean of this row and the one
//           above). The top row uses itself as the row above.
// Out-of-range values are clamped to the nearest valid one. When brightness,
// contrast, saturation and hue are all neutral the colours pass through
// bit-exact; otherwise the whole colour adjustment is one RGB->RGB affine map
// (through YUV) with saturation at 0 and 255.
// ---------------------------------------------------------------------------
inline constexpr uint32_t kBrightnessMax = 255;
inline constexpr uint32_t kColourMax = 127;  // saturation and contrast
inline constexpr int32_t kHueMin = -128, kHueMax = 127;
inline constexpr uint32_t kHFilterMax = 7, kVFilterMax = 3;
struct PictureControls {
    uint32_t brightness = 128;
    uint32_t saturation = 64;
    uint32_t contrast = 64;
    int32_t hue = 0;
    uint32_t hfilter = 0;
    uint32_t vfilter = 0;
    friend bool operator==(const PictureControls&, const PictureControls&) = default;
};
PictureControls ClampControls(const PictureControls& c);

inline constexpr uint32_t kConnectorTuner = 0;      // checkerboard test card
inline constexpr uint32_t kConnectorComposite = 1;  // 75% colour bars
inline constexpr uint32_t kConnectorSVideo = 2;     // luma ramp + hue sweep
inline constexpr uint32_t kConnectorMpeg = 3;       // diagonal stripes
inline constexpr uint32_t kStandardNtsc = 0;
inline constexpr uint32_t kStandardPal = 1;
inline constexpr uint32_t kStandardSecam = 2;

// connector values above 3 render the composite bars. The standard is carried
// for the caller's bookkeeping and does not change the picture (the caller
// picks the size).
struct PatternParams {
    uint32_t width = 0, height = 0;
    uint32_t connector = kConnectorComposite;
    uint32_t standard = kStandardNtsc;
    PictureControls controls;
};

// ---------------------------------------------------------------------------
// The pattern.
//  composite: 8 vertical bars at 75% (white, yellow, cyan, green, magenta,
//             red, blue, black), bar = x * 8 / width, full height.
//  S-Video:   top half (y < height/2) a grey ramp 0..255 left to right; bottom
//             half a full-saturation hue sweep left to right whose value falls
//             from 255 to about 128 towards the bottom.
//  tuner:     grey checkerboard with a centre circle (white ring, colour
//             quadrants, black cross).
//  MPEG:      diagonal stripes in four colours.
// Two overlays change from frame to frame:
//  * frame counter: the low 16 bits of the frame number as 16 square cells
//    in the top-left corner, most significant bit first, white (255) for 1 and
//    black (0) for 0. See CounterCellSize.
//  * moving box: a white (255) square, MovingBoxSize pixels wide, in the band
//    of rows [MovingBoxTop, MovingBoxTop + MovingBoxSize); its left edge
//    (always even) advances with the frame number and wraps around.
// ---------------------------------------------------------------------------
uint32_t CounterCellSize(uint32_t width, uint32_t height);  // even, >= 2
uint32_t MovingBoxSize(uint32_t width, uint32_t height);    // even, >= 2
uint32_t MovingBoxTop(uint32_t width, uint32_t height);
uint32_t MovingBoxLeft(uint32_t width, uint32_t height, uint64_t frameNumber);

// The pattern colour at (x, y) before controls, filters and overlays.
Rgb ReferenceBarColour(uint32_t connector, uint32_t x, uint32_t y, uint32_t width, uint32_t height);

// True where the rendered picture never depends on the frame number: outside
// the counter area and the moving-box band, each widened by the reach of the
// widest filters (4 columns, 1 row below). For pictures of 64x64 and more the
// rows [height/8, 3*height/4) are always static. Sample ReferenceBarColour
// only at such points (and, with filters on, away from pattern edges).
bool IsStaticPoint(uint32_t x, uint32_t y, uint32_t width, uint32_t height);

// Reads the frame counter back from a top-down picture (cell centres, luma
// threshold at mid-grey). Returns false when the picture is too small to
// hold the whole counter. Reliable with neutral-ish controls.
bool ReadFrameCounter(const Rgb* topDown, uint32_t width, uint32_t height, uint16_t& value);

// ---------------------------------------------------------------------------
// Rendering.
// Pictures of width or height 0 or above kMaxDimension are refused (empty
// result / 0 bytes written).
//
// RenderFrame writes the frame in the given format to dst and returns the
// number of bytes written: min(ImageSize, dstLen). Nothing is written at or
// past dst + dstLen; a short buffer receives the leading part of the image.
// Unknown format codes write nothing and return 0.
// For code 0, table points to kTranslationTableSize bytes; a null table
// writes index 0 for every pixel (the size written is unchanged).
// ---------------------------------------------------------------------------
class Renderer {
public:
    // maxCachedFrames: how many pre-rendered static backgrounds (one per
    // size/connector/controls/format/table) are kept. Each holds one image.
    // With 0 every frame is rendered in full.
    explicit Renderer(size_t maxCachedFrames = 4);
    ~Renderer();
    Renderer(const Renderer&) = delete;
    Renderer& operator=(const Renderer&) = delete;
    Renderer(Renderer&&) noexcept;
    Renderer& operator=(Renderer&&) noexcept;

    size_t RenderFrame(const PatternParams& params, uint32_t formatCode, uint64_t frameNumber,
                       const uint8_t* table, uint8_t* dst, size_t dstLen);
    // The same for a table its caller names: a tableId other than 0 stands for the
    // table's contents (the caller gives a new id whenever they change), so that a
    // cached background is found by the id instead of by comparing 32 KB each frame.
    size_t RenderFrame(const PatternParams& params, uint32_t formatCode, uint64_t frameNumber,
                       const uint8_t* table, uint64_t tableId, uint8_t* dst, size_t dstLen);
    // The same with the rows stored top-down whatever the format's own order (pictures
    // for the graphics controller's overlay: RGB 5-6-5, top-down), without a table.
    size_t RenderFrameTopDown(const PatternParams& params, uint32_t formatCode, uint64_t frameNumber, uint8_t* dst,
                              size_t dstLen);
    void RenderRgb(const PatternParams& params, uint64_t frameNumber, std::vector<Rgb>& outTopDown);
    // Drops the moving parts kept between frames (the counter's digits, the box); the
    // next frames render them again. The backgrounds stay.
    void Forget();

private:
    size_t Render(const PatternParams& params, uint32_t formatCode, uint64_t frameNumber, const uint8_t* table,
                  uint64_t tableId, bool topDown, uint8_t* dst, size_t dstLen);
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// Free versions: use a Renderer private to the calling thread (its cache of
// two backgrounds lives as long as the thread).
size_t RenderFrame(const PatternParams& params, uint32_t formatCode, uint64_t frameNumber,
                   const uint8_t* table, uint8_t* dst, size_t dstLen);
// The frame as top-down RGB with controls and filters applied.
void RenderRgb(const PatternParams& params, uint64_t frameNumber, std::vector<Rgb>& outTopDown);

// Encodes a top-down RGB picture (width*height pixels) into a format, with the
// same truncation rules as RenderFrame. Returns bytes written.
size_t EncodeRgb(const Rgb* topDown, uint32_t width, uint32_t height, uint32_t formatCode,
                 const uint8_t* table, uint8_t* dst, size_t dstLen);

// Decodes an image of any known format into top-down RGB. Fails (returns
// false, outTopDown emptied) for unknown codes, sizes of 0 or above
// kMaxDimension, srcLen < ImageSize, or code 0 without a palette. Palette
// indices at or beyond paletteCount decode as black.
bool DecodeToRgb(uint32_t formatCode, uint32_t width, uint32_t height, const uint8_t* src,
                 size_t srcLen, const Rgb* palette, size_t paletteCount,
                 std::vector<Rgb>& outTopDown);

// The same a row at a time, for a writer that takes rows: no picture-sized RGB copy.
// Valid() is false where DecodeToRgb fails; the source must outlive the decoder.
class RgbRowDecoder {
public:
    RgbRowDecoder(uint32_t formatCode, uint32_t width, uint32_t height, const uint8_t* src, size_t srcLen,
                  const Rgb* palette, size_t paletteCount);
    bool Valid() const { return valid_; }
    uint32_t width() const { return width_; }
    uint32_t height() const { return height_; }
    // Row y counted from the top, width() pixels into out; nothing for an invalid decoder
    // or a row beyond the picture.
    void Row(uint32_t y, Rgb* out) const;

private:
    uint32_t code_, width_, height_;
    const uint8_t* src_;
    const Rgb* palette_;
    size_t paletteCount_;
    bool valid_;
};

}  // namespace pixfmt
