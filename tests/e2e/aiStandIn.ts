// The stand-in model provider of the end-to-end suites: an OpenAI-compatible API on a free loopback
// port whose answers are scripted, one request at a time, over its standard input.
import { spawn } from 'node:child_process';
import { join } from 'node:path';
import { createInterface } from 'node:readline';
import { exePath } from './harness';

export interface AiStandIn {
  // The address the provider's base URL starts with.
  base: string;
  // Queues one scripted answer; resolves with the stand-in's one-line reply.
  tell(msg: Record<string, unknown>): Promise<string>;
  stop(): void;
}

export const CHAT = '/v1/chat/completions';
export const text = (content: string) => JSON.stringify({ choices: [{ delta: { content } }] });
export const toolCall = (id: string, name: string, args: Record<string, unknown>) =>
  JSON.stringify({ choices: [{ delta: { tool_calls: [{ index: 0, id, type: 'function', function: { name, arguments: JSON.stringify(args) } }] } }] });

export async function startAiStandIn(): Promise<AiStandIn> {
  const child = spawn(join(exePath, '..', 'ai_provider_stand_in'), [], { stdio: ['pipe', 'pipe', 'inherit'] });
  const answers: ((line: string) => void)[] = [];
  const lines = createInterface({ input: child.stdout! });
  const base = await new Promise<string>((ok, fail) => {
    const timer = setTimeout(() => fail(new Error('the stand-in provider did not start')), 10000);
    lines.once('line', (l) => {
      clearTimeout(timer);
      ok(/ai stand-in (\S+)/.exec(l)![1]);
    });
  });
  lines.on('line', (l) => answers.shift()?.(l));
  return {
    base,
    tell: (msg) =>
      new Promise((ok) => {
        answers.push(ok);
        child.stdin!.write(`${JSON.stringify(msg)}\n`);
      }),
    stop: () => {
      child.stdin?.end();
      child.kill();
    },
  };
}
