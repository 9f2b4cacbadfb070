import { useState } from 'react';
import { motion } from 'motion/react';
import { BookOpen, CircleHelp, LifeBuoy, MessageCircle } from 'lucide-react';
import { useTranslate } from '../../i18n';
import { Card, PageHeader } from '../../kit';
import { useAppStore } from '../../stores/appStore';
import { helpFaq, helpGlossary, helpTopics, type HelpTopic } from './content';
import { GuideView } from './GuideView';
import { DEFAULT_TOPIC, guideOf } from './model';
import './help.css';

export function HelpPage() {
  const t = useTranslate();
  const lang = useAppStore((s) => s.lang);
  const [topic, setTopic] = useState<HelpTopic>(DEFAULT_TOPIC);
  const guide = guideOf(topic, lang);
  return (
    <div className="page help-page" data-page-view="help">
      <PageHeader icon={<LifeBuoy size={24} />} title={t('help.title')} subtitle={t('help.subtitle')} />
      <div className="help-grid">
        <Card className="flat help-topics">
          {helpTopics.map((id) => (
            <button
              key={id}
              type="button"
              data-topic={id}
              className={id === topic ? 'list-item help-topic active' : 'list-item help-topic'}
              onClick={() => setTopic(id)}
            >
              <BookOpen size={16} />
              <span>{guideOf(id, lang).title}</span>
            </button>
          ))}
        </Card>
        <Card title={guide.title} icon={<CircleHelp size={18} />} className="help-guide">
          <motion.div key={`${topic}-${lang}`} initial={{ opacity: 0, y: 8 }} animate={{ opacity: 1, y: 0 }} transition={{ duration: 0.25 }}>
            <GuideView guide={guide} />
          </motion.div>
        </Card>
      </div>
      <div className="grid cols-2" style={{ marginTop: 16 }}>
        <Card title={t('help.faq')} icon={<MessageCircle size={17} />} className="help-faq">
          {helpFaq[lang].map(([q, a]) => (
            <details key={q} className="faq-item">
              <summary className="bold">{q}</summary>
              <div className="small muted">{a}</div>
            </details>
          ))}
        </Card>
        <Card title={t('help.glossary')} icon={<BookOpen size={17} />} className="help-glossary">
          {helpGlossary[lang].map(([term, text]) => (
            <div key={term} className="gloss-row">
              <span className="badge accent gloss-term">{term}</span>
              <span className="small muted">{text}</span>
            </div>
          ))}
        </Card>
      </div>
    </div>
  );
}
