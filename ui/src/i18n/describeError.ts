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

export const DETAIL_MAX = 300;
export const RAW_MAX = 600;

export function describeError(e: unknown): string {
  const text = errorMessage(e);
  const m = CODE.exec(text);
  const key = m ? `err.${m[1]}` : '';
  if (m && isTextKey(key)) {
    let out = translateNow(key);
    const detail = m[2];
    if (detail !== undefined && detail !== '') out += ' — ' + firstChars(detail, DETAIL_MAX).head;
    return out;
  }
  const { head, cut } = firstChars(text, RAW_MAX);
  return cut ? head + '…' : text;
}
