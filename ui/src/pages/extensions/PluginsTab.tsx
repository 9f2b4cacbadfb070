import { useState, type CSSProperties } from 'react';
import { motion } from 'motion/react';
import { Download, FlaskConical, FolderOpen, Plug, Target, Trash2 } from 'lucide-react';
import { api, type ExtState, type PluginInfo, type PluginTestResult, type Project } from '../../api';
import { useTranslate } from '../../i18n';
import { Badge, Button, Callout, EmptyState, Modal, Switch, confirmDialog, toast } from '../../kit';
import { PLUGIN_COLOR } from './model';
import { InstallDialog } from './InstallDialog';
import { ScopeBadge, ScopeDialog, SourceBadge, type ScopeTarget } from './scope';
import { changeState, openItemFolder, removeItem } from './actions';

export function PluginsTab({ plugins, root, projects, reload }: { plugins: PluginInfo[]; root: string; projects: Project[]; reload: () => void }) {
  const t = useTranslate();
  const [installing, setInstalling] = useState(false);
  const [scopeOf, setScopeOf] = useState<ScopeTarget | null>(null);
  const [testing, setTesting] = useState<string | null>(null);
  const [tested, setTested] = useState<{ plugin: PluginInfo; result: PluginTestResult } | null>(null);

  const saveState = (plugin: PluginInfo, patch: Partial<ExtState>) => changeState('plugin', plugin, patch).then(reload);

  const trust = async (plugin: PluginInfo, on: boolean) => {
    if (on && !(await confirmDialog(t('ext.plugin.trustConfirm', { name: plugin.name }), { danger: true }))) return;
    await saveState(plugin, { autoApprove: on });
  };

  const test = async (plugin: PluginInfo) => {
    setTesting(plugin.id);
    try {
      setTested({ plugin, result: await api.extPluginTest(plugin.id) });
    } catch (e) {
      toast.err(e);
    } finally {
      setTesting(null);
    }
  };

  const remove = async (plugin: PluginInfo) => {
    if (await removeItem('plugin', plugin.id, t('ext.plugin.deleteConfirm', { name: plugin.name }))) reload();
  };

  const installButton = (
    <Button variant="primary" icon={<Download size={16} />} className="plugin-install" onClick={() => setInstalling(true)}>
      {t('ext.plugin.install')}
    </Button>
  );

  return (
    <div className="col ext-plugins" style={{ gap: 14 }}>
      <div className="row wrap" style={{ gap: 8 }}>
        {installButton}
        <Button variant="ghost" icon={<FolderOpen size={16} />} onClick={() => openItemFolder('plugin', null)}>
          {t('common.open')}
        </Button>
      </div>
      <Callout kind="warn">{t('ext.plugin.warn')}</Callout>
      {plugins.length === 0 ? (
        <EmptyState icon={<Plug size={40} />} title={t('ext.plugin.empty')} text={t('ext.plugin.emptyText')} action={installButton} />
      ) : (
        <div className="ext-grid">
          {plugins.map((plugin, i) => {
            const auto = plugin.state.autoApprove ?? false;
            return (
              <motion.div
                key={plugin.id}
                className={plugin.state.enabled ? 'card ext-card' : 'card ext-card off'}
                data-plugin={plugin.id}
                style={{ '--ext-color': PLUGIN_COLOR } as CSSProperties}
                initial={{ opacity: 0, y: 10 }}
                animate={{ opacity: 1, y: 0 }}
                transition={{ duration: 0.3, delay: i * 0.025 }}
              >
                <div className="ext-card-head">
                  <span className="ext-card-icon">
                    <Plug size={18} />
                  </span>
                  <div className="grow" style={{ minWidth: 0 }}>
                    <div className="row" style={{ gap: 6 }}>
                      <span className="bold cut" dir="auto" title={plugin.name}>
                        {plugin.name}
                      </span>
                      {plugin.version && <span className="tiny faint ltr">v{plugin.version}</span>}
                      <SourceBadge source={plugin.source} />
                    </div>
                    <div className="tiny faint cut">{plugin.author ? t('ext.plugin.by', { name: plugin.author }) : <span className="ltr">{plugin.id}</span>}</div>
                  </div>
                  <Switch on={plugin.state.enabled} label={plugin.name} onChange={(enabled) => saveState(plugin, { enabled })} />
                </div>
                {plugin.description && (
                  <div className="ext-card-desc small" dir="auto">
                    {plugin.description}
                  </div>
                )}
                <div className="row wrap" style={{ gap: 6 }}>
                  {plugin.tools.length > 0 && <Badge className="ext-chip">{t('ext.plugin.tools', { n: plugin.tools.length })}</Badge>}
                  {plugin.mcpServers.length > 0 && <Badge className="ext-chip">{t('ext.plugin.mcp', { n: plugin.mcpServers.length })}</Badge>}
                  {plugin.skills.length > 0 && <Badge className="ext-chip">{t('ext.plugin.skills', { n: plugin.skills.length })}</Badge>}
                  {plugin.hasInstructions && <Badge className="ext-chip">{t('ext.plugin.instructions')}</Badge>}
                  {plugin.unsupported.length > 0 && (
                    <span title={t('src.unsupported', { list: plugin.unsupported.join(', ') })}>
                      <Badge kind="warn" className="ext-chip">
                        {plugin.unsupported.join(', ')}
                      </Badge>
                    </span>
                  )}
                  <ScopeBadge scope={plugin.state.scope} projectIds={plugin.state.projectIds ?? []} projects={projects} />
                </div>
                {plugin.errors.length > 0 && (
                  <Callout kind="err">
                    <span className="plugin-errors">
                      {t('ext.plugin.errors')}: {plugin.errors.join(' · ')}
                    </span>
                  </Callout>
                )}
                <div className="ext-card-foot">
                  <Switch on={auto} label={t('ext.plugin.trust')} onChange={(on) => trust(plugin, on)} />
                  <span className={auto ? 'small warn-text plugin-trust' : 'small plugin-trust'}>{t('ext.plugin.trust')}</span>
                  <span className="grow" />
                  <Button variant="ghost" iconOnly icon={<FlaskConical size={15} />} tip={t('ext.plugin.test')} className="plugin-test" loading={testing === plugin.id} onClick={() => test(plugin)} />
                  <Button variant="ghost" iconOnly icon={<Target size={15} />} tip={t('ext.scope.title')} className="plugin-scope" onClick={() => setScopeOf({ kind: 'plugin', id: plugin.id, name: plugin.name, state: plugin.state })} />
                  <Button variant="ghost" iconOnly icon={<FolderOpen size={15} />} tip={t('common.open')} onClick={() => openItemFolder('plugin', plugin.id)} />
                  <Button variant="ghost" iconOnly icon={<Trash2 size={15} />} tip={t('common.delete')} className="plugin-delete" onClick={() => remove(plugin)} />
                </div>
              </motion.div>
            );
          })}
        </div>
      )}
      <InstallDialog kind="plugin" open={installing} root={root} onClose={() => setInstalling(false)} onInstalled={reload} />
      <ScopeDialog target={scopeOf} projects={projects} onClose={() => setScopeOf(null)} onSaved={reload} />
      <PluginTestDialog tested={tested} onClose={() => setTested(null)} />
    </div>
  );
}

function PluginTestDialog({ tested, onClose }: { tested: { plugin: PluginInfo; result: PluginTestResult } | null; onClose: () => void }) {
  const t = useTranslate();
  const result = tested?.result;
  return (
    <Modal open={tested !== null} size="wide" onClose={onClose} title={tested ? t('ext.plugin.testTitle', { name: tested.plugin.name }) : ''}>
      {result && (
        <div className="col plugin-test-result" style={{ gap: 10 }}>
          {result.errors.length > 0 && (
            <Callout kind="err">
              <div className="col mono ltr plugin-test-errors" dir="ltr">
                {result.errors.map((e, i) => (
                  <div key={i}>{e}</div>
                ))}
              </div>
            </Callout>
          )}
          <Callout kind={result.tools.length > 0 ? 'ok' : 'warn'}>{t('ext.plugin.testOk', { n: result.tools.length })}</Callout>
          {result.tools.length > 0 && (
            <table className="table plugin-test-tools">
              <tbody>
                {result.tools.map((tool) => (
                  <tr key={`${tool.source}/${tool.name}`}>
                    <td className="mono ltr bold">{tool.name}</td>
                    <td>
                      <Badge>{tool.source}</Badge>
                    </td>
                    <td className="small" dir="auto">
                      {tool.description}
                    </td>
                  </tr>
                ))}
              </tbody>
            </table>
          )}
        </div>
      )}
    </Modal>
  );
}
