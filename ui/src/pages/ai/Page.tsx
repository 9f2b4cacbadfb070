import { useCallback, useEffect, useRef, useState, type KeyboardEvent } from 'react';
import { Bot, Folder, Plus, SendHorizontal, Settings, Sparkles, Square, Terminal, Trash2 } from 'lucide-react';
import { api, type ChatMessage, type ChatOpts, type ChatSession, type Project, type Server } from '../../api';
import { describeError } from '../../i18n/describeError';
import { useTranslate } from '../../i18n';
import { Button, Callout, EmptyState, MarkdownView, confirmDialog, formatRelative, toast, useLoader, useResync } from '../../kit';
import { useAppStore } from '../../stores/appStore';
import type { PageProps } from '../registry';
import { ApprovalCard } from './ApprovalCard';
import { ChatOptionsBar } from './ChatOptionsBar';
import { ExtensionsPill } from './ExtensionsPill';
import { ToolStepRow } from './ToolStepRow';
import {
  defaultProviderId,
  effectiveProvider,
  extCount,
  extValue,
  isCancelled,
  newSession,
  normaliseOpts,
  prefillContext,
  projectChange,
  readOpts,
  serverChange,
  startedTurn,
  tempUserMessage,
  turnStoredEnd,
  writeOpts,
  type ExtNames,
  type LiveTurn,
  type SessionContext,
} from './model';
import { cancelTurn, keepOpen, putTurn, sendEnded, sendStarted, stopTurn, takeTurnEffects, turnOf, useTurns, watchTurns } from './turns';
import './chat.css';

const SUGGESTIONS = ['ai.suggest.analyze', 'ai.suggest.bugs', 'ai.suggest.logs', 'ai.suggest.deploy'] as const;
const INPUT_MAX = 220;

const browserStorage = (): Storage | null => {
  try {
    return window.localStorage;
  } catch {
    return null;
  }
};

// A project or server for the conversation; the first entry means none.
function ContextSelect({
  label,
  value,
  items,
  onChange,
  className,
}: {
  label: string;
  value: string | null;
  items: { id: string; name: string }[];
  onChange: (id: string) => void;
  className: string;
}) {
  const t = useTranslate();
  return (
    <select className={`select sm ${className}`} aria-label={label} value={value ?? ''} onChange={(e) => onChange(e.target.value)}>
      <option value="">{`${label}: ${t('ai.noContext')}`}</option>
      {items.map((x) => (
        <option key={x.id} value={x.id}>
          {x.name}
        </option>
      ))}
    </select>
  );
}

function AssistantMessage({ m }: { m: ChatMessage }) {
  const t = useTranslate();
  const meta = m.meta;
  const ext = extValue(meta?.ext);
  const stopped = isCancelled(meta?.error);
  return (
    <div className="msg assistant" data-message={m.id} data-stopped={stopped || undefined}>
      {(meta?.steps ?? []).map((s) => (
        <ToolStepRow key={s.id} step={s} />
      ))}
      {m.content && <MarkdownView text={m.content} />}
      {meta?.error && !stopped && <Callout kind="err">{describeError(meta.error)}</Callout>}
      {(meta?.model || stopped) && (
        <div className="msg-meta faint tiny row">
          {stopped && (
            <span className="msg-stopped">
              <Square size={10} /> {t('ai.stopped')}
            </span>
          )}
          {meta?.model && <bdi dir="ltr">{[meta.provider, meta.model].filter(Boolean).join(' · ')}</bdi>}
          {ext && extCount(ext) > 0 && <ExtensionsPill ext={ext} />}
        </div>
      )}
    </div>
  );
}

function LiveBubble({ live, onAnswer }: { live: LiveTurn; onAnswer: (requestId: string, approved: boolean) => Promise<void> }) {
  const t = useTranslate();
  return (
    <div className="msg assistant live" aria-live="polite">
      {live.ext && extCount(live.ext) > 0 && <ExtensionsPill ext={live.ext} />}
      {live.steps.map((s) => (
        <ToolStepRow key={s.id} step={s} />
      ))}
      {live.approvals.map((a) => (
        <ApprovalCard key={a.requestId} req={a} onAnswer={(ok) => onAnswer(a.requestId, ok)} />
      ))}
      {live.text ? (
        <MarkdownView text={live.text} />
      ) : (
        live.approvals.length === 0 && (
          <div className="typing small muted">
            <span className="typing-dots">
              <i />
              <i />
              <i />
            </span>
            {t('ai.thinking')}
          </div>
        )
      )}
    </div>
  );
}

export function ChatPage(_props: PageProps) {
  const t = useTranslate();
  const navigate = useAppStore((s) => s.navigate);
  const consumeAiPrefill = useAppStore((s) => s.consumeAiPrefill);

  const providers = useLoader(() => api.aiProviders(), []);
  const projects = useLoader<Project[]>(() => api.projectsList().catch(() => []), []);
  const servers = useLoader<Server[]>(() => api.serversList().catch(() => []), []);

  const [sessions, setSessions] = useState<ChatSession[]>([]);
  const [current, setCurrentState] = useState<ChatSession | null>(null);
  const currentRef = useRef<ChatSession | null>(null);
  const [messages, setMessages] = useState<ChatMessage[]>([]);
  const [input, setInput] = useState('');
  const [opts, setOpts] = useState<ChatOpts>(() => readOpts(browserStorage()));
  const [ctxExt, setCtxExt] = useState<ExtNames | null>(null);
  const [autoSend, setAutoSend] = useState<string | null>(null);
  // Running turns by conversation, kept beyond this page, so a turn left running, and the question
  // it waits on, can be seen, answered and stopped again.
  const live = useTurns((st) => st.live);
  const inputRef = useRef<HTMLTextAreaElement>(null);
  const scrollRef = useRef<HTMLDivElement>(null);

  const setCurrent = (s: ChatSession | null) => {
    currentRef.current = s;
    setCurrentState(s);
    keepOpen(s?.id ?? null);
  };

  const loadSessions = useCallback(async () => {
    const list = await api.chatSessions();
    setSessions(list);
    // A first message renames the conversation on the back end: the open copy follows.
    const open = currentRef.current;
    const stored = open && list.find((x) => x.id === open.id);
    if (open && stored && stored.title !== open.title) setCurrent({ ...open, title: stored.title });
    return list;
  }, []);

  const loadMessages = useCallback(async (id: string) => {
    const list = await api.chatMessages(id);
    if (currentRef.current?.id === id) setMessages(list);
  }, []);

  const openSession = (s: ChatSession, fresh = false) => {
    setCurrent(s);
    setMessages([]);
    if (!fresh) loadMessages(s.id).catch(() => {});
  };

  const createSession = async (ctx: Partial<SessionContext>, providerId?: string | null) => {
    const saved = await api.chatSessionSave(newSession(t('ai.newChat'), ctx, providerId ?? defaultProviderId(providers.data)));
    await loadSessions().catch(() => {});
    openSession(saved, true);
    return saved;
  };

  // Start-up, once the providers are known: the list, then a pre-fill or the newest conversation.
  const started = useRef(false);
  useEffect(() => {
    if (!providers.data || started.current) return;
    started.current = true;
    const list = providers.data;
    (async () => {
      const known = await loadSessions();
      const prefill = consumeAiPrefill();
      if (prefill && list.length > 0) {
        await createSession(prefillContext(prefill, projects.data, servers.data));
        if (prefill.text) {
          if (prefill.autoSend) setAutoSend(prefill.text);
          else setInput(prefill.text);
        }
      } else if (known.length > 0 && !currentRef.current) {
        // The conversation shown when the page was left, or the newest.
        const kept = useTurns.getState().openId;
        openSession(known.find((x) => x.id === kept) ?? known[0]);
      }
      catchUp(false);
    })().catch((e) => toast.err(e));
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [providers.data]);

  // The extensions that apply to the conversation's project.
  const projectId = current?.projectId ?? null;
  const currentId = current?.id ?? null;
  useEffect(() => {
    if (!currentId) {
      setCtxExt(null);
      return;
    }
    let alive = true;
    api.extPreview(projectId).then(
      (p) => alive && setCtxExt(extValue(p?.summary)),
      () => alive && setCtxExt(null),
    );
    return () => {
      alive = false;
    };
  }, [currentId, projectId]);

  // What the turns' events ask of this page: an error's toast, and a finished turn's stored answer,
  // which replaces its live one.
  useEffect(() => {
    watchTurns();
    return takeTurnEffects((id, effects) => {
      for (const fx of effects) {
        if (fx.kind === 'toast') {
          toast.err(fx.text);
          continue;
        }
        const mine = currentRef.current?.id === id;
        const reload = mine ? loadMessages(id).catch(() => {}) : Promise.resolve();
        reload.then(() => {
          const turn = turnOf(id);
          if (turn && !turn.busy) putTurn(id, undefined);
        });
        loadSessions().catch(() => {});
      }
    });
  }, [loadMessages, loadSessions]);

  // A turn whose end this page may not have heard (its feed was down, or it was asked again after a
  // reload) is ended once its answer is stored; one still running keeps its live answer, which the
  // stored one replaces at its end. The open conversation's messages are loaded again.
  const catchUp = (openToo: boolean) => {
    const live = useTurns.getState().live;
    const ids = new Set(Object.keys(live).filter((id) => live[id].busy));
    const open = currentRef.current?.id;
    if (open && openToo) ids.add(open);
    for (const id of ids) {
      api.chatMessages(id).then(
        (stored) => {
          const turn = turnOf(id);
          const running = !!turn?.busy && !turnStoredEnd(stored, turn);
          if (running) return;
          if (currentRef.current?.id === id) setMessages(stored);
          if (turn?.busy) putTurn(id, undefined);
        },
        () => {},
      );
    }
  };

  // Events lost while the feed was down: the conversations and the open one's messages are loaded
  // again. What is typed stays.
  useResync(() => {
    loadSessions().catch(() => {});
    catchUp(true);
  });

  const cur = current ? live[current.id] : undefined;
  const busy = !!cur?.busy;
  const provider = effectiveProvider(providers.data, current);

  const send = async (given?: string) => {
    const text = (given ?? input).trim();
    const open = currentRef.current;
    if (!text || (open && turnOf(open.id)?.busy)) return;
    let s = open;
    try {
      if (!s) s = await createSession({});
    } catch (e) {
      toast.err(e);
      return;
    }
    const sid = s.id;
    setInput('');
    const asked = (open?.id === sid ? messages : []).filter((m) => m.role === 'user').length + 1;
    putTurn(sid, startedTurn(asked));
    setMessages((m) => [...m, tempUserMessage(sid, text)]);
    sendStarted(sid);
    try {
      await api.chatSend(sid, text, normaliseOpts(opts, effectiveProvider(providers.data, s)));
    } catch (e) {
      putTurn(sid, undefined);
      toast.err(e);
    } finally {
      sendEnded(sid);
    }
  };

  useEffect(() => {
    if (autoSend === null || !current) return;
    setAutoSend(null);
    send(autoSend);
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [autoSend, current]);

  const answer = async (requestId: string, approved: boolean) => {
    try {
      // Answered meanwhile in another window, or its turn is over: the answer was not used.
      if ((await api.aiApprove(requestId, approved)) === false) toast.warn(t('ai.approval.gone'));
    } catch (e) {
      // Not delivered: the card stays to be answered again.
      toast.err(e);
      return;
    }
    // From whichever turn holds it: the user may have opened another conversation meanwhile.
    for (const [sid, turn] of Object.entries(useTurns.getState().live))
      if (turn.approvals.some((a) => a.requestId === requestId))
        putTurn(sid, { ...turn, approvals: turn.approvals.filter((a) => a.requestId !== requestId) });
  };

  const stop = () => {
    if (current) stopTurn(current.id).catch((e) => toast.err(e));
  };

  const remove = async (s: ChatSession) => {
    if (!(await confirmDialog(t('ai.deleteChat'), { danger: true }))) return;
    try {
      // Stopped first, as its Stop would: a turn left running would wait on a question nobody can
      // see any more.
      await cancelTurn(s.id);
      await api.chatSessionDelete(s.id);
      const list = await loadSessions();
      if (currentRef.current?.id === s.id) {
        if (list.length > 0) openSession(list[0]);
        else {
          setCurrent(null);
          setMessages([]);
        }
      }
    } catch {
      // The list stays as it was.
    }
  };

  const saveContext = async (patch: Partial<ChatSession>) => {
    const s = currentRef.current;
    if (!s) return;
    try {
      // Saved over the stored conversation, not the page's copy, which may be older than a turn
      // that renamed it.
      const stored = (await api.chatSessions()).find((x) => x.id === s.id) ?? s;
      const saved = await api.chatSessionSave({ ...stored, ...patch });
      if (currentRef.current?.id === saved.id) setCurrent(saved);
      await loadSessions();
    } catch {
      // The conversation keeps its previous context.
    }
  };

  const changeOpts = (patch: Partial<ChatOpts>) => {
    setOpts((o) => {
      const next = { ...o, ...patch };
      writeOpts(browserStorage(), next);
      return next;
    });
  };

  // Follow the conversation as it grows.
  useEffect(() => {
    const el = scrollRef.current;
    el?.scrollTo?.({ top: el.scrollHeight, behavior: 'smooth' });
  }, [messages, cur]);

  const grow = () => {
    const el = inputRef.current;
    if (!el) return;
    el.style.height = 'auto';
    el.style.height = `${Math.min(el.scrollHeight, INPUT_MAX)}px`;
  };
  useEffect(grow, [input]);

  const onKey = (e: KeyboardEvent<HTMLTextAreaElement>) => {
    if (e.key === 'Enter' && !e.shiftKey && !e.nativeEvent.isComposing) {
      e.preventDefault();
      send();
    }
  };

  if (providers.data && providers.data.length === 0) {
    return (
      <div className="chat-page chat-empty" data-page-view="ai">
        <EmptyState
          icon={<Bot size={40} />}
          title={t('ai.noProvider.title')}
          text={t('ai.noProvider.text')}
          action={
            <Button variant="primary" icon={<Settings size={16} />} className="chat-go-settings" onClick={() => navigate('settings', { tab: 'ai' })}>
              {t('ai.goSettings')}
            </Button>
          }
        />
      </div>
    );
  }

  const projectList = projects.data ?? [];
  const serverList = servers.data ?? [];
  const showWelcome = messages.length === 0 && !cur;

  return (
    <div className="chat-page" data-page-view="ai">
      <aside className="chat-side">
        <Button variant="primary" icon={<Plus size={16} />} className="chat-new" onClick={() => createSession({}).catch((e) => toast.err(e))}>
          {t('ai.newChat')}
        </Button>
        <div className="chat-side-title small muted bold">{t('ai.chats')}</div>
        <div className="chat-list">
          {sessions.length === 0 && <div className="small faint chat-none">{t('ai.noChats')}</div>}
          {sessions.map((s) => (
            <div key={s.id} className={s.id === current?.id ? 'chat-item active' : 'chat-item'} data-session={s.id}>
              <button type="button" className="chat-item-open" onClick={() => openSession(s)}>
                <Bot size={15} />
                <span className="chat-item-text">
                  <span className="chat-item-title" dir="auto">
                    {s.title}
                  </span>
                  <span className="tiny faint">{formatRelative(s.updatedAt)}</span>
                </span>
                {live[s.id]?.busy && <span className="dot ok" />}
              </button>
              <button type="button" className="chat-item-delete" aria-label={t('common.delete')} title={t('common.delete')} onClick={() => remove(s)}>
                <Trash2 size={14} />
              </button>
            </div>
          ))}
        </div>
      </aside>
      <section className="chat-main">
        {current && (
          <div className="chat-context">
            <span className="small bold">{t('ai.context')}:</span>
            <Folder size={15} />
            <ContextSelect
              className="chat-project"
              label={t('ai.project')}
              value={current.projectId}
              items={projectList}
              onChange={(id) => saveContext(projectChange(projectList.find((p) => p.id === id) ?? null, serverList))}
            />
            <Terminal size={15} />
            <ContextSelect
              className="chat-server"
              label={t('ai.server')}
              value={current.serverId}
              items={serverList}
              onChange={(id) => saveContext(serverChange(serverList.find((x) => x.id === id) ?? null, current))}
            />
            {current.serverId && (
              <input
                className="input sm mono ltr chat-remote-root"
                placeholder={t('ai.remoteRoot')}
                aria-label={t('ai.remoteRoot')}
                value={current.remoteRoot}
                onChange={(e) => setCurrent({ ...current, remoteRoot: e.target.value })}
                onBlur={() => saveContext({ remoteRoot: currentRef.current?.remoteRoot ?? '' })}
              />
            )}
            <span className="grow" />
            {ctxExt && <ExtensionsPill ext={ctxExt} onClick={() => navigate('extensions')} />}
            <Sparkles size={15} />
            <select
              className="select sm chat-provider"
              aria-label={t('ai.provider')}
              value={provider?.id ?? ''}
              onChange={(e) => saveContext({ providerId: e.target.value })}
            >
              {(providers.data ?? []).map((p) => (
                <option key={p.id} value={p.id}>
                  {[p.name, p.model].filter(Boolean).join(' · ')}
                </option>
              ))}
            </select>
          </div>
        )}
        <div className="chat-scroll" ref={scrollRef}>
          {showWelcome ? (
            <div className="chat-welcome">
              <div className="chat-welcome-icon">
                <Sparkles size={30} />
              </div>
              <h2>{t('ai.welcome.title')}</h2>
              <p className="muted small">{t('ai.welcome.text')}</p>
              <div className="chat-suggestions">
                {SUGGESTIONS.map((k) => (
                  <button key={k} type="button" className="chat-suggestion card hover" onClick={() => send(t(k))}>
                    {t(k)}
                  </button>
                ))}
              </div>
            </div>
          ) : (
            <div className="chat-messages">
              {messages.map((m) =>
                m.role === 'user' ? (
                  <div key={m.id} className="msg user" dir="auto" data-message={m.id}>
                    {m.content}
                  </div>
                ) : (
                  <AssistantMessage key={m.id} m={m} />
                ),
              )}
              {cur && <LiveBubble live={cur} onAnswer={answer} />}
            </div>
          )}
        </div>
        <div className="chat-input-box">
          <div className="chat-input-row">
            <textarea
              ref={inputRef}
              className="chat-input"
              rows={1}
              dir="auto"
              placeholder={t('ai.placeholder')}
              aria-label={t('ai.placeholder')}
              value={input}
              onChange={(e) => setInput(e.target.value)}
              onKeyDown={onKey}
            />
            {busy ? (
              <Button variant="danger" icon={<Square size={15} />} className="chat-stop" onClick={stop}>
                {t('ai.stop')}
              </Button>
            ) : (
              <Button variant="primary" icon={<SendHorizontal size={16} className="flip-rtl" />} className="chat-send" disabled={!input.trim()} onClick={() => send()}>
                {t('ai.send')}
              </Button>
            )}
          </div>
          {provider && <ChatOptionsBar provider={provider} opts={opts} onChange={changeOpts} />}
        </div>
      </section>
    </div>
  );
}
