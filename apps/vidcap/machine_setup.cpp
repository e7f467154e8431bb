#include "machine_setup.h"

#include <cstdlib>

#include "platform/machine.h"
#include "provision/provision.h"
#include "settings.h"
#include "win/windows.h"

namespace vidcap {

namespace {

std::filesystem::path BuiltFile(const char* variable, const char* built) {
    if (const char* path = std::getenv(variable); path && *path) return path;
    return built;
}

uint32_t HardwareNumber(const ParsedArgs& args, const char* name, uint32_t current) {
    auto value = args.GetUnsigned(name, 0, UINT32_MAX);
    return value ? static_cast<uint32_t>(*value) : current;
}

}  // namespace

bool HasHardwareOptions(const ParsedArgs& args) {
    for (const char* name : {"chip", "decoder", "scaler", "tuner", "fb-size", "display"})
        if (args.Has(name)) return true;
    return false;
}

hw::HardwareDescription ApplyHardwareOptions(hw::HardwareDescription d, const ParsedArgs& args) {
    d.chip = HardwareNumber(args, "chip", d.chip);
    d.decoder = HardwareNumber(args, "decoder", d.decoder);
    d.scaler = HardwareNumber(args, "scaler", d.scaler);
    d.frameBufferSize = HardwareNumber(args, "fb-size", d.frameBufferSize);
    if (auto tuner = args.Get("tuner")) {
        if (*tuner == "yes") d.tuner = true;
        else if (*tuner == "no") d.tuner = false;
        else throw UsageError("--tuner " + *tuner + ": expected yes or no");
    }
    if (auto display = args.Get("display")) {
        // WIDTHxHEIGHTxDEPTH
        const auto last = display->find_last_of("xX");
        auto size = last == std::string::npos ? std::nullopt : ParseSize(display->substr(0, last));
        auto depth = last == std::string::npos ? std::nullopt : ParseUnsigned(display->substr(last + 1));
        if (!size || !depth || (*depth != 8 && *depth != 15 && *depth != 16 && *depth != 24 && *depth != 32))
            throw UsageError("--display " + *display + ": expected WIDTHxHEIGHTxDEPTH, such as 1024x768x16 "
                             "(depth 8, 15, 16, 24 or 32)");
        d.displayWidth = size->first;
        d.displayHeight = size->second;
        d.displayDepth = static_cast<uint32_t>(*depth);
    }
    return d;
}

bool MachineProvisioned() {
    std::error_code ec;
    if (!std::filesystem::exists(hw::HardwareDescriptionFile(), ec)) return false;
    HKEY key = nullptr;
    char16_t value[MAX_PATH] = {};
    DWORD type = 0, size = sizeof(value) - sizeof(char16_t);
    bool registered = false;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, DRIVERS32_KEY, 0, KEY_QUERY_VALUE, &key) == ERROR_SUCCESS) {
        registered = RegQueryValueExW(key, u"msvideo", nullptr, &type, reinterpret_cast<BYTE*>(value), &size) ==
                     ERROR_SUCCESS;
        RegCloseKey(key);
    }
    RegistryKey service;
    return registered && service.Open(HKEY_LOCAL_MACHINE, u"SYSTEM\\CurrentControlSet\\Services\\zelcap");
}

void ProvisionMachine(const hw::HardwareDescription& hardware) {
    provision::Options options;
    options.hardware = hardware;
    options.driverLibrary = BuiltFile("VIDCAP_DRIVER_LIBRARY", VIDCAP_BUILT_DRIVER_LIBRARY);
    options.kernelModule = BuiltFile("VIDCAP_KERNEL_MODULE", VIDCAP_BUILT_KERNEL_MODULE);
    options.installService = true;
    options.registerDriver = true;
    options.startType = SERVICE_AUTO_START;
    std::string error;
    if (!provision::ProvisionMachine(options, &error))
        throw Failure("cannot provision the machine in " + platform::MachineDirectory().string() + ": " + error);
}

void RemoveDriver() {
    const std::string where = " on the machine in " + platform::MachineDirectory().string();
    HDRVR driver = OpenDriver(u"msvideo", nullptr, 0);
    if (!driver) throw Failure("the capture driver is not installed" + where);
    const LRESULT removed = SendDriverMessage(driver, DRV_REMOVE, 0, 0);
    CloseDriver(driver, 0, 0);
    if (removed != 1) {
        if (!platform::IsAdministrator()) throw Failure("removing the capture driver needs administrator rights");
        throw Failure("the kernel driver service zelcap could not be removed" + where +
                      ": it is not a kernel driver, or it cannot stop while a capture application uses it");
    }
    HKEY key = nullptr;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, DRIVERS32_KEY, 0, KEY_SET_VALUE, &key) == ERROR_SUCCESS) {
        RegDeleteValueW(key, u"msvideo");
        RegCloseKey(key);
    }
}

std::string DescribeHardware(const hw::HardwareDescription& h) {
    return "graphics chip " + std::to_string(h.chip) + ", frame buffer " + std::to_string(h.frameBufferSize) +
           " bytes, display " + std::to_string(h.displayWidth) + "x" + std::to_string(h.displayHeight) + "x" +
           std::to_string(h.displayDepth) + ", decoder " + std::to_string(h.decoder) + ", scaler " +
           std::to_string(h.scaler) + ", " + (h.tuner ? "TV tuner" : "no TV tuner");
}

}  // namespace vidcap
