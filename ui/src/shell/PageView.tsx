import { ActivityPage } from '../pages/ActivityPage';
import { DashboardPage } from '../pages/DashboardPage';
import { PlaceholderPage } from '../pages/PlaceholderPage';

export interface PageParams {
  id?: string;
  tab?: string;
  [k: string]: unknown;
}

// Exactly one page in the content area; an unknown page id shows nothing.
export function PageView({ page, params }: { page: string; params: PageParams }) {
  switch (page) {
    case 'dashboard':
      return <DashboardPage />;
    case 'activity':
      return <ActivityPage />;
    case 'projects':
    case 'project':
    case 'servers':
    case 'server':
    case 'ai':
    case 'extensions':
    case 'tools':
    case 'updates':
    case 'help':
    case 'settings':
      return <PlaceholderPage page={page} />;
    default:
      return null;
  }
}
