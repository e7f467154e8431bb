// The simulated graphics controller inside the platform: display mode, video
// memory with the visible screen at its start, the off-screen allocator behind
// escape 3077, and the pixel operations GDI paints with. One per process.
#pragma once
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <span>
#include <vector>

#include "platform/display.h"

namespace platform::detail {

// What <machine>/hardware.conf says about the display (the keys the adapter needs).
struct DisplayDescription {
    uint32_t frameBufferSize = 4194304;
    DisplayMode mode{1024, 768, 16};
    bool dciProvider = true;
};
DisplayDescription ReadDisplayDescription();

// Raster operations the adapter can apply to a rectangle of the screen.
enum class FillOp { Copy, Invert, XorColour, Black, White };

// Video memory: zero pages from the system, so that only the bytes something writes
// or reads take real memory, and a process that never paints pays nothing for it.
class VideoMemory {
public:
    VideoMemory() = default;
    ~VideoMemory();
    VideoMemory(const VideoMemory&) = delete;
    VideoMemory& operator=(const VideoMemory&) = delete;

    // Replaces the memory by `size` zero bytes; false (and no memory) if the system has none.
    bool Assign(size_t size);
    // Zeroes [0, size): whole pages go back to the system.
    void ZeroPrefix(size_t size);
    uint8_t* data() const { return data_; }
    size_t size() const { return size_; }

private:
    void Release();
    uint8_t* data_ = nullptr;
    size_t size_ = 0;
};

class DisplayAdapter {
public:
    static DisplayAdapter& Instance();

    void Reset();
    DisplayMode Mode();
    uint32_t FrameBufferSize();
    bool SetMode(const DisplayMode& mode);
    int AddListener(std::function<void(const DisplayMode&)> listener);
    void RemoveListener(int id);

    bool Read(uint32_t offset, void* out, size_t size);
    bool Write(uint32_t offset, const void* data, size_t size);
    bool Fill(uint32_t offset, size_t size, const std::function<void(uint8_t*)>& fill);
    COLORREF Pixel(int x, int y);
    std::vector<uint8_t> Rgb();
    // The same into `rgb`, with the mode it was made in; answers the screen's version. The
    // conversion is kept and made again only when the screen's bytes changed since.
    uint64_t Rgb(std::vector<uint8_t>& rgb, DisplayMode& mode);
    // Fills the rectangle (screen coordinates, right and bottom exclusive), clipped to the screen.
    void Fill(RECT rect, FillOp op, COLORREF colour);

    // A display escape; input and output as the caller gave them.
    int Escape(int escape, std::span<const uint8_t> input, std::span<uint8_t> output);

    std::vector<OffscreenBlock> Blocks();
    void SetFaults(const DisplayFaults& faults);
    std::vector<EscapeRecord> EscapeLog();
    void ClearEscapeLog();

    bool DciPresent();
    void SetDciPresent(bool present);

private:
    DisplayAdapter();
    void LoadLocked();
    int MemAllocLocked(std::span<const uint8_t> input, std::span<uint8_t> output, EscapeRecord& record);
    uint32_t ScreenBytesLocked() const;
    uint32_t ToPixelLocked(COLORREF colour) const;
    COLORREF FromPixelLocked(uint32_t pixel) const;
    uint32_t LoadPixelLocked(size_t at) const;
    void StorePixelLocked(size_t at, uint32_t pixel);
    // Every change of the visible screen's bytes (or of the mode) goes through here.
    void ScreenChangedLocked() { ++screenVersion_; }
    void ConvertScreenLocked();

    std::mutex mutex_;
    DisplayMode mode_;
    VideoMemory memory_;
    std::map<uint32_t, uint32_t> blocks_;  // offset -> size
    DisplayFaults faults_;
    std::vector<EscapeRecord> log_;
    bool dciPresent_ = true;
    std::map<int, std::function<void(const DisplayMode&)>> listeners_;
    int nextListener_ = 1;
    uint64_t screenVersion_ = 1;
    // The screen as RGB when its version was rgbVersion_ (0: never made).
    std::vector<uint8_t> rgb_;
    uint64_t rgbVersion_ = 0;
};

}  // namespace platform::detail
