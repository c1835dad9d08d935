#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

#include "byte_image.h"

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

struct TransferResult {
    TransferStatus status = TransferStatus::failed;
    ByteImage patched;        // the patched TARGET; meaningful only when applied
    std::uint64_t count = 0;  // number of changes written; meaningful only when applied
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
