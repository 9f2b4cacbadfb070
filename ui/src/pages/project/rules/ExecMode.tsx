// The project's execution mode: the hook that guards commands and deploys, its review dialog and
// the bar that switches the mode.
import { useCallback, useEffect, useRef, useState, type ReactNode } from 'react';
import { AnimatePresence, motion } from 'motion/react';
import { Bot, Hand, ShieldAlert, ShieldCheck, ShieldQuestion, ShieldX, Sparkles } from 'lucide-react';
import { api, errorMessage, type Project, type SafetyReview } from '../../../api';
import { useTranslate } from '../../../i18n';
import { ActionIcon, Badge, Button, Modal, Segmented, Spinner, toast } from '../../../kit';
import { useAppStore } from '../../../stores/appStore';
import { execModeKey, execModeOf, REVIEW_ERROR_CHARS, reviewLook, reviewTexts, type ExecMode } from './model';

export type ReviewAction = 'command' | 'deploy';

interface Pending {
  action: ReviewAction;
  title: string;
  detail: string;
  settle: (run: boolean) => void;
}

export interface ExecModeHook {
  mode: ExecMode;
  setMode: (m: ExecMode) => void;
  guard: (action: ReviewAction, title: string, detail: string) => Promise<boolean>;
  modal: ReactNode;
}

export function useExecMode(projectId: string): ExecModeHook {
  const [mode, setModeState] = useState<ExecMode>('manual');
  const [pending, setPending] = useState<Pending | null>(null);
  const [review, setReview] = useState<SafetyReview | null>(null);
  const [error, setError] = useState<string | null>(null);
  // Each request and each answer moves the counter on, so a review that arrives for an older
  // request, or after the user already answered, changes nothing.
  const counter = useRef(0);
  const modeRef = useRef(mode);
  modeRef.current = mode;

  // A choice made before the stored one arrives is the user's latest word and is kept.
  const chosen = useRef(false);

  useEffect(() => {
    let live = true;
    chosen.current = false;
    api.settingsAll().then(
      (settings) => {
        if (live && !chosen.current) setModeState(execModeOf(settings, projectId));
      },
      () => {},
    );
    return () => {
      live = false;
    };
  }, [projectId]);

  const setMode = useCallback(
    (m: ExecMode) => {
      chosen.current = true;
      setModeState(m);
      api.settingSet(execModeKey(projectId), m).catch((e) => toast.err(e));
    },
    [projectId],
  );

  const guard = useCallback(
    (action: ReviewAction, title: string, detail: string): Promise<boolean> => {
      if (modeRef.current !== 'ai') return Promise.resolve(true);
      const mine = ++counter.current;
      setReview(null);
      setError(null);
      return new Promise<boolean>((settle) => {
        setPending({ action, title, detail, settle });
        api.aiReview(projectId, action, detail).then(
          (r) => {
            if (counter.current === mine) setReview(r);
          },
          (e) => {
            if (counter.current === mine) setError(errorMessage(e));
          },
        );
      });
    },
    [projectId],
  );

  const answer = (run: boolean) => {
    pending?.settle(run);
    counter.current++;
    setPending(null);
  };

  const modal = <ReviewDialog pending={pending} review={review} error={error} onAnswer={answer} />;
  return { mode, setMode, guard, modal };
}

function ReviewDialog({
  pending,
  review,
  error,
  onAnswer,
}: {
  pending: Pending | null;
  review: SafetyReview | null;
  error: string | null;
  onAnswer: (run: boolean) => void;
}) {
  const t = useTranslate();
  const running = review === null && error === null;
  const look = reviewLook(review, error !== null);
  const texts = review ? reviewTexts(review) : null;
  const shield = review?.verdict === 'safe' ? <ShieldCheck size={20} /> : review?.verdict === 'danger' ? <ShieldX size={20} /> : <ShieldQuestion size={20} />;
  return (
    <Modal
      open={pending !== null}
      size="wide"
      icon={<Bot size={18} />}
      title={t('exec.reviewTitle')}
      onClose={() => onAnswer(false)}
      footer={
        <>
          <Button className="review-cancel" onClick={() => onAnswer(false)}>
            {t('common.cancel')}
          </Button>
          <Button variant={look.variant} className="review-run" disabled={running} onClick={() => onAnswer(true)}>
            {t(look.run)}
          </Button>
        </>
      }
    >
      {pending && (
        <div className="col" style={{ gap: 12 }}>
          <div className="small">{pending.action === 'deploy' ? t('exec.reviewDeploy') : t('exec.reviewCommand')}</div>
          <pre className="console review-title" style={{ maxHeight: 160 }}>
            {pending.title}
          </pre>
          {running && (
            <div className="row exec-review-loading" style={{ gap: 8 }}>
              <Spinner />
              {t('exec.reviewing')}
            </div>
          )}
          {error !== null && (
            <div className="exec-verdict err">
              <ShieldAlert size={20} />
              <div className="grow">
                <div className="bold">{t('exec.reviewFailed')}</div>
                <div className="small mono review-error" dir="auto">
                  {error.slice(0, REVIEW_ERROR_CHARS)}
                </div>
              </div>
            </div>
          )}
          {review && texts && (
            <div className={`exec-verdict ${look.tone}`}>
              {shield}
              <div className="grow col" style={{ gap: 6 }}>
                <div className="row" style={{ gap: 8 }}>
                  <span className="bold">{t(look.verdictKey)}</span>
                  {review.provider && <Badge>{review.provider}</Badge>}
                </div>
                {texts.summary && <div dir="auto">{texts.summary}</div>}
                {texts.risks.length > 0 && (
                  <ul className="review-risks">
                    {texts.risks.map((r, i) => (
                      <li key={i} dir="auto">
                        {r}
                      </li>
                    ))}
                  </ul>
                )}
                {texts.suggestion && (
                  <div dir="auto">
                    <span className="bold">{t('exec.suggestion')}:</span> {texts.suggestion}
                  </div>
                )}
              </div>
            </div>
          )}
        </div>
      )}
    </Modal>
  );
}

export function ExecBar({ project, mode, onMode, scope }: { project: Project; mode: ExecMode; onMode: (m: ExecMode) => void; scope: 'tasks' | 'deploy' }) {
  const t = useTranslate();
  const openAi = useAppStore((s) => s.openAi);
  const [task, setTask] = useState('');
  const ask = () => {
    const text = task.trim();
    if (!text) return;
    openAi({
      projectId: project.id,
      serverId: project.serverId,
      remoteRoot: project.remotePath,
      text: t(scope === 'deploy' ? 'exec.aiDeployPrompt' : 'exec.aiTaskPrompt', { task: text }),
      autoSend: true,
    });
  };
  return (
    <div className={`card exec-bar ${mode}`}>
      <div className="row" style={{ gap: 12 }}>
        {mode === 'ai' ? (
          <ActionIcon tone="violet" anim="pulse" icon={<Sparkles size={18} />} />
        ) : (
          <ActionIcon tone="accent" icon={<Hand size={18} />} />
        )}
        <div className="grow">
          <div className="bold">{t('exec.title')}</div>
          <div className="small muted">{mode === 'ai' ? t('exec.aiText') : t('exec.manualText')}</div>
        </div>
        <Segmented
          value={mode}
          options={[
            { value: 'manual', label: t('exec.manual'), icon: <Hand size={14} /> },
            { value: 'ai', label: t('exec.ai'), icon: <Bot size={14} /> },
          ]}
          onChange={onMode}
        />
      </div>
      <AnimatePresence initial={false}>
        {mode === 'ai' && (
          <motion.div className="exec-ask" initial={{ height: 0, opacity: 0 }} animate={{ height: 'auto', opacity: 1 }} exit={{ height: 0, opacity: 0 }} transition={{ duration: 0.2 }}>
            <div className="row" style={{ gap: 8, paddingTop: 10 }}>
              <input
                className="input exec-ask-input"
                dir="auto"
                value={task}
                placeholder={scope === 'deploy' ? t('exec.askDeployPlaceholder') : t('exec.askPlaceholder')}
                onChange={(e) => setTask(e.target.value)}
                onKeyDown={(e) => {
                  if (e.key === 'Enter' && task.trim()) {
                    e.preventDefault();
                    ask();
                  }
                }}
              />
              <Button variant="primary" icon={<Sparkles size={15} />} className="exec-ask-btn" disabled={!task.trim()} onClick={ask}>
                {t('exec.ask')}
              </Button>
            </div>
          </motion.div>
        )}
      </AnimatePresence>
    </div>
  );
}
