/*
 * Opens channels of the "msvideo" capture driver through the multimedia driver layer and wraps the
 * video-device messages sent on them: format and palette get and set, error text, and settings
 * storage. A failed open is diagnosed in a fixed order so that the thrown Failure names a cause
 * the user can act on. That order is the driver's error field, then message boxes the driver
 * raised during the open, then the last system error, the device's holder process and the registry
 * entry. A new capture size needs a round trip: the driver saves its settings into a TempFile, the
 * 64-byte SettingsImage is patched and loaded back, and only then is the format set.
 */
#include "driver.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstring>
#include <fstream>

#include "cli.h"
#include "formats.h"
#include "machine_setup.h"
#include "platform/frontend.h"
#include "display/hwdesc.h"
#include "platform/machine.h"

namespace vidcap {

namespace {

// The driver name the capture driver is registered under.
constexpr const char16_t* kDriverName = u"msvideo";

// Reads the driver's library file name from the DRIVERS32_KEY registry key; empty when the key or
// value is missing or the value is not a string type.
std::string RegisteredLibrary() {
    HKEY key = nullptr;
    std::string file;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, DRIVERS32_KEY, 0, KEY_QUERY_VALUE, &key) == ERROR_SUCCESS) {
        char16_t buffer[MAX_PATH] = {};
        // One character is held back from the size so that the zeroed buffer stays terminated even
        // when the stored string carries no terminator of its own.
        DWORD type = 0, size = sizeof(buffer) - sizeof(char16_t);
        if (RegQueryValueExW(key, kDriverName, nullptr, &type, reinterpret_cast<BYTE*>(buffer), &size) ==
                ERROR_SUCCESS &&
            (type == REG_SZ || type == REG_EXPAND_SZ))
            file = platform::ToUtf8(buffer);
        RegCloseKey(key);
    }
    return file;
}

// Joins the text of every logged message box with "; ", each flattened to one line.
std::string MessageBoxTexts() {
    std::string text;
    for (const auto& box : platform::MessageBoxLog()) {
        std::string line = platform::ToUtf8(box.text);
        // The driver's boxes break their lines with blanks around them.
        std::string flat;
        bool space = false;
        // Runs of newlines and spaces collapse to one space, and leading or trailing runs vanish:
        // "Out of\n memory " gives "Out of memory". A space is written only once a further
        // character follows it, and space stays false while flat is still empty.
        for (char c : line) {
            if (c == '\n' || c == ' ') {
                space = !flat.empty();
                continue;
            }
            if (space) flat += ' ';
            space = false;
            flat += c;
        }
        if (!text.empty()) text += "; ";
        text += flat;
    }
    return text;
}

}  // namespace

// Unknown numbers fall back to "driver error", so 99 gives "driver error (99)".
std::string DriverErrorName(DWORD error) {
    const char* name = nullptr;
    switch (error) {
        case DV_ERR_OK: name = "DV_ERR_OK"; break;
        case DV_ERR_NONSPECIFIC: name = "DV_ERR_NONSPECIFIC"; break;
        case DV_ERR_BADFORMAT: name = "DV_ERR_BADFORMAT"; break;
        case DV_ERR_NOTDETECTED: name = "DV_ERR_NOTDETECTED"; break;
        case DV_ERR_CREATEPALETTE: name = "DV_ERR_CREATEPALETTE"; break;
        case DV_ERR_SIZEFIELD: name = "DV_ERR_SIZEFIELD"; break;
        case DV_ERR_PARAM1: name = "DV_ERR_PARAM1"; break;
        case DV_ERR_PARAM2: name = "DV_ERR_PARAM2"; break;
        case DV_ERR_FLAGS: name = "DV_ERR_FLAGS"; break;
        case DV_ERR_NOTSUPPORTED: name = "DV_ERR_NOTSUPPORTED"; break;
        case DV_ERR_NOMEM: name = "DV_ERR_NOMEM"; break;
        case DV_ERR_ALLOCATED: name = "DV_ERR_ALLOCATED"; break;
        case DV_ERR_NO_BUFFERS: name = "DV_ERR_NO_BUFFERS"; break;
        default: break;
    }
    return std::string(name ? name : "driver error") + " (" + std::to_string(error) + ")";
}

const char* ChannelName(DWORD channel) {
    switch (channel) {
        case VIDEO_EXTERNALIN: return "external in (video source)";
        case VIDEO_EXTERNALOUT: return "external out (overlay)";
        case VIDEO_IN: return "in (capture to memory)";
        default: return "unknown";
    }
}

// The open parameters ask for the vcap type at VIDEOAPIVERSION, with the channel as the flags; on
// failure the driver may leave its reason in parms.dwError.
Channel Channel::Open(DWORD channel) {
    VIDEO_OPEN_PARMS parms{};
    parms.dwSize = sizeof parms;
    parms.fccType = mmioFOURCC('v', 'c', 'a', 'p');
    parms.dwVersion = VIDEOAPIVERSION;
    parms.dwFlags = channel;
    // The log is cleared first so that only boxes raised by this open are reported.
    platform::ClearMessageBoxLog();
    HDRVR handle = OpenDriver(kDriverName, nullptr, reinterpret_cast<LPARAM>(&parms));
    if (handle) return Channel(handle, channel);

    // Read right after the failed open, before later calls can change it.
    const DWORD lastError = GetLastError();
    const std::string boxes = MessageBoxTexts();
    const std::string which = std::string("cannot open the capture channel ") + ChannelName(channel) + ": ";
    // Error codes with a known cause are answered first; after those, message box texts, any other
    // driver error, then the last system error decide.
    switch (parms.dwError) {
        case DV_ERR_ALLOCATED:
            throw Failure(which + "the device is busy: another open holds this channel (" +
                          DriverErrorName(parms.dwError) + ")");
        case DV_ERR_NOTDETECTED: {
            // The device is opened without sharing: another process of the machine may hold it.
            std::string device = hw::LoadHardwareDescription(hw::HardwareDescriptionFile()).deviceName;
            if (device.empty()) device = "zelcap";
            // A nonzero answer means another process holds the device; the pid is shown only when
            // it is positive.
            const long holder = platform::DeviceHolderProcess(platform::FromUtf8(device));
            if (holder != 0)
                throw Failure(which + "the capture device is in use by another process" +
                              (holder > 0 ? " (pid " + std::to_string(holder) + ")" : std::string()));
            // The kernel driver cannot start on a machine that takes no writes.
            if (auto storage = MachineStorageProblem())
                throw Failure(which + "no capture device found (" + DriverErrorName(parms.dwError) + "): " + *storage);
        }
            // Also reached by falling out of the case above when no holder and no storage problem
            // was found.
            throw Failure(which + "no capture device found: the kernel driver 'zelcap' is not running (" +
                          DriverErrorName(parms.dwError) + "). Run 'vidcap setup' to install it again.");
        case DV_ERR_NOMEM:
            throw Failure(which + "not enough video memory for capture (" + DriverErrorName(parms.dwError) + ")" +
                          (boxes.empty() ? std::string() : ": " + boxes));
        default:
            break;
    }
    // Boxes come before a bare error number because they carry the driver's own wording.
    if (!boxes.empty()) throw Failure(which + "the capture driver refused: " + boxes);
    if (parms.dwError != 0) throw Failure(which + DriverErrorName(parms.dwError));
    // Any system error other than ERROR_OPEN_FAILED is taken to mean the driver library itself
    // could not be found or loaded, so the message names the file instead of the channel.
    if (lastError != ERROR_OPEN_FAILED) {
        std::string library = RegisteredLibrary();
        // An unregistered driver is reported by its driver name; a relative registered name is
        // shown under the system directory.
        std::filesystem::path path = library.empty() ? std::filesystem::path("msvideo") : std::filesystem::path(library);
        if (path.is_relative()) path = platform::SystemDirectory() / path;
        throw Failure("the capture driver is not installed: " + path.string() +
                      (library.empty() ? " is not registered" : " cannot be loaded") +
                      ". Run 'vidcap setup' to install it.");
    }
    throw Failure(which + "the capture driver refused the open");
}

// Clearing the handle makes a second Close, or the destructor after an explicit Close, do nothing.
void Channel::Close() {
    if (handle_) CloseDriver(handle_, 0, 0);
    handle_ = nullptr;
}

LRESULT Channel::Send(UINT message, LPARAM param1, LPARAM param2) const {
    return SendDriverMessage(handle_, message, param1, param2);
}

// The buffer size goes in as a count of characters; any answer but DV_ERR_OK gives an empty
// string.
std::string DriverErrorText(const Channel& channel, DWORD error) {
    char16_t buffer[512] = {};
    VIDEO_GETERRORTEXT_PARMS parms{error, buffer, static_cast<DWORD>(std::size(buffer))};
    if (channel.Send(DVM_GETERRORTEXT, reinterpret_cast<LPARAM>(&parms), 0) != DV_ERR_OK) return {};
    return platform::ToUtf8(buffer);
}

// The module that actually serves the handle comes first; the registry entry, possibly empty or
// relative, is only the fallback.
std::filesystem::path DriverLibraryFile(const Channel& channel) {
    char16_t buffer[MAX_PATH] = {};
    HMODULE module = GetDriverModuleHandle(channel.handle());
    if (module && GetModuleFileNameW(module, buffer, MAX_PATH) > 0) return platform::ToUtf8(buffer);
    return RegisteredLibrary();
}

// Throws on any driver error; only a bare BITMAPINFOHEADER is fetched, with no room for a colour
// table after it.
BITMAPINFOHEADER GetFormat(const Channel& in) {
    BITMAPINFOHEADER header{};
    DWORD returned = 0;
    VIDEOCONFIGPARMS parms{&returned, &header, sizeof header, nullptr, 0};
    const DWORD error = static_cast<DWORD>(
        in.Send(DVM_FORMAT, VIDEO_CONFIGURE_GET | VIDEO_CONFIGURE_CURRENT, reinterpret_cast<LPARAM>(&parms)));
    if (error != DV_ERR_OK) throw Failure("the capture driver does not tell its format: " + DriverErrorName(error));
    return header;
}

// The request needs a writable pointer, so a local copy of the caller's const header is passed.
// The error number is returned, not thrown.
DWORD SetFormat(const Channel& in, const BITMAPINFOHEADER& header) {
    BITMAPINFOHEADER copy = header;
    DWORD returned = 0;
    VIDEOCONFIGPARMS parms{&returned, &copy, sizeof copy, nullptr, 0};
    return static_cast<DWORD>(in.Send(DVM_FORMAT, VIDEO_CONFIGURE_SET, reinterpret_cast<LPARAM>(&parms)));
}

// Two requests: a size query, then a get into a buffer of that size. Fewer than 4 bytes cannot
// hold the palette head and are refused.
std::vector<pixfmt::Rgb> GetPalette(const Channel& in) {
    DWORD size = 0;
    VIDEOCONFIGPARMS query{&size, nullptr, 0, nullptr, 0};
    DWORD error =
        static_cast<DWORD>(in.Send(DVM_PALETTE, VIDEO_CONFIGURE_QUERYSIZE, reinterpret_cast<LPARAM>(&query)));
    if (error != DV_ERR_OK || size < 4) throw Failure("the capture driver does not tell its palette: " + DriverErrorName(error));
    std::vector<uint8_t> buffer(size);
    DWORD returned = 0;
    VIDEOCONFIGPARMS parms{&returned, buffer.data(), size, nullptr, 0};
    error = static_cast<DWORD>(in.Send(DVM_PALETTE, VIDEO_CONFIGURE_GET, reinterpret_cast<LPARAM>(&parms)));
    if (error != DV_ERR_OK) throw Failure("the capture driver does not tell its palette: " + DriverErrorName(error));
    // Only the head's version and entry count, its first 4 bytes, are copied; the entries are read
    // from the buffer directly.
    LOGPALETTE head;
    std::memcpy(&head, buffer.data(), 4);
    std::vector<pixfmt::Rgb> colours;
    // The loop stops at the entry count or the buffer end, whichever comes first: a 1028-byte
    // buffer gives at most 256 colours even if the head claims more. Each entry is red, green,
    // blue and a flags byte, which is dropped.
    for (size_t i = 0; i < head.palNumEntries && 4 + 4 * i + 4 <= buffer.size(); ++i) {
        const uint8_t* entry = buffer.data() + 4 + 4 * i;
        colours.push_back({entry[0], entry[1], entry[2]});
    }
    return colours;
}

DWORD SetPalette(const Channel& in, const std::vector<pixfmt::Rgb>& colours) {
    // The same layout GetPalette reads: a 4-byte head of version and count, then 4 bytes per
    // colour with flags zero, so 256 colours make 1028 bytes.
    std::vector<uint8_t> buffer(4 + 4 * colours.size());
    const WORD version = 0x300, count = static_cast<WORD>(colours.size());
    std::memcpy(buffer.data(), &version, 2);
    std::memcpy(buffer.data() + 2, &count, 2);
    for (size_t i = 0; i < colours.size(); ++i) {
        buffer[4 + 4 * i] = colours[i].r;
        buffer[5 + 4 * i] = colours[i].g;
        buffer[6 + 4 * i] = colours[i].b;
        buffer[7 + 4 * i] = 0;
    }
    DWORD returned = 0;
    VIDEOCONFIGPARMS parms{&returned, buffer.data(), static_cast<DWORD>(buffer.size()), nullptr, 0};
    return static_cast<DWORD>(in.Send(DVM_PALETTE, VIDEO_CONFIGURE_SET, reinterpret_cast<LPARAM>(&parms)));
}

// VIDEO_CONFIGURE_SET makes the driver write its settings into the named file, which must already
// exist; the narrow path string lives until Send returns.
DWORD SaveSettingsFile(const Channel& channel, const std::filesystem::path& path) {
    const std::string name = path.string();
    return static_cast<DWORD>(
        channel.Send(DVM_CONFIGURESTORAGE, reinterpret_cast<LPARAM>(name.c_str()), VIDEO_CONFIGURE_SET));
}

// VIDEO_CONFIGURE_GET makes the driver read its settings back from the named file.
DWORD LoadSettingsFile(const Channel& channel, const std::filesystem::path& path) {
    const std::string name = path.string();
    return static_cast<DWORD>(
        channel.Send(DVM_CONFIGURESTORAGE, reinterpret_cast<LPARAM>(name.c_str()), VIDEO_CONFIGURE_GET));
}

// The file's first 64 bytes are copied straight into the struct; extra bytes are ignored and a
// shorter file is refused with its byte count.
SettingsImage ReadSettingsImage(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw Failure(path.string() + ": cannot open the settings file");
    SettingsImage image;
    in.read(reinterpret_cast<char*>(&image), sizeof image);
    if (in.gcount() != static_cast<std::streamsize>(sizeof image))
        throw Failure(path.string() + ": not a settings file (" + std::to_string(in.gcount()) +
                      " bytes; a settings file has 64)");
    return image;
}

void WriteSettingsImage(const std::filesystem::path& path, const SettingsImage& image) {
    // Opening with in and out requires the file to exist and keeps it from being truncated, so
    // bytes past the first 64 survive.
    std::fstream out(path, std::ios::binary | std::ios::in | std::ios::out);
    if (!out) throw Failure(path.string() + ": cannot open the settings file for writing");
    out.write(reinterpret_cast<const char*>(&image), sizeof image);
    // Flushing before the check makes a failed write show up here rather than at destruction.
    out.flush();
    if (!out) throw Failure(path.string() + ": cannot write the settings file");
}

TempFile::TempFile(const std::string& stem) {
    // mkstemp replaces the six X's and creates the file exclusively; the descriptor is closed at
    // once because only the path is needed, and the driver saves only into an existing file.
    std::string templ = (std::filesystem::temp_directory_path() / (stem + "-XXXXXX")).string();
    const int fd = mkstemp(templ.data());
    if (fd < 0) throw Failure("cannot create a temporary file in " + std::filesystem::temp_directory_path().string() +
                              ": " + std::strerror(errno));
    ::close(fd);
    path_ = templ;
}

TempFile::~TempFile() {
    std::error_code ec;
    // The error code form keeps the destructor from throwing when the file is already gone.
    std::filesystem::remove(path_, ec);
}

DWORD ApplyCaptureFormat(const Channel& in, uint32_t width, uint32_t height, uint32_t code) {
    // The driver takes a new capture size only from its settings (a format set changes the
    // format code and header alone), so the size goes in through a settings file of this
    // board's own records with the size and code replaced.
    TempFile file("vidcap-settings");
    // Save, patch, load, then set format, in this order. Any Failure thrown on the way still
    // removes the temporary file through its destructor.
    DWORD error = SaveSettingsFile(in, file.path());
    if (error != DV_ERR_OK) throw Failure("the capture driver cannot save its settings: " + DriverErrorName(error));
    SettingsImage image = ReadSettingsImage(file.path());
    image.width = width;
    image.height = height;
    image.code = code;
    WriteSettingsImage(file.path(), image);
    error = LoadSettingsFile(in, file.path());
    if (error != DV_ERR_OK) throw Failure("the capture driver cannot load settings: " + DriverErrorName(error));
    // The final format set is answered as an error number, not thrown.
    return SetFormat(in, HeaderForCode(code, width, height));
}

}  // namespace vidcap
