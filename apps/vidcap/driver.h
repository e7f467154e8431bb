// The capture driver as vidcap reaches it: channels opened through the multimedia layer
// and the video-device messages it sends on them.
#pragma once
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "pixfmt/pixfmt.h"
#include "win/windows.h"
#include "win/vfw.h"

namespace vidcap {

// "DV_ERR_BADFORMAT (2)".
std::string DriverErrorName(DWORD error);

// One open channel of the capture driver ("msvideo"): VIDEO_EXTERNALIN, VIDEO_EXTERNALOUT
// or VIDEO_IN. Closed by the destructor.
class Channel {
public:
    // Throws Failure with what the user can do about a failed open.
    static Channel Open(DWORD channel);
    Channel(Channel&& other) noexcept : handle_(other.handle_), channel_(other.channel_) { other.handle_ = nullptr; }
    Channel& operator=(Channel&&) = delete;
    Channel(const Channel&) = delete;
    ~Channel() { Close(); }
    void Close();

    LRESULT Send(UINT message, LPARAM param1 = 0, LPARAM param2 = 0) const;
    HDRVR handle() const { return handle_; }
    DWORD channel() const { return channel_; }

private:
    Channel(HDRVR handle, DWORD channel) : handle_(handle), channel_(channel) {}
    HDRVR handle_;
    DWORD channel_;
};

const char* ChannelName(DWORD channel);  // "external in", ...

// The driver's text for an error number (DVM_GETERRORTEXT); empty when it has none.
std::string DriverErrorText(const Channel& channel, DWORD error);
// The library file that serves the open channel.
std::filesystem::path DriverLibraryFile(const Channel& channel);

// DVM_FORMAT on channel 4.
BITMAPINFOHEADER GetFormat(const Channel& in);
DWORD SetFormat(const Channel& in, const BITMAPINFOHEADER& header);
// DVM_PALETTE on channel 4.
std::vector<pixfmt::Rgb> GetPalette(const Channel& in);
DWORD SetPalette(const Channel& in, const std::vector<pixfmt::Rgb>& colours);
// DVM_CONFIGURESTORAGE: save (VIDEO_CONFIGURE_SET) into an existing file, load (GET).
DWORD SaveSettingsFile(const Channel& channel, const std::filesystem::path& path);
DWORD LoadSettingsFile(const Channel& channel, const std::filesystem::path& path);

// The settings file: the driver's three settings records, 64 bytes.
struct SettingsImage {
    uint32_t formatSize = 24, width = 0, height = 0, code = 0, tableAddress = 0, tableSize = 0;
    uint32_t sourceSize = 12, standard = 0, connector = 0;
    uint32_t displaySize = 28, brightness = 0, saturation = 0, contrast = 0;
    int32_t hue = 0;
    uint32_t hfilter = 0, vfilter = 0;
};
static_assert(sizeof(SettingsImage) == 64, "the settings file holds 64 bytes");
// Reads the first 64 bytes; throws Failure for a shorter or unreadable file.
SettingsImage ReadSettingsImage(const std::filesystem::path& path);
void WriteSettingsImage(const std::filesystem::path& path, const SettingsImage& image);
// The settings records the driver holds on this process's board, saved into a temporary
// settings file and read back; throws Failure when the driver cannot save them.
SettingsImage BoardSettings(const Channel& channel);

// Makes the capture size and format of this process's board width x height in the given
// code: the size reaches the driver's settings through a settings file, the format
// through DVM_FORMAT, whose request carries both to the hardware. Answers the driver's
// error number (DV_ERR_BADFORMAT when the hardware refuses).
DWORD ApplyCaptureFormat(const Channel& in, uint32_t width, uint32_t height, uint32_t code);

// A temporary file that is removed with this object.
class TempFile {
public:
    explicit TempFile(const std::string& stem);
    ~TempFile();
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

}  // namespace vidcap
