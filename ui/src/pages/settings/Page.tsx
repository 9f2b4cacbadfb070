import { useState } from 'react';
import { motion } from 'motion/react';
import { Bot, Check, Info, Monitor, Moon, Palette, Power, Settings as SettingsIcon, ShieldCheck, Sparkles, Sun, Type } from 'lucide-react';
import { api, call } from '../../api';
import { useTranslate } from '../../i18n';
import { useAppStore, type Theme } from '../../stores/appStore';
import { Badge, Button, Callout, Card, Field, PageHeader, PathText, Segmented, Switch, Tabs, confirmDialog, toast, useLoader } from '../../kit';
import type { PageProps } from '../registry';
import { BUILT_WITH, FONT_MAX, FONT_MIN, FONT_STEP, accentSwatches, autoApproveOn, closeToTrayOn, fontPercent, fontScaleOf, initialSettingsTab, type SettingsTab } from './model';
import { AiTab } from './AiTab';
import './settings.css';

function IntegrationCard() {
  const t = useTranslate();
  const settings = useLoader(() => api.settingsAll(), []);
  const status = useLoader(() => call('shell_integration_status').catch(() => false), []);
  const info = useLoader(() => api.appInfo(), []);

  const setCloseToTray = async (on: boolean) => {
    try {
      await api.settingSet('close_to_tray', on ? 'true' : 'false');
      settings.reload();
    } catch (e) {
      toast.err(e);
    }
  };

  const setMenu = async (enabled: boolean) => {
    try {
      await call('shell_integration_set', { enabled, label: t('set.explorerLabel') });
      toast.ok(t('common.saved'));
    } catch (e) {
      toast.err(e);
    }
    status.reload();
  };

  const quit = () => {
    call('app_quit').catch((e) => toast.err(e));
  };

  return (
    <Card title={t('set.integration')} icon={<Monitor size={17} />} className="set-integration span-2">
      <div className="col" style={{ gap: 14 }}>
        <div className="row set-toggle-row">
          <div className="grow">
            <div className="bold small">{t('set.closeToTray')}</div>
            <div className="hint">{t('set.closeToTrayHint')}</div>
          </div>
          <span className="switch-wrap close-to-tray">
            <Switch on={closeToTrayOn(settings.data)} onChange={setCloseToTray} label={t('set.closeToTray')} />
          </span>
        </div>
        <div className="row set-toggle-row">
          <div className="grow">
            <div className="bold small">{t('set.explorerMenu')}</div>
            <div className="hint">{t('set.explorerMenuHint')}</div>
          </div>
          <span className="switch-wrap explorer-menu">
            <Switch on={status.data === true} onChange={setMenu} label={t('set.explorerMenu')} />
          </span>
        </div>
        <div className="row">
          {info.data &&
            (info.data.portable ? <Badge kind="warn">{t('set.portable')}</Badge> : <Badge kind="info">{t('set.installed')}</Badge>)}
          <span className="grow" />
          <Button variant="danger" size="sm" icon={<Power size={15} />} className="set-quit" onClick={quit}>
            {t('set.quit')}
          </Button>
        </div>
      </div>
    </Card>
  );
}

function GeneralTab() {
  const t = useTranslate();
  const lang = useAppStore((s) => s.lang);
  const theme = useAppStore((s) => s.theme);
  const accent = useAppStore((s) => s.accent);
  const animations = useAppStore((s) => s.animations);
  const fontScale = useAppStore((s) => s.fontScale);
  const setPref = useAppStore((s) => s.setPref);

  return (
    <div className="grid cols-2 set-general">
      <IntegrationCard />
      <Card title={t('set.language')} className="set-lang">
        <Segmented
          value={lang}
          onChange={(v) => setPref('lang', v)}
          options={[
            { value: 'fa', label: 'فارسی' },
            { value: 'en', label: 'English' },
          ]}
        />
      </Card>
      <Card title={t('set.theme')} className="set-theme">
        <Segmented<Theme>
          value={theme}
          onChange={(v) => setPref('theme', v)}
          options={[
            { value: 'dark', label: t('set.theme.dark'), icon: <Moon size={15} /> },
            { value: 'light', label: t('set.theme.light'), icon: <Sun size={15} /> },
            { value: 'system', label: t('set.theme.system'), icon: <Monitor size={15} /> },
          ]}
        />
      </Card>
      <Card title={t('set.accent')} icon={<Palette size={17} />} className="set-accent">
        <div className="row wrap">
          {accentSwatches.map((c) => (
            <motion.button
              key={c}
              type="button"
              className={c === accent ? 'accent-swatch active' : 'accent-swatch'}
              data-color={c}
              aria-label={c}
              aria-pressed={c === accent}
              style={{ background: c }}
              whileTap={{ scale: 0.9 }}
              onClick={() => setPref('accent', c)}
            >
              {c === accent && <Check size={16} color="#fff" strokeWidth={3} />}
            </motion.button>
          ))}
        </div>
      </Card>
      <Card title={t('set.animations')} icon={<Sparkles size={17} />} className="set-effects">
        <div className="row">
          <span className="grow hint">{t('set.animationsHint')}</span>
          <span className="switch-wrap set-anim-toggle">
            <Switch on={animations} onChange={(v) => setPref('animations', v)} label={t('set.animations')} />
          </span>
        </div>
        <div className="divider" />
        <div className="row">
          <Type size={16} />
          <span className="grow small bold">{t('set.fontSize')}</span>
          <input
            type="range"
            className="font-scale"
            aria-label={t('set.fontSize')}
            aria-valuetext={fontPercent(fontScale)}
            min={FONT_MIN}
            max={FONT_MAX}
            step={FONT_STEP}
            value={fontScale}
            onChange={(e) => setPref('fontScale', fontScaleOf(e.target.value))}
          />
          <Badge kind="accent" className="font-percent">
            <span className="ltr">{fontPercent(fontScale)}</span>
          </Badge>
        </div>
      </Card>
    </div>
  );
}

function SecurityTab() {
  const t = useTranslate();
  const settings = useLoader(() => api.settingsAll(), []);
  const info = useLoader(() => api.appInfo(), []);
  const on = autoApproveOn(settings.data);

  const setAuto = async (next: boolean) => {
    if (next && !(await confirmDialog(t('set.sec.autoApproveHint'), { danger: true }))) return;
    try {
      await api.settingSet('ai_auto_approve_all', next ? 'true' : 'false');
      settings.reload();
    } catch (e) {
      toast.err(e);
    }
  };

  return (
    <div className="grid cols-2 set-security">
      <Card title={t('set.sec.autoApprove')} icon={<Bot size={17} />} className="set-auto-approve">
        <div className="row" style={{ marginBottom: 12 }}>
          <span className="grow bold small">{t('set.sec.autoApprove')}</span>
          <span className="switch-wrap auto-approve">
            <Switch on={on} onChange={setAuto} label={t('set.sec.autoApprove')} />
          </span>
        </div>
        <Callout kind={on ? 'err' : 'warn'}>{t('set.sec.autoApproveHint')}</Callout>
      </Card>
      <Card title={t('set.tab.security')} icon={<ShieldCheck size={17} />}>
        <div className="col" style={{ gap: 8 }}>
          <Callout kind="ok">{t('set.sec.secrets')}</Callout>
          <Callout kind="ok">{t('set.sec.backups')}</Callout>
          <Callout kind="ok">{t('set.sec.hostkeys')}</Callout>
        </div>
        <div className="divider" />
        <Field label={t('set.sec.dataDir')}>
          <div className="tiny mono ltr muted data-dir">
            <PathText path={info.data?.dataDir ?? ''} />
          </div>
        </Field>
      </Card>
    </div>
  );
}

function AboutTab() {
  const t = useTranslate();
  const info = useLoader(() => api.appInfo(), []);
  const d = info.data;
  return (
    <Card className="set-about">
      <div className="about col">
        <motion.img
          src="/logo.svg"
          alt=""
          className="about-logo"
          animate={{ rotate: [-4, 4, -4] }}
          transition={{ duration: 6, repeat: Infinity, ease: 'easeInOut' }}
        />
        <h2 className="about-title">TarnikHub</h2>
        <div className="muted">{t('app.tagline')}</div>
        <div className="row wrap" style={{ justifyContent: 'center' }}>
          <Badge kind="accent">
            <span className="ltr about-version">{d ? `v${d.version}` : 'v'}</span>
          </Badge>
          <Badge>
            <span className="ltr">{d ? `${d.os} / ${d.arch}` : ''}</span>
          </Badge>
          <Badge>
            <span className="ltr">{BUILT_WITH}</span>
          </Badge>
        </div>
        <p className="small muted about-text">{t('set.about.text')}</p>
      </div>
    </Card>
  );
}

export function SettingsPage({ params }: PageProps) {
  const t = useTranslate();
  // Chosen once when the page opens; a later navigation here keeps the current tab.
  const [tab, setTab] = useState<SettingsTab>(() => initialSettingsTab(params.initialTab ?? params.tab));
  const content = { general: <GeneralTab />, ai: <AiTab />, security: <SecurityTab />, about: <AboutTab /> }[tab];
  return (
    <div className="page settings-page" data-page-view="settings">
      <PageHeader icon={<SettingsIcon size={24} />} title={t('set.title')} subtitle={t('set.subtitle')} helpKey="settings" />
      <Tabs
        layoutId="settings-tabs"
        value={tab}
        onChange={(v) => setTab(v as SettingsTab)}
        tabs={[
          { id: 'general', label: t('set.tab.general'), icon: <Palette size={15} /> },
          { id: 'ai', label: t('set.tab.ai'), icon: <Bot size={15} /> },
          { id: 'security', label: t('set.tab.security'), icon: <ShieldCheck size={15} /> },
          { id: 'about', label: t('set.tab.about'), icon: <Info size={15} /> },
        ]}
      />
      <motion.div key={tab} data-tab={tab} initial={{ opacity: 0, y: 8 }} animate={{ opacity: 1, y: 0 }} transition={{ duration: 0.25 }}>
        {content}
      </motion.div>
    </div>
  );
}
