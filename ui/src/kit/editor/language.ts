// The highlighting of a file, chosen by its extension. The grammars are loaded on first use, each
// in a script chunk of its own, so the page's main script carries none of them.
import type { LanguageSupport } from '@codemirror/language';

export type EditorLanguage =
  | 'javascript'
  | 'jsx'
  | 'typescript'
  | 'tsx'
  | 'rust'
  | 'python'
  | 'json'
  | 'html'
  | 'css'
  | 'markdown'
  | 'yaml'
  | 'java'
  | 'php'
  | 'sql'
  | 'xml';

const BY_EXTENSION: Record<string, EditorLanguage> = {};
const table: [EditorLanguage, string[]][] = [
  ['javascript', ['js', 'mjs', 'cjs']],
  ['jsx', ['jsx']],
  ['typescript', ['ts', 'mts', 'cts']],
  ['tsx', ['tsx']],
  ['rust', ['rs']],
  ['python', ['py']],
  ['json', ['json', 'jsonc']],
  ['html', ['html', 'htm', 'vue', 'svelte']],
  ['css', ['css', 'scss', 'less']],
  ['markdown', ['md', 'mdx']],
  ['yaml', ['yml', 'yaml']],
  // One C-like grammar serves the languages that have no package of their own here.
  ['java', ['java', 'kt', 'kts', 'dart', 'cs', 'swift', 'go', 'c', 'cpp', 'h']],
  ['php', ['php']],
  ['sql', ['sql']],
  ['xml', ['xml', 'svg', 'plist']],
];
for (const [lang, exts] of table) for (const ext of exts) BY_EXTENSION[ext] = lang;

// The text after the last "." of the path, lower-cased; a path without a dot counts whole.
export function extensionOf(path: string): string {
  const dot = path.lastIndexOf('.');
  return (dot < 0 ? path : path.slice(dot + 1)).toLowerCase();
}

// Null: plain text.
export function languageOf(path: string): EditorLanguage | null {
  return Object.hasOwn(BY_EXTENSION, extensionOf(path)) ? BY_EXTENSION[extensionOf(path)] : null;
}

const loaders: Record<EditorLanguage, () => Promise<LanguageSupport>> = {
  javascript: () => import('@codemirror/lang-javascript').then((m) => m.javascript()),
  jsx: () => import('@codemirror/lang-javascript').then((m) => m.javascript({ jsx: true })),
  typescript: () => import('@codemirror/lang-javascript').then((m) => m.javascript({ typescript: true })),
  tsx: () => import('@codemirror/lang-javascript').then((m) => m.javascript({ jsx: true, typescript: true })),
  rust: () => import('@codemirror/lang-rust').then((m) => m.rust()),
  python: () => import('@codemirror/lang-python').then((m) => m.python()),
  json: () => import('@codemirror/lang-json').then((m) => m.json()),
  html: () => import('@codemirror/lang-html').then((m) => m.html()),
  css: () => import('@codemirror/lang-css').then((m) => m.css()),
  markdown: () => import('@codemirror/lang-markdown').then((m) => m.markdown()),
  yaml: () => import('@codemirror/lang-yaml').then((m) => m.yaml()),
  java: () => import('@codemirror/lang-java').then((m) => m.java()),
  php: () => import('@codemirror/lang-php').then((m) => m.php()),
  sql: () => import('@codemirror/lang-sql').then((m) => m.sql()),
  xml: () => import('@codemirror/lang-xml').then((m) => m.xml()),
};

const loaded = new Map<EditorLanguage, Promise<LanguageSupport>>();

// The grammar of a path, or null for plain text. A grammar that fails to load (a chunk that
// could not be fetched) leaves the text plain and is tried again next time.
export function loadLanguage(path: string): Promise<LanguageSupport | null> {
  const lang = languageOf(path);
  if (!lang) return Promise.resolve(null);
  let p = loaded.get(lang);
  if (!p) {
    p = loaders[lang]();
    loaded.set(lang, p);
    p.catch(() => loaded.delete(lang));
  }
  return p.catch(() => null);
}
