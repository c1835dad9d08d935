#include "output_clashes.h"

#include <map>
#include <optional>
#include <system_error>
#include <utility>

#include "file_io.h"
#include "log_names.h"
#include "output_path.h"

namespace fs = std::filesystem;

namespace {

// A path as the file system tells names apart: bytes on Linux (two names shown alike may
// differ), text without case on Windows (two names for one file clash).
QString name_key(const fs::path& path) {
#ifdef Q_OS_WIN
    return QString::fromStdWString(path.native()).toCaseFolded();
#else
    return QString::fromLatin1(path.native().data(), static_cast<qsizetype>(path.native().size()));
#endif
}

// Where a save of `path` lands: its real folder, by identity, and its name there, once a link
// at the name is followed as the save follows it. Two names that reach one file through
// linked folders or ".." get one key; two files that only look alike get two. A path the
// save would refuse, or whose folder does not exist yet (a dry run's --output-dir), is
// known by its text.
QString place_key(const fs::path& path) {
    try {
        const ori::OutputPlace place = ori::locate_output(path);
        return QStringLiteral("%1:%2/").arg(place.folder.device).arg(place.folder.index) +
               name_key(place.name);
    } catch (const ori::FileError&) {
        std::error_code ec;
        const fs::path absolute = fs::absolute(path, ec);
        return name_key((ec ? path : absolute).lexically_normal());
    }
}

}  // namespace

// Why the report cannot be saved at `path`, checked before any work: empty when it can.
QString report_refusal(const fs::path& path, const std::vector<fs::path>& inputs, const std::vector<fs::path>& outs) {
    ori::OutputPlace place;
    try {
        place = ori::locate_output(path);
    } catch (const ori::FileError& e) {
        return QString::fromStdString(e.what());
    }
    const QString cannot = QStringLiteral("Cannot write \"%1\": ").arg(shown_path(path));
    if (place.existing) {
        for (const fs::path& input : inputs) {
            if (ori::file_id(input) == place.existing) {
                return cannot + QStringLiteral("it is one of the input files and would be overwritten");
            }
        }
    }
    const QString key = place_key(path);
    for (const fs::path& out : outs) {
        if (place_key(out) == key) return cannot + QStringLiteral("it is also the output file %1").arg(shown_output(out));
    }
    if (!place.folder_writable) return cannot + QStringLiteral("its folder does not allow new files");
    if (place.folder_locked) {
        return cannot + QStringLiteral("its folder is append-only or immutable (chattr +a, +i), where no file can "
                                       "take another's place");
    }
    return {};
}

std::vector<Clash> clashes(const std::vector<fs::path>& targets, const std::vector<fs::path>& outs) {
    // Counted, not compared pairwise: a batch may name thousands of TARGETs. A TARGET that is
    // not there clashes with nothing: its own run says it cannot be read.
    std::vector<std::optional<ori::FileId>> ids;
    std::vector<QString> keys;
    std::map<std::pair<std::uint64_t, std::uint64_t>, int> same_id;
    std::map<QString, int> same_key;
    for (std::size_t i = 0; i < targets.size(); ++i) {
        ids.push_back(ori::file_id(targets[i]));
        keys.push_back(ids.back() ? place_key(outs[i]) : QString());
        if (!ids.back()) continue;
        ++same_id[{ids.back()->device, ids.back()->index}];
        ++same_key[keys.back()];
    }
    std::vector<Clash> found(targets.size(), Clash::none);
    for (std::size_t i = 0; i < targets.size(); ++i) {
        if (!ids[i]) continue;
        if (same_id[{ids[i]->device, ids[i]->index}] > 1) {
            found[i] = Clash::same_target;
        } else if (same_key[keys[i]] > 1) {
            found[i] = Clash::same_output;
        }
    }
    return found;
}

Message clash_message(Clash clash, const QString& target, const QString& out) {
    if (clash == Clash::same_target) {
        return {Message::Kind::error, QStringLiteral("TARGET given twice"),
                QStringLiteral("The TARGET\n%1\nis given more than once.\n\nNothing was written for it. Give each "
                               "TARGET once, then transfer again.")
                    .arg(target),
                {}, {target}};
    }
    return {Message::Kind::error, QStringLiteral("Output name clash"),
            QStringLiteral("The output file\n%1\nwould be written for more than one TARGET.\n\nNothing was written "
                           "for these TARGETs. Give them different names, then transfer again.")
                .arg(out),
            {}, {out}};
}

