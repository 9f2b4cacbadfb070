#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace th::update {

// One downloadable package of a manifest.
struct Asset {
    std::string url;
    std::string sha256;  // 64 hexadecimal digits as written, or empty
    std::uint64_t size = 0;
};

// The update manifest. Only the package of this platform is ever downloaded; the phone package is
// read (and so checked) like it and then dropped.
struct Manifest {
    std::string version;
    std::string date;
    std::vector<std::string> notes;
    std::optional<Asset> package;  // "linux-x64"
    std::optional<Asset> android;
};

// The manifest key of this platform's package: the new program file itself.
inline constexpr std::string_view kPlatformKey = "linux-x64";

inline constexpr std::string_view kInvalidManifest = "فایل اطلاعات به\u200cروزرسانی نامعتبر است";

// Reads a manifest strictly: one JSON object, white space after it and nothing else, no key twice in
// any object, the declared types (null only where a package may be absent), a checksum on this
// platform's package, and a version usable as a file name. Throws AppError with kInvalidManifest.
Manifest parse_manifest(std::string_view text);

// The numbers a version text stands for: leading lower-case v's dropped, pieces split at '.', '-' and
// '+', read as unsigned 64-bit decimals (one leading '+' allowed) up to the first piece that is not.
std::vector<std::uint64_t> version_numbers(std::string_view version);

// Whether `offered` names a later version than `current`; missing numbers count as 0.
bool is_newer(std::string_view offered, std::string_view current);

}  // namespace th::update
