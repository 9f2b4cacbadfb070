#pragma once
// The safety review: a risky action of a project judged by the configured model before it runs.
#include <string>

#include "ai/complete.hpp"
#include "core/json.hpp"

namespace th::ai {

struct ReviewTexts {
    std::string system, user;
};

struct ReviewProject {
    std::string name, folder, stack, platform;
};

// The supervisor's instructions and the action to judge.
ReviewTexts review_texts(const std::string& action, const std::string& detail, bool english,
                         const ReviewProject& project, const std::string& rules);

// The verdict object read from the model's answer (never fails): the first "{" to the last "}" when
// it is a JSON object, else a "caution" review whose summary is the answer; "provider" set.
Json read_review(const std::string& answer, const std::string& provider_name);

}  // namespace th::ai
