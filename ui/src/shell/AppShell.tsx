import { useEffect, useRef, useState, type CSSProperties, type MouseEvent } from 'react';
import { AnimatePresence, MotionConfig, motion } from 'motion/react';
import { Toaster } from 'sonner';
import { ArrowRight, ChevronLeft, CircleHelp, Moon, Sun } from 'lucide-react';
import { api, call, isMissingCommand } from '../api';
import { appWindow, eventsOpen, inDesktopShell } from '../bridge';
import { useTranslate } from '../i18n';
import { navEntryFor, navItems, navSections, pageEntry } from '../pages/registry';
import { useAppStore } from '../stores/appStore';
import { startUpdateHook } from '../updater/hook';
import { DialogHost, PathDialogHost, formatNumber, pickPath, useEvent, useHelpDrawer, useNoticeRoom, useResync, useVisibleInterval } from '../kit';
import { HelpDrawer } from '../pages/help/HelpDrawer';
import { addFolder } from './addFolder';
import { coalesce } from './coalesce';
import { NavPill } from './NavPill';
import { NoConnectionPanel, useLinkState } from './NoConnection';
import { PageView } from './PageView';
import { softwareRendering } from './renderMode';
import { reducedMotionAsked, startSteppedMotion } from './steppedMotion';
import { useRootLook } from './rootLook';
import { WindowControls } from './WindowControls';

export const CONNECTED_POLL_MS = 8000;

const pageEase = [0.22, 1, 0.36, 1] as const;
// A page change: the old page leaves, then the new one enters.
export const pageMotion = {
  initial: { opacity: 0, y: 10, filter: 'blur(4px)' },
  animate: { opacity: 1, y: 0, filter: 'blur(0px)', transitionEnd: { filter: 'none' } },
  exit: { opacity: 0, y: -6, filter: 'blur(2px)' },
  transition: { duration: 0.28, ease: pageEase },
};

// Whether a page change cuts straight to the new page, and the page's other script-driven motion
// (headers, empty states, dialogs, lists coming in) is skipped too. With animations off or reduced
// motion asked, they are instant (the motion library would still fade opacity under its own reduced
// motion). Where the window draws in software, each frame of a fade repaints the whole area it
// covers, a frame costing hundreds of milliseconds: the page change's fade showed a frame or two and
// held the new page back by a second or more, so there everything is drawn at once in its place.
export function pageChangeIsInstant(animations: boolean, soft: boolean, reduced: boolean): boolean {
  return !animations || soft || reduced;
}

function sameIds(prev: string[], next: string[]): string[] {
  return prev.length === next.length && prev.every((id, i) => id === next[i]) ? prev : next;
}

// Starts moving the window when a drag region itself (not a control inside it) is pressed.
function dragRegion(e: MouseEvent) {
  if (e.button !== 0 || !inDesktopShell()) return;
  if ((e.target as Element).closest('button, a, input, select, textarea')) return;
  appWindow.startDragging().catch(() => {});
}

// Folders from the command line are added one after another, in the order they reached the program.
let adding: Promise<void> = Promise.resolve();
function addInTurn(path: string) {
  adding = adding.then(() => addFolder(path)).catch(() => {});
}

// Takes the folders that wait for the page (from the command line, or handed over while the page was
// not listening), one a call, until none is left; from then on they come as events.
async function takePending(alive: () => boolean) {
  while (alive()) {
    let path: unknown;
    try {
      path = await call('cli_take_pending');
    } catch {
      return;
    }
    if (typeof path !== 'string' || !path) return;
    // Taken from the back end: added even if the shell went meanwhile, or it would be lost.
    addInTurn(path);
  }
}

function useShellStartup(lang: string) {
  const loadPrefs = useAppStore((s) => s.loadPrefs);
  const navigate = useAppStore((s) => s.navigate);
  const [version, setVersion] = useState('');
  const [connected, setConnected] = useState<string[]>([]);

  useEffect(() => {
    loadPrefs();
    api.appInfo().then(
      (info) => setVersion(info?.version ?? ''),
      () => {},
    );
  }, [loadPrefs]);

  // The silent update check, a few seconds after the main window starts.
  useEffect(() => startUpdateHook(), []);

  // The native tray menu follows the language.
  useEffect(() => {
    call('tray_refresh').catch(() => {});
  }, [lang]);

  const poll = useRef<ReturnType<typeof coalesce> | null>(null);
  // Paused while the window is hidden; caught up once when it is shown again.
  const [pollMs, setPollMs] = useState<number | null>(CONNECTED_POLL_MS);
  useEffect(() => {
    const p = coalesce(() =>
      api.serversConnected().then(
        // The same list keeps the same state: a render on every poll repaints the window at rest.
        (list) => setConnected((prev) => sameIds(prev, Array.isArray(list) ? list : [])),
        (e) => {
          // A back end without the command yet: asking every few seconds would only fail again.
          if (isMissingCommand(e, 'servers_connected')) {
            setPollMs(null);
            p.stop();
          }
        },
      ),
    );
    poll.current = p;
    p.trigger();
    let alive = true;
    // Asked once the event feed is open: the back end keeps a folder handed over later for this page
    // until it asks, and only then sends such folders as events.
    eventsOpen().then(() => takePending(() => alive));
    return () => {
      alive = false;
      p.stop();
      poll.current = null;
    };
  }, []);
  useVisibleInterval(() => poll.current?.trigger(), pollMs);

  useEvent('activity', () => poll.current?.trigger());
  // A feed opened again counts as a page started anew: what was handed over meanwhile waits for it.
  useResync(() => {
    poll.current?.trigger();
    takePending(() => true);
  });
  useEvent('cli-add-folder', (path) => {
    if (typeof path === 'string' && path) addInTurn(path);
  });
  useEvent('tray-navigate', (page) => {
    if (typeof page === 'string' && page) navigate(page);
  });
  useEvent('tray-open-project', (id) => {
    if (typeof id === 'string' && id) navigate('project', { id });
  });
  useEvent('tray-add-folder', () => {
    pickPath({ directory: true, multiple: false }).then(
      (picked) => {
        if (typeof picked === 'string' && picked) addFolder(picked);
      },
      () => {},
    );
  });

  return { version, connected };
}

export function AppShell() {
  const t = useTranslate();
  const noticeArea = useRef<HTMLDivElement>(null);
  useNoticeRoom(noticeArea);
  const lang = useAppStore((s) => s.lang);
  const animations = useAppStore((s) => s.animations);
  const page = useAppStore((s) => s.page);
  const params = useAppStore((s) => s.params);
  const history = useAppStore((s) => s.history);
  const navigate = useAppStore((s) => s.navigate);
  const goBack = useAppStore((s) => s.goBack);
  const setPref = useAppStore((s) => s.setPref);
  const setHelpOpen = useAppStore((s) => s.setHelpOpen);
  const theme = useRootLook();
  const { version, connected } = useShellStartup(lang);
  const desktop = inDesktopShell();
  const link = useLinkState();
  const helpReady = useHelpDrawer((s) => s.ready);
  // Drawn in software, the background's drift and the bobbing icons move in small steps.
  useEffect(() => (softwareRendering() ? startSteppedMotion() : undefined), []);

  const toggleTheme = () => setPref('theme', theme === 'dark' ? 'light' : 'dark');
  const themeButton = (
    <button
      type="button"
      className="btn ghost icon sm theme-toggle"
      title={t(theme === 'dark' ? 'set.theme.light' : 'set.theme.dark')}
      aria-label={t(theme === 'dark' ? 'set.theme.light' : 'set.theme.dark')}
      onClick={toggleTheme}
    >
      {theme === 'dark' ? <Sun size={16} /> : <Moon size={16} />}
    </button>
  );

  const current = navEntryFor(page);
  const CrumbIcon = current?.nav.icon;
  const pageKey = `${page}:${(params as { id?: string } | undefined)?.id ?? ''}`;
  // Drawn in software, the sidebar's pill moves at once too: each frame of its glide repaints the
  // sidebar's height beneath it while the new page is being drawn.
  const soft = softwareRendering();
  const instant = pageChangeIsInstant(animations, soft, reducedMotionAsked());
  // The page's wrapper takes the form of the current setting only with the next page: changed
  // beneath a page that stays (animations turned off in the settings, reduced motion asked while the
  // window is open), it would mount that page anew, its focus and what was typed in it lost.
  const [cut, setCut] = useState({ pageKey, instant });
  if (cut.pageKey !== pageKey) setCut({ pageKey, instant });
  const cutNow = cut.pageKey === pageKey ? cut.instant : instant;
  const shownPage = <PageView page={page} params={params ?? {}} />;

  return (
    <MotionConfig reducedMotion={animations ? 'user' : 'always'} skipAnimations={instant}>
      <div className="aurora" aria-hidden="true">
        <span />
        <span />
        <span />
      </div>
      <div className="grid-bg" aria-hidden="true" />
      <div className="app">
        <aside className="sidebar">
          <div className="brand" onMouseDown={dragRegion}>
            <img src="/logo.svg" alt="" draggable={false} />
            <div>
              <div className="brand-title">TarnikHub</div>
              <div className="brand-sub">{t('app.tagline')}</div>
            </div>
          </div>
          <nav className="nav-scroll">
            {navSections.map((section, i) => (
              <div key={section} className="nav-group" data-section={section}>
                {i > 0 && <div className="nav-divider" />}
                <div className="nav-section">{t(`nav.section.${section}`)}</div>
                {navItems
                  .filter((n) => n.nav.section === section)
                  .map((n) => {
                    const active = current?.id === n.id;
                    const Icon = n.nav.icon;
                    return (
                      <button
                        key={n.id}
                        type="button"
                        data-page={n.id}
                        className={active ? 'nav-item active' : 'nav-item'}
                        style={{ '--nav-color': n.nav.color } as CSSProperties}
                        onClick={() => navigate(n.id)}
                      >
                        {active && <NavPill still={!animations || soft} />}
                        <span className="nav-ico">
                          <Icon size={17} />
                        </span>
                        <span className="grow ellipsis">{t(n.nav.label)}</span>
                        {n.id === 'servers' && connected.length > 0 && <span className="nav-badge live">{formatNumber(connected.length)}</span>}
                      </button>
                    );
                  })}
              </div>
            ))}
          </nav>
          <div className="sidebar-footer">
            <span className="ver" dir="ltr">
              {version ? `v${version}` : ''}
            </span>
            {themeButton}
            <button
              type="button"
              className="btn ghost sm lang-toggle"
              lang={lang === 'fa' ? 'en' : 'fa'}
              onClick={() => setPref('lang', lang === 'fa' ? 'en' : 'fa')}
            >
              {lang === 'fa' ? 'EN' : 'فا'}
            </button>
          </div>
        </aside>
        <div className="main">
          <header className="titlebar" onMouseDown={dragRegion}>
            {history.length > 0 && (
              <button type="button" className="btn ghost icon sm back-btn" aria-label={t('common.back')} title={t('common.back')} onClick={goBack}>
                {lang === 'fa' ? <ArrowRight size={17} /> : <ChevronLeft size={17} />}
              </button>
            )}
            <div className="crumbs">
              {CrumbIcon && (
                <span className="crumb-ico" style={{ color: current?.nav.color }}>
                  <CrumbIcon size={17} />
                </span>
              )}
              <span className="crumb-text">{t(current?.nav.label ?? 'nav.dashboard')}</span>
            </div>
            <div className="spacer" />
            {helpReady && (
              <button type="button" className="btn ghost icon sm" title={t('common.help')} aria-label={t('common.help')} onClick={() => setHelpOpen(true)}>
                <CircleHelp size={16} />
              </button>
            )}
            {themeButton}
            <div className="titlebar-sep" />
            {desktop && <WindowControls />}
          </header>
          <main className={pageEntry(page)?.flush ? 'content flush' : 'content'}>
            {cutNow ? (
              <div key={pageKey} className="page-anim">
                {shownPage}
              </div>
            ) : (
              <AnimatePresence mode="wait" initial={false}>
                <motion.div key={pageKey} className="page-anim" {...pageMotion}>
                  {shownPage}
                </motion.div>
              </AnimatePresence>
            )}
          </main>
        </div>
      </div>
      <HelpDrawer />
      {link !== 'up' && <NoConnectionPanel state={link} />}
      <DialogHost />
      <PathDialogHost />
      <div className="notice-area" ref={noticeArea}>
        <Toaster
          position={lang === 'fa' ? 'bottom-left' : 'bottom-right'}
          theme={theme}
          dir={lang === 'fa' ? 'rtl' : 'ltr'}
          richColors
          closeButton
          customAriaLabel={t('common.notifications')}
          toastOptions={{ style: { fontFamily: 'var(--font)' }, closeButtonAriaLabel: t('common.close') }}
        />
      </div>
    </MotionConfig>
  );
}
