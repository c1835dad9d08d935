#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "file_io.h"

namespace ori {

// How the engine talks to the user. The window supplies real dialogs; tests script them.
// Texts are UTF-8.
class MessageBoxes {
public:
    virtual ~MessageBoxes() = default;
    virtual void show_error(const std::string& title, const std::string& text) = 0;
    virtual bool ask_yes_no(const std::string& title, const std::string& text) = 0;
};

enum class TransferStatus {
    applied,  // every change was written into the copy of TARGET
    failed,   // the files do not fit together, or TARGET does not carry the ORI bytes
    cancel,   // the user declined a size question
};

// MOD and ORI are read side by side through buffers of this size; only TARGET is held whole.
inline constexpr std::size_t pair_buffer_size = std::size_t{4} << 20;

// Ranges reported to the user are kept to this many; the total is counted on.
inline constexpr std::size_t kept_ranges = 100;
inline constexpr std::size_t picture_cells = 64;

// A run of changed positions at consecutive pair addresses.
struct ChangeRange {
    enum class Kind : std::uint8_t {
        written,     // applied: the MOD bytes went here
        already_mod, // TARGET already holds the MOD byte at each position
        other,       // TARGET holds a byte that is neither the ORI nor the MOD byte
    };
    std::uint64_t pair_addr = 0;
    std::uint64_t tgt_addr = 0;
    std::uint64_t length = 0;
    Kind kind = Kind::written;
    // For `other`: how far from the expected TARGET address the ORI bytes around the
    // range occur, when they occur exactly once elsewhere in TARGET.
    std::optional<std::int64_t> shift;
    bool operator==(const ChangeRange&) const = default;
};

// What one slice of the pair holds at worst; the order is the order of precedence.
enum class Cell : std::uint8_t { no_change, agrees, already_mod, other };

// Where and how TARGET disagrees with ORI at the changed positions.
struct MismatchReport {
    std::uint64_t agree = 0;        // changed positions where TARGET holds the ORI byte
    std::uint64_t already_mod = 0;  // ... the MOD byte
    std::uint64_t other = 0;        // ... some other byte
    std::vector<ChangeRange> ranges;  // the first `kept_ranges` disagreeing runs
    std::uint64_t total_ranges = 0;
    std::array<Cell, picture_cells> cells{};  // the pair in 64 equal slices
};

struct TransferResult {
    TransferStatus status = TransferStatus::failed;
    ByteImage patched;        // the patched TARGET; meaningful only when applied
    std::uint64_t count = 0;  // number of changes written; meaningful only when applied
    // Applied: where the changes went, the first `kept_ranges` runs and how many in all.
    std::vector<ChangeRange> written;
    std::uint64_t written_total = 0;
    // Failed because TARGET does not hold the ORI byte at some changed position.
    std::optional<MismatchReport> mismatch;
};

// One byte where MOD differs from ORI.
struct Change {
    std::uint64_t addr;
    std::uint8_t ori_val;
    std::uint8_t new_val;
};

// Reads the three files and carries every MOD/ORI difference onto a copy of TARGET.
// Refusals and a declined question are results; a file that cannot be read throws FileError.
TransferResult analyse_and_patch(const std::filesystem::path& mod_path, const std::filesystem::path& ori_path,
                                 const std::filesystem::path& target_path, MessageBoxes& boxes);

// The same on images already in memory; `target` becomes the patched copy.
TransferResult transfer_images(const ByteImage& mod, const ByteImage& ori, ByteImage target, MessageBoxes& boxes);

}  // namespace ori
