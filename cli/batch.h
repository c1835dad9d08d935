#pragma once

#include <QJsonObject>

#include <filesystem>
#include <vector>

// One MOD/ORI pair carried onto each TARGET in turn, as the window would carry it onto one.
// Paths are the engine's, so that a name that is not valid text keeps its bytes.

struct BatchOptions {
    std::filesystem::path mod;
    std::filesystem::path ori;
    std::vector<std::filesystem::path> targets;
    bool yes = false;           // accept the size questions
    bool found_places = false;  // transfer where the ORI data was proven to lie elsewhere in TARGET
    std::filesystem::path output_dir;  // empty: each output beside its TARGET
    bool dry_run = false;       // check and report, write nothing
    bool quiet = false;         // only refusals, warnings and errors on standard error
    bool want_report = false;   // gather the JSON report ...
    bool report_to_stdout = false;     // ... for the caller to print, or save it at:
    std::filesystem::path report_path;
    bool progress = false;      // a progress line for large files (standard error is a terminal)
};

// What scripts can rely on. Where several apply, the highest wins.
enum class ExitStatus : int {
    all_applied = 0,
    refused = 1,      // at least one TARGET refused or mismatched
    usage = 2,        // before any TARGET: wrong arguments, MOD and ORI not a pair, a report path or an
                      // --output-dir refused
    file_error = 3,   // at least one file could not be read or written
};

struct BatchResult {
    ExitStatus status = ExitStatus::all_applied;
    QJsonObject report;  // filled when BatchOptions::want_report
};

// Runs every TARGET; messages go to `err` (UTF-8, one line each). A report path that cannot
// be saved, or that would replace an input or an output, and an --output-dir through another
// user's folder or link below a shared folder, are refused with `usage` before anything is
// done; so are a MOD and an ORI that are not a pair. A MOD or ORI that cannot be read is
// said once, before any TARGET, with `file_error`.
BatchResult run_batch(const BatchOptions& options, class QTextStream& err);
