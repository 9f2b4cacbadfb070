import { useState, type ReactNode } from 'react';
import { Activity, Check, ChevronDown, FilePen, FileSearch, GitCompare, ListTree, Plug, Rocket, ScrollText, Search, Sparkles, Terminal, Wrench, X } from 'lucide-react';
import { isTextKey, useTranslate } from '../../i18n';
import { Badge, PathText, Spinner, looksLikePath } from '../../kit';
import type { ChatStep } from '../../api';
import { asText, isRemote, stepDetail, stepDone } from './model';

const toolIcons: Record<string, ReactNode> = {
  list_files: <ListTree size={14} />,
  read_file: <FileSearch size={14} />,
  search_files: <Search size={14} />,
  write_file: <FilePen size={14} />,
  run_command: <Terminal size={14} />,
  read_logs: <ScrollText size={14} />,
  project_services: <Activity size={14} />,
  deploy_preview: <GitCompare size={14} />,
  deploy_project: <Rocket size={14} />,
  use_skill: <Sparkles size={14} />,
  read_skill_file: <FileSearch size={14} />,
};

// One tool call of the assistant: what it does, on what, and (opened) what it returned.
export function ToolStepRow({ step }: { step: ChatStep & { done?: boolean } }) {
  const t = useTranslate();
  const [open, setOpen] = useState(false);
  const done = stepDone(step);
  const denied = done && step.approved === false;
  const plugin = !!step.plugin;
  const status = !done ? <Spinner size={14} /> : denied ? <X size={14} className="step-denied" /> : <Check size={14} className="step-ok" />;
  const key = `ai.tool.${step.name}`;
  const label = plugin ? t('ai.tool.plugin') : isTextKey(key) ? t(key) : step.name;
  const args = step.args && typeof step.args === 'object' && !Array.isArray(step.args) ? step.args : {};
  const hasLocation = 'location' in args;
  const detail = stepDetail(step);
  return (
    <div className={['tool-step', open && 'open', !done && 'running', denied && 'denied'].filter(Boolean).join(' ')} data-step={step.id}>
      <button type="button" className="tool-step-head" aria-expanded={open} onClick={() => setOpen(!open)}>
        <span className="tool-step-status">{status}</span>
        <span className="tool-step-icon">{plugin ? <Plug size={14} /> : (toolIcons[step.name] ?? <Wrench size={14} />)}</span>
        <span className="tool-step-label">{label}</span>
        <bdi className="tool-step-detail mono" dir={looksLikePath(detail) ? 'ltr' : 'auto'} title={detail}>
          {looksLikePath(detail) ? <PathText path={detail} /> : detail}
        </bdi>
        {hasLocation && <Badge kind="info">{isRemote(args) ? t('common.remote') : t('common.local')}</Badge>}
        {denied && <Badge kind="err">{t('ai.tool.denied')}</Badge>}
        <ChevronDown size={14} className="tool-step-chev" />
      </button>
      {open && <pre className="console tool-step-output">{asText(step.output)}</pre>}
    </div>
  );
}
