export const SPLASH_MIN_MS = 1500;

export function isTrayView(search: string): boolean {
  return new URLSearchParams(search).get('view') === 'tray';
}

// Lets the splash play for at least SPLASH_MIN_MS since start, completes its bar, fades it and
// fades the page in, then removes it.
export function dismissSplash(startedAt: number, now: () => number = () => performance.now()): void {
  const splash = document.getElementById('splash');
  if (!splash) return;
  const wait = Math.max(0, SPLASH_MIN_MS - (now() - startedAt));
  setTimeout(() => {
    splash.classList.add('done');
    setTimeout(() => {
      splash.classList.add('hide');
      document.body.classList.add('app-enter');
      setTimeout(() => {
        splash.remove();
        document.body.classList.remove('app-enter');
      }, 700);
    }, 220);
  }, wait);
}
