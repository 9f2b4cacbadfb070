/*
 * Builds the two texts that ask a model to judge an action before it runs, and turns whatever the
 * model answers into a verdict object. The system text dictates a JSON shape; read_review looks
 * for that shape inside the answer and settles on "caution" when it finds none. The halves share
 * no state, only the three verdict words, so the prompt and the check in read_review have to
 * change together.
 */
#include "ai/review.hpp"

#include <nlohmann/json.hpp>

#include "core/text.hpp"

namespace th::ai {

ReviewTexts review_texts(const std::string& action, const std::string& detail, bool english,
                         const ReviewProject& project, const std::string& rules) {
    std::string word = action == "deploy" ? "deployment" : "shell command";
    std::string system =
        "You are the safety supervisor of TarnikHub. Before a " + word +
        " runs for the project below, decide whether it is safe. Look for data loss, deleting or overwriting "
        "files, leaking secrets, touching the wrong server or folder, destructive git/docker/database operations, "
        "breaking a running service, and violations of the project rules. Be concise and practical; do not refuse "
        "ordinary build, test or deploy steps.\n"
        "Answer ONLY with one JSON object, no other text:\n"
        "{\"verdict\":\"safe|caution|danger\",\"summary\":\"one or two sentences\",\"risks\":[\"short item\"],"
        "\"suggestion\":\"safer alternative or empty\"}\n"
        "Write summary, risks and suggestion in " +
        std::string(english ? "English" : "Persian (\xD9\x81\xD8\xA7\xD8\xB1\xD8\xB3\xDB\x8C)") + ".\n\n" +
        "PROJECT: " + project.name + "\n" + "FOLDER: " + project.folder + "\n" + "STACK: " + project.stack + "\n" +
        "PLATFORM: " + project.platform + "\n\n" + rules;
    std::string user = word + " to review:\n\n" + truncate_output(detail, 20'000);
    return {system, user};
}

namespace {

std::string lower(const std::string& s) {
    // Verdicts are ASCII words; other letters cannot make one of them.
    std::string out = s;
    for (auto& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

}  // namespace

Json read_review(const std::string& answer, const std::string& provider_name) {
    // Parsed into a sorted object so that the answer's keys go out in order.
    nlohmann::json review;
    // Prose or a code fence around the object is dropped: `Sure: {"verdict":"safe"} Done.` leaves
    // `{"verdict":"safe"}`.
    auto open = answer.find('{');
    auto close = answer.rfind('}');
    if (open != std::string::npos && close != std::string::npos && close > open) {
        // With false as the last argument a syntax error does not throw; it gives a discarded
        // value, for which is_object() is false, so review stays null.
        auto parsed = nlohmann::json::parse(answer.substr(open, close - open + 1), nullptr, false);
        if (parsed.is_object()) review = std::move(parsed);
    }
    if (!review.is_object()) {
        review = {{"verdict", "caution"},
                  {"summary", truncate_output(trim_unicode(answer), 800)},
                  {"risks", nlohmann::json::array()},
                  {"suggestion", ""}};
    }
    std::string verdict = review.contains("verdict") && review["verdict"].is_string()
                              ? lower(review["verdict"].get<std::string>())
                              : "caution";
    // "SAFE" becomes "safe", while an unlisted word such as "ok" becomes "caution", so callers
    // meet only the three words.
    review["verdict"] = (verdict == "safe" || verdict == "caution" || verdict == "danger") ? verdict : "caution";
    review["provider"] = provider_name;
    return Json::parse(review.dump());
}

}  // namespace th::ai
