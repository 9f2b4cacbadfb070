// What the tabs of the extensions page (and the project's rules tab) do alike.
import { api, type AiRule, type ExtKind, type ExtState } from '../../api';
import { confirmDialog, toast } from '../../kit';
import { withState } from './model';

export async function openItemFolder(kind: 'root' | 'skill' | 'plugin', id: string | null) {
  try {
    await api.extOpen(kind, id);
  } catch (e) {
    toast.err(e);
  }
}

// Removes a skill or plugin after a confirmation; answers whether it was removed.
export async function removeItem(kind: 'skill' | 'plugin', id: string, question: string): Promise<boolean> {
  if (!(await confirmDialog(question, { danger: true }))) return false;
  try {
    await api.extRemove(kind, id);
    return true;
  } catch (e) {
    toast.err(e);
    return false;
  }
}

// Saves a whole rule; the caller reloads. Failures are toasted and answered false.
export async function saveRule(rule: AiRule): Promise<boolean> {
  try {
    await api.extRuleSave(rule);
    return true;
  } catch (e) {
    toast.err(e);
    return false;
  }
}

export async function deleteRule(rule: AiRule, untitled: string, ask: (name: string) => string): Promise<boolean> {
  if (!(await confirmDialog(ask(rule.title || untitled), { danger: true }))) return false;
  try {
    await api.extRuleDelete(rule.id);
    return true;
  } catch (e) {
    toast.err(e);
    return false;
  }
}

// Stores a skill's or plugin's state with one change; failures are toasted.
export async function changeState(kind: ExtKind, item: { id: string; state: ExtState }, patch: Partial<ExtState>): Promise<void> {
  try {
    await api.extSetState(kind, item.id, withState(item.state, patch));
  } catch (e) {
    toast.err(e);
  }
}
