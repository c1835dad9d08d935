#pragma once

#include <QJsonObject>
#include <QString>
#include <QStringList>

// One MOD/ORI pair carried onto each TARGET in turn, as the window would carry it onto one.

struct BatchOptions {
    QString mod;
    QString ori;
    QStringList targets;
    bool yes = false;         // accept the size questions
    bool found_places = false;  // transfer where the ORI data was proven to lie elsewhere in TARGET
    QString output_dir;       // empty: each output beside its TARGET
    bool dry_run = false;     // check and report, write nothing
    bool quiet = false;       // only refusals and errors on standard error
    bool want_report = false; // gather the JSON report ...
    QString report_path;      // ... and save it here; "-": the caller prints it
    bool progress = false;    // a progress line for large files (standard error is a terminal)
};

// What scripts can rely on.
enum class ExitStatus : int {
    all_applied = 0,
    refused = 1,      // at least one TARGET refused or mismatched
    usage = 2,
    file_error = 3,   // at least one file could not be read or written
};

struct BatchResult {
    ExitStatus status = ExitStatus::all_applied;
    QJsonObject report;  // filled when BatchOptions::want_report
};

// Runs every TARGET; messages go to `err` (UTF-8, one line each). A report path that cannot
// be saved, or that would replace an input or an output, is refused with `usage` before
// anything is done.
BatchResult run_batch(const BatchOptions& options, class QTextStream& err);
