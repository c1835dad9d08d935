#pragma once

#include <array>
#include <cstdint>
#include <utility>
#include <vector>

#include "byte_image.h"
#include "changes.h"
#include "change_report.h"

namespace ori {

// Gathers changed positions into runs of consecutive addresses of one kind; keeps the
// first `kept_ranges` runs and counts them all.
class RangeCollector {
public:
    explicit RangeCollector(std::int64_t offset) : shift_(static_cast<std::uint64_t>(offset)) {}
    void add(std::uint64_t addr, ChangeRange::Kind kind);
    // Closes the last run; returns the kept runs and the total.
    std::pair<std::vector<ChangeRange>, std::uint64_t> finish();

private:
    void close();

    std::uint64_t shift_;
    ChangeRange current_;
    bool open_ = false;
    std::vector<ChangeRange> kept_;
    std::uint64_t total_ = 0;
};

// The picture of the pair: 64 equal slices, each showing the worst of the addresses that
// lie in it, wholly or in part.
class Picture {
public:
    explicit Picture(std::uint64_t len) : len_(len) {}
    void mark(std::uint64_t addr, Cell cell);
    [[nodiscard]] const std::array<Cell, picture_cells>& cells() const { return marks_; }

private:
    std::uint64_t len_;
    std::array<Cell, picture_cells> marks_{};
};

// What TARGET holds at each change from the first disagreement on, gathered in the same
// pass that found it.
class MismatchScan {
public:
    MismatchScan(std::uint64_t len_pair, std::int64_t offset)
        : picture_(len_pair), ranges_(offset), shift_(static_cast<std::uint64_t>(offset)) {}
    void classify(const Change& change, const ByteImage& target);
    // A change where TARGET held the ORI byte (and got the MOD byte, since put back).
    void agreed(std::uint64_t addr);
    MismatchReport finish();

private:
    MismatchReport report_;
    Picture picture_;
    RangeCollector ranges_;
    std::uint64_t shift_;
};

}  // namespace ori
