// The assistant's running turns, by conversation, kept for as long as the window's page lives, not
// only while the chat page is on screen: a question that waits for the user, and the turn around
// it, is there again whenever the chat page opens that conversation, after any other page.
import { create } from 'zustand';
import { api, type AiEvent } from '../../api';
import { listen, onResync } from '../../bridge';
import { applyAiEvent, type LiveTurn, type TurnEffect } from './model';

interface Turns {
  live: Record<string, LiveTurn>;
  // The conversation the chat page showed last, opened again when the page comes back.
  openId: string | null;
}

export const useTurns = create<Turns>(() => ({ live: {}, openId: null }));

export const turnOf = (id: string): LiveTurn | undefined => useTurns.getState().live[id];

// Counts up whenever a conversation's turn starts to run on this page: a look at what the program
// runs ends only the turn it was taken for, never one started after it.
const started = new Map<string, number>();
let starts = 0;

export function putTurn(id: string, turn: LiveTurn | undefined): void {
  const live = useTurns.getState().live;
  if (turn?.busy && !live[id]?.busy) started.set(id, ++starts);
  const next = { ...live };
  if (turn) next[id] = turn;
  else delete next[id];
  useTurns.setState({ live: next });
}

export const keepOpen = (id: string | null) => useTurns.setState({ openId: id });

// What a turn's event asks of the chat page besides its state (a toast, its stored answer to load).
// Only the page on screen takes them; with none, a finished turn is simply forgotten, since the
// conversation's stored messages hold its answer.
type EffectTaker = (sessionId: string, effects: TurnEffect[]) => void;
let taker: EffectTaker | null = null;
export function takeTurnEffects(fn: EffectTaker): () => void {
  taker = fn;
  return () => {
    if (taker === fn) taker = null;
  };
}

function effect(id: string, effects: TurnEffect[]) {
  if (!effects.length) return;
  if (taker) taker(id, effects);
  else if (effects.some((fx) => fx.kind === 'finished') && !turnOf(id)?.busy) putTurn(id, undefined);
}

function take(ev: AiEvent) {
  if (!ev || typeof ev.sessionId !== 'string') return;
  const id = ev.sessionId;
  const before = turnOf(id);
  const { live, effects } = applyAiEvent(before, ev);
  if (live !== before) putTurn(id, live);
  effect(id, effects);
}

// A turn the program no longer runs ends on the page as if its end had been heard: the stored
// messages take the place of its live answer.
function endTurn(id: string) {
  const turn = turnOf(id);
  if (!turn?.busy) return;
  putTurn(id, { ...turn, busy: false, approvals: [] });
  effect(id, [{ kind: 'finished' }]);
}

// Conversations whose `chat_send` has not answered yet: the program may not have started their turn.
// A Stop pressed meanwhile is sent again once it has.
const sending = new Map<string, number>();
const stopAfterSend = new Set<string>();

export function sendStarted(id: string): void {
  sending.set(id, (sending.get(id) ?? 0) + 1);
}

export function sendEnded(id: string): void {
  const n = (sending.get(id) ?? 1) - 1;
  if (n > 0) {
    sending.set(id, n);
    return;
  }
  sending.delete(id);
  if (stopAfterSend.delete(id)) void api.chatCancel(id).catch(() => {});
}

// Ends the turns this page shows as running (all of them, or those of `ids`) that the program does
// not run: their program was restarted under the page, or they ended while their end was not heard.
// A turn whose start the program has not answered yet is left alone, and so is one that started
// again while the program was being asked.
export async function settleTurns(ids?: string[]): Promise<void> {
  const live = useTurns.getState().live;
  const asked = new Map<string, number | undefined>();
  for (const id of ids ?? Object.keys(live)) if (live[id]?.busy && !sending.has(id)) asked.set(id, started.get(id));
  if (!asked.size) return;
  const list = await api.chatSessions();
  for (const [id, at] of asked) {
    const s = list.find((x) => x.id === id);
    // Not listed: the conversation was deleted. Without the flag nothing is known of its turn.
    const runs = s ? s.running !== false : false;
    if (runs || sending.has(id) || started.get(id) !== at) continue;
    endTurn(id);
  }
}

// Stops the conversation's turn; one whose start has not been answered yet is stopped once it has.
export async function cancelTurn(id: string): Promise<void> {
  if (sending.has(id)) stopAfterSend.add(id);
  await api.chatCancel(id);
}

// The page's Stop: a turn the program no longer runs ends at once.
export async function stopTurn(id: string): Promise<void> {
  await cancelTurn(id);
  await settleTurns([id]);
}

// A feed that opened again hears every question still waiting first: the cards shown until then
// go, and only those the program still waits on come back, so none stands for a question gone.
function forgetQuestions() {
  const live = useTurns.getState().live;
  if (!Object.values(live).some((t) => t.approvals.length)) return;
  const next: Record<string, LiveTurn> = {};
  for (const [id, t] of Object.entries(live)) next[id] = t.approvals.length ? { ...t, approvals: [] } : t;
  useTurns.setState({ live: next });
}

let watching = false;
// Started once, before the page's first render: the questions the program asks again as the feed
// opens come before any page is mounted.
export function watchTurns(): void {
  if (watching) return;
  watching = true;
  void listen<AiEvent>('ai-event', (e) => take(e.payload));
  onResync(() => {
    forgetQuestions();
    settleTurns().catch(() => {});
  });
}

// For tests: a page that starts with no turn known.
export function resetTurns(): void {
  useTurns.setState({ live: {}, openId: null });
  started.clear();
  sending.clear();
  stopAfterSend.clear();
}
