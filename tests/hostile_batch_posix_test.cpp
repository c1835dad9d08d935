// A hostile reviewer's rows against the batch: an input hard-linked onto the hidden name a
// save's finished temporary carries, just before it takes the place of an older output or an
// older report. The run must not then answer that all was applied while the output's or the
// report's name holds the input.
#include <gtest/gtest.h>

#include <QJsonDocument>
#include <QJsonObject>
#include <QString>
#include <QTextStream>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <random>
#include <vector>

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include "batch.h"
#include "batch_files.h"
#include "ext4_folder.h"
#include "system_faults.h"

namespace {

using namespace batch_files;

bool same_file(const fs::path& a, const fs::path& b) {
    struct stat sa {}, sb {};
    return ::stat(a.c_str(), &sa) == 0 && ::stat(b.c_str(), &sb) == 0 && sa.st_dev == sb.st_dev &&
           sa.st_ino == sb.st_ino;
}

// The save's hidden temporary in `dir`, if it has a name now.
std::optional<fs::path> hidden_temporary(const fs::path& dir) {
    for (const auto& e : fs::directory_iterator(dir)) {
        if (e.path().filename().native().rfind(".ori-transfer-", 0) == 0) return e.path();
    }
    return std::nullopt;
}

// Runs `act` at the first swap after the `n`-th flush of a save's bytes (from 1): the first
// TARGET's save is the first, the report's comes last.
class AtSwapAfterFlush {
public:
    AtSwapAfterFlush(int n, std::function<void()> act) {
        ori::sys::set_fault_injector([=, flushes = 0, done = false](ori::sys::Call c) mutable {
            if (c == ori::sys::Call::flush) ++flushes;
            if (c == ori::sys::Call::exchange && flushes == n && !done) {
                done = true;
                act();
            }
            return ori::sys::Fault{};
        });
    }
    AtSwapAfterFlush(const AtSwapAfterFlush&) = delete;
    AtSwapAfterFlush& operator=(const AtSwapAfterFlush&) = delete;
    ~AtSwapAfterFlush() { ori::sys::set_fault_injector({}); }
};

TEST(HostileBatch, InputAtTheTemporarysNameIsNotAnsweredAsSaved) {
    enum class Onto { output, report };
    enum class Which { mod, target };
    const struct {
        const char* name;
        Onto onto;
        Which which;
    } rows[] = {
        {"TARGET hard-linked onto the output's temporary before it replaces an older output", Onto::output,
         Which::target},
        {"MOD hard-linked onto the report's temporary before it replaces an older report", Onto::report, Which::mod},
        {"TARGET hard-linked onto the report's temporary before it replaces an older report", Onto::report,
         Which::target},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        Folder dir;
        const Bytes ori = random_bytes(100000, 32);
        Bytes mod = ori, tgt = ori;
        mod[100] ^= 0x11;
        mod[70000] ^= 0x22;
        tgt[50000] ^= 0x33;
        write(dir / u8"car.mod", mod);
        write(dir / u8"car.ori", ori);
        write(dir / u8"a.bin", tgt);
        write(dir / u8"a_patched.mod", Bytes{'o', 'l', 'd'});
        write(dir / u8"run.json", Bytes{'{', '}'});
        BatchOptions o;
        o.mod = dir / u8"car.mod";
        o.ori = dir / u8"car.ori";
        o.targets = {dir / u8"a.bin"};
        o.want_report = true;
        o.report_path = dir / u8"run.json";
        const fs::path input = row.which == Which::mod ? o.mod : o.targets[0];
        const fs::path name = row.onto == Onto::output ? dir / u8"a_patched.mod" : o.report_path;
        bool acted = false;
        QString log;
        QTextStream err(&log);
        BatchResult result;
        {
            AtSwapAfterFlush at(row.onto == Onto::output ? 1 : 2, [&] {
                const std::optional<fs::path> hidden = hidden_temporary(dir.path());
                if (!hidden) return;
                fs::create_hard_link(input, dir / u8"aside");
                fs::rename(dir / u8"aside", *hidden);
                acted = true;
            });
            result = run_batch(o, err);
        }
        err.flush();
        ASSERT_TRUE(acted) << "the temporary had no name at the swap";
        EXPECT_EQ(read(dir / u8"car.mod"), mod);
        EXPECT_EQ(read(dir / u8"a.bin"), tgt);
        if (result.status == ExitStatus::all_applied) {
            EXPECT_FALSE(same_file(name, input)) << "all applied, but the name holds the input\n" << log.toStdString();
            if (row.onto == Onto::report) {
                const Bytes json = read(name);
                const QJsonDocument doc = QJsonDocument::fromJson(
                    QByteArray(reinterpret_cast<const char*>(json.data()), static_cast<qsizetype>(json.size())));
                EXPECT_TRUE(doc.isObject() && doc.object().contains(QStringLiteral("targets")))
                    << "all applied, but no report was saved";
            } else {
                EXPECT_NE(read(name), tgt) << "all applied, but the output holds TARGET unpatched";
            }
        }
    }
}

// A folder made append-only in the instant after a save's new file took the old one's place,
// before the old one is removed: the old file stays under a hidden name. The run must say so
// for every save it makes, the report's as much as each output's: a hidden file left beside
// them unsaid is a file the user never learns of. On a loop-mounted ext4.
TEST(HostileBatch, AFileLeftBehindByAnySaveOfTheRunIsSaid) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to mount a file system and set its attributes";
    Folder dir;
    const ori::testing::Ext4Folder ext4(dir.path());
    if (!ext4.ready()) GTEST_SKIP() << "cannot loop-mount an ext4 image here";
    const fs::path folder = ext4.path();
    const auto set_flags = [&](int flags) { return ext4.set_flags(flags); };
    const struct {
        const char* name;
        int save;  // from 1: the TARGET's output, then the report
    } rows[] = {
        {"append-only once the output replaced an older one", 1},
        {"append-only once the report replaced an older one", 2},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        ASSERT_TRUE(set_flags(0));
        for (const auto& e : fs::directory_iterator(folder)) fs::remove_all(e.path());
        const Bytes ori = random_bytes(100000, 32);
        Bytes mod = ori, tgt = ori;
        mod[100] ^= 0x11;
        mod[70000] ^= 0x22;
        tgt[50000] ^= 0x33;
        write(dir / u8"car.mod", mod);
        write(dir / u8"car.ori", ori);
        write(dir / u8"a.bin", tgt);
        write(folder / u8"a_patched.mod", Bytes{'o', 'l', 'd'});
        write(folder / u8"run.json", Bytes{'{', '}'});
        BatchOptions o;
        o.mod = dir / u8"car.mod";
        o.ori = dir / u8"car.ori";
        o.targets = {dir / u8"a.bin"};
        o.output_dir = folder;
        o.want_report = true;
        o.report_path = folder / u8"run.json";
        QString log;
        QTextStream err(&log);
        BatchResult result;
        bool locked = false;
        // The first look at the folder's attributes after the chosen save's bytes are flushed:
        // its removal of the file it replaced.
        ori::sys::set_fault_injector([&, flushes = 0](ori::sys::Call c) mutable {
            if (c == ori::sys::Call::flush) ++flushes;
            if (c == ori::sys::Call::flags && flushes == row.save && !locked) locked = set_flags(FS_APPEND_FL);
            return ori::sys::Fault{};
        });
        result = run_batch(o, err);
        ori::sys::set_fault_injector({});
        err.flush();
        ASSERT_TRUE(set_flags(0));
        ASSERT_TRUE(locked) << "the folder was not locked during the save";
        for (const auto& e : fs::directory_iterator(folder)) {
            const fs::path name = e.path().filename();
            if (name.native().rfind(".ori-transfer-", 0) != 0) continue;
            EXPECT_TRUE(log.contains(QString::fromStdString(name.string())))
                << name << " is left unsaid; the run's status " << static_cast<int>(result.status) << ", its log:\n"
                << log.toStdString();
        }
    }
}

}  // namespace
