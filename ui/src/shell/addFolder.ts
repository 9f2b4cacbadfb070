import { api } from '../api';
import { errorMessage } from '../api/errors';
import { translateNow } from '../i18n';
import { toast } from '../kit/toast';
import { useAppStore } from '../stores/appStore';

// Linux paths differ by the case of their letters: only trailing separators are ignored.
const norm = (p: string) => p.replace(/[\\/]+$/, '');

// The back end names the registered project's path when the folder came by another spelling (a
// link to it, "dir/../dir").
const KNOWN_AS = /^ALREADY_EXISTS::([\s\S]+)$/;

// Adds a folder handed over by the command line, a second launch or the tray. A folder that is
// already registered (whatever its trailing separators or spelling) opens that project silently.
export async function addFolder(path: string): Promise<void> {
  const { navigate } = useAppStore.getState();
  try {
    const project = await api.projectAddFolder(path);
    toast.ok(translateNow('proj.added', { n: 1 }));
    navigate('project', { id: project.id });
  } catch (failure) {
    let projects: { id: string; path: string }[] = [];
    try {
      projects = await api.projectsList();
    } catch {
      projects = [];
    }
    const want = norm(KNOWN_AS.exec(errorMessage(failure))?.[1] ?? path);
    const known = projects.find((p) => norm(p.path) === want);
    if (known) navigate('project', { id: known.id });
    else toast.err(failure);
  }
}
