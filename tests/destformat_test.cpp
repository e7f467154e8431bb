// The destination format: the bitmap header of each format code, the format query, and
// taking a new format from the application or the format dialogs.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "format/format.h"
#include "support/machine_support.h"
#include "vcuser/vcuser.h"

namespace {

constexpr DWORD kYUY2 = mmioFOURCC('Y', 'U', 'Y', '2');
constexpr DWORD kUYVY = mmioFOURCC('U', 'Y', 'V', 'Y');

TEST(InitDestBIHeader, HeaderAndImageSizeOfEachCode) {
    struct Case {
        DWORD code;
        LONG width, height;
        DWORD compression;  // FOURCCs as their little-endian values
        WORD bitCount;
        DWORD sizeImage;
    };
    const Case cases[] = {
        {0, 161, 120, 0, 8, 19680},            // rows of 164 bytes
        {1, 160, 120, 0, 16, 38400},
        {2, 161, 120, 0, 24, 58080},           // rows of 484 bytes
        {3, 320, 240, 0, 32, 307200},          // 32 bits although listed as "24 bit RGB"
        {4, 320, 240, 0x70767579, 16, 153600},  // "yuvp"
        {5, 320, 240, 0x75767579, 16, 153600},  // "yuvu"
        {6, 320, 240, 0x59565955, 16, 153600},  // "UYVY"
        {7, 321, 2, 0x32595559, 16, 1288},      // "YUY2", rows of 642 bytes padded to 644
        {8, 160, 120, 0, 16, 38400},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.code);
        BITMAPINFOHEADER bi;
        memset(&bi, 0xCD, sizeof bi);
        EXPECT_EQ(InitDestBIHeader(&bi, c.code, c.width, c.height), c.sizeImage);
        EXPECT_EQ(bi.biSize, 40u);
        EXPECT_EQ(bi.biWidth, c.width);
        EXPECT_EQ(bi.biHeight, c.height);
        EXPECT_EQ(bi.biPlanes, 1);
        EXPECT_EQ(bi.biBitCount, c.bitCount);
        EXPECT_EQ(bi.biCompression, c.compression);
        EXPECT_EQ(bi.biSizeImage, c.sizeImage);
        EXPECT_EQ(bi.biXPelsPerMeter, 0);
        EXPECT_EQ(bi.biYPelsPerMeter, 0);
        EXPECT_EQ(bi.biClrUsed, 0u);
        EXPECT_EQ(bi.biClrImportant, 0u);
    }
}

// The row size is signed 32-bit arithmetic, as the width is: a negative width gives the
// negative row size (unsigned arithmetic gave a different one), and the products wrap as
// 32-bit ones do.
TEST(InitDestBIHeader, RowSizeIsSigned32BitArithmetic) {
    struct Case {
        DWORD code;
        LONG width, height;
        DWORD sizeImage;
    };
    const Case cases[] = {
        {1, -160, 121, DWORD(-38720)},  // rows of -320 bytes
        {0, -161, 121, DWORD(-19360)},  // -1288 + 31 bits round down to -1280: rows of -160 bytes
        {2, -161, -121, 58080},         // rows of -480 bytes; the product is positive
        {3, 1 << 28, 2, 0},             // 2^33 bytes wrap to 0
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.code << " " << c.width << " x " << c.height);
        BITMAPINFOHEADER bi{};
        EXPECT_EQ(InitDestBIHeader(&bi, c.code, c.width, c.height), c.sizeImage);
        EXPECT_EQ(bi.biSizeImage, c.sizeImage);
    }
}

// Whether a stored size gives an image of at most 4 GiB - 1 that the header counts exactly.
// The extreme sizes of a damaged profile must be answered, not overflow (fuzz findings: 2^31
// wide and 2^31 high at 32 bits is a product past 2^63; a 16-bit row of 2^31 bits or more
// made a header whose image size was not the image's).
TEST(DestImageSizeFits, ExactAtTheLimitAndAnsweredAtTheExtremes) {
    struct Case {
        DWORD code;
        LONG width, height;
        BOOL fits;
    };
    const LONG kMin = LONG(0x80000000u), kMax = 0x7FFFFFFF;
    const Case cases[] = {
        {3, 320, 240, TRUE},
        {3, 0, kMax, TRUE},              // no bytes at all
        {3, kMax, 0, FALSE},             // no rows, but a row too long to count
        {0, 65536, 65535, TRUE},         // 4 GiB - 64 KiB
        {0, 65536, 65536, FALSE},        // exactly 4 GiB
        {1, 134217726, 16, TRUE},        // rows of 2^31 - 32 bits, 4 GiB - 64 bytes: exact
        {1, 225604097, 7, FALSE},        // 3 GiB, but rows of 2^31 bits or more are not counted exactly
        {0, 1, 0x3FFFFFFF, TRUE},        // rows of 4 bytes: 2^32 - 4
        {0, 1, 0x40000000, FALSE},       // 2^32
        {3, kMax, kMax, FALSE},
        {3, kMin, kMin, FALSE},          // the magnitude of the most negative size
        {0xFFFFFFFF, kMin, kMax, FALSE}, // an unknown code counts 32 bits
        {2, -161, -121, TRUE},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.code << " " << c.width << " x " << c.height);
        EXPECT_EQ(DestImageSizeFits(c.code, c.width, c.height), c.fits);
    }
}

TEST(InitDestBIHeader, UnknownCodeKeepsTheHeadersBitCountAndCompression) {
    BITMAPINFOHEADER zero{};
    EXPECT_EQ(InitDestBIHeader(&zero, 9, 320, 240), 0u);
    EXPECT_EQ(zero.biBitCount, 0);
    EXPECT_EQ(zero.biCompression, 0u);
    EXPECT_EQ(zero.biSizeImage, 0u);
    EXPECT_EQ(zero.biSize, 40u);
    EXPECT_EQ(zero.biPlanes, 1);

    // The image size follows the bit count the header already held.
    BITMAPINFOHEADER held{};
    held.biBitCount = 24;
    held.biCompression = kYUY2;
    EXPECT_EQ(InitDestBIHeader(&held, 0xFFFFFFFF, 161, 120), 58080u);
    EXPECT_EQ(held.biBitCount, 24);
    EXPECT_EQ(held.biCompression, kYUY2);
}

TEST(GetDestFormat, CopiesExactlyTheHeaderIntoABufferOfAtLeast40Bytes) {
    BOARD_INFO board{};
    InitDestBIHeader(&board.biDest, 7, 320, 240);
    pBoardInfo = &board;

    std::vector<BYTE> buffer(1000, 0xAB);
    EXPECT_EQ(GetDestFormat(buffer.data(), 39), DV_ERR_SIZEFIELD);
    EXPECT_EQ(buffer, std::vector<BYTE>(1000, 0xAB)) << "nothing is written";

    EXPECT_EQ(GetDestFormat(buffer.data(), 1000), DV_ERR_OK);
    EXPECT_EQ(memcmp(buffer.data(), &board.biDest, 40), 0);
    EXPECT_EQ(std::vector<BYTE>(buffer.begin() + 40, buffer.end()), std::vector<BYTE>(960, 0xAB));

    EXPECT_EQ(GetDestFormat(buffer.data(), 40), DV_ERR_OK);
    pBoardInfo = nullptr;
}

// A board of our own with the kernel device open, as channel open would leave it.
class SetDestFormatTest : public ::testing::Test {
protected:
    void SetUp() override {
        vctest::ProvisionTestMachine();
        control = vctest::KernelControl();
        ASSERT_NE(control, nullptr);
        board.pDevice = VC_OpenDevice(u"zelcap", 0);
        ASSERT_NE(board.pDevice, nullptr);
        board.cfgFormat = {24, 320, 240, 1, 0, 0};
        InitDestBIHeader(&board.biDest, 1, 320, 240);
        pBoardInfo = &board;
        ZelVgaChipIs = 272;
        control->ClearLog();
    }
    void TearDown() override {
        pBoardInfo = nullptr;
        VC_CloseDevice(board.pDevice);
    }
    static BITMAPINFOHEADER Header(DWORD compression, WORD bitCount) {
        BITMAPINFOHEADER bi{};
        bi.biSize = 40;
        bi.biWidth = 320;
        bi.biHeight = 240;
        bi.biPlanes = 1;
        bi.biBitCount = bitCount;
        bi.biCompression = compression;
        bi.biSizeImage = 320 * 240 * bitCount / 8;
        return bi;
    }
    // The format requests the kernel driver received since the last ClearLog.
    std::vector<vctest::LoggedRequest> FormatRequests() {
        std::vector<vctest::LoggedRequest> requests;
        for (auto& r : vctest::KernelLog())
            if (r.code == IOCTL_VC_CONFIG_FORMAT) requests.push_back(r);
        return requests;
    }
    const ZELCAP_TEST_CONTROL* control = nullptr;
    BOARD_INFO board{};
};

TEST_F(SetDestFormatTest, RefusedHeadersLeaveTheBoardAndTheKernelUntouched) {
    struct Case {
        const char* what;
        BITMAPINFOHEADER bi;
        DWORD size;
        DWORD expected;
    };
    auto with = [](BITMAPINFOHEADER bi, auto change) {
        change(bi);
        return bi;
    };
    const BITMAPINFOHEADER valid = Header(BI_RGB, 24);
    const Case cases[] = {
        {"size 44, valid header", valid, 44, DV_ERR_SIZEFIELD},
        {"size 39", valid, 39, DV_ERR_SIZEFIELD},
        {"size checked before biSize", with(valid, [](auto& b) { b.biSize = 44; }), 44, DV_ERR_SIZEFIELD},
        {"biSize 44", with(valid, [](auto& b) { b.biSize = 44; }), 40, DV_ERR_PARAM2},
        {"biSize checked before planes", with(valid, [](auto& b) {
             b.biSize = 44;
             b.biPlanes = 0;
         }), 40,
         DV_ERR_PARAM2},
        {"biPlanes 0", with(valid, [](auto& b) { b.biPlanes = 0; }), 40, DV_ERR_BADFORMAT},
        {"biPlanes 2", with(valid, [](auto& b) { b.biPlanes = 2; }), 40, DV_ERR_BADFORMAT},
        {"15-bit BI_RGB", Header(BI_RGB, 15), 40, DV_ERR_BADFORMAT},
        {"BI_BITFIELDS", Header(BI_BITFIELDS, 16), 40, DV_ERR_BADFORMAT},
        {"I420", Header(mmioFOURCC('I', '4', '2', '0'), 12), 40, DV_ERR_BADFORMAT},
        {"lower-case yuy2", Header(mmioFOURCC('y', 'u', 'y', '2'), 16), 40, DV_ERR_BADFORMAT},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        BOARD_INFO before;
        memcpy(&before, &board, sizeof board);  // padding included
        BITMAPINFOHEADER bi = c.bi;
        EXPECT_EQ(SetDestFormat(&bi, c.size), c.expected);
        EXPECT_EQ(memcmp(&board, &before, sizeof board), 0) << "the board changed";
        EXPECT_TRUE(vctest::KernelLog().empty()) << "a request went to the kernel driver";
    }
}

TEST_F(SetDestFormatTest, AcceptedHeadersSetTheCodeAndHeaderAndSendTheFormat) {
    struct Case {
        DWORD chip;
        DWORD compression;
        WORD bitCount;
        DWORD code;
    };
    const Case cases[] = {
        {272, BI_RGB, 8, 0},
        {272, BI_RGB, 16, 1},  // RGB 5-5-5 on the older chips
        {273, BI_RGB, 16, 8},  // RGB 5-6-5 from the Kallix chip on
        {0xFFFFFFFF, BI_RGB, 16, 8},
        {272, BI_RGB, 24, 2},
        {273, BI_RGB, 32, 3},
        {272, kYUY2, 12, 7},   // the bit count of a FOURCC is not examined
        {273, kUYVY, 16, 6},
        {272, mmioFOURCC('y', 'u', 'v', 'p'), 16, 4},
        {272, mmioFOURCC('y', 'u', 'v', 'u'), 16, 5},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "chip " << c.chip << " code " << c.code);
        ZelVgaChipIs = c.chip;
        control->ClearLog();
        BITMAPINFOHEADER bi = Header(c.compression, c.bitCount);
        bi.biSizeImage = 12345;  // taken as given
        EXPECT_EQ(SetDestFormat(&bi, 40), DV_ERR_OK);
        EXPECT_EQ(board.cfgFormat.dwFormat, c.code);
        EXPECT_EQ(memcmp(&board.biDest, &bi, 40), 0);

        const auto requests = FormatRequests();
        ASSERT_EQ(requests.size(), 1u);
        const CONFIG_FORMAT sent = {24, 320, 240, c.code, 0, 0};
        ASSERT_EQ(requests[0].input.size(), sizeof sent);
        EXPECT_EQ(memcmp(requests[0].input.data(), &sent, sizeof sent), 0);
    }
}

TEST_F(SetDestFormatTest, TheCaptureSizeSentStaysTheOneInTheBoard) {
    BITMAPINFOHEADER bi = Header(BI_RGB, 24);
    bi.biWidth = 640;
    bi.biHeight = 480;
    EXPECT_EQ(SetDestFormat(&bi, 40), DV_ERR_OK);
    EXPECT_EQ(board.biDest.biWidth, 640);
    EXPECT_EQ(board.cfgFormat.dwWidth, 320u);
    EXPECT_EQ(board.cfgFormat.dwHeight, 240u);
    const auto requests = FormatRequests();
    ASSERT_EQ(requests.size(), 1u);
    const CONFIG_FORMAT sent = {24, 320, 240, 2, 0, 0};
    EXPECT_EQ(memcmp(requests[0].input.data(), &sent, sizeof sent), 0);
}

TEST_F(SetDestFormatTest, AFormatTheKernelRefusesIsKeptInTheBoard) {
    control->SetFault(IOCTL_VC_CONFIG_FORMAT, ZELCAP_FAULT_FAIL, static_cast<int32_t>(0xC0000001), 0);
    BITMAPINFOHEADER bi = Header(kYUY2, 16);
    EXPECT_EQ(SetDestFormat(&bi, 40), DV_ERR_BADFORMAT);
    EXPECT_EQ(FormatRequests().size(), 1u);
    EXPECT_EQ(board.cfgFormat.dwFormat, 7u);
    BITMAPINFOHEADER reported{};
    EXPECT_EQ(GetDestFormat(&reported, sizeof reported), DV_ERR_OK);
    EXPECT_EQ(memcmp(&reported, &bi, 40), 0);
}

}  // namespace
