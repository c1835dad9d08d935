/*
 * Turns a number into hex text: to_chars writes bare lower-case digits, which are then zero-padded
 * and raised to upper case.
 */
#include "fmt_hex.h"

#include <array>
#include <cctype>
#include <charconv>

namespace ori {

std::string fmt_hex(std::uint64_t n) {
    std::array<char, 16> digits{};
    const auto [end, ec] = std::to_chars(digits.data(), digits.data() + digits.size(), n, 16);
    (void)ec;  // 16 hex digits always suffice for 64 bits
    const auto len = static_cast<std::size_t>(end - digits.data());

    std::string out = "0x";
    // 0x1F has two digits, so four zeros go in front: 0x00001F.
    if (len < 6) out.append(6 - len, '0');
    for (std::size_t i = 0; i < len; ++i) {
        out.push_back(static_cast<char>(std::toupper(static_cast<unsigned char>(digits[i]))));
    }
    return out;
}

}  // namespace ori
