// Fresh machines for tests, benchmarks and tools.
#pragma once
#include <filesystem>
#include <string>

#include <cstdint>
#include <vector>

#include "display/hwdesc.h"
#include "win/windows.h"
#include "zelcap/zelcap_control.h"

namespace vctest {

// Creates a fresh, empty machine directory under the system's temporary directory and
// points VIDCAP_MACHINE at it. Must run before the process's first platform call.
std::filesystem::path CreateFreshMachine();
// Removes a machine directory made by CreateFreshMachine (unless VIDCAP_KEEP_MACHINE is set).
void RemoveMachine(const std::filesystem::path& dir);

struct ProvisionOptions {
    hw::HardwareDescription hardware;
    bool installKernelDriver = true;  // the zelcap service, started at machine start-up
    bool registerDriver = true;       // the capture driver library as "msvideo"
};

// Provisions the current machine: hardware description, kernel driver service and
// driver registration. Call before anything opens the device or the driver.
void ProvisionTestMachine(const ProvisionOptions& options = {});

// The built driver library and kernel driver module.
std::filesystem::path DriverLibraryPath();
std::filesystem::path KernelDriverModulePath();  // empty when not built

// The simulated capture unit's test control (boots the machine); null without the kernel driver.
const ZELCAP_TEST_CONTROL* KernelControl();

// The kernel driver's request log, oldest first.
struct LoggedRequest {
    uint32_t code;
    std::vector<uint8_t> input;
};
std::vector<LoggedRequest> KernelLog();
std::vector<uint32_t> KernelLogCodes();
// The log as short request names ("INIT", "START", "ADD_BUFFER" ...), for comparing sequences.
std::string KernelRequestName(uint32_t code);
std::vector<std::string> KernelLogNames();

// Opens a capture channel through the multimedia layer (driver "msvideo", a "vcap" open
// record with the given flags). Answers null when the open fails; *error gets the
// record's error field either way.
HDRVR OpenChannel(DWORD flags, DWORD* error = nullptr);

// Steps that a test runs in other processes on its own machine. A role is a function
// registered by name (a namespace-scope ChildRole); StartChild starts the test program
// again as a child that runs only that role, with the given argument, on the calling
// process's machine, and WaitChild answers the role's result (its exit code, -1 when
// the child did not end normally).
using ChildRoleFunction = int (*)(const std::string& argument);
struct ChildRole {
    ChildRole(const char* name, ChildRoleFunction function);
};
int StartChild(const std::string& role, const std::string& argument = {}, bool standardUser = false);
int WaitChild(int pid);
// In test_main: runs the role this process was started for, if any (answers true and
// sets *exitCode).
bool RunChildRole(int* exitCode);

}  // namespace vctest
