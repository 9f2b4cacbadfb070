import { useLayoutEffect } from 'react';
import { pageEntry } from '../pages/registry';
import { Placeholder } from '../pages/Placeholder';
import type { PageParams } from '../stores/appStore';

// Exactly one page in the content area, as the registry lists it; an unknown page id shows nothing.
export function PageView({ page, params }: { page: string; params: PageParams }) {
  // A page opens at its top: the content area outlives the pages shown in it, and would otherwise
  // keep the scroll of the page before (cut to the new one's height). Only a new page or record
  // counts: the shell renders this again with equal parameters whenever it redraws.
  const shown = `${page}:${params.id ?? ''}`;
  useLayoutEffect(() => {
    const content = document.querySelector<HTMLElement>('.app .content');
    if (content) content.scrollTop = 0;
  }, [shown]);
  const entry = pageEntry(page);
  if (!entry) return null;
  if ('view' in entry) {
    const View = entry.view;
    return <View params={params} />;
  }
  return <Placeholder id={entry.id} {...entry.placeholder} />;
}
