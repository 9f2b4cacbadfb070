#include "app/add_arg.hpp"

#include <gtest/gtest.h>

using th::app::parse_add_arg;
using ArgList = std::vector<std::string>;

TEST(ParseAddArg, Table) {
    struct Case {
        ArgList args;
        std::optional<std::string> want;
    } cases[] = {
        {{"th"}, std::nullopt},
        {{"th", "--add", "/home/u/proj"}, "/home/u/proj"},
        {{"th", "--add"}, std::nullopt},                               // option last
        {{"th", "--add", "   "}, std::nullopt},                        // blanks only
        {{"th", "--add", "\"\"\""}, std::nullopt},                     // quotes only
        {{"th", "--add", " \t\"\"/a b/\"\" \n"}, "/a b/"},             // blanks, then doubled quotes
        {{"th", "--add", "\xC2\xA0/x\xE3\x80\x80"}, "/x"},             // Unicode blanks (NBSP, ideographic)
        {{"th", "--add", "/a\"b"}, "/a\"b"},                           // inner quote stays
        {{"th", "--add", "\" /p \""}, " /p "},                         // blanks inside the quotes stay
        {{"th", "--add", "/first", "--add", "/second"}, "/first"},     // only the first option counts
        {{"th", "--add", "", "--add", "/second"}, std::nullopt},       // ...even when its value is empty
        {{"th", "--ADD", "/x"}, std::nullopt},                         // case-sensitive
        {{"th", "--add=/x"}, std::nullopt},                            // nothing attached
        {{"th", "--add", "rel/dir"}, "rel/dir"},                       // relative stays relative
        {{"th", "--add", "C:\\p\\"}, "C:\\p\\"},                       // trailing backslash stays
        {{"--add", "/x"}, "/x"},                                       // the program path is walked too
        {{"th", "x", "--add", "--add"}, "--add"},
    };
    for (const auto& c : cases) {
        std::string shown;
        for (const auto& a : c.args) shown += "[" + a + "]";
        EXPECT_EQ(parse_add_arg(c.args), c.want) << shown;
    }
}

TEST(FirstArg, OnlyTheFirstArgumentSelectsAMode) {
    using th::app::first_arg_is;
    EXPECT_TRUE(first_arg_is({"th", "--serve", "--port", "1"}, "--serve"));
    EXPECT_FALSE(first_arg_is({"th", "--add", "--serve"}, "--serve"));  // a folder named "--serve"
    EXPECT_FALSE(first_arg_is({"th", "--add", "x", "--serve"}, "--serve"));
    EXPECT_FALSE(first_arg_is({"th"}, "--serve"));
    EXPECT_EQ(parse_add_arg({"th", "--add", "--serve"}), "--serve");
}

TEST(RelaunchArgs, SameModeAndOptionsWithoutTheHandledFolder) {
    using th::app::relaunch_args;
    struct Case {
        ArgList args;
        std::optional<int> port;
        ArgList want;
    } cases[] = {
        {{"th"}, std::nullopt, {}},
        {{"th", "--add", "/p", "--test-hooks"}, std::nullopt, {"--test-hooks"}},
        {{"th", "--add"}, std::nullopt, {}},
        // headless: the bound port replaces a given one or is added; the data folder stays as written
        {{"th", "--serve", "--data-dir", "rel dir", "--test-hooks"}, 40123,
         {"--serve", "--data-dir", "rel dir", "--test-hooks", "--port", "40123"}},
        {{"th", "--serve", "--port", "0", "--add", "/x", "--data-dir", "/d"}, 40123,
         {"--serve", "--data-dir", "/d", "--port", "40123"}},
        // an option's value is never read as an option
        {{"th", "--serve", "--data-dir", "--add", "--port", "9"}, 9, {"--serve", "--data-dir", "--add", "--port", "9"}},
    };
    for (const auto& c : cases) {
        std::string shown;
        for (const auto& a : c.args) shown += "[" + a + "]";
        EXPECT_EQ(relaunch_args(c.args, c.port), c.want) << shown;
    }
}
