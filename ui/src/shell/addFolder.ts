import { api } from '../api';
import { translateNow } from '../i18n';
import { toast } from '../kit/toast';
import { useAppStore } from '../stores/appStore';

const norm = (p: string) => p.replace(/[\\/]+$/, '').toLowerCase();

// Adds a folder handed over by the command line, a second launch or the tray. A folder that is
// already registered (whatever the case of its letters or its trailing separators) opens that
// project silently.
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
    const want = norm(path);
    const known = projects.find((p) => norm(p.path) === want);
    if (known) navigate('project', { id: known.id });
    else toast.err(failure);
  }
}
