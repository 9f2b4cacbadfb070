// The endless decorative motion of the window, driven in steps where the window draws in software.
// There a running CSS animation makes a frame 60 times a second, and every frame, however small the
// area it changes, costs the web process a fresh window-sized bitmap to fill and hand over and the
// window a copy of it: some 45 ms of CPU for an 84 px icon moving by a pixel, some 170 ms when the
// colour spots move beneath everything. A stepped timing function does not stop those frames. Here a
// timer moves the spots along the same paths and easing, writing a new position only once a step,
// and holds still while nobody looks (as the stylesheet pauses the animations it runs itself). The
// empty states' icons, whose bob could only be drawn by a frame every few hundred milliseconds, hold
// their place: a still icon costs nothing and keeps the layout.
import { watchPageActivity } from '../kit/pageActivity';

// CSS's ease-in-out, cubic-bezier(0.42, 0, 0.58, 1), at progress x in [0, 1].
export function easeInOut(x: number): number {
  if (x <= 0) return 0;
  if (x >= 1) return 1;
  const bez = (u: number, a: number, b: number) => 3 * (1 - u) * (1 - u) * u * a + 3 * (1 - u) * u * u * b + u * u * u;
  let lo = 0;
  let hi = 1;
  for (let i = 0; i < 30; i++) {
    const u = (lo + hi) / 2;
    if (bez(u, 0.42, 0.58) < x) lo = u;
    else hi = u;
  }
  return bez((lo + hi) / 2, 0, 1);
}

// The colour spots' drift ("thb-drift"): 26 s each way, back and forth, the spans started 0, 8 and 14 s in.
export const DRIFT_MS = 26000;
const DRIFT_START_MS = [0, 8000, 14000];
// A new position every 6.5 s, four steps a sweep. Each step repaints the whole window, which in
// software costs the same whatever is drawn there: the rate is what the window's rest costs. The
// spots' edges fade over some 270 px and move at most about 9 px a second in a 1440 px window, so a
// step shifts an edge by at most some 60 px of that fade, a change of brightness too gradual to catch
// the eye.
export const DRIFT_STEP_MS = 6500;

// With no pointer, key or wheel input for this long the drift holds still until the next: a window
// left open in front of an absent user rests as one in the background does. Gaining the focus is
// not input of itself (a window brought to the front by another program, or left there).
export const DRIFT_REST_MS = 30000;
const INPUT_EVENTS = ['pointermove', 'pointerdown', 'keydown', 'wheel', 'touchstart'] as const;

export function driftTransform(ms: number, span: number): string {
  const t = (ms + (DRIFT_START_MS[span] ?? 0)) / DRIFT_MS;
  const phase = t % 2;
  const p = easeInOut(phase <= 1 ? phase : 2 - phase);
  const f = (v: number) => +v.toFixed(3);
  return `translate(${f(6 * p)}vw, ${f(4 * p)}vh) scale(${f(1 + 0.12 * p)})`;
}

// Whether the system asks for reduced motion.
export function reducedMotionAsked(): boolean {
  return typeof window.matchMedia === 'function' && window.matchMedia('(prefers-reduced-motion: reduce)').matches;
}

function quiet(root: HTMLElement): boolean {
  return root.classList.contains('no-anim') || reducedMotionAsked();
}

// Starts the stepped motion under `root` (the document's root element); returns the stop.
export function startSteppedMotion(root: HTMLElement = document.documentElement): () => void {
  let clock = 0; // motion time: runs only while the page is active and in use
  let since: number | null = null;
  let active = false;
  let lastInput = performance.now(); // opening the window counts as use
  let timer: ReturnType<typeof setTimeout> | undefined;
  const written = new WeakMap<HTMLElement, string>();
  const view = root.ownerDocument.defaultView ?? window;

  // Starts or stops the motion clock; a clock stopped by rest stops where the rest began.
  const run = (on: boolean, at = performance.now()) => {
    if (on && since === null) since = at;
    else if (!on && since !== null) {
      clock += Math.max(0, at - since);
      since = null;
    }
  };

  const put = (el: HTMLElement, transform: string) => {
    if (written.get(el) === transform) return;
    written.set(el, transform);
    el.style.transform = transform;
  };

  const step = () => {
    timer = undefined;
    const restFrom = lastInput + DRIFT_REST_MS;
    if (since !== null && performance.now() >= restFrom) run(false, restFrom);
    const now = since === null ? clock : clock + (performance.now() - since);
    const still = quiet(root);
    const spots = root.querySelectorAll<HTMLElement>('.aurora span');
    const drift = Math.floor(now / DRIFT_STEP_MS) * DRIFT_STEP_MS;
    spots.forEach((el, i) => put(el, still ? '' : driftTransform(drift, i)));
    const moving = since !== null && !still;
    // The desktop's test probe sees CSS animations only; this tells it the drift runs by steps.
    if (moving) root.dataset.motion = 'stepped';
    else delete root.dataset.motion;
    if (!moving) return;
    timer = setTimeout(step, Math.min(DRIFT_STEP_MS - (now % DRIFT_STEP_MS), Math.max(0, restFrom - performance.now())));
  };

  const off = watchPageActivity((a) => {
    active = a.active;
    run(active && performance.now() < lastInput + DRIFT_REST_MS);
    clearTimeout(timer);
    step();
  });

  // Input wakes a resting drift; while it runs, input only moves the rest further off.
  const input = () => {
    lastInput = performance.now();
    if (!active || since !== null) return;
    run(true);
    clearTimeout(timer);
    step();
  };
  INPUT_EVENTS.forEach((e) => view.addEventListener(e, input, { capture: true, passive: true }));

  // A change of the animations setting (the root's "no-anim") starts or stops the motion at once.
  const watch = new MutationObserver(() => {
    clearTimeout(timer);
    step();
  });
  watch.observe(root, { attributes: true, attributeFilter: ['class'] });

  return () => {
    off();
    INPUT_EVENTS.forEach((e) => view.removeEventListener(e, input, { capture: true }));
    watch.disconnect();
    clearTimeout(timer);
    timer = undefined;
    delete root.dataset.motion;
  };
}
