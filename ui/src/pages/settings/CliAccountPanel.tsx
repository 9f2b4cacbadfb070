import { useCallback, useEffect, useRef, useState } from 'react';
import { Check, Download, LogIn, RefreshCw, X } from 'lucide-react';
import { api, type CliKind, type CliStatus } from '../../api';
import { useTranslate } from '../../i18n';
import { Badge, Button, Callout, Field, JobConsole, PathText, Segmented, Spinner, TextWithPath, confirmDialog, toast, useJob } from '../../kit';
import { optionsOf, permissionOf, type ProviderForm } from './aiModel';

// Whether the command-line tool is there, how to install it and sign in, and how far the
// assistant may go with it.
export function CliAccountPanel({ form, onChange }: { form: ProviderForm; onChange: (patch: Partial<ProviderForm>) => void }) {
  const t = useTranslate();
  const kind = form.kind as CliKind;
  const [status, setStatus] = useState<CliStatus | null>(null);
  const [checking, setChecking] = useState(false);
  const job = useJob();
  const pathRef = useRef(form.baseUrl);
  pathRef.current = form.baseUrl;
  const options = optionsOf(form.options);
  const configDir = typeof options.configDir === 'string' ? options.configDir : '';
  const permission = permissionOf(form.options);

  const check = useCallback(async () => {
    setChecking(true);
    try {
      setStatus(await api.aiCliStatus(kind, pathRef.current));
    } catch (e) {
      toast.err(e);
    } finally {
      setChecking(false);
    }
  }, [kind]);

  useEffect(() => {
    setStatus(null);
    check();
  }, [check]);

  // A finished, successful install is checked again at once.
  const ranOk = !job.running && job.code === 0;
  useEffect(() => {
    if (ranOk) check();
  }, [ranOk, check]);

  const install = async () => {
    if (!status) return;
    if (!(await confirmDialog(t('tools.installConfirm', { id: kind, cmd: status.install })))) return;
    job.run(status.install, null, `install ${kind}`);
  };

  const login = async () => {
    try {
      await api.aiCliLogin(kind, form.baseUrl, configDir);
      toast.info(t('cli.loginOpened'));
    } catch (e) {
      toast.err(e);
    }
  };

  const setPermission = async (p: string) => {
    if (p === permission) return;
    if (p === 'full' && !(await confirmDialog(t('cli.fullConfirm'), { danger: true }))) return;
    onChange({ options: { ...options, permission: p } });
  };

  return (
    <div className="cli-panel col">
      <Callout kind="info">{kind === 'claude-cli' ? t('cli.claudeText') : t('cli.geminiText')}</Callout>
      <div className="row cli-status">
        {checking ? (
          <Spinner />
        ) : status?.found ? (
          <>
            <Check size={16} className="step-ok" />
            <span className="bold small">{t('cli.found', { version: status.version || '?' })}</span>
          </>
        ) : status ? (
          <>
            <X size={16} className="step-denied" />
            <span className="bold small">{t('cli.notFound')}</span>
          </>
        ) : null}
        <span className="grow" />
        <Button size="sm" variant="ghost" iconOnly icon={<RefreshCw size={14} />} tip={t('common.refresh')} onClick={check} />
      </div>
      {status?.found && status.path && (
        <div className="tiny mono ltr muted cli-found-path">
          <PathText path={status.path} />
        </div>
      )}
      {status?.ignoredOverride && <div className="small warn-text"><TextWithPath path={status.ignoredOverride} text={(path) => t('cli.ignoredDesktop', { path })} /></div>}
      {status?.invalid && <div className="small err-text"><TextWithPath path={status.invalid} text={(path) => t('cli.invalid', { path })} /></div>}
      {status && !status.found && (
        <div className="row">
          <Button variant="primary" size="sm" icon={<Download size={14} />} disabled={job.running} onClick={install} className="cli-install">
            {t('tools.install')}
          </Button>
        </div>
      )}
      {(job.running || job.lines.length > 0) && <JobConsole job={job} height={160} />}
      {status?.found && (
        <div className="row">
          <Button variant="primary" size="sm" icon={<LogIn size={14} />} onClick={login} className="cli-login">
            {t('cli.login')}
          </Button>
          <Badge kind="ok">{t('cli.tokensSafe')}</Badge>
        </div>
      )}
      {kind === 'claude-cli' && (
        <Field label={t('cli.accountDir')} hint={t('cli.accountHint')}>
          <input
            className="input mono ltr cli-config-dir"
            placeholder={t('cli.accountPlaceholder')}
            value={configDir}
            onChange={(e) => onChange({ options: { ...options, configDir: e.target.value } })}
          />
        </Field>
      )}
      <Field label={t('cli.path')} hint={t('cli.pathHint')}>
        <input
          className="input mono ltr cli-path"
          placeholder={status?.path ?? ''}
          value={form.baseUrl}
          onChange={(e) => onChange({ baseUrl: e.target.value })}
          onBlur={check}
        />
      </Field>
      <Field label={t('cli.permission')} hint={t(`cli.perm.${permission}.hint` as 'cli.perm.read.hint')}>
        <Segmented
          value={permission}
          onChange={setPermission}
          options={[
            { value: 'read', label: t('cli.perm.read') },
            { value: 'edit', label: t('cli.perm.edit') },
            { value: 'full', label: t('cli.perm.full') },
          ]}
        />
      </Field>
    </div>
  );
}
