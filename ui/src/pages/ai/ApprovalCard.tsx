import { useState } from 'react';
import { Rocket, TriangleAlert } from 'lucide-react';
import { useTranslate } from '../../i18n';
import { Badge, Button, Callout, DiffView, PathText } from '../../kit';
import type { Json } from '../../api';
import { asText, isRemote, type ApprovalRequest } from './model';

const list = (v: Json | undefined): string[] => (Array.isArray(v) ? v.map((x) => asText(x)) : []);

function DeployPreview({ req }: { req: ApprovalRequest }) {
  const t = useTranslate();
  const preview = req.preview ?? {};
  const planError = typeof preview.planError === 'string' ? preview.planError : '';
  const plan = preview.plan && typeof preview.plan === 'object' && !Array.isArray(preview.plan) ? preview.plan : null;
  const up = list(plan?.upload);
  const del = list(plan?.delete);
  return (
    <>
      {planError && <Callout kind="err">{planError}</Callout>}
      {plan && (
        <>
          <div className="row wrap small">
            <code>
              <PathText path={asText(plan.localRoot)} />
            </code>
            <span>→</span>
            <code>
              <PathText path={asText(plan.remoteRoot)} />
            </code>
          </div>
          <div className="small muted">{t('deploy.planResult', { up: up.length, del: del.length, same: Number(plan.unchanged ?? 0) })}</div>
          <div className="console approval-plan" style={{ maxHeight: 200 }}>
            {up.map((p) => (
              <div key={`u${p}`} className="ok-line">
                ↑ <PathText path={p} />
              </div>
            ))}
            {del.map((p) => (
              <div key={`d${p}`} className="err-line">
                ✕ <PathText path={p} />
              </div>
            ))}
          </div>
        </>
      )}
    </>
  );
}

// A change the assistant waits to be allowed: what it would do, and Deny or Approve.
export function ApprovalCard({ req, onAnswer }: { req: ApprovalRequest; onAnswer: (approved: boolean) => Promise<void> }) {
  const t = useTranslate();
  const [sending, setSending] = useState(false);
  const answer = async (approved: boolean) => {
    setSending(true);
    try {
      await onAnswer(approved);
    } finally {
      setSending(false);
    }
  };
  const args = req.args;
  const reason = typeof args.reason === 'string' ? args.reason : '';
  const deploy = !req.plugin && req.tool === 'deploy_project';
  const write = !req.plugin && req.tool === 'write_file';
  const path = asText(args.path);

  let title = t('ai.approval.title');
  let icon = <TriangleAlert size={16} />;
  let body;
  if (deploy) {
    title = t('ai.approval.deploy');
    icon = <Rocket size={16} />;
    body = <DeployPreview req={req} />;
  } else if (req.plugin) {
    body = (
      <>
        <div className="small">{t('ai.approval.plugin')}</div>
        <div className="row">
          <Badge kind="accent">
            <bdi dir="ltr">{req.plugin.name}</bdi>
          </Badge>
          <code className="ltr">{req.plugin.tool}</code>
        </div>
        <div className="small muted">{t('ai.approval.args')}</div>
        <pre className="console approval-args" style={{ maxHeight: 260 }}>
          {JSON.stringify(args, null, 2)}
        </pre>
      </>
    );
  } else {
    body = (
      <>
        <div className="small">{write ? t('ai.approval.write') : t('ai.approval.run')}</div>
        <div className="row approval-target">
          <Badge kind="info">{isRemote(args) ? t('common.remote') : t('common.local')}</Badge>
          {write ? (
            <code>
              <PathText path={path} />
            </code>
          ) : (
            <code dir="auto">{asText(args.command)}</code>
          )}
        </div>
        {write && <DiffView path={path} original={asText(req.preview?.old ?? '')} modified={asText(args.content ?? '')} height={340} />}
      </>
    );
  }
  return (
    <div className="approval-card" data-request={req.requestId}>
      <div className="approval-title">
        {icon}
        <span className="grow bold">{title}</span>
      </div>
      {reason && !req.plugin && (
        <div className="small approval-reason">
          {t('ai.approval.reason')}: <span dir="auto">{reason}</span>
        </div>
      )}
      {body}
      <div className="row approval-actions">
        <span className="grow" />
        <Button variant="danger" size="sm" disabled={sending} onClick={() => answer(false)} className="approval-deny">
          {t('ai.approval.deny')}
        </Button>
        <Button variant="primary" size="sm" disabled={sending} onClick={() => answer(true)} className="approval-approve">
          {deploy ? t('ai.approval.deployRun') : t('ai.approval.approve')}
        </Button>
      </div>
    </div>
  );
}
