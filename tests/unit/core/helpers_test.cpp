/*
 * Checks the small text, time and id helpers with fixed inputs and exact expected outputs, mostly
 * as tables of cases run through one loop. The helpers share no state, so the tests can run in any
 * order. The tables dwell on the edges: invalid UTF-8, NUL bytes, empty input, cuts inside a
 * character and times before 1970.
 */
#include <gtest/gtest.h>

#include <regex>
#include <set>

#include "core/error.hpp"
#include "core/ids.hpp"
#include "core/text.hpp"
#include "core/time.hpp"

using namespace th;

// A macro, so that it joins the literals beside it; the break between literals also keeps a
// following letter such as b from being read as part of the hex escape.
#define FFFD "\xEF\xBF\xBD"

TEST(LossyUtf8, OneReplacementPerMaximalInvalidSubpart) {
    // A valid start that is cut short counts once: F1 80 80, E1 80 and C2 give three marks. ED A0
    // 80 also gives three, because A0 may not follow ED and so each byte stands alone.
    struct Case {
        std::string in, out;
    } cases[] = {
        {"plain \xD9\x85\xE2\x80\xA6\xF0\x9F\x98\x80", "plain \xD9\x85\xE2\x80\xA6\xF0\x9F\x98\x80"},
        // The worked example of the Unicode standard for this practice.
        {"\x61\xF1\x80\x80\xE1\x80\xC2\x62\x80\x63\x80\xBF\x64",
         "a" FFFD FFFD FFFD "b" FFFD "c" FFFD FFFD "d"},
        {"\xED\xA0\x80", FFFD FFFD FFFD},           // a surrogate
        {"\xC0\xAF", FFFD FFFD},                    // overlong
        {"\xF4\x90\x80\x80", FFFD FFFD FFFD FFFD},  // above U+10FFFF
        {"x\xE2\x82", "x" FFFD},                    // cut short at the end
        {"\xF0\x9F\x98(", FFFD "("},
        {std::string("a\0b", 3), std::string("a\0b", 3)},
    };
    for (const auto& c : cases) EXPECT_EQ(lossy_utf8(c.in), c.out) << c.in;
}

TEST(TrimUnicode, TrimsTheWhiteSpaceSet) {
    EXPECT_EQ(trim_unicode("\xC2\xA0\xE3\x80\x80 \tx y\n\xE2\x80\xA9\xC2\x85"), "x y");
    EXPECT_EQ(trim_unicode("\xE2\x80\x8Bx"), "\xE2\x80\x8Bx");  // zero-width space is not white space
    EXPECT_EQ(trim_unicode(" \xE2\x80\x80 "), "");
    // An invalid byte is neither trimmed nor replaced.
    EXPECT_EQ(trim_unicode(" \xFF "), "\xFF");
}

// One wrong element or trailing text discards the whole list: ["a",1] gives an empty list, not
// "a". A caller can't tell bad input from an empty array.
TEST(ParseStringList, OnlyAnArrayOfStrings) {
    struct Case {
        std::string in;
        std::vector<std::string> out;
    } cases[] = {
        {R"(["a","b"])", {"a", "b"}},
        {" [ \"x\" ] \n", {"x"}},
        {"[]", {}},
        {"", {}},
        {"[1,2]", {}},
        {R"(["a",1])", {}},
        {R"(["a"]x)", {}},
        {R"(["a"][])", {}},
        {R"({"a":"b"})", {}},
        {"\"a\"", {}},
    };
    for (const auto& c : cases) EXPECT_EQ(parse_string_list(c.in), c.out) << c.in;
}

TEST(EnsureSingleLine, RefusesLineBreaksAndNul) {
    // The explicit length 3 keeps the NUL and the b after it; a plain literal would end at the
    // NUL.
    for (const std::string& bad : std::vector<std::string>{"a\nb", "a\rb", std::string("a\0b", 3)}) {
        try {
            ensure_single_line(bad, "service name");
            ADD_FAILURE() << "accepted " << bad;
        } catch (const AppError& e) {
            EXPECT_EQ(e.display(), "invalid service name");
        }
    }
    EXPECT_NO_THROW(ensure_single_line("a b\tc", "service name"));
    EXPECT_NO_THROW(ensure_single_line("", "path"));
}

// The limit counts bytes and leaves out the notice itself; the notice gives the bytes dropped,
// here 10000 - 4000 = 6000.
TEST(TruncateOutput, CutsAtACharacterBoundaryWithItsNotice) {
    EXPECT_EQ(truncate_output("abcd", 4), "abcd");
    EXPECT_EQ(truncate_output(std::string(10000, 'x'), 4000),
              std::string(4000, 'x') + "\n\xE2\x80\xA6 [truncated 6000 bytes]");
    // Byte 4 is the second byte of the three-byte "…": the cut moves back to its first byte.
    EXPECT_EQ(truncate_output("abc\xE2\x80\xA6z", 4), "abc\n\xE2\x80\xA6 [truncated 4 bytes]");
    EXPECT_EQ(truncate_output("\xE2\x80\xA6", 2), "\n\xE2\x80\xA6 [truncated 3 bytes]");
}

TEST(Rfc3339, FractionDigitsAsNeeded) {
    using namespace std::chrono;
    const system_clock::time_point base{seconds(1700000000)};  // 2023-11-14T22:13:20Z
    struct Case {
        system_clock::duration add;
        const char* text;
    } cases[] = {
        {nanoseconds(0), "2023-11-14T22:13:20+00:00"},
        {milliseconds(120), "2023-11-14T22:13:20.120+00:00"},
        {microseconds(123456), "2023-11-14T22:13:20.123456+00:00"},
        {nanoseconds(1), "2023-11-14T22:13:20.000000001+00:00"},
    };
    for (const auto& c : cases) EXPECT_EQ(format_rfc3339(base + c.add), c.text);
    // Half a second before the epoch must round down to second -1 and carry .500, not show a
    // negative fraction.
    EXPECT_EQ(format_rfc3339(system_clock::time_point{} - milliseconds(500)),
              "1969-12-31T23:59:59.500+00:00");
    // Texts of one clock sort in time order whatever their number of digits.
    EXPECT_LT(format_rfc3339(base), format_rfc3339(base + nanoseconds(1)));
    // After the common ".120" one text goes on with "+" and the other with "0"; "+" sorts below
    // the digits, so the earlier time stays first.
    EXPECT_LT(format_rfc3339(base + milliseconds(120)), format_rfc3339(base + nanoseconds(120000001)));
    EXPECT_TRUE(now_rfc3339().ends_with("+00:00"));
}

TEST(NewUuid, RandomVersion4LowerCase) {
    // The fixed 4 is the version digit, and [89ab] is a digit whose top two bits are 10, the
    // variant.
    static const std::regex form("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
    std::set<std::string> seen;
    for (int i = 0; i < 100; ++i) {
        std::string id = new_uuid();
        EXPECT_TRUE(std::regex_match(id, form)) << id;
        seen.insert(id);
    }
    EXPECT_EQ(seen.size(), 100u);
}

TEST(Helpers, SplitLines) {
    using V = std::vector<std::string_view>;
    // A final line break opens no further line, while an empty line between two breaks is kept. A
    // carriage return at the end of a line is dropped even with no newline after it.
    struct Case {
        std::string_view text;
        V want;
    } cases[] = {
        {"", V{}},
        {"a", V{"a"}},
        {"a\n", V{"a"}},
        {"a\r\nb", V{"a", "b"}},
        {"a\n\nb\n", V{"a", "", "b"}},
        {"\n", V{""}},
        {"x\r", V{"x"}},
    };
    for (const auto& c : cases) EXPECT_EQ(split_lines(c.text), c.want) << c.text;
}
