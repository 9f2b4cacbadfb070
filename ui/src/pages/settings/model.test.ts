import { describe, expect, test } from 'vitest';
import { autoApproveOn, closeToTrayOn, fontPercent, fontScaleOf, initialSettingsTab } from './model';

describe('settings', () => {
  test.each([
    ['1.2000000000000002', 1.2, '120%'],
    ['0.85', 0.85, '85%'],
    ['1.25', 1.25, '125%'],
    ['2', 1.25, '125%'],
    ['0.5', 0.85, '85%'],
    ['x', 1, '100%'],
  ])('slider value %j is the factor %j shown as %j', (raw, scale, percent) => {
    expect(fontScaleOf(raw)).toBe(scale);
    expect(fontPercent(fontScaleOf(raw))).toBe(percent);
  });

  test.each([
    [{}, true, false],
    [{ close_to_tray: 'false', ai_auto_approve_all: 'true' }, false, true],
    [{ close_to_tray: 'no', ai_auto_approve_all: 'TRUE' }, true, false],
    [null, true, false],
  ])('settings %j: close to tray %j, auto-approve %j', (s, tray, auto) => {
    expect(closeToTrayOn(s)).toBe(tray);
    expect(autoApproveOn(s)).toBe(auto);
  });

  test.each([
    ['ai', 'ai'],
    ['about', 'about'],
    [undefined, 'general'],
    ['x', 'general'],
  ])('initial tab %j is %j', (param, tab) => {
    expect(initialSettingsTab(param)).toBe(tab);
  });
});
