#pragma once
// The conversation with an HTTP model provider: one streamed request a step (the Anthropic Messages
// API for the kind "anthropic", OpenAI-compatible chat completions for every other kind), each text
// piece sent to the page as it arrives, the answer's tool calls run one by one, until an answer asks
// for no tool.
#include <string>
#include <vector>

#include "ai/turn.hpp"

namespace th::ai {

inline constexpr int kMaxModelCalls = 14;

// Runs the loop; the reply, the history and the steps keep what was added also when it fails.
// Throws AppError: "MAX_STEPS", "CANCELLED", "NO_API_KEY", the key reader's error, "HTTP: …",
// "AI API error <code> <reason>: <body>" or "AI API error: <stream error>".
void run_agent_loop(TurnContext& ctx, const AiProvider& provider, const std::string& system_prompt,
                    std::vector<AgentMessage>& history, const std::vector<ToolDef>& tools, std::string& reply,
                    ext::ExtContext& ext, Json& steps);

// The request bodies of one step, as sent.
Json openai_chat_body(const AiProvider& p, const std::string& system_prompt, const std::vector<AgentMessage>& history,
                      const std::vector<ToolDef>& tools);
Json anthropic_chat_body(const AiProvider& p, const std::string& system_prompt,
                         const std::vector<AgentMessage>& history, const std::vector<ToolDef>& tools);

}  // namespace th::ai
