import { useCallback, useEffect, useRef, useState, type CSSProperties, type KeyboardEvent, type ReactNode } from 'react';
import { motion } from 'motion/react';
import { BookOpen, ChevronLeft, ChevronRight } from 'lucide-react';
import { create } from 'zustand';
import { useTranslate } from '../i18n';
import { useAppStore } from '../stores/appStore';
import { Button } from './controls';
import { formatNumber } from './format';

export const EASE = [0.22, 1, 0.36, 1] as const;

// Help buttons open the help drawer; until a drawer is mounted they stay hidden rather than do
// nothing. The drawer calls `setHelpDrawerReady(true)` when it mounts.
export const useHelpDrawer = create<{ ready: boolean }>(() => ({ ready: false }));
export function setHelpDrawerReady(ready: boolean): void {
  useHelpDrawer.setState({ ready });
}

export function PageHeader({
  icon,
  title,
  subtitle,
  actions,
  helpKey,
}: {
  icon?: ReactNode;
  title: ReactNode;
  subtitle?: ReactNode;
  actions?: ReactNode;
  helpKey?: string;
}) {
  const t = useTranslate();
  const setHelpOpen = useAppStore((s) => s.setHelpOpen);
  const helpReady = useHelpDrawer((s) => s.ready);
  return (
    <motion.div className="page-header" initial={{ opacity: 0, y: -8 }} animate={{ opacity: 1, y: 0 }} transition={{ duration: 0.4, ease: EASE }}>
      {icon !== undefined && <div className="ph-icon">{icon}</div>}
      <div className="grow">
        <h1>{title}</h1>
        {subtitle !== undefined && <div className="sub">{subtitle}</div>}
      </div>
      <div className="ph-actions">
        {actions}
        {helpKey && helpReady && (
          <Button variant="ghost" className="ph-help" icon={<BookOpen size={16} />} onClick={() => setHelpOpen(true)}>
            {t('help.openGuide')}
          </Button>
        )}
      </div>
    </motion.div>
  );
}

export interface CardProps {
  title?: ReactNode;
  icon?: ReactNode;
  actions?: ReactNode;
  children?: ReactNode;
  className?: string;
  style?: CSSProperties;
  onClick?: () => void;
  delay?: number;
  // The accessible name of a clickable card when its text alone does not say what it opens.
  label?: string;
}

export function Card({ title, icon, actions, children, className, style, onClick, delay = 0, label }: CardProps) {
  const cls = ['card'];
  if (onClick) cls.push('hover');
  if (className) cls.push(className);
  const enter = {
    initial: { opacity: 0, y: 12 },
    animate: { opacity: 1, y: 0 },
    transition: { duration: 0.45, delay, ease: EASE },
  };
  const head = title !== undefined && (
    <div className="card-title">
      {icon}
      <h2 className="grow card-heading">{title}</h2>
      {actions !== undefined && <div className="ct-actions">{actions}</div>}
    </div>
  );
  // A card that opens something is a real button: reachable with Tab, pressed with Enter or
  // Space. Such a card holds no other control (a button inside a button is not allowed).
  if (onClick && actions === undefined) {
    return (
      <motion.button type="button" className={cls.join(' ')} style={style} onClick={onClick} aria-label={label} {...enter}>
        {title !== undefined && (
          <span className="card-title">
            {icon}
            <span className="grow card-heading">{title}</span>
          </span>
        )}
        {children}
      </motion.button>
    );
  }
  // With its own controls inside, a clickable card stays a block that Tab still reaches and that
  // Enter or Space on the card itself opens.
  const keys = onClick
    ? {
        tabIndex: 0,
        'aria-label': label,
        onKeyDown: (e: KeyboardEvent<HTMLDivElement>) => {
          if (e.target !== e.currentTarget || (e.key !== 'Enter' && e.key !== ' ')) return;
          e.preventDefault();
          onClick();
        },
      }
    : {};
  return (
    <motion.div className={cls.join(' ')} style={style} onClick={onClick} {...keys} {...enter}>
      {head}
      {children}
    </motion.div>
  );
}

export function StatCard({
  icon,
  label,
  value,
  color,
  delay,
  onClick,
}: {
  icon?: ReactNode;
  label: ReactNode;
  value: ReactNode;
  color: string;
  delay?: number;
  onClick?: () => void;
}) {
  return (
    <Card className="stat" style={{ '--stat-color': color } as CSSProperties} delay={delay} onClick={onClick}>
      <div className="stat-icon" style={{ color, background: `color-mix(in srgb, ${color} 15%, transparent)` }}>
        {icon}
      </div>
      <div>
        <div className="stat-value">{typeof value === 'number' ? formatNumber(value) : value}</div>
        <div className="stat-label">{label}</div>
      </div>
    </Card>
  );
}

export interface TabItem {
  id: string;
  label: ReactNode;
  icon?: ReactNode;
  badge?: ReactNode;
}

// Which ends of a sideways scroller hide more of its content, in reading order.
function hiddenEnds(el: HTMLElement): { start: boolean; end: boolean } {
  const rtl = getComputedStyle(el).direction === 'rtl';
  const max = el.scrollWidth - el.clientWidth;
  if (max <= 1) return { start: false, end: false };
  // Scrolled distance from the start edge, whichever way the browser counts it in right-to-left.
  const from = Math.abs(el.scrollLeft);
  const before = rtl ? from : el.scrollLeft;
  return { start: before > 1, end: before < max - 1 };
}

// The strip at an end of a row that hides tabs: its chevron sits there and the row fades out across
// it (the mask in the stylesheet is as wide).
const TABS_END_ROOM = 56;

// Scrolls the row sideways just enough to show `tab` clear of the strip at either end, where a
// chevron would cover its text; at the row's own ends the scroll stops short and no chevron shows.
// Unlike scrollIntoView, which also scrolls every scrolling box around the row (the page, the
// window), this leaves the page where it is.
function revealTab(row: HTMLElement, tab: HTMLElement) {
  const r = row.getBoundingClientRect();
  const b = tab.getBoundingClientRect();
  // In a row too narrow for the tab and both strips, the strips get what is left.
  const room = Math.max(0, Math.min(TABS_END_ROOM, (r.width - b.width) / 2));
  const by = b.left < r.left + room ? b.left - r.left - room : b.right > r.right - room ? b.right - r.right + room : 0;
  if (by !== 0) row.scrollLeft += by;
}

// A row of tabs. When they do not fit, the row scrolls sideways, a chevron at each end that hides
// tabs shows that more exist and scrolls to them, and the arrow keys move between tabs (each
// scrolled into view when it takes focus).
export function Tabs({ tabs, value, onChange, layoutId = 'tabs' }: { tabs: TabItem[]; value: string; onChange: (id: string) => void; layoutId?: string }) {
  const row = useRef<HTMLDivElement>(null);
  const [more, setMore] = useState({ start: false, end: false });
  const measure = useCallback(() => {
    const el = row.current;
    if (!el) return;
    const next = hiddenEnds(el);
    setMore((m) => (m.start === next.start && m.end === next.end ? m : next));
  }, []);
  const reveal = useCallback(() => {
    const el = row.current;
    const tab = el?.querySelector<HTMLElement>('.tab.active');
    if (el && tab) revealTab(el, tab);
  }, []);
  // The row's own width is not enough to watch: its tabs grow after it has mounted (the page's font
  // arrives, a count comes with its data) while the row keeps its size. Each change of any of them
  // measures again and brings the chosen tab back into view.
  const ids = tabs.map((tab) => tab.id).join('\n');
  useEffect(() => {
    const el = row.current;
    if (!el) return;
    const changed = () => {
      measure();
      reveal();
    };
    changed();
    const seen = new ResizeObserver(changed);
    seen.observe(el);
    for (const tab of el.children) seen.observe(tab);
    return () => seen.disconnect();
  }, [measure, reveal, ids]);
  useEffect(reveal, [value, reveal]);

  const scrollBy = (towardEnd: boolean) => {
    const el = row.current;
    if (!el) return;
    const rtl = getComputedStyle(el).direction === 'rtl';
    const step = Math.max(120, el.clientWidth * 0.7) * (towardEnd !== rtl ? 1 : -1);
    el.scrollBy({ left: step, behavior: 'smooth' });
  };
  const onKey = (e: KeyboardEvent<HTMLDivElement>) => {
    const keys: Record<string, number> = { ArrowRight: 1, ArrowLeft: -1 };
    if (!(e.key in keys) && e.key !== 'Home' && e.key !== 'End') return;
    const buttons = [...(row.current?.querySelectorAll<HTMLButtonElement>('.tab') ?? [])];
    const at = buttons.indexOf(document.activeElement as HTMLButtonElement);
    if (at < 0) return;
    e.preventDefault();
    const rtl = getComputedStyle(e.currentTarget).direction === 'rtl';
    let next = e.key === 'Home' ? 0 : e.key === 'End' ? buttons.length - 1 : at + keys[e.key] * (rtl ? -1 : 1);
    next = (next + buttons.length) % buttons.length;
    buttons[next].focus({ preventScroll: true });
    revealTab(e.currentTarget, buttons[next]);
  };
  return (
    <div className="tabs-wrap" data-more-start={more.start || undefined} data-more-end={more.end || undefined}>
      <div className="tabs" role="tablist" ref={row} onScroll={measure} onKeyDown={onKey}>
        {tabs.map((tab) => (
          <button
            key={tab.id}
            type="button"
            role="tab"
            aria-selected={tab.id === value}
            className={tab.id === value ? 'tab active' : 'tab'}
            onClick={() => onChange(tab.id)}
          >
            {tab.icon}
            {tab.label}
            {tab.badge}
            {tab.id === value && (
              <motion.span className="tab-line" layoutId={layoutId} transition={{ type: 'spring', stiffness: 500, damping: 38 }} />
            )}
          </button>
        ))}
      </div>
      {/* For the pointer only: the keyboard reaches every tab itself. */}
      {more.start && (
        <button type="button" className="tabs-more start" tabIndex={-1} aria-hidden="true" onClick={() => scrollBy(false)}>
          <ChevronLeft size={16} className="flip-rtl" />
        </button>
      )}
      {more.end && (
        <button type="button" className="tabs-more end" tabIndex={-1} aria-hidden="true" onClick={() => scrollBy(true)}>
          <ChevronRight size={16} className="flip-rtl" />
        </button>
      )}
    </div>
  );
}

export function EmptyState({ icon, title, text, action }: { icon?: ReactNode; title?: ReactNode; text?: ReactNode; action?: ReactNode }) {
  return (
    <motion.div className="empty" initial={{ opacity: 0, scale: 0.97 }} animate={{ opacity: 1, scale: 1 }} transition={{ duration: 0.4, ease: EASE }}>
      {icon !== undefined && (
        <div className="empty-icon float">{icon}</div>
      )}
      {title !== undefined && <h2 className="empty-title">{title}</h2>}
      {text !== undefined && <div className="small">{text}</div>}
      {action !== undefined && <div style={{ marginTop: 10 }}>{action}</div>}
    </motion.div>
  );
}
