#include "servers/sh_line.hpp"

#include <openssl/evp.h>

#include <algorithm>

#include <fmt/format.h>

#include "core/ids.hpp"
#include "core/text.hpp"

namespace th::servers {

namespace {
// What said() keeps of the server's words.
constexpr std::size_t kSaidBytes = 2048;
constexpr std::size_t kSaidChars = 200;
}  // namespace

std::string base64(std::string_view bytes) {
    std::string out((bytes.size() + 2) / 3 * 4 + 1, '\0');
    int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                            reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
    out.resize(static_cast<size_t>(n));
    return out;
}

std::string new_output_mark() {
    std::string id = new_uuid();
    id.erase(std::remove(id.begin(), id.end(), '-'), id.end());
    return "thb" + id;
}

std::string sh_line(std::string_view script, std::string_view mark) {
    // The command substitution drops the script's last line feeds, which may end a here-document: a
    // comment after them keeps them. Base64 holds none of the characters that any shell reads
    // specially inside single quotes (fish: backslash; csh: "!" and line feeds).
    const std::string carried = base64(std::string(script) + "\n#");
    return fmt::format(
        "/bin/sh -c 'printf %s {0} >&2; printf %s {0}; thb_c=$(printf %s {1} | base64 -d) && eval \"unset thb_c; "
        "$thb_c\"'",
        mark, carried);
}

std::string OwnOutput::take(int stream, std::string bytes) {
    if (open_[stream]) return bytes;
    std::string& p = pending_[stream];
    p += bytes;
    const size_t at = p.find(mark_);
    // Up to the mark, or all but what may be its beginning.
    const size_t cut = at != std::string::npos ? at : p.size() - std::min(p.size(), mark_.size() - 1);
    std::string& said = before_[stream];
    if (said.size() < kSaidBytes) said.append(p, 0, std::min(cut, kSaidBytes - said.size()));
    if (at == std::string::npos) {
        p.erase(0, cut);
        return {};
    }
    open_[stream] = true;
    std::string rest = p.substr(at + mark_.size());
    std::string().swap(p);
    return rest;
}

std::string OwnOutput::said() const {
    // Each stream whole, standard output first: the two interleave as they came only in pieces.
    std::string raw;
    for (int s = 0; s < 2; ++s) raw += before_[s] + (open_[s] ? "" : pending_[s]) + "\n";
    const std::string text = lossy_utf8(raw);
    // One line: control characters and runs of blanks become one blank.
    std::string out;
    size_t chars = 0;
    for (char ch : text) {
        const unsigned char c = static_cast<unsigned char>(ch);
        const bool lead = (c & 0xC0) != 0x80;
        if (lead && chars >= kSaidChars) break;
        if (c < 0x20 || c == 0x7f || c == ' ') {
            if (!out.empty() && out.back() != ' ') {
                out += ' ';
                ++chars;
            }
            continue;
        }
        out += ch;
        if (lead) ++chars;
    }
    while (!out.empty() && out.back() == ' ') out.pop_back();
    return out;
}

}  // namespace th::servers
