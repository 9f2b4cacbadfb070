import { useState } from 'react';
import { Play } from 'lucide-react';
import type { Project, ProjectTask } from '../../api';
import { useTranslate } from '../../i18n';
import { Button, Card, Field, JobConsole, useJob } from '../../kit';
import { commandDetail, groupTasks } from './model';
import { ExecBar, useExecMode } from './rules/ExecMode';

export function TasksTab({ project, tasks }: { project: Project; tasks: ProjectTask[] }) {
  const t = useTranslate();
  const job = useJob();
  const exec = useExecMode(project.id);
  const [custom, setCustom] = useState('');
  const groups = groupTasks(tasks);

  const runCommand = async (command: string, label?: string) => {
    if (job.running) return;
    if (!(await exec.guard('command', command, commandDetail(project.path, command)))) return;
    await job.run(command, project.id, label);
  };

  const canRunCustom = custom.trim() !== '' && !job.running;

  return (
    <div className="col" style={{ gap: 14 }}>
      <ExecBar project={project} mode={exec.mode} onMode={exec.setMode} scope="tasks" />
      {exec.modal}
      <div className="grid tasks-tab" style={{ gridTemplateColumns: 'minmax(0, 1fr) minmax(0, 1.4fr)' }}>
        <Card title={t('tasks.suggested')} className="tasks-suggested">
          <p className="small muted" style={{ marginBottom: 12 }}>
            {t('tasks.suggestedText')}
          </p>
          <div className="col" style={{ gap: 12 }}>
            {groups.map((g) => (
              <div key={g.group} className="task-group">
                <div className="tiny faint bold task-group-name">{g.group.toUpperCase()}</div>
                <div className="row wrap" style={{ gap: 6 }}>
                  {g.tasks.map((task) => (
                    <Button
                      key={`${task.label}-${task.command}`}
                      size="sm"
                      className="task-btn"
                      icon={<Play size={13} />}
                      title={task.command}
                      disabled={job.running}
                      onClick={() => runCommand(task.command, task.label)}
                    >
                      <bdi>{task.label}</bdi>
                    </Button>
                  ))}
                </div>
              </div>
            ))}
          </div>
          <div className="divider" />
          <Field label={t('tasks.custom')}>
            <div className="row">
              <input
                className="input mono ltr task-input"
                dir="ltr"
                value={custom}
                placeholder={t('tasks.placeholder')}
                onChange={(e) => setCustom(e.target.value)}
                onKeyDown={(e) => {
                  if (e.key === 'Enter' && canRunCustom) {
                    e.preventDefault();
                    runCommand(custom);
                  }
                }}
              />
              <Button variant="primary" className="task-run" icon={<Play size={15} />} disabled={!canRunCustom} onClick={() => runCommand(custom)}>
                {t('common.run')}
              </Button>
            </div>
          </Field>
        </Card>
        <Card className="tasks-console">
          <JobConsole job={job} height="calc(100vh - 500px)" />
        </Card>
      </div>
    </div>
  );
}
