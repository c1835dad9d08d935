// File access that behaves the same on every system: raw bytes, any file name, refusals.
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>

#include "content_digest.h"
#include "file_io.h"
#include "engine_test_support.h"
#include "input_file.h"
#include "save_removal.h"
#include "system_calls.h"
#include "system_faults.h"

namespace {

using namespace ori;
using namespace ori::testing;
namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;
using Names = std::vector<fs::path>;

TEST(FileAccess, SaveThenLoadRoundTripsAndReplacesAnExistingFile) {
    TempDir dir;
    const auto out = dir.path() / "car_patched.mod";
    for (const std::size_t n : {std::size_t{100000}, std::size_t{0}, std::size_t{3}, std::size_t{70000}}) {
        SCOPED_TRACE(n);
        const Bytes bytes = counting(n);
        save_bytes(out, bytes);
        EXPECT_EQ(read_file(out), bytes);
        EXPECT_EQ(bytes_of(load_bytes(out)), bytes);
        EXPECT_EQ(names_in(dir.path()), Names{"car_patched.mod"});
    }
}

// Text-mode I/O would turn LF into CR LF, drop CRs or stop at 0x1A (Ctrl-Z) on Windows.
TEST(FileAccess, EveryByteValueRoundTripsUntouched) {
    TempDir dir;
    Bytes bytes;
    for (int v = 0; v < 256; ++v) bytes.push_back(static_cast<std::uint8_t>(v));
    const Bytes line_ends_and_ctrl_z{0x0A, 0x0D, 0x0A, 0x0D, 0x0D, 0x1A, 0x00, 0x1A, 0x0A, 0x1A};
    bytes.insert(bytes.end(), line_ends_and_ctrl_z.begin(), line_ends_and_ctrl_z.end());
    const auto out = dir.path() / "bytes_patched.mod";
    save_bytes(out, bytes);
    EXPECT_EQ(fs::file_size(out), bytes.size());
    EXPECT_EQ(read_file(out), bytes);
    EXPECT_EQ(bytes_of(load_bytes(out)), bytes);
}

// Tuners name files in their own languages; the name on disk must be exactly the one chosen.
TEST(FileAccess, NonAsciiNamesAreKeptExactly) {
    TempDir dir;
    const fs::path names[] = {u8"\u00DCberf\u00FChrung.ori", u8"\u8ECA.mod", u8"\U0001F697 Stra\u00DFe_patched.mod"};
    Names expected;
    for (const fs::path& name : names) {
        SCOPED_TRACE(utf8(name));
        const Bytes bytes = counting(300 + utf8(name).size());
        save_bytes(dir.path() / name, bytes);
        EXPECT_EQ(bytes_of(load_bytes(dir.path() / name)), bytes);
        expected.push_back(name);
    }
    std::sort(expected.begin(), expected.end());
    const Names listed = names_in(dir.path());
    ASSERT_EQ(listed.size(), expected.size());
    for (std::size_t i = 0; i < listed.size(); ++i) EXPECT_EQ(utf8(listed[i]), utf8(expected[i]));

    // An error names the file as it is called.
    const fs::path missing = dir.path() / u8"\u8ECA\u00DF.ori";
    try {
        (void)load_bytes(missing);
        ADD_FAILURE() << "no exception";
    } catch (const FileError& e) {
        EXPECT_NE(std::string(e.what()).find(utf8(missing)), std::string::npos) << e.what();
    }
}

// The longest name a file system allows must save too: the temporary file's name
// cannot be allowed to grow with the output's.
TEST(FileAccess, LongestAllowedNameSaves) {
    TempDir dir;
    std::u8string name;
    for (int i = 0; i < 81; ++i) name += u8"\u8ECA";  // 243 bytes in UTF-8
    name += u8"_patched.mod";                          // 255 bytes, the usual limit
    const fs::path out = dir.path() / name;
    save_bytes(out, counting(4000));
    EXPECT_EQ(bytes_of(load_bytes(out)), counting(4000));
    save_bytes(out, counting(10));  // and replaces itself
    EXPECT_EQ(bytes_of(load_bytes(out)), counting(10));
    EXPECT_EQ(names_in(dir.path()).size(), 1u);
}

TEST(FileAccess, BothSeparatorsNameTheSameFile) {
    TempDir dir;
    fs::create_directory(dir.path() / "maps");
    const Bytes bytes = counting(5000);
#ifdef _WIN32
    const fs::path written = dir.path().native() + L"\\maps/car_patched.mod";
    const fs::path read_back = dir.path().native() + L"/maps\\car_patched.mod";
#else
    const fs::path written = dir.path() / "maps" / "car_patched.mod";
    const fs::path read_back = dir.path() / "maps//car_patched.mod";
#endif
    save_bytes(written, bytes);
    EXPECT_EQ(bytes_of(load_bytes(read_back)), bytes);
    EXPECT_EQ(names_in(dir.path() / "maps"), Names{"car_patched.mod"});
}

TEST(FileAccess, LoadRefusesWhatIsNotARegularFile) {
    TempDir dir;
    const struct {
        const char* what;
        fs::path path;
        const char* reason;
    } cases[] = {
        {"missing file", dir.path() / "missing.ori", "No such file"},
        {"directory", dir.path(), "not a regular file"},
        {"missing folder", dir.path() / "no" / "such.bin", "No such file"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        try {
            (void)load_bytes(c.path);
            ADD_FAILURE() << "no exception";
        } catch (const FileError& e) {
            EXPECT_EQ(e.path(), c.path);
            EXPECT_EQ(e.operation(), FileError::Operation::read);
            EXPECT_NE(e.reason().find(c.reason), std::string::npos) << e.reason();
            EXPECT_NE(std::string(e.what()).find(utf8(c.path)), std::string::npos) << e.what();
        }
    }
}

TEST(FileAccess, SaveRefusesUnwritablePlaces) {
    TempDir dir;
    fs::create_directory(dir.path() / "taken.mod");
    const fs::path cases[] = {dir.path() / "no-such-folder" / "car_patched.mod", dir.path() / "taken.mod"};
    for (const auto& path : cases) {
        SCOPED_TRACE(utf8(path));
        try {
            save_bytes(path, counting(10));
            ADD_FAILURE() << "no exception";
        } catch (const FileError& e) {
            EXPECT_EQ(e.path(), path);
            EXPECT_FALSE(e.reason().empty());
        }
    }
    EXPECT_TRUE(fs::is_directory(dir.path() / "taken.mod"));
    EXPECT_EQ(names_in(dir.path()), Names{"taken.mod"});
}

// The fingerprint that tells whether an input still holds the bytes read from it: the same
// however the bytes arrive in pieces, and another for any one changed byte or length.
TEST(FileAccess, ContentDigestIgnoresPiecesAndSeesEveryChange) {
    for (const std::size_t size : {0u, 1u, 31u, 32u, 33u, 1000u, 4099u}) {
        SCOPED_TRACE(size);
        const Bytes bytes = counting(size);
        const auto digest = [](const Bytes& b, std::size_t piece) {
            ContentDigest d;
            for (std::size_t at = 0; at < b.size(); at += piece) d.add(b.data() + at, std::min(piece, b.size() - at));
            return d.value();
        };
        const std::uint64_t whole = digest(bytes, std::max<std::size_t>(size, 1));
        for (const std::size_t piece : {1u, 3u, 8u, 31u, 32u, 33u, 4096u}) EXPECT_EQ(digest(bytes, piece), whole) << piece;
        for (std::size_t at = 0; at < size; at += 1 + size / 50) {
            Bytes changed = bytes;
            changed[at] ^= 0x01;
            EXPECT_NE(digest(changed, 7), whole) << "byte " << at;
        }
        Bytes longer = bytes;
        longer.push_back(0);
        EXPECT_NE(digest(longer, 5), whole) << "a zero byte more";
    }
}

// A copy of an input's bytes at the output's name, there before the save or put there just
// before the save takes the free name: on every system that is the input, and it stays.
// A file that only has the input's size is replaced.
TEST(FileAccess, CopyOfAnInputAtTheOutputNameIsThatInput) {
    const struct {
        const char* name;
        bool copy;        // else a file of the input's size with other bytes
        bool at_the_end;  // put there just before the rename, else before the save
        bool refused;
    } rows[] = {
        {"a copy there before the save", true, false, true},
        {"a copy put there just before the free name is taken", true, true, true},
        {"a file of the input's size there before the save", false, false, false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        TempDir dir;
        const Bytes input = random_bytes(70000, 5), other = random_bytes(70000, 6), output = counting(70000);
        const fs::path in = dir.write("car.mod", input), out = dir.path() / "car_patched.mod";
        InputFile file(in);
        Bytes sink(input.size());
        file.read(sink.data(), sink.size());
        const InputRecord read = file.record();
        SaveRules rules;
        rules.inputs = std::span(&read, 1);
        const Bytes& there = row.copy ? input : other;
        if (!row.at_the_end) dir.write("car_patched.mod", there);
        sys::set_fault_injector([&, done = false](sys::Call c) mutable {
            // Named temporaries everywhere: the last step is the rename to a free name.
            if (c == sys::Call::unnamed) return sys::Fault{EOPNOTSUPP};
            if (row.at_the_end && c == sys::Call::rename_no_replace && !done) {
                done = true;
                dir.write("car_patched.mod", there);
            }
            return sys::Fault{};
        });
        bool refused = false;
        try {
            (void)save_bytes(out, output, no_progress(), rules);
        } catch (const OutputIsInput&) {
            refused = true;
        }
        sys::set_fault_injector({});
        EXPECT_EQ(refused, row.refused);
        EXPECT_EQ(read_file(out), row.refused ? there : output);
        EXPECT_EQ(read_file(in), input);
        EXPECT_EQ(names_in(dir.path()), (Names{"car.mod", "car_patched.mod"}));
    }
}


// A file of the save's own goes only while its name holds it: one put at that name in its
// place stays, whatever the system's way of removing (through one handle on Windows; moved
// into a private folder first elsewhere), and nothing else is left in the folder.
TEST(FileAccess, OwnFileIsRemovedOnlyWhileItsNameHoldsIt) {
    enum class There { it, another_file, nothing };
    const struct {
        const char* name;
        There there;
        saving::Removal expected;
    } rows[] = {
        {"the file itself", There::it, saving::Removal::removed},
        {"another file put at its name", There::another_file, saving::Removal::other_file},
        {"nothing at its name", There::nothing, saving::Removal::gone},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        TempDir dir;
        const fs::path name = u8".ori-transfer-0123456789abcdef.tmp";
        const fs::path own = dir.write(name, counting(100));
        const std::optional<FileId> id = file_id(own);
        ASSERT_TRUE(id.has_value());
        const Bytes other = counting(200);
        // Moved away rather than removed, so that the other file cannot be given its number.
        if (row.there == There::another_file) fs::rename(own, dir.path() / u8"aside");
        if (row.there == There::nothing) fs::remove(own);
        if (row.there == There::another_file) dir.write(name, other);
        sys::Folder folder;
        ASSERT_EQ(sys::open_folder(dir.path(), folder), 0);
        int err = -1;
        EXPECT_EQ(saving::remove_own_file(folder, name, *id, err), row.expected) << sys::errno_text(err);
        EXPECT_EQ(err, 0);
        if (row.there == There::another_file) {
            EXPECT_EQ(names_in(dir.path()), (Names{name, u8"aside"}));
            EXPECT_EQ(read_file(own), other);
        } else {
            EXPECT_EQ(names_in(dir.path()), Names{});
        }
    }
}

}  // namespace
