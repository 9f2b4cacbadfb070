// Markdown from untrusted sources (model answers, skill files, readmes). Raw HTML is skipped,
// images are dropped and links are inert text in the accent colour, so nothing in the text can
// run script, load an outside resource or navigate the window.
import { createElement, type HTMLAttributes, type ReactNode } from 'react';
import ReactMarkdown, { type Components } from 'react-markdown';
import remarkGfm from 'remark-gfm';

// Each block takes the direction of its own first letter, so an English sentence in a Persian
// answer (or the other way round) reads in its own direction.
type BlockTag = 'p' | 'li' | 'h1' | 'h2' | 'h3' | 'h4' | 'h5' | 'h6' | 'blockquote' | 'td' | 'th' | 'pre';
const own = (tag: BlockTag) =>
  function Block({ node: _node, ...props }: HTMLAttributes<HTMLElement> & { node?: unknown }) {
    return createElement(tag, { dir: 'auto', ...props });
  };

const components: Components = {
  p: own('p'),
  li: own('li'),
  h1: own('h1'),
  h2: own('h2'),
  h3: own('h3'),
  h4: own('h4'),
  h5: own('h5'),
  h6: own('h6'),
  blockquote: own('blockquote'),
  td: own('td'),
  th: own('th'),
  pre: own('pre'),
  a: ({ children }: { children?: ReactNode }) => (
    <span className="md-link" style={{ color: 'var(--accent)' }}>
      {children}
    </span>
  ),
  img: () => null,
};

export function MarkdownView({ text }: { text: string }) {
  return (
    <div className="markdown" dir="auto">
      <ReactMarkdown
        remarkPlugins={[remarkGfm]}
        skipHtml
        components={components}
        disallowedElements={['img']}
        urlTransform={() => ''}
      >
        {text ?? ''}
      </ReactMarkdown>
    </div>
  );
}

export default MarkdownView;
