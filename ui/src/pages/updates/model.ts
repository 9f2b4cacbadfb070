// What the updates page and the update hook decide, without React.

export interface OfferInfo {
  available: boolean;
  current: string;
  version: string;
}

// Browser-storage key of the version the user put off with "Update Later".
export const SKIPPED_KEY = 'update.skipped';

// The silent check offers an available version unless the user put that very version off.
export function shouldOfferSilently(info: OfferInfo, skipped: string | null): boolean {
  return info.available && info.version !== skipped;
}

// The line under the check button: the offered version, or the running one when it is the latest.
export function checkOutcome(info: OfferInfo): { key: 'upd.found' | 'upd.latest'; v: string } {
  return info.available ? { key: 'upd.found', v: info.version } : { key: 'upd.latest', v: info.current };
}

export type SectionIcon = 'sparkles' | 'wrench' | 'bug' | 'shield' | 'bin';

const ICONS: Record<string, { icon: SectionIcon; color: string }> = {
  Added: { icon: 'sparkles', color: 'var(--ok)' },
  Changed: { icon: 'wrench', color: 'var(--info)' },
  Fixed: { icon: 'bug', color: 'var(--warn)' },
  Security: { icon: 'shield', color: 'var(--accent)' },
  Removed: { icon: 'bin', color: 'var(--err)' },
};

export function sectionIcon(title: string): { icon: SectionIcon; color: string } {
  return Object.hasOwn(ICONS, title) ? ICONS[title] : { icon: 'sparkles', color: 'var(--text-3)' };
}

// A section's heading: the dictionary's text for a known title, the title as written otherwise.
export function sectionLabel(title: string, has: (key: string) => boolean, text: (key: string) => string): string {
  const key = `upd.section.${title}`;
  return has(key) ? text(key) : title;
}
