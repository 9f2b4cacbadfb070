// The editor behind `CodeEditor`: one CodeMirror view for the component's life; path, theme,
// read-only state and text are applied to it as they change.
import { useEffect, useRef } from 'react';
import { basicSetup } from 'codemirror';
import { Annotation, Compartment, EditorState } from '@codemirror/state';
import { EditorView } from '@codemirror/view';
import { useAppStore } from '../../stores/appStore';
import { useResolvedTheme } from '../../styles/theme';
import type { CodeEditorProps } from '../editors';
import { loadLanguage } from './language';
import { editorTheme } from './theme';

// Marks a change that came from the `value` prop, so it is not echoed back through `onChange`.
const fromProp = Annotation.define<boolean>();

export default function CodeMirrorEditor({ path, value, onChange, readOnly = false, onSave }: CodeEditorProps) {
  const host = useRef<HTMLDivElement>(null);
  const view = useRef<EditorView | null>(null);
  const comps = useRef({ lang: new Compartment(), theme: new Compartment(), ro: new Compartment(), name: new Compartment() });
  const handlers = useRef({ onChange, onSave });
  handlers.current = { onChange, onSave };
  const dark = useResolvedTheme(useAppStore((s) => s.theme)) === 'dark';

  useEffect(() => {
    const c = comps.current;
    const v = new EditorView({
      parent: host.current!,
      state: EditorState.create({
        doc: value,
        extensions: [
          basicSetup,
          EditorView.lineWrapping,
          c.lang.of([]),
          c.name.of(EditorView.contentAttributes.of({ 'aria-label': path })),
          c.theme.of(editorTheme(dark)),
          c.ro.of([EditorState.readOnly.of(readOnly)]),
          EditorView.domEventHandlers({
            keydown: (e) => {
              const save = handlers.current.onSave;
              if (!save || !(e.ctrlKey || e.metaKey) || e.altKey || e.key.toLowerCase() !== 's') return false;
              e.preventDefault();
              save();
              return true;
            },
          }),
          EditorView.updateListener.of((u) => {
            if (!u.docChanged || u.transactions.some((tr) => tr.annotation(fromProp))) return;
            handlers.current.onChange?.(u.state.doc.toString());
          }),
        ],
      }),
    });
    view.current = v;
    return () => {
      v.destroy();
      view.current = null;
    };
    // The view is made once; the effects below carry later changes into it.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, []);

  useEffect(() => {
    let live = true;
    // The text box is named by its file, for screen readers.
    const name = comps.current.name.reconfigure(EditorView.contentAttributes.of({ 'aria-label': path }));
    view.current?.dispatch({ effects: [comps.current.lang.reconfigure([]), name] });
    void loadLanguage(path).then((lang) => {
      if (live && lang) view.current?.dispatch({ effects: comps.current.lang.reconfigure(lang) });
    });
    return () => {
      live = false;
    };
  }, [path]);

  useEffect(() => {
    view.current?.dispatch({ effects: comps.current.theme.reconfigure(editorTheme(dark)) });
  }, [dark]);

  useEffect(() => {
    view.current?.dispatch({ effects: comps.current.ro.reconfigure([EditorState.readOnly.of(readOnly)]) });
  }, [readOnly]);

  useEffect(() => {
    const v = view.current;
    if (!v) return;
    const current = v.state.doc.toString();
    if (current === value) return;
    v.dispatch({ changes: { from: 0, to: current.length, insert: value }, annotations: fromProp.of(true) });
  }, [value]);

  return <div ref={host} className="code-editor" dir="ltr" style={{ height: '100%' }} />;
}
