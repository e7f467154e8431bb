// Kernel side of the I/O manager: what a kernel driver module sees.
//
// A kernel driver module is a shared object in the machine's drivers directory
// (system32/drivers). The service control manager loads it and calls its
//   extern "C" NTSTATUS DriverEntry(DRIVER_OBJECT* driver, LPCWSTR registryPath);
// where registryPath is the service key ("SYSTEM\CurrentControlSet\Services\<name>",
// under HKEY_LOCAL_MACHINE). The entry fills the dispatch table and creates its
// devices; CreateFileW(L"\\\\.\\<name>") then opens a device by its name.
//
// Requests are buffered: the I/O manager copies the caller's input into
// SystemBuffer (max(input, output) bytes), the driver writes its output there,
// and the I/O manager copies IoStatus.Information bytes back to the caller's
// output buffer when the request completes. A dispatch routine either completes
// the request before it returns (IoCompleteRequest, then return the status) or
// marks it pending (IoMarkIrpPending), returns STATUS_PENDING and completes it
// later from any thread.
//
// Handles and files: every CreateFileW makes one FILE_OBJECT. Closing the handle
// sends IRP_MJ_CLEANUP, in which the driver completes or cancels the requests it
// still holds for that file, and then IRP_MJ_CLOSE. A request that is still
// pending after the close keeps its file object (and the caller's request state)
// alive until the driver completes it.
//
// Unloading: a driver is stopped only while no file object on its devices is
// left (no open handle, no pending request). Its DriverUnload runs, the devices
// it left are deleted and the module is closed, so DriverUnload must end the
// driver's own threads. A driver without DriverUnload cannot be stopped.
//
// Locking: the I/O manager holds none of its locks while it calls a dispatch,
// cancel or unload routine, so these may call back into the I/O manager.
#pragma once
#include "wintypes.h"
#include "winerror.h"

#define IRP_MJ_CREATE 0x00
#define IRP_MJ_CLOSE 0x02
#define IRP_MJ_DEVICE_CONTROL 0x0e
#define IRP_MJ_CLEANUP 0x12
#define IRP_MJ_MAXIMUM_FUNCTION 0x1b

#define IO_NO_INCREMENT 0

struct DRIVER_OBJECT;
struct DEVICE_OBJECT;

// One per open handle.
typedef struct FILE_OBJECT {
    DEVICE_OBJECT* DeviceObject;  // the device the handle opened
    PVOID FsContext;              // the driver's own use for this open handle
    ACCESS_MASK DesiredAccess;    // as given to CreateFileW
    ULONG ShareAccess;            // FILE_SHARE_* as given to CreateFileW
    ULONG Flags;                  // CreateFileW's flags and attributes (FILE_FLAG_OVERLAPPED ...)
} FILE_OBJECT, *PFILE_OBJECT;

typedef struct _IO_STATUS_BLOCK {
    NTSTATUS Status;
    ULONG_PTR Information;
} IO_STATUS_BLOCK, *PIO_STATUS_BLOCK;

typedef struct IRP {
    UCHAR MajorFunction;
    ULONG IoControlCode;       // IRP_MJ_DEVICE_CONTROL
    PVOID SystemBuffer;        // buffered input/output
    ULONG InputBufferLength;
    ULONG OutputBufferLength;
    IO_STATUS_BLOCK IoStatus;  // set by the driver before IoCompleteRequest
    FILE_OBJECT* FileObject;   // the open handle the request came through
    PVOID DriverContext[4];    // the driver's own use while it owns the request
    PVOID PlatformPrivate;     // the I/O manager's; drivers do not touch it
} IRP, *PIRP;

typedef NTSTATUS (*PDRIVER_DISPATCH)(DEVICE_OBJECT* device, IRP* irp);
// Called by CancelIo for a pending request that has one; it takes the request off
// the driver's queues and completes it with STATUS_CANCELLED.
typedef void (*PDRIVER_CANCEL)(DEVICE_OBJECT* device, IRP* irp);
typedef void (*PDRIVER_UNLOAD)(DRIVER_OBJECT* driver);

typedef struct DRIVER_OBJECT {
    PDRIVER_DISPATCH MajorFunction[IRP_MJ_MAXIMUM_FUNCTION + 1];
    PDRIVER_UNLOAD DriverUnload;
    PVOID DriverExtension;  // the driver's own use
    LPCWSTR ServiceName;
} DRIVER_OBJECT, *PDRIVER_OBJECT;

typedef struct DEVICE_OBJECT {
    DRIVER_OBJECT* DriverObject;
    PVOID DeviceExtension;  // zero-filled, DeviceExtensionSize bytes
    LPCWSTR Name;
} DEVICE_OBJECT, *PDEVICE_OBJECT;

typedef NTSTATUS (*PDRIVER_ENTRY)(DRIVER_OBJECT* driver, LPCWSTR registryPath);

// Creates a device that CreateFileW opens as "\\.\<name>". Fails with
// STATUS_OBJECT_NAME_COLLISION when the name is taken.
PLATFORM_API NTSTATUS IoCreateDevice(DRIVER_OBJECT* driver, ULONG deviceExtensionSize, LPCWSTR name,
                                     DEVICE_OBJECT** device);
PLATFORM_API void IoDeleteDevice(DEVICE_OBJECT* device);
PLATFORM_API void IoMarkIrpPending(IRP* irp);
// Sets the routine that cancels a pending request and answers the previous one.
// A driver clears it (null) before it completes the request itself; when that
// answers null, CancelIo has already taken the routine and the routine completes
// the request, so the driver must leave it alone.
PLATFORM_API PDRIVER_CANCEL IoSetCancelRoutine(IRP* irp, PDRIVER_CANCEL cancelRoutine);
// Completes a request: copies the output back (IoStatus.Information bytes, at most
// the caller's output size; nothing for an error status), fills the caller's
// OVERLAPPED and sets its event last. Any thread may call it; the driver must not
// touch the IRP after. A dispatch routine that returns a status other than
// STATUS_PENDING without having completed the request has it completed with that status.
PLATFORM_API void IoCompleteRequest(IRP* irp, int priorityBoost);
// The Win32 error that a status becomes for the caller.
PLATFORM_API DWORD RtlNtStatusToDosError(NTSTATUS status);
