// The raw text of a failure: a text unchanged, the message of an object that has one, else the
// value's string form.
export function errorMessage(e: unknown): string {
  if (typeof e === 'string') return e;
  if (e !== null && typeof e === 'object' && 'message' in e) {
    return String((e as { message: unknown }).message);
  }
  return String(e);
}
