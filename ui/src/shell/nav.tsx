import type { LucideIcon } from 'lucide-react';
import { Activity, Bot, CircleHelp, FolderKanban, LayoutDashboard, Puzzle, Rocket, Server, Settings, Wrench } from 'lucide-react';

export type NavSection = 'workspace' | 'remote' | 'intelligence' | 'system';

export interface NavItem {
  page: string;
  key: string;
  section: NavSection;
  color: string;
  icon: LucideIcon;
}

export const navSections: NavSection[] = ['workspace', 'remote', 'intelligence', 'system'];

export const navItems: NavItem[] = [
  { page: 'dashboard', key: 'nav.dashboard', section: 'workspace', color: '#7c6cff', icon: LayoutDashboard },
  { page: 'projects', key: 'nav.projects', section: 'workspace', color: '#3b82f6', icon: FolderKanban },
  { page: 'servers', key: 'nav.servers', section: 'remote', color: '#06b6d4', icon: Server },
  { page: 'ai', key: 'nav.ai', section: 'intelligence', color: '#ec4899', icon: Bot },
  { page: 'extensions', key: 'nav.extensions', section: 'intelligence', color: '#8b5cf6', icon: Puzzle },
  { page: 'tools', key: 'nav.tools', section: 'intelligence', color: '#f59e0b', icon: Wrench },
  { page: 'activity', key: 'nav.activity', section: 'system', color: '#22c55e', icon: Activity },
  { page: 'updates', key: 'nav.updates', section: 'system', color: '#a855f7', icon: Rocket },
  { page: 'help', key: 'nav.help', section: 'system', color: '#14b8a6', icon: CircleHelp },
  { page: 'settings', key: 'nav.settings', section: 'system', color: '#64748b', icon: Settings },
];

// "project" and "server" have no entry of their own; they count as their list pages.
export function navEntryFor(page: string): NavItem | undefined {
  const p = page === 'project' ? 'projects' : page === 'server' ? 'servers' : page;
  return navItems.find((n) => n.page === p);
}
