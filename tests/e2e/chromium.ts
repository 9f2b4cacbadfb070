// Debian's headless build of Chromium: the same engine as the browser (one source package, one
// version) without the browser's windows and services around it, which cost the full browser's
// headless mode about a third more CPU for each step a test takes.
export const CHROMIUM = '/usr/lib/chromium/chromium-headless-shell';

// The switches of the suite's Chromium (headless, no sandbox as root).
export const CHROMIUM_ARGS = [
  '--headless',
  '--no-sandbox',
  '--disable-gpu',
  '--disable-dev-shm-usage',
  '--disable-quic',
  '--no-first-run',
  '--disable-background-networking',
  '--disable-component-update',
  '--disable-sync',
];

