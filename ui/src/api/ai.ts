// The client of the AI assistant.
import { type Json, type NoArgs, command, orNull, sender, textOrNull } from './client';

export interface AiProvider {
  id: string;
  name: string;
  kind: string;
  baseUrl: string;
  model: string;
  temperature: number | null;
  maxTokens: number;
  isDefault: boolean;
  hasKey: boolean;
  options: Json;
}

export interface AiProviderInput {
  id?: string | null;
  name: string;
  kind: string;
  baseUrl: string;
  model: string;
  temperature: number;
  maxTokens: number;
  isDefault: boolean;
  // null keeps the stored key, "" removes it, any other text replaces it
  apiKey?: string | null;
  options?: Json;
}

export interface ChatSession {
  id: string;
  title: string;
  projectId: string | null;
  serverId: string | null;
  remoteRoot: string;
  providerId: string | null;
  createdAt: string;
  updatedAt: string;
  // In the list of `chat_sessions` only: whether a turn of the conversation runs now.
  running?: boolean;
}

export interface ChatStep {
  id: string;
  name: string;
  args: Json;
  plugin?: { name: string; tool: string } | null;
  approved?: boolean;
  output?: string;
}

export interface AssistantMeta {
  steps?: ChatStep[];
  provider?: string;
  providerId?: string;
  model?: string;
  ext?: { rules: string[]; skills: string[]; plugins: string[] };
  error?: string;
  cli?: string;
  cliSession?: string | null;
  cost?: number | null;
}

export interface ChatMessage {
  id: string;
  sessionId: string;
  role: 'user' | 'assistant' | string;
  content: string;
  meta: AssistantMeta | null;
  createdAt: string;
}

export type ChatMode = 'read' | 'edit' | 'auto' | 'plan' | 'full';

export interface ChatOpts {
  model: string;
  effort: string;
  mode: ChatMode | string;
}

// "answered" ({requestId}): a question was answered yes, before its tool runs.
export type AiEventKind = 'delta' | 'ext' | 'tool_call' | 'tool_result' | 'approval' | 'answered' | 'cli' | 'error' | 'done';

export interface AiEvent {
  sessionId: string;
  kind: AiEventKind | string;
  text?: string;
  data?: Json;
}

export interface SafetyReview {
  verdict: 'safe' | 'caution' | 'danger';
  summary: unknown;
  risks: unknown;
  suggestion: unknown;
  provider: string;
  [k: string]: unknown;
}

export type CliKind = 'claude-cli' | 'gemini-cli';

export interface CliStatus {
  found: boolean;
  version: string;
  path: string;
  install: string;
  ignoredOverride?: string | null;
  invalid?: string | null;
  error?: string | null;
}

export const aiCommands = {
  ai_providers_list: command<NoArgs, AiProvider[]>(),
  ai_provider_save: command<{ input: AiProviderInput }, string>(),
  ai_provider_delete: command<{ id: string }, null>(),
  ai_provider_test: command<{ id: string }, string>(),
  ai_models: command<{ id: string }, string[]>(),
  chat_sessions: command<NoArgs, ChatSession[]>(),
  chat_session_save: command<{ session: ChatSession }, ChatSession>(),
  chat_session_delete: command<{ id: string }, null>(),
  chat_messages: command<{ sessionId: string }, ChatMessage[]>(),
  chat_send: command<{ sessionId: string; text: string; opts: ChatOpts | null }, null>(),
  chat_cancel: command<{ sessionId: string }, null>(),
  // False when the question no longer waits (answered in another window, or its turn ended).
  ai_approve: command<{ requestId: string; approved: boolean }, boolean>(),
  ai_review: command<{ projectId: string; action: 'command' | 'deploy'; detail: string }, SafetyReview>(),
  ai_cli_status: command<{ kind: CliKind; path: string | null }, CliStatus>(),
  ai_cli_login: command<{ kind: CliKind; path: string | null; configDir: string | null }, null>(),
};

const send = sender(aiCommands);

export const aiApi = {
  aiProviders: () => send('ai_providers_list'),
  aiProviderSave: (input: AiProviderInput) =>
    send('ai_provider_save', { input }),
  aiProviderDelete: (id: string) => send('ai_provider_delete', { id }),
  aiProviderTest: (id: string) => send('ai_provider_test', { id }),
  aiModels: (id: string) => send('ai_models', { id }),
  chatSessions: () => send('chat_sessions'),
  chatSessionSave: (session: ChatSession) =>
    send('chat_session_save', { session }),
  chatSessionDelete: (id: string) => send('chat_session_delete', { id }),
  chatMessages: (sessionId: string) => send('chat_messages', { sessionId }),
  chatSend: (sessionId: string, text: string, opts?: ChatOpts | null) =>
    send('chat_send', { sessionId, text, opts: orNull(opts) }),
  chatCancel: (sessionId: string) => send('chat_cancel', { sessionId }),
  aiApprove: (requestId: string, approved: boolean) =>
    send('ai_approve', { requestId, approved }),
  aiReview: (projectId: string, action: 'command' | 'deploy', detail: string) =>
    send('ai_review', { projectId, action, detail }),
  aiCliStatus: (kind: CliKind, path?: string | null) =>
    send('ai_cli_status', { kind, path: textOrNull(path) }),
  aiCliLogin: (kind: CliKind, path?: string | null, configDir?: string | null) =>
    send('ai_cli_login', { kind, path: textOrNull(path), configDir: textOrNull(configDir) }),
};

export interface AiEvents {
  'ai-event': AiEvent;
}
