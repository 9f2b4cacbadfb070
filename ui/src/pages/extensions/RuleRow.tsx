import type { ReactNode } from 'react';
import { motion } from 'motion/react';
import { Pencil, Trash2 } from 'lucide-react';
import type { AiRule } from '../../api';
import { useTranslate } from '../../i18n';
import { Badge, Button, Switch, formatNumber } from '../../kit';

// One rule in a list: its title, badges and text, the enabled switch and, when given, edit and
// delete. The extensions page numbers its rules and adds scope and priority badges.
export function RuleRow({
  rule,
  index,
  card = false,
  badges,
  onToggle,
  onEdit,
  onDelete,
}: {
  rule: AiRule;
  index: number;
  card?: boolean;
  badges?: ReactNode;
  onToggle: (enabled: boolean) => void;
  onEdit?: () => void;
  onDelete?: () => void;
}) {
  const t = useTranslate();
  const title = rule.title || t('ext.rule.untitled');
  return (
    <motion.div
      className={['ext-rule', card && 'card', !rule.enabled && 'off'].filter(Boolean).join(' ')}
      data-rule={rule.id}
      initial={{ opacity: 0, y: 6 }}
      animate={{ opacity: 1, y: 0 }}
      transition={{ duration: 0.25, delay: index * 0.02 }}
    >
      {card && <div className="ext-rule-num">{formatNumber(index + 1)}</div>}
      <div className="grow" style={{ minWidth: 0 }}>
        <div className="row wrap" style={{ gap: 6 }}>
          <span className="bold ext-rule-title" dir="auto">
            {title}
          </span>
          {rule.builtin && <Badge kind="info">{t('rules.builtin')}</Badge>}
          {badges}
        </div>
        <div className="ext-rule-text small" dir="auto">
          {rule.content}
        </div>
      </div>
      <div className="row" style={{ gap: 4 }}>
        <Switch on={rule.enabled} label={title} onChange={onToggle} />
        {onEdit && <Button variant="ghost" iconOnly icon={<Pencil size={15} />} tip={t('common.edit')} className="rule-edit" onClick={onEdit} />}
        {onDelete && <Button variant="ghost" iconOnly icon={<Trash2 size={15} />} tip={t('common.delete')} className="rule-delete" onClick={onDelete} />}
      </div>
    </motion.div>
  );
}
