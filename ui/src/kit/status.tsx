import type { CSSProperties, ReactNode } from 'react';
import { Globe, Monitor, Package, Server, Smartphone } from 'lucide-react';
import { Badge } from './controls';
import { formatNumber, formatPercent } from './format';

export const platformColors: Record<string, string> = {
  desktop: '#7c6cff',
  mobile: '#22c55e',
  web: '#06b6d4',
  backend: '#f59e0b',
  library: '#ec4899',
  unknown: '#64748b',
};

export function platformColor(platform: string | undefined | null): string {
  return platformColors[platform ?? ''] ?? platformColors.unknown;
}

export type Tone = 'accent' | 'ok' | 'warn' | 'err' | 'info' | 'pink' | 'cyan' | 'violet' | 'slate';
export type Anim = 'pop' | 'spin' | 'rise' | 'wiggle' | 'pulse';

export const actionTones: Record<string, { tone: Tone; anim: Anim }> = {
  start: { tone: 'ok', anim: 'pop' },
  stop: { tone: 'err', anim: 'pulse' },
  restart: { tone: 'warn', anim: 'spin' },
  refresh: { tone: 'info', anim: 'spin' },
  deploy: { tone: 'violet', anim: 'rise' },
  ai: { tone: 'pink', anim: 'wiggle' },
  logs: { tone: 'cyan', anim: 'rise' },
  open: { tone: 'accent', anim: 'pop' },
  settings: { tone: 'slate', anim: 'spin' },
  delete: { tone: 'err', anim: 'wiggle' },
  link: { tone: 'accent', anim: 'wiggle' },
  status: { tone: 'info', anim: 'pulse' },
};

function clampPercent(v: number | undefined | null): number {
  const n = typeof v === 'number' && Number.isFinite(v) ? v : 0;
  return Math.min(100, Math.max(0, n));
}

export function ProgressBar({ value, indeterminate = false }: { value?: number; indeterminate?: boolean }) {
  return (
    <div className={indeterminate ? 'progress indeterminate' : 'progress'}>
      <div style={indeterminate ? undefined : { width: `${clampPercent(value)}%` }} />
    </div>
  );
}

export function ringColor(percent: number): string {
  if (percent > 85) return 'var(--err)';
  if (percent > 65) return 'var(--warn)';
  return 'var(--ok)';
}

export function RingGauge({ percent, label, color }: { percent?: number; label?: ReactNode; color?: string }) {
  const p = clampPercent(percent);
  const style = { '--p': p, '--ring-color': color ?? ringColor(p) } as CSSProperties;
  return (
    <div className="ring" style={style}>
      <span>{label ?? formatPercent(p)}</span>
    </div>
  );
}

export function PlatformIcon({ platform, size = 20, color }: { platform?: string | null; size?: number; color?: string }) {
  const props = { size, color };
  switch (platform) {
    case 'desktop':
      return <Monitor {...props} />;
    case 'mobile':
      return <Smartphone {...props} />;
    case 'web':
      return <Globe {...props} />;
    case 'backend':
      return <Server {...props} />;
    default:
      return <Package {...props} />;
  }
}

export function StackChips({ stacks, max = 5 }: { stacks: string[]; max?: number }) {
  const shown = stacks.slice(0, max);
  const rest = stacks.length - shown.length;
  return (
    <div className="chips">
      {shown.map((s) => (
        <Badge key={s}>
          <bdi dir="ltr">{s}</bdi>
        </Badge>
      ))}
      {rest > 0 && (
        <Badge>
          <bdi dir="ltr">{`+${formatNumber(rest)}`}</bdi>
        </Badge>
      )}
    </div>
  );
}

export function ActionIcon({
  icon,
  tone = 'accent',
  anim = 'pop',
  size = 15,
  chip = true,
  action,
}: {
  icon: ReactNode;
  tone?: Tone;
  anim?: Anim;
  size?: number;
  chip?: boolean;
  action?: string;
}) {
  const preset = action ? actionTones[action] : undefined;
  const t = preset?.tone ?? tone;
  const a = preset?.anim ?? anim;
  const cls = ['aicon', `tone-${t}`, `anim-${a}`];
  if (chip) cls.push('chip');
  return (
    <span className={cls.join(' ')} style={{ '--ai-size': `${size}px` } as CSSProperties}>
      {icon}
    </span>
  );
}

export function levelClass(level: string | undefined | null): string {
  switch (level) {
    case 'success':
      return 'dot ok';
    case 'error':
      return 'dot err';
    case 'warning':
      return 'dot warn';
    default:
      return 'dot';
  }
}

export function LevelDot({ level, label }: { level?: string | null; label?: string }) {
  return label ? <span className={levelClass(level)} role="img" aria-label={label} /> : <span className={levelClass(level)} />;
}
