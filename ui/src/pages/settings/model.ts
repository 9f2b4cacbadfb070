// The settings page's choices and readings of the stored settings: pure, without React.
import type { Settings } from '../../api';

export const settingsTabs = ['general', 'ai', 'security', 'about'] as const;
export type SettingsTab = (typeof settingsTabs)[number];

export function initialSettingsTab(param: unknown): SettingsTab {
  return (settingsTabs as readonly unknown[]).includes(param) ? (param as SettingsTab) : 'general';
}

export const accentSwatches = ['#7c6cff', '#3b82f6', '#06b6d4', '#10b981', '#22c55e', '#f59e0b', '#f97316', '#ef4444', '#ec4899', '#a855f7'];

export const FONT_MIN = 0.85;
export const FONT_MAX = 1.25;
export const FONT_STEP = 0.05;

// The slider's value as a factor on the 0.05 grid (a range input may hand back 1.2000000000000002).
export function fontScaleOf(raw: string | number): number {
  const n = typeof raw === 'number' ? raw : Number(raw);
  if (!Number.isFinite(n)) return 1;
  const stepped = Math.round(n / FONT_STEP) * FONT_STEP;
  return Math.min(FONT_MAX, Math.max(FONT_MIN, Number(stepped.toFixed(2))));
}

export function fontPercent(scale: number): string {
  return `${Math.round(scale * 100)}%`;
}

// Absent counts as on.
export function closeToTrayOn(settings: Settings | null | undefined): boolean {
  return settings?.close_to_tray !== 'false';
}

// Only the exact text "true" turns it on.
export function autoApproveOn(settings: Settings | null | undefined): boolean {
  return settings?.ai_auto_approve_all === 'true';
}

export const BUILT_WITH = 'C++20 · React · WebKitGTK';
