// The layouts of the video-capture interface's records and the numbers of its messages,
// as the published interface gives them for 64-bit code: one table, checked at compile
// time against whichever declarations the build uses. On Windows those are capdrv.h
// (beside this file) and the system's vfw.h; elsewhere our Win32 subset's win/vfw.h. Both
// builds compile the driver, so a field that one declaration moves, widens or drops fails
// the build that uses it. Included by win32.h after the declarations.
#pragma once
#include <cstddef>

static_assert(sizeof(void*) == 8, "the table holds the 64-bit layouts");

#define VC_RECORD_SIZE(type, size) static_assert(sizeof(type) == (size), "size of " #type)
#define VC_RECORD_FIELD(type, field, offset) \
    static_assert(offsetof(type, field) == (offset), "offset of " #type "." #field)

VC_RECORD_SIZE(VIDEOHDR, 72);
VC_RECORD_FIELD(VIDEOHDR, lpData, 0);
VC_RECORD_FIELD(VIDEOHDR, dwBufferLength, 8);
VC_RECORD_FIELD(VIDEOHDR, dwBytesUsed, 12);
VC_RECORD_FIELD(VIDEOHDR, dwTimeCaptured, 16);
VC_RECORD_FIELD(VIDEOHDR, dwUser, 24);
VC_RECORD_FIELD(VIDEOHDR, dwFlags, 32);
VC_RECORD_FIELD(VIDEOHDR, dwReserved, 40);

VC_RECORD_SIZE(VIDEO_OPEN_PARMS, 48);
VC_RECORD_FIELD(VIDEO_OPEN_PARMS, dwSize, 0);
VC_RECORD_FIELD(VIDEO_OPEN_PARMS, fccType, 4);
VC_RECORD_FIELD(VIDEO_OPEN_PARMS, fccComp, 8);
VC_RECORD_FIELD(VIDEO_OPEN_PARMS, dwVersion, 12);
VC_RECORD_FIELD(VIDEO_OPEN_PARMS, dwFlags, 16);
VC_RECORD_FIELD(VIDEO_OPEN_PARMS, dwError, 20);
VC_RECORD_FIELD(VIDEO_OPEN_PARMS, pV1Reserved, 24);
VC_RECORD_FIELD(VIDEO_OPEN_PARMS, pV2Reserved, 32);
VC_RECORD_FIELD(VIDEO_OPEN_PARMS, dnDevNode, 40);

VC_RECORD_SIZE(VIDEO_GETERRORTEXT_PARMS, 24);
VC_RECORD_FIELD(VIDEO_GETERRORTEXT_PARMS, dwError, 0);
VC_RECORD_FIELD(VIDEO_GETERRORTEXT_PARMS, lpText, 8);
VC_RECORD_FIELD(VIDEO_GETERRORTEXT_PARMS, dwLength, 16);

VC_RECORD_SIZE(VIDEO_STREAM_INIT_PARMS, 40);
VC_RECORD_FIELD(VIDEO_STREAM_INIT_PARMS, dwMicroSecPerFrame, 0);
VC_RECORD_FIELD(VIDEO_STREAM_INIT_PARMS, dwCallback, 8);
VC_RECORD_FIELD(VIDEO_STREAM_INIT_PARMS, dwCallbackInst, 16);
VC_RECORD_FIELD(VIDEO_STREAM_INIT_PARMS, dwFlags, 24);
VC_RECORD_FIELD(VIDEO_STREAM_INIT_PARMS, hVideo, 32);

VC_RECORD_SIZE(VIDEOCONFIGPARMS, 40);
VC_RECORD_FIELD(VIDEOCONFIGPARMS, lpdwReturn, 0);
VC_RECORD_FIELD(VIDEOCONFIGPARMS, lpData1, 8);
VC_RECORD_FIELD(VIDEOCONFIGPARMS, dwSize1, 16);
VC_RECORD_FIELD(VIDEOCONFIGPARMS, lpData2, 24);
VC_RECORD_FIELD(VIDEOCONFIGPARMS, dwSize2, 32);

VC_RECORD_SIZE(CHANNEL_CAPS, 36);
VC_RECORD_FIELD(CHANNEL_CAPS, dwFlags, 0);
VC_RECORD_FIELD(CHANNEL_CAPS, dwSrcRectXMod, 4);
VC_RECORD_FIELD(CHANNEL_CAPS, dwSrcRectYMod, 8);
VC_RECORD_FIELD(CHANNEL_CAPS, dwSrcRectWidthMod, 12);
VC_RECORD_FIELD(CHANNEL_CAPS, dwSrcRectHeightMod, 16);
VC_RECORD_FIELD(CHANNEL_CAPS, dwDstRectXMod, 20);
VC_RECORD_FIELD(CHANNEL_CAPS, dwDstRectYMod, 24);
VC_RECORD_FIELD(CHANNEL_CAPS, dwDstRectWidthMod, 28);
VC_RECORD_FIELD(CHANNEL_CAPS, dwDstRectHeightMod, 32);

#undef VC_RECORD_SIZE
#undef VC_RECORD_FIELD

// The messages capdrv.h declares beside the system's headers.
static_assert(DVM_START == 0x4000 && DVM_GETERRORTEXT == 0x4000 && DVM_GETVIDEOAPIVER == 0x4001 &&
                  VIDEOAPIVERSION == 4,
              "driver messages");
static_assert(DVM_DIALOG == 0x4064 && DVM_CONFIGURESTORAGE == 0x4065 && DVM_GET_CHANNEL_CAPS == 0x4066 &&
                  DVM_UPDATE == 0x4067 && DVM_FRAME == 0x40C8,
              "channel messages");
static_assert(DVM_STREAM_MSG_START == 0x412C && DVM_STREAM_MSG_END == 0x418F && DVM_STREAM_ADDBUFFER == 0x412C &&
                  DVM_STREAM_FINI == 0x412D && DVM_STREAM_GETERROR == 0x412E && DVM_STREAM_GETPOSITION == 0x412F &&
                  DVM_STREAM_INIT == 0x4130 && DVM_STREAM_PREPAREHEADER == 0x4131 && DVM_STREAM_RESET == 0x4132 &&
                  DVM_STREAM_START == 0x4133 && DVM_STREAM_STOP == 0x4134 && DVM_STREAM_UNPREPAREHEADER == 0x4135,
              "stream messages");
