#include "ai/services.hpp"
#include "ai/turn.hpp"

namespace th::ai {

// Until the command-line driver exists a command-line provider's turn ends at once with an error, so
// the page leaves its busy state.
void run_cli_turn(TurnContext& ctx, const AiProvider&, const std::vector<AgentMessage>&, const std::string&) {
    emit_ai_event(ctx, "error", std::string("AI command-line tools are not available in this build"));
    ctx.ai.cancels.release(ctx.conversation.id, ctx.cancel);
}

}  // namespace th::ai
