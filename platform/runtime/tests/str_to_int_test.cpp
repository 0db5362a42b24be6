// SPDX-License-Identifier: GPL-3.0-or-later
#include "platform/str_to_int.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "platform/exceptions.h"

namespace {

struct Case {
    std::string text;
    std::optional<std::int32_t> expected;  // nullopt: refused
};

TEST(StrToIntTest, ConvertsOrRefusesWithTheRuntimeMessage) {
    const Case cases[] = {
        {"12", 12},
        {"  12", 12},
        {"0012", 12},
        {"-0", 0},
        {"-2", -2},
        {"+7", 7},
        {"$C", 12},
        {"$c", 12},
        {"  $1f", 31},
        {"$0000000000FF", 255},
        {"2147483647", 2147483647},
        {"-2147483647", -2147483647},
        {"000000000002147483647", 2147483647},
        {"$7FFFFFFF", 2147483647},
        {"$80000000", -2147483647 - 1},
        {"$FFFFFFFF", -1},
        {"-2147483648", std::nullopt},
        {"2147483648", std::nullopt},
        {"99999999999999999999999", std::nullopt},
        {"$100000000", std::nullopt},
        {"12 files", std::nullopt},
        {"12 ", std::nullopt},
        {"+$C", std::nullopt},
        {"-$C", std::nullopt},
        {"$-C", std::nullopt},
        {"0x1F", std::nullopt},
        {"1F", std::nullopt},
        {"$G", std::nullopt},
        {"$", std::nullopt},
        {"-", std::nullopt},
        {"+", std::nullopt},
        {"+-1", std::nullopt},
        {"- 1", std::nullopt},
        {"", std::nullopt},
        {"   ", std::nullopt},
        {"\t12", std::nullopt},
        {"abc", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("text '" + c.text + "'");
        if (c.expected) {
            EXPECT_EQ(platform::StrToInt(c.text), *c.expected);
            continue;
        }
        try {
            platform::StrToInt(c.text);
            ADD_FAILURE() << "accepted";
        } catch (const platform::EConvertError& error) {
            EXPECT_EQ(error.what(), "'" + c.text + "' is not a valid integer value");
        }
    }
    // A NUL byte is no digit either (what() cannot carry it, so only the type is checked).
    EXPECT_THROW(platform::StrToInt(std::string_view("1\0002", 3)), platform::EConvertError);
}

}  // namespace
