// How a failed command's error text becomes the message the user reads.
import { errorMessage } from '../api/errors';
import { isTextKey, translateNow } from './index';

// Cut by characters (code points), so a cut never splits a surrogate pair.
function firstChars(text: string, n: number): { head: string; cut: boolean } {
  const chars = Array.from(text);
  return chars.length <= n ? { head: text, cut: false } : { head: chars.slice(0, n).join(''), cut: true };
}

// Only the first run of four or more capitals and underscores counts as the error code; the
// back end's prefixes ("SSH: ", "IO: ", "DB: ") are too short to be one.
const CODE = /([A-Z_]{4,})(?:::([\s\S]*))?/;

// The credential store's failure for a keyring that is locked: the entry it holds cannot be removed,
// or an item cannot be created in its collection.
const LOCKED_STORE = /KEYRING: [^\n]*\blocked\b/i;

export const DETAIL_MAX = 300;
export const RAW_MAX = 600;

// A failure as the page words it: `text` in the page's language, and for a coded error its detail
// (what it concerns: a file, a name) apart, as the back end wrote it and not yet cut.
export function describeErrorParts(e: unknown): { text: string; detail: string | null } {
  const text = errorMessage(e);
  // A change refused by a locked keyring comes as the store's own English words; a read that meets
  // one comes coded (KEYRING_LOCKED). Both read in the page's language.
  if (LOCKED_STORE.test(text)) return { text: translateNow('err.keyringLockedChange'), detail: null };
  const m = CODE.exec(text);
  const key = m ? `err.${m[1]}` : '';
  if (m && isTextKey(key)) {
    const detail = m[2];
    return { text: translateNow(key), detail: detail !== undefined && detail !== '' ? detail : null };
  }
  const { head, cut } = firstChars(text, RAW_MAX);
  return { text: cut ? head + '…' : text, detail: null };
}

export function describeError(e: unknown): string {
  const { text, detail } = describeErrorParts(e);
  return detail === null ? text : text + ' — ' + firstChars(detail, DETAIL_MAX).head;
}
