import { useCallback, useEffect, useRef, useState, type ReactNode } from 'react';
import { motion } from 'motion/react';
import { Bot, FolderKanban, FolderPlus, LayoutDashboard, LogOut, MonitorUp, Pin, Server, Settings, Star, Folder } from 'lucide-react';
import { call, type TraySummary } from '../api';
import { appWindow } from '../bridge';
import { translate, type TextKey, type Values } from '../i18n';
import { ActionIcon, type Tone } from '../kit/status';
import { formatNumber } from '../kit/format';
import { useEvent } from '../kit/useEvent';
import { applyRootLook, resolveTheme } from '../styles/theme';
import { EMPTY_SUMMARY, readTrayPrefs, summaryOf, trayItems, type TrayLang } from './model';
import './tray.css';

const itemIcons: Record<string, ReactNode> = {
  'nav:dashboard': <LayoutDashboard />,
  'nav:projects': <FolderKanban />,
  'nav:servers': <Server />,
  'nav:ai': <Bot />,
};

function storage(): Storage | null {
  try {
    return typeof localStorage === 'undefined' ? null : localStorage;
  } catch {
    return null;
  }
}

// Sent without waiting: the back end hides the popup and acts.
const act = (id: string) => {
  call('tray_action', { id }).catch(() => {});
};

function TrayStat({ label, value, tone, live }: { label: string; value: ReactNode; tone: Tone; live: boolean }) {
  return (
    <div className={`tray-stat tone-${tone}`}>
      <div className="tray-stat-value">
        {live && <span className="live-dot" />}
        <span className="ltr">{value}</span>
      </div>
      <div className="tray-stat-label">{label}</div>
    </div>
  );
}

export function TrayPopup() {
  const [lang, setLangState] = useState<TrayLang>(() => readTrayPrefs(storage()).lang);
  const langRef = useRef(lang);
  const setLang = (l: TrayLang) => {
    langRef.current = l;
    setLangState(l);
  };
  const [summary, setSummary] = useState<TraySummary>(EMPTY_SUMMARY);
  const [reloads, setReloads] = useState(0);
  const t = (key: TextKey, values?: Values) => translate(lang, key, values);

  const load = useCallback(async () => {
    const prefs = readTrayPrefs(storage());
    let useLang: TrayLang = langRef.current;
    try {
      const s = summaryOf(await call('tray_summary'));
      setSummary(s);
      useLang = s.lang as TrayLang;
      setLang(useLang);
    } catch {
      // keep the last numbers on screen
    }
    applyRootLook(document.documentElement, {
      lang: useLang,
      theme: resolveTheme(prefs.theme),
      accent: prefs.accent,
      animations: prefs.animations,
      fontScale: 1,
    });
    setReloads((n) => n + 1);
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, []);

  useEffect(() => {
    load();
    const onKey = (e: KeyboardEvent) => {
      if (e.key === 'Escape') appWindow.hide().catch(() => {});
    };
    window.addEventListener('keydown', onKey);
    return () => window.removeEventListener('keydown', onKey);
  }, [load]);
  useEvent('tray-menu-show', () => {
    load();
  });

  const from = lang === 'fa' ? 10 : -10;
  const num = (n: number) => formatNumber(n, lang);

  return (
    <div className="tray-shell">
      <motion.div
        key={reloads}
        className="tray-panel"
        initial={{ opacity: 0, y: 14, scale: 0.97 }}
        animate={{ opacity: 1, y: 0, scale: 1 }}
        transition={{ type: 'spring', stiffness: 420, damping: 32 }}
      >
        <div className="tray-head">
          <motion.img
            className="tray-logo"
            src="/logo.svg"
            alt=""
            initial={{ rotate: 20, scale: 0.6 }}
            animate={{ rotate: 0, scale: 1 }}
            transition={{ type: 'spring', stiffness: 300, damping: 14 }}
          />
          <div className="grow">
            <div className="tray-title">{t('app.name')}</div>
            <div className="tray-sub ltr">{summary.version ? `v${summary.version}` : 'v'}</div>
          </div>
          <button type="button" className="tray-open" title={t('tray.show')} aria-label={t('tray.show')} onClick={() => act('show')}>
            <MonitorUp size={17} />
          </button>
        </div>

        <div className="tray-stats">
          <TrayStat label={t('tray.stat.projects')} value={num(summary.projects)} tone="info" live={false} />
          <TrayStat label={t('tray.stat.online')} value={`${num(summary.connected)}/${num(summary.servers)}`} tone="ok" live={summary.connected > 0} />
          <TrayStat label={t('tray.stat.jobs')} value={num(summary.jobs)} tone="warn" live={summary.jobs > 0} />
        </div>

        <div className="tray-scroll">
        <div className="tray-section">
          {trayItems.map((item, i) => (
            <motion.button
              key={item.id}
              type="button"
              className="tray-item"
              data-action={item.id}
              initial={{ opacity: 0, x: from }}
              animate={{ opacity: 1, x: 0 }}
              transition={{ delay: 0.04 + 0.03 * i }}
              onClick={() => act(item.id)}
            >
              <ActionIcon icon={itemIcons[item.id]} tone={item.tone} anim={item.anim} />
              <span>{t(item.key)}</span>
            </motion.button>
          ))}
        </div>

        {summary.quick.length > 0 && (
          <div className="tray-section tray-quick">
            <div className="tray-label">{t('tray.quick')}</div>
            {summary.quick.map((q) => (
              <button key={q.id} type="button" className="tray-item compact" data-project={q.id} onClick={() => act(`project:${q.id}`)}>
                {q.favorite ? <ActionIcon icon={<Star />} tone="warn" /> : <ActionIcon icon={<Folder />} tone="slate" />}
                <span className="tray-name" dir="auto">
                  {q.name}
                </span>
                {q.server && (
                  <span className={q.online ? 'tray-pin on' : 'tray-pin'} title={q.server}>
                    <Pin size={10} />
                    <bdi>{q.server}</bdi>
                  </span>
                )}
              </button>
            ))}
          </div>
        )}
        </div>

        <div className="tray-section">
          <button type="button" className="tray-item" data-action="add-folder" onClick={() => act('add-folder')}>
            <ActionIcon icon={<FolderPlus />} tone="ok" anim="rise" />
            <span>{t('tray.addFolder')}</span>
          </button>
          <button type="button" className="tray-item" data-action="nav:settings" onClick={() => act('nav:settings')}>
            <ActionIcon icon={<Settings />} tone="slate" anim="spin" />
            <span>{t('tray.settings')}</span>
          </button>
        </div>

        <button type="button" className="tray-item danger" data-action="quit" onClick={() => act('quit')}>
          <ActionIcon icon={<LogOut />} tone="err" anim="wiggle" />
          <span>{t('tray.quit')}</span>
        </button>
      </motion.div>
    </div>
  );
}
