import { useTranslate } from '../i18n';
import { PageHeader } from '../kit';
import { navEntryFor } from '../shell/nav';

// Title and subtitle keys of the pages whose content comes later.
const heads: Record<string, { title: string; subtitle?: string }> = {
  projects: { title: 'proj.title', subtitle: 'proj.subtitle' },
  project: { title: 'proj.title', subtitle: 'proj.subtitle' },
  servers: { title: 'srv.title', subtitle: 'srv.subtitle' },
  server: { title: 'srv.title', subtitle: 'srv.subtitle' },
  ai: { title: 'ai.title' },
  extensions: { title: 'ext.title', subtitle: 'ext.subtitle' },
  tools: { title: 'tools.title', subtitle: 'tools.subtitle' },
  updates: { title: 'upd.title', subtitle: 'upd.subtitle' },
  help: { title: 'help.title', subtitle: 'help.subtitle' },
  settings: { title: 'set.title', subtitle: 'set.subtitle' },
};

export function PlaceholderPage({ page }: { page: string }) {
  const t = useTranslate();
  const head = heads[page];
  const entry = navEntryFor(page);
  if (!head || !entry) return null;
  const Icon = entry.icon;
  return (
    <div className="page" data-page-view={page}>
      <PageHeader icon={<Icon size={24} />} title={t(head.title)} subtitle={head.subtitle ? t(head.subtitle) : undefined} />
    </div>
  );
}
