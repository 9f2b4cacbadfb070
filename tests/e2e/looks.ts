// The looks a view is checked in, and the accessibility checker's serious findings in one of them.
import { readFileSync } from 'node:fs';
import { createRequire } from 'node:module';
import { join } from 'node:path';
import type { Page } from 'playwright-core';

const AXE = readFileSync(createRequire(join(process.cwd(), 'package.json')).resolve('axe-core/axe.min.js'), 'utf8');

// Four looks in a large window, and one of each language and each theme in a small one.
export const SIX_LOOKS = [
  { lang: 'fa', theme: 'dark', width: 1366, height: 768 },
  { lang: 'fa', theme: 'light', width: 1366, height: 768 },
  { lang: 'en', theme: 'dark', width: 1366, height: 768 },
  { lang: 'en', theme: 'light', width: 1366, height: 768 },
  { lang: 'fa', theme: 'light', width: 800, height: 600 },
  { lang: 'en', theme: 'dark', width: 800, height: 600 },
] as const;

// Serious and critical findings of the accessibility checker inside `within`.
export async function axeFindings(page: Page, within: string): Promise<string[]> {
  if (!(await page.evaluate(() => 'axe' in window))) await page.evaluate(AXE);
  return page.evaluate(async (within) => {
    type Result = { violations: { id: string; impact: string; nodes: { target: string[]; failureSummary: string }[] }[] };
    const axe = (window as unknown as { axe: { run: (context: unknown, options: unknown) => Promise<Result> } }).axe;
    const { violations } = await axe.run({ include: [[within]] }, { resultTypes: ['violations'] });
    return violations
      .filter((v) => v.impact === 'serious' || v.impact === 'critical')
      .flatMap((v) => v.nodes.map((n) => `${v.id} ${n.target.join(' ')}: ${n.failureSummary.replace(/\s+/g, ' ').slice(0, 200)}`));
  }, within);
}
