// Where a click lands: every visible control of the layer on top (the open dialog, drawer or update
// window, else the page) has a box a pointer can hit, and the topmost element at its box's centre is
// the control itself or inside it. A notification is a layer of its own: it may lie over the page
// for its few seconds, never over a dialog's controls, and its own close button is checked too.
import type { Page } from 'playwright-core';

// The smallest side of a control's box; the accessibility checker's target-size rule holds the
// 24 px of the guidelines, with their exceptions for controls spaced apart.
export const MIN_SIDE = 16;

export function misplacedControls(page: Page): Promise<string[]> {
  return page.evaluate((minSide) => {
    const CONTROLS =
      'button, a[href], input:not([type="hidden"]), select, textarea, summary, [role="switch"], [role="checkbox"], [role="radio"], [role="tab"], [role="button"], [role="link"]';
    const NOTICES = '[data-sonner-toaster]';
    const name = (el: Element) => {
      const text = (el.getAttribute('aria-label') ?? (el as HTMLElement).innerText ?? '').trim().replace(/\s+/g, ' ').slice(0, 40);
      return `${el.tagName.toLowerCase()}${[...el.classList].map((c) => `.${c}`).join('')}${text ? ` "${text}"` : ''}`;
    };
    // The layer a user acts in: the newest dialog, else the update window, else the drawer, else the page.
    const modals = [...document.querySelectorAll('.modal')];
    const layer = modals[modals.length - 1] ?? document.querySelector('.tku') ?? document.querySelector('.drawer') ?? document.querySelector('.app');
    if (!layer) return ['no page'];
    const onPage = layer.classList.contains('app');
    // Drawn on the page (not in a closed section, not hidden nor transparent), whatever its size: a
    // control drawn with no size is a fault, not a hidden control.
    const shown = (el: Element) => {
      for (let a: Element | null = el; a; a = a.parentElement) {
        const s = getComputedStyle(a);
        if (s.display === 'none' || s.visibility === 'hidden' || s.opacity === '0') return false;
      }
      return el.checkVisibility();
    };
    // The centre lies where the control can be seen: in the window and inside every box that clips it.
    const inView = (el: Element, x: number, y: number) => {
      if (x < 0 || y < 0 || x >= innerWidth || y >= innerHeight) return false;
      for (let a = el.parentElement; a; a = a.parentElement) {
        const s = getComputedStyle(a);
        if (s.overflowX === 'visible' && s.overflowY === 'visible') continue;
        const r = a.getBoundingClientRect();
        if (x < r.left || x >= r.right || y < r.top || y >= r.bottom) return false;
      }
      return true;
    };
    const out: string[] = [];
    const controls = [...layer.querySelectorAll(CONTROLS), ...document.querySelectorAll(`${NOTICES} button`)];
    for (const el of controls) {
      if (!shown(el)) continue;
      const r = el.getBoundingClientRect();
      const style = getComputedStyle(el);
      // a control hidden for sight and kept for assistive technology
      if (style.position === 'absolute' && r.width <= 1 && r.height <= 1) continue;
      // its size wherever it is; where a click lands only where it can be seen
      if (r.width < minSide || r.height < minSide) {
        out.push(`${name(el)} is ${Math.round(r.width)}×${Math.round(r.height)} px`);
        continue;
      }
      const x = r.left + r.width / 2;
      const y = r.top + r.height / 2;
      if (!inView(el, x, y)) continue;
      const top = document.elementFromPoint(x, y);
      if (!top || top === el || el.contains(top)) continue;
      // a control that takes no pointer (a disabled button) lets the click through to what holds it
      if (style.pointerEvents === 'none' && top.contains(el)) continue;
      if (el instanceof HTMLInputElement && [...(el.labels ?? [])].some((l) => l.contains(top))) continue;
      // a tab row that does not fit ends in its own chevron: a tab behind it lies past the row's
      // visible end, and is reached by the chevron or by scrolling the row
      const more = top.closest('.tabs-more');
      if (more && more.closest('.tabs-wrap') === el.closest('.tabs-wrap')) continue;
      // a notification over the page goes by itself; over a dialog it hides what the dialog asks
      if (onPage && top.closest(NOTICES) && !el.closest(NOTICES)) continue;
      out.push(`${name(el)} is covered at its centre by ${name(top)}`);
    }
    return out;
  }, MIN_SIDE);
}
