#include "ai/turn.hpp"

namespace th::ai {

// Until the tool executor exists every call is answered as unknown, so a model reads why nothing ran.
void run_tool_step(LoopState& loop, const ToolCall& call) {
    loop.history.push_back(AgentMessage::tool_result(call.id, call.name, "ERROR: unknown tool"));
}

}  // namespace th::ai
