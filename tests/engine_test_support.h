#pragma once

#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <string>
#include <vector>

#include "transfer.h"

namespace ori::testing {

ByteImage image_of(const std::vector<std::uint8_t>& bytes);

// The buffer size the engine's tables run with: the engine's own, or the one ORI_TEST_BUFFER
// names. The tables run again with tiny buffers (see CMakeLists.txt), so that every key,
// sample and context of them crosses a buffer's edge somewhere, and must come out the same.
std::size_t test_buffer();
std::vector<std::uint8_t> bytes_of(const ByteImage& image);

// What the engine told or asked, as data: the words are the front ends'.
struct BoxEvent {
    enum class Kind { error, question } kind;
    Refusal refusal{};    // an error
    Question question{};  // a question
    bool operator==(const BoxEvent&) const = default;
};

BoxEvent size_mismatch_box(std::uint64_t len_mod, std::uint64_t len_ori);
BoxEvent unsupported_sizes_box(std::uint64_t len_pair, std::uint64_t len_tgt);
BoxEvent outside_end_box(std::uint64_t len_pair, std::uint64_t len_tgt, std::uint64_t change_at, std::uint64_t cut);
BoxEvent smaller_pair_box(std::uint64_t offset);
BoxEvent larger_pair_box(std::uint64_t cut);

// The kind of refusal or question, as a name for test tables ("unsupported_sizes",
// "pair_smaller"), and the whole event with its numbers.
std::string kind_name(const BoxEvent& event);
std::string describe(const BoxEvent& event);

// Records every refusal and question of the engine and answers questions from a script.
class ScriptedBoxes : public MessageBoxes {
public:
    explicit ScriptedBoxes(std::deque<bool> answers = {}) : answers_(std::move(answers)) {}
    void refuse(const Refusal& refusal) override;
    bool ask(const Question& question) override;

    std::vector<BoxEvent> events;
    bool unscripted_question = false;

private:
    std::deque<bool> answers_;
};

// A fresh folder under the system's temporary directory, removed with the object.
class TempDir {
public:
    TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    ~TempDir();
    [[nodiscard]] const std::filesystem::path& path() const { return path_; }
    // `name` is a path, never a narrow string: non-ASCII names are written as u8"..." literals.
    std::filesystem::path write(const std::filesystem::path& name, const std::vector<std::uint8_t>& bytes) const;

private:
    std::filesystem::path path_;
};

std::vector<std::uint8_t> read_file(const std::filesystem::path& path);

// The transfer of one trio twice, with the test buffer size: on images in memory, then
// through files written to `dir`; each result goes to `check` with the boxes it showed.
void transfer_both_ways(const TempDir& dir, const std::vector<std::uint8_t>& mod, const std::vector<std::uint8_t>& ori,
                        const std::vector<std::uint8_t>& tgt, const std::deque<bool>& answers,
                        const std::function<void(const TransferResult&, const ScriptedBoxes&)>& check);

// `n` bytes that differ from their neighbours, so that a misplaced block shows.
std::vector<std::uint8_t> counting(std::size_t n);

// `n` bytes from a generator seeded with `seed`: the same for the same seed.
std::vector<std::uint8_t> random_bytes(std::size_t n, std::uint32_t seed);
// Bytes [from, to) of `b`; the parts one after another.
std::vector<std::uint8_t> slice(const std::vector<std::uint8_t>& b, std::size_t from, std::size_t to);
std::vector<std::uint8_t> join(std::initializer_list<std::vector<std::uint8_t>> parts);

// A path as UTF-8 text, as FileError writes it in its message.
std::string utf8(const std::filesystem::path& path);

// The names in a folder, sorted.
std::vector<std::filesystem::path> names_in(const std::filesystem::path& dir);

}  // namespace ori::testing
