import { pageEntry } from '../pages/registry';
import { Placeholder } from '../pages/Placeholder';
import type { PageParams } from '../stores/appStore';

// Exactly one page in the content area, as the registry lists it; an unknown page id shows nothing.
export function PageView({ page, params }: { page: string; params: PageParams }) {
  const entry = pageEntry(page);
  if (!entry) return null;
  if ('view' in entry) {
    const View = entry.view;
    return <View params={params} />;
  }
  return <Placeholder id={entry.id} {...entry.placeholder} />;
}
