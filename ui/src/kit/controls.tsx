import { cloneElement, isValidElement, useId, useState, type ButtonHTMLAttributes, type KeyboardEvent, type ReactElement, type ReactNode } from 'react';
import { AnimatePresence, motion } from 'motion/react';
import { Check, CircleCheck, CircleHelp, Info, LoaderCircle, TriangleAlert } from 'lucide-react';

export function Spinner({ size = 16 }: { size?: number }) {
  return <LoaderCircle size={size} className="spin" />;
}

export type ButtonVariant = 'default' | 'primary' | 'ghost' | 'danger' | 'success';
export type ButtonSize = 'md' | 'sm' | 'lg';

export interface ButtonProps extends ButtonHTMLAttributes<HTMLButtonElement> {
  variant?: ButtonVariant;
  size?: ButtonSize;
  icon?: ReactNode;
  loading?: boolean;
  iconOnly?: boolean;
  tip?: string;
}

export function Button({
  variant = 'default',
  size = 'md',
  icon,
  loading = false,
  iconOnly = false,
  tip,
  className,
  disabled,
  children,
  type = 'button',
  ...rest
}: ButtonProps) {
  const cls = ['btn'];
  if (variant !== 'default') cls.push(variant);
  if (size !== 'md') cls.push(size);
  if (iconOnly) cls.push('icon');
  if (className) cls.push(className);
  const shownIcon = loading ? <Spinner size={size === 'sm' ? 14 : 16} /> : icon;
  return (
    <button
      type={type}
      {...rest}
      className={cls.join(' ')}
      disabled={disabled || loading}
      title={iconOnly ? tip : rest.title}
      aria-label={iconOnly ? (rest['aria-label'] ?? tip) : rest['aria-label']}
    >
      {shownIcon}
      {!iconOnly && children}
    </button>
  );
}

export type BadgeKind = 'ok' | 'info' | 'warn' | 'err' | 'accent';

export function Badge({ kind, className, children }: { kind?: BadgeKind; className?: string; children?: ReactNode }) {
  return <span className={['badge', kind, className].filter(Boolean).join(' ')}>{children}</span>;
}

function toggleKeys(e: KeyboardEvent, act: () => void) {
  if (e.key === ' ' || e.key === 'Enter') {
    e.preventDefault();
    act();
  }
}

// `label` names the control for assistive technology when no visible label is tied to it.
export function Switch({
  on,
  onChange,
  disabled = false,
  label,
  labelledBy,
}: {
  on: boolean;
  onChange: (v: boolean) => void;
  disabled?: boolean;
  label?: string;
  labelledBy?: string;
}) {
  const flip = () => {
    if (!disabled) onChange(!on);
  };
  return (
    <span
      role="switch"
      aria-checked={on}
      aria-label={label}
      aria-labelledby={labelledBy}
      aria-disabled={disabled || undefined}
      tabIndex={disabled ? -1 : 0}
      className={['toggle', on && 'on', disabled && 'disabled'].filter(Boolean).join(' ')}
      onClick={flip}
      onKeyDown={(e) => toggleKeys(e, flip)}
    />
  );
}

export function Checkbox({ on, onChange, label, labelledBy }: { on: boolean; onChange: (v: boolean) => void; label?: string; labelledBy?: string }) {
  return (
    <span
      role="checkbox"
      aria-checked={on}
      aria-label={label}
      aria-labelledby={labelledBy}
      tabIndex={0}
      className={on ? 'checkbox on' : 'checkbox'}
      onClick={(e) => {
        e.stopPropagation();
        onChange(!on);
      }}
      onKeyDown={(e) => {
        e.stopPropagation();
        toggleKeys(e, () => onChange(!on));
      }}
    >
      {on && <Check size={13} strokeWidth={3} />}
    </span>
  );
}

export function Tooltip({ text, children }: { text: ReactNode; children?: ReactNode }) {
  const [shown, setShown] = useState(false);
  return (
    <span className="tooltip-wrap" onMouseEnter={() => setShown(true)} onMouseLeave={() => setShown(false)}>
      {children ?? <CircleHelp size={14} style={{ color: 'var(--text-3)', cursor: 'help' }} />}
      <AnimatePresence>
        {shown && (
          <motion.span
            className="tooltip"
            initial={{ opacity: 0, y: 4, x: '-50%' }}
            animate={{ opacity: 1, y: 0, x: '-50%' }}
            exit={{ opacity: 0, y: 4, x: '-50%' }}
            transition={{ duration: 0.15 }}
          >
            {text}
          </motion.span>
        )}
      </AnimatePresence>
    </span>
  );
}

const NATIVE_FIELDS = new Set(['input', 'select', 'textarea']);

export function Field({ label, hint, help, children }: { label?: ReactNode; hint?: ReactNode; help?: ReactNode; children?: ReactNode }) {
  const labelId = useId();
  // The label names a lone native control (or switch) below it, unless that control is named already.
  const named = label !== undefined && isValidElement(children) ? (children as ReactElement<Record<string, unknown>>) : null;
  const tie =
    named &&
    (typeof named.type === 'string' ? NATIVE_FIELDS.has(named.type) : named.type === Switch || named.type === Checkbox) &&
    named.props['aria-label'] === undefined &&
    named.props['aria-labelledby'] === undefined &&
    named.props.label === undefined &&
    named.props.labelledBy === undefined;
  return (
    <div className="field">
      {label !== undefined && (
        <label id={labelId}>
          {label}
          {help !== undefined && help !== null && help !== '' && <Tooltip text={help} />}
        </label>
      )}
      {tie ? cloneElement(named, typeof named.type === 'string' ? { 'aria-labelledby': labelId } : { labelledBy: labelId }) : children}
      {hint !== undefined && hint !== null && hint !== '' && <div className="hint">{hint}</div>}
    </div>
  );
}

export interface SegmentedOption<T extends string> {
  value: T;
  label: ReactNode;
  icon?: ReactNode;
}

export function Segmented<T extends string>({ value, options, onChange }: { value: T; options: SegmentedOption<T>[]; onChange: (v: T) => void }) {
  return (
    <div className="segmented" role="group">
      {options.map((o) => (
        <button
          key={o.value}
          type="button"
          className={o.value === value ? 'active' : undefined}
          aria-pressed={o.value === value}
          onClick={() => onChange(o.value)}
        >
          {o.icon}
          {o.label}
        </button>
      ))}
    </div>
  );
}

export type CalloutKind = 'info' | 'ok' | 'warn' | 'err';

export function Callout({ kind = 'info', icon, children }: { kind?: CalloutKind; icon?: ReactNode; children?: ReactNode }) {
  const fallback =
    kind === 'warn' || kind === 'err' ? <TriangleAlert size={18} /> : kind === 'ok' ? <CircleCheck size={18} /> : <Info size={18} />;
  return (
    <div className={kind === 'info' ? 'callout' : `callout ${kind}`}>
      {icon ?? fallback}
      <div className="grow">{children}</div>
    </div>
  );
}
