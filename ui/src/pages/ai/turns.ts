// The assistant's running turns, by conversation, kept for as long as the window's page lives, not
// only while the chat page is on screen: a question that waits for the user, and the turn around
// it, is there again whenever the chat page opens that conversation, after any other page.
import { create } from 'zustand';
import type { AiEvent } from '../../api';
import { listen, onResync } from '../../bridge';
import { applyAiEvent, type LiveTurn, type TurnEffect } from './model';

interface Turns {
  live: Record<string, LiveTurn>;
  // The conversation the chat page showed last, opened again when the page comes back.
  openId: string | null;
}

export const useTurns = create<Turns>(() => ({ live: {}, openId: null }));

export const turnOf = (id: string): LiveTurn | undefined => useTurns.getState().live[id];

export function putTurn(id: string, turn: LiveTurn | undefined): void {
  const next = { ...useTurns.getState().live };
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

function take(ev: AiEvent) {
  if (!ev || typeof ev.sessionId !== 'string') return;
  const id = ev.sessionId;
  const before = turnOf(id);
  const { live, effects } = applyAiEvent(before, ev);
  if (live !== before) putTurn(id, live);
  if (!effects.length) return;
  if (taker) taker(id, effects);
  else if (effects.some((fx) => fx.kind === 'finished') && !turnOf(id)?.busy) putTurn(id, undefined);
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
  onResync(forgetQuestions);
}

// For tests: a page that starts with no turn known.
export function resetTurns(): void {
  useTurns.setState({ live: {}, openId: null });
}
