import { cleanup, render } from '@testing-library/react';
import { afterEach, describe, expect, test } from 'vitest';
import { translate } from '../i18n';
import { PageView } from '../shell/PageView';
import { useAppStore } from '../stores/appStore';
import { navEntryFor, navItems, navSections, pages } from './registry';

afterEach(cleanup);

describe('page registry', () => {
  test('ten entries in four sections, in order; project and server count as their lists', () => {
    expect(navSections).toEqual(['workspace', 'remote', 'intelligence', 'system']);
    expect(navItems.map((n) => n.id)).toEqual(['dashboard', 'projects', 'servers', 'ai', 'extensions', 'tools', 'activity', 'updates', 'help', 'settings']);
    expect(navEntryFor('project')?.id).toBe('projects');
    expect(navEntryFor('server')?.id).toBe('servers');
    expect(navEntryFor('nowhere')).toBeUndefined();
  });

  test('ids are unique and every page has a sidebar entry to show as current', () => {
    expect(new Set(pages.map((p) => p.id)).size).toBe(pages.length);
    expect(pages.filter((p) => navEntryFor(p.id) === undefined).map((p) => p.id)).toEqual([]);
  });

  test('a page still to come shows its title under its own id; an unknown id shows nothing', () => {
    useAppStore.setState({ lang: 'en' });
    for (const p of pages) {
      if (!('placeholder' in p)) continue;
      const view = render(<PageView page={p.id} params={{}} />);
      expect(view.container.querySelector(`[data-page-view="${p.id}"] h1`)?.textContent).toBe(translate('en', p.placeholder.title));
      view.unmount();
    }
    expect(render(<PageView page="nowhere" params={{}} />).container.innerHTML).toBe('');
  });
});
