// Provisioning of a machine (the current process's machine directory) with the
// simulated capture hardware and the capture driver: what an installer and the
// machine's administrator would have done on the original platform.
#pragma once
#include <cstdint>
#include <filesystem>
#include <string>

#include "display/hwdesc.h"

namespace provision {

struct Options {
    hw::HardwareDescription hardware;
    std::filesystem::path kernelModule;   // the built kernel driver module (zelcap.SYS); empty: not installed
    std::filesystem::path driverLibrary;  // the built capture driver library (zelvcap.so); empty: not installed
    bool installService = true;           // the "zelcap" kernel driver service records
    bool registerDriver = true;           // "msvideo" = "zelvcap.so" for the multimedia layer
    uint32_t startType = 2;               // the service's "Start" (2: automatic, at machine start-up)
};

// Writes <machine>/hardware.conf, links (or copies) the kernel module to
// system32/drivers/zelcap.SYS and the driver library to system32/zelvcap.so,
// writes the service records and the driver's registration. Running it again
// with other options brings the machine to the new state. Registry writes are
// made with administrator rights whatever the process's user kind. Answers false
// with a message in *error (when given) on the first step that fails.
bool ProvisionMachine(const Options& options, std::string* error);

}  // namespace provision
