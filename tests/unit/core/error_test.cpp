/*
 * Pins the exact text shown for each kind of error, and that its serialized form is that same text
 * as one plain JSON string.
 */
#include "core/error.hpp"

#include <gtest/gtest.h>

using namespace th;

TEST(AppError, DisplayTexts) {
    // Two prefix styles are fixed here: a colon with a space, and a double colon without one for
    // the host key and access cases. error_msg adds no prefix, so an empty message stays empty.
    struct Case {
        AppError err;
        const char* text;
    } cases[] = {
        {error_msg("NOT_PINNED"), "NOT_PINNED"},
        {error_msg(""), ""},
        {AppError::io("No such file or directory"), "IO: No such file or directory"},
        {AppError::db("Query returned no rows"), "DB: Query returned no rows"},
        {AppError::json("expected value at line 1 column 1"), "JSON: expected value at line 1 column 1"},
        {AppError::http("timeout"), "HTTP: timeout"},
        {AppError::ssh("AUTH_FAILED"), "SSH: AUTH_FAILED"},
        {AppError::sftp("no such file"), "SFTP: no such file"},
        {AppError::keyring("locked"), "KEYRING: locked"},
        {AppError::hostkey_unknown("SHA256:abc"), "HOSTKEY_UNKNOWN::SHA256:abc"},
        {AppError::hostkey_mismatch("SHA256:def"), "HOSTKEY_MISMATCH::SHA256:def"},
        {AppError::access_denied("path escapes root"), "ACCESS_DENIED::path escapes root"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(fmt_app_error(c.err), c.text);
        EXPECT_EQ(serialize_app_error(c.err), Json(c.text));
    }
}
