// info, format, palette, set, save and load.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <optional>
#include <fstream>
#include <iomanip>
#include <iostream>
#include <sstream>

#include "commands.h"
#include "driver.h"
#include "formats.h"
#include "json.h"
#include "palette_file.h"
#include "platform/machine.h"
#include "settings.h"
#include "zelcap/zelcap_control.h"

namespace vidcap {

namespace {

// Throws a UsageError that names only the first stray operand, so 'info a b' reports 'a'. Commands
// that take operands check their own counts instead.
void NoOperands(const ParsedArgs& args, const char* command) {
    if (!args.operands().empty())
        throw UsageError(std::string(command) + " takes no operand '" + args.operands().front() + "'");
}

// Joins the names of the set capability bits with ", " in a fixed order: overlay, source clipping,
// destination clipping, scaling. For example, overlay plus scaling gives "overlay, scales". Bits
// outside these four are ignored, and if none of the four is set the text is "no special
// capabilities".
std::string CapsFlags(DWORD flags) {
    std::string text;
    auto add = [&](DWORD bit, const char* name) {
        if (!(flags & bit)) return;
        if (!text.empty()) text += ", ";
        text += name;
    };
    add(VCAPS_OVERLAY, "overlay");
    add(VCAPS_SRC_CAN_CLIP, "clips source");
    add(VCAPS_DST_CAN_CLIP, "clips destination");
    add(VCAPS_CAN_SCALE, "scales");
    return text.empty() ? "no special capabilities" : text;
}

// Exact multiples of 1 MiB are shown in MiB and anything else in whole KiB, rounded down. So
// 2097152 gives "2 MiB", 1572864 gives "1536 KiB", 1000 gives "0 KiB", and 0 gives "0 MiB".
std::string Kibibytes(uint32_t bytes) {
    if (bytes % (1024 * 1024) == 0) return std::to_string(bytes / (1024 * 1024)) + " MiB";
    return std::to_string(bytes / 1024) + " KiB";
}

std::string SettingsSummary(const SettingsImage& image) {
    std::ostringstream out;
    // The connector and standard lines index specs[0] and specs[1], so they rely on SettingSpecs
    // listing connector first and standard second.
    const auto& specs = SettingSpecs();
    out << "  format      " << image.width << "x" << image.height << " " << FormatLabel(image.code) << "\n"
        << "  connector   " << SettingText(specs[0], static_cast<int32_t>(image.connector)) << "\n"
        << "  standard    " << SettingText(specs[1], static_cast<int32_t>(image.standard)) << "\n"
        << "  brightness  " << image.brightness << "\n"
        << "  contrast    " << image.contrast << "\n"
        << "  saturation  " << image.saturation << "\n"
        << "  hue         " << image.hue << "\n"
        << "  hfilter     " << image.hfilter << "\n"
        << "  vfilter     " << image.vfilter << "\n";
    return out.str();
}

// Checks the values of a settings file against what the driver and hardware take.
void CheckSettingsImage(const SettingsImage& image, const std::filesystem::path& path,
                        const hw::HardwareDescription& hardware) {
    // Returns the Failure rather than throwing it, so each check below reads as 'throw bad(...)'.
    // Every message starts with the file's path.
    auto bad = [&](const std::string& what) {
        return Failure(path.string() + ": not a usable settings file: " + what);
    };
    // A zero size is rejected along with anything past the driver's maximum. The width limit here
    // is the driver maximum only; the smaller limit for small frame buffers is not applied to
    // files.
    if (image.width == 0 || image.height == 0 || image.width > ZELCAP_MAX_WIDTH || image.height > ZELCAP_MAX_HEIGHT)
        throw bad("capture size " + std::to_string(image.width) + "x" + std::to_string(image.height) + " (1x1 to " +
                  std::to_string(ZELCAP_MAX_WIDTH) + "x" + std::to_string(ZELCAP_MAX_HEIGHT) + ")");
    if (!FormatByCode(image.code)) throw bad("format code " + std::to_string(image.code));
    // Only standards 0 to 2 and connectors 0 to 3 pass. Connector 0 is rejected as the TV tuner
    // when the hardware description reports no tuner.
    if (image.standard > 2) throw bad("video standard " + std::to_string(image.standard));
    if (image.connector > 3) throw bad("connector " + std::to_string(image.connector));
    if (image.connector == 0 && !hardware.tuner) throw bad("the TV tuner connector, and this unit has no tuner");
    // Accepted ranges: brightness up to 255, contrast and saturation up to 127, hue from -128 to
    // 127, hfilter up to 7 and vfilter up to 3.
    if (image.brightness > 255 || image.contrast > 127 || image.saturation > 127 || image.hue < -128 ||
        image.hue > 127 || image.hfilter > 7 || image.vfilter > 3)
        throw bad("picture controls out of range");
}

// What 'vidcap info' tells: gathered from the driver first, then printed as text or JSON.
struct ChannelInfo {
    // Exactly one of error and caps carries the result. caps is set only when the driver answered
    // the capability query with DV_ERR_OK; otherwise error holds text for the printers.
    DWORD channel;
    std::string error;  // why it has no capabilities
    std::optional<CHANNEL_CAPS> caps;
};

// Both printers unpack this with a structured binding that names all nine members in order.
// Adding, removing or reordering a member means changing both bindings.
struct DriverInfo {
    hw::HardwareDescription hardware;
    // version means something only when versionError is DV_ERR_OK. The printers show one or the
    // other.
    DWORD version = 0, versionError = DV_ERR_OK;
    std::string driverName;
    std::filesystem::path library;
    std::string libraryTarget;  // where the library's link points, if it is one
    std::vector<ChannelInfo> channels;
    BITMAPINFOHEADER header{};
    // Left empty when CodeForHeader yields nothing. Both printers then leave out the format label.
    std::optional<uint32_t> code;
};

DriverInfo GatherDriverInfo() {
    DriverInfo info;
    info.hardware = MachineHardware();
    const hw::HardwareDescription& hardware = info.hardware;
    // This one VIDEO_IN channel serves the version, driver name, library, VIDEO_IN capabilities
    // and current format. Only the two external channels are opened separately.
    Channel in = Channel::Open(VIDEO_IN);
    info.versionError =
        static_cast<DWORD>(in.Send(DVM_GETVIDEOAPIVER, reinterpret_cast<LPARAM>(&info.version), 0));
    info.driverName = DriverErrorText(in, 16);
    info.library = DriverLibraryFile(in);
    // Passing ec keeps a missing or unreadable library file from throwing. is_symlink then answers
    // false and the target stays empty, so the text output shows no arrow.
    std::error_code ec;
    info.libraryTarget =
        std::filesystem::is_symlink(info.library, ec) ? std::filesystem::read_symlink(info.library, ec).string() : "";

    std::vector<ChannelInfo>& channels = info.channels;
    // Channels are listed in this order, external in, external out, then video in, and each one
    // gets an entry even when it fails.
    for (DWORD channel : {VIDEO_EXTERNALIN, VIDEO_EXTERNALOUT, VIDEO_IN}) {
        ChannelInfo one{channel, {}, std::nullopt};
        // Holds the separately opened external channel for this iteration only. VIDEO_IN points ch
        // at the already open channel instead.
        std::optional<Channel> other;
        const Channel* ch = &in;
        if (channel != VIDEO_IN) {
            try {
                other.emplace(Channel::Open(channel));
                ch = &*other;
            } catch (const Failure& e) {
                one.error = e.what();
                channels.push_back(one);
                continue;
            }
        }
        CHANNEL_CAPS caps{};
        const DWORD error =
            static_cast<DWORD>(ch->Send(DVM_GET_CHANNEL_CAPS, reinterpret_cast<LPARAM>(&caps), sizeof caps));
        // Only the external output channel turns DV_ERR_NOTSUPPORTED into the friendlier "no
        // overlay" text. Any other channel shows the bare error name.
        if (error == DV_ERR_NOTSUPPORTED && channel == VIDEO_EXTERNALOUT)
            one.error = "no overlay (" + DriverErrorName(error) + ")";
        else if (error != DV_ERR_OK)
            one.error = DriverErrorName(error);
        else
            one.caps = caps;
        channels.push_back(one);
    }
    // The current format is read after all capability queries, through the same VIDEO_IN channel.
    info.header = GetFormat(in);
    info.code = CodeForHeader(info.header, hardware.chip);

    return info;
}

void PrintDriverInfoJson(const DriverInfo& info) {
    const auto& [hardware, version, versionError, driverName, library, libraryTarget, channels, header, code] = info;
    std::vector<JsonObject> list;
    for (const auto& c : channels) {
        JsonObject o;
        o.Add("channel", uint32_t(c.channel)).Add("name", ChannelName(c.channel));
        if (c.caps) {
            std::vector<std::string> flags;
            // Same four bits and names as CapsFlags, but emitted as a JSON array rather than
            // joined text.
            for (auto [bit, name] : {std::pair{DWORD(VCAPS_OVERLAY), "overlay"},
                                     std::pair{DWORD(VCAPS_SRC_CAN_CLIP), "clips source"},
                                     std::pair{DWORD(VCAPS_DST_CAN_CLIP), "clips destination"},
                                     std::pair{DWORD(VCAPS_CAN_SCALE), "scales"}})
                if (c.caps->dwFlags & bit) flags.push_back(name);
            o.Add("capabilities", flags)
                .Add("source_granularity", JsonObject()
                                               .Add("x", uint32_t(c.caps->dwSrcRectXMod))
                                               .Add("y", uint32_t(c.caps->dwSrcRectYMod))
                                               .Add("width", uint32_t(c.caps->dwSrcRectWidthMod))
                                               .Add("height", uint32_t(c.caps->dwSrcRectHeightMod)))
                .Add("destination_granularity", JsonObject()
                                                    .Add("x", uint32_t(c.caps->dwDstRectXMod))
                                                    .Add("y", uint32_t(c.caps->dwDstRectYMod))
                                                    .Add("width", uint32_t(c.caps->dwDstRectWidthMod))
                                                    .Add("height", uint32_t(c.caps->dwDstRectHeightMod)));
        } else {
            // Channels without capabilities carry only an "error" key, so a consumer can tell the
            // two cases apart by which key is present.
            o.Add("error", c.error);
        }
        list.push_back(o);
    }
    JsonObject out;
    out.Add("machine", platform::MachineDirectory().string())
        .Add("driver", driverName)
        .Add("library", library.string());
    // Exactly one of "api_version" and "api_version_error" appears, depending on the driver's
    // answer to the version query.
    if (versionError == DV_ERR_OK) out.Add("api_version", uint32_t(version));
    else out.Add("api_version_error", DriverErrorName(versionError));
    out.Add("hardware", JsonObject()
                            .Add("chip", hardware.chip)
                            .Add("decoder", hardware.decoder)
                            .Add("scaler", hardware.scaler)
                            .Add("tuner", hardware.tuner)
                            .Add("frame_buffer_bytes", hardware.frameBufferSize))
        .Add("channels", list)
        .Add("format", JsonObject()
                           .Add("width", int32_t(header.biWidth))
                           .Add("height", int32_t(header.biHeight))
                           .Add("bits_per_pixel", uint32_t(header.biBitCount))
                           .Add("compression", CompressionName(header.biCompression))
                           .Add("name", code ? FormatLabel(*code) : std::string())
                           .Add("bytes_per_frame", uint32_t(header.biSizeImage)));
    std::cout << out.str() << "\n";
}

void PrintDriverInfoText(const DriverInfo& info) {
    const auto& [hardware, version, versionError, driverName, library, libraryTarget, channels, header, code] = info;
    std::cout << "Machine:       " << platform::MachineDirectory().string() << "\n";
    std::cout << "Driver:        " << driverName << "\n";
    std::cout << "Library:       " << library.string();
    // The link target is appended as "-> target" only when the library path is a symlink that
    // could be read.
    if (!libraryTarget.empty()) std::cout << " -> " << libraryTarget;
    std::cout << "\n";
    std::cout << "Video API:     "
              << (versionError == DV_ERR_OK ? "version " + std::to_string(version) : DriverErrorName(versionError))
              << "\n";
    std::cout << "Hardware:      graphics chip " << hardware.chip << ", decoder " << hardware.decoder << ", scaler "
              << hardware.scaler << ", " << (hardware.tuner ? "TV tuner" : "no TV tuner") << ", frame buffer "
              << Kibibytes(hardware.frameBufferSize) << "\n";
    std::cout << "Channels:\n";
    for (const auto& c : channels) {
        // Each line starts with the numeric channel value, then its name, then either the error or
        // the capability list.
        std::cout << "  " << c.channel << "  " << ChannelName(c.channel) << ": ";
        if (!c.caps) {
            std::cout << c.error << "\n";
            continue;
        }
        const CHANNEL_CAPS& caps = *c.caps;
        std::cout << CapsFlags(caps.dwFlags) << "\n"
                  << "       granularity: source x " << caps.dwSrcRectXMod << " y " << caps.dwSrcRectYMod << " width "
                  << caps.dwSrcRectWidthMod << " height " << caps.dwSrcRectHeightMod << "; destination x "
                  << caps.dwDstRectXMod << " y " << caps.dwDstRectYMod << " width " << caps.dwDstRectWidthMod
                  << " height " << caps.dwDstRectHeightMod << "\n";
    }
    std::cout << "Format:        " << header.biWidth << "x" << header.biHeight << ", " << header.biBitCount
              << " bits per pixel, " << CompressionName(header.biCompression);
    // The format label in parentheses appears only when a format code was found for the header.
    if (code) std::cout << " (" << FormatLabel(*code) << ")";
    std::cout << ", " << header.biSizeImage << " bytes per frame\n";
}


}  // namespace

// Text and JSON come from one gathered DriverInfo, so both outputs describe the same driver state.
int CommandInfo(const ParsedArgs& args) {
    NoOperands(args, "info");
    const DriverInfo info = GatherDriverInfo();
    if (args.Has("json")) PrintDriverInfoJson(info);
    else PrintDriverInfoText(info);
    return kExitSuccess;
}

int CommandFormats(const ParsedArgs& args) {
    NoOperands(args, "formats");
    const hw::HardwareDescription hardware = MachineHardware();
    // A frame buffer smaller than kLargeFrameBuffer limits widths to 160. That limit feeds both
    // the probe width and the advertised size range.
    const uint32_t maxWidth = hardware.frameBufferSize < kLargeFrameBuffer ? 160 : ZELCAP_MAX_WIDTH;
    // Each format is tried through the driver on this process's board, which ends with it.
    Channel in = Channel::Open(VIDEO_IN);
    const BITMAPINFOHEADER current = GetFormat(in);
    // Every format is probed at the current height and at the current width clamped to maxWidth. A
    // current 320x240 on a small frame buffer is probed as 160x240.
    const uint32_t width = std::min<uint32_t>(static_cast<uint32_t>(current.biWidth), maxWidth);
    const uint32_t height = static_cast<uint32_t>(current.biHeight);
    std::vector<const FormatInfo*> accepted;
    size_t count = 0;
    const FormatInfo* formats = Formats(&count);
    // Formats not on this graphics chip are skipped without asking the driver. Of the rest, only
    // those ApplyCaptureFormat answers with DV_ERR_OK are listed. These probes leave the driver
    // holding the last format tried.
    for (size_t i = 0; i < count; ++i) {
        if (!FormatOnChip(formats[i].code, hardware.chip)) continue;
        if (ApplyCaptureFormat(in, width, height, formats[i].code) == DV_ERR_OK) accepted.push_back(&formats[i]);
    }
    in.Close();
    // Rates are 1e6 divided by the frame interval in microseconds, so the longest interval gives
    // the lowest rate. For example, 40000 us gives 25 frames per second.
    const double minRate = 1e6 / double(ZELCAP_MAX_FRAME_INTERVAL), maxRate = 1e6 / double(ZELCAP_MIN_FRAME_INTERVAL);
    if (args.Has("json")) {
        std::vector<JsonObject> list;
        for (const FormatInfo* f : accepted)
            list.push_back(JsonObject()
                               .Add("name", f->name)
                               .Add("code", f->code)
                               .Add("bits_per_pixel", pixfmt::BitsPerPixel(f->code))
                               .Add("fourcc", pixfmt::IsYuvFormat(f->code) ? CompressionName(FourccForCode(f->code))
                                                                           : std::string())
                               .Add("description", f->description));
        JsonObject out;
        out.Add("formats", list)
            .Add("sizes", JsonObject()
                              .Add("min_width", uint32_t(1))
                              .Add("max_width", maxWidth)
                              .Add("step_width", uint32_t(1))
                              .Add("min_height", uint32_t(1))
                              .Add("max_height", uint32_t(ZELCAP_MAX_HEIGHT))
                              .Add("step_height", uint32_t(1)))
            .Add("frame_interval_us", JsonObject()
                                          .Add("min", uint32_t(ZELCAP_MIN_FRAME_INTERVAL))
                                          .Add("max", uint32_t(ZELCAP_MAX_FRAME_INTERVAL)))
            .Add("standard_rates", std::vector<JsonObject>{JsonObject().Add("standard", "ntsc").Add("rate", "30000/1001"),
                                                           JsonObject().Add("standard", "pal").Add("rate", "25"),
                                                           JsonObject().Add("standard", "secam").Add("rate", "25")});
        std::cout << out.str() << "\n";
        return kExitSuccess;
    }
    std::cout << "Formats this capture unit takes (graphics chip " << hardware.chip << "):\n";
    for (const FormatInfo* f : accepted)
        std::cout << "  " << std::left << std::setw(8) << f->name << std::setw(4) << pixfmt::BitsPerPixel(f->code)
                  << f->description << "\n";
    std::cout << "Sizes:         1x1 to " << maxWidth << "x" << ZELCAP_MAX_HEIGHT << ", in steps of 1 pixel\n";
    // snprintf truncates rather than overruns if the formatted line is longer than the 160-byte
    // buffer.
    char rates[160];
    std::snprintf(rates, sizeof rates, "Frame rates:   %g to %g frames per second (intervals of %u to %u us)\n",
                  minRate, maxRate, unsigned(ZELCAP_MIN_FRAME_INTERVAL), unsigned(ZELCAP_MAX_FRAME_INTERVAL));
    std::cout << rates << "Standard rates: ntsc 30000/1001, pal 25, secam 25 frames per second\n";
    return kExitSuccess;
}

int CommandFormat(const ParsedArgs& args) {
    const hw::HardwareDescription hardware = MachineHardware();
    const auto& operands = args.operands();
    // With no operands, only the stored format, or the default with a note, is printed. The driver
    // is not opened.
    if (operands.empty()) {
        const StoredFormat stored = CurrentStoredFormat(hardware);
        std::cout << stored.width << "x" << stored.height << " " << FormatLabel(stored.code)
                  << (stored.stored ? "" : " (the default)") << "\n";
        return kExitSuccess;
    }
    if (operands.size() != 2) throw UsageError("format takes WIDTHxHEIGHT and a format name, such as 320x240 yuy2");
    auto size = ParseSize(operands[0]);
    if (!size) throw UsageError("'" + operands[0] + "': expected WIDTHxHEIGHT, such as 320x240");
    const uint32_t code = FormatCodeForName(operands[1], hardware.chip);
    const auto [width, height] = *size;
    const bool tryOnly = args.Has("try");
    // The frame-buffer width limit is checked before the driver is opened. On a small buffer,
    // '320x240 yuy2' fails here without touching the hardware.
    if (hardware.frameBufferSize < kLargeFrameBuffer && width > 160)
        throw Failure(operands[0] + ": this capture unit's frame buffer (" + Kibibytes(hardware.frameBufferSize) +
                      ") allows capture widths up to 160 (160x120)");

    // The hardware has the last word: the format goes to it before it is stored.
    Channel in = Channel::Open(VIDEO_IN);
    const DWORD error = ApplyCaptureFormat(in, width, height, code);
    if (error != DV_ERR_OK)
        throw Failure("the capture hardware refused " + operands[0] + " " + FormatLabel(code) + " (" +
                      DriverErrorName(error) + "); it captures sizes from 1x1 up to " +
                      std::to_string(ZELCAP_MAX_WIDTH) + "x" + std::to_string(ZELCAP_MAX_HEIGHT));
    // The header is read back after the driver accepts the format, so the description shows what
    // the driver actually set up.
    const BITMAPINFOHEADER header = GetFormat(in);
    in.Close();
    // --try stops after the hardware check and the read-back, before StoreFormat.
    if (tryOnly) {
        std::cout << "The capture hardware takes " << width << "x" << height << " " << FormatLabel(code) << " ("
                  << DescribeHeader(header) << "); nothing was stored\n";
        return kExitSuccess;
    }
    StoreFormat(width, height, code);
    std::cout << "Capture format: " << width << "x" << height << " " << FormatLabel(code) << " ("
              << DescribeHeader(header) << ")\n";
    return kExitSuccess;
}

int CommandPalette(const ParsedArgs& args) {
    const auto& operands = args.operands();
    // --clear is handled before any other mode, and naming a file alongside it is a usage error.
    if (args.Has("clear")) {
        if (!operands.empty()) throw UsageError("palette --clear takes no file");
        ForgetPalette();
        std::cout << "No palette kept: 8-bit capture uses the driver's 64-step grey palette\n";
        return kExitSuccess;
    }
    if (operands.empty()) {
        const auto colours = StoredPalette();
        if (colours.empty()) {
            std::cout << "No palette kept: 8-bit capture uses the driver's 64-step grey palette\n";
        } else {
            std::cout << "Palette for 8-bit capture: " << colours.size() << " colours\n";
            // Each entry shows its index and red, green and blue, printed through int so each
            // component appears as a number.
            for (size_t i = 0; i < colours.size(); ++i)
                std::cout << std::setw(5) << i << "  " << int(colours[i].r) << " " << int(colours[i].g) << " "
                          << int(colours[i].b) << "\n";
        }
        return kExitSuccess;
    }
    if (operands.size() != 1) throw UsageError("palette takes one palette file");
    const std::vector<pixfmt::Rgb> colours = ReadPaletteFile(operands[0]);
    // The driver checks the palette and builds its colour table from it here; the board
    // ends with this process, so the palette is kept for the 8-bit captures to come.
    Channel in = Channel::Open(VIDEO_IN);
    // The palette is stored only after the driver accepts it. A refused palette leaves the stored
    // one unchanged.
    const DWORD error = SetPalette(in, colours);
    if (error != DV_ERR_OK) throw Failure("the capture driver refused the palette: " + DriverErrorName(error));
    in.Close();
    StorePalette(colours);
    std::cout << "Palette of " << colours.size() << " colours from " << operands[0]
              << " set for 8-bit capture (format pal8)\n";
    return kExitSuccess;
}

// Four cases: --json alone lists the settings as JSON, --json with assignments is rejected, no
// operands lists them as text, and NAME=VALUE operands are stored.
int CommandSet(const ParsedArgs& args) {
    const hw::HardwareDescription hardware = MachineHardware();
    if (args.operands().empty() && args.Has("json")) {
        std::vector<JsonObject> list;
        for (const auto& v : CurrentSettings(hardware)) {
            JsonObject o;
            o.Add("name", v.spec->name).Add("value", SettingText(*v.spec, v.value)).Add("number", v.value);
            // Settings with named values list those words; numeric settings give their min and max
            // instead.
            if (!v.spec->words.empty()) {
                std::vector<std::string> words(v.spec->words.begin(), v.spec->words.end());
                o.Add("values", words);
            } else {
                o.Add("min", v.spec->min).Add("max", v.spec->max);
            }
            o.Add("stored", v.stored).Add("applies", v.applies);
            list.push_back(o);
        }
        std::cout << JsonObject().Add("settings", list).str() << "\n";
        return kExitSuccess;
    }
    if (args.Has("json")) throw UsageError("--json shows the settings; it takes no NAME=VALUE");
    if (args.operands().empty()) {
        for (const auto& v : CurrentSettings(hardware)) {
            std::string value = SettingText(*v.spec, v.value);
            std::string range;
            if (!v.spec->words.empty()) {
                // Appended piece by piece: a temporary string here trips a false -Wrestrict at -O3.
                for (auto w : v.spec->words) {
                    if (!range.empty()) range += '|';
                    range += w;
                }
            } else {
                range = std::to_string(v.spec->min) + ".." + std::to_string(v.spec->max);
            }
            // Columns: name (12 wide), current value (11), allowed range (28), then a note.
            std::cout << std::left << std::setw(12) << v.spec->name << std::setw(11) << value << std::setw(28)
                      << range;
            // "Not used" wins over "(default)", so a setting the scaler ignores never shows the
            // default marker.
            if (!v.applies) std::cout << "not used by this scaler";
            else if (!v.stored) std::cout << "(default)";
            std::cout << "\n";
        }
        return kExitSuccess;
    }
    // Every assignment is checked before any is stored.
    std::vector<std::pair<const SettingSpec*, int32_t>> changes;
    // ParseSetting runs over every operand before the first StoreSetting. A bad word anywhere
    // stops the command with nothing stored.
    for (const auto& word : args.operands()) changes.push_back(ParseSetting(word, hardware));
    for (const auto& [spec, value] : changes) StoreSetting(*spec, value);
    std::cout << "Stored:";
    for (const auto& [spec, value] : changes) std::cout << " " << spec->name << "=" << SettingText(*spec, value);
    std::cout << "\nThey apply from the next capture on.\n";
    return kExitSuccess;
}

int CommandSave(const ParsedArgs& args) {
    if (args.operands().size() != 1) throw UsageError("save takes one settings file");
    const std::filesystem::path path = args.operands()[0];
    std::error_code ec;
    // With ec, an unreadable path counts as not a directory and goes on to the existence check.
    if (std::filesystem::is_directory(path, ec)) throw Failure(path.string() + ": is a directory");
    // The channel is opened before any file is created, so a driver that cannot be opened leaves
    // no empty file behind.
    Channel in = Channel::Open(VIDEO_IN);
    // The driver writes only into a file that exists.
    bool created = false;
    // If existence cannot be determined, the code treats the file as absent and tries to create
    // it. A failure then surfaces as a Failure carrying strerror's text.
    if (!std::filesystem::exists(path, ec)) {
        std::ofstream create(path, std::ios::binary);
        if (!create) throw Failure(path.string() + ": cannot create the settings file: " + std::strerror(errno));
        created = true;
    }
    // The driver writes into the file that already exists at path.
    const DWORD error = SaveSettingsFile(in, path);
    if (error != DV_ERR_OK) throw Failure("the capture driver cannot save its settings: " + DriverErrorName(error));
    in.Close();
    const SettingsImage image = ReadSettingsImage(path);  // the driver reports no failure of its own
    // The note about creating an empty file is printed only once the save and the read-back have
    // both succeeded.
    if (created) std::cout << "Created the empty file " << path.string() << " for the driver to write into\n";
    std::cout << "Saved the capture settings to " << path.string() << ":\n" << SettingsSummary(image);
    return kExitSuccess;
}

int CommandLoad(const ParsedArgs& args) {
    if (args.operands().size() != 1) throw UsageError("load takes one settings file");
    const std::filesystem::path path = args.operands()[0];
    const hw::HardwareDescription hardware = MachineHardware();
    // The driver takes any file without a word; what it would take is checked here.
    const SettingsImage fromFile = ReadSettingsImage(path);
    CheckSettingsImage(fromFile, path, hardware);

    Channel in = Channel::Open(VIDEO_IN);
    // Only a non-OK answer stops here. Values the driver quietly changes on load are caught by the
    // read-back below.
    DWORD error = LoadSettingsFile(in, path);
    if (error != DV_ERR_OK) throw Failure("the capture driver cannot load " + path.string() + ": " + DriverErrorName(error));
    // What the driver holds now, read back through a save.
    TempFile readBack("vidcap-settings");
    error = SaveSettingsFile(in, readBack.path());
    if (error != DV_ERR_OK) throw Failure("the capture driver cannot save its settings: " + DriverErrorName(error));
    // The summary and the stored values come from this read-back, not from the loaded file, so
    // they match what the driver holds.
    const SettingsImage loaded = ReadSettingsImage(readBack.path());
    in.Close();

    // The driver keeps settings for the life of its board only; stored per user, they
    // are what the next board starts from.
    StoreFormat(loaded.width, loaded.height, loaded.code);
    // Each setting spec's name picks the matching field of the read-back image, and the value goes
    // to StoreSetting.
    for (const auto& spec : SettingSpecs()) {
        int32_t value = 0;
        const std::string_view n = spec.name;
        if (n == "connector") value = static_cast<int32_t>(loaded.connector);
        else if (n == "standard") value = static_cast<int32_t>(loaded.standard);
        else if (n == "brightness") value = static_cast<int32_t>(loaded.brightness);
        else if (n == "contrast") value = static_cast<int32_t>(loaded.contrast);
        else if (n == "saturation") value = static_cast<int32_t>(loaded.saturation);
        else if (n == "hue") value = loaded.hue;
        else if (n == "hfilter") value = static_cast<int32_t>(loaded.hfilter);
        else if (n == "vfilter") value = static_cast<int32_t>(loaded.vfilter);
        // For the scaler without filters, hfilter and vfilter are skipped. Whatever was stored for
        // them before stays as it was.
        if ((n == "hfilter" || n == "vfilter") && hardware.scaler == kScalerWithoutFilters) continue;
        StoreSetting(spec, value);
    }
    // The printed summary is the driver's read-back, which can differ from the file if the driver
    // changed values on load.
    std::cout << "Loaded the capture settings from " << path.string() << ":\n" << SettingsSummary(loaded);
    return kExitSuccess;
}

}  // namespace vidcap
