/*
 * Pins the exact strings that mime_type and content_security_policy return, so a change to a
 * directive, its order or its spacing must be made here too.
 */
#include "bridge/router.hpp"

#include <gtest/gtest.h>

using namespace th::bridge;

// Case does not matter, so /LOGO.SVG gives image/svg+xml, and a dot in a folder name is no
// extension: /assets.v2/blob falls back to application/octet-stream, as /noext does.
TEST(Router, EmbeddedFilesGetTheTypeTheirExtensionNames) {
    struct Case {
        const char* path;
        const char* type;
    } cases[] = {
        {"/index.html", "text/html; charset=utf-8"},
        {"/assets/index-Ab12.js", "text/javascript; charset=utf-8"},
        {"/assets/index-Cd34.css", "text/css; charset=utf-8"},
        {"/assets/Vazirmatn_wght_-Ef56.woff2", "font/woff2"},
        {"/logo.svg", "image/svg+xml"},
        {"/LOGO.SVG", "image/svg+xml"},
        {"/assets.v2/blob", "application/octet-stream"},
        {"/noext", "application/octet-stream"},
    };
    for (const auto& c : cases) EXPECT_EQ(mime_type(c.path), c.type) << c.path;
}

TEST(Router, ContentSecurityPolicy) {
    // The desktop policy differs from the headless one only in connect-src, which lacks 'self'
    // here.
    EXPECT_EQ(content_security_policy(Transport::Desktop),
              "default-src 'self'; img-src 'self' data: asset:; style-src 'self' 'unsafe-inline'; "
              "font-src 'self' data:; script-src 'self'; connect-src ipc:");
    // Headless, the page's own origin is the command bridge; nothing else is reachable.
    EXPECT_EQ(content_security_policy(Transport::Headless),
              "default-src 'self'; img-src 'self' data: asset:; style-src 'self' 'unsafe-inline'; "
              "font-src 'self' data:; script-src 'self'; connect-src ipc: 'self'");
}
