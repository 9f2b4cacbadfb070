import { act, cleanup, fireEvent, render, screen } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, test, vi } from 'vitest';
import type { AiProvider, ChatMessage, ChatSession } from '../../api';
import { en } from '../../i18n/en';
import { DialogHost, toast } from '../../kit';
import { useAppStore } from '../../stores/appStore';

// A back end held in memory, answering the chat commands as the real one does.
interface Backend {
  providers: AiProvider[];
  sessions: ChatSession[];
  messages: Record<string, ChatMessage[]>;
  calls: { name: string; args: Record<string, unknown> }[];
  sendFails: boolean;
  // Conversations whose turn the program runs: from chat_send until the test ends it.
  running: Set<string>;
  // Questions that no longer wait: ai_approve answers false for them.
  gone: Set<string>;
  // While set, chat_send answers only once it resolves.
  sendHeld: Promise<void> | null;
  // Commands that fail, as with the program gone.
  failing: Set<string>;
}
let be: Backend;
const handlers = new Map<string, (e: { event: string; payload: unknown }) => void>();
const resyncs = new Set<() => void>();
let nextId = 0;

const provider = (id: string, kind: string, isDefault = false): AiProvider => ({
  id,
  name: `${id}-name`,
  kind,
  baseUrl: '',
  model: `${id}-model`,
  temperature: 0.2,
  maxTokens: 4096,
  isDefault,
  hasKey: true,
  options: null,
});

const session = (id: string, title: string, providerId: string | null = null): ChatSession => ({
  id,
  title,
  projectId: null,
  serverId: null,
  remoteRoot: '',
  providerId,
  createdAt: '2026-01-01T00:00:00+00:00',
  updatedAt: '2026-01-01T00:00:00+00:00',
});

function answer(name: string, args: Record<string, unknown>): unknown {
  be.calls.push({ name, args });
  if (be.failing.has(name)) throw 'IO: connection refused';
  switch (name) {
    case 'ai_providers_list':
      return be.providers;
    case 'chat_sessions':
      return be.sessions.map((x) => ({ ...x, running: be.running.has(x.id) }));
    case 'chat_session_save': {
      const s = { ...(args.session as ChatSession) };
      if (!s.id) s.id = `new${++nextId}`;
      be.sessions = [s, ...be.sessions.filter((x) => x.id !== s.id)];
      return s;
    }
    case 'chat_session_delete':
      be.sessions = be.sessions.filter((x) => x.id !== args.id);
      return null;
    case 'chat_messages':
      return be.messages[args.sessionId as string] ?? [];
    case 'chat_send':
      if (be.sendFails) throw 'NO_PROVIDER';
      return (be.sendHeld ?? Promise.resolve()).then(() => {
        be.running.add(args.sessionId as string);
        return null;
      });
    case 'ai_approve':
      return !be.gone.has(args.requestId as string);
    case 'ext_preview':
      return { summary: { rules: ['house-style'], skills: [], plugins: [] } };
    case 'ai_models':
      return ['m1', 'm2'];
    default:
      return name.endsWith('_list') ? [] : null;
  }
}

vi.mock('../../bridge', () => ({
  onResync: (cb: () => void) => {
    resyncs.add(cb);
    return () => resyncs.delete(cb);
  },
  invoke: async (name: string, args: Record<string, unknown>) => answer(name, args),
  listen: async (name: string, h: (e: { event: string; payload: unknown }) => void) => {
    handlers.set(name, h);
    return () => handlers.delete(name);
  },
}));

// The write card's side-by-side diff is CodeMirror, loaded on first use: its import and its editors
// cost seconds of a busy machine while these tests look only at the card around it, and its load,
// begun by one test, landed in a later one. The browser suite shows the real one.
vi.mock('../../kit/editor/CodeMirrorDiff', () => ({
  default: ({ original, modified }: { original: string; modified: string }) => (
    <div className="diff-view" data-original={original} data-modified={modified} />
  ),
}));

const { ChatPage } = await import('./Page');
const { resetTurns } = await import('./turns');

const emit = (sessionId: string, kind: string, rest: { text?: string; data?: unknown } = {}) =>
  act(async () => handlers.get('ai-event')?.({ event: 'ai-event', payload: { sessionId, kind, ...rest } }));
const flush = () => act(async () => {});
const sent = () => be.calls.filter((c) => c.name === 'chat_send').map((c) => c.args);
const named = (name: string) => be.calls.filter((c) => c.name === name);

async function mount() {
  render(
    <>
      <ChatPage params={{}} />
      <DialogHost />
    </>,
  );
  await flush();
  await flush();
}

async function type(text: string) {
  const box = screen.getByPlaceholderText(en['ai.placeholder']);
  fireEvent.change(box, { target: { value: text } });
  await act(async () => fireEvent.keyDown(box, { key: 'Enter' }));
  await flush();
}

const writeApproval = {
  requestId: 'r1',
  tool: 'write_file',
  args: { path: 'notes.txt', content: 'new text', location: 'local' },
  preview: { old: 'old text' },
  plugin: null,
};

// The diff editor measures text; jsdom lays nothing out.
Range.prototype.getClientRects ??= () => ({ length: 0, item: () => null, [Symbol.iterator]: [][Symbol.iterator] }) as unknown as DOMRectList;
Range.prototype.getBoundingClientRect ??= () => new DOMRect();

beforeEach(() => {
  be = {
    providers: [provider('p1', 'openai'), provider('p2', 'claude-cli', true)],
    sessions: [],
    messages: {},
    calls: [],
    sendFails: false,
    running: new Set(),
    gone: new Set(),
    sendHeld: null,
    failing: new Set(),
  };
  nextId = 0;
  resetTurns();
  localStorage.clear();
  useAppStore.setState({ lang: 'en', page: 'ai', params: {}, history: [], aiPrefill: null });
});
afterEach(() => {
  cleanup();
  vi.restoreAllMocks();
  useAppStore.setState({ lang: 'fa' });
});

describe('sending', () => {
  test('a first message creates a chat with the default provider and sends the options normalised for it', async () => {
    localStorage.setItem('chat.opts', JSON.stringify({ model: '', effort: 'high', mode: 'auto' }));
    await mount();
    expect(screen.getByText(en['ai.welcome.title'])).toBeTruthy();
    await type('  hello there  ');
    const created = named('chat_session_save')[0].args.session as ChatSession;
    expect(created).toMatchObject({ id: '', title: en['ai.newChat'], providerId: 'p2', projectId: null });
    expect(sent()).toEqual([{ sessionId: 'new1', text: 'hello there', opts: { model: '', effort: 'high', mode: 'auto' } }]);
    // The message shows at once, the input is cleared and Stop replaces Send.
    expect(screen.getByText('hello there')).toBeTruthy();
    expect((screen.getByPlaceholderText(en['ai.placeholder']) as HTMLTextAreaElement).value).toBe('');
    expect(screen.getByText(en['ai.stop'])).toBeTruthy();
    expect(screen.getByText(en['ai.thinking'])).toBeTruthy();
  });

  test('under an HTTP provider "auto" and the effort are sent empty; a failed send ends the turn with one error', async () => {
    localStorage.setItem('chat.opts', JSON.stringify({ model: 'x', effort: 'high', mode: 'auto' }));
    be.sessions = [session('s1', 'Old', 'p1')];
    be.sendFails = true;
    const err = vi.spyOn(toast, 'err');
    await mount();
    await type('hi');
    expect(sent()[0].opts).toEqual({ model: 'x', effort: '', mode: '' });
    expect(err).toHaveBeenCalledTimes(1);
    expect(screen.queryByText(en['ai.stop'])).toBeNull();
  });

  test('a pre-fill with autoSend sends by itself; without it the text waits in the input', async () => {
    useAppStore.setState({ aiPrefill: { text: 'check the logs', autoSend: true } });
    await mount();
    await flush();
    expect(sent().map((a) => a.text)).toEqual(['check the logs']);
    expect(useAppStore.getState().aiPrefill).toBeNull();
    cleanup();

    be.calls = [];
    useAppStore.setState({ aiPrefill: { text: 'draft', serverId: null } });
    await mount();
    expect(named('chat_session_save')).toHaveLength(1);
    expect(sent()).toEqual([]);
    expect((screen.getByPlaceholderText(en['ai.placeholder']) as HTMLTextAreaElement).value).toBe('draft');
  });
});

describe('a running turn', () => {
  test('streams text, shows the step and the approval; Deny answers no and removes the card; the end reloads the answer', async () => {
    await mount();
    await type('edit notes');
    await emit('new1', 'delta', { text: 'I will edit **notes**' });
    await emit('new1', 'tool_call', { data: { id: 't1', name: 'write_file', args: { path: 'notes.txt', location: 'local' } } });
    await emit('new1', 'approval', { data: writeApproval });
    await emit('other', 'delta', { text: 'NOT MINE' });
    expect(screen.getByText('notes', { selector: 'strong' })).toBeTruthy();
    expect(screen.getByText(en['ai.tool.write_file'])).toBeTruthy();
    expect(screen.getByText(en['ai.approval.write'])).toBeTruthy();
    expect(screen.queryByText('NOT MINE')).toBeNull();

    await act(async () => fireEvent.click(screen.getByText(en['ai.approval.deny'])));
    expect(named('ai_approve').map((c) => c.args)).toEqual([{ requestId: 'r1', approved: false }]);
    expect(screen.queryByText(en['ai.approval.write'])).toBeNull();

    await emit('new1', 'tool_result', { data: { id: 't1', approved: false, output: 'refused' } });
    expect(screen.getByText(en['ai.tool.denied'])).toBeTruthy();

    be.messages.new1 = [
      { id: 'm1', sessionId: 'new1', role: 'user', content: 'edit notes', meta: null, createdAt: '' },
      { id: 'm2', sessionId: 'new1', role: 'assistant', content: 'Stored answer', meta: { model: 'gpt', provider: 'P', error: 'CANCELLED by user' }, createdAt: '' },
    ];
    await emit('new1', 'done');
    await flush();
    expect(screen.getByText('Stored answer')).toBeTruthy();
    expect(screen.queryByText(en['ai.stop'])).toBeNull();
    // A stopped answer carries no error note.
    expect(document.querySelector('.msg.assistant .callout.err')).toBeNull();
  });

  test('a stop is not reported; another failure is, once', async () => {
    const err = vi.spyOn(toast, 'err');
    await mount();
    await type('one');
    await act(async () => fireEvent.click(screen.getByText(en['ai.stop'])));
    expect(named('chat_cancel').map((c) => c.args)).toEqual([{ sessionId: 'new1' }]);
    await emit('new1', 'error', { text: 'AI request failed: CANCELLED' });
    expect(err).not.toHaveBeenCalled();
    expect(screen.getByText(en['ai.send'])).toBeTruthy();
    await type('two');
    await emit('new1', 'error', { text: 'HTTP 500' });
    expect(err).toHaveBeenCalledTimes(1);
  });

  test('leaving a chat whose turn waits for approval and coming back shows the card and Stop again', async () => {
    be.sessions = [session('s2', 'Second'), session('s1', 'First')];
    await mount();
    await type('deploy it');
    await emit('s2', 'approval', { data: { ...writeApproval, requestId: 'r9' } });
    await act(async () => fireEvent.click(screen.getByText('First')));
    await flush();
    expect(screen.queryByText(en['ai.approval.write'])).toBeNull();
    expect(screen.queryByText(en['ai.stop'])).toBeNull();
    // Events of the left chat still arrive while another is shown.
    await emit('s2', 'delta', { text: 'still working' });
    await act(async () => fireEvent.click(screen.getByText('Second')));
    await flush();
    expect(screen.getByText(en['ai.approval.write'])).toBeTruthy();
    expect(screen.getByText('still working')).toBeTruthy();
    await act(async () => fireEvent.click(screen.getByText(en['ai.approval.approve'])));
    expect(named('ai_approve').map((c) => c.args)).toEqual([{ requestId: 'r9', approved: true }]);
    expect(screen.getByText(en['ai.stop'])).toBeTruthy();
  });

  test('a question that waits is there again after another page, asked while away or after a reload, once, with Stop', async () => {
    be.sessions = [session('s2', 'Second'), session('s1', 'First')];
    const question = (requestId: string) => emit('s1', 'approval', { data: { ...writeApproval, requestId } });
    const cards = () => screen.queryAllByText(en['ai.approval.write']);
    await mount();
    await act(async () => fireEvent.click(screen.getByText('First')));
    await flush();
    await type('write the notes');
    // Another page: the question comes meanwhile; the chat page opens on the conversation it showed.
    cleanup();
    await question('r1');
    await mount();
    expect(document.querySelector('.chat-item.active')?.getAttribute('data-session')).toBe('s1');
    expect(cards()).toHaveLength(1);
    expect(screen.getByText(en['ai.stop'])).toBeTruthy();
    // Asked again as the feed opens again: still one card.
    await question('r1');
    expect(cards()).toHaveLength(1);

    // A reload: nothing of the page is left, and the question is told before the page shows.
    cleanup();
    resetTurns();
    be.sessions = [session('s1', 'First'), session('s2', 'Second')];
    be.messages.s1 = [{ id: 'm1', sessionId: 's1', role: 'user', content: 'write the notes', meta: null, createdAt: '' }];
    await question('r1');
    await mount();
    expect(cards()).toHaveLength(1);
    expect(screen.getByText(en['ai.stop'])).toBeTruthy();
    await act(async () => fireEvent.click(screen.getByText(en['ai.approval.approve'])));
    expect(named('ai_approve').map((c) => c.args)).toEqual([{ requestId: 'r1', approved: true }]);
    expect(cards()).toHaveLength(0);
    expect(screen.getByText(en['ai.stop'])).toBeTruthy();
    be.messages.s1.push({ id: 'm2', sessionId: 's1', role: 'assistant', content: 'Written', meta: null, createdAt: '' });
    await emit('s1', 'done');
    await flush();
    expect(screen.getByText('Written')).toBeTruthy();
    expect(screen.queryByText(en['ai.stop'])).toBeNull();
  });

  test('a feed that opens again shows only the questions the program asks again', async () => {
    await mount();
    await type('two writes');
    await emit('new1', 'approval', { data: writeApproval });
    expect(screen.getAllByText(en['ai.approval.write'])).toHaveLength(1);
    // r1 was answered elsewhere while the feed was down, and its tool runs: nothing is asked again.
    await act(async () => resyncs.forEach((cb) => cb()));
    await flush();
    expect(screen.queryAllByText(en['ai.approval.write'])).toHaveLength(0);
    expect(screen.getByText(en['ai.stop'])).toBeTruthy();
    // The next question, asked while the feed was down, is asked again as it opens.
    await emit('new1', 'approval', { data: { ...writeApproval, requestId: 'r2' } });
    await flush();
    expect(screen.getAllByText(en['ai.approval.write'])).toHaveLength(1);
    await act(async () => fireEvent.click(screen.getByText(en['ai.approval.approve'])));
    expect(named('ai_approve').map((c) => c.args)).toEqual([{ requestId: 'r2', approved: true }]);
    expect(screen.getByText(en['ai.stop'])).toBeTruthy();
  });

  test('after the event feed came back, a turn whose end was lost ends from the stored answer; the draft stays', async () => {
    await mount();
    await type('first question');
    const resync = async () => {
      await act(async () => resyncs.forEach((cb) => cb()));
      await flush();
    };
    // Not stored yet, or only the question: the turn still runs.
    await resync();
    be.messages.new1 = [{ id: 'm1', sessionId: 'new1', role: 'user', content: 'first question', meta: null, createdAt: '' }];
    await resync();
    expect(screen.getByText(en['ai.stop'])).toBeTruthy();
    fireEvent.change(screen.getByPlaceholderText(en['ai.placeholder']), { target: { value: 'a draft' } });
    be.messages.new1.push({ id: 'm2', sessionId: 'new1', role: 'assistant', content: 'Answered while away', meta: null, createdAt: '' });
    await resync();
    expect(screen.getByText('Answered while away')).toBeTruthy();
    expect(screen.queryByText(en['ai.stop'])).toBeNull();
    expect((screen.getByPlaceholderText(en['ai.placeholder']) as HTMLTextAreaElement).value).toBe('a draft');
  });
});

describe('the page shows what the program holds', () => {
  const cards = () => screen.queryAllByText(en['ai.approval.write']);
  const resync = async () => {
    await act(async () => resyncs.forEach((cb) => cb()));
    await flush();
  };
  const userMessage = (sessionId: string, content: string): ChatMessage => ({ id: `m-${sessionId}`, sessionId, role: 'user', content, meta: null, createdAt: '' });
  const open = async (title: string) => {
    await act(async () => fireEvent.click(screen.getByText(title)));
    await flush();
  };
  const busyDots = () => [...document.querySelectorAll('.chat-item')].filter((el) => el.querySelector('.dot.ok')).map((el) => el.getAttribute('data-session'));

  test('a card answered in another window goes as the program tells; an answer to a question no longer waiting is told, one not delivered keeps its card', async () => {
    const warn = vi.spyOn(toast, 'warn');
    const err = vi.spyOn(toast, 'err');
    await mount();
    await type('write twice');
    await emit('new1', 'approval', { data: writeApproval });
    await emit('new1', 'answered', { data: { requestId: 'r1' } });
    expect(cards()).toHaveLength(0);
    expect(screen.getByText(en['ai.stop'])).toBeTruthy();

    // The next question; the program went away before the answer reached it: the card stays.
    await emit('new1', 'tool_result', { data: { id: 't1', approved: true, output: 'ok' } });
    await emit('new1', 'approval', { data: { ...writeApproval, requestId: 'r2' } });
    be.failing.add('ai_approve');
    await act(async () => fireEvent.click(screen.getByText(en['ai.approval.deny'])));
    expect(err).toHaveBeenCalledTimes(1);
    expect(cards()).toHaveLength(1);
    // Answered elsewhere meanwhile: the Deny is told to have come too late, and the card goes.
    be.failing.clear();
    be.gone.add('r2');
    await act(async () => fireEvent.click(screen.getByText(en['ai.approval.deny'])));
    expect(named('ai_approve').map((c) => c.args)).toEqual([
      { requestId: 'r2', approved: false },
      { requestId: 'r2', approved: false },
    ]);
    expect(warn).toHaveBeenCalledWith(en['ai.approval.gone']);
    expect(cards()).toHaveLength(0);
    expect(screen.getByText(en['ai.stop'])).toBeTruthy();
  });

  test('after the program was restarted under the page, the turns it does not run end with their stored messages; one it runs stays', async () => {
    be.sessions = [session('s1', 'Asked'), session('s2', 'Streaming'), session('s3', 'Elsewhere')];
    await mount();
    await type('write the file');
    await emit('s1', 'approval', { data: writeApproval });
    await open('Streaming');
    await type('tell me more');
    await emit('s2', 'delta', { text: 'Half an ans' });
    // A turn another window started.
    be.running.add('s3');
    await emit('s3', 'delta', { text: 'elsewhere' });
    expect(busyDots()).toEqual(['s1', 's2', 's3']);

    // The new program runs none of this page's turns; what they stored is there.
    be.running = new Set(['s3']);
    be.messages.s1 = [userMessage('s1', 'write the file')];
    be.messages.s2 = [userMessage('s2', 'tell me more')];
    await resync();
    expect(busyDots()).toEqual(['s3']);
    expect(screen.getByText(en['ai.send'])).toBeTruthy();
    expect(screen.queryByText('Half an ans')).toBeNull();
    expect(screen.getByText('tell me more')).toBeTruthy();
    await open('Asked');
    expect(screen.getByText(en['ai.send'])).toBeTruthy();
    expect(cards()).toHaveLength(0);
    expect(screen.getByText('write the file')).toBeTruthy();
    await open('Elsewhere');
    expect(screen.getByText(en['ai.stop'])).toBeTruthy();
  });

  test('Stop on a turn the program no longer runs ends it at once; a Stop before the turn started is sent again once it has', async () => {
    await mount();
    await type('first');
    be.running.clear();
    be.messages.new1 = [userMessage('new1', 'first')];
    await act(async () => fireEvent.click(screen.getByText(en['ai.stop'])));
    await flush();
    expect(screen.getByText(en['ai.send'])).toBeTruthy();
    expect(screen.getByText('first')).toBeTruthy();

    // Stop, and a feed that opens again, while the program has not yet answered the send.
    let started = () => {};
    be.sendHeld = new Promise((ok) => (started = ok));
    await type('second');
    await act(async () => fireEvent.click(screen.getByText(en['ai.stop'])));
    await resync();
    expect(screen.getByText(en['ai.stop'])).toBeTruthy();
    expect(named('chat_cancel')).toHaveLength(2);
    await act(async () => started());
    await flush();
    expect(named('chat_cancel')).toHaveLength(3);
    await emit('new1', 'error', { text: 'CANCELLED' });
    expect(screen.getByText(en['ai.send'])).toBeTruthy();
  });

  test('deleting a chat whose turn waits on a question stops the turn before the delete', async () => {
    be.sessions = [session('s1', 'First'), session('s2', 'Second')];
    await mount();
    await type('write it');
    await emit('s1', 'approval', { data: writeApproval });
    await act(async () => fireEvent.click(document.querySelector('.chat-item.active .chat-item-delete')!));
    await act(async () => fireEvent.click(document.querySelector('.modal-foot .btn.danger')!));
    await flush();
    expect(be.calls.filter((c) => c.name === 'chat_cancel' || c.name === 'chat_session_delete')).toEqual([
      { name: 'chat_cancel', args: { sessionId: 's1' } },
      { name: 'chat_session_delete', args: { id: 's1' } },
    ]);
    expect(document.querySelector('.chat-item.active')?.getAttribute('data-session')).toBe('s2');
  });
});

describe('conversations and options', () => {
  test('deleting the current chat opens the next; deleting the last leaves no context bar', async () => {
    be.sessions = [session('s1', 'First'), session('s2', 'Second')];
    await mount();
    expect(document.querySelector('.chat-item.active')?.getAttribute('data-session')).toBe('s1');
    const del = async () => {
      await act(async () => fireEvent.click(document.querySelector('.chat-item.active .chat-item-delete')!));
      expect(document.querySelector('.modal')?.textContent).toContain(en['ai.deleteChat']);
      await act(async () => fireEvent.click(document.querySelector('.modal-foot .btn.danger')!));
      await flush();
    };
    await del();
    expect(document.querySelector('.chat-item.active')?.getAttribute('data-session')).toBe('s2');
    await del();
    expect(document.querySelector('.chat-item')).toBeNull();
    expect(document.querySelector('.chat-context')).toBeNull();
    expect(screen.getByText(en['ai.noChats'])).toBeTruthy();
  });

  test('"full" asks first: refusing keeps the mode, accepting stores it', async () => {
    be.sessions = [session('s1', 'First', 'p1')];
    await mount();
    const mode = () => document.querySelector('[data-opt="mode"] select') as HTMLSelectElement;
    expect(mode().value).toBe('read');
    // No effort chip for an HTTP provider.
    expect(document.querySelector('[data-opt="effort"]')).toBeNull();
    await act(async () => fireEvent.change(mode(), { target: { value: 'full' } }));
    expect(document.querySelector('.modal')?.textContent).toContain(en['chatopt.fullConfirm']);
    await act(async () => fireEvent.click(screen.getByText(en['common.cancel'])));
    expect(mode().value).toBe('read');
    expect(localStorage.getItem('chat.opts')).toBeNull();
    await act(async () => fireEvent.change(mode(), { target: { value: 'full' } }));
    await act(async () => fireEvent.click(document.querySelector('.modal-foot .btn.danger')!));
    expect(mode().value).toBe('full');
    expect(JSON.parse(localStorage.getItem('chat.opts')!)).toEqual({ model: '', effort: '', mode: 'full' });
  });

  test('with no provider the page is only the way to the AI settings', async () => {
    be.providers = [];
    await mount();
    expect(document.querySelector('.chat-side')).toBeNull();
    await act(async () => fireEvent.click(screen.getByText(en['ai.goSettings'])));
    expect(useAppStore.getState().page).toBe('settings');
    expect(useAppStore.getState().params).toEqual({ tab: 'ai' });
  });
});
