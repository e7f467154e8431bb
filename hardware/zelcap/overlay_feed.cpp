// The overlay: while it is on and ALLOC_MEM announced a block that holds a picture, the
// capture unit writes each frame into the block (320 x 240, RGB 5-6-5, top-down) and the
// graphics controller shows it in the overlay rectangle where the key colour is painted.
// The functions run with the device's lock held, on the clock thread or on the thread of
// the request that changed the overlay.
#include <vector>

#include "pixfmt/pixfmt.h"
#include "platform/display.h"
#include "zelcap/capture_device.h"

namespace zelcap {

bool CaptureDevice::OverlayLiveLocked() const {
    return overlayOn_ && allocMemReceived_ && allocMem_.memSize >= kOverlayWidth * kOverlayHeight * 2;
}

void CaptureDevice::OverlayChangedLocked() {
    platform::OverlaySetup setup;
    setup.on = OverlayLiveLocked();
    setup.offset = allocMem_.addrOffset;
    setup.width = kOverlayWidth;
    setup.height = kOverlayHeight;
    setup.source = {overlayOffset_.left, overlayOffset_.top, overlayOffset_.right, overlayOffset_.bottom};
    if (overlay_.count > 0)
        setup.destination = {overlay_.rects[0].left, overlay_.rects[0].top, overlay_.rects[0].right,
                             overlay_.rects[0].bottom};
    setup.key = ZELCAP_KEY_COLOUR;
    platform::SetOverlay(setup);
    if (setup.on) OverlayFrameLocked(overlayFrameNumber_++);
    clockWake_.notify_all();
}

void CaptureDevice::OverlayFrameLocked(uint64_t frameNumber) {
    pixfmt::PatternParams params;
    params.width = kOverlayWidth;
    params.height = kOverlayHeight;
    params.connector = source_.connector;
    params.standard = source_.standard;
    params.controls.brightness = display_.brightness;
    params.controls.saturation = display_.saturation;
    params.controls.contrast = display_.contrast;
    params.controls.hue = display_.hue;
    params.controls.hfilter = display_.hfilter;
    params.controls.vfilter = display_.vfilter;
    overlayRenderer_.RenderRgb(params, frameNumber, overlayRgb_);
    std::vector<uint8_t> picture(overlayRgb_.size() * 2);
    for (size_t i = 0; i < overlayRgb_.size(); ++i) {
        const pixfmt::Rgb c = overlayRgb_[i];
        const uint16_t p = static_cast<uint16_t>(((c.r >> 3) << 11) | ((c.g >> 2) << 5) | (c.b >> 3));
        picture[2 * i] = static_cast<uint8_t>(p);
        picture[2 * i + 1] = static_cast<uint8_t>(p >> 8);
    }
    platform::WriteVideoMemory(allocMem_.addrOffset, picture.data(), picture.size());
}

}  // namespace zelcap
