// The endless decorative motion of the window, driven in steps where the window draws in software.
// There a running CSS animation makes a frame 60 times a second, each repainting everything beneath
// the moving element (the colour spots cover most of the window), even when the motion between two
// frames is a fraction of a pixel; a stepped timing function does not stop those frames. Here a timer
// moves the same elements along the same paths and easing, writing a new position only when it has
// changed by a step too small to see, and holding still while nobody looks (as the stylesheet pauses
// the animations it runs itself).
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
// A new position every 3 s. Each step repaints most of the window, which in software costs about as
// much CPU whatever is drawn there: the rate is what the window's rest costs. The spots' edges fade
// over some 270 px and move at most about 9 px a second in a 1440 px window, so a step shifts an edge
// by at most some 25 px, changing no pixel by more than a few levels of brightness.
export const DRIFT_STEP_MS = 3000;

export function driftTransform(ms: number, span: number): string {
  const t = (ms + (DRIFT_START_MS[span] ?? 0)) / DRIFT_MS;
  const phase = t % 2;
  const p = easeInOut(phase <= 1 ? phase : 2 - phase);
  const f = (v: number) => +v.toFixed(3);
  return `translate(${f(6 * p)}vw, ${f(4 * p)}vh) scale(${f(1 + 0.12 * p)})`;
}

// An empty state's icon bobbing ("thb-float"): 6 px up and back in 4 s, moved by whole pixels twice a
// second (two pixels a step at most).
export const FLOAT_MS = 4000;
export const FLOAT_STEP_MS = 500;

export function floatTransform(ms: number): string {
  const half = FLOAT_MS / 2;
  const t = ms % FLOAT_MS;
  const up = t < half ? easeInOut(t / half) : 1 - easeInOut((t - half) / half);
  const px = Math.round(6 * up);
  return px === 0 ? 'translateY(0px)' : `translateY(-${px}px)`;
}

function quiet(root: HTMLElement): boolean {
  return (
    root.classList.contains('no-anim') ||
    (typeof window.matchMedia === 'function' && window.matchMedia('(prefers-reduced-motion: reduce)').matches)
  );
}

// Starts the stepped motion under `root` (the document's root element); returns the stop.
export function startSteppedMotion(root: HTMLElement = document.documentElement): () => void {
  let clock = 0; // motion time: runs only while the page is active
  let since: number | null = null;
  let timer: ReturnType<typeof setTimeout> | undefined;
  const written = new WeakMap<HTMLElement, string>();

  const put = (el: HTMLElement, transform: string) => {
    if (written.get(el) === transform) return;
    written.set(el, transform);
    el.style.transform = transform;
  };

  const step = () => {
    timer = undefined;
    const now = since === null ? clock : clock + (performance.now() - since);
    const still = quiet(root);
    const spots = root.querySelectorAll<HTMLElement>('.aurora span');
    const drift = Math.floor(now / DRIFT_STEP_MS) * DRIFT_STEP_MS;
    spots.forEach((el, i) => put(el, still ? '' : driftTransform(drift, i)));
    const floats = root.querySelectorAll<HTMLElement>('.empty-icon.float');
    floats.forEach((el) => put(el, still ? '' : floatTransform(now)));
    const moving = since !== null && !still;
    // The desktop's test probe sees CSS animations only; this tells it the drift runs by steps.
    if (moving) root.dataset.motion = 'stepped';
    else delete root.dataset.motion;
    if (!moving) return;
    // Bobbing icons need the finer step; the spots alone wake the page once a step.
    const every = floats.length ? FLOAT_STEP_MS : DRIFT_STEP_MS;
    timer = setTimeout(step, every - (now % every));
  };

  const off = watchPageActivity((a) => {
    if (a.active && since === null) {
      since = performance.now();
    } else if (!a.active && since !== null) {
      clock += performance.now() - since;
      since = null;
    }
    clearTimeout(timer);
    step();
  });

  // A change of the animations setting (the root's "no-anim") starts or stops the motion at once.
  const watch = new MutationObserver(() => {
    clearTimeout(timer);
    step();
  });
  watch.observe(root, { attributes: true, attributeFilter: ['class'] });

  return () => {
    off();
    watch.disconnect();
    clearTimeout(timer);
    timer = undefined;
    delete root.dataset.motion;
  };
}
