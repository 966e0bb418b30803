// The tool's parsing of option values, on both targets.
#include <stdint.h>

#include <string>

#include <gtest/gtest.h>

#include "commands/command_line.h"

namespace velmoth_tool {
namespace {

// The accepted rows set the rule: decimal digits, at most a space, then an optional unit in either
// letter case that counts in powers of 1024, so 2gb is 2 x 2^30. 15EiB still fits, while 16EiB is
// 2^64, one more than UINT64_MAX.
TEST(SizeOptionTest, DigitsAndAUnitAloneAndNothingPastTheLargest) {
    struct Case {
        const char* text;
        bool ok;
        uint64_t value;
    } cases[] = {
        {"0", true, 0},
        {"256MiB", true, 256u << 20},
        {"64m", true, 64u << 20},
        {"1 KiB", true, 1024},
        {"2gb", true, uint64_t{2} << 30},
        {"7b", true, 7},
        {"18446744073709551615", true, UINT64_MAX},
        {"15EiB", true, uint64_t{15} << 60},
        {"-1", false, 0},
        {"18446744073709551616", false, 0},
        {"16EiB", false, 0},
        {"99999999999999999999999", false, 0},
        {"1e3", false, 0},
        {"0x10", false, 0},
        {"5x", false, 0},
        {"", false, 0},
        {"MiB", false, 0},
        {"1.5GiB", false, 0},
        {"+3", false, 0},
        {"1bb", false, 0},
    };
    for (const Case& c : cases) {
        // Differs from every expected value, so an accepted row that stores nothing fails.
        uint64_t value = 12345;
        std::string why;
        EXPECT_EQ(ParseSize(c.text, UINT64_MAX, &value, &why), c.ok) << c.text;
        if (c.ok) {
            EXPECT_EQ(value, c.value) << c.text;
        } else {
            EXPECT_NE(why.find(c.text), std::string::npos) << why;
        }
    }
    uint64_t value = 0;
    std::string why;
    // 4GiB is 4294967296, one past the limit; the next call passes the limit itself, which is
    // allowed.
    EXPECT_FALSE(ParseSize("4GiB", 0xFFFFFFFFu, &value, &why));  // past a 32-bit size
    EXPECT_TRUE(ParseSize("4294967295", 0xFFFFFFFFu, &value, &why));
}

}  // namespace
}  // namespace velmoth_tool
