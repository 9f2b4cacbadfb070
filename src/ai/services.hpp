#pragma once
// What the layers above may use of the AI subsystem.
#include "ai/conversations.hpp"
#include "ai/providers.hpp"
#include "ai/requests.hpp"
#include "core/command_registry.hpp"
#include "ext/services.hpp"
#include "platform/credentials.hpp"
#include "servers/services.hpp"

namespace th::ai {

// What the assistant owns: its time limits, the credential store of the providers' keys, and the
// ways into running turns.
struct Assistant {
    AiLimits limits;
    platform::CredentialStore creds;
    ChatCancels cancels;
    Approvals approvals;
    // The extensions folder a chat turn reads its skills and plugins from; set by the runtime.
    ext::ExtensionsRoot* ext_root = nullptr;
    // The connections the turn's server and deploy tools use: the runtime's own cache.
    servers::SessionCache* sessions = nullptr;
};

// The provider registry, model lists, connection test and the conversation commands.
void register_commands(CommandRegistry& r, Assistant& ai);
// The command-line tools' status and sign-in console, and the safety review.
void register_cli_commands(CommandRegistry& r, Assistant& ai, ext::ExtensionsRoot& ext_root);

}  // namespace th::ai
