// The side-by-side view behind `DiffView`, built anew whenever its path, a text or the theme
// changes.
import { useEffect, useRef } from 'react';
import { MergeView } from '@codemirror/merge';
import { EditorState, type Extension } from '@codemirror/state';
import { EditorView, drawSelection, highlightSpecialChars, lineNumbers } from '@codemirror/view';
import { useAppStore } from '../../stores/appStore';
import { useResolvedTheme } from '../../styles/theme';
import type { DiffViewProps } from '../editors';
import { loadLanguage } from './language';
import { editorTheme } from './theme';

export default function CodeMirrorDiff({ path, original, modified, height = 460 }: DiffViewProps) {
  const host = useRef<HTMLDivElement>(null);
  const dark = useResolvedTheme(useAppStore((s) => s.theme)) === 'dark';

  useEffect(() => {
    let live = true;
    let mv: MergeView | null = null;
    void loadLanguage(path).then((lang) => {
      if (!live || !host.current) return;
      const side: Extension = [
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
        a: { doc: original, extensions: side },
        b: { doc: modified, extensions: side },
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
  }, [path, original, modified, dark]);

  return <div ref={host} className="diff-view" dir="ltr" style={{ height }} />;
}
