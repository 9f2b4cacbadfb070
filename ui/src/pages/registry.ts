// The page registry: every page of the main window, listed once. It drives the sidebar (order,
// sections, labels, icons), the crumb and the routing of the content area. A new page adds its
// folder `pages/<id>/` (a pure `model.ts` and a `Page.tsx`) and sets `view` on its entry here.
import type { ComponentType } from 'react';
import type { LucideIcon } from 'lucide-react';
import { Activity, Bot, CircleHelp, FolderKanban, LayoutDashboard, Puzzle, Rocket, Server, Settings, Wrench } from 'lucide-react';
import type { TextKey } from '../i18n';
import type { PageParams } from '../stores/appStore';
import { ActivityPage } from './activity/Page';
import { ChatPage } from './ai/Page';
import { DashboardPage } from './dashboard/Page';
import { ExtensionsPage } from './extensions/Page';
import { HelpPage } from './help/Page';
import { ProjectPage } from './project/Page';
import { ProjectsPage } from './projects/Page';
import { ServerPage } from './server/Page';
import { ServersPage } from './servers/Page';
import { SettingsPage } from './settings/Page';
import { UpdatesPage } from './updates/Page';
import { ToolsPage } from './tools/Page';

export type NavSection = 'workspace' | 'remote' | 'intelligence' | 'system';

export const navSections: NavSection[] = ['workspace', 'remote', 'intelligence', 'system'];

export interface NavEntry {
  label: TextKey;
  section: NavSection;
  color: string;
  icon: LucideIcon;
}

export interface PageProps {
  params: PageParams;
}

interface PageBase {
  id: string;
  // The sidebar entry, which also names the page in the crumb.
  nav?: NavEntry;
  // A page without a sidebar entry of its own (one project, one server) counts as this one.
  under?: string;
  // The content fills the area edge to edge.
  flush?: boolean;
}

// A page is either built (`view`) or still a titled placeholder.
export type PageEntry = PageBase & ({ view: ComponentType<PageProps> } | { placeholder: { title: TextKey; subtitle?: TextKey } });

export type NavItem = PageEntry & { nav: NavEntry };

export const pages: PageEntry[] = [
  {
    id: 'dashboard',
    nav: { label: 'nav.dashboard', section: 'workspace', color: '#7c6cff', icon: LayoutDashboard },
    view: DashboardPage,
  },
  {
    id: 'projects',
    nav: { label: 'nav.projects', section: 'workspace', color: '#3b82f6', icon: FolderKanban },
    view: ProjectsPage,
  },
  { id: 'project', under: 'projects', view: ProjectPage },
  {
    id: 'servers',
    nav: { label: 'nav.servers', section: 'remote', color: '#06b6d4', icon: Server },
    view: ServersPage,
  },
  { id: 'server', under: 'servers', view: ServerPage },
  {
    id: 'ai',
    nav: { label: 'nav.ai', section: 'intelligence', color: '#ec4899', icon: Bot },
    flush: true,
    view: ChatPage,
  },
  {
    id: 'extensions',
    nav: { label: 'nav.extensions', section: 'intelligence', color: '#8b5cf6', icon: Puzzle },
    view: ExtensionsPage,
  },
  {
    id: 'tools',
    nav: { label: 'nav.tools', section: 'intelligence', color: '#f59e0b', icon: Wrench },
    view: ToolsPage,
  },
  {
    id: 'activity',
    nav: { label: 'nav.activity', section: 'system', color: '#22c55e', icon: Activity },
    view: ActivityPage,
  },
  {
    id: 'updates',
    nav: { label: 'nav.updates', section: 'system', color: '#a855f7', icon: Rocket },
    view: UpdatesPage,
  },
  {
    id: 'help',
    nav: { label: 'nav.help', section: 'system', color: '#14b8a6', icon: CircleHelp },
    view: HelpPage,
  },
  {
    id: 'settings',
    nav: { label: 'nav.settings', section: 'system', color: '#64748b', icon: Settings },
    view: SettingsPage,
  },
];

// The sidebar's entries, in order.
export const navItems: NavItem[] = pages.filter((p): p is NavItem => p.nav !== undefined);

export function pageEntry(id: string): PageEntry | undefined {
  return pages.find((p) => p.id === id);
}

// The sidebar entry a page shows as current: its own, or that of the page it counts as.
export function navEntryFor(id: string): NavItem | undefined {
  const entry = pageEntry(id);
  const own = entry?.under ?? entry?.id;
  return navItems.find((n) => n.id === own);
}
