import type { ReactNode } from 'react';
import { motion } from 'motion/react';
import {
  ArrowLeft,
  ArrowRight,
  Bot,
  CircleCheck,
  Container,
  Database,
  FileText,
  Folder,
  GitBranch,
  KeyRound,
  Laptop,
  Lightbulb,
  List,
  Play,
  RefreshCw,
  ScanSearch,
  ScrollText,
  Search,
  Server,
  Settings,
  Shield,
  Terminal,
  Upload,
} from 'lucide-react';
import { useTranslate } from '../../i18n';
import { Callout } from '../../kit';
import { useAppStore } from '../../stores/appStore';
import type { FlowIcon, Guide } from './content';
import { stepNumber } from './model';

const icons: Record<FlowIcon, ReactNode> = {
  folder: <Folder size={24} />,
  search: <Search size={24} />,
  scan: <ScanSearch size={24} />,
  database: <Database size={24} />,
  server: <Server size={24} />,
  key: <KeyRound size={24} />,
  shield: <Shield size={24} />,
  upload: <Upload size={24} />,
  terminal: <Terminal size={24} />,
  bot: <Bot size={24} />,
  file: <FileText size={24} />,
  check: <CircleCheck size={24} />,
  git: <GitBranch size={24} />,
  settings: <Settings size={24} />,
  logs: <ScrollText size={24} />,
  play: <Play size={24} />,
  docker: <Container size={24} />,
  sync: <RefreshCw size={24} />,
  laptop: <Laptop size={24} />,
  list: <List size={24} />,
};

export function GuideView({ guide }: { guide: Guide }) {
  const t = useTranslate();
  const lang = useAppStore((s) => s.lang);
  const rtl = lang === 'fa';
  return (
    <div className="guide col">
      <p className="muted help-intro">{guide.intro}</p>
      {guide.flow.length > 0 && (
        <div className="help-visual">
          {guide.flow.map((node, i) => (
            <div key={i} className="flow-wrap">
              {i > 0 && <span className="flow-arrow">{rtl ? <ArrowLeft size={18} /> : <ArrowRight size={18} />}</span>}
              <motion.div className="flow-node" initial={{ opacity: 0, y: 10 }} animate={{ opacity: 1, y: 0 }} transition={{ delay: i * 0.08 }}>
                <span className="flow-icon">{icons[node.icon]}</span>
                <span className="flow-label">{node.label}</span>
              </motion.div>
            </div>
          ))}
        </div>
      )}
      <h4 className="help-heading">{t('help.steps')}</h4>
      <div className="col" style={{ gap: 10 }}>
        {guide.steps.map((s, i) => (
          <motion.div
            key={i}
            className="help-step"
            initial={{ opacity: 0, x: rtl ? 12 : -12 }}
            animate={{ opacity: 1, x: 0 }}
            transition={{ delay: i * 0.06 }}
          >
            <span className="hs-num">{stepNumber(i, lang)}</span>
            <div>
              <div className="bold">{s.title}</div>
              <div className="small muted">{s.text}</div>
            </div>
          </motion.div>
        ))}
      </div>
      {guide.tips.length > 0 && (
        <>
          <h4 className="help-heading help-tips-heading">{t('help.tips')}</h4>
          <div className="col" style={{ gap: 8 }}>
            {guide.tips.map((tip, i) => (
              <Callout key={i} icon={<Lightbulb size={18} />}>
                {tip}
              </Callout>
            ))}
          </div>
        </>
      )}
    </div>
  );
}
