import { useEffect } from 'react';
import { tellShellTheme } from '../bridge';
import { useAppStore } from '../stores/appStore';
import { applyRootLook, useResolvedTheme, type ResolvedTheme } from '../styles/theme';

// Keeps the document's language, direction, theme, accent, animations and text size in step
// with the preferences; answers the resolved theme.
export function useRootLook(): ResolvedTheme {
  const lang = useAppStore((s) => s.lang);
  const themePref = useAppStore((s) => s.theme);
  const accent = useAppStore((s) => s.accent);
  const animations = useAppStore((s) => s.animations);
  const fontScale = useAppStore((s) => s.fontScale);
  const theme = useResolvedTheme(themePref);
  useEffect(() => {
    applyRootLook(document.documentElement, { lang, theme, accent, animations, fontScale });
  }, [lang, theme, accent, animations, fontScale]);
  useEffect(() => tellShellTheme(theme), [theme]);
  return theme;
}
