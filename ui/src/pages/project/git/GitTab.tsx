// The project's git tab: working-tree changes, the everyday operations and recent history. Each
// operation is one command; git's own answer is what the user is told.
import { useCallback, useEffect, useRef, useState } from 'react';
import { motion } from 'motion/react';
import { ArrowDownToLine, ArrowUpFromLine, GitBranch, GitCommitHorizontal, History, RefreshCw, RotateCcw, Send } from 'lucide-react';
import { api, type GitCommit, type GitFileStatus, type GitOp, type GitStatus } from '../../../api';
import { useTranslate } from '../../../i18n';
import { Badge, Button, Callout, Card, EmptyState, Modal, PathText, Spinner, confirmDialog, formatRelative, toast } from '../../../kit';
import { diffLineClass, isUntracked, lastLine, letterBadge, opPath, statusLetter } from './model';

export interface GitTabProps {
  projectId: string;
}

type Running = { op: GitOp | 'commit'; path?: string } | null;

const HISTORY_LIMIT = 40;

export function GitTab({ projectId: id }: GitTabProps) {
  const t = useTranslate();
  // undefined while the first status loads; null when it could not be read.
  const [status, setStatus] = useState<GitStatus | null | undefined>(undefined);
  const [history, setHistory] = useState<GitCommit[]>([]);
  const [historyTick, setHistoryTick] = useState(0);
  const [message, setMessage] = useState('');
  const [running, setRunning] = useState<Running>(null);
  const [diff, setDiff] = useState<{ path: string; text: string } | null>(null);
  const idRef = useRef(id);
  idRef.current = id;

  const loadStatus = useCallback(() => {
    const asked = id;
    api.gitStatus(asked).then(
      (s) => idRef.current === asked && setStatus(s),
      (e) => {
        if (idRef.current !== asked) return;
        // A first load that fails counts as no repository; a later one keeps what is shown.
        setStatus((old) => {
          if (old !== undefined) toast.err(e);
          return old === undefined ? null : old;
        });
      },
    );
  }, [id]);

  useEffect(() => {
    setStatus(undefined);
    setHistory([]);
    loadStatus();
  }, [loadStatus]);

  const isRepo = status?.isRepo === true;
  useEffect(() => {
    if (!isRepo) {
      setHistory([]);
      return;
    }
    let live = true;
    api.gitLog(id, HISTORY_LIMIT).then(
      (h) => live && setHistory(h),
      () => {},
    );
    return () => {
      live = false;
    };
  }, [id, isRepo, historyTick]);

  const run = (op: GitOp | 'commit', call: () => Promise<string>, path?: string, after?: () => void) => {
    const mark = { op, path };
    setRunning(mark);
    call().then(
      (answer) => {
        toast.ok(lastLine(answer) || t('common.done'));
        after?.();
        loadStatus();
        setHistoryTick((n) => n + 1);
      },
      (e) => toast.err(e),
    // A later operation's spinner stays when this one ends first.
    ).finally(() => setRunning((r) => (r === mark ? null : r)));
  };

  const gitOp = (op: GitOp, arg?: string) => run(op, () => api.gitOp(id, op, arg), arg);
  const spinning = (op: GitOp | 'commit', path?: string) => running?.op === op && running.path === path;

  const discard = async (f: GitFileStatus) => {
    const path = opPath(f.path);
    if (!(await confirmDialog(`${t('git.discard')}: ${path}?`, { danger: true }))) return;
    gitOp('discard', path);
  };

  const showDiff = (f: GitFileStatus) => {
    const path = opPath(f.path);
    (async () => {
      const unstaged = await api.gitDiff(id, path, false);
      if (unstaged.trim() !== '') return unstaged;
      const staged = await api.gitDiff(id, path, true);
      return staged.trim() !== '' ? staged : '(new file)';
    })().then(
      (text) => setDiff({ path, text }),
      (e) => toast.err(e),
    );
  };

  const commit = () => {
    if (!message.trim()) return;
    run('commit', () => api.gitCommit(id, message, []), undefined, () => setMessage(''));
  };

  if (status === undefined) {
    return (
      <div className="editor-loading">
        <Spinner />
      </div>
    );
  }

  if (!status || !status.isRepo) {
    return (
      <Card className="git-not-repo">
        <EmptyState
          icon={<GitBranch size={36} />}
          title={t('git.notRepo')}
          action={
            <Button variant="primary" loading={spinning('init')} onClick={() => gitOp('init')}>
              {t('git.init')}
            </Button>
          }
        />
      </Card>
    );
  }

  const noRemote = !status.hasRemote;
  return (
    <div className="grid cols-2 git-tab">
      <Card
        className="git-changes"
        title={t('git.changes')}
        icon={<GitBranch size={18} />}
        actions={
          <>
            <Badge kind="accent">
              <span className="ltr">{status.branch}</span>
            </Badge>
            {status.ahead > 0 && <Badge kind="info">{t('git.ahead', { n: status.ahead })}</Badge>}
            {status.behind > 0 && <Badge kind="warn">{t('git.behind', { n: status.behind })}</Badge>}
            <Button size="sm" variant="ghost" iconOnly tip={t('common.refresh')} icon={<RefreshCw size={14} />} onClick={loadStatus} />
          </>
        }
      >
        <div className="row wrap" style={{ marginBottom: 12 }}>
          <Button size="sm" className="git-pull" icon={<ArrowDownToLine size={14} />} disabled={noRemote} loading={spinning('pull')} onClick={() => gitOp('pull')}>
            {t('git.pull')}
          </Button>
          <Button size="sm" className="git-push" icon={<ArrowUpFromLine size={14} />} disabled={noRemote} loading={spinning('push')} onClick={() => gitOp('push')}>
            {t('git.push')}
          </Button>
          <Button size="sm" className="git-fetch" icon={<RefreshCw size={14} />} disabled={noRemote} loading={spinning('fetch')} onClick={() => gitOp('fetch')}>
            {t('git.fetch')}
          </Button>
        </div>
        {status.files.length === 0 ? (
          <Callout kind="ok">{t('git.noChanges')}</Callout>
        ) : (
          <div className="git-files">
            {status.files.map((f) => {
              const badge = letterBadge(statusLetter(f));
              return (
                <div
                  key={f.path}
                  className="list-item git-file"
                  data-path={f.path}
                  onClick={(e) => {
                    // The row's button takes the focus, whichever part was clicked: the diff gives
                    // it back there when it closes.
                    e.currentTarget.querySelector<HTMLElement>('.git-file-open')?.focus();
                    showDiff(f);
                  }}
                >
                  <button type="button" className="git-file-open grow">
                    <Badge kind={badge.kind} className="git-letter">
                      {badge.text}
                    </Badge>
                    <span className="grow ellipsis ltr mono small">
                      <PathText path={f.path} />
                    </span>
                  </button>
                  {!isUntracked(f) && (
                    <span onClick={(e) => e.stopPropagation()}>
                      <Button
                        size="sm"
                        variant="ghost"
                        iconOnly
                        className="git-discard"
                        tip={t('git.discard')}
                        icon={<RotateCcw size={14} />}
                        loading={spinning('discard', opPath(f.path))}
                        onClick={() => void discard(f)}
                      />
                    </span>
                  )}
                </div>
              );
            })}
          </div>
        )}
        <textarea
          className="textarea git-message"
          rows={3}
          style={{ marginTop: 12, minHeight: 0 }}
          dir="auto"
          placeholder={t('git.commitMsg')}
          value={message}
          onChange={(e) => setMessage(e.target.value)}
        />
        <div className="row" style={{ marginTop: 8, justifyContent: 'flex-end' }}>
          <Button variant="primary" className="git-commit" icon={<Send size={15} />} disabled={!message.trim()} loading={spinning('commit')} onClick={commit}>
            {t('git.commit')}
          </Button>
        </div>
      </Card>

      <Card className="git-history" title={t('git.history')} icon={<History size={18} />} delay={0.05}>
        <div className="git-commits">
          {history.map((c, i) => (
            <motion.div
              key={c.hash}
              className="list-item git-commit-row"
              initial={{ opacity: 0, y: 6 }}
              animate={{ opacity: 1, y: 0 }}
              transition={{ delay: Math.min(i * 0.02, 0.3) }}
            >
              <Badge className="mono">
                <GitCommitHorizontal size={12} />
                {c.short}
              </Badge>
              <div className="grow" style={{ minWidth: 0 }}>
                <div className="ellipsis" dir="auto">
                  {c.message}
                </div>
                <div className="tiny faint ellipsis">
                  {c.author} · {formatRelative(c.date)}
                </div>
              </div>
            </motion.div>
          ))}
        </div>
      </Card>

      <Modal open={diff !== null} onClose={() => setDiff(null)} size="wide" title={diff ? <>{t('git.diff')} — <PathText path={diff.path} /></> : ''}>
        {diff && (
          <div className="console git-diff" style={{ maxHeight: 560 }}>
            {diff.text.split('\n').map((line, i) => (
              <div key={i} className={diffLineClass(line)}>
                {line || '\u00a0'}
              </div>
            ))}
          </div>
        )}
      </Modal>
    </div>
  );
}
