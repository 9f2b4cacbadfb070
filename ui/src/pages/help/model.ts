// Which guide a page shows, and the numbering of steps: pure, without React.
import { toPersianDigits } from '../../i18n';
import type { Lang } from '../../stores/appStore';
import { helpGuides, helpTopics, type Guide, type HelpTopic } from './content';

export const DEFAULT_TOPIC: HelpTopic = 'projects';

// The guide of a page; a page without one of its own (the help page too) gets the dashboard's.
export function topicFor(page: string): HelpTopic {
  return (helpTopics as readonly string[]).includes(page) ? (page as HelpTopic) : 'dashboard';
}

export function guideOf(topic: HelpTopic, lang: Lang): Guide {
  return helpGuides[topic][lang] ?? helpGuides[topic].fa;
}

export function stepNumber(index: number, lang: Lang): string {
  const s = String(index + 1);
  return lang === 'fa' ? toPersianDigits(s) : s;
}

// The drawer slides in from the end side of the window: the left in Persian, the right in English.
export function drawerEdge(lang: Lang): 'left' | 'right' {
  return lang === 'fa' ? 'left' : 'right';
}
