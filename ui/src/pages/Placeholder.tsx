import { useTranslate, type TextKey } from '../i18n';
import { PageHeader } from '../kit';
import { navEntryFor } from './registry';

// A page whose content comes later: its icon, title and subtitle.
export function Placeholder({ id, title, subtitle }: { id: string; title: TextKey; subtitle?: TextKey }) {
  const t = useTranslate();
  const entry = navEntryFor(id);
  if (!entry) return null;
  const Icon = entry.nav.icon;
  return (
    <div className="page" data-page-view={id}>
      <PageHeader icon={<Icon size={24} />} title={t(title)} subtitle={subtitle ? t(subtitle) : undefined} />
    </div>
  );
}
