// A batch run in this process, so that the file code's hook can act at the moments between
// one TARGET's save and the next: names given new files, files moved onto later names, MOD
// and ORI rewritten between TARGETs.
#include <gtest/gtest.h>

#include <QJsonArray>
#include <QJsonObject>
#include <QString>
#include <QTextStream>

#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <vector>

#include "batch.h"
#include "batch_files.h"
#include "system_faults.h"

namespace {

using namespace batch_files;

// Runs `act(n)` at the n-th flush of a save's bytes (from 1): the first TARGET's save is the
// first, the next TARGET's the second, and so on; the report's comes last.
class AtFlush {
public:
    explicit AtFlush(std::function<void(int)> act) {
        ori::sys::set_fault_injector([act = std::move(act), n = 0](ori::sys::Call c) mutable {
            if (c == ori::sys::Call::flush) act(++n);
            return ori::sys::Fault{};
        });
    }
    AtFlush(const AtFlush&) = delete;
    AtFlush& operator=(const AtFlush&) = delete;
    ~AtFlush() { ori::sys::set_fault_injector({}); }
};

struct Batch {
    Folder dir;
    Bytes ori = random_bytes(100000, 3), mod = ori;
    Batch() {
        mod[100] ^= 0x11;
        mod[70000] ^= 0x22;
        write(dir / u8"car.mod", mod);
        write(dir / u8"car.ori", ori);
    }
    // A TARGET that differs from ORI, and from every other, at a place MOD leaves alone.
    fs::path target(const char8_t* name, std::uint8_t mark) const {
        Bytes t = ori;
        t[50000] ^= mark;
        write(dir / name, t);
        return dir / name;
    }
    [[nodiscard]] BatchOptions options(std::vector<fs::path> targets) const {
        BatchOptions o;
        o.mod = dir / u8"car.mod";
        o.ori = dir / u8"car.ori";
        o.targets = std::move(targets);
        o.want_report = true;
        o.report_path = dir / u8"run.json";
        return o;
    }
};

// A TARGET's name given a new file Y while an earlier TARGET is worked on; Y is read and
// transferred, then moved onto the report's name, or onto a later TARGET's output name, once
// its own output is saved. The file read is what is kept, not the file the name held at the
// start: Y stays, and the save that would replace it is refused.
TEST(BatchRun, FileReadForATargetIsKeptFromEveryLaterSave) {
    const struct {
        const char* name;
        bool onto_report;
    } rows[] = {
        {"moved onto the report's name", true},
        {"moved onto a later TARGET's output name", false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        Batch b;
        const fs::path t1 = b.target(u8"a.bin", 1), t2 = b.target(u8"b.bin", 2), t3 = b.target(u8"c.bin", 3);
        Bytes y = read(t2);
        y[60000] ^= 0x44;
        const fs::path onto = row.onto_report ? b.dir / u8"run.json" : b.dir / u8"c_patched.mod";
        QString log;
        QTextStream err(&log);
        BatchResult result;
        {
            AtFlush at([&](int n) {
                if (n == 1) {  // a.bin's save: b.bin gets a new file
                    write(b.dir / u8"y.new", y);
                    fs::rename(b.dir / u8"y.new", t2);
                } else if (n == 3) {  // after b.bin's save, at the next save's last steps
                    fs::rename(t2, onto);
                }
            });
            result = run_batch(b.options({t1, t2, t3}), err);
        }
        err.flush();
        EXPECT_EQ(read(onto), y) << log.toStdString();
        EXPECT_EQ(read(b.dir / u8"car.mod"), b.mod);
        EXPECT_EQ(read(b.dir / u8"car.ori"), b.ori);
        EXPECT_EQ(result.status, row.onto_report ? ExitStatus::file_error : ExitStatus::refused) << log.toStdString();
        const QString expected = row.onto_report ? QStringLiteral("File error") : QStringLiteral("Output is an input");
        EXPECT_TRUE(log.contains(expected)) << log.toStdString();
    }
}

// MOD or ORI rewritten (same size) between two TARGETs: each TARGET's entry gives the
// fingerprint of MOD and ORI as read for it, the later one says which changed, the log
// warns, and the report as a whole says so.
TEST(BatchRun, PairReadDifferentlyForALaterTargetIsSaid) {
    const struct {
        const char* name;
        const char8_t* file;  // empty for nothing rewritten
        std::size_t at;
    } rows[] = {
        {"nothing rewritten", u8"", 0},
        {"MOD rewritten at a change", u8"car.mod", 100},
        {"ORI rewritten away from the changes", u8"car.ori", 90000},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        Batch b;
        const fs::path t1 = b.target(u8"a.bin", 1), t2 = b.target(u8"b.bin", 2);
        QString log;
        QTextStream err(&log);
        BatchResult result;
        {
            AtFlush at([&](int n) {
                if (n != 1 || *row.file == u8'\0') return;
                Bytes bytes = read(b.dir / row.file);
                bytes[row.at] ^= 0x80;
                write(b.dir / row.file, bytes);
            });
            result = run_batch(b.options({t1, t2}), err);
        }
        err.flush();
        const QJsonArray targets = result.report[QStringLiteral("targets")].toArray();
        ASSERT_EQ(targets.size(), 2) << log.toStdString();
        for (const char* key : {"mod_read", "ori_read"}) {
            const QJsonObject first = targets[0].toObject()[QLatin1String(key)].toObject();
            const QJsonObject second = targets[1].toObject()[QLatin1String(key)].toObject();
            ASSERT_FALSE(first.isEmpty()) << key;
            EXPECT_EQ(first[QStringLiteral("size")].toInteger(), 100000);
            EXPECT_EQ(first[QStringLiteral("fingerprint_bytes")].toInteger(), 100000);
            EXPECT_EQ(first[QStringLiteral("fingerprint")].toString().size(), 16);
            const bool rewritten = std::u8string(row.file) == (std::string(key) == "mod_read" ? u8"car.mod" : u8"car.ori");
            EXPECT_EQ(first[QStringLiteral("fingerprint")] != second[QStringLiteral("fingerprint")], rewritten) << key;
        }
        EXPECT_FALSE(targets[0].toObject().contains(QStringLiteral("pair_changed")));
        const QString which = *row.file == u8'\0'                        ? QString()
                              : std::u8string(row.file) == u8"car.mod" ? QStringLiteral("mod")
                                                                       : QStringLiteral("ori");
        if (which.isEmpty()) {
            EXPECT_FALSE(targets[1].toObject().contains(QStringLiteral("pair_changed")));
            EXPECT_FALSE(result.report.contains(QStringLiteral("warning")));
            EXPECT_FALSE(log.contains(QStringLiteral("changed between TARGETs")));
        } else {
            EXPECT_EQ(targets[1].toObject()[QStringLiteral("pair_changed")].toArray(), QJsonArray{which});
            EXPECT_EQ(result.report[QStringLiteral("warning")].toString(), QStringLiteral("pair_changed_between_targets"));
            EXPECT_TRUE(log.contains(which.toUpper() + QStringLiteral(" changed between TARGETs"))) << log.toStdString();
        }
    }
}

}  // namespace
