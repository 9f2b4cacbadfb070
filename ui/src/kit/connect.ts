// Every connect of the page goes through here: a host key that is unknown or changed is shown to
// the user, and only an accepted key is trusted before connecting once more.
import { api, errorMessage, type ServerProbe } from '../api';
import { translateNow } from '../i18n';

export type ConfirmFn = (
  message: string,
  options: { title?: string; danger?: boolean },
) => Promise<boolean>;

// The fingerprint of a host-key error: the text between the first and the second "::" (to the
// end when there is no second), trimmed.
export function hostKeyFingerprint(text: string): string {
  const first = text.indexOf('::');
  if (first < 0) return '';
  const rest = text.slice(first + 2);
  const second = rest.indexOf('::');
  return (second < 0 ? rest : rest.slice(0, second)).trim();
}

export async function connectWithTrust(id: string, confirm: ConfirmFn): Promise<ServerProbe> {
  try {
    return await api.serverConnect(id);
  } catch (e) {
    const text = errorMessage(e);
    const mismatch = text.includes('HOSTKEY_MISMATCH::');
    if (!mismatch && !text.includes('HOSTKEY_UNKNOWN::')) throw e;
    const fingerprint = hostKeyFingerprint(text);
    const lead = translateNow(mismatch ? 'srv.hostkey.mismatch' : 'srv.hostkey.text');
    const message = `${lead}\n\n${translateNow('srv.hostkey.newKey')}:\n${fingerprint}`;
    const ok = await confirm(message, { title: translateNow('srv.hostkey.title'), danger: mismatch });
    if (!ok) throw new Error(translateNow('err.CANCELLED'));
    await api.serverTrust(id, fingerprint);
    return api.serverConnect(id);
  }
}
