// File access cases that only Windows has: files locked by other programs.
#include <gtest/gtest.h>

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include "file_io.h"
#include "engine_test_support.h"

namespace {

using namespace ori;
using namespace ori::testing;
namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;

// An editor that keeps the old output open and lets others only read it, as many do.
class HeldOpen {
public:
    explicit HeldOpen(const fs::path& path)
        : handle_(CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                              FILE_ATTRIBUTE_NORMAL, nullptr)) {}
    HeldOpen(const HeldOpen&) = delete;
    HeldOpen& operator=(const HeldOpen&) = delete;
    ~HeldOpen() {
        if (ok()) CloseHandle(handle_);
    }
    [[nodiscard]] bool ok() const { return handle_ != INVALID_HANDLE_VALUE; }

private:
    HANDLE handle_;
};

TEST(FileAccessWindows, OutputHeldOpenByAnotherProgramIsAClearErrorAndLeavesNoTemporary) {
    TempDir dir;
    const Bytes old_bytes(700, 0x11);
    const auto out = dir.write(u8"\u8ECA_patched.mod", old_bytes);
    {
        HeldOpen editor(out);
        ASSERT_TRUE(editor.ok());
        try {
            save_bytes(out, Bytes(5000, 0x22));
            ADD_FAILURE() << "no exception";
        } catch (const FileError& e) {
            EXPECT_EQ(e.path(), out);
            EXPECT_EQ(e.operation(), FileError::Operation::write);
            // The system's own words and the likely cause, not a bare error number.
            EXPECT_NE(e.reason().find("open in another program"), std::string::npos) << e.reason();
            EXPECT_GT(e.reason().find("open in another program"), 1u) << e.reason();
        }
        EXPECT_EQ(names_in(dir.path()), std::vector<fs::path>{out.filename()});
    }
    EXPECT_EQ(read_file(out), old_bytes);

    // Once the other program lets go, the same save goes through.
    save_bytes(out, Bytes(5000, 0x22));
    EXPECT_EQ(read_file(out), Bytes(5000, 0x22));
}

}  // namespace
