// The simulated graphics controller: display modes, video memory, the
// off-screen allocator of escape 3077 and the screen surface GDI paints into.
#include "display_adapter.h"

#include "display/hwdesc.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstring>
#include <fstream>
#include <string>

#include "win/wingdi.h"

namespace platform::detail {
namespace {

// Caps the configured video memory at 256 MiB (268435456 bytes); LoadLocked takes the smaller of
// this and hardware.conf's size.
constexpr uint32_t kMaxFrameBuffer = 256u << 20;  // keeps a mistyped hardware.conf from eating the host
// Width and height are each limited to 1..16384; even so, 16384 x 16384 at 32 bits is 1 GiB, so
// the memory size is what usually rejects a large mode.
constexpr uint32_t kMaxDimension = 16384;
constexpr DisplayMode kFallbackMode{640, 480, 8};

// Only whole-byte depths pass, so depth / 8 gives 1 to 4 bytes per pixel everywhere it is used.
bool ValidDepth(uint32_t depth) { return depth == 8 || depth == 16 || depth == 24 || depth == 32; }

// Computed in 64 bits so that the largest allowed mode cannot wrap; 1024 x 768 at 16 bits gives
// 1572864 bytes.
uint64_t ModeBytes(const DisplayMode& m) { return uint64_t{m.width} * m.height * (m.depth / 8); }

bool ModeFits(const DisplayMode& m, uint32_t frameBufferSize) {
    return ValidDepth(m.depth) && m.width >= 1 && m.height >= 1 && m.width <= kMaxDimension &&
           m.height <= kMaxDimension && ModeBytes(m) <= frameBufferSize;
}

// Rounds up to a multiple of kOffscreenPageSize; a multiple and 0 stay as they are.
uint64_t PageUp(uint64_t n) { return (n + kOffscreenPageSize - 1) / kOffscreenPageSize * kOffscreenPageSize; }

// memcpy reads host byte order at any alignment; callers check that four bytes exist at `at`
// first.
uint32_t Get32(std::span<const uint8_t> bytes, size_t at) {
    uint32_t v;
    std::memcpy(&v, bytes.data() + at, 4);
    return v;
}

void Put32(std::span<uint8_t> bytes, size_t at, uint32_t v) { std::memcpy(bytes.data() + at, &v, 4); }

// Example: a 3-bit value of 5 gives 160 | 20 | 2 = 182, and 7 gives 224 | 28 | 3 = 255, so the top
// input maps to 255 and 0 to 0.
uint32_t Expand(uint32_t value, int bits) {
    // Widens a colour component to 8 bits by repeating its top bits.
    uint32_t out = 0;
    for (int shift = 8 - bits; shift > -bits; shift -= bits)
        out |= shift >= 0 ? value << shift : value >> -shift;
    return out & 0xFF;
}

}  // namespace

// Copies the display keys unchecked; LoadLocked decides whether the mode and size are usable.
DisplayDescription ReadDisplayDescription() {
    const hw::HardwareDescription hardware = hw::LoadHardwareDescription(hw::HardwareDescriptionFile());
    DisplayDescription d;
    d.frameBufferSize = hardware.frameBufferSize;
    d.mode.width = hardware.displayWidth;
    d.mode.height = hardware.displayHeight;
    d.mode.depth = hardware.displayDepth;
    d.dciProvider = hardware.dciProvider;
    return d;
}

VideoMemory::~VideoMemory() { Release(); }

// Leaves the object empty, so a second call, or the destructor after it, unmaps nothing.
void VideoMemory::Release() {
    if (data_) munmap(data_, size_);
    data_ = nullptr;
    size_ = 0;
}

// Zero bytes means no mapping and success. The pages come zero-filled, and on failure the old
// memory is already gone, so the object is left empty.
bool VideoMemory::Assign(size_t size) {
    Release();
    if (size == 0) return true;
    void* block = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (block == MAP_FAILED) return false;
    data_ = static_cast<uint8_t*>(block);
    size_ = size;
    return true;
}

// Example with 4096-byte pages and size 10000: 8192 bytes are handed back with madvise and the
// last 1808 are cleared by memset. Under one page, or if madvise refuses, everything is cleared
// with memset.
void VideoMemory::ZeroPrefix(size_t size) {
    size = std::min(size, size_);
    const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    const size_t whole = size / page * page;
    // A private anonymous page given back reads as zeros on its next use.
    if (whole == 0 || madvise(data_, whole, MADV_DONTNEED) != 0) {
        std::memset(data_, 0, size);
        return;
    }
    std::memset(data_ + whole, 0, size - whole);
}

// Built on the first call; a function-local static is initialised once even when several threads
// race to call it.
DisplayAdapter& DisplayAdapter::Instance() {
    static DisplayAdapter* adapter = new DisplayAdapter;  // never destroyed: threads may still paint at exit
    return *adapter;
}

DisplayAdapter::DisplayAdapter() { LoadLocked(); }

// Runs from the constructor and, under the lock, from Reset. It replaces the memory, mode, blocks,
// faults, escape log and DCI flag, but never the listeners.
void DisplayAdapter::LoadLocked() {
    DisplayDescription d = ReadDisplayDescription();
    // Example: a 4194304-byte buffer with 1024 x 768 at 16 bits (1572864 bytes) fits. 2048 x 2048
    // at 32 bits needs 16 MiB, so it falls back to 640 x 480 x 8 and keeps the 4194304 bytes,
    // which exceeds 307200.
    uint32_t size = std::min(d.frameBufferSize, kMaxFrameBuffer);
    // A start-up mode that cannot be shown falls back to 640 x 480 at 8 bits,
    // with at least the video memory that mode needs.
    if (!ModeFits(d.mode, size)) {
        d.mode = kFallbackMode;
        size = std::max<uint32_t>(size, static_cast<uint32_t>(ModeBytes(kFallbackMode)));
    }
    // Without memory for it the adapter has the smallest memory that shows its mode.
    if (!memory_.Assign(size)) {
        d.mode = kFallbackMode;
        memory_.Assign(static_cast<size_t>(ModeBytes(kFallbackMode)));
    }
    mode_ = d.mode;
    // Bumping the version makes the next Rgb call redo its conversion for the new memory.
    ScreenChangedLocked();
    // Off-screen blocks described the old memory, so none survive a reload.
    blocks_.clear();
    faults_ = {};
    log_.clear();
    dciPresent_ = d.dciProvider;
}

void DisplayAdapter::Reset() {
    std::lock_guard lock(mutex_);
    LoadLocked();
}

DisplayMode DisplayAdapter::Mode() {
    std::lock_guard lock(mutex_);
    return mode_;
}

uint32_t DisplayAdapter::FrameBufferSize() {
    std::lock_guard lock(mutex_);
    return static_cast<uint32_t>(memory_.size());
}

// The mode is checked against the memory already mapped; the memory is never resized. Listeners
// are copied under the lock and called after it is released, so a listener may call Mode() without
// deadlocking on the non-recursive mutex.
bool DisplayAdapter::SetMode(const DisplayMode& mode) {
    std::vector<std::function<void(const DisplayMode&)>> listeners;
    {
        std::lock_guard lock(mutex_);
        if (!ModeFits(mode, static_cast<uint32_t>(memory_.size()))) return false;
        mode_ = mode;
        // Only the bytes the new screen covers are cleared; the memory past them keeps its
        // contents.
        memory_.ZeroPrefix(ScreenBytesLocked());
        ScreenChangedLocked();
        for (auto& [id, listener] : listeners_) listeners.push_back(listener);
    }
    for (auto& listener : listeners) listener(mode);
    return true;
}

// Ids start at 1 and only grow, so a removed id is never handed out again.
int DisplayAdapter::AddListener(std::function<void(const DisplayMode&)> listener) {
    std::lock_guard lock(mutex_);
    const int id = nextListener_++;
    listeners_.emplace(id, std::move(listener));
    return id;
}

// An unknown id erases nothing.
void DisplayAdapter::RemoveListener(int id) {
    std::lock_guard lock(mutex_);
    listeners_.erase(id);
}

bool DisplayAdapter::Read(uint32_t offset, void* out, size_t size) {
    std::lock_guard lock(mutex_);
    // The sum is taken in 64 bits so that a large offset cannot wrap past the check. A zero-byte
    // read at offset == size succeeds, even with a null buffer.
    if (uint64_t{offset} + size > memory_.size() || (size != 0 && out == nullptr)) return false;
    if (size != 0) std::memcpy(out, memory_.data() + offset, size);
    return true;
}

bool DisplayAdapter::Write(uint32_t offset, const void* data, size_t size) {
    std::lock_guard lock(mutex_);
    if (uint64_t{offset} + size > memory_.size() || (size != 0 && data == nullptr)) return false;
    if (size != 0) std::memcpy(memory_.data() + offset, data, size);
    // The version moves when the write starts inside the screen bytes, which come first in memory.
    if (size != 0 && offset < ScreenBytesLocked()) ScreenChangedLocked();  // off-screen writes leave it
    return true;
}

// The callback gets a pointer to `size` writable bytes and runs under the lock, so calling back
// into the adapter from it would block on the same std::mutex.
bool DisplayAdapter::Fill(uint32_t offset, size_t size, const std::function<void(uint8_t*)>& fill) {
    std::lock_guard lock(mutex_);
    if (uint64_t{offset} + size > memory_.size() || !fill) return false;
    if (size == 0) return true;
    fill(memory_.data() + offset);
    if (offset < ScreenBytesLocked()) ScreenChangedLocked();
    return true;
}

uint32_t DisplayAdapter::ScreenBytesLocked() const { return static_cast<uint32_t>(ModeBytes(mode_)); }

// Example for RGB(255, 128, 64): at 8 bits (RRRGGGBB) it gives 224 | 16 | 1 = 241; at 16 bits
// (5-6-5) it gives 63488 | 1024 | 8 = 64520; otherwise it gives 0x00FF8040.
uint32_t DisplayAdapter::ToPixelLocked(COLORREF colour) const {
    const uint32_t r = GetRValue(colour), g = GetGValue(colour), b = GetBValue(colour);
    switch (mode_.depth) {
        case 8: return (r & 0xE0) | ((g >> 3) & 0x1C) | (b >> 6);
        case 16: return ((r >> 3) << 11) | ((g >> 2) << 5) | (b >> 3);
        default: return (r << 16) | (g << 8) | b;
    }
}

// The inverse, widening each field with Expand. At 8 bits, 241 gives RGB(255, 146, 85), not the
// original colour, because the low bits were dropped.
COLORREF DisplayAdapter::FromPixelLocked(uint32_t p) const {
    switch (mode_.depth) {
        case 8: return RGB(Expand(p >> 5, 3), Expand((p >> 2) & 7, 3), Expand(p & 3, 2));
        case 16: return RGB(Expand(p >> 11, 5), Expand((p >> 5) & 0x3F, 6), Expand(p & 0x1F, 5));
        default: return RGB((p >> 16) & 0xFF, (p >> 8) & 0xFF, p & 0xFF);
    }
}

uint32_t DisplayAdapter::LoadPixelLocked(size_t at) const {
    uint32_t p = 0;
    // Only depth / 8 bytes are read, into the low end of p, which starts at zero.
    std::memcpy(&p, memory_.data() + at, mode_.depth / 8);  // little-endian host
    // The fourth byte of a 32-bit pixel is ignored, so XOR and Invert never see it.
    return mode_.depth == 32 ? p & 0x00FFFFFF : p;
}

void DisplayAdapter::StorePixelLocked(size_t at, uint32_t p) { std::memcpy(memory_.data() + at, &p, mode_.depth / 8); }

// Outside the screen the answer is CLR_INVALID. Example: on a 1024-wide 16-bit screen, (3, 2) is
// read from byte (2 * 1024 + 3) * 2 = 4102.
COLORREF DisplayAdapter::Pixel(int x, int y) {
    std::lock_guard lock(mutex_);
    if (x < 0 || y < 0 || static_cast<uint32_t>(x) >= mode_.width || static_cast<uint32_t>(y) >= mode_.height)
        return CLR_INVALID;
    const size_t bpp = mode_.depth / 8;
    return FromPixelLocked(LoadPixelLocked((size_t{static_cast<uint32_t>(y)} * mode_.width + x) * bpp));
}

namespace {

// 8-bit RGB of every 16-bit pixel, packed as r | g << 8 | b << 16.
const uint32_t* Rgb565Table() {
    // Built once, on first use: 65536 entries, 256 KiB.
    static const std::vector<uint32_t> table = [] {
        std::vector<uint32_t> t(65536);
        for (uint32_t p = 0; p < 65536; ++p)
            t[p] = Expand(p >> 11, 5) | (Expand((p >> 5) & 0x3F, 6) << 8) | (Expand(p & 0x1F, 5) << 16);
        return t;
    }();
    return table.data();
}

// Stores packed pixels as r, g, b bytes; each store but the last writes one byte more,
// which the next one overwrites.
template <class Packed>
void StoreRgb(uint8_t* out, size_t count, Packed&& packed) {
    // Example with two pixels: pixel 0 writes bytes 0..3 and pixel 1 overwrites 3..5, so exactly
    // count * 3 bytes are touched.
    if (count == 0) return;
    for (size_t i = 0; i + 1 < count; ++i) {
        const uint32_t v = packed(i);
        std::memcpy(out + i * 3, &v, 4);
    }
    const uint32_t v = packed(count - 1);
    std::memcpy(out + (count - 1) * 3, &v, 3);
}

}  // namespace

// Turns the whole screen into r, g, b bytes for the current depth and records the version it
// matches.
void DisplayAdapter::ConvertScreenLocked() {
    const size_t count = size_t{mode_.width} * mode_.height;
    rgb_.resize(count * 3);
    const uint8_t* in = memory_.data();
    switch (mode_.depth) {
        case 8: {
            // The 256 possible 8-bit pixels are converted once per call instead of once per pixel.
            uint32_t table[256];
            for (uint32_t p = 0; p < 256; ++p) {
                const COLORREF c = FromPixelLocked(p);
                table[p] = GetRValue(c) | (GetGValue(c) << 8) | (GetBValue(c) << 16);
            }
            StoreRgb(rgb_.data(), count, [&](size_t i) { return table[in[i]]; });
            break;
        }
        case 16: {
            const uint32_t* table = Rgb565Table();
            // A 16-bit pixel is read low byte first, matching StorePixelLocked on a little-endian
            // host.
            StoreRgb(rgb_.data(), count, [&](size_t i) { return table[in[2 * i] | (in[2 * i + 1] << 8)]; });
            break;
        }
        case 24:
            // Memory holds b, g, r, so swapping the first and third bytes of each pixel gives r,
            // g, b.
            std::memcpy(rgb_.data(), in, count * 3);
            for (size_t i = 0; i < count; ++i) std::swap(rgb_[i * 3], rgb_[i * 3 + 2]);
            break;
        default:  // 32: b, g, r, unused
            StoreRgb(rgb_.data(), count, [&](size_t i) {
                return uint32_t{in[4 * i + 2]} | (uint32_t{in[4 * i + 1]} << 8) | (uint32_t{in[4 * i]} << 16);
            });
            break;
    }
    rgbVersion_ = screenVersion_;
}

// Drops the mode and the version from the fuller overload.
std::vector<uint8_t> DisplayAdapter::Rgb() {
    std::vector<uint8_t> rgb;
    DisplayMode mode;
    Rgb(rgb, mode);
    return rgb;
}

uint64_t DisplayAdapter::Rgb(std::vector<uint8_t>& rgb, DisplayMode& mode) {
    std::lock_guard lock(mutex_);
    // A conversion is redone only when ScreenChangedLocked has moved the version since the last
    // one.
    if (rgbVersion_ != screenVersion_) ConvertScreenLocked();
    rgb = rgb_;
    mode = mode_;
    return screenVersion_;
}

// Example: (-5, 10, 2000, 20) on 1024 x 768 is clipped to (0, 10, 1024, 20). A rectangle left
// empty returns before the version moves.
void DisplayAdapter::Fill(RECT r, FillOp op, COLORREF colour) {
    std::lock_guard lock(mutex_);
    const LONG left = std::max<LONG>(r.left, 0), top = std::max<LONG>(r.top, 0);
    const LONG right = std::min<LONG>(r.right, static_cast<LONG>(mode_.width));
    const LONG bottom = std::min<LONG>(r.bottom, static_cast<LONG>(mode_.height));
    if (left >= right || top >= bottom) return;
    ScreenChangedLocked();
    // 32 bits is written out because 1u << 32 is undefined in C++; other depths give 0xFF, 0xFFFF
    // or 0xFFFFFF.
    const uint32_t all = mode_.depth == 32 ? 0x00FFFFFFu : (1u << mode_.depth) - 1;
    const uint32_t brush = ToPixelLocked(colour);
    const size_t bpp = mode_.depth / 8;
    for (LONG y = top; y < bottom; ++y) {
        for (LONG x = left; x < right; ++x) {
            const size_t at = (size_t(y) * mode_.width + size_t(x)) * bpp;
            uint32_t p = 0;
            switch (op) {
                case FillOp::Copy: p = brush; break;
                case FillOp::XorColour: p = LoadPixelLocked(at) ^ brush; break;
                case FillOp::Invert: p = LoadPixelLocked(at) ^ all; break;
                case FillOp::Black: p = 0; break;
                case FillOp::White: p = all; break;
            }
            StorePixelLocked(at, p);
        }
    }
}

// Every call is logged, whether answered or not; an escape it does not handle, including the
// allocator when noMemAllocEscape is set, answers 0.
int DisplayAdapter::Escape(int escape, std::span<const uint8_t> input, std::span<uint8_t> output) {
    std::lock_guard lock(mutex_);
    EscapeRecord record{escape, 0, 0, 0};
    if (escape == QUERYESCSUPPORT) {
        if (input.size() < 4) {
            record.result = -1;
        } else {
            record.param = Get32(input, 0);
            const int asked = static_cast<int>(record.param);
            // The comparison yields true or false, stored as 1 or 0.
            record.result = asked == QUERYESCSUPPORT || (asked == kEscapeMemAlloc && !faults_.noMemAllocSupport &&
                                                             !faults_.noMemAllocEscape);
        }
    } else if (escape == kEscapeMemAlloc && !faults_.noMemAllocEscape) {
        record.result = MemAllocLocked(input, output, record);
    }
    log_.push_back(record);
    return record.result;
}

// Input shorter than 12 bytes, or an allocation with output shorter than 12, answers -1 before any
// reply is written.
int DisplayAdapter::MemAllocLocked(std::span<const uint8_t> input, std::span<uint8_t> output, EscapeRecord& record) {
    // Request {reserved, dwParam, dwFunction}; reply {reserved, dwBlockSize, dwBlockOffset}.
    if (input.size() < 12) return -1;
    record.param = Get32(input, 4);
    record.function = Get32(input, 8);
    if (record.function == kMemAllocAllocate) {
        if (output.size() < 12) return -1;
        // The reply is cleared first, so a refusal, a zero size or a lack of room answers 1 with
        // size and offset 0.
        Put32(output, 0, 0);
        Put32(output, 4, 0);
        Put32(output, 8, 0);
        const uint64_t want = PageUp(record.param);
        if (faults_.refuseBlocks || want == 0) return 1;
        // First fit over the off-screen memory, around the blocks already held.
        uint64_t at = PageUp(ScreenBytesLocked());
        for (const auto& [offset, size] : blocks_) {
            if (uint64_t{offset} + size <= at) continue;
            if (at + want <= offset) break;
            at = PageUp(uint64_t{offset} + size);
        }
        if (at + want > memory_.size()) return 1;
        blocks_.emplace(static_cast<uint32_t>(at), static_cast<uint32_t>(want));
        Put32(output, 4, static_cast<uint32_t>(want));
        Put32(output, 8, static_cast<uint32_t>(at));
        return 1;
    }
    if (record.function == kMemAllocFree) {
        if (faults_.refuseFrees) return 0;
        // Only a block's exact start offset frees it: 1 if one was held there, otherwise 0.
        return blocks_.erase(record.param) ? 1 : 0;
    }
    return 0;
}

std::vector<OffscreenBlock> DisplayAdapter::Blocks() {
    std::lock_guard lock(mutex_);
    std::vector<OffscreenBlock> out;
    for (const auto& [offset, size] : blocks_) out.push_back({offset, size});
    return out;
}

// Replaces every fault at once; Reset clears them again.
void DisplayAdapter::SetFaults(const DisplayFaults& faults) {
    std::lock_guard lock(mutex_);
    faults_ = faults;
}

std::vector<EscapeRecord> DisplayAdapter::EscapeLog() {
    std::lock_guard lock(mutex_);
    return log_;
}

void DisplayAdapter::ClearEscapeLog() {
    std::lock_guard lock(mutex_);
    log_.clear();
}

bool DisplayAdapter::DciPresent() {
    std::lock_guard lock(mutex_);
    return dciPresent_;
}

void DisplayAdapter::SetDciPresent(bool present) {
    std::lock_guard lock(mutex_);
    dciPresent_ = present;
}

}  // namespace platform::detail

namespace platform {

using detail::DisplayAdapter;

// Each public function forwards to the one adapter.
DisplayMode CurrentDisplayMode() { return DisplayAdapter::Instance().Mode(); }
uint32_t FrameBufferSize() { return DisplayAdapter::Instance().FrameBufferSize(); }
bool SetDisplayMode(uint32_t width, uint32_t height, uint32_t depth) {
    return DisplayAdapter::Instance().SetMode({width, height, depth});
}
int AddDisplayModeListener(std::function<void(const DisplayMode&)> listener) {
    return DisplayAdapter::Instance().AddListener(std::move(listener));
}
void RemoveDisplayModeListener(int id) { DisplayAdapter::Instance().RemoveListener(id); }
bool ReadVideoMemory(uint32_t offset, void* out, size_t size) { return DisplayAdapter::Instance().Read(offset, out, size); }
bool WriteVideoMemory(uint32_t offset, const void* data, size_t size) {
    return DisplayAdapter::Instance().Write(offset, data, size);
}
bool FillVideoMemory(uint32_t offset, size_t size, const std::function<void(uint8_t*)>& fill) {
    return DisplayAdapter::Instance().Fill(offset, size, fill);
}
COLORREF ScreenPixel(int x, int y) { return DisplayAdapter::Instance().Pixel(x, y); }
std::vector<uint8_t> ScreenRgb() { return DisplayAdapter::Instance().Rgb(); }
std::vector<OffscreenBlock> OffscreenBlocks() { return DisplayAdapter::Instance().Blocks(); }
void SetDisplayFaults(const DisplayFaults& faults) { DisplayAdapter::Instance().SetFaults(faults); }
std::vector<EscapeRecord> DisplayEscapeLog() { return DisplayAdapter::Instance().EscapeLog(); }
void ClearDisplayEscapeLog() { DisplayAdapter::Instance().ClearEscapeLog(); }
// A negative function counts every call of that escape. Records without a function, such as
// QUERYESCSUPPORT, carry function 0.
size_t DisplayEscapeCount(int escape, int64_t function) {
    const auto log = DisplayAdapter::Instance().EscapeLog();
    return static_cast<size_t>(std::count_if(log.begin(), log.end(), [&](const EscapeRecord& r) {
        return r.escape == escape && (function < 0 || r.function == static_cast<uint64_t>(function));
    }));
}
void SetDciProviderPresent(bool present) { DisplayAdapter::Instance().SetDciPresent(present); }
bool DciProviderPresent() { return DisplayAdapter::Instance().DciPresent(); }
// Rereads hardware.conf and clears blocks, faults and the log. Listeners stay registered and are
// not called for the new mode.
void ResetDisplay() { DisplayAdapter::Instance().Reset(); }

}  // namespace platform
