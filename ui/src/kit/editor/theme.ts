// The editors' colours. Backgrounds, text and gutters follow the page's style variables, so both
// themes share one base; the syntax colours of the dark theme are our own, the light theme keeps
// CodeMirror's default highlighting.
import type { Extension } from '@codemirror/state';
import { EditorView } from '@codemirror/view';
import { HighlightStyle, defaultHighlightStyle, syntaxHighlighting } from '@codemirror/language';
import { tags as t } from '@lezer/highlight';

const darkHighlight = HighlightStyle.define([
  { tag: [t.keyword, t.modifier, t.controlKeyword, t.operatorKeyword, t.definitionKeyword], color: '#c792ea' },
  { tag: [t.string, t.special(t.string), t.character], color: '#c3e88d' },
  { tag: [t.number, t.bool, t.null, t.atom], color: '#f78c6c' },
  { tag: [t.comment, t.lineComment, t.blockComment, t.docComment], color: '#6d7392', fontStyle: 'italic' },
  { tag: [t.function(t.variableName), t.function(t.propertyName), t.labelName], color: '#82aaff' },
  { tag: [t.typeName, t.className, t.namespace, t.standard(t.variableName)], color: '#ffcb6b' },
  { tag: [t.propertyName, t.attributeName], color: '#f0c674' },
  { tag: [t.tagName, t.angleBracket], color: '#f07178' },
  { tag: [t.operator, t.regexp, t.escape, t.url], color: '#89ddff' },
  { tag: [t.meta, t.processingInstruction, t.annotation], color: '#a4a9c3' },
  { tag: t.heading, color: '#82aaff', fontWeight: 'bold' },
  { tag: t.strong, fontWeight: 'bold' },
  { tag: t.emphasis, fontStyle: 'italic' },
  { tag: t.link, textDecoration: 'underline' },
  { tag: t.strikethrough, textDecoration: 'line-through' },
  { tag: t.invalid, color: '#ef4444' },
]);

function base(dark: boolean) {
  return EditorView.theme(
    {
      '&': { backgroundColor: 'var(--code-bg)', color: 'var(--text)', fontSize: '13px' },
      '&.cm-focused': { outline: 'none' },
      '.cm-scroller': { fontFamily: 'var(--mono)', lineHeight: '1.55' },
      '.cm-content': { caretColor: 'var(--accent)' },
      '.cm-cursor, .cm-dropCursor': { borderLeftColor: 'var(--accent)' },
      '.cm-gutters': { backgroundColor: 'var(--code-bg)', color: 'var(--text-3)', border: 'none' },
      '.cm-activeLine': { backgroundColor: dark ? '#ffffff08' : '#14183c08' },
      '.cm-activeLineGutter': { backgroundColor: dark ? '#ffffff0d' : '#14183c0d', color: 'var(--text-2)' },
      '&.cm-focused > .cm-scroller > .cm-selectionLayer .cm-selectionBackground, .cm-selectionBackground, .cm-content ::selection':
        { backgroundColor: 'color-mix(in srgb, var(--accent) 28%, transparent)' },
      '.cm-matchingBracket, &.cm-focused .cm-matchingBracket': { backgroundColor: 'color-mix(in srgb, var(--accent) 22%, transparent)' },
      '.cm-tooltip': { backgroundColor: 'var(--surface-solid)', border: '1px solid var(--border-strong)', color: 'var(--text)' },
      '.cm-panels': { backgroundColor: 'var(--surface-solid)', color: 'var(--text)' },
      '.cm-foldPlaceholder': { backgroundColor: 'var(--surface-3)', border: 'none', color: 'var(--text-2)' },
    },
    { dark },
  );
}

export function editorTheme(dark: boolean): Extension {
  return [base(dark), syntaxHighlighting(dark ? darkHighlight : defaultHighlightStyle)];
}
