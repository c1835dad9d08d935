#pragma once

#include <cstdint>
#include <string>

namespace ori {

// "0x" and upper-case hex digits, zero-filled to at least six; larger values
// are written in full.
std::string fmt_hex(std::uint64_t n);

}  // namespace ori
