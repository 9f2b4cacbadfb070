// The side-by-side view behind `DiffView`, built anew whenever its path, a text or the theme
// changes.
import { useEffect, useRef } from 'react';
import { MergeView } from '@codemirror/merge';
import { EditorState, type Extension } from '@codemirror/state';
import { EditorView, drawSelection, highlightSpecialChars, lineNumbers } from '@codemirror/view';
import { useTranslate } from '../../i18n';
import { useAppStore } from '../../stores/appStore';
import { useResolvedTheme } from '../../styles/theme';
import type { DiffViewProps } from '../editors';
import { loadLanguage } from './language';
import { editorTheme } from './theme';

export default function CodeMirrorDiff({ path, original, modified, height = 460 }: DiffViewProps) {
  const t = useTranslate();
  const host = useRef<HTMLDivElement>(null);
  const names = [`${t('common.before')}: ${path}`, `${t('common.after')}: ${path}`];
  const dark = useResolvedTheme(useAppStore((s) => s.theme)) === 'dark';

  useEffect(() => {
    let live = true;
    let mv: MergeView | null = null;
    void loadLanguage(path).then((lang) => {
      if (!live || !host.current) return;
      const side = (name: string): Extension => [
        EditorView.contentAttributes.of({ 'aria-label': name }),
        lineNumbers(),
        highlightSpecialChars(),
        drawSelection(),
        EditorView.editable.of(false),
        EditorState.readOnly.of(true),
        editorTheme(dark),
        lang ?? [],
      ];
      mv = new MergeView({
        parent: host.current,
        a: { doc: original, extensions: side(names[0]) },
        b: { doc: modified, extensions: side(names[1]) },
        orientation: 'a-b',
        highlightChanges: true,
        gutter: true,
        collapseUnchanged: { margin: 3, minSize: 6 },
      });
    });
    return () => {
      live = false;
      mv?.destroy();
    };
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [path, original, modified, dark, names[0]]);

  return <div ref={host} className="diff-view" dir="ltr" style={{ height }} />;
}
