import { useEffect, useState } from 'react';

export type ThemePref = 'dark' | 'light' | 'system' | string;
export type ResolvedTheme = 'dark' | 'light';

const LIGHT_QUERY = '(prefers-color-scheme: light)';

function systemIsLight(): boolean {
  return typeof window !== 'undefined' && typeof window.matchMedia === 'function' && window.matchMedia(LIGHT_QUERY).matches;
}

export function resolveTheme(pref: ThemePref, systemLight = systemIsLight()): ResolvedTheme {
  if (pref === 'dark' || pref === 'light') return pref;
  return systemLight ? 'light' : 'dark';
}

// Follows the system setting while the page is open when the preference is "system".
export function useResolvedTheme(pref: ThemePref): ResolvedTheme {
  const [systemLight, setSystemLight] = useState(systemIsLight);
  useEffect(() => {
    if (typeof window.matchMedia !== 'function') return;
    const mq = window.matchMedia(LIGHT_QUERY);
    const on = () => setSystemLight(mq.matches);
    on();
    mq.addEventListener('change', on);
    return () => mq.removeEventListener('change', on);
  }, []);
  return resolveTheme(pref, systemLight);
}

export interface RootLook {
  lang: string;
  theme: ResolvedTheme;
  accent: string;
  animations: boolean;
  fontScale: number;
}

export function applyRootLook(root: HTMLElement, look: RootLook): void {
  root.setAttribute('lang', look.lang);
  root.setAttribute('dir', look.lang === 'fa' ? 'rtl' : 'ltr');
  root.dataset.theme = look.theme;
  root.style.setProperty('--accent', look.accent);
  root.style.setProperty('--font-scale', String(look.fontScale));
  root.classList.toggle('no-anim', !look.animations);
}
