// The description of a machine's simulated hardware, kept in <machine>/hardware.conf
// as "key = value" lines ('#' starts a comment). Missing keys take the defaults below.
#pragma once
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/machine.h"

namespace hw {

struct HardwareDescription {
    // Graphics controller
    uint32_t chip = 273;                 // graphics chip id ("ZelVgaChip"); 273 and above: the newer family
    uint32_t frameBufferSize = 4194304;  // video memory in bytes ("FBSize")
    uint32_t displayWidth = 1024;        // display mode at start-up
    uint32_t displayHeight = 768;
    uint32_t displayDepth = 16;          // bits per pixel
    bool dciProvider = true;             // the display driver offers a DCI provider
    // Capture unit
    uint32_t decoder = 12838;            // video decoder id ("Decoder")
    uint32_t scaler = 0;                 // scaler id ("Scaler")
    bool tuner = true;                   // TV tuner present ("TunerExist")
    std::string deviceName = "zelcap";   // the capture device's name ("DeviceName")
    // Frame numbers the capture unit drops as if no buffer waited ("skip_frames = 3 4 9"):
    // a test aid for how applications keep their timeline when frames are lost.
    std::vector<uint64_t> skipFrames;
};

// Reads the description; a missing file gives the defaults. Unknown keys are ignored,
// a malformed value leaves the default and is reported through *error when given.
PLATFORM_CXX_API HardwareDescription LoadHardwareDescription(const std::filesystem::path& file, std::string* error = nullptr);
PLATFORM_CXX_API bool SaveHardwareDescription(const std::filesystem::path& file, const HardwareDescription& description);
// <machine>/hardware.conf of the current process's machine.
PLATFORM_CXX_API std::filesystem::path HardwareDescriptionFile();

}  // namespace hw
