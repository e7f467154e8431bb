// Version information of a module file: the RT_VERSION resource (name 1) read from the
// file itself, without loading it.
#pragma once
#include "wintypes.h"

#define VS_VERSION_INFO 1
#define VS_FFI_SIGNATURE 0xFEEF04BDu
#define VS_FFI_STRUCVERSION 0x00010000u
#define VS_FFI_FILEFLAGSMASK 0x0000003Fu

#define VS_FF_DEBUG 0x01u
#define VS_FF_PRERELEASE 0x02u
#define VS_FF_PATCHED 0x04u
#define VS_FF_PRIVATEBUILD 0x08u
#define VS_FF_INFOINFERRED 0x10u
#define VS_FF_SPECIALBUILD 0x20u

#define VOS_UNKNOWN 0x00000000u
#define VOS_DOS 0x00010000u
#define VOS_NT 0x00040000u
#define VOS__WINDOWS16 0x00000001u
#define VOS__WINDOWS32 0x00000004u
#define VOS_DOS_WINDOWS16 0x00010001u
#define VOS_DOS_WINDOWS32 0x00010004u
#define VOS_NT_WINDOWS32 0x00040004u

#define VFT_UNKNOWN 0u
#define VFT_APP 1u
#define VFT_DLL 2u
#define VFT_DRV 3u
#define VFT2_DRV_INSTALLABLE 8u

// The fixed part, the value of the root block "\".
typedef struct tagVS_FIXEDFILEINFO {
    DWORD dwSignature;  // VS_FFI_SIGNATURE
    DWORD dwStrucVersion;
    DWORD dwFileVersionMS;  // HIWORD.LOWORD of the first two numbers
    DWORD dwFileVersionLS;  // and of the last two
    DWORD dwProductVersionMS;
    DWORD dwProductVersionLS;
    DWORD dwFileFlagsMask;
    DWORD dwFileFlags;
    DWORD dwFileOS;
    DWORD dwFileType;
    DWORD dwFileSubtype;
    DWORD dwFileDateMS;
    DWORD dwFileDateLS;
} VS_FIXEDFILEINFO;

// The size of the file's version information in bytes (*lpdwHandle, when given, is set
// to 0), or 0 with the last error: ERROR_FILE_NOT_FOUND (no such file), ERROR_BAD_FORMAT
// (not a module file, or its resources are malformed), ERROR_RESOURCE_DATA_NOT_FOUND (the
// file has no resources), ERROR_RESOURCE_TYPE_NOT_FOUND (resources, but no version
// information), ERROR_RESOURCE_NAME_NOT_FOUND (version information of another name).
PLATFORM_API DWORD GetFileVersionInfoSizeW(LPCWSTR lptstrFilename, LPDWORD lpdwHandle);
// Copies the version information into lpData, truncated to dwLen bytes (the copy's
// own length then says so, so that VerQueryValueW stays inside the buffer). dwHandle is
// ignored. FALSE with the errors above, or ERROR_INSUFFICIENT_BUFFER when dwLen cannot
// hold even the block's header.
PLATFORM_API BOOL GetFileVersionInfoW(LPCWSTR lptstrFilename, DWORD dwHandle, DWORD dwLen, LPVOID lpData);
// Finds a value in a copy made by GetFileVersionInfoW: "\" the VS_FIXEDFILEINFO (*puLen
// its size in bytes), "\StringFileInfo\<language and code page>\<name>" a string (*puLen
// its length in characters with the terminating null), "\VarFileInfo\Translation" the
// array of language and code-page words (*puLen its size in bytes). Names match without
// regard to case. FALSE (with *puLen 0) when the name is not there or the block is
// malformed; the answer points into pBlock.
PLATFORM_API BOOL VerQueryValueW(LPCVOID pBlock, LPCWSTR lpSubBlock, LPVOID* lplpBuffer, PUINT puLen);
