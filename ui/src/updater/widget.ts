// The update dialog: plain document code with its own styles and texts, so it works whatever state the
// page's components are in and survives page changes. Opened through window.TarnikUpdater.open.

export interface UpdateProgress {
  stage?: string;
  done?: number;
  total?: number;
  speed?: number | null;
}

export interface UpdaterOptions {
  lang: string;
  app: string;
  logo?: string;
  current: string;
  version: string;
  notes: string[];
  size: number;
  download(onProgress: (p: UpdateProgress) => void): Promise<void>;
  install(): Promise<void>;
  restart(): Promise<void> | void;
  cancel(): void;
  later(): void;
}

export interface UpdaterHandle {
  close(): void;
}

export type DialogState = 'notice' | 'download' | 'install' | 'failed' | 'done' | 'removed';

type Texts = ReturnType<typeof textsFor>;

export function textsFor(lang: string, app: string) {
  if (lang === 'en')
    return {
      title: `${app} Updater`,
      heading: `New ${app} version`,
      ready: 'An update is ready to install',
      notes: 'What’s new',
      now: 'Update Now',
      later: 'Update Later',
      downloading: 'Downloading update…',
      verifying: 'Verifying package checksum…',
      cancel: 'Cancel',
      progress: 'Progress:',
      installing: 'Installing the new version…',
      steps: ['Verify package signature', 'Back up current version', 'Replace application files', 'Register new version'],
      done: 'Update installed successfully',
      doneSub: 'The application restarts to use the new version.',
      readyRun: 'Ready to run the new version',
      finish: 'Done & Restart',
      restarting: 'Restarting…',
      failed: 'Installation failed',
      close: 'Close',
      dl: 'Downloading',
      inst: 'Installing',
    };
  return {
    title: `به‌روزرسانی ${app}`,
    heading: `نسخه جدید ${app}`,
    ready: 'یک به‌روزرسانی آماده نصب است',
    notes: 'تغییرات این نسخه',
    now: 'به‌روزرسانی اکنون',
    later: 'به‌روزرسانی بعداً',
    downloading: 'در حال دانلود به‌روزرسانی…',
    verifying: 'بررسی امضای بسته…',
    cancel: 'لغو',
    progress: 'پیشرفت:',
    installing: 'در حال نصب نسخه جدید…',
    steps: ['تأیید امضای بسته', 'پشتیبان‌گیری از نسخه فعلی', 'جایگزینی فایل‌های برنامه', 'ثبت نسخه جدید'],
    done: 'به‌روزرسانی با موفقیت نصب شد',
    doneSub: 'برای استفاده از نسخه جدید، برنامه دوباره اجرا می‌شود.',
    readyRun: 'آماده اجرای نسخه جدید',
    finish: 'پایان و اجرای مجدد',
    restarting: 'در حال راه‌اندازی مجدد…',
    failed: 'نصب ناموفق بود',
    close: 'بستن',
    dl: 'در حال دانلود',
    inst: 'در حال نصب',
  };
}

// Decimal megabytes with one decimal.
export function mb(bytes: number): string {
  return (bytes / 1_000_000).toFixed(1);
}

// The total the progress is measured against: the payload's, else the offered size, else 1.
export function progressTotal(p: UpdateProgress, size: number): number {
  return p.total || size || 1;
}

export function progressPercent(p: UpdateProgress, size: number): number {
  return Math.min(100, ((p.done ?? 0) / progressTotal(p, size)) * 100);
}

export function failureText(e: unknown): string {
  if (typeof e === 'string') return e;
  if (e instanceof Error) return e.message;
  return String(e);
}

const CSS = `
.tku-back{position:fixed;inset:0;z-index:9999;background:rgba(0,0,0,.7);backdrop-filter:blur(8px);display:flex;align-items:center;justify-content:center;font-family:Vazirmatn,Inter,system-ui,sans-serif}
.tku{--a:var(--tk-accent,#6366f1);width:100%;max-width:480px;border-radius:14px;color:#e2e8f0;background:rgba(15,23,42,.94);border:1px solid rgba(255,255,255,.08);box-shadow:0 0 40px color-mix(in srgb,var(--a) 35%,transparent);overflow:hidden;animation:tku-in .35s ease-out}
.tku.ok{border-color:#10b981;box-shadow:0 0 40px rgba(16,185,129,.35)}
.tku-bar{height:36px;display:flex;align-items:center;gap:8px;padding:0 10px;font-size:11px;border-bottom:1px solid rgba(255,255,255,.06)}
.tku-bar img{width:16px;height:16px}
.tku-bar .tku-t{flex:1}
.tku-x{background:none;border:0;color:inherit;cursor:pointer;font-size:12px}
.tku-body{padding:20px;display:flex;flex-direction:column;gap:16px}
.tku-head{display:flex;gap:12px;align-items:center}
.tku-badge{width:40px;height:40px;border-radius:12px;display:flex;align-items:center;justify-content:center;background:color-mix(in srgb,var(--a) 20%,transparent);color:var(--a);font-size:18px}
.tku.ok .tku-badge{background:rgba(52,211,153,.15);color:#34d399}
.tku-h{font-size:14px;font-weight:700;color:#fff}
.tku-st{font-size:12px;display:flex;gap:6px;align-items:center}
.tku-pill{direction:ltr;font:11px ui-monospace,monospace;display:inline-flex;gap:6px;padding:3px 8px;border-radius:999px;background:rgba(255,255,255,.06);align-self:flex-start}
.tku-pill .tku-new{color:var(--a)}
.tku.ok .tku-pill .tku-new{color:#34d399}
.tku-panel{display:none}
.tku-panel.on{display:block}
.tku-lbl{font-size:12px;margin-bottom:6px;display:flex;justify-content:space-between}
.tku-notes{max-height:136px;overflow:auto;font-size:12px;margin:0;padding:0;list-style:none}
.tku-notes li::before{content:"•";color:var(--a);margin-inline-end:6px}
.tku-track{direction:ltr;height:13px;border-radius:999px;background:rgba(255,255,255,.08);overflow:hidden}
.tku-fill{height:100%;width:0;border-radius:999px;background:linear-gradient(90deg,var(--a),#22d3ee,var(--a));background-size:200% 100%;animation:tku-sh 1.8s linear infinite}
.tku-line{font-size:12px;margin-top:6px}
.tku-speed{color:#22d3ee}
.tku-steps{list-style:none;margin:0;padding:0;font-size:12px;display:flex;flex-direction:column;gap:8px}
.tku-steps li{color:#64748b;display:flex;gap:8px;align-items:center}
.tku-dot{width:10px;height:10px;border-radius:50%;border:2px solid currentColor;box-sizing:border-box}
.tku-steps li.run{color:#e2e8f0}
.tku-steps li.run .tku-dot{border-color:var(--a);border-top-color:transparent;animation:tku-spin .8s linear infinite}
.tku-steps li.ok{color:#a7f3d0}
.tku-steps li.ok .tku-dot{background:#10b981;border-color:#10b981}
.tku-steps li.bad{color:#fda4af}
.tku-steps li.bad .tku-dot{background:#f43f5e;border-color:#f43f5e}
.tku-check{display:flex;flex-direction:column;align-items:center;gap:6px;text-align:center;font-size:12px}
.tku-check svg{width:68px;height:68px}
.tku-check circle{stroke:#10b981;stroke-dasharray:190;stroke-dashoffset:190;animation:tku-draw .7s forwards}
.tku-check path{stroke:#34d399;stroke-dasharray:40;stroke-dashoffset:40;animation:tku-draw .35s .55s forwards}
.tku-foot{display:flex;justify-content:flex-end;gap:10px;padding:0 20px 20px}
.tku-sec{background:none;border:0;color:#94a3b8;cursor:pointer;font-size:12px}
.tku-pri{font-size:12px;font-weight:700;color:#fff;border:0;border-radius:8px;padding:8px 14px;cursor:pointer;background:color-mix(in srgb,var(--a) 85%,#000);display:inline-flex;gap:6px;align-items:center}
.tku-pri:hover{filter:brightness(1.15)}
.tku-pri:active{transform:scale(.96)}
.tku-pri:disabled{opacity:.5;cursor:default}
.tku.ok .tku-pri{background:#047857}
.tku-spin{display:inline-block;width:10px;height:10px;border-radius:50%;border:2px solid currentColor;border-top-color:transparent;animation:tku-spin .8s linear infinite}
@keyframes tku-in{from{opacity:0;transform:translateY(10px) scale(.98)}to{opacity:1;transform:none}}
@keyframes tku-sh{from{background-position:200% 0}to{background-position:0 0}}
@keyframes tku-spin{to{transform:rotate(360deg)}}
@keyframes tku-draw{to{stroke-dashoffset:0}}
`;

function el<K extends keyof HTMLElementTagNameMap>(tag: K, cls?: string, text?: string): HTMLElementTagNameMap[K] {
  const e = document.createElement(tag);
  if (cls) e.className = cls;
  if (text !== undefined) e.textContent = text;
  return e;
}

const sleep = (ms: number) => new Promise((r) => setTimeout(r, ms));

// Opens the dialog; every text from the outside goes in as a text node.
export function openUpdater(o: UpdaterOptions): UpdaterHandle & { state(): DialogState } {
  const t: Texts = textsFor(o.lang, o.app);
  if (!document.getElementById('tku-css')) {
    const style = el('style');
    style.id = 'tku-css';
    style.textContent = CSS;
    document.head.appendChild(style);
  }
  let state: DialogState = 'notice';

  const back = el('div', 'tku-back');
  back.dir = o.lang === 'en' ? 'ltr' : 'rtl';
  const dlg = el('div', 'tku');
  dlg.setAttribute('role', 'dialog');
  dlg.setAttribute('aria-modal', 'true');
  dlg.setAttribute('aria-labelledby', 'tku-title');
  dlg.tabIndex = -1;
  back.appendChild(dlg);

  const bar = el('div', 'tku-bar');
  if (o.logo) {
    const img = el('img');
    img.src = o.logo;
    img.alt = '';
    bar.appendChild(img);
  }
  const title = el('span', 'tku-t', t.title);
  title.id = 'tku-title';
  bar.appendChild(title);
  const x = el('button', 'tku-x', '✕');
  x.setAttribute('aria-label', t.close);
  bar.appendChild(x);
  dlg.appendChild(bar);

  const body = el('div', 'tku-body');
  const head = el('div', 'tku-head');
  const badge = el('div', 'tku-badge', '⇩');
  const headText = el('div');
  headText.appendChild(el('div', 'tku-h', t.heading));
  const status = el('div', 'tku-st');
  headText.appendChild(status);
  head.append(badge, headText);
  const pill = el('div', 'tku-pill');
  pill.append(el('span', '', `v${o.current}`), el('span', '', '→'), el('span', 'tku-new', `v${o.version}`));
  body.append(head, pill);

  const notice = el('div', 'tku-panel on');
  notice.appendChild(el('div', 'tku-lbl', t.notes));
  const list = el('ul', 'tku-notes');
  for (const n of o.notes.length ? o.notes : ['—']) list.appendChild(el('li', '', n));
  notice.appendChild(list);

  const download = el('div', 'tku-panel');
  const lbl = el('div', 'tku-lbl');
  const pct = el('span', 'tku-pct', '0%');
  lbl.append(el('span', '', t.progress), pct);
  const track = el('div', 'tku-track');
  const fill = el('div', 'tku-fill');
  track.appendChild(fill);
  const line = el('div', 'tku-line');
  const amount = el('span', 'tku-amt', '');
  const speed = el('span', 'tku-speed', '');
  line.append(amount, document.createTextNode(' | '), speed);
  download.append(lbl, track, line);

  const install = el('div', 'tku-panel');
  const steps = el('ul', 'tku-steps');
  const stepRows = t.steps.map((s) => {
    const li = el('li');
    li.append(el('span', 'tku-dot'), el('span', '', s));
    steps.appendChild(li);
    return li;
  });
  install.appendChild(steps);

  const done = el('div', 'tku-panel');
  const check = el('div', 'tku-check');
  check.innerHTML =
    '<svg viewBox="0 0 68 68" fill="none" stroke-width="4" stroke-linecap="round"><circle cx="34" cy="34" r="30"/><path d="M22 35l8 8 16-17"/></svg>';
  check.append(el('div', 'tku-h', t.done), el('div', '', t.doneSub));
  done.appendChild(check);
  body.append(notice, download, install, done);
  dlg.appendChild(body);

  const foot = el('div', 'tku-foot');
  const sec = el('button', 'tku-sec');
  const pri = el('button', 'tku-pri');
  foot.append(sec, pri);
  dlg.appendChild(foot);

  const show = (panel: HTMLElement) => {
    for (const p of [notice, download, install, done]) p.classList.toggle('on', p === panel);
  };
  const setStatus = (text: string, spinner = false) => {
    status.textContent = '';
    if (spinner) status.appendChild(el('span', 'tku-spin'));
    status.appendChild(document.createTextNode(text));
  };
  const setPrimary = (icon: string | null, text: string, disabled = false) => {
    pri.textContent = '';
    if (icon === 'spin') pri.appendChild(el('span', 'tku-spin'));
    else if (icon) pri.appendChild(el('span', '', icon));
    pri.appendChild(document.createTextNode(text));
    pri.disabled = disabled;
  };
  const toNotice = (statusText: string) => {
    state = 'notice';
    show(notice);
    setStatus(statusText);
    sec.hidden = false;
    sec.textContent = t.later;
    setPrimary('⇩', t.now);
  };
  toNotice(o.size > 0 ? `${t.ready} (${mb(o.size)} MB)` : t.ready);

  // Focus goes back to what had it before the dialog opened.
  const opener = document.activeElement instanceof HTMLElement ? document.activeElement : null;
  const remove = () => {
    state = 'removed';
    back.remove();
    document.removeEventListener('keydown', onKey, true);
    if (opener && opener.isConnected) opener.focus();
  };
  const dismiss = () => {
    if (state === 'install' || state === 'removed') return;
    if (state === 'download') o.cancel();
    else if (state === 'notice') o.later();
    remove();
  };
  x.addEventListener('click', dismiss);
  sec.addEventListener('click', () => {
    if (state === 'failed') remove();
    else dismiss();
  });

  const onProgress = (p: UpdateProgress) => {
    if (state !== 'download') return;
    const percent = progressPercent(p, o.size);
    fill.style.width = `${percent}%`;
    pct.textContent = `${Math.floor(percent)}%`;
    amount.textContent = `${mb(p.done ?? 0)} / ${mb(progressTotal(p, o.size))} MB`;
    const verifying = p.stage === 'verify';
    speed.textContent = verifying ? '✓' : `${mb(p.speed ?? 0)} MB/s`;
    if (verifying) setStatus(t.verifying, true);
  };

  const runInstall = async () => {
    state = 'install';
    show(install);
    sec.hidden = true;
    setPrimary(null, t.inst, true);
    setStatus(t.installing, true);
    for (let i = 0; i < stepRows.length; i++) {
      const row = stepRows[i];
      row.className = 'run';
      const work = i === 2 ? o.install() : Promise.resolve();
      const [outcome] = await Promise.all([
        work.then(
          () => null,
          (e: unknown) => failureText(e),
        ),
        sleep(520),
      ]);
      if (outcome !== null) {
        row.className = 'bad';
        state = 'failed';
        setStatus(`${t.failed}: ${outcome}`);
        sec.hidden = false;
        sec.textContent = t.close;
        return;
      }
      row.className = 'ok';
    }
    await sleep(250);
    if (state !== 'install') return;
    state = 'done';
    show(done);
    dlg.classList.add('ok');
    badge.textContent = '✓';
    setStatus(t.readyRun);
    setPrimary('⟳', t.finish);
  };

  pri.addEventListener('click', async () => {
    if (state === 'done') {
      setPrimary('spin', t.restarting, true);
      await o.restart();
      return;
    }
    if (state !== 'notice') return;
    state = 'download';
    show(download);
    fill.style.width = '0%';
    pct.textContent = '0%';
    amount.textContent = '';
    speed.textContent = '';
    setStatus(t.downloading, true);
    sec.textContent = t.cancel;
    setPrimary(null, t.dl, true);
    try {
      await o.download(onProgress);
    } catch (e) {
      if (state === 'download') toNotice(failureText(e));
      return;
    }
    if (state !== 'download') return;
    await runInstall();
  });

  // Escape closes it as the close button would; Tab stays on its buttons.
  function onKey(e: KeyboardEvent) {
    if (e.key === 'Escape') {
      e.preventDefault();
      e.stopPropagation();
      dismiss();
      return;
    }
    if (e.key !== 'Tab') return;
    const items = [x, sec, pri].filter((b) => !b.hidden && !b.disabled);
    if (items.length === 0) return;
    const at = items.indexOf(document.activeElement as HTMLButtonElement);
    e.preventDefault();
    const next = at < 0 ? 0 : (at + (e.shiftKey ? items.length - 1 : 1)) % items.length;
    items[next].focus();
  }
  document.addEventListener('keydown', onKey, true);

  document.body.appendChild(back);
  pri.focus();
  return { close: remove, state: () => state };
}

declare global {
  interface Window {
    TarnikUpdater?: { open(o: UpdaterOptions): UpdaterHandle };
  }
}

export function installUpdaterWidget() {
  window.TarnikUpdater = { open: openUpdater };
}
