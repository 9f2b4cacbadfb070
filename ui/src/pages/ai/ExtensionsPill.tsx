import { Puzzle } from 'lucide-react';
import { useTranslate } from '../../i18n';
import type { ExtNames } from './model';

// How many rules, skills and plugins apply; the tooltip names them all.
export function ExtensionsPill({ ext, onClick }: { ext: ExtNames; onClick?: () => void }) {
  const t = useTranslate();
  const label = t('ai.ext.active', { r: ext.rules.length, s: ext.skills.length, p: ext.plugins.length });
  const names = [...ext.rules, ...ext.skills, ...ext.plugins].join(' · ');
  const body = (
    <>
      <Puzzle size={13} />
      <span>{label}</span>
    </>
  );
  return onClick ? (
    <button type="button" className="chat-ext" title={names} onClick={onClick}>
      {body}
    </button>
  ) : (
    <span className="chat-ext" title={names}>
      {body}
    </span>
  );
}
