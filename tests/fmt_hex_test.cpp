/*
 * Compares fmt_hex's text with literals for values from zero to the 64-bit maximum.
 */
#include <gtest/gtest.h>

#include "fmt_hex.h"

namespace {

TEST(FmtHex, PadsToSixUpperCaseDigitsAndNeverCuts) {
    // 0xAB gains four zeros to reach six digits; 0x1000000 keeps its seven.
    const struct {
        std::uint64_t value;
        const char* expected;
    } cases[] = {
        {0, "0x000000"},
        {0xAB, "0x0000AB"},
        {0x200000, "0x200000"},
        {0xFFFFFF, "0xFFFFFF"},
        {0x1000000, "0x1000000"},
        {0xDEADBEEFCAFEULL, "0xDEADBEEFCAFE"},
        {0xFFFFFFFFFFFFFFFFULL, "0xFFFFFFFFFFFFFFFF"},
    };
    // The streamed decimal value tells which row failed.
    for (const auto& c : cases) EXPECT_EQ(ori::fmt_hex(c.value), c.expected) << c.value;
}

}  // namespace
