// The code editor and the side-by-side diff. CodeMirror and its grammars load on first use, so
// pages that never show code do not pay for them in the main script.
import { lazy, Suspense } from 'react';
import { Spinner } from './controls';

export interface CodeEditorProps {
  path: string;
  value: string;
  onChange?: (text: string) => void;
  readOnly?: boolean;
  // Given: Ctrl+S (Cmd+S) in the editor calls it instead of the web view's own save.
  onSave?: () => void;
}

export interface DiffViewProps {
  path: string;
  original: string;
  modified: string;
  height?: number;
}

const EditorImpl = lazy(() => import('./editor/CodeMirrorEditor'));
const DiffImpl = lazy(() => import('./editor/CodeMirrorDiff'));

const loading = (
  <div className="editor-loading">
    <Spinner />
  </div>
);

export function CodeEditor(props: CodeEditorProps) {
  return (
    <Suspense fallback={loading}>
      <EditorImpl {...props} />
    </Suspense>
  );
}

export function DiffView(props: DiffViewProps) {
  return (
    <Suspense fallback={<div className="diff-view" style={{ height: props.height ?? 460 }}>{loading}</div>}>
      <DiffImpl {...props} />
    </Suspense>
  );
}
