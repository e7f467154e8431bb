// Video-capture driver interface: video-device messages, their records and errors.
#pragma once
#include "mmsystem.h"
#include "wingdi.h"

// Error numbers answered by a capture driver.
#define DV_ERR_OK 0
#define DV_ERR_BASE 1
#define DV_ERR_NONSPECIFIC (DV_ERR_BASE)
#define DV_ERR_BADFORMAT (DV_ERR_BASE + 1)
#define DV_ERR_STILLPLAYING (DV_ERR_BASE + 2)
#define DV_ERR_UNPREPARED (DV_ERR_BASE + 3)
#define DV_ERR_SYNC (DV_ERR_BASE + 4)
#define DV_ERR_TOOMANYCHANNELS (DV_ERR_BASE + 5)
#define DV_ERR_NOTDETECTED (DV_ERR_BASE + 6)
#define DV_ERR_BADINSTALL (DV_ERR_BASE + 7)
#define DV_ERR_CREATEPALETTE (DV_ERR_BASE + 8)
#define DV_ERR_SIZEFIELD (DV_ERR_BASE + 9)
#define DV_ERR_PARAM1 (DV_ERR_BASE + 10)
// Driver error codes count up from DV_ERR_BASE, so each code is its offset plus one. For example,
// DV_ERR_NOTSUPPORTED is 1 + 16 = 17. DV_ERR_OK (0) lies below this range and is the success
// value.
#define DV_ERR_PARAM2 (DV_ERR_BASE + 11)
#define DV_ERR_CONFIG1 (DV_ERR_BASE + 12)
#define DV_ERR_CONFIG2 (DV_ERR_BASE + 13)
#define DV_ERR_FLAGS (DV_ERR_BASE + 14)
#define DV_ERR_13 (DV_ERR_BASE + 15)
#define DV_ERR_NOTSUPPORTED (DV_ERR_BASE + 16)
#define DV_ERR_NOMEM (DV_ERR_BASE + 17)
#define DV_ERR_ALLOCATED (DV_ERR_BASE + 18)
#define DV_ERR_BADDEVICEID (DV_ERR_BASE + 19)
#define DV_ERR_INVALHANDLE (DV_ERR_BASE + 20)
#define DV_ERR_BADERRNUM (DV_ERR_BASE + 21)
#define DV_ERR_NO_BUFFERS (DV_ERR_BASE + 22)
#define DV_ERR_MEM_CONFLICT (DV_ERR_BASE + 23)
#define DV_ERR_IO_CONFLICT (DV_ERR_BASE + 24)
#define DV_ERR_DMA_CONFLICT (DV_ERR_BASE + 25)
#define DV_ERR_INT_CONFLICT (DV_ERR_BASE + 26)
#define DV_ERR_PROTECT_ONLY (DV_ERR_BASE + 27)
// DV_ERR_LASTERROR has the same value as the highest code, DV_ERR_PROTECT_ONLY (1 + 27 = 28). A
// code is a defined driver error when it lies between DV_ERR_BASE and DV_ERR_LASTERROR inclusive.
#define DV_ERR_LASTERROR (DV_ERR_BASE + 27)

// Video-device messages.
#define DVM_START DRV_USER
// These message numbers are offsets from DVM_START, which takes the value of DRV_USER from the
// included mmsystem.h.
#define DVM_GETERRORTEXT (DVM_START + 0)
#define DVM_GETVIDEOAPIVER (DVM_START + 1)
#define VIDEOAPIVERSION 4

// Configure messages have a fixed numeric range of their own, 0x1000 through 0x1FFF, and are not
// offset from DVM_START. The five defined here take 0x1001 to 0x1005; for example, DVM_FORMAT is
// 0x1002.
#define DVM_CONFIGURE_START 0x1000u
#define DVM_CONFIGURE_END 0x1FFFu
#define DVM_PALETTE (DVM_CONFIGURE_START + 1)
#define DVM_FORMAT (DVM_CONFIGURE_START + 2)
#define DVM_PALETTERGB555 (DVM_CONFIGURE_START + 3)
#define DVM_SRC_RECT (DVM_CONFIGURE_START + 4)
#define DVM_DST_RECT (DVM_CONFIGURE_START + 5)

// The dialog, storage, capability and update messages sit at DVM_START + 100 to 103, and DVM_FRAME
// sits at DVM_START + 200.
#define DVM_DIALOG (DVM_START + 100)
#define DVM_CONFIGURESTORAGE (DVM_START + 101)
#define DVM_GET_CHANNEL_CAPS (DVM_START + 102)
#define DVM_UPDATE (DVM_START + 103)
#define DVM_FRAME (DVM_START + 200)

// Every stream message falls between DVM_STREAM_MSG_START and DVM_STREAM_MSG_END (DVM_START + 300
// to 399), so a single range test can route a message to stream handling. The ten defined here
// take +300 to +309.
#define DVM_STREAM_MSG_START (DVM_START + 300)
#define DVM_STREAM_MSG_END (DVM_START + 399)
#define DVM_STREAM_ADDBUFFER (DVM_START + 300)
#define DVM_STREAM_FINI (DVM_START + 301)
#define DVM_STREAM_GETERROR (DVM_START + 302)
#define DVM_STREAM_GETPOSITION (DVM_START + 303)
#define DVM_STREAM_INIT (DVM_START + 304)
#define DVM_STREAM_PREPAREHEADER (DVM_START + 305)
#define DVM_STREAM_RESET (DVM_START + 306)
#define DVM_STREAM_START (DVM_START + 307)
#define DVM_STREAM_STOP (DVM_START + 308)
#define DVM_STREAM_UNPREPAREHEADER (DVM_START + 309)

// Channels (open flags) and dialog flags.
#define VIDEO_EXTERNALIN 0x0001u
// Each channel value is a single distinct bit, so values can be ORed together. VIDEO_DLG_QUERY
// (0x0010) lies above all four channel bits and does not collide with them.
#define VIDEO_EXTERNALOUT 0x0002u
#define VIDEO_IN 0x0004u
#define VIDEO_OUT 0x0008u
#define VIDEO_DLG_QUERY 0x0010u

// Configure flags.
#define VIDEO_CONFIGURE_QUERYSIZE 0x0001u
// The selectors QUERYSIZE, CURRENT, NOMINAL, MIN and MAX use the low byte, and the operations SET,
// GET and QUERY use the high bits. One DWORD can therefore carry an operation plus a selector; for
// example, VIDEO_CONFIGURE_GET | VIDEO_CONFIGURE_CURRENT is 0x2010.
#define VIDEO_CONFIGURE_CURRENT 0x0010u
#define VIDEO_CONFIGURE_NOMINAL 0x0020u
#define VIDEO_CONFIGURE_MIN 0x0040u
#define VIDEO_CONFIGURE_MAX 0x0080u
#define VIDEO_CONFIGURE_SET 0x1000u
#define VIDEO_CONFIGURE_GET 0x2000u
#define VIDEO_CONFIGURE_QUERY 0x8000u

// Channel capability flags.
#define VCAPS_OVERLAY 0x00000001u
// These capability values are distinct single bits, so several can be set at once and each is
// tested with &.
#define VCAPS_SRC_CAN_CLIP 0x00000002u
#define VCAPS_DST_CAN_CLIP 0x00000004u
#define VCAPS_CAN_SCALE 0x00000008u

// Video header flags.
#define VHDR_DONE 0x00000001u
// Header flags are single bits and combine freely; for example, VHDR_PREPARED | VHDR_INQUEUE is
// 0x6.
#define VHDR_PREPARED 0x00000002u
#define VHDR_INQUEUE 0x00000004u
#define VHDR_KEYFRAME 0x00000008u

// dwUser and the four dwReserved slots are DWORD_PTR, which is pointer-sized. The record's size
// and layout therefore differ between 32-bit and 64-bit builds.
typedef struct videohdr_tag {
    LPBYTE lpData;
    DWORD dwBufferLength;
    DWORD dwBytesUsed;
    DWORD dwTimeCaptured;
    DWORD_PTR dwUser;
    DWORD dwFlags;
    DWORD_PTR dwReserved[4];
} VIDEOHDR, *PVIDEOHDR, *LPVIDEOHDR;

// The two reserved members are LPVOID, so this record's size also follows the pointer size.
typedef struct tag_video_open_parms {
    DWORD dwSize;
    FOURCC fccType;
    FOURCC fccComp;
    DWORD dwVersion;
    DWORD dwFlags;
    DWORD dwError;
    LPVOID pV1Reserved;
    LPVOID pV2Reserved;
    DWORD dnDevNode;
} VIDEO_OPEN_PARMS, *LPVIDEO_OPEN_PARMS;

// lpText is LPWSTR, meaning char16_t text in this subset, as wintypes.h defines it.
typedef struct tag_video_geterrortext_parms {
    DWORD dwError;
    LPWSTR lpText;
    DWORD dwLength;
} VIDEO_GETERRORTEXT_PARMS, *LPVIDEO_GETERRORTEXT_PARMS;

// hVideo is held as a plain DWORD_PTR rather than the HVIDEO handle type, so storing a handle here
// takes a cast.
typedef struct tag_video_stream_init_parms {
    DWORD dwMicroSecPerFrame;
    DWORD_PTR dwCallback;
    DWORD_PTR dwCallbackInst;
    DWORD dwFlags;
    DWORD_PTR hVideo;
} VIDEO_STREAM_INIT_PARMS, *LPVIDEO_STREAM_INIT_PARMS;

// The record carries two separate pointer-and-size pairs, each sized in its own field.
typedef struct tag_video_configure_parms {
    LPDWORD lpdwReturn;
    LPVOID lpData1;
    DWORD dwSize1;
    LPVOID lpData2;
    DWORD dwSize2;
} VIDEOCONFIGPARMS, *LPVIDEOCONFIGPARMS;

typedef struct channel_caps_tag {
    DWORD dwFlags;
    DWORD dwSrcRectXMod;
    DWORD dwSrcRectYMod;
    DWORD dwSrcRectWidthMod;
    DWORD dwSrcRectHeightMod;
    DWORD dwDstRectXMod;
    DWORD dwDstRectYMod;
    DWORD dwDstRectWidthMod;
    DWORD dwDstRectHeightMod;
} CHANNEL_CAPS, *PCHANNEL_CAPS, *LPCHANNEL_CAPS;

// The assertion pins the layout to nine DWORDs with no padding: 9 × 4 = 36 bytes.
static_assert(sizeof(CHANNEL_CAPS) == 36, "CHANNEL_CAPS is nine 32-bit values");
