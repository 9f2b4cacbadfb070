/*
 * Pins how a DeployConfig moves between JSON text, a Json value, an optional column text and the
 * struct itself. Reading is strict about required fields, types, duplicates and trailing text, but
 * lenient about unknown keys. The text reader throws, and message_of turns that into a string so
 * one table can hold all the refusals. The same table is fed to the column reader, which answers
 * nullopt where the text reader throws.
 */
#include "projects/deploy_config.hpp"

#include <gtest/gtest.h>

#include "core/dispatcher.hpp"
#include "core/error.hpp"

using namespace th;

namespace {
// The reader's message for an unreadable text, or "" when it reads.
std::string message_of(const std::string& text) {
    try {
        deserialize_deploy_config(text);
        return "";
    } catch (const AppError& e) {
        // A wrong kind is recorded without leaving the function, so the detail still reaches the
        // caller's own check.
        EXPECT_EQ(e.kind(), AppError::Kind::Json);
        return e.detail();
    }
}
}  // namespace

TEST(DeployConfig, MinimalObjectReadsWithDefaultsAndWritesAllKeysInOrder) {
    auto c = deserialize_deploy_config(R"({"remotePath":"/var/www/app","serverId":"s1"})");
    EXPECT_EQ(c, (DeployConfig{"s1", "/var/www/app", "", {}, {}, {}, false}));
    // The comparison is byte for byte, so the key order starting at serverId is part of what is
    // fixed here.
    EXPECT_EQ(serialize_deploy_config(c),
              R"({"serverId":"s1","remotePath":"/var/www/app","localSubdir":"","excludes":[],"preLocal":[],)"
              R"("postRemote":[],"deleteExtra":false})");
}

TEST(DeployConfig, RoundTripKeepsTextsExactly) {
    // Values that a tidying reader would alter: an empty server id, non-ASCII letters, quotes and
    // a backslash, outer spaces, and an exclude list with an empty and a repeated entry. Empty
    // text is accepted for serverId; only a missing key is refused.
    DeployConfig c{"",
                   "/srv/\xD8\xA7\xD9\xBE/\"q\"\\b",
                   " sub ",
                   {"node_modules", "", "node_modules"},
                   {"npm run build"},
                   {"pm2 restart \"app\""},
                   true};
    EXPECT_EQ(deserialize_deploy_config(serialize_deploy_config(c)), c);
    EXPECT_EQ(deploy_config_from_value(deploy_config_to_json(c)), c);
}

TEST(DeployConfig, UnknownKeysAreSkippedWhateverTheirValue) {
    // Every text below must give this one value. The serverId nested inside x counts neither as a
    // duplicate nor as a null field, and ServerId with a capital is just another unknown key.
    const DeployConfig want{"s", "/r", "", {"a"}, {}, {}, true};
    for (
        const char* text : {
            R"({"deleteExtra":true,"excludes":["a"],"remotePath":"/r","serverId":"s"})",
            R"({"serverId":"s","x":{"serverId":null,"y":[1,{"z":[]}]},"remotePath":"/r","excludes":["a"],"deleteExtra":true})",
            R"({"serverId":"s","n":5,"remotePath":"/r","nil":null,"excludes":["a"],"deleteExtra":true,"ServerId":3})",
            " \t\n{\"serverId\":\"s\",\"remotePath\":\"/r\",\"excludes\":[\"a\"],\"deleteExtra\":true}\r\n ",
        }) {
        SCOPED_TRACE(text);
        EXPECT_EQ(deserialize_deploy_config(text), want);
    }
}

TEST(DeployConfig, StrictReaderRefuses) {
    // A field that may be left out still may not be null: localSubdir defaults to empty text when
    // absent, yet an explicit null is a type error. With both required keys missing, serverId is
    // the one reported.
    struct Case {
        const char* text;
        const char* message;  // a part of the reader's message
    } cases[] = {
        {R"({"remotePath":"/r"})", "missing field `serverId`"},
        {R"({"serverId":"s"})", "missing field `remotePath`"},
        {"{}", "missing field `serverId`"},
        {R"({"serverId":"s","serverId":"t","remotePath":"/r"})", "duplicate field `serverId`"},
        {R"({"serverId":"s","remotePath":"/r","localSubdir":null})", "invalid type: null, expected a string"},
        {R"({"serverId":"s","remotePath":"/r","excludes":null})", "invalid type: null, expected a sequence"},
        {R"({"serverId":"s","remotePath":"/r","excludes":["a",1]})",
         "invalid type: integer `1`, expected a string"},
        {R"({"serverId":"s","remotePath":"/r","preLocal":[["a"]]})",
         "invalid type: sequence, expected a string"},
        {R"({"serverId":"s","remotePath":"/r","postRemote":"ls"})", "expected a sequence"},
        {R"({"serverId":"s","remotePath":"/r","deleteExtra":"true"})", "expected a boolean"},
        {R"({"serverId":5,"remotePath":"/r"})", "invalid type: integer `5`, expected a string"},
        {R"({"serverId":{},"remotePath":"/r"})", "invalid type: map, expected a string"},
        {R"({"serverId":"s","remotePath":"/r"} x)", "trailing characters"},
        {R"({"serverId":"s","remotePath":"/r"}{})", "trailing characters"},
        {"null", "invalid type: null"},
        {"[]", "invalid type: sequence"},
        {"\"text\"", "invalid type: string"},
        {"", "unexpected end of input"},
        {"   ", "unexpected end of input"},
        {R"({"serverId":"s","remotePath":"/r")", "unexpected end of input"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        // A text that reads without error gives "", in which no expected part can be found, so
        // wrongly accepted input fails here too.
        std::string msg = message_of(c.text);
        EXPECT_NE(msg.find(c.message), std::string::npos) << msg;
        EXPECT_EQ(deploy_config_from_column(std::string(c.text)), std::nullopt);
    }
}

TEST(DeployConfig, ValueFormReportsTheReaderMessageAsInvalidArgs) {
    Args a("project_update", {{"deploy", {{"remotePath", "/r"}}}});
    try {
        a.record<DeployConfig>("deploy", deploy_config_from_value);
        // Without this line the test would pass when nothing is thrown.
        FAIL() << "expected invalid args";
    } catch (const InvalidArgs& e) {
        EXPECT_EQ(e.text, "invalid args `deploy` for command `project_update`: missing field `serverId`");
    }
}

TEST(DeployConfig, ColumnAndValueForms) {
    EXPECT_EQ(deploy_config_from_column(std::nullopt), std::nullopt);
    EXPECT_EQ(deploy_config_from_column(std::string(R"({"serverId":"s","remotePath":"/r"})"))->server_id,
              "s");
    EXPECT_EQ(deploy_config_to_value(std::nullopt), Json(nullptr));
    Json v = deploy_config_to_value(DeployConfig{"s", "/r", "", {}, {"b"}, {}, false});
    // The value form lists its keys alphabetically, so deleteExtra comes first here, unlike in the
    // serialized text.
    EXPECT_EQ(v.dump(),
              R"({"deleteExtra":false,"excludes":[],"localSubdir":"","postRemote":[],"preLocal":["b"],)"
              R"("remotePath":"/r","serverId":"s"})");
}
