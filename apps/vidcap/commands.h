// The vidcap commands. Each answers the process's exit status or throws UsageError /
// Failure.
#pragma once
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "cli.h"

namespace vidcap {

// Capture options shared by grab, stream and demo.
struct CaptureOptions {
    std::optional<std::pair<uint32_t, uint32_t>> size;  // --size
    std::optional<std::string> format;                  // --format
    std::optional<std::filesystem::path> palette;       // --palette
    std::vector<std::string> settings;                  // --set NAME=VALUE,...
};
CaptureOptions ReadCaptureOptions(const ParsedArgs& args);

// Frames per second as an exact ratio.
struct Rate {
    uint32_t num = 0, den = 1;
};

struct StreamOptions {
    CaptureOptions capture;
    std::filesystem::path output;                      // "-": standard output
    bool raw = false;                                  // --raw: bare frames instead of an AVI
    bool json = false;                                 // --json: the summary as JSON
    std::optional<uint64_t> frames;   // -n
    std::optional<double> seconds;    // --seconds
    uint32_t buffers = 8;             // --buffers
    std::optional<size_t> queue;      // --queue: frames waiting to be written, at most
    std::optional<Rate> rate;         // --rate
};

int RunGrab(const std::filesystem::path& output, const CaptureOptions& options);
int RunStream(const StreamOptions& options);

int CommandInfo(const ParsedArgs& args);
int CommandGrab(const ParsedArgs& args);
int CommandStream(const ParsedArgs& args);
int CommandFormat(const ParsedArgs& args);
int CommandFormats(const ParsedArgs& args);
int CommandPalette(const ParsedArgs& args);
int CommandSet(const ParsedArgs& args);
int CommandSave(const ParsedArgs& args);
int CommandLoad(const ParsedArgs& args);
int CommandDemo(const ParsedArgs& args);
int CommandOverlay(const ParsedArgs& args);  // overlay_command.cpp
int CommandDialog(const ParsedArgs& args);   // dialog.cpp
int CommandDesktop(const ParsedArgs& args);  // desktop.cpp
// The overlay command's --display changes the running display mode, not the hardware.
bool OverlayDisplayOptionOnly(const ParsedArgs& args);

// Set by SIGINT/SIGTERM while an InterruptWatch lives; a running stream stops and
// finalises its file, a dialog is cancelled. Without one, the signal ends the process.
bool Interrupted();
class InterruptWatch {
public:
    InterruptWatch();
    ~InterruptWatch();
    InterruptWatch(const InterruptWatch&) = delete;
    InterruptWatch& operator=(const InterruptWatch&) = delete;
};
void InstallInterruptHandler();

}  // namespace vidcap
