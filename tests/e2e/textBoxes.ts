// Where text is drawn: the boxes of words inside an element, to check the order in which a line of
// mixed directions reads.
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
          return { left: b.left, right: b.right };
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
