// The machine vidcap captures on: provisioned with the simulated capture hardware, the
// kernel driver service "zelcap" and the capture driver on first use, or on request.
#pragma once
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "cli.h"
#include "display/hwdesc.h"

namespace vidcap {

// The hardware options (--chip, --decoder, --scaler, --tuner, --fb-size, --display).
bool HasHardwareOptions(const ParsedArgs& args);
// The description with the options given applied to it.
hw::HardwareDescription ApplyHardwareOptions(hw::HardwareDescription description, const ParsedArgs& args);

// The machine has a hardware description, the kernel driver service and the driver's
// registration.
bool MachineProvisioned();

// Provisions the machine with the built driver library and kernel module (or those that
// VIDCAP_DRIVER_LIBRARY and VIDCAP_KERNEL_MODULE name): the files into the system root,
// the driver's registration, then the driver's own setup (DRV_CONFIGURE, its dialog
// answered with OK), which installs and starts the kernel driver service. Throws Failure.
void ProvisionMachine(const hw::HardwareDescription& hardware);

// Removes the capture driver as the platform's users do: the driver's own removal
// (DRV_REMOVE stops the kernel driver and deletes its service with its settings), then
// the driver's registration. The files stay. Throws Failure saying why it failed.
void RemoveDriver();

std::string DescribeHardware(const hw::HardwareDescription& hardware);

// What is out of range in a description ("chip 0 is out of range: 1 to 65535"), with
// the key of hardware.conf it concerns; nothing when all is well.
struct HardwareProblem {
    std::string key;      // "chip", "frame_buffer_size", ...
    std::string message;
};
std::optional<HardwareProblem> CheckHardware(const hw::HardwareDescription& hardware);

// The machine's hardware description, checked: a malformed line or a value out of range
// is a Failure naming the file, the line and the fix.
hw::HardwareDescription LoadCheckedHardware();

// The machine's stored state (the registry hives and the hardware description) that is
// damaged: each entry names the file and what is wrong with it. The platform has not
// opened them yet when this runs.
struct DamagedStore {
    std::filesystem::path file;
    std::string what;
};
std::vector<DamagedStore> DamagedStores();
// Keeps a damaged store as FILE.damaged (with its journal files), so that a new one can
// be made; answers the new name.
std::filesystem::path SetAside(const std::filesystem::path& file);

// Why the machine's directory takes no writes, when it does not: read-only or full.
std::optional<std::string> MachineStorageProblem();

}  // namespace vidcap
