import { useCallback, useEffect, useRef } from 'react';
import { AnimatePresence, motion } from 'motion/react';
import { Lightbulb, X } from 'lucide-react';
import { useTranslate } from '../../i18n';
import { Button, setHelpDrawerReady, useDialogFocus } from '../../kit';
import { useAppStore } from '../../stores/appStore';
import { GuideView } from './GuideView';
import { drawerEdge, guideOf, topicFor } from './model';
import './help.css';

// The guide of the page shown, over any page.
export function HelpDrawer() {
  const t = useTranslate();
  const open = useAppStore((s) => s.helpOpen);
  const page = useAppStore((s) => s.page);
  const lang = useAppStore((s) => s.lang);
  const setHelpOpen = useAppStore((s) => s.setHelpOpen);
  const navigate = useAppStore((s) => s.navigate);
  const guide = guideOf(topicFor(page), lang);
  const off = drawerEdge(lang) === 'left' ? '-100%' : '100%';
  const box = useRef<HTMLElement>(null);
  const close = useCallback(() => setHelpOpen(false), [setHelpOpen]);
  useDialogFocus(open, box, close);
  // The help buttons show only while a drawer is there to open.
  useEffect(() => {
    setHelpDrawerReady(true);
    return () => setHelpDrawerReady(false);
  }, []);
  return (
    <AnimatePresence>
      {open && (
        <motion.div key="drawer-backdrop" className="drawer-backdrop" initial={{ opacity: 0 }} animate={{ opacity: 1 }} exit={{ opacity: 0 }} onClick={() => setHelpOpen(false)} />
      )}
      {open && (
        <motion.aside
          key={`drawer-${lang}`}
          className="drawer"
          data-side={drawerEdge(lang)}
          data-topic={topicFor(page)}
          ref={box}
          role="dialog"
          aria-modal="true"
          aria-label={guide.title}
          tabIndex={-1}
          initial={{ x: off }}
          animate={{ x: 0 }}
          exit={{ x: off }}
          transition={{ type: 'spring', stiffness: 320, damping: 34 }}
        >
          <div className="drawer-head">
            <span className="drawer-bulb">
              <Lightbulb size={18} />
            </span>
            <span className="grow bold drawer-title">{guide.title}</span>
            <Button variant="ghost" iconOnly icon={<X size={18} />} tip={t('common.close')} className="drawer-close" onClick={() => setHelpOpen(false)} />
          </div>
          <div className="drawer-body" tabIndex={0}>
            <GuideView guide={guide} />
          </div>
          <div className="drawer-foot">
            <Button
              className="drawer-help"
              onClick={() => {
                setHelpOpen(false);
                navigate('help');
              }}
            >
              {t('nav.help')}
            </Button>
          </div>
        </motion.aside>
      )}
    </AnimatePresence>
  );
}
