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
    // RGB 5-6-5 top-down, rendered in place from the renderer's cached background and
    // moving parts.
    platform::FillVideoMemory(allocMem_.addrOffset, size_t{kOverlayWidth} * kOverlayHeight * 2, [&](uint8_t* block) {
        overlayRenderer_.RenderFrameTopDown(params, pixfmt::kFormatRgb565, frameNumber, block,
                                            size_t{kOverlayWidth} * kOverlayHeight * 2);
    });
}

}  // namespace zelcap
