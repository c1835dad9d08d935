/*
 * Builds the inputs for engine tests and records what the engine shows. Byte vectors made by the
 * generators become images or files in a temporary folder, and the transfer runs on either form.
 * Its message boxes go to a recorder that logs each one and takes its answers from the front of a
 * queue. A check callback then gets the result and the recorder together.
 */
#include "engine_test_support.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <algorithm>
#include <fstream>
#include <iterator>
#include <random>
#include <stdexcept>

namespace ori::testing {

ByteImage image_of(const std::vector<std::uint8_t>& bytes) {
    ByteImage image(bytes.size());
    // An empty vector's data() may be null, which memcpy must not be given even for zero bytes.
    if (!bytes.empty()) std::memcpy(image.data(), bytes.data(), bytes.size());
    return image;
}

std::size_t test_buffer() {
    // The environment is read on the first call only; later changes to the variable have no
    // effect.
    static const std::size_t size = [] {
        const char* named = std::getenv("ORI_TEST_BUFFER");
        return named != nullptr ? static_cast<std::size_t>(std::strtoull(named, nullptr, 10)) : pair_buffer_size;
    }();
    return size;
}

std::vector<std::uint8_t> bytes_of(const ByteImage& image) { return {image.data(), image.data() + image.size()}; }

void ScriptedBoxes::show_error(const std::string& title, const std::string& text) {
    events.push_back({BoxEvent::Kind::error, title, text});
}

bool ScriptedBoxes::ask_yes_no(const std::string& title, const std::string& text) {
    events.push_back({BoxEvent::Kind::question, title, text});
    if (answers_.empty()) {
        // The flag stays set, so a check can tell this default "no" from a scripted one.
        unscripted_question = true;
        return false;
    }
    const bool answer = answers_.front();
    answers_.pop_front();
    return answer;
}

TempDir::TempDir() {
    std::random_device rd;
    // create_directory returns false when the name already exists, so a clash draws another
    // number; other failures throw at once.
    for (int i = 0; i < 100; ++i) {
        auto candidate = std::filesystem::temp_directory_path() / ("ori-test-" + std::to_string(rd()));
        if (std::filesystem::create_directory(candidate)) {
            path_ = candidate;
            return;
        }
    }
    throw std::runtime_error("cannot create a temporary directory");
}

TempDir::~TempDir() {
    std::error_code ignored;
    // A test may have taken away the owner's rights to this folder, which would block the removal.
    // The error_code overloads keep the destructor from throwing.
    std::filesystem::permissions(path_, std::filesystem::perms::owner_all, std::filesystem::perm_options::add, ignored);
    std::filesystem::remove_all(path_, ignored);
}

std::filesystem::path TempDir::write(const std::filesystem::path& name, const std::vector<std::uint8_t>& bytes) const {
    // Folders inside `name` must already exist, as the stream creates only the file.
    const auto p = path_ / name;
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    if (!out) throw std::runtime_error("cannot write test file " + utf8(p));
    return p;
}

std::vector<std::uint8_t> read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("cannot read test file " + utf8(path));
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

}  // namespace ori::testing

namespace ori::testing {

std::vector<std::uint8_t> counting(std::size_t n) {
    std::vector<std::uint8_t> b(n);
    // Mixing in the next byte sets 256-byte blocks apart: i = 255 gives 255, but 256 gives 1 and
    // 257 gives 0, where a plain count would restart at 0, 1.
    for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(i ^ (i >> 8));
    return b;
}

std::vector<std::uint8_t> random_bytes(std::size_t n, std::uint32_t seed) {
    std::mt19937 rng(seed);
    std::vector<std::uint8_t> b(n);
    // The standard fixes mt19937's output, so a seed gives the same bytes on every platform.
    for (auto& x : b) x = static_cast<std::uint8_t>(rng());
    return b;
}

std::vector<std::uint8_t> slice(const std::vector<std::uint8_t>& b, std::size_t from, std::size_t to) {
    // Needs from <= to <= b.size(); equal bounds give an empty result.
    return {b.begin() + static_cast<std::ptrdiff_t>(from), b.begin() + static_cast<std::ptrdiff_t>(to)};
}

std::vector<std::uint8_t> join(std::initializer_list<std::vector<std::uint8_t>> parts) {
    std::vector<std::uint8_t> out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

std::string utf8(const std::filesystem::path& path) {
    const std::u8string s = path.u8string();
    return {s.begin(), s.end()};
}

std::vector<std::filesystem::path> names_in(const std::filesystem::path& dir) {
    std::vector<std::filesystem::path> names;
    for (const auto& entry : std::filesystem::directory_iterator(dir)) names.push_back(entry.path().filename());
    // directory_iterator promises no order, so sorting makes lists comparable.
    std::sort(names.begin(), names.end());
    return names;
}

void transfer_both_ways(const TempDir& dir, const std::vector<std::uint8_t>& mod, const std::vector<std::uint8_t>& ori,
                        const std::vector<std::uint8_t>& tgt, const std::deque<bool>& answers,
                        const std::function<void(const TransferResult&, const ScriptedBoxes&)>& check) {
    {
        SCOPED_TRACE("images in memory");
        ScriptedBoxes boxes(answers);
        check(transfer_images(image_of(mod), image_of(ori), image_of(tgt), boxes, test_buffer()), boxes);
    }
    {
        SCOPED_TRACE("files");
        // The first run used up its answers, so this one starts with a full script and no events.
        ScriptedBoxes boxes(answers);
        check(analyse_and_patch(dir.write(u8"car.mod", mod), dir.write(u8"car.ori", ori), dir.write(u8"other.bin", tgt),
                                boxes, test_buffer()),
              boxes);
    }
}

}  // namespace ori::testing
