// The machine vidcap captures on: provisioned with the simulated capture hardware, the
// kernel driver service "zelcap" and the capture driver on first use, or on request.
#pragma once
#include <filesystem>
#include <string>

#include "cli.h"
#include "platform/hwdesc.h"

namespace vidcap {

// The hardware options (--chip, --decoder, --scaler, --tuner, --fb-size, --display).
bool HasHardwareOptions(const ParsedArgs& args);
// The description with the options given applied to it.
hw::HardwareDescription ApplyHardwareOptions(hw::HardwareDescription description, const ParsedArgs& args);

// The machine has a hardware description, the kernel driver service and the driver's
// registration.
bool MachineProvisioned();

// Provisions the machine with the built driver library and kernel module (or those that
// VIDCAP_DRIVER_LIBRARY and VIDCAP_KERNEL_MODULE name). Throws Failure.
void ProvisionMachine(const hw::HardwareDescription& hardware);

// Removes the capture driver as the platform's users do: the driver's own removal
// (DRV_REMOVE stops the kernel driver and deletes its service with its settings), then
// the driver's registration. The files stay. Throws Failure saying why it failed.
void RemoveDriver();

std::string DescribeHardware(const hw::HardwareDescription& hardware);

}  // namespace vidcap
