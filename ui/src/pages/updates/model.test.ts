import { describe, expect, it } from 'vitest';
import { checkOutcome, sectionIcon, sectionLabel, shouldOfferSilently } from './model';

describe('updates model', () => {
  it('the silent check skips only the version put off', () => {
    const info = { available: true, current: '1.5.3', version: '1.6.0' };
    expect(shouldOfferSilently(info, null)).toBe(true);
    expect(shouldOfferSilently(info, '1.6.0')).toBe(false);
    expect(shouldOfferSilently({ ...info, version: '1.6.1' }, '1.6.0')).toBe(true);
    expect(shouldOfferSilently({ ...info, available: false }, null)).toBe(false);
  });

  it('names the offered version, else the running one', () => {
    expect(checkOutcome({ available: true, current: '1.5.3', version: '1.6.0' })).toEqual({ key: 'upd.found', v: '1.6.0' });
    expect(checkOutcome({ available: false, current: '1.5.3', version: '1.5.3' })).toEqual({ key: 'upd.latest', v: '1.5.3' });
  });

  it('changelog sections: known titles translated, unknown ones as written', () => {
    const dict: Record<string, string> = { 'upd.section.Deprecated': 'Deprecated (text)', 'upd.section.Added': 'New features' };
    const has = (k: string) => Object.hasOwn(dict, k);
    const text = (k: string) => dict[k];
    expect(sectionLabel('Deprecated', has, text)).toBe('Deprecated (text)');
    expect(sectionLabel('Tweaked', has, text)).toBe('Tweaked');
    expect(sectionLabel('constructor', has, text)).toBe('constructor');
    expect(sectionIcon('Fixed').icon).toBe('bug');
    expect(sectionIcon('Tweaked').icon).toBe('sparkles');
    expect(sectionIcon('toString').icon).toBe('sparkles');
  });
});
