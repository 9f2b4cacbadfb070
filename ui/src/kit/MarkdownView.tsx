// Markdown from untrusted sources (model answers, skill files, readmes). Raw HTML is skipped,
// images are dropped and links are inert text in the accent colour, so nothing in the text can
// run script, load an outside resource or navigate the window.
import type { ReactNode } from 'react';
import ReactMarkdown, { type Components } from 'react-markdown';
import remarkGfm from 'remark-gfm';

const components: Components = {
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
