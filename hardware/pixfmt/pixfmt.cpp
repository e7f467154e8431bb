/*
 * Converts pictures between 8-bit RGB and the capture formats: palette indices through a
 * translation table, RGB 5-5-5 and 5-6-5, 24- and 32-bit BGR, and four byte orders of packed YUV
 * 4:2:2 with BT.601 studio-range coefficients. It also renders the capture unit's test patterns.
 * Each row goes through pattern planes, then counter and box overlays, then the colour controls
 * folded into one affine matrix, then horizontal and vertical filters, then RowWriter, which
 * stores RGB rows bottom-up. Renderer caches encoded backgrounds without the moving parts,
 * evicting the least recently used, plus encoded spans of those parts, so most frames are a copy
 * with a few spans pasted in.
 */
#include "pixfmt/pixfmt.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <numbers>

namespace pixfmt {

namespace {

// ---------------------------------------------------------------------------
// Fixed-point BT.601 studio-range coefficients.
// ---------------------------------------------------------------------------
constexpr int32_t Q16(double v) { return int32_t(v * 65536.0 + (v >= 0 ? 0.5 : -0.5)); }

constexpr double kLumaScale = 219.0 / 255.0;
constexpr double kChromaScale = 224.0 / 255.0;

// RGB -> Y
constexpr int32_t kYr = Q16(0.299 * kLumaScale);
constexpr int32_t kYg = Q16(0.587 * kLumaScale);
constexpr int32_t kYb = Q16(0.114 * kLumaScale);
// RGB -> U (Cb); the green term balances the others so grey gives exactly 128.
constexpr int32_t kUr = Q16(-0.168736 * kChromaScale);
constexpr int32_t kUb = Q16(0.5 * kChromaScale);
constexpr int32_t kUg = -(kUr + kUb);
// RGB -> V (Cr)
constexpr int32_t kVr = Q16(0.5 * kChromaScale);
constexpr int32_t kVb = Q16(-0.081312 * kChromaScale);
// The same balance for V: kVr + kVg + kVb is exactly 0, so grey gives 128 here too.
constexpr int32_t kVg = -(kVr + kVb);
// YUV -> RGB
constexpr int32_t kYtoRgb = Q16(255.0 / 219.0);
constexpr int32_t kVtoR = Q16(1.402 * 255.0 / 224.0);
constexpr int32_t kUtoG = Q16(0.344136 * 255.0 / 224.0);
constexpr int32_t kVtoG = Q16(0.714136 * 255.0 / 224.0);
constexpr int32_t kUtoB = Q16(1.772 * 255.0 / 224.0);

inline uint8_t Clamp8(int32_t v) { return uint8_t(v < 0 ? 0 : (v > 255 ? 255 : v)); }

inline uint8_t LumaOf(uint32_t r, uint32_t g, uint32_t b) {
    // Always within 16..235 for 8-bit input.
    return uint8_t(16 + ((kYr * int32_t(r) + kYg * int32_t(g) + kYb * int32_t(b) + 32768) >> 16));
}
// Chroma of the sum of two pixels (each channel 0..510).
inline uint8_t ChromaOfSum(int32_t cr, int32_t cg, int32_t cb, int32_t r2, int32_t g2, int32_t b2) {
    // The coefficients are 16.16 and the channels are sums of two pixels, so v is the mean pixel's
    // chroma offset scaled by 2^17. Adding 128 << 17 centres it on 128, and 1 << 16 (half of 2^17)
    // rounds it. For grey, v = 0 and the result is (128 << 17 + 65536) >> 17 = 128.
    const int32_t v = cr * r2 + cg * g2 + cb * b2;
    return uint8_t(((v + (128 << 17) + (1 << 16)) >> 17));
}

inline Rgb YuvToRgbFast(int32_t y, int32_t u, int32_t v) {
    // 32768 is half of 2^16, so the shifts round to nearest; each channel is clamped because
    // saturated colours can decode outside 0..255.
    const int32_t c = (y - 16) * kYtoRgb + 32768;
    const int32_t d = u - 128;
    const int32_t e = v - 128;
    return Rgb{Clamp8((c + kVtoR * e) >> 16), Clamp8((c - kUtoG * d - kVtoG * e) >> 16),
               Clamp8((c + kUtoB * d) >> 16)};
}

// Byte positions of Y0, U, Y1, V inside a 4-byte macropixel.
struct YuvLayout {
    uint8_t y0, u, y1, v;
};
// Codes not listed here, YUY2 among them, get the Y0 U Y1 V order.
constexpr YuvLayout LayoutOf(uint32_t code) {
    switch (code) {
        case kFormatYvyu: return {0, 3, 2, 1};  // Y0 V Y1 U
        case kFormatVyuy: return {1, 2, 3, 0};  // V Y0 U Y1
        case kFormatUyvy: return {1, 0, 3, 2};  // U Y0 V Y1
        default: return {0, 1, 2, 3};           // Y0 U Y1 V
    }
}

bool ValidSize(uint32_t w, uint32_t h) { return w > 0 && h > 0 && w <= kMaxDimension && h <= kMaxDimension; }

// Byte offset of pixel x inside a row (x even for YUV).
inline size_t XByte(uint32_t code, uint32_t x) { return size_t(x) * BitsPerPixel(code) / 8; }
// End of the data for pixels [.., x1): YUV rounds up to whole macropixels.
inline size_t DataEnd(uint32_t code, uint32_t x1) {
    // Rounds up to whole macropixels: x1 = 5 becomes 6 pixels, 12 bytes. Other formats end at x1's
    // byte offset.
    if (IsYuvFormat(code)) return size_t((x1 + 1) & ~1u) * 2;
    return XByte(code, x1);
}

// ---------------------------------------------------------------------------
// Row encoder: pixels [x0, x1) of a row given as planes indexed from 0.
// For YUV x0 is even and x1 is even or the picture width.
// ---------------------------------------------------------------------------
void EncodeRow(uint32_t code, const uint8_t* table, const uint8_t* r, const uint8_t* g, const uint8_t* b,
               uint32_t n, uint8_t* out) {
    switch (code) {
        case kFormatPal8:
            // The table is indexed by the colour cut to 5 bits a channel, red in bits 14..10;
            // without a table every index is 0.
            if (table) {
                for (uint32_t i = 0; i < n; ++i)
                    out[i] = table[(uint32_t(r[i] >> 3) << 10) | (uint32_t(g[i] >> 3) << 5) | uint32_t(b[i] >> 3)];
            } else {
                std::memset(out, 0, n);
            }
            break;
        case kFormatRgb555:
            // 5 bits a channel with the top bit left 0, stored little-endian.
            for (uint32_t i = 0; i < n; ++i) {
                const uint16_t v =
                    uint16_t((uint32_t(r[i] >> 3) << 10) | (uint32_t(g[i] >> 3) << 5) | uint32_t(b[i] >> 3));
                out[2 * i] = uint8_t(v);
                out[2 * i + 1] = uint8_t(v >> 8);
            }
            break;
        case kFormatRgb565:
            for (uint32_t i = 0; i < n; ++i) {
                const uint16_t v =
                    uint16_t((uint32_t(r[i] >> 3) << 11) | (uint32_t(g[i] >> 2) << 5) | uint32_t(b[i] >> 3));
                out[2 * i] = uint8_t(v);
                out[2 * i + 1] = uint8_t(v >> 8);
            }
            break;
        case kFormatRgb24:
            for (uint32_t i = 0; i < n; ++i) {
                out[3 * i] = b[i];
                out[3 * i + 1] = g[i];
                out[3 * i + 2] = r[i];
            }
            break;
        case kFormatRgb32:
            for (uint32_t i = 0; i < n; ++i) {
                out[4 * i] = b[i];
                out[4 * i + 1] = g[i];
                out[4 * i + 2] = r[i];
                out[4 * i + 3] = 0xFF;  // opaque, as capture units fill it: readers take it as alpha
            }
            break;
        default: {
            const YuvLayout L = LayoutOf(code);
            uint32_t i = 0;
            // Each pixel of a pair keeps its own luma; U and V come from the pair's sum, that is,
            // the chroma of their mean.
            for (; i + 1 < n; i += 2, out += 4) {
                const int32_t r2 = r[i] + r[i + 1], g2 = g[i] + g[i + 1], b2 = b[i] + b[i + 1];
                out[L.y0] = LumaOf(r[i], g[i], b[i]);
                out[L.y1] = LumaOf(r[i + 1], g[i + 1], b[i + 1]);
                out[L.u] = ChromaOfSum(kUr, kUg, kUb, r2, g2, b2);
                out[L.v] = ChromaOfSum(kVr, kVg, kVb, r2, g2, b2);
            }
            if (i < n) {  // odd width: last pixel stored twice
                const int32_t r2 = 2 * r[i], g2 = 2 * g[i], b2 = 2 * b[i];
                out[L.y0] = out[L.y1] = LumaOf(r[i], g[i], b[i]);
                out[L.u] = ChromaOfSum(kUr, kUg, kUb, r2, g2, b2);
                out[L.v] = ChromaOfSum(kVr, kVg, kVb, r2, g2, b2);
            }
            break;
        }
    }
}

// Writes one encoded row span into a caller buffer, honouring dstLen.
class RowWriter {
public:
    // scratch is the caller's buffer, used for rows that would run past dstLen; it only ever
    // grows.
    RowWriter(uint32_t code, uint32_t width, uint32_t height, const uint8_t* table, uint8_t* dst, size_t dstLen,
              std::vector<uint8_t>& scratch, bool bottomUp)
        : code_(code), height_(height), stride_(RowStride(code, width)), bottomUp_(bottomUp),
          table_(table), dst_(dst), dstLen_(dstLen), scratch_(scratch) {}

    // Pixels [x0, x1) of picture row y; fullRow also writes the row padding.
    void Write(uint32_t y, uint32_t x0, uint32_t x1, const uint8_t* r, const uint8_t* g, const uint8_t* b,
               bool fullRow) {
        // Picture row y is memory row height - 1 - y when bottom-up, so y = 0 lands in the last
        // stored row.
        const uint32_t memRow = bottomUp_ ? height_ - 1 - y : y;
        const size_t rowOff = size_t(memRow) * stride_;
        const size_t start = rowOff + XByte(code_, x0);
        const size_t dataEnd = rowOff + DataEnd(code_, x1);
        const size_t end = fullRow ? rowOff + stride_ : dataEnd;
        // A span starting at or past dstLen is dropped. A span ending past it is encoded into
        // scratch and only the bytes before dstLen are copied, so a short buffer holds the
        // picture's leading bytes.
        if (start >= dstLen_) return;
        uint8_t* out;
        if (end <= dstLen_) {
            out = dst_ + start;
        } else {
            if (scratch_.size() < end - start) scratch_.resize(end - start);
            out = scratch_.data();
        }
        EncodeRow(code_, table_, r, g, b, x1 - x0, out);
        // With fullRow, the bytes between the data and the stride are zeroed; for example, width 3
        // at 24 bits writes 9 data bytes and 3 zero bytes of a 12-byte stride.
        if (end > dataEnd) std::memset(out + (dataEnd - start), 0, end - dataEnd);
        if (out != dst_ + start) std::memcpy(dst_ + start, out, dstLen_ - start);
    }

private:
    uint32_t code_, height_, stride_;
    bool bottomUp_;
    const uint8_t* table_;
    uint8_t* dst_;
    size_t dstLen_;
    std::vector<uint8_t>& scratch_;
};

// ---------------------------------------------------------------------------
// Pattern geometry
// ---------------------------------------------------------------------------
constexpr Rgb kBars[8] = {{191, 191, 191}, {191, 191, 0}, {0, 191, 191}, {0, 191, 0},
                          {191, 0, 191},   {191, 0, 0},   {0, 0, 191},   {0, 0, 0}};
// The MPEG pattern's four colours, repeated in diagonal stripes.
constexpr Rgb kStripes[4] = {{230, 120, 20}, {120, 40, 160}, {20, 150, 150}, {200, 200, 200}};

// Fully saturated hues across the width at the given value: h6 splits the row into six sectors of
// 256 steps, and one channel ramps with the position f inside its sector. For example, w = 600 and
// x = 150 give h6 = 384, sector 1 and f = 128; at value 255 that is up = 128 and down = 127,
// giving {127, 255, 0}.
Rgb HueSweep(uint32_t x, uint32_t w, uint32_t value) {
    const uint32_t h6 = uint32_t(uint64_t(x) * 6 * 256 / w);  // 0..1535
    const uint32_t sector = h6 >> 8, f = h6 & 255;
    const uint8_t v = uint8_t(value);
    const uint8_t up = uint8_t(f * value / 255);
    const uint8_t down = uint8_t(value - up);
    switch (sector) {
        case 0: return {v, up, 0};
        case 1: return {down, v, 0};
        case 2: return {0, v, up};
        case 3: return {0, down, v};
        case 4: return {up, 0, v};
        default: return {v, 0, down};
    }
}

// A centred circle with a white rim, a black cross and red, green, blue and yellow quadrants, set
// over grey checks. For 640x480, m = 480: outer = 360 doubled units (a 180-pixel radius), the rim
// and cross are 30 units (15 pixels) wide, and the checks are 60 pixels square.
Rgb TestCard(uint32_t x, uint32_t y, uint32_t w, uint32_t h) {
    const uint32_t m = std::min(w, h);
    // Doubled coordinates relative to the centre, so that the centre may fall
    // between pixels.
    const int64_t dx = int64_t(2 * x + 1) - w, dy = int64_t(2 * y + 1) - h;
    const int64_t outer = int64_t(m) * 3 / 4;  // radius in doubled units
    const int64_t ring = std::max<int64_t>(2, outer / 12);
    const int64_t d2 = dx * dx + dy * dy;
    if (d2 < outer * outer) {
        const int64_t inner = outer - ring;
        if (d2 >= inner * inner) return {255, 255, 255};
        if (std::abs(dx) <= ring / 2 || std::abs(dy) <= ring / 2) return {0, 0, 0};
        if (dy < 0) return dx < 0 ? Rgb{191, 0, 0} : Rgb{0, 191, 0};
        return dx < 0 ? Rgb{0, 0, 191} : Rgb{191, 191, 0};
    }
    const uint32_t sq = std::max(1u, m / 8);
    return ((x / sq + y / sq) & 1) ? Rgb{180, 180, 180} : Rgb{60, 60, 60};
}

// ---------------------------------------------------------------------------
// Render settings derived from the parameters of one call.
// ---------------------------------------------------------------------------
constexpr uint32_t kTaps[8] = {0, 1, 2, 3, 4, 5, 8, 9};
// The control matrix and its offsets use 14 fraction bits.
constexpr int kAffineShift = 14;

// Everything one frame needs that depends only on the call's parameters and frame number, built
// once per call by MakeSetup.
struct Setup {
    uint32_t w = 0, h = 0, connector = 0;
    PictureControls ctl;
    bool neutral = true;
    // m is the 3x3 colour matrix, one row per output channel in red, green, blue order; c is each
    // channel's offset with half a step for rounding already added.
    int32_t m[9] = {};
    int32_t c[3] = {};
    // hl and hr are how many columns the filter reads left and right of a pixel; shift is log2 of
    // the coefficients' sum.
    uint32_t taps = 0, hl = 0, hr = 0, shift = 0;
    uint16_t coef[9] = {};
    uint32_t vmode = 0;  // 0 none, 1 light blend, 2 two-row mean
    // overlays
    bool overlays = false;
    uint32_t cell = 0, counterW = 0, boxSize = 0, boxTop = 0, boxLeft = 0;
    uint16_t counter = 0;
    // rows stored top-down whatever the format's own order
    bool topDown = false;
    // Rows are stored bottom-up only for the non-YUV formats, and never when topDown is set.
    bool BottomUp(uint32_t code) const { return !topDown && IsBottomUp(code); }
};

Setup MakeSetup(const PatternParams& p, uint64_t frame, bool overlays) {
    Setup s;
    s.w = p.width;
    s.h = p.height;
    // Connector numbers above the MPEG one are drawn as composite.
    s.connector = p.connector > kConnectorMpeg ? kConnectorComposite : p.connector;
    s.ctl = ClampControls(p.controls);
    const PictureControls& c = s.ctl;
    // These values leave the picture unchanged, so the affine step is skipped.
    s.neutral = c.brightness == 128 && c.contrast == 64 && c.saturation == 64 && c.hue == 0;
    // The controls fold into one affine map: RGB to studio YUV, contrast and brightness on Y,
    // saturation and a hue rotation on U and V, then back to RGB. Column j of the matrix is the
    // image of input channel j.
    if (!s.neutral) {
        const double yv[3] = {0.299 * kLumaScale, 0.587 * kLumaScale, 0.114 * kLumaScale};
        const double uv[3] = {-0.168736 * kChromaScale, -0.331264 * kChromaScale, 0.5 * kChromaScale};
        const double vv[3] = {0.5 * kChromaScale, -0.418688 * kChromaScale, -0.081312 * kChromaScale};
        // Contrast and saturation are 1 at 64; hue counts 128 steps per half turn, so hue 64
        // rotates chroma by 90 degrees.
        const double k = c.contrast / 64.0, sat = c.saturation / 64.0;
        const double th = c.hue * std::numbers::pi / 128.0;
        const double cs = std::cos(th), sn = std::sin(th);
        // Luma after contrast and brightness, minus 16: k * (yv . rgb) + d.
        const double d = (125.5 - 16.0) * (1.0 - k) + (double(c.brightness) - 128.0);
        const double kY = 255.0 / 219.0, rV = 1.402 * 255.0 / 224.0, gU = 0.344136 * 255.0 / 224.0,
                     gV = 0.714136 * 255.0 / 224.0, bU = 1.772 * 255.0 / 224.0;
        const double scale = double(1 << kAffineShift);
        for (int j = 0; j < 3; ++j) {
            const double u2 = sat * (cs * uv[j] - sn * vv[j]);
            const double v2 = sat * (sn * uv[j] + cs * vv[j]);
            const double y2 = kY * k * yv[j];
            s.m[0 + j] = int32_t(std::lround((y2 + rV * v2) * scale));
            s.m[3 + j] = int32_t(std::lround((y2 - gU * u2 - gV * v2) * scale));
            s.m[6 + j] = int32_t(std::lround((y2 + bU * u2) * scale));
        }
        // Centred chroma has no constant term, so the only offset is the scaled luma offset d, the
        // same for all three channels. d keeps luma 125.5, the middle of 16..235, fixed under
        // contrast; at contrast 128 (k = 2) and brightness 128, d = -109.5.
        const int32_t off = int32_t(std::lround(kY * d * scale)) + (1 << (kAffineShift - 1));
        s.c[0] = s.c[1] = s.c[2] = off;
    }
    // hfilter selects the tap count; 0 or 1 tap means no horizontal filter.
    s.taps = kTaps[c.hfilter];
    if (s.taps > 1) {
        // Even tap counts reach one column further right than left: 4 taps give hl = 1 and hr = 2.
        s.hl = (s.taps - 1) / 2;
        s.hr = s.taps - 1 - s.hl;
        // Row taps - 1 of Pascal's triangle sums to 2^(taps - 1), so a shift by taps - 1
        // normalises it: 3 taps give 1 2 1, sum 4, shift 2.
        s.shift = s.taps - 1;
        // Binomial coefficients: row taps-1 of Pascal's triangle.
        s.coef[0] = 1;
        for (uint32_t i = 1; i < s.taps; ++i) {
            for (uint32_t j = i; j > 0; --j) s.coef[j] = uint16_t(s.coef[j] + s.coef[j - 1]);
        }
    }
    // vfilter 1 selects the light blend and 3 the two-row mean; any other value turns vertical
    // filtering off.
    s.vmode = c.vfilter == 1 ? 1 : (c.vfilter == 3 ? 2 : 0);
    s.overlays = overlays;
    s.cell = CounterCellSize(s.w, s.h);
    s.counterW = 16 * s.cell;
    // The counter shows the frame number's low 16 bits, so it wraps every 65536 frames.
    s.counter = uint16_t(frame & 0xFFFF);
    s.boxSize = MovingBoxSize(s.w, s.h);
    s.boxTop = MovingBoxTop(s.w, s.h);
    s.boxLeft = MovingBoxLeft(s.w, s.h, frame);
    return s;
}

struct Planes {
    std::vector<uint8_t> r, g, b;
    // Grows all three planes together, judged by the red plane's size, and never shrinks them, so
    // scratch rows are reused across calls.
    void Fit(size_t n) {
        if (r.size() < n) {
            r.resize(n);
            g.resize(n);
            b.resize(n);
        }
    }
};

inline void Fill(Planes& p, size_t from, size_t to, uint8_t v) {
    if (to <= from) return;
    std::memset(p.r.data() + from, v, to - from);
    std::memset(p.g.data() + from, v, to - from);
    std::memset(p.b.data() + from, v, to - from);
}

void ApplyAffine(const Setup& s, uint8_t* r, uint8_t* g, uint8_t* b, size_t n) {
    const int32_t m0 = s.m[0], m1 = s.m[1], m2 = s.m[2], m3 = s.m[3], m4 = s.m[4], m5 = s.m[5], m6 = s.m[6],
                  m7 = s.m[7], m8 = s.m[8], c0 = s.c[0], c1 = s.c[1], c2 = s.c[2];
    for (size_t i = 0; i < n; ++i) {
        const int32_t R = r[i], G = g[i], B = b[i];
        const int32_t nr = (m0 * R + m1 * G + m2 * B + c0) >> kAffineShift;
        const int32_t ng = (m3 * R + m4 * G + m5 * B + c1) >> kAffineShift;
        const int32_t nb = (m6 * R + m7 * G + m8 * B + c2) >> kAffineShift;
        r[i] = uint8_t(std::clamp(nr, 0, 255));
        g[i] = uint8_t(std::clamp(ng, 0, 255));
        b[i] = uint8_t(std::clamp(nb, 0, 255));
    }
}

// src must hold n + taps - 1 entries, which FetchRow provides. out[i] is the rounded weighted sum
// of src[i .. i + taps - 1]. Sixteen bits are enough: with 9 taps the largest sum is 255 * 256 +
// 128 = 65408.
void HFilter(const Setup& s, const uint8_t* src, uint8_t* out, uint16_t* acc, size_t n) {
    for (size_t i = 0; i < n; ++i) acc[i] = uint16_t(1u << (s.shift - 1));
    for (uint32_t k = 0; k < s.taps; ++k) {
        const uint16_t c = s.coef[k];
        const uint8_t* p = src + k;
        for (size_t i = 0; i < n; ++i) acc[i] = uint16_t(acc[i] + c * p[i]);
    }
    const uint32_t sh = s.shift;
    for (size_t i = 0; i < n; ++i) out[i] = uint8_t(acc[i] >> sh);
}

// Mode 1 weights the current row 3 to 1 against the previous row; other modes take their rounded
// mean.
void VFilter(uint32_t mode, const uint8_t* cur, const uint8_t* prev, uint8_t* out, size_t n) {
    if (mode == 1) {
        for (size_t i = 0; i < n; ++i) out[i] = uint8_t((3 * cur[i] + prev[i] + 2) >> 2);
    } else {
        for (size_t i = 0; i < n; ++i) out[i] = uint8_t((cur[i] + prev[i] + 1) >> 1);
    }
}

}  // namespace

// ---------------------------------------------------------------------------
// Format facts
// ---------------------------------------------------------------------------
bool IsKnownFormat(uint32_t code) { return code < kFormatCount; }
bool IsYuvFormat(uint32_t code) { return code >= kFormatYvyu && code <= kFormatYuy2; }

uint32_t BitsPerPixel(uint32_t code) {
    // Indexed by format code.
    constexpr uint32_t kBpp[kFormatCount] = {8, 16, 24, 32, 16, 16, 16, 16, 16};
    return IsKnownFormat(code) ? kBpp[code] : 0;
}

// Rows are padded to whole 32-bit words: width 3 at 24 bits has 9 data bytes and a 12-byte stride.
uint32_t RowStride(uint32_t code, uint32_t width) { return ((width * BitsPerPixel(code) + 31) / 32) * 4; }

uint32_t ImageSize(uint32_t code, uint32_t width, uint32_t height) { return RowStride(code, width) * height; }

// YUV pictures are stored top-down and all other known formats bottom-up.
bool IsBottomUp(uint32_t code) { return IsKnownFormat(code) && !IsYuvFormat(code); }

// The doubled channels make ChromaOfSum give this single pixel's chroma.
Yuv RgbToYuv(Rgb c) {
    return Yuv{LumaOf(c.r, c.g, c.b), ChromaOfSum(kUr, kUg, kUb, 2 * c.r, 2 * c.g, 2 * c.b),
               ChromaOfSum(kVr, kVg, kVb, 2 * c.r, 2 * c.g, 2 * c.b)};
}

Rgb YuvToRgb(uint8_t y, uint8_t u, uint8_t v) { return YuvToRgbFast(y, u, v); }

PictureControls ClampControls(const PictureControls& c) {
    PictureControls o = c;
    o.brightness = std::min(c.brightness, kBrightnessMax);
    o.saturation = std::min(c.saturation, kColourMax);
    o.contrast = std::min(c.contrast, kColourMax);
    // Hue is bounded at both ends; the other controls are bounded only from above.
    o.hue = std::clamp(c.hue, kHueMin, kHueMax);
    o.hfilter = std::min(c.hfilter, kHFilterMax);
    o.vfilter = std::min(c.vfilter, kVFilterMax);
    return o;
}

// ---------------------------------------------------------------------------
// Pattern
// ---------------------------------------------------------------------------
uint32_t CounterCellSize(uint32_t width, uint32_t height) {
    // At least 2 and rounded down to even, so cell edges fall on YUV macropixels: 640x480 gives 10
    // and 100x100 gives 2.
    return std::max(2u, std::min(width / 64, height / 16)) & ~1u;
}

// A sixteenth of the smaller side, at least 2, rounded down to even.
uint32_t MovingBoxSize(uint32_t width, uint32_t height) { return std::max(2u, std::min(width, height) / 16) & ~1u; }

uint32_t MovingBoxTop(uint32_t width, uint32_t height) {
    const uint32_t bs = MovingBoxSize(width, height);
    // Two box heights above the bottom, or row 0 when the picture is shorter than two boxes.
    return height >= 2 * bs ? height - 2 * bs : 0;
}

uint32_t MovingBoxLeft(uint32_t width, uint32_t height, uint64_t frameNumber) {
    const uint32_t bs = MovingBoxSize(width, height);
    // The box moves by an even number of columns and cycles through every position that fits. For
    // 640x480 the box is 30, the step 10, the travel 610, giving 62 positions; frame 70 puts the
    // box at column (70 % 62) * 10 = 80.
    const uint32_t step = 2 * std::max(1u, width / 128);
    const uint32_t travel = width > bs ? width - bs : 0;
    const uint64_t positions = travel / step + 1;
    return uint32_t(frameNumber % positions) * step;
}

Rgb ReferenceBarColour(uint32_t connector, uint32_t x, uint32_t y, uint32_t width, uint32_t height) {
    // Coordinates past the picture are clamped to its last column or row; an empty picture gives
    // black.
    if (width == 0 || height == 0) return {};
    x = std::min(x, width - 1);
    y = std::min(y, height - 1);
    switch (connector) {
        case kConnectorSVideo: {
            const uint32_t half = height / 2;
            // S-video: a grey ramp from 0 to 255 across the upper half; below it, hue sweeps whose
            // value falls from 255 at the middle row toward 128 at the bottom.
            if (y < half) {
                const uint8_t v = width > 1 ? uint8_t(uint64_t(x) * 255 / (width - 1)) : 0;
                return {v, v, v};
            }
            const uint32_t rows = height - half;
            return HueSweep(x, width, 255 - (y - half) * 128 / rows);
        }
        case kConnectorTuner: return TestCard(x, y, width, height);
        case kConnectorMpeg: {
            // MPEG: diagonal stripes a twelfth of the smaller side wide.
            const uint32_t sw = std::max(1u, std::min(width, height) / 12);
            return kStripes[((x + y) / sw) % 4];
        }
        // Composite and any other connector: eight equal vertical bars.
        default: return kBars[uint64_t(x) * 8 / width];
    }
}

namespace {

// Whether row y of ReferenceBarColour's pattern is row y - 1 again: the bars, and the grey
// ramp of the s-video pattern's upper half, depend on the column alone.
bool ReferenceRowRepeats(uint32_t connector, uint32_t y, uint32_t height) {
    if (y == 0) return false;
    switch (connector) {
        case kConnectorSVideo: return y < height / 2;
        case kConnectorTuner:
        case kConnectorMpeg: return false;
        default: return true;
    }
}

}  // namespace

// False where the moving parts can change in some frame: the counter's cells plus one row and four
// columns, and the full width of the box's rows plus one row. These margins match how far the
// vertical filter and a 9-tap horizontal filter carry a change.
bool IsStaticPoint(uint32_t x, uint32_t y, uint32_t width, uint32_t height) {
    if (x >= width || y >= height) return false;
    const uint32_t cell = CounterCellSize(width, height);
    if (y < cell + 1 && x < 16 * cell + 4) return false;
    const uint32_t top = MovingBoxTop(width, height), bs = MovingBoxSize(width, height);
    if (y >= top && y < top + bs + 1) return false;
    return true;
}

// Samples the centre of each of the 16 cells on row cell / 2, cell 0 being the top bit. Each
// sample is judged by luma weights 77, 150, 29 over 256 against a threshold of 128. The result is
// false when the counter cannot fit the picture.
bool ReadFrameCounter(const Rgb* topDown, uint32_t width, uint32_t height, uint16_t& value) {
    const uint32_t cell = CounterCellSize(width, height);
    if (!topDown || 16 * cell > width || cell > height) return false;
    uint16_t v = 0;
    const uint32_t y = cell / 2;
    for (uint32_t i = 0; i < 16; ++i) {
        const Rgb& p = topDown[size_t(y) * width + i * cell + cell / 2];
        const uint32_t luma = (77u * p.r + 150u * p.g + 29u * p.b) >> 8;
        v = uint16_t((v << 1) | (luma >= 128 ? 1 : 0));
    }
    value = v;
    return true;
}

// ---------------------------------------------------------------------------
// Renderer
// ---------------------------------------------------------------------------
struct Renderer::Impl {
    // maxCached counts the backgrounds kept; 0 turns caching off, and Render then draws every
    // frame whole.
    explicit Impl(size_t maxCached) : maxCached(maxCached) {}

    size_t maxCached;

    // Static pattern planes for one (size, connector).
    uint32_t baseW = 0, baseH = 0, baseConn = ~0u;
    // The pattern for baseW x baseH and connector baseConn, without overlays or controls; a
    // baseConn of ~0u forces the first build.
    Planes base;

    // One cached background: the whole encoded frame without the moving parts, for exactly this
    // size, connector, format, row order, controls and table.
    struct Entry {
        uint32_t w, h, connector, code;
        bool topDown;
        PictureControls ctl;
        bool hasTable;
        uint64_t tableId;  // 0: known by its bytes only
        std::vector<uint8_t> table;
        std::vector<uint8_t> image;
        // The clock value at last use; the smallest is evicted first.
        uint64_t lastUse;
        // The moving parts as encoded before, filled as frames need them (see
        // PutMovingParts): the counter by group of cells and the bits that reach it,
        // the box by position. Empty spans are not rendered yet.
        std::vector<std::vector<uint8_t>> counterSpans;
        std::vector<std::vector<uint8_t>> boxSpans;
    };
    std::vector<Entry> entries;
    uint64_t clock = 0;

    // Scratch for the row pipeline.
    Planes pad, cur, prev, out;
    std::vector<uint16_t> acc;
    std::vector<uint8_t> rowScratch;

    // Rebuilds the planes only when size or connector changes; rows equal to the row above are
    // copied rather than recomputed.
    void EnsureBase(const Setup& s) {
        if (baseW == s.w && baseH == s.h && baseConn == s.connector) return;
        const size_t n = size_t(s.w) * s.h;
        base.r.resize(n);
        base.g.resize(n);
        base.b.resize(n);
        for (uint32_t y = 0; y < s.h; ++y) {
            if (ReferenceRowRepeats(s.connector, y, s.h)) {
                const size_t row = size_t(y) * s.w;
                std::memcpy(base.r.data() + row, base.r.data() + row - s.w, s.w);
                std::memcpy(base.g.data() + row, base.g.data() + row - s.w, s.w);
                std::memcpy(base.b.data() + row, base.b.data() + row - s.w, s.w);
                continue;
            }
            for (uint32_t x = 0; x < s.w; ++x) {
                const Rgb c = ReferenceBarColour(s.connector, x, y, s.w, s.h);
                const size_t i = size_t(y) * s.w + x;
                base.r[i] = c.r;
                base.g[i] = c.g;
                base.b[i] = c.b;
            }
        }
        baseW = s.w;
        baseH = s.h;
        baseConn = s.connector;
    }

    // Source row sy, columns [px0, px1) (may reach outside the picture, where
    // border pixels are replicated), overlays and colour controls applied.
    void FetchRow(const Setup& s, uint32_t sy, int64_t px0, int64_t px1) {
        // pad covers columns px0 .. px1, with o margin columns before picture column 0 when px0 is
        // negative. At least one real column must be fetched, since the margins copy from the
        // border.
        const size_t len = size_t(px1 - px0);
        pad.Fit(len);
        const uint32_t ix0 = uint32_t(std::max<int64_t>(px0, 0));
        const uint32_t ix1 = uint32_t(std::min<int64_t>(px1, s.w));
        const size_t o = size_t(ix0 - px0);
        const size_t srcOff = size_t(sy) * s.w + ix0;
        const size_t cnt = ix1 - ix0;
        std::memcpy(pad.r.data() + o, base.r.data() + srcOff, cnt);
        std::memcpy(pad.g.data() + o, base.g.data() + srcOff, cnt);
        std::memcpy(pad.b.data() + o, base.b.data() + srcOff, cnt);
        // Overlays are painted in picture columns clipped to the fetched range, before the
        // controls, so they get the same colour treatment. Cell i shows counter bit 15 - i, white
        // for 1.
        if (s.overlays) {
            auto paint = [&](uint32_t a, uint32_t b, uint8_t v) {
                a = std::max(a, ix0);
                b = std::min(b, ix1);
                if (a < b) Fill(pad, a - ix0 + o, b - ix0 + o, v);
            };
            if (sy < s.cell) {
                for (uint32_t i = 0; i < 16; ++i) {
                    const bool on = (s.counter >> (15 - i)) & 1;
                    paint(i * s.cell, (i + 1) * s.cell, on ? 255 : 0);
                }
            }
            if (sy >= s.boxTop && sy < s.boxTop + s.boxSize) paint(s.boxLeft, s.boxLeft + s.boxSize, 255);
        }
        // Controls apply to real pixels only; the margins then copy the already controlled border
        // pixels.
        if (!s.neutral) ApplyAffine(s, pad.r.data() + o, pad.g.data() + o, pad.b.data() + o, cnt);
        // Replicate the picture borders into the filter margins.
        for (size_t i = 0; i < o; ++i) {
            pad.r[i] = pad.r[o];
            pad.g[i] = pad.g[o];
            pad.b[i] = pad.b[o];
        }
        for (size_t i = o + cnt; i < len; ++i) {
            pad.r[i] = pad.r[o + cnt - 1];
            pad.g[i] = pad.g[o + cnt - 1];
            pad.b[i] = pad.b[o + cnt - 1];
        }
    }

    // Renders picture rows [y0, y1), columns [x0, x1) and hands each finished
    // row to sink(y, r, g, b) with planes indexed from x0.
    template <class Sink>
    void RenderRect(const Setup& s, uint32_t x0, uint32_t x1, uint32_t y0, uint32_t y1, Sink&& sink) {
        if (x0 >= x1 || y0 >= y1) return;
        const size_t n = x1 - x0;
        // The fetch is widened by the filter's reach so every output column has all its taps.
        const int64_t px0 = int64_t(x0) - s.hl, px1 = int64_t(x1) + s.hr;
        const bool hfilt = s.taps > 1;
        if (hfilt) {
            if (acc.size() < n) acc.resize(n);
        }
        cur.Fit(n);
        prev.Fit(n);
        out.Fit(n);
        // With the vertical filter, rendering starts one row early so the first requested row has
        // a predecessor; at row 0 the first row is blended with itself.
        uint32_t y = (s.vmode && y0 > 0) ? y0 - 1 : y0;
        bool havePrev = false;
        for (; y < y1; ++y) {
            FetchRow(s, y, px0, px1);
            const uint8_t *hr, *hg, *hb;
            if (hfilt) {
                HFilter(s, pad.r.data(), cur.r.data(), acc.data(), n);
                HFilter(s, pad.g.data(), cur.g.data(), acc.data(), n);
                HFilter(s, pad.b.data(), cur.b.data(), acc.data(), n);
                hr = cur.r.data();
                hg = cur.g.data();
                hb = cur.b.data();
            } else {
                hr = pad.r.data();
                hg = pad.g.data();
                hb = pad.b.data();
            }
            if (s.vmode) {
                if (!hfilt) {  // keep the row: pad is reused for the next one
                    std::memcpy(cur.r.data(), hr, n);
                    std::memcpy(cur.g.data(), hg, n);
                    std::memcpy(cur.b.data(), hb, n);
                }
                if (y >= y0) {
                    // After the swap below, prev holds the previous row; before any row has been
                    // seen, cur stands in for it.
                    const Planes& p = havePrev ? prev : cur;
                    VFilter(s.vmode, cur.r.data(), p.r.data(), out.r.data(), n);
                    VFilter(s.vmode, cur.g.data(), p.g.data(), out.g.data(), n);
                    VFilter(s.vmode, cur.b.data(), p.b.data(), out.b.data(), n);
                    sink(y, out.r.data(), out.g.data(), out.b.data());
                }
                // The swap hands this row to the next iteration as prev; cur is rewritten in full
                // on the next row.
                std::swap(cur, prev);
                havePrev = true;
            } else {
                sink(y, hr, hg, hb);
            }
        }
    }

    // The picture area a moving overlay touches, widened by the filters and
    // aligned to YUV macropixels.
    struct Rect {
        uint32_t x0, x1, y0, y1;
    };
    static bool DirtyRect(const Setup& s, uint32_t code, uint32_t ox0, uint32_t ox1, uint32_t oy0, uint32_t oy1,
                          Rect& rect) {
        ox1 = std::min(ox1, s.w);
        oy1 = std::min(oy1, s.h);
        if (ox0 >= ox1 || oy0 >= oy1) return false;
        // A pixel change at column c reaches output columns c - hr .. c + hl, and the vertical
        // filter carries it one row down. With 3 taps, the vertical filter and YUV, columns [80,
        // 110) and rows [420, 450) widen to columns [78, 112) and rows [420, 451).
        uint32_t x0 = ox0 > s.hr ? ox0 - s.hr : 0;
        uint32_t x1 = std::min(s.w, ox1 + s.hl);
        const uint32_t y1 = std::min(s.h, oy1 + (s.vmode ? 1u : 0u));
        if (IsYuvFormat(code)) {
            x0 &= ~1u;
            x1 = std::min(s.w, (x1 + 1) & ~1u);
        }
        rect = Rect{x0, x1, oy0, y1};
        return true;
    }

    void RenderDirty(const Setup& s, uint32_t code, uint32_t ox0, uint32_t ox1, uint32_t oy0, uint32_t oy1,
                     RowWriter& wr) {
        Rect d;
        if (!DirtyRect(s, code, ox0, ox1, oy0, oy1, d)) return;
        RenderRect(s, d.x0, d.x1, d.y0, d.y1, [&](uint32_t y, const uint8_t* r, const uint8_t* g, const uint8_t* b) {
            // Only pixel data is written, since the background underneath already holds the row
            // padding.
            wr.Write(y, d.x0, d.x1, r, g, b, false);
        });
    }

    // Bytes of one row of the span [x0, x1), as RowWriter writes it (no padding).
    static size_t SpanBytes(uint32_t code, uint32_t x0, uint32_t x1) { return DataEnd(code, x1) - XByte(code, x0); }

    // Encodes rows [y0, y1) of columns [x0, x1) into a span, row after row.
    void RenderSpan(const Setup& s, uint32_t code, const uint8_t* table, const Rect& d, std::vector<uint8_t>& span) {
        const size_t rowBytes = SpanBytes(code, d.x0, d.x1);
        // Rows are packed back to back, rowBytes each, and zero-filled first.
        span.assign(rowBytes * (d.y1 - d.y0), 0);
        RenderRect(s, d.x0, d.x1, d.y0, d.y1, [&](uint32_t y, const uint8_t* r, const uint8_t* g, const uint8_t* b) {
            EncodeRow(code, table, r, g, b, d.x1 - d.x0, span.data() + (y - d.y0) * rowBytes);
        });
    }

    // Copies an encoded span into the frame where RowWriter would have written it.
    static void PutSpan(const Setup& s, uint32_t code, const Rect& d, const std::vector<uint8_t>& span, uint8_t* dst,
                        size_t dstLen) {
        const size_t rowBytes = SpanBytes(code, d.x0, d.x1);
        const size_t stride = RowStride(code, s.w);
        const bool bottomUp = s.BottomUp(code);
        const size_t xOff = XByte(code, d.x0);
        for (uint32_t y = d.y0; y < d.y1; ++y) {
            const size_t start = size_t(bottomUp ? s.h - 1 - y : y) * stride + xOff;
            // Same placement and truncation as RowWriter: rows starting at or past dstLen are
            // skipped, and the last row is cut at dstLen.
            if (start >= dstLen) continue;
            std::memcpy(dst + start, span.data() + (y - d.y0) * rowBytes, std::min(rowBytes, dstLen - start));
        }
    }

    // Largest memory the moving parts of one background may keep.
    static constexpr size_t kMaxMovingBytes = size_t(8) << 20;
    static constexpr uint32_t kCellsPerGroup = 4;

    // The frame's moving parts from spans encoded before, where the geometry lets each
    // span depend on a few bits of state only:
    //  * the counter in four groups of four cells: with cells at least as wide as the
    //    filters reach, a group's pixels depend on its own four bits and the bit of the
    //    cell on either side; the last group also takes the columns the filters smear
    //    the counter into;
    //  * the box by its position, when its rows (and the row above, for the vertical
    //    filter) lie below the counter's.
    // Answers false (nothing written) when the geometry does not allow it; the caller
    // then renders the moving parts afresh.
    bool PutMovingParts(const Setup& s, uint32_t code, Entry& e, const uint8_t* table, uint8_t* dst, size_t dstLen) {
        const uint32_t vm = s.vmode ? 1u : 0u;
        // Spans are reused only when a cell is at least as wide as the filter's reach, all 16
        // cells fit the width, and the box starts below the counter's rows, the vertical filter's
        // extra row and one more.
        if (s.cell < std::max(s.hl, s.hr) || 16 * s.cell > s.w || s.cell + vm + 1 > s.boxTop) return false;
        Rect counter, box;
        if (!DirtyRect(s, code, 0, s.counterW, 0, s.cell, counter) ||
            !DirtyRect(s, code, s.boxLeft, s.boxLeft + s.boxSize, s.boxTop, s.boxTop + s.boxSize, box))
            return false;
        const uint32_t step = 2 * std::max(1u, s.w / 128);
        // The same count of positions as MovingBoxLeft.
        const uint32_t positions = (s.w > s.boxSize ? s.w - s.boxSize : 0) / step + 1;
        const size_t counterGroups = 16 / kCellsPerGroup;
        // Every key of every group, and every position (the groups together are as wide
        // as the counter's area, each with at most a macropixel more).
        const size_t counterBytes = 64 * (SpanBytes(code, 0, counter.x1) + 16) * (counter.y1 - counter.y0);
        const size_t boxBytes = size_t(positions) * SpanBytes(code, box.x0, box.x1) * (box.y1 - box.y0);
        if (counterBytes + boxBytes > kMaxMovingBytes) return false;
        // 64 slots a group, enough for a 6-bit key; spans start empty and are rendered on first
        // need.
        if (e.counterSpans.empty()) e.counterSpans.resize(counterGroups * 64);
        if (e.boxSpans.size() != positions) e.boxSpans.assign(positions, {});

        for (uint32_t g = 0; g < counterGroups; ++g) {
            const uint32_t first = g * kCellsPerGroup, last = first + kCellsPerGroup - 1;
            // The key holds the bits of the group's own cells and of the cell on each side where
            // one exists: 5 bits for the outer groups, 6 for the inner ones. Cell i is bit 15 - i,
            // so shifting by 15 - hi brings cell hi to bit 0. For counter 0x1234, group 1 has lo =
            // 3 and hi = 8, so key = (0x1234 >> 7) & 63 = 36, which is slot 100.
            const uint32_t lo = first == 0 ? 0 : first - 1, hi = std::min(15u, last + 1);
            const uint32_t key = (uint32_t(s.counter) >> (15 - hi)) & ((1u << (hi - lo + 1)) - 1);
            Rect d = counter;
            d.x0 = first * s.cell;
            // The last group keeps the counter rectangle's right edge, which includes the filter's
            // smear and the macropixel rounding.
            if (last != 15) d.x1 = (last + 1) * s.cell;
            std::vector<uint8_t>& span = e.counterSpans[g * 64 + key];
            if (span.empty()) RenderSpan(s, code, table, d, span);
            PutSpan(s, code, d, span, dst, dstLen);
        }
        // boxLeft is a multiple of step, so this is the box's position number.
        std::vector<uint8_t>& span = e.boxSpans[s.boxLeft / step];
        if (span.empty()) RenderSpan(s, code, table, box, span);
        PutSpan(s, code, box, span, dst, dstLen);
        return true;
    }

    static bool SameTable(const Entry& e, const uint8_t* table, uint64_t tableId) {
        // A non-zero id stands for the table's contents; with id 0 the bytes are compared.
        if (tableId != 0) return e.tableId == tableId;
        return std::memcmp(e.table.data(), table, kTranslationTableSize) == 0;
    }

    Entry& Background(const Setup& full, uint32_t code, const uint8_t* table, uint64_t tableId) {
        const bool hasTable = code == kFormatPal8 && table != nullptr;
        // The clock advances on every lookup, hit or miss, so lastUse orders entries by recency.
        ++clock;
        for (Entry& e : entries) {
            if (e.w == full.w && e.h == full.h && e.connector == full.connector && e.code == code &&
                e.topDown == full.topDown && e.ctl == full.ctl && e.hasTable == hasTable && (!hasTable || SameTable(e, table, tableId))) {
                e.lastUse = clock;
                return e;
            }
        }
        Entry* slot;
        // Needs maxCached >= 1, as an empty full cache has nothing to evict; Render handles 0
        // before calling this.
        if (entries.size() < maxCached) {
            entries.push_back(Entry{});
            slot = &entries.back();
        } else {
            slot = &*std::min_element(entries.begin(), entries.end(),
                                      [](const Entry& a, const Entry& b) { return a.lastUse < b.lastUse; });
        }
        Entry& e = *slot;
        e.w = full.w;
        e.h = full.h;
        e.connector = full.connector;
        e.code = code;
        e.topDown = full.topDown;
        e.ctl = full.ctl;
        e.hasTable = hasTable;
        e.tableId = hasTable ? tableId : 0;
        if (hasTable)
            e.table.assign(table, table + kTranslationTableSize);
        else
            e.table.clear();
        e.lastUse = clock;
        // The old spans belong to the replaced background.
        e.counterSpans.clear();
        e.boxSpans.clear();
        const size_t size = ImageSize(code, full.w, full.h);
        e.image.assign(size, 0);
        Setup bg = full;
        // Drawn without counter and box; these are added per frame on a copy.
        bg.overlays = false;
        RowWriter wr(code, full.w, full.h, hasTable ? e.table.data() : nullptr, e.image.data(), size, rowScratch,
                     full.BottomUp(code));
        RenderRect(bg, 0, full.w, 0, full.h, [&](uint32_t y, const uint8_t* r, const uint8_t* g, const uint8_t* b) {
            wr.Write(y, 0, full.w, r, g, b, true);
        });
        return e;
    }
};

Renderer::Renderer(size_t maxCachedFrames) : impl_(std::make_unique<Impl>(maxCachedFrames)) {}
Renderer::~Renderer() = default;
// The moving parts cut from each background are dropped: they are added frame after
// frame. The backgrounds, the pattern's planes and the scratch rows stay, as their
// number is bounded and a new one replaces an old one.
void Renderer::Forget() {
    for (Impl::Entry& e : impl_->entries) {
        // Swapping with an empty vector releases the memory, which clear() would keep. The next
        // frame rebuilds the spans: PutMovingParts resizes empty counter spans and reassigns the
        // box spans when their count does not match.
        std::vector<std::vector<uint8_t>>().swap(e.counterSpans);
        std::vector<std::vector<uint8_t>>().swap(e.boxSpans);
    }
}
Renderer::Renderer(Renderer&&) noexcept = default;
Renderer& Renderer::operator=(Renderer&&) noexcept = default;

size_t Renderer::RenderFrame(const PatternParams& params, uint32_t formatCode, uint64_t frameNumber,
                             const uint8_t* table, uint8_t* dst, size_t dstLen) {
    // With tableId 0, the background cache compares the table by its bytes.
    return RenderFrame(params, formatCode, frameNumber, table, 0, dst, dstLen);
}

size_t Renderer::RenderFrame(const PatternParams& params, uint32_t formatCode, uint64_t frameNumber,
                             const uint8_t* table, uint64_t tableId, uint8_t* dst, size_t dstLen) {
    return Render(params, formatCode, frameNumber, table, tableId, false, dst, dstLen);
}

size_t Renderer::RenderFrameTopDown(const PatternParams& params, uint32_t formatCode, uint64_t frameNumber,
                                    uint8_t* dst, size_t dstLen) {
    // Rows are forced top-down and no table is passed, so the palette format encodes as zeros.
    return Render(params, formatCode, frameNumber, nullptr, 0, true, dst, dstLen);
}

size_t Renderer::Render(const PatternParams& params, uint32_t formatCode, uint64_t frameNumber, const uint8_t* table,
                        uint64_t tableId, bool topDown, uint8_t* dst, size_t dstLen) {
    // Answers the bytes written: 0 for an unknown format, a bad size or no buffer, otherwise the
    // picture size cut to dstLen, filled from the buffer's start.
    if (!IsKnownFormat(formatCode) || !ValidSize(params.width, params.height) || !dst) return 0;
    const size_t size = ImageSize(formatCode, params.width, params.height);
    const size_t n = std::min(size, dstLen);
    if (n == 0) return 0;
    Impl& im = *impl_;
    Setup s = MakeSetup(params, frameNumber, true);
    s.topDown = topDown;
    im.EnsureBase(s);
    const uint8_t* tbl = formatCode == kFormatPal8 ? table : nullptr;
    RowWriter wr(formatCode, s.w, s.h, tbl, dst, n, im.rowScratch, s.BottomUp(formatCode));
    if (im.maxCached == 0) {
        im.RenderRect(s, 0, s.w, 0, s.h, [&](uint32_t y, const uint8_t* r, const uint8_t* g, const uint8_t* b) {
            wr.Write(y, 0, s.w, r, g, b, true);
        });
        return n;
    }
    Impl::Entry& bg = im.Background(s, formatCode, tbl, tableId);
    // The frame starts as a copy of the cached background; only the counter and box regions
    // change.
    std::memcpy(dst, bg.image.data(), n);
    if (im.PutMovingParts(s, formatCode, bg, bg.hasTable ? bg.table.data() : nullptr, dst, n)) return n;
    // When spans cannot be used, the widened counter and box regions are rendered afresh straight
    // into the frame.
    im.RenderDirty(s, formatCode, 0, s.counterW, 0, s.cell, wr);
    im.RenderDirty(s, formatCode, s.boxLeft, s.boxLeft + s.boxSize, s.boxTop, s.boxTop + s.boxSize, wr);
    return n;
}

// Top-down RGB with overlays, controls and filters, without encoding or the background cache; an
// invalid size leaves the vector empty.
void Renderer::RenderRgb(const PatternParams& params, uint64_t frameNumber, std::vector<Rgb>& outTopDown) {
    outTopDown.clear();
    if (!ValidSize(params.width, params.height)) return;
    Impl& im = *impl_;
    const Setup s = MakeSetup(params, frameNumber, true);
    im.EnsureBase(s);
    outTopDown.resize(size_t(s.w) * s.h);
    im.RenderRect(s, 0, s.w, 0, s.h, [&](uint32_t y, const uint8_t* r, const uint8_t* g, const uint8_t* b) {
        Rgb* row = outTopDown.data() + size_t(y) * s.w;
        for (uint32_t x = 0; x < s.w; ++x) row[x] = Rgb{r[x], g[x], b[x]};
    });
}

namespace {
Renderer& ThreadRenderer() {
    // One renderer per thread, keeping two backgrounds; the free functions below share this
    // per-thread cache and need no lock.
    static thread_local Renderer renderer(2);
    return renderer;
}
}  // namespace

size_t RenderFrame(const PatternParams& params, uint32_t formatCode, uint64_t frameNumber, const uint8_t* table,
                   uint8_t* dst, size_t dstLen) {
    return ThreadRenderer().RenderFrame(params, formatCode, frameNumber, table, dst, dstLen);
}

void RenderRgb(const PatternParams& params, uint64_t frameNumber, std::vector<Rgb>& outTopDown) {
    ThreadRenderer().RenderRgb(params, frameNumber, outTopDown);
}

// ---------------------------------------------------------------------------
// Encode / decode of whole pictures
// ---------------------------------------------------------------------------
size_t EncodeRgb(const Rgb* topDown, uint32_t width, uint32_t height, uint32_t formatCode, const uint8_t* table,
                 uint8_t* dst, size_t dstLen) {
    if (!topDown || !dst || !IsKnownFormat(formatCode) || !ValidSize(width, height)) return 0;
    // Answers the picture size cut to dstLen; rows follow the format's own order, with their
    // padding zeroed.
    const size_t n = std::min<size_t>(ImageSize(formatCode, width, height), dstLen);
    std::vector<uint8_t> scratch;
    Planes row;
    row.Fit(width);
    RowWriter wr(formatCode, width, height, formatCode == kFormatPal8 ? table : nullptr, dst, n, scratch,
                 IsBottomUp(formatCode));
    for (uint32_t y = 0; y < height; ++y) {
        const Rgb* src = topDown + size_t(y) * width;
        for (uint32_t x = 0; x < width; ++x) {
            row.r[x] = src[x].r;
            row.g[x] = src[x].g;
            row.b[x] = src[x].b;
        }
        wr.Write(y, 0, width, row.r.data(), row.g.data(), row.b.data(), true);
    }
    return n;
}

namespace {

// One row of 4-byte macropixels, the layout fixed at compile time; the two pixels of a
// macropixel share their chroma terms.
template <YuvLayout L>
void DecodeYuvRow(const uint8_t* s, uint32_t width, Rgb* o) {
    // U and V become three channel terms once per macropixel, which are added to each pixel's
    // scaled luma; at an odd width the last macropixel's second luma is not read.
    for (uint32_t x = 0; x < width; x += 2) {
        const uint8_t* m = s + 2 * size_t(x);
        const int32_t d = int32_t(m[L.u]) - 128, e = int32_t(m[L.v]) - 128;
        const int32_t r = kVtoR * e, g = -kUtoG * d - kVtoG * e, b = kUtoB * d;
        const auto pixel = [&](int32_t y) {
            const int32_t c = (y - 16) * kYtoRgb + 32768;
            return Rgb{Clamp8((c + r) >> 16), Clamp8((c + g) >> 16), Clamp8((c + b) >> 16)};
        };
        o[x] = pixel(m[L.y0]);
        if (x + 1 < width) o[x + 1] = pixel(m[L.y1]);
    }
}

}  // namespace

// Valid only for a known format and size, a source holding the whole padded picture, and, for the
// palette format, a non-empty palette.
RgbRowDecoder::RgbRowDecoder(uint32_t formatCode, uint32_t width, uint32_t height, const uint8_t* src,
                             size_t srcLen, const Rgb* palette, size_t paletteCount)
    : code_(formatCode), width_(width), height_(height), src_(src), palette_(palette), paletteCount_(paletteCount),
      valid_(IsKnownFormat(formatCode) && ValidSize(width, height) && src &&
             srcLen >= ImageSize(formatCode, width, height) &&
             (formatCode != kFormatPal8 || (palette && paletteCount != 0))) {}

void RgbRowDecoder::Row(uint32_t y, Rgb* o) const {
    // An invalid decoder or row leaves o untouched.
    if (!valid_ || y >= height_) return;
    const uint32_t width = width_;
    const uint8_t* s = src_ + size_t(IsBottomUp(code_) ? height_ - 1 - y : y) * RowStride(code_, width);
    switch (code_) {
        case kFormatPal8:
            // Indices past the palette decode as black.
            for (uint32_t x = 0; x < width; ++x) o[x] = s[x] < paletteCount_ ? palette_[s[x]] : Rgb{};
            break;
        case kFormatRgb555:
            for (uint32_t x = 0; x < width; ++x) {
                const uint32_t v = s[2 * x] | (uint32_t(s[2 * x + 1]) << 8);
                // The top bit is ignored; each 5-bit channel widens by repeating its top bits, so
                // 31 gives 255 and 16 gives 132.
                const uint32_t r = (v >> 10) & 31, g = (v >> 5) & 31, b = v & 31;
                o[x] = Rgb{uint8_t((r << 3) | (r >> 2)), uint8_t((g << 3) | (g >> 2)), uint8_t((b << 3) | (b >> 2))};
            }
            break;
        case kFormatRgb565:
            for (uint32_t x = 0; x < width; ++x) {
                const uint32_t v = s[2 * x] | (uint32_t(s[2 * x + 1]) << 8);
                const uint32_t r = (v >> 11) & 31, g = (v >> 5) & 63, b = v & 31;
                o[x] = Rgb{uint8_t((r << 3) | (r >> 2)), uint8_t((g << 2) | (g >> 4)), uint8_t((b << 3) | (b >> 2))};
            }
            break;
        case kFormatRgb24:
            for (uint32_t x = 0; x < width; ++x) o[x] = Rgb{s[3 * x + 2], s[3 * x + 1], s[3 * x]};
            break;
        case kFormatRgb32:
            // The fourth byte is ignored.
            for (uint32_t x = 0; x < width; ++x) o[x] = Rgb{s[4 * x + 2], s[4 * x + 1], s[4 * x]};
            break;
        case kFormatYvyu:
            DecodeYuvRow<LayoutOf(kFormatYvyu)>(s, width, o);
            break;
        case kFormatVyuy:
            DecodeYuvRow<LayoutOf(kFormatVyuy)>(s, width, o);
            break;
        case kFormatUyvy:
            DecodeYuvRow<LayoutOf(kFormatUyvy)>(s, width, o);
            break;
        default:
            DecodeYuvRow<LayoutOf(kFormatYuy2)>(s, width, o);
            break;
    }
}

bool DecodeToRgb(uint32_t formatCode, uint32_t width, uint32_t height, const uint8_t* src, size_t srcLen,
                 const Rgb* palette, size_t paletteCount, std::vector<Rgb>& outTopDown) {
    // Cleared first, so a failed decode leaves the vector empty.
    outTopDown.clear();
    const RgbRowDecoder decoder(formatCode, width, height, src, srcLen, palette, paletteCount);
    if (!decoder.Valid()) return false;
    outTopDown.resize(size_t(width) * height);
    for (uint32_t y = 0; y < height; ++y) decoder.Row(y, outTopDown.data() + size_t(y) * width);
    return true;
}

}  // namespace pixfmt
