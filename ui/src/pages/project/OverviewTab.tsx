import { Boxes, FileBox, FileText, FolderTree, GitBranch, HeartPulse, Languages, ScanSearch } from 'lucide-react';
import type { ScanResult } from '../../api';
import { dynamicKey, useTranslate } from '../../i18n';
import { Badge, Button, Callout, Card, EmptyState, MarkdownView, PathText, StatCard } from '../../kit';
import { formatBytes, formatDateTime, formatNumber, formatRelative } from '../../kit/format';
import { MAX_LANG_SEGMENTS, dependencies, languageShares, scripts, warningKind } from './model';

const arr = <T,>(v: T[] | null | undefined): T[] => (Array.isArray(v) ? v : []);

export function OverviewTab({ scan, onScan, scanning }: { scan: ScanResult | null; onScan: () => void; scanning: boolean }) {
  const t = useTranslate();
  if (!scan) {
    return (
      <Card>
        <EmptyState
          icon={<ScanSearch size={34} />}
          title={t('proj.notScanned')}
          text={t('pd.notScanned')}
          action={
            <Button variant="primary" size="lg" loading={scanning} icon={<ScanSearch size={17} />} onClick={onScan}>
              {t('pd.scanNow')}
            </Button>
          }
        />
      </Card>
    );
  }

  const totals = scan.totals ?? { files: 0, lines: 0, bytes: 0 };
  const warnings = arr(scan.warnings);
  const secrets = arr(scan.secrets);
  const langs = languageShares(scan.languages);
  const deps = dependencies(scan.manifests);
  const scriptList = scripts(scan.manifests);
  const git = scan.git;
  const infra = arr(scan.infra);
  const envFiles = arr(scan.envFiles);

  return (
    <div className="col overview" style={{ gap: 16 }}>
      <div className="grid cols-4">
        <StatCard icon={<FileBox size={22} />} label={t('pd.stat.files')} value={formatNumber(totals.files)} color="#7c6cff" />
        <StatCard icon={<FileText size={22} />} label={t('pd.stat.lines')} value={formatNumber(totals.lines)} color="#22d3ee" delay={0.05} />
        <StatCard icon={<Boxes size={22} />} label={t('pd.stat.size')} value={formatBytes(totals.bytes)} color="#22c55e" delay={0.1} />
        <StatCard icon={<FileText size={22} />} label={t('pd.stat.todo')} value={`${formatNumber(scan.todo)} / ${formatNumber(scan.fixme)}`} color="#f59e0b" delay={0.15} />
      </div>

      <div className="grid cols-2">
        <Card title={t('pd.health')} icon={<HeartPulse size={17} />} className="pd-health">
          <div className="col" style={{ gap: 8 }}>
            {warnings.length === 0 ? (
              <Callout kind="ok">{t('pd.healthy')}</Callout>
            ) : (
              warnings.map((w) => (
                <Callout key={w.code} kind={warningKind(w.code)}>
                  {t(dynamicKey(`warn.${w.code}`), { count: typeof w.count === 'number' ? w.count : 0 })}
                </Callout>
              ))
            )}
            {secrets.length > 0 && (
              <div className="console pd-secrets" style={{ maxHeight: 140 }}>
                {secrets.map((s, i) => (
                  <div key={i}>{`${s.kind}: ${s.file}`}</div>
                ))}
              </div>
            )}
            <div className="tiny faint">
              {t('pd.scannedIn', { ms: scan.durationMs })} · {formatDateTime(scan.scannedAt)}
            </div>
          </div>
        </Card>

        <Card title={t('pd.languages')} icon={<Languages size={17} />} className="pd-languages">
          <div className="lang-bar">
            {langs.slice(0, MAX_LANG_SEGMENTS).map((l) => (
              <span key={l.name} className="lang-seg" title={l.name} style={{ width: `${l.share * 100}%`, minWidth: 3, background: l.color }} />
            ))}
          </div>
          <div className="col" style={{ gap: 6, marginTop: 12 }}>
            {langs.map((l) => (
              <div key={l.name} className="lang-row row">
                <span className="dot" style={{ background: l.color }} />
                <span className="small" style={{ width: 110 }}>
                  <bdi>{l.name}</bdi>
                </span>
                <div className="bar-track grow">
                  <div style={{ width: `${l.share * 100}%`, background: l.color }} />
                </div>
                <span className="tiny muted">{formatNumber(l.lines)}</span>
              </div>
            ))}
          </div>
        </Card>

        <Card title={t('pd.git')} icon={<GitBranch size={17} />} className="pd-git">
          {git?.isRepo ? (
            <div className="col" style={{ gap: 8 }}>
              <div className="row">
                <span className="grow muted small">{t('pd.branch')}</span>
                <Badge kind="accent">
                  <bdi className="ltr">{git.branch ?? ''}</bdi>
                </Badge>
              </div>
              <div className="row">
                <span className="grow muted small">{t('pd.commits')}</span>
                <span className="bold">{formatNumber(git.commits ?? 0)}</span>
              </div>
              <div className="row">
                <span className="grow muted small">{t('pd.uncommitted')}</span>
                <Badge kind={(git.dirty ?? 0) > 0 ? 'warn' : 'ok'}>{formatNumber(git.dirty ?? 0)}</Badge>
              </div>
              {git.lastCommit && (
                <div className="card flat pd-last-commit">
                  <div className="small" dir="auto">
                    {git.lastCommit.message}
                  </div>
                  <div className="tiny faint">
                    <bdi>{git.lastCommit.author}</bdi> · {formatRelative(git.lastCommit.date)}
                  </div>
                </div>
              )}
              {git.remote && <div className="tiny mono ltr muted ellipsis">{git.remote}</div>}
            </div>
          ) : (
            <div className="faint small">{t('git.notRepo')}</div>
          )}
        </Card>

        <Card title={`${t('pd.dependencies')} (${formatNumber(deps.length)})`} icon={<Boxes size={17} />} className="pd-deps">
          {deps.length === 0 ? (
            <div className="faint small">{t('common.empty')}</div>
          ) : (
            <div className="pd-box ltr" style={{ maxHeight: 240 }}>
              {deps.map((d, i) => (
                <div key={`${d.name}-${i}`} className="row small dep-row">
                  <span className="grow mono ellipsis">{d.name}</span>
                  <span className="mono faint">{d.version}</span>
                </div>
              ))}
            </div>
          )}
        </Card>

        <Card title={t('pd.infra')} icon={<FolderTree size={17} />} className="pd-infra">
          {infra.length === 0 && envFiles.length === 0 ? (
            <div className="faint small">{t('common.empty')}</div>
          ) : (
            <div className="chips">
              {infra.map((f) => (
                <Badge key={f}>
                  <bdi className="ltr">{f}</bdi>
                </Badge>
              ))}
              {envFiles.map((f) => (
                <Badge key={f} kind="warn">
                  <bdi className="ltr">{f}</bdi>
                </Badge>
              ))}
            </div>
          )}
          {scriptList.length > 0 && (
            <>
              <div className="divider" />
              <div className="bold small" style={{ marginBottom: 6 }}>
                {t('pd.scripts')}
              </div>
              <div className="col ltr" style={{ gap: 4 }}>
                {scriptList.map(([name, cmd]) => (
                  <div key={name} className="small script-row">
                    <span className="bold mono">{name}</span> <span className="mono muted">{cmd}</span>
                  </div>
                ))}
              </div>
            </>
          )}
        </Card>

        <Card title={t('pd.largest')} icon={<FileBox size={17} />} className="pd-largest">
          {arr(scan.largestFiles).length === 0 ? (
            <div className="faint small">{t('common.empty')}</div>
          ) : (
            <div className="col" style={{ gap: 4 }}>
              {arr(scan.largestFiles).map((f) => {
                const size = (f as { bytes?: number; size?: number }).bytes ?? (f as { size?: number }).size;
                return (
                  <div key={f.path} className="row small">
                    <span className="grow mono ltr ellipsis">
                      <PathText path={f.path} />
                    </span>
                    <span className="faint">{formatBytes(size)}</span>
                  </div>
                );
              })}
            </div>
          )}
        </Card>
      </div>

      <Card title={t('pd.readme')} icon={<FileText size={17} />} className="pd-readme">
        {scan.readme ? (
          <div className="pd-box" style={{ maxHeight: 300 }}>
            <MarkdownView text={scan.readme} />
          </div>
        ) : (
          <div className="faint small">{t('warn.no_readme')}</div>
        )}
      </Card>
    </div>
  );
}
