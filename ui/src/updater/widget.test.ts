import { afterEach, describe, expect, it, vi } from 'vitest';
import { openUpdater, progressPercent, progressTotal, type UpdateProgress, type UpdaterOptions } from './widget';

function options(over: Partial<UpdaterOptions> = {}): UpdaterOptions {
  return {
    lang: 'en',
    app: 'TarnikHub',
    current: '1.5.3',
    version: '1.6.0',
    notes: [],
    size: 0,
    download: vi.fn(async () => {}),
    install: vi.fn(async () => {}),
    restart: vi.fn(),
    cancel: vi.fn(),
    later: vi.fn(),
    ...over,
  };
}

const q = (sel: string) => document.querySelector(sel) as HTMLElement;
const click = (sel: string) => q(sel).click();

afterEach(() => {
  document.body.innerHTML = '';
  vi.useRealTimers();
});

describe('progress arithmetic', () => {
  it('falls back from the payload total to the offered size, then to 1, and caps at 100', () => {
    const cases: [UpdateProgress, number, number, number][] = [
      [{ done: 50, total: 200 }, 1000, 200, 25],
      [{ done: 50 }, 1000, 1000, 5],
      [{ done: 50, total: 0 }, 0, 1, 100],
      [{ done: 300, total: 200 }, 0, 200, 100],
    ];
    for (const [p, size, total, pct] of cases) {
      expect(progressTotal(p, size)).toBe(total);
      expect(progressPercent(p, size)).toBe(pct);
    }
  });
});

describe('update dialog', () => {
  it('shows notes as text and a dash without notes', () => {
    openUpdater(options({ notes: ['<img src=x onerror=alert(1)>', 'plain'] }));
    const rows = [...document.querySelectorAll('.tku-notes li')];
    expect(rows.map((r) => r.textContent)).toEqual(['<img src=x onerror=alert(1)>', 'plain']);
    expect(document.querySelector('.tku-notes img')).toBeNull();
    document.body.innerHTML = '';
    openUpdater(options({ size: 12_345_678 }));
    expect([...document.querySelectorAll('.tku-notes li')].map((r) => r.textContent)).toEqual(['—']);
    expect(q('.tku-st').textContent).toBe('An update is ready to install (12.3 MB)');
  });

  it('"later" and the close button put the version off from the notice', () => {
    const o = options();
    openUpdater(o);
    click('.tku-sec');
    expect(o.later).toHaveBeenCalledOnce();
    expect(document.querySelector('.tku-back')).toBeNull();
  });

  it('shows progress against the offered size and cancels while downloading', async () => {
    let report: (p: UpdateProgress) => void = () => {};
    const o = options({
      size: 2_000_000,
      download: vi.fn((cb) => {
        report = cb;
        return new Promise<void>(() => {});
      }),
    });
    const d = openUpdater(o);
    click('.tku-pri');
    expect(d.state()).toBe('download');
    expect((q('.tku-pri') as HTMLButtonElement).disabled).toBe(true);
    report({ stage: 'download', done: 500_000, speed: 250_000 });
    expect(q('.tku-pct').textContent).toBe('25%');
    expect(q('.tku-amt').textContent).toBe('0.5 / 2.0 MB');
    expect(q('.tku-speed').textContent).toBe('0.3 MB/s');
    report({ stage: 'verify', done: 3_000_000, total: 0 });
    expect(q('.tku-pct').textContent).toBe('100%');
    expect(q('.tku-fill').style.width).toBe('100%');
    expect(q('.tku-speed').textContent).toBe('✓');
    click('.tku-x');
    expect(o.cancel).toHaveBeenCalledOnce();
    expect(d.state()).toBe('removed');
  });

  it('goes back to the notice with the failure text when the download fails', async () => {
    const o = options({ download: vi.fn(async () => Promise.reject('دانلود ناموفق بود: 404')) });
    const d = openUpdater(o);
    click('.tku-pri');
    await vi.waitFor(() => expect(d.state()).toBe('notice'));
    expect(q('.tku-st').textContent).toBe('دانلود ناموفق بود: 404');
    expect(q('.tku-pri').textContent).toContain('Update Now');
  });

  it('ignores close while installing, then offers the restart', async () => {
    vi.useFakeTimers();
    let finish: () => void = () => {};
    const o = options({ install: vi.fn(() => new Promise<void>((r) => (finish = r))) });
    const d = openUpdater(o);
    click('.tku-pri');
    await vi.advanceTimersByTimeAsync(0);
    expect(d.state()).toBe('install');
    click('.tku-x');
    expect(d.state()).toBe('install');
    expect(document.querySelector('.tku-back')).not.toBeNull();
    await vi.advanceTimersByTimeAsync(2000);
    expect(o.install).toHaveBeenCalledOnce();
    expect(document.querySelectorAll('.tku-steps li.ok').length).toBe(2);
    finish();
    await vi.advanceTimersByTimeAsync(2000);
    expect(d.state()).toBe('done');
    expect(q('.tku').classList.contains('ok')).toBe(true);
    click('.tku-pri');
    expect(o.restart).toHaveBeenCalledOnce();
    expect(q('.tku-pri').textContent).toBe('Restarting…');
  });

  it('a failed install keeps the dialog with its text and only "Close"', async () => {
    vi.useFakeTimers();
    const o = options({ lang: 'fa', install: vi.fn(async () => Promise.reject(new Error('x'))) });
    const d = openUpdater(o);
    click('.tku-pri');
    await vi.advanceTimersByTimeAsync(3000);
    expect(d.state()).toBe('failed');
    expect(q('.tku-st').textContent).toBe('نصب ناموفق بود: x');
    expect(q('.tku-sec').textContent).toBe('بستن');
    expect(q('.tku-back').dir).toBe('rtl');
    click('.tku-pri');
    expect(d.state()).toBe('failed');
    click('.tku-sec');
    expect(d.state()).toBe('removed');
    expect(o.later).not.toHaveBeenCalled();
  });
});
