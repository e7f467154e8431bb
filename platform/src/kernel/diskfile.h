// Files of the host's file system, for CreateFileW, ReadFile, WriteFile and
// GetOverlappedResult (see winbase.h). The I/O manager hands every path that names
// no device here.
#pragma once
#include <string_view>

#include "win/winbase.h"

namespace platform::diskfile {

HANDLE Open(std::u16string_view path, DWORD access, DWORD share, DWORD disposition, DWORD flags);
bool IsDiskFile(HANDLE handle);
BOOL GetOverlappedResult(HANDLE file, LPOVERLAPPED overlapped, LPDWORD bytes, BOOL wait);

}  // namespace platform::diskfile
