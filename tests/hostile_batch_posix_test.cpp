// A hostile reviewer's rows against the batch: an input hard-linked onto the hidden name a
// save's finished temporary carries, just before it takes the place of an older output or an
// older report. The run must not then answer that all was applied while the output's or the
// report's name holds the input.
#include <gtest/gtest.h>

#include <QJsonDocument>
#include <QJsonObject>
#include <QString>
#include <QTextStream>

#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <random>
#include <vector>

#include <sys/stat.h>

#include "batch.h"
#include "batch_files.h"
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

}  // namespace
