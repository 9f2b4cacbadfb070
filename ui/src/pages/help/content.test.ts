import { describe, expect, test } from 'vitest';
import { flowIcons, helpFaq, helpGlossary, helpGuides, helpTopics } from './content';
import { drawerEdge, stepNumber, topicFor } from './model';

describe('help content', () => {
  test('eleven guides per language, each Persian guide shaped like its English one', () => {
    expect(helpTopics).toHaveLength(11);
    for (const topic of helpTopics) {
      const { en, fa } = helpGuides[topic];
      const shape = (g: typeof en) => [g.flow.length, g.steps.length, g.tips.length];
      expect(shape(fa), topic).toEqual(shape(en));
      expect(fa.flow.map((n) => n.icon), topic).toEqual(en.flow.map((n) => n.icon));
      for (const n of en.flow) expect(flowIcons).toContain(n.icon);
      for (const g of [en, fa]) for (const text of [g.title, g.intro, ...g.tips, ...g.steps.flatMap((s) => [s.title, s.text])]) expect(text.trim()).not.toBe('');
    }
    expect(helpGuides.updates.en.tips).toEqual([]);
    expect(helpGuides.projects.fa.title).toBe('یافتن و مدیریت پروژه‌ها');
  });

  test('six questions and fifteen terms in both languages', () => {
    expect([helpFaq.en.length, helpFaq.fa.length]).toEqual([6, 6]);
    expect([helpGlossary.en.length, helpGlossary.fa.length]).toEqual([15, 15]);
  });

  test('texts name the Linux facilities, not the Windows ones', () => {
    const every = JSON.stringify([helpGuides, helpFaq, helpGlossary]);
    expect(every).not.toMatch(/Windows|Credential Manager/);
    expect(every).toContain('system keyring');
  });

  test.each([
    ['project', 'project'],
    ['extensions', 'extensions'],
    ['help', 'dashboard'],
    ['nowhere', 'dashboard'],
  ])('the drawer on page %j shows the %j guide', (page, topic) => {
    expect(topicFor(page)).toBe(topic);
  });

  test('steps are numbered in the language; the drawer sits at the end side', () => {
    expect([stepNumber(0, 'fa'), stepNumber(3, 'en')]).toEqual(['۱', '4']);
    expect([drawerEdge('fa'), drawerEdge('en')]).toEqual(['left', 'right']);
  });
});
