// A scripted MCP server for the client tests. MCP_MODE picks its behaviour; every line it receives is
// appended to MCP_LOG when set.
import { appendFileSync } from 'node:fs';
import { createInterface } from 'node:readline';

const mode = process.env.MCP_MODE || 'normal';
const log = process.env.MCP_LOG;
const send = (obj) => process.stdout.write(JSON.stringify(obj) + '\n');
const tools = (n) => [{ name: `t${n}`, description: `tool ${n}` }];


const rl = createInterface({ input: process.stdin });
rl.on('line', (line) => {
  if (log) appendFileSync(log, line + '\n');
  const msg = JSON.parse(line);
  if (msg.method === 'initialize') {
    if (mode === 'stderr-exit') {
      process.stderr.write('x'.repeat(9990) + 'END-MARK\n');
      process.exit(3);
    }
    if (mode === 'exit-in-init') {
      process.stderr.write('cannot start: config missing\n');
      process.exit(1);
    }
    if (mode === 'silent') return;
    if (mode === 'server-requests') {
      // Asks the client things before answering; the replies land in the log.
      send({ jsonrpc: '2.0', id: 'r-text', method: 'roots/list' });
      send({ jsonrpc: '2.0', id: 7, method: 'ping' });
      send({ jsonrpc: '2.0', id: 8, method: 'sampling/createMessage', params: {} });
    }
    if (mode === 'junk') {
      process.stdout.write(Buffer.from([0xff, 0xfe, 0x7b, 0x0a]));
      process.stdout.write('not json\n');
      send({ jsonrpc: '2.0', method: 'notifications/message', params: {} });
      send({ jsonrpc: '2.0', id: 'text-id', result: {} });
      send({ jsonrpc: '2.0', id: -1, result: {} });
    }
    send({ jsonrpc: '2.0', id: msg.id, result: { protocolVersion: '2025-06-18', capabilities: {} } });
    return;
  }
  if (msg.method === 'tools/list') {
    const page = msg.params && msg.params.cursor ? Number(msg.params.cursor) : 0;
    if (mode === 'tool-error') {
      send({ jsonrpc: '2.0', id: msg.id, error: { code: -1, message: 'listing broke' } });
      return;
    }
    if (mode === 'null-error') {
      send({ jsonrpc: '2.0', id: msg.id, result: { tools: [] }, error: null });
      return;
    }
    if (mode === 'junk') {
      // Only ids the client cannot have used: the request times out.
      send({ jsonrpc: '2.0', id: String(msg.id), result: { tools: [] } });
      return;
    }
    const list = tools(page);
    if (page === 0) list.push({ description: 'no name' }, { name: 'plain', inputSchema: 'bad' });
    send({ jsonrpc: '2.0', id: msg.id, result: { tools: list, nextCursor: mode === 'endless' ? String(page + 1) : undefined } });
  }
});
