// How a failed command's error text becomes the message the user reads.
import { hasKey, translateNow } from '../i18n';

// The raw text of a failure: a text unchanged, the message of an object that has one, else the
// value's string form.
export function errorMessage(e: unknown): string {
  if (typeof e === 'string') return e;
  if (e !== null && typeof e === 'object' && 'message' in e) {
    return String((e as { message: unknown }).message);
  }
  return String(e);
}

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
  if (m && hasKey(`err.${m[1]}`)) {
    let out = translateNow(`err.${m[1]}`);
    const detail = m[2];
    if (detail !== undefined && detail !== '') out += ' — ' + firstChars(detail, DETAIL_MAX).head;
    return out;
  }
  const { head, cut } = firstChars(text, RAW_MAX);
  return cut ? head + '…' : text;
}
