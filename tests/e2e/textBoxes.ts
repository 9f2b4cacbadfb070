// Where text is drawn: the boxes of words inside an element, to check the order in which a line of
// mixed directions reads.

export interface WordBox {
  left: number;
  right: number;
  top: number;
  bottom: number;
}

// `a` reads before `b` in a left-to-right text that may wrap: on a line above it, or left of it on
// the same line.
export function readsBefore(a: WordBox | null | undefined, b: WordBox | null | undefined): boolean {
  if (!a || !b) return false;
  if (a.bottom <= b.top + 0.5) return true;
  return a.top < b.bottom && b.top < a.bottom && a.right <= b.left + 0.5;
}
import type { Page } from 'playwright-core';

// The box of the first occurrence of `part` in the text of the first element matching `selector`
// whose text contains `whole`.
export async function textBoxes(page: Page, selector: string, whole: string, parts: string[]) {
  return page.evaluate(
    ({ selector, whole, parts }) => {
      const el = [...document.querySelectorAll<HTMLElement>(selector)].find((e) => (e.textContent ?? '').includes(whole));
      if (!el) return null;
      const walker = document.createTreeWalker(el, NodeFilter.SHOW_TEXT);
      const texts: Text[] = [];
      for (let n = walker.nextNode(); n; n = walker.nextNode()) texts.push(n as Text);
      const box = (part: string) => {
        for (const t of texts) {
          const at = t.data.indexOf(part);
          if (at < 0) continue;
          const r = document.createRange();
          r.setStart(t, at);
          r.setEnd(t, at + part.length);
          const b = r.getBoundingClientRect();
          return { left: b.left, right: b.right, top: b.top, bottom: b.bottom };
        }
        return null;
      };
      const all = document.createRange();
      all.selectNodeContents(el);
      const text = all.getBoundingClientRect();
      const own = el.getBoundingClientRect();
      return { parts: parts.map(box), text: { left: text.left, right: text.right }, box: { left: own.left, right: own.right } };
    },
    { selector, whole, parts },
  );
}
