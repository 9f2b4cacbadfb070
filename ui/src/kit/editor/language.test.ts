import { describe, expect, test } from 'vitest';
import { languageOf, loadLanguage } from './language';

describe('language of a path', () => {
  test.each([
    ['src/App.TSX', 'tsx'],
    ['Makefile', null],
    ['include/util.h', 'java'],
    ['main.go', 'java'],
    ['index.mjs', 'javascript'],
    ['view.jsx', 'jsx'],
    ['a.cts', 'typescript'],
    ['lib.rs', 'rust'],
    ['tsconfig.jsonc', 'json'],
    ['App.vue', 'html'],
    ['site.scss', 'css'],
    ['README.md', 'markdown'],
    ['.github/ci.YML', 'yaml'],
    ['Info.plist', 'xml'],
    ['schema.sql', 'sql'],
    ['index.php', 'php'],
    ['notes.txt', null],
    ['archive.tar.gz', null],
    // A name that is itself an extension counts whole.
    ['json', 'json'],
    ['.env', null],
    // A dot in a folder name is not the file's extension.
    ['my.app/Dockerfile', null],
  ])('%s → %s', (path, lang) => {
    expect(languageOf(path)).toBe(lang);
  });

  test('the grammar loaded for a path is the one its extension names', async () => {
    const names = await Promise.all(
      ['x.ts', 'x.js', 'x.py', 'x.h', 'x.md', 'x.yaml', 'x.xml', 'x.rs', 'x.php', 'x.sql', 'x.css', 'x.html', 'x.json'].map(
        async (p) => (await loadLanguage(p))?.language.name,
      ),
    );
    expect(names).toEqual(['typescript', 'javascript', 'python', 'java', 'markdown', 'yaml', 'xml', 'rust', 'php', 'sql', 'css', 'html', 'json']);
    expect(await loadLanguage('Makefile')).toBeNull();
  });

  test('App.TSX is read as TypeScript with JSX, a .ts file without JSX', async () => {
    const tree = async (path: string, code: string) => (await loadLanguage(path))!.language.parser.parse(code).toString();
    const code = 'let a: number = 1; const b = <App x="1" />;';
    const tsx = await tree('src/App.TSX', code);
    expect(tsx).toContain('TypeAnnotation');
    expect(tsx).toContain('JSXSelfClosingTag');
    expect(await tree('x.ts', code)).not.toContain('JSXSelfClosingTag');
    expect(await tree('x.jsx', 'const b = <App />;')).toContain('JSXSelfClosingTag');
  });
});
