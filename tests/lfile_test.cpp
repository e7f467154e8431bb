// The 8-bit file functions that carry the 64-byte settings file.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <numeric>
#include <string>
#include <vector>

#include "platform/machine.h"
#include "win/windows.h"

namespace {

namespace fs = std::filesystem;

// _lread and _lwrite return UINT, so HFILE_ERROR (-1) is compared as a UINT.
constexpr UINT kTransferError = static_cast<UINT>(HFILE_ERROR);

class LFile : public ::testing::Test {
protected:
    // Each test gets its own directory, named after the test, under the machine directory.
    // TearDown removes it.
    void SetUp() override {
        dir_ = platform::MachineDirectory() / ("lfile-" + std::string(testing::UnitTest::GetInstance()->current_test_info()->name()));
        fs::create_directories(dir_);
    }
    void TearDown() override { fs::remove_all(dir_); }

    fs::path MakeFile(const std::string& name, const std::vector<char>& content) {
        const fs::path path = dir_ / name;
        // The temporary stream is destroyed at the end of the statement, so the file is closed
        // before the path is returned.
        std::ofstream(path, std::ios::binary).write(content.data(), static_cast<std::streamsize>(content.size()));
        return path;
    }
    static std::vector<char> Content(const fs::path& path) {
        std::ifstream in(path, std::ios::binary);
        return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    }

    fs::path dir_;
};

// Consecutive values from first, for example Bytes(4, 'A') gives "ABCD".
std::vector<char> Bytes(size_t n, char first) {
    std::vector<char> v(n);
    std::iota(v.begin(), v.end(), first);
    return v;
}

TEST_F(LFile, OpenFailsAndCreatesNothingForMissingFilesAndDirectories) {
    const fs::path missing = dir_ / "settings.bin";
    const fs::path inMissingDir = dir_ / "no-such-dir" / "settings.bin";
    // Only the missing file inside an existing directory has its last error checked. A missing
    // directory and a directory path must also fail.
    for (int mode : {OF_READ, OF_WRITE, OF_READWRITE}) {
        SCOPED_TRACE(mode);
        EXPECT_EQ(_lopen(missing.c_str(), mode), HFILE_ERROR);
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
        EXPECT_EQ(_lopen(inMissingDir.c_str(), mode), HFILE_ERROR);
        EXPECT_EQ(_lopen(dir_.c_str(), mode), HFILE_ERROR);
    }
    EXPECT_EQ(_lopen(nullptr, OF_READ), HFILE_ERROR);
    EXPECT_EQ(_lopen("", OF_READ), HFILE_ERROR);
    EXPECT_FALSE(fs::exists(missing));
    EXPECT_FALSE(fs::exists(inMissingDir.parent_path()));
}

TEST_F(LFile, OpenWithoutPermissionFails) {
    // The process running as root can open the read-only file for writing, so the check would mean
    // nothing.
    if (geteuid() == 0) GTEST_SKIP() << "root ignores file permissions";
    const fs::path path = MakeFile("locked.bin", Bytes(8, 0));
    fs::permissions(path, fs::perms::owner_read);
    EXPECT_EQ(_lopen(path.c_str(), OF_WRITE), HFILE_ERROR);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
    const HFILE readable = _lopen(path.c_str(), OF_READ);
    EXPECT_NE(readable, HFILE_ERROR);
    _lclose(readable);
}

TEST_F(LFile, WritingSixtyFourBytesOverALongerFileKeepsItsTail) {
    const std::vector<char> original = Bytes(100, 'A');
    const fs::path path = MakeFile("settings.bin", original);
    const HFILE file = _lopen(path.c_str(), OF_WRITE);
    ASSERT_NE(file, HFILE_ERROR);
    // 24 + 12 + 28 = 64 bytes are written over a 100-byte file, so bytes 64 to 99 of the original
    // must survive.
    const std::vector<char> first = Bytes(24, 0), second = Bytes(12, 30), third = Bytes(28, 50);
    EXPECT_EQ(_lwrite(file, first.data(), 24), 24u);
    EXPECT_EQ(_lwrite(file, second.data(), 12), 12u);
    EXPECT_EQ(_lwrite(file, third.data(), 28), 28u);
    // A zero-length write returns 0 and must not truncate the file at the current position.
    EXPECT_EQ(_lwrite(file, nullptr, 0), 0u);  // writes nothing and cuts nothing
    EXPECT_EQ(_lclose(file), 0);

    std::vector<char> expected = first;
    expected.insert(expected.end(), second.begin(), second.end());
    expected.insert(expected.end(), third.begin(), third.end());
    expected.insert(expected.end(), original.begin() + 64, original.end());
    EXPECT_EQ(Content(path), expected);
}

TEST_F(LFile, ReadOfAShortFileStopsAtItsEnd) {
    const std::vector<char> content = Bytes(30, 1);
    const fs::path path = MakeFile("short.bin", content);
    const HFILE file = _lopen(path.c_str(), OF_READ);
    ASSERT_NE(file, HFILE_ERROR);
    // The 0x7f filler shows which bytes a read left untouched. With 30 bytes, the reads return 24,
    // then 6 of the 12 asked for, then 0.
    std::vector<char> format(24, '\x7f'), source(12, '\x7f'), display(28, '\x7f');
    EXPECT_EQ(_lread(file, format.data(), 24), 24u);
    EXPECT_EQ(_lread(file, source.data(), 12), 6u);
    EXPECT_EQ(_lread(file, display.data(), 28), 0u);
    EXPECT_EQ(std::vector<char>(format.begin(), format.end()), std::vector<char>(content.begin(), content.begin() + 24));
    EXPECT_EQ(std::vector<char>(source.begin(), source.begin() + 6), std::vector<char>(content.begin() + 24, content.end()));
    EXPECT_EQ(source[6], '\x7f');  // what was not read keeps its content
    EXPECT_EQ(display, std::vector<char>(28, '\x7f'));
    EXPECT_EQ(_lclose(file), 0);
}

TEST_F(LFile, AccessModeIsEnforcedAndReadWriteWorks) {
    const fs::path path = MakeFile("rw.bin", Bytes(8, 0));
    char buffer[8] = {};
    const HFILE readOnly = _lopen(path.c_str(), OF_READ);
    ASSERT_NE(readOnly, HFILE_ERROR);
    EXPECT_EQ(_lwrite(readOnly, "xxxx", 4), kTransferError);
    EXPECT_EQ(_lclose(readOnly), 0);

    const HFILE writeOnly = _lopen(path.c_str(), OF_WRITE);
    ASSERT_NE(writeOnly, HFILE_ERROR);
    EXPECT_EQ(_lread(writeOnly, buffer, 4), kTransferError);
    EXPECT_EQ(_lclose(writeOnly), 0);

    const HFILE both = _lopen(path.c_str(), OF_READWRITE);
    ASSERT_NE(both, HFILE_ERROR);
    EXPECT_EQ(_lwrite(both, "ab", 2), 2u);
    // The write moved the position to 2, so 6 of the 8 remaining bytes are read, starting with the
    // byte of value 2.
    EXPECT_EQ(_lread(both, buffer, 8), 6u);  // continues after what was written
    EXPECT_EQ(buffer[0], 2);
    EXPECT_EQ(_lclose(both), 0);
    EXPECT_EQ(Content(path), (std::vector<char>{'a', 'b', 2, 3, 4, 5, 6, 7}));

    // Mode 3 is none of OF_READ, OF_WRITE or OF_READWRITE.
    EXPECT_EQ(_lopen(path.c_str(), 3), HFILE_ERROR);  // no such access mode
}

TEST_F(LFile, ClosedAndForeignHandlesAreRefused) {
    const fs::path path = MakeFile("a.bin", Bytes(4, 0));
    const HFILE file = _lopen(path.c_str(), OF_READ);
    ASSERT_NE(file, HFILE_ERROR);
    EXPECT_EQ(_lclose(file), 0);
    char buffer[4];
    // A handle that was already closed is refused by close, read and write alike.
    EXPECT_EQ(_lclose(file), HFILE_ERROR);
    EXPECT_EQ(_lread(file, buffer, 4), kTransferError);
    EXPECT_EQ(_lwrite(file, buffer, 4), kTransferError);
    // A descriptor the process opened by other means is not an HFILE.
    EXPECT_EQ(_lclose(STDERR_FILENO), HFILE_ERROR);
    // A zero-byte write returning 0 shows that stderr was not closed by the refused _lclose.
    EXPECT_EQ(::write(STDERR_FILENO, "", 0), 0);  // still open
    EXPECT_EQ(_lread(HFILE_ERROR, buffer, 4), kTransferError);
}

}  // namespace
