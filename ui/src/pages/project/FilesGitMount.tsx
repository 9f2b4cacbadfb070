// Stand-in for the project page while it is built elsewhere: shows the files and git tabs of one
// project so that they can be reached and tested. The project page replaces it.
import { useState } from 'react';
import { api } from '../../api';
import { Spinner, Tabs, useLoader } from '../../kit';
import type { PageProps } from '../registry';
import { FilesTab } from './files/FilesTab';
import { GitTab } from './git/GitTab';

export function FilesGitMount({ params }: PageProps) {
  const id = String(params.id ?? '');
  const [tab, setTab] = useState(String(params.tab ?? 'overview'));
  const detail = useLoader(() => api.projectGet(id), [id]);
  if (!detail.data) return detail.loading ? <Spinner /> : null;
  const project = detail.data.project;
  return (
    <div className="page" data-page-view="project">
      <h1 style={{ marginBottom: 12 }}>{project.name}</h1>
      <Tabs
        layoutId="project-tabs"
        value={tab}
        onChange={setTab}
        tabs={[
          { id: 'overview', label: 'overview' },
          { id: 'files', label: 'files' },
          { id: 'git', label: 'git' },
        ]}
      />
      {tab === 'files' && <FilesTab project={project} />}
      {tab === 'git' && <GitTab projectId={project.id} />}
    </div>
  );
}
