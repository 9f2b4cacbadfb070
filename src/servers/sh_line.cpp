#include "servers/sh_line.hpp"

#include <openssl/evp.h>

#include <algorithm>
#include <utility>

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

namespace {
// The Base64 words of the line: csh refuses a word of about 8 KB.
constexpr std::size_t kWordBytes = 4000;
// What the end mark's status may take.
constexpr std::size_t kStatusBytes = 16;

// The mark as the sh prints it when it ran nothing: not the mark itself, which then would seem to
// start the command's output.
std::string undecoded_mark(std::string_view mark) {
    return std::string(mark.substr(0, 3)) + "-" + std::string(mark.substr(3));
}
}  // namespace

std::string sh_line(std::string_view script, std::string_view mark) {
    // The mark on the first and last line: what a `base64` that is not the decoder itself prints
    // before or after its output (a notice, a word without a line feed) changes one of them, what
    // it drops or adds anywhere changes the length. The last line also keeps the script's last line
    // feeds, which may end a here-document, from the command substitution. The length is counted in
    // bytes whatever the sh's locale. Base64 holds none of the characters that any shell reads
    // specially inside single quotes (fish: backslash; csh: "!" and line feeds). The script runs in
    // a subshell, so that its own `exit` or `exec` still lets the sh tell its status.
    const std::string text = fmt::format("#{0}\n{1}\n#{0}", mark, script);
    const std::string carried = base64(text);
    std::string words;
    for (std::size_t at = 0; at < carried.size(); at += kWordBytes)
        words += " '" + carried.substr(at, kWordBytes) + "'";
    return fmt::format(
        "/bin/sh -c 'thb_m={0}; thb_c=$(printf %s \"$@\" | base64 -d) && case $thb_c in \"#$thb_m\"*\"#$thb_m\") "
        "[ \"$(LC_ALL=C; printf %s \"${{#thb_c}}\")\" = {1} ];; *) false;; esac || {{ printf thb-%s \"${{thb_m#thb}}\"; "
        "printf %.300s \"${{thb_c%%\"#$thb_m\"*}}\" >&2; exit 127; }}; printf %s \"$thb_m\" >&2; printf %s \"$thb_m\"; "
        "(set --; eval \"unset thb_c thb_m; $thb_c\"); thb_s=$?; printf %s: \"$thb_m\" >&2; "
        "printf %s:%s \"$thb_m\" \"$thb_s\"; exit \"$thb_s\"' /bin/sh{2}",
        mark, text.size(), words);
}

OwnOutput::OwnOutput(std::string mark)
    : mark_(std::move(mark)), end_(mark_ + ":"), undecoded_mark_(undecoded_mark(mark_)) {}

std::string OwnOutput::take(int stream, std::string bytes) {
    State& state = state_[stream];
    std::string& p = pending_[stream];
    if (state == State::Ended) {
        if (stream == 0 && !undecoded_ && after_.size() < kStatusBytes)
            after_.append(bytes, 0, std::min(bytes.size(), kStatusBytes - after_.size()));
        return {};
    }
    if (state == State::Before) {
        p += bytes;
        std::size_t at = p.find(mark_);
        const std::size_t failed = stream == 0 ? p.find(undecoded_mark_) : std::string::npos;
        if (failed < at) {
            at = failed;
            undecoded_ = true;
        }
        // Up to the mark, or all but what may be its beginning (both marks are as long).
        const std::size_t cut = at != std::string::npos ? at : p.size() - std::min(p.size(), mark_.size() - 1);
        std::string& said = before_[stream];
        if (said.size() < kSaidBytes) said.append(p, 0, std::min(cut, kSaidBytes - said.size()));
        if (at == std::string::npos) {
            p.erase(0, cut);
            return {};
        }
        if (undecoded_) {
            state = State::Ended;
            std::string().swap(p);
            return {};
        }
        state = State::Open;
        bytes = p.substr(at + mark_.size());
        std::string().swap(p);
    }
    std::string buf = p.empty() ? std::move(bytes) : p + bytes;
    p.clear();
    const std::size_t at = buf.find(end_);
    if (at != std::string::npos) {
        state = State::Ended;
        if (stream == 0) after_.assign(buf, at + end_.size(), kStatusBytes);
        buf.resize(at);
        return buf;
    }
    // The longest tail that may begin the end mark waits for what follows it.
    std::size_t keep = std::min(buf.size(), end_.size() - 1);
    while (keep > 0 && buf.compare(buf.size() - keep, keep, end_, 0, keep) != 0) --keep;
    p.assign(buf, buf.size() - keep, keep);
    buf.resize(buf.size() - keep);
    return buf;
}

std::string OwnOutput::rest(int stream) {
    if (state_[stream] != State::Open) return {};
    return std::exchange(pending_[stream], {});
}

std::optional<int> OwnOutput::status() const {
    if (state_[0] != State::Ended || undecoded_) return std::nullopt;
    int code = 0;
    std::size_t digits = 0;
    for (; digits < after_.size() && digits < 4 && after_[digits] >= '0' && after_[digits] <= '9'; ++digits)
        code = code * 10 + (after_[digits] - '0');
    if (digits == 0) return std::nullopt;
    return code;
}

std::string OwnOutput::said() const {
    // Each stream whole, standard output first: the two interleave as they came only in pieces.
    // What a start-up file printed on standard output is not what the sh said of its `base64`.
    std::string raw;
    for (int s = undecoded_ ? 1 : 0; s < 2; ++s) raw += before_[s] + (state_[s] == State::Before ? pending_[s] : "") + "\n";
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
