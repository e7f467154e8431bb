// A tiny kernel driver module for the I/O manager's tests. Its device is named by
// "DeviceName" in the service's Parameters key, "Echo" when that is missing.
#pragma once
#include "win/winbase.h"

#define ECHO_CTL(function) CTL_CODE(0x22, function, METHOD_BUFFERED, FILE_ANY_ACCESS)
// Inverts the input bytes in place, fills the rest of the output with 0xEE and
// claims 100 bytes more than the output holds.
#define IOCTL_ECHO_TRANSFORM ECHO_CTL(1)
// Input: EchoStatusRequest. Fills the output with 0xAB and ends with the status.
#define IOCTL_ECHO_STATUS ECHO_CTL(2)
// Held pending (cancellable) until EchoCompleteHeld or the file's cleanup.
#define IOCTL_ECHO_HOLD ECHO_CTL(3)
// Pended and completed by the driver's own thread: the output filled with the
// first input byte.
#define IOCTL_ECHO_ASYNC ECHO_CTL(4)
// Needs write access to the handle.
#define IOCTL_ECHO_WRITE_ACCESS CTL_CODE(0x22, 5, METHOD_BUFFERED, FILE_WRITE_ACCESS)

struct EchoStatusRequest {
    NTSTATUS status;
    DWORD leaveIncomplete;  // non-zero: return the status without completing the request
};

// What the driver last saw of a request, and counts of what it was sent.
struct EchoRecord {
    const void* systemBuffer;
    ULONG inputLength;
    ULONG outputLength;
    long creates, cleanups, closes;
    NTSTATUS secondDeviceStatus;  // DriverEntry's attempt to create its device again, in capitals
};

// Exports, reached through platform::KernelModuleSymbol(u"Echo", name).
extern "C" {
typedef void (*EchoReadRecordFn)(EchoRecord* record);
typedef BOOL (*EchoCompleteHeldFn)(BYTE fill);  // completes the oldest held request
typedef ULONG (*EchoHeldCountFn)(void);
}
// The driver's CREATE fails with STATUS_ACCESS_DENIED for handles asking GENERIC_EXECUTE.
// DriverUnload counts itself in the DWORD "Unloads" of the service's Parameters key.
