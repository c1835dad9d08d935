#pragma once

#include <QString>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <span>

#include "file_io.h"
#include "messages.h"
#include "transfer.h"

// One transfer of the pair onto one TARGET, from the check of the output's name to the save,
// as the window and the command line both run it. They differ only in how they show a
// message, offer the places found and run long work.
class Front {
public:
    virtual ~Front() = default;
    virtual void show(const Message& message) = 0;
    // The mismatch where the ORI data was found elsewhere in TARGET and every change proven
    // there: true to transfer there.
    virtual bool take_found_places(const Message& mismatch, const ori::Placement& found) = 0;
    // Runs `work`, giving it the engine's boxes and progress, and throws again what it threw.
    virtual void run(const std::function<void(ori::MessageBoxes&)>& work) = 0;
    // Whether the user has stopped the run (Cancel, or the window closing).
    [[nodiscard]] virtual bool stopped() const = 0;
};

using TransferFunction = std::function<ori::TransferResult(
    const std::filesystem::path&, const std::filesystem::path&, const std::filesystem::path&, ori::MessageBoxes&)>;
// Writes the bytes to the path under the rules; false when the progress asked it to stop,
// with nothing written.
using SaveFunction = std::function<bool(const std::filesystem::path&, std::span<const std::uint8_t>,
                                        ori::Progress&, const ori::SaveRules&)>;

struct TargetJob {
    std::filesystem::path mod, ori, target, out;
    QString out_shown;  // the output as messages name it
    bool dry_run = false;
    bool hash_output = false;             // keep the output's SHA-256 in the outcome
    std::span<const ori::FileId> keep;    // files no save may replace, besides the inputs
    std::span<const ori::InputRecord> read;  // ... and files read earlier in the same run, as read
    TransferFunction transfer;            // none: the real engine
    SaveFunction save;                    // none: the real save
};

// How the run ended, with what the engine found.
struct Outcome {
    enum class Kind {
        applied,      // saved
        would_apply,  // a dry run that would have saved
        mismatch,     // TARGET does not hold the ORI bytes, and no placement was taken
        refused,      // the engine refused the sizes or the change's place, or the output is an input
        cancelled,    // a question answered no, or the user stopped the run
        file_error,   // a file could not be read or written
        error,        // a fault of the program's own
    };
    Kind kind = Kind::refused;
    std::uint64_t count = 0;
    bool at_found_places = false;
    bool nothing_to_transfer = false;  // MOD equals ORI: the output is a copy of TARGET
    ori::TransferResult result;        // the patched bytes dropped once saved
    QString output_sha256;             // with `hash_output`, of the bytes saved or that would be
};

Outcome run_target(const TargetJob& job, Front& front);
