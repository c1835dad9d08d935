#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "changes.h"
#include "file_io.h"
#include "progress.h"
#include "refusal.h"
#include "transfer_result.h"

namespace ori {

// How the engine talks to the user: it tells what it refuses and asks its questions as data,
// and the front end words them (the window as boxes, the command line as lines; tests
// script them). Progress, when the user may stop the work, comes the same way.
class MessageBoxes : public Progress {
public:
    virtual ~MessageBoxes() = default;
    // Told as soon as the engine refuses, before any search that follows; the result holds
    // the refusal too.
    virtual void refuse(const Refusal& refusal) = 0;
    // True to go on.
    virtual bool ask(const Question& question) = 0;
};

// MOD and ORI are read side by side through buffers of this size, and TARGET is read in
// pieces of it; only TARGET is held whole. The entry points take another size, so that
// tests can put the buffers' edges wherever they like.
inline constexpr std::size_t pair_buffer_size = std::size_t{4} << 20;

// How the patched copy of a transfer's TARGET is saved: only while MOD, ORI and TARGET are
// still the files that were read, never over one of them, and as private as TARGET.
SaveRules output_rules(const TransferResult& result);

// Reads the three files and carries every MOD/ORI difference onto a copy of TARGET.
// Refusals, a declined question and a stop asked through `boxes.progress` are results; a
// file that cannot be read throws FileError.
TransferResult analyse_and_patch(const std::filesystem::path& mod_path, const std::filesystem::path& ori_path,
                                 const std::filesystem::path& target_path, MessageBoxes& boxes,
                                 std::size_t buffer_size = pair_buffer_size);

// The same on images already in memory; `target` becomes the patched copy.
TransferResult transfer_images(const ByteImage& mod, const ByteImage& ori, ByteImage target, MessageBoxes& boxes,
                               std::size_t buffer_size = pair_buffer_size);

}  // namespace ori
