// The raw text of a failure: a text unchanged, the message of an object that has one, else the
// value's string form.
export function errorMessage(e: unknown): string {
  if (typeof e === 'string') return e;
  if (e !== null && typeof e === 'object' && 'message' in e) {
    return String((e as { message: unknown }).message);
  }
  return String(e);
}

// True when the back end has no command of this name (yet): asking again will not help.
export function isMissingCommand(e: unknown, name: string): boolean {
  return errorMessage(e) === `Command ${name} not found`;
}

// A save whose row was written but not all of its secrets: "SAVED_WITHOUT_SECRET::<id>::<why>". The
// record exists from then on, so the form must go on with its id.
const SAVED_WITHOUT_SECRET = 'SAVED_WITHOUT_SECRET::';

export function savedWithoutSecret(text: string): { id: string; cause: string } | null {
  const at = text.indexOf(SAVED_WITHOUT_SECRET);
  if (at < 0) return null;
  const rest = text.slice(at + SAVED_WITHOUT_SECRET.length);
  const sep = rest.indexOf('::');
  return sep < 0 ? { id: rest, cause: '' } : { id: rest.slice(0, sep), cause: rest.slice(sep + 2) };
}
