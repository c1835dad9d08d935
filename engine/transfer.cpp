#include "transfer.h"

#include <algorithm>
#include <cstring>
#include <optional>
#include <utility>
#include <vector>

#include "fmt_hex.h"

namespace ori {

namespace {

enum class Mode { same, small_to_big_end, big_to_small_end };

struct Alignment {
    Mode mode = Mode::same;
    std::int64_t offset = 0;  // TARGET address of pair address a is a + offset
    std::uint64_t cut = 0;    // big_to_small_end: first pair address with a TARGET counterpart
};

// Images are compared a chunk at a time with memcmp, which runs at memory speed;
// only chunks that differ are looked at in blocks, and only blocks that differ byte by byte.
constexpr std::uint64_t chunk_size = 4096;
constexpr std::uint64_t block_size = 64;

bool same_bytes(const std::uint8_t* a, const std::uint8_t* b, std::uint64_t begin, std::uint64_t end) {
    return std::memcmp(a + begin, b + begin, static_cast<std::size_t>(end - begin)) == 0;
}

// Calls visit(change) for each address in [begin, end) where MOD differs from ORI,
// in ascending order, until visit returns false. Returns false if stopped.
template <class Visit>
bool for_each_change(const ByteImage& mod, const ByteImage& ori, std::uint64_t begin, std::uint64_t end,
                     Visit&& visit) {
    const std::uint8_t* m = mod.data();
    const std::uint8_t* o = ori.data();
    for (std::uint64_t c = begin; c < end;) {
        const std::uint64_t c_end = std::min(end, c + chunk_size);
        if (!same_bytes(m, o, c, c_end)) {
            for (std::uint64_t k = c; k < c_end; k += block_size) {
                const std::uint64_t k_end = std::min(c_end, k + block_size);
                if (same_bytes(m, o, k, k_end)) continue;
                for (std::uint64_t i = k; i < k_end; ++i) {
                    if (m[i] != o[i] && !visit(Change{i, o[i], m[i]})) return false;
                }
            }
        }
        c = c_end;
    }
    return true;
}

std::optional<std::uint64_t> first_change(const ByteImage& mod, const ByteImage& ori, std::uint64_t begin,
                                          std::uint64_t end) {
    std::optional<std::uint64_t> found;
    for_each_change(mod, ori, begin, end, [&](const Change& change) {
        found = change.addr;
        return false;
    });
    return found;
}

struct Verification {
    bool ok = true;
    std::uint64_t count = 0;
    std::vector<std::uint64_t> chunks;  // starts of the chunks that hold changes, for the apply pass
};

// Checks that TARGET holds the ORI byte at every change in [begin, len) of the pair.
Verification verify(const ByteImage& mod, const ByteImage& ori, const ByteImage& target, std::uint64_t begin,
                    std::int64_t offset) {
    Verification v;
    const auto shift = static_cast<std::uint64_t>(offset);  // wraps for a negative offset, as intended
    const std::uint64_t len_tgt = target.size();
    v.ok = for_each_change(mod, ori, begin, mod.size(), [&](const Change& change) {
        const std::uint64_t tgt_addr = change.addr + shift;
        if (tgt_addr >= len_tgt || target[tgt_addr] != change.ori_val) return false;
        ++v.count;
        const std::uint64_t chunk = change.addr - (change.addr - begin) % chunk_size;
        if (v.chunks.empty() || v.chunks.back() != chunk) v.chunks.push_back(chunk);
        return true;
    });
    return v;
}

void apply(const ByteImage& mod, const ByteImage& ori, ByteImage& target, std::int64_t offset,
           const std::vector<std::uint64_t>& chunks) {
    const auto shift = static_cast<std::uint64_t>(offset);
    for (const std::uint64_t c : chunks) {
        for_each_change(mod, ori, c, std::min<std::uint64_t>(mod.size(), c + chunk_size), [&](const Change& change) {
            target[change.addr + shift] = change.new_val;
            return true;
        });
    }
}

std::optional<Alignment> align(std::uint64_t len_mod, std::uint64_t len_tgt) {
    if (len_tgt == len_mod) return Alignment{Mode::same, 0, 0};
    // An empty pair or an empty TARGET beside a non-empty one has no alignment.
    if (len_mod > 0 && len_tgt > len_mod && len_tgt % len_mod == 0) {
        return Alignment{Mode::small_to_big_end, static_cast<std::int64_t>(len_tgt - len_mod), 0};
    }
    if (len_tgt > 0 && len_mod > len_tgt && len_mod % len_tgt == 0) {
        const std::uint64_t cut = len_mod - len_tgt;
        return Alignment{Mode::big_to_small_end, -static_cast<std::int64_t>(cut), cut};
    }
    return std::nullopt;
}

TransferResult result(TransferStatus status) {
    TransferResult r;
    r.status = status;
    return r;
}

}  // namespace

TransferResult transfer_images(const ByteImage& mod, const ByteImage& ori, ByteImage target, MessageBoxes& boxes) {
    const std::uint64_t len_mod = mod.size();
    const std::uint64_t len_ori = ori.size();
    const std::uint64_t len_tgt = target.size();

    if (len_mod != len_ori) {
        boxes.show_error("Size mismatch", "MOD and ORI are not the same size.\n\nMOD: " + std::to_string(len_mod) +
                                              " bytes\nORI: " + std::to_string(len_ori) + " bytes");
        return result(TransferStatus::failed);
    }

    const std::optional<Alignment> alignment = align(len_mod, len_tgt);
    if (!alignment) {
        boxes.show_error("Unsupported sizes", "Unsupported size combination:\n\nMOD: " + std::to_string(len_mod) +
                                                  " bytes\nORI: " + std::to_string(len_ori) +
                                                  " bytes\nTARGET: " + std::to_string(len_tgt) + " bytes");
        return result(TransferStatus::failed);
    }
    if (alignment->mode == Mode::small_to_big_end &&
        !boxes.ask_yes_no("Size notice", "MOD/ORI are smaller than TARGET.\n\nChanges will be applied to the END of "
                                         "TARGET\nat offset " +
                                             fmt_hex(static_cast<std::uint64_t>(alignment->offset)) +
                                             ".\n\nContinue?")) {
        return result(TransferStatus::cancel);
    }
    if (alignment->mode == Mode::big_to_small_end &&
        !boxes.ask_yes_no("Size notice", "MOD/ORI are larger than TARGET.\n\nTARGET is assumed to be the END "
                                         "segment\nstarting at " +
                                             fmt_hex(alignment->cut) + ".\n\nContinue?")) {
        return result(TransferStatus::cancel);
    }

    // Changes are visited in ascending order, so any change below the cut comes
    // before every comparison with TARGET; the lowest one is the one named.
    if (alignment->mode == Mode::big_to_small_end) {
        if (const auto below = first_change(mod, ori, 0, alignment->cut)) {
            boxes.show_error("Unsupported change location", "Change at " + fmt_hex(*below) +
                                                                " lies outside the END segment\n(must be \u2265 " +
                                                                fmt_hex(alignment->cut) +
                                                                ").\n\nTransfer manually in WinOLS.");
            return result(TransferStatus::failed);
        }
    }

    // Verify everything before writing anything.
    const Verification v = verify(mod, ori, target, alignment->cut, alignment->offset);
    if (!v.ok) return result(TransferStatus::failed);

    apply(mod, ori, target, alignment->offset, v.chunks);

    TransferResult r;
    r.status = TransferStatus::applied;
    r.patched = std::move(target);
    r.count = v.count;
    return r;
}

TransferResult analyse_and_patch(const std::filesystem::path& mod_path, const std::filesystem::path& ori_path,
                                 const std::filesystem::path& target_path, MessageBoxes& boxes) {
    const ByteImage mod = load_bytes(mod_path);
    const ByteImage ori = load_bytes(ori_path);
    ByteImage target = load_bytes(target_path);
    return transfer_images(mod, ori, std::move(target), boxes);
}

}  // namespace ori
