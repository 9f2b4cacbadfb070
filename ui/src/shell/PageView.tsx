import { useContext, useLayoutEffect, useMemo, type ReactNode } from 'react';
import { PresenceContext } from 'motion/react';
import { pageEntry } from '../pages/registry';
import { Placeholder } from '../pages/Placeholder';
import type { PageParams } from '../stores/appStore';

// The shell fades a page in and out as a whole, and only that fade holds a page that leaves. Inside
// it, animated elements see a page that stays: each of them would otherwise count toward the
// leaving page's exit, and one that mounts or unmounts while the page leaves (a list arriving) can
// leave that count unfinished, so the old page stays, faded out, and the chosen one never comes.
// Whether entering elements play their first animation still follows the shell.
function PageStays({ children }: { children: ReactNode }) {
  const outer = useContext(PresenceContext);
  const id = outer?.id;
  const initial = outer?.initial;
  const value = useMemo(() => (id === undefined ? null : { id: `${id}-page`, isPresent: true, initial, register: () => () => {} }), [id, initial]);
  return <PresenceContext.Provider value={value}>{children}</PresenceContext.Provider>;
}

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
  let shownPage: ReactNode;
  if ('view' in entry) {
    const View = entry.view;
    shownPage = <View params={params} />;
  } else {
    shownPage = <Placeholder id={entry.id} {...entry.placeholder} />;
  }
  return <PageStays>{shownPage}</PageStays>;
}
