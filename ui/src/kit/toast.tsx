// The page's notifications. The notification area itself (sonner's Toaster) is placed by the
// shell; these only queue one notification each.
import { toast as sonner } from 'sonner';
import { describeError } from '../i18n/describeError';

export const toast = {
  ok: (text: string) => sonner.success(text),
  info: (text: string) => sonner.info(text),
  warn: (text: string) => sonner.warning(text),
  // Given a failure; shows the text `describeError` makes of it.
  err: (failure: unknown) => sonner.error(describeError(failure)),
  // A failure already put into words.
  errText: (text: string) => sonner.error(text),
};
