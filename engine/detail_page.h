#pragma once

#include <string>
#include <utility>
#include <vector>

namespace ori {

// The details of a box as lines, each tagged where it is made: a sentence, which a window
// wraps at its pane's width, or a table row (a range, the picture, its legend), which keeps
// to one line in a fixed-width font. An empty sentence is a blank line.
class DetailPage {
public:
    struct Line {
        std::string text;
        bool row = false;
    };

    void sentence(std::string text) { lines_.push_back({std::move(text), false}); }
    void row(std::string text) { lines_.push_back({std::move(text), true}); }
    void blank() { sentence({}); }
    void append(const DetailPage& more) { lines_.insert(lines_.end(), more.lines_.begin(), more.lines_.end()); }

    [[nodiscard]] bool empty() const { return lines_.empty(); }
    [[nodiscard]] const std::vector<Line>& lines() const { return lines_; }
    // Each line followed by a line break.
    [[nodiscard]] std::string text() const {
        std::string all;
        for (const Line& line : lines_) {
            all += line.text;
            all += '\n';
        }
        return all;
    }

private:
    std::vector<Line> lines_;
};

}  // namespace ori
