/*
 * Checks how assets are served compressed: reading the Accept-Encoding header, and a cache that
 * makes the gzip form of an asset once. A null result means that the asset should go out as it is.
 */
#include "bridge/asset_cache.hpp"

#include <gtest/gtest.h>
#include <zlib.h>

#include <string>

using th::bridge::AssetCache;
using th::bridge::accepts_gzip;

namespace {

// Unpacks with zlib itself. The 16 added to the window bits asks for a gzip wrapper, and text over
// 1 MiB would not reach the end of the stream.
std::string gunzip(const std::string& gz) {
    z_stream z{};
    EXPECT_EQ(inflateInit2(&z, 15 + 16), Z_OK);
    std::string out(1 << 20, '\0');
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(gz.data()));
    z.avail_in = static_cast<uInt>(gz.size());
    z.next_out = reinterpret_cast<Bytef*>(out.data());
    z.avail_out = static_cast<uInt>(out.size());
    EXPECT_EQ(inflate(&z, Z_FINISH), Z_STREAM_END);
    out.resize(z.total_out);
    inflateEnd(&z);
    return out;
}

}  // namespace

// A weight of zero refuses gzip however it is written, and x-gzip does not count as gzip.
TEST(AssetCache, AcceptEncoding) {
    struct Case {
        const char* header;
        bool gzip;
    } cases[] = {
        {"gzip, deflate", true}, {"deflate, GZIP", true},  {"br;q=1.0, gzip;q=0.8", true},
        {"*", true},             {"gzip;q=0", false},      {"gzip; q=0.000", false},
        {"gzip;q=0.5", true},    {"deflate, br", false},   {"", false},
        {"x-gzip", false},       {"identity", false},      {" gzip ;q=1", true},
    };
    for (const auto& c : cases) EXPECT_EQ(accepts_gzip(c.header), c.gzip) << c.header;
}

TEST(AssetCache, CompressesEachAssetOnceAndSkipsCompressedTypes) {
    AssetCache cache;
    std::string script;
    for (int i = 0; i < 2000; ++i) script += "export const value" + std::to_string(i) + " = " + std::to_string(i) + ";\n";
    auto first = cache.gzip("/assets/index.js", script, "application/javascript; charset=utf-8");
    ASSERT_TRUE(first);
    EXPECT_LT(first->size(), script.size() / 3);
    EXPECT_EQ(gunzip(*first), script);
    // The same bytes answer again: made once.
    EXPECT_EQ(cache.gzip("/assets/index.js", script, "application/javascript; charset=utf-8"), first);

    // Equal bytes would shrink very well, so the null comes from the font type.
    const std::string font(4096, '\x7f');
    EXPECT_EQ(cache.gzip("/assets/font.woff2", font, "font/woff2"), nullptr);
    // Here the type is fit for compression, but three bytes are too few.
    EXPECT_EQ(cache.gzip("/tiny.css", "a{}", "text/css"), nullptr);
}
