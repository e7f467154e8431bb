// Kernel driver modules loaded in this process, for machine start-up and the
// service control manager.
//
// A kernel driver service is a registry key HKLM\SYSTEM\CurrentControlSet\Services\<name>
// with "Type" 1 (SERVICE_KERNEL_DRIVER) and an "ImagePath" naming its module. Loading
// the driver dlopens the module and runs its DriverEntry; unloading runs its
// DriverUnload, deletes the devices it left and closes the module.
#pragma once
#include <filesystem>
#include <string>
#include <string_view>

#include "win/ddk.h"

namespace platform {

// Loads and starts the service's kernel driver. Answers ERROR_SUCCESS or:
//   ERROR_SERVICE_ALREADY_RUNNING   the driver is loaded already
//   ERROR_SERVICE_DOES_NOT_EXIST    no such service key
//   ERROR_SERVICE_DISABLED          "Start" is 4 (SERVICE_DISABLED)
//   ERROR_NOT_SUPPORTED             "Type" is not a kernel driver
//   ERROR_FILE_NOT_FOUND            the module named by "ImagePath" is missing
//   ERROR_BAD_FORMAT                the module cannot be loaded (*detail: the loader's message)
//   ERROR_PROC_NOT_FOUND            the module has no DriverEntry
//   the Win32 form of DriverEntry's status when that fails (all it created is undone)
DWORD LoadKernelDriver(std::u16string_view serviceName, std::string* detail = nullptr);

// Stops and unloads the service's kernel driver. Answers ERROR_SUCCESS or:
//   ERROR_SERVICE_NOT_ACTIVE           the driver is not loaded
//   ERROR_INVALID_SERVICE_CONTROL      the driver has no DriverUnload (it cannot be stopped)
//   ERROR_SERVICE_CANNOT_ACCEPT_CTRL   a file on one of its devices is still open or has
//                                      requests pending (the driver stays loaded)
DWORD UnloadKernelDriver(std::u16string_view serviceName);

bool IsKernelDriverLoaded(std::u16string_view serviceName);

// The file an "ImagePath" names: "System32\drivers\x.SYS" and "\SystemRoot\System32\..."
// (also "%SystemRoot%\...") are relative to the machine directory, matched without regard
// to case; a path starting with '/' is taken as it is.
std::filesystem::path ResolveImagePath(std::u16string_view imagePath);

// ---- what the module loader needs of the I/O manager (iomanager.cpp) ----
namespace io {
// True while any file object opened on a device of the driver still exists.
bool DriverHasOpenFiles(const DRIVER_OBJECT* driver);
// Deletes every device the driver still has.
void DeleteDriverDevices(const DRIVER_OBJECT* driver);
}  // namespace io

}  // namespace platform
