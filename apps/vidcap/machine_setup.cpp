/*
 * Provisions, checks, describes and removes the machine vidcap captures on. Command-line options
 * are laid over a hardware description, and each value is tested against fixed ranges. When a
 * range problem comes from hardware.conf, it is traced back to the line that set the key.
 * Provisioning hands the provision library the built driver library and kernel module, then runs
 * the driver's own DRV_CONFIGURE with its dialog answered OK, so the driver installs its kernel
 * service itself; removal goes back through DRV_REMOVE and deletes the registration. Before the
 * platform opens them, the registry hives and the hardware description are inspected so that a
 * damaged one can be named or renamed aside.
 */
#include "machine_setup.h"

#include <sys/statvfs.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <vector>

#include "platform/dialog_frontend.h"
#include "display/display_control.h"
#include "platform/frontend.h"
#include "platform/machine.h"
#include "provision/provision.h"
#include "settings.h"
#include "win/windows.h"

namespace vidcap {

namespace {

// The depths the display takes, as a user reads them: "8, 16, 24 or 32".
std::string DepthList() {
    std::string text;
    const size_t count = std::size(platform::kDisplayDepths);
    for (size_t i = 0; i < count; ++i) {
        // Only the separator before the last entry is " or "; a table of a single depth gets no
        // separator at all.
        if (i > 0) text += i + 1 == count ? " or " : ", ";
        text += std::to_string(platform::kDisplayDepths[i]);
    }
    return text;
}

std::filesystem::path BuiltFile(const char* variable, const char* built) {
    // A variable that is set but empty counts as unset, so the path fixed at build time is used.
    if (const char* path = std::getenv(variable); path && *path) return path;
    return built;
}

uint32_t HardwareNumber(const ParsedArgs& args, const char* name, uint32_t current) {
    // An option not given keeps the description's current value; the bounds asked for are the full
    // range of the 32-bit field.
    auto value = args.GetUnsigned(name, 0, UINT32_MAX);
    return value ? static_cast<uint32_t>(*value) : current;
}

// The driver's own installation, as the Control Panel runs it: DRV_CONFIGURE with the
// setup dialog answered with OK (the settings it offers). The driver creates the
// kernel driver's service, stores its settings and starts it. The machine's installer
// acts as its administrator.
void InstallThroughDriver() {
    // Declared first so that it spans every step below, the throws included.
    platform::SystemRightsScope administrator;
    // The script answers the setup dialog with one click on OK; it is installed for this thread
    // only.
    auto script = std::make_shared<platform::ScriptedFrontEnd>(
        std::vector<platform::UserInput>{platform::UserInput::ClickOn(IDOK)});
    platform::SetThreadDialogFrontEnd(script);
    // Counted beforehand so that only a message box shown during this setup can be taken as the
    // reason for a failure.
    const size_t boxesBefore = platform::MessageBoxLog().size();
    HDRVR driver = OpenDriver(u"msvideo", nullptr, 0);
    // Stays -1 when the driver cannot be opened, but that case throws before the answer is
    // compared with DRVCNF_OK.
    LRESULT configured = -1;
    if (driver) {
        configured = SendDriverMessage(driver, DRV_CONFIGURE, 0, 0);
        CloseDriver(driver, 0, 0);
    }
    // Cleared before any throw below, so that no later dialog on this thread meets the used
    // script.
    platform::SetThreadDialogFrontEnd(nullptr);
    if (!driver) throw Failure("the capture driver library cannot be loaded");
    if (configured == DRVCNF_OK) return;
    std::string reason;
    const auto boxes = platform::MessageBoxLog();
    // Reasons in order of preference: the newest message box the driver showed, then the script's
    // first error, then the driver's raw answer.
    if (boxes.size() > boxesBefore) reason = platform::ToUtf8(boxes.back().text);
    else if (!script->Errors().empty()) reason = "its setup dialog: " + script->Errors().front();
    else reason = "the driver's setup answered " + std::to_string(configured);
    // Removed while a capture still holds the device: the service waits for its deletion
    // until that capture ends, and setup works from then on.
    if (reason.find("marked for deletion") != std::string::npos) {
        // The device name is read from the hardware description only to look up which process
        // holds the device.
        std::string device = hw::LoadHardwareDescription(hw::HardwareDescriptionFile()).deviceName;
        if (device.empty()) device = "zelcap";
        // A holder of 0 or less means none was found, and the pid is then left out of the message.
        const long holder = platform::DeviceHolderProcess(platform::FromUtf8(device));
        throw Failure("the kernel driver service is marked for deletion (by 'vidcap remove') and is still held by a "
                      "running capture" +
                      (holder > 0 ? " (pid " + std::to_string(holder) + ")" : std::string()) +
                      "; 'vidcap setup' will work once that capture ends");
    }
    throw Failure("the capture driver did not install the kernel driver service: " + reason);
}

}  // namespace

bool HasHardwareOptions(const ParsedArgs& args) {
    for (const char* name : {"chip", "decoder", "scaler", "tuner", "fb-size", "display"})
        if (args.Has(name)) return true;
    return false;
}

hw::HardwareDescription ApplyHardwareOptions(hw::HardwareDescription d, const ParsedArgs& args) {
    // The description is taken by value, and only the options given overwrite its fields.
    d.chip = HardwareNumber(args, "chip", d.chip);
    d.decoder = HardwareNumber(args, "decoder", d.decoder);
    d.scaler = HardwareNumber(args, "scaler", d.scaler);
    d.frameBufferSize = HardwareNumber(args, "fb-size", d.frameBufferSize);
    if (auto tuner = args.Get("tuner")) {
        // Only the exact words yes and no are taken; "Yes" or "1" is a usage error.
        if (*tuner == "yes") d.tuner = true;
        else if (*tuner == "no") d.tuner = false;
        else throw UsageError("--tuner " + *tuner + ": expected yes or no");
    }
    if (auto display = args.Get("display")) {
        // WIDTHxHEIGHTxDEPTH
        const auto last = display->find_last_of("xX");
        // The last x or X splits the text: "1024x768x16" gives the size "1024x768" and the depth
        // "16"; text with no x fails both parses.
        auto size = last == std::string::npos ? std::nullopt : ParseSize(display->substr(0, last));
        auto depth = last == std::string::npos ? std::nullopt : ParseUnsigned(display->substr(last + 1));
        if (!size || !depth)
            throw UsageError("--display " + *display + ": expected WIDTHxHEIGHTxDEPTH, such as 1024x768x16 "
                             "(depth " + DepthList() + ")");
        // The bound is tested before the cast, so that a depth such as 4294967312 cannot wrap
        // around into 16 and pass as supported.
        if (*depth > UINT32_MAX || !platform::DisplayDepthSupported(static_cast<uint32_t>(*depth)))
            throw UsageError("--display " + *display + ": the display takes no depth " + std::to_string(*depth) +
                             ", only " + DepthList());
        d.displayWidth = size->first;
        d.displayHeight = size->second;
        d.displayDepth = static_cast<uint32_t>(*depth);
    }
    return d;
}

bool MachineProvisioned() {
    std::error_code ec;
    // Without the hardware description the registry is not read at all.
    if (!std::filesystem::exists(hw::HardwareDescriptionFile(), ec)) return false;
    HKEY key = nullptr;
    char16_t value[MAX_PATH] = {};
    // The size leaves out the last char16_t, so the zeroed buffer keeps a terminator whatever the
    // query writes.
    DWORD type = 0, size = sizeof(value) - sizeof(char16_t);
    bool registered = false;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, DRIVERS32_KEY, 0, KEY_QUERY_VALUE, &key) == ERROR_SUCCESS) {
        registered = RegQueryValueExW(key, u"msvideo", nullptr, &type, reinterpret_cast<BYTE*>(value), &size) ==
                     ERROR_SUCCESS;
        RegCloseKey(key);
    }
    RegistryKey service;
    // All three must be present: the description file, the msvideo value under the Drivers32 key
    // and the zelcap service key.
    return registered && service.Open(HKEY_LOCAL_MACHINE, u"SYSTEM\\CurrentControlSet\\Services\\zelcap");
}

void ProvisionMachine(const hw::HardwareDescription& hardware) {
    provision::Options options;
    options.hardware = hardware;
    options.driverLibrary = BuiltFile("VIDCAP_DRIVER_LIBRARY", VIDCAP_BUILT_DRIVER_LIBRARY);
    options.kernelModule = BuiltFile("VIDCAP_KERNEL_MODULE", VIDCAP_BUILT_KERNEL_MODULE);
    // Each path comes from its environment variable when that is set and non-empty, else from the
    // build.
    options.installService = false;  // the driver's own setup installs it
    options.registerDriver = true;
    std::string error;
    if (!provision::ProvisionMachine(options, &error)) {
        // A read-only or full machine directory is reported in place of the library's own error
        // text.
        if (auto storage = MachineStorageProblem()) throw Failure("cannot provision the machine: " + *storage);
        throw Failure("cannot provision the machine in " + platform::MachineDirectory().string() + ": " + error);
    }
    // Runs only after the registration, since it opens the driver by the name msvideo that the
    // registration sets.
    InstallThroughDriver();
}

std::optional<HardwareProblem> CheckHardware(const hw::HardwareDescription& h) {
    struct Range {
        const char* key;
        uint64_t value, min, max;
    };
    // Held as uint64_t so that every field and bound compares without narrowing; chip 0 gives
    // "chip 0 is out of range: 1 to 65535".
    const Range ranges[] = {
        {"chip", h.chip, 1, 65535},
        {"frame_buffer_size", h.frameBufferSize, 65536, 1073741824},
        {"display_width", h.displayWidth, 320, 4096},
        {"display_height", h.displayHeight, 200, 4096},
        {"decoder", h.decoder, 0, 65535},
        {"scaler", h.scaler, 0, 65535},
    };
    // Only the first value out of range in table order is reported; later ones show up once it is
    // fixed.
    for (const auto& r : ranges)
        if (r.value < r.min || r.value > r.max)
            return HardwareProblem{r.key, std::string(r.key) + " " + std::to_string(r.value) + " is out of range: " +
                                              std::to_string(r.min) + " to " + std::to_string(r.max)};
    const uint32_t d = h.displayDepth;
    if (!platform::DisplayDepthSupported(d))
        return HardwareProblem{"display_depth",
                               "display_depth " + std::to_string(d) + " is not one the display takes: " + DepthList()};
    // The driver reads the device name into 44 bytes: 21 characters and the terminator.
    if (h.deviceName.empty() || h.deviceName.size() > 21)
        return HardwareProblem{"device_name", "device_name '" + h.deviceName + "' must have 1 to 21 characters"};
    return std::nullopt;
}

namespace {

std::string FixText() {
    return "remove " + platform::MachineDirectory().string() + " or run 'vidcap setup --force'";
}

// The line of hardware.conf that sets key, or 0.
int LineOfKey(const std::filesystem::path& file, const std::string& key) {
    // A file that cannot be opened reads as no lines, so the result is 0 and the caller omits the
    // line number.
    std::ifstream in(file);
    std::string line;
    int number = 0, found = 0;
    while (std::getline(in, line)) {
        ++number;
        const auto eq = line.find('=');
        if (eq == std::string::npos) continue;
        std::string name = line.substr(0, eq);
        // Blanks around the name are trimmed; a name of only blanks becomes empty and matches no
        // key.
        name.erase(0, name.find_first_not_of(" \t"));
        name.erase(name.find_last_not_of(" \t") + 1);
        if (name == key) found = number;  // the last one counts
    }
    return found;
}

uint32_t BigEndian(const unsigned char* p, int bytes) {
    uint32_t v = 0;
    // Most significant byte first: the bytes 0x10 0x00 give 4096.
    for (int i = 0; i < bytes; ++i) v = (v << 8) | p[i];
    return v;
}

// What is wrong with a registry hive file, if anything: its header and its size.
std::optional<std::string> HiveProblem(const std::filesystem::path& file) {
    std::error_code ec;
    if (!std::filesystem::exists(file, ec)) return std::nullopt;
    const uint64_t size = std::filesystem::file_size(file, ec);
    if (ec || size == 0) return std::nullopt;  // not yet written: a new machine
    std::ifstream in(file, std::ios::binary);
    // The SQLite database header is 100 bytes; a shorter file cannot hold one.
    unsigned char header[100] = {};
    in.read(reinterpret_cast<char*>(header), sizeof header);
    if (in.gcount() < 100) return "truncated: " + std::to_string(size) + " bytes, shorter than its header";
    // Sixteen bytes compare the text together with its terminating NUL, which is the SQLite magic
    // string.
    if (std::memcmp(header, "SQLite format 3", 16) != 0) return "damaged: its header is not that of a registry database";
    uint32_t pageSize = BigEndian(header + 16, 2);
    // The page size is a 2-byte field, so SQLite encodes 65536 as 1.
    if (pageSize == 1) pageSize = 65536;
    // A page size must be a power of two of at least 512; pageSize & (pageSize - 1) is zero only
    // for powers of two.
    if (pageSize < 512 || (pageSize & (pageSize - 1)) != 0) return "damaged: its header is not that of a registry database";
    const uint32_t pages = BigEndian(header + 28, 4);
    // The page count at offset 28 is trusted only when the change counter at 24 matches the
    // version-valid-for number at 92.
    const bool pagesValid = BigEndian(header + 24, 4) == BigEndian(header + 92, 4);
    // With 4096-byte pages, a 10000-byte file is not a whole number of pages; a header of 5 pages
    // over 16384 bytes gives "truncated: 16384 bytes of 20480".
    if (size % pageSize != 0 || (pagesValid && uint64_t(pages) * pageSize > size))
        return "truncated: " + std::to_string(size) + " bytes" +
               (pagesValid ? " of " + std::to_string(uint64_t(pages) * pageSize) : std::string());
    // A sound header over a damaged page: the store's own check reads every page.
    const std::string damage = platform::RegistryHiveDamage(file);
    // An empty answer from the store's check means no damage.
    if (!damage.empty()) return "damaged: " + damage;
    return std::nullopt;
}

}  // namespace

hw::HardwareDescription LoadCheckedHardware() {
    const std::filesystem::path file = hw::HardwareDescriptionFile();
    std::string error;
    hw::HardwareDescription d = hw::LoadHardwareDescription(file, &error);
    if (!error.empty())
        throw Failure(error + ": the machine's hardware description is damaged; fix the line, " + FixText());
    if (auto problem = CheckHardware(d)) {
        // A line of 0, when the key is missing from the file, leaves ":N" out of the message.
        const int line = LineOfKey(file, problem->key);
        throw Failure(file.string() + (line ? ":" + std::to_string(line) : std::string()) + ": " + problem->message +
                      "; fix the line, " + FixText());
    }
    return d;
}

std::vector<DamagedStore> DamagedStores() {
    std::vector<DamagedStore> damaged;
    // Both hives are checked, and each damaged one gets its own entry.
    for (const char* hive : {"HKLM.db", "HKCU.db"}) {
        const std::filesystem::path file = platform::RegistryDirectory() / hive;
        if (auto problem = HiveProblem(file)) damaged.push_back({file, "the registry hive is " + *problem});
    }
    const std::filesystem::path conf = hw::HardwareDescriptionFile();
    std::string error;
    // Only the error text matters here; the loaded description is discarded.
    hw::LoadHardwareDescription(conf, &error);
    if (!error.empty()) damaged.push_back({conf, "the hardware description is damaged (" + error + ")"});
    return damaged;
}

std::filesystem::path SetAside(const std::filesystem::path& file) {
    const std::filesystem::path aside = file.string() + ".damaged";
    std::error_code ec;
    std::filesystem::rename(file, aside, ec);
    // Only the hive's own rename must succeed; a failed rename of a journal file is not reported.
    if (ec) throw Failure(file.string() + ": cannot set the damaged file aside: " + ec.message());
    // The journal belongs to the damaged hive and must not be applied to a new one.
    for (const char* suffix : {"-wal", "-shm", "-journal"}) {
        const std::filesystem::path journal = file.string() + suffix;
        if (std::filesystem::exists(journal, ec)) std::filesystem::rename(journal, aside.string() + suffix, ec);
    }
    return aside;
}

std::optional<std::string> MachineStorageProblem() {
    const std::filesystem::path dir = platform::MachineDirectory();
    struct statvfs fs {};
    // When statvfs itself fails, no problem is reported and the caller's own error stands.
    if (statvfs(dir.c_str(), &fs) != 0) return std::nullopt;
    if (fs.f_flag & ST_RDONLY) return "the machine " + dir.string() + " is on a read-only file system";
    // f_bavail counts the blocks free to unprivileged users, so a disk kept with only reserved
    // blocks free counts as full.
    if (fs.f_bavail == 0) return "the disk that holds the machine " + dir.string() + " is full";
    // Checked after the file system, so that a read-only mount is named as such rather than as a
    // lack of user rights.
    if (access(dir.c_str(), W_OK) != 0) return "the machine " + dir.string() + " is read-only for this user";
    return std::nullopt;
}

void RemoveDriver() {
    const std::string where = " on the machine in " + platform::MachineDirectory().string();
    HDRVR driver = OpenDriver(u"msvideo", nullptr, 0);
    // An unregistered driver cannot be opened, which is taken to mean it is not installed.
    if (!driver) throw Failure("the capture driver is not installed" + where);
    const LRESULT removed = SendDriverMessage(driver, DRV_REMOVE, 0, 0);
    CloseDriver(driver, 0, 0);
    // Any answer but 1 is a failure; a missing administrator right is named first, since it is the
    // one cause the user can check directly.
    if (removed != 1) {
        if (!platform::IsAdministrator()) throw Failure("removing the capture driver needs administrator rights");
        throw Failure("the kernel driver service zelcap could not be removed" + where +
                      ": it is not a kernel driver, or it cannot stop while a capture application uses it");
    }
    HKEY key = nullptr;
    // The registration goes only after the driver has removed itself; a key that cannot be opened
    // leaves nothing to delete.
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, DRIVERS32_KEY, 0, KEY_SET_VALUE, &key) == ERROR_SUCCESS) {
        RegDeleteValueW(key, u"msvideo");
        RegCloseKey(key);
    }
}

std::string DescribeHardware(const hw::HardwareDescription& h) {
    // The mode the display runs in: a described one that does not fit its memory falls back.
    std::string display = std::to_string(h.displayWidth) + "x" + std::to_string(h.displayHeight) + "x" +
                          std::to_string(h.displayDepth);
    // When the mode does not fit in the frame buffer, the fallback mode is shown together with the
    // described one in parentheses.
    if (!platform::DisplayModeFits(h.displayWidth, h.displayHeight, h.displayDepth, h.frameBufferSize))
        display = std::to_string(platform::kFallbackDisplayWidth) + "x" + std::to_string(platform::kFallbackDisplayHeight) +
                  "x" + std::to_string(platform::kFallbackDisplayDepth) + " (" + display + " does not fit)";
    return "graphics chip " + std::to_string(h.chip) + ", frame buffer " + std::to_string(h.frameBufferSize) +
           " bytes, display " + display + ", decoder " + std::to_string(h.decoder) + ", scaler " +
           std::to_string(h.scaler) + ", " + (h.tuner ? "TV tuner" : "no TV tuner");
}

}  // namespace vidcap
