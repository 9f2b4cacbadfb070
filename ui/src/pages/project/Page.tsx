import { useState, type CSSProperties, type ReactNode } from 'react';
import { motion } from 'motion/react';
import { Bot, Code, Eye, FileCode, FolderOpen, GitBranch, Pin, Play, Rocket, ScanSearch, Server, ShieldCheck, Stethoscope, StickyNote, Terminal } from 'lucide-react';
import { api, type OpenWith } from '../../api';
import { dynamicKey, useTranslate, type TextKey } from '../../i18n';
import { useAppStore } from '../../stores/appStore';
import { Badge, Button, PageHeader, PathText, PlatformIcon, Spinner, StackChips, Tabs, platformColor, toast, useLoader } from '../../kit';
import type { PageProps } from '../registry';
import { initialTab, pinChip, projectTabs, type ProjectTab } from './model';
import { FilesTab } from './files/FilesTab';
import { GitTab } from './git/GitTab';
import { NotesTab } from './NotesTab';
import { RulesTab } from './rules/RulesTab';
import { OverviewTab } from './OverviewTab';
import { TasksTab } from './TasksTab';
import { DeployTab } from './link/DeployTab';
import { ServerTab } from './link/ServerTab';
import './project.css';

const tabMeta: Record<ProjectTab, { key: TextKey; icon: ReactNode }> = {
  overview: { key: 'pd.tab.overview', icon: <Eye size={15} /> },
  files: { key: 'pd.tab.files', icon: <FileCode size={15} /> },
  git: { key: 'pd.tab.git', icon: <GitBranch size={15} /> },
  tasks: { key: 'pd.tab.tasks', icon: <Play size={15} /> },
  server: { key: 'pd.tab.server', icon: <Server size={15} /> },
  deploy: { key: 'pd.tab.deploy', icon: <Rocket size={15} /> },
  rules: { key: 'pd.tab.rules', icon: <ShieldCheck size={15} /> },
  notes: { key: 'pd.tab.notes', icon: <StickyNote size={15} /> },
};

export function ProjectPage({ params }: PageProps) {
  const id = typeof params.id === 'string' ? params.id : '';
  // Another project creates the page anew, so its tab and state start over.
  return <ProjectView key={id} id={id} tabParam={params.tab} />;
}

function ProjectView({ id, tabParam }: { id: string; tabParam: unknown }) {
  const t = useTranslate();
  const openAi = useAppStore((s) => s.openAi);
  const detail = useLoader(() => api.projectGet(id), [id]);
  const servers = useLoader(() => api.serversList(), []);
  const [tab, setTab] = useState<ProjectTab>(() => initialTab(tabParam));
  const [scanning, setScanning] = useState(false);

  if (detail.data === null) {
    if (detail.loading)
      return (
        <div className="page center-spin" data-page-view="project">
          <Spinner size={28} />
        </div>
      );
    return <div className="page" data-page-view="project" />;
  }

  const { project, scan, tasks, exists } = detail.data;
  const color = project.color || platformColor(project.platform);
  const pin = pinChip(project, servers.data);

  const open = async (withApp: OpenWith) => {
    try {
      await api.projectOpen(project.id, withApp);
    } catch (e) {
      toast.err(e);
    }
  };

  const aiPrefill = (text: string) => ({ projectId: project.id, serverId: project.serverId, remoteRoot: project.remotePath, text });

  const scanNow = async () => {
    setScanning(true);
    try {
      await api.projectsScan([project.id]);
      toast.ok(t('proj.scanDone', { n: 1 }));
      detail.reload();
    } catch (e) {
      toast.err(e);
    } finally {
      setScanning(false);
    }
  };

  const content = (() => {
    switch (tab) {
      case 'overview':
        return <OverviewTab scan={scan} onScan={scanNow} scanning={scanning} />;
      case 'files':
        return <FilesTab project={project} />;
      case 'git':
        return <GitTab projectId={project.id} />;
      case 'tasks':
        return <TasksTab project={project} tasks={tasks} />;
      case 'rules':
        return <RulesTab project={project} />;
      case 'notes':
        return <NotesTab project={project} reload={detail.reload} />;
      case 'server':
        return <ServerTab project={project} servers={servers.data} reload={detail.reload} />;
      case 'deploy':
        return <DeployTab project={project} servers={servers.data} reload={detail.reload} />;
    }
  })();

  return (
    <div className="page project-page" data-page-view="project" data-project={project.id}>
      <PageHeader
        icon={<PlatformIcon platform={project.platform} size={24} />}
        title={<span dir="auto">{project.name}</span>}
        subtitle={
          <span className="ltr pd-path">
            <PathText path={project.path} />
          </span>
        }
        helpKey="project"
        actions={
          <>
            <Button icon={<FolderOpen size={16} />} className="pd-open-folder" onClick={() => open('explorer')}>
              {t('pd.openFolder')}
            </Button>
            <Button icon={<Code size={16} />} className="pd-open-code" onClick={() => open('code')}>
              VS Code
            </Button>
            <Button icon={<Terminal size={16} />} className="pd-open-terminal" onClick={() => open('terminal')}>
              {t('pd.openTerminal')}
            </Button>
            <Button icon={<Bot size={16} />} className="pd-ask-ai" onClick={() => openAi(aiPrefill(t('ai.analyzePrompt', { name: project.name })))}>
              {t('pd.askAi')}
            </Button>
            {pin && (
              <Button
                icon={<Stethoscope size={16} />}
                className="pd-diagnose"
                onClick={() => openAi(aiPrefill(t('link.diagnosePrompt', { name: project.name })))}
              >
                {t('link.diagnose')}
              </Button>
            )}
            <Button variant="primary" icon={<ScanSearch size={16} />} loading={scanning} className="pd-scan" onClick={scanNow}>
              {t('pd.scanNow')}
            </Button>
          </>
        }
      />

      <div className="row wrap pd-badges">
        <Badge className="pd-platform">
          <span className="pd-platform-name" style={{ '--pc': color } as CSSProperties}>{t(dynamicKey(`platform.${project.platform}`))}</span>
        </Badge>
        <StackChips stacks={Array.isArray(project.stacks) ? project.stacks : []} max={10} />
        {!exists && (
          <Badge kind="err" className="pd-missing">
            {t('proj.missing')}
          </Badge>
        )}
        {pin && (
          <button type="button" className="badge accent pin-chip" title={pin.text} onClick={() => setTab('server')}>
            <Pin size={12} />
            <bdi>{pin.server}</bdi>
            {pin.remotePath && (
              <>
                {' · '}
                <PathText path={pin.remotePath} />
              </>
            )}
          </button>
        )}
      </div>

      <Tabs
        layoutId="project-tabs"
        value={tab}
        onChange={(v) => setTab(v as ProjectTab)}
        tabs={projectTabs.map((id) => ({ id, label: t(tabMeta[id].key), icon: tabMeta[id].icon }))}
      />
      <motion.div key={tab} className="pd-tab" data-tab={tab} initial={{ opacity: 0, y: 8 }} animate={{ opacity: 1, y: 0 }} transition={{ duration: 0.25 }}>
        {content}
      </motion.div>
    </div>
  );
}
