import { beforeEach, describe, expect, test, vi } from 'vitest';

const projectAddFolder = vi.fn();
const projectsList = vi.fn();
const toast = { ok: vi.fn(), err: vi.fn(), info: vi.fn(), warn: vi.fn() };
vi.mock('../api', () => ({ api: { projectAddFolder: (p: string) => projectAddFolder(p), projectsList: () => projectsList() } }));
vi.mock('../kit/toast', () => ({ toast }));

const { addFolder } = await import('./addFolder');
const { useAppStore } = await import('../stores/appStore');

beforeEach(() => {
  vi.clearAllMocks();
  useAppStore.setState({ page: 'dashboard', params: {}, history: [] });
});

describe('adding a folder', () => {
  test('a new folder opens its project with a notification', async () => {
    projectAddFolder.mockResolvedValue({ id: 'p9' });
    await addFolder('/home/u/app');
    expect(toast.ok).toHaveBeenCalledTimes(1);
    expect(useAppStore.getState()).toMatchObject({ page: 'project', params: { id: 'p9' } });
  });

  test.each(['/home/u/App/', '/home/u/App\\', '/home/u/App'])('a registered folder given as %j opens silently', async (given) => {
    projectAddFolder.mockRejectedValue('ALREADY_EXISTS');
    projectsList.mockResolvedValue([{ id: 'p1', path: '/other' }, { id: 'p2', path: '/home/u/App/' }]);
    await addFolder(given);
    expect(toast.err).not.toHaveBeenCalled();
    expect(useAppStore.getState()).toMatchObject({ page: 'project', params: { id: 'p2' } });
  });

  test('another spelling of a registered folder opens the project the back end names', async () => {
    projectAddFolder.mockRejectedValue('ALREADY_EXISTS::/home/u/App');
    projectsList.mockResolvedValue([{ id: 'p1', path: '/other' }, { id: 'p2', path: '/home/u/App' }]);
    await addFolder('/home/u/link-to-app');
    expect(toast.err).not.toHaveBeenCalled();
    expect(useAppStore.getState()).toMatchObject({ page: 'project', params: { id: 'p2' } });
  });

  test('a folder differing only in the case of its letters is another folder', async () => {
    projectAddFolder.mockRejectedValue('ALREADY_EXISTS');
    projectsList.mockResolvedValue([{ id: 'p2', path: '/home/u/App' }]);
    await addFolder('/home/u/app');
    expect(toast.err).toHaveBeenCalledWith('ALREADY_EXISTS');
    expect(useAppStore.getState().page).toBe('dashboard');
  });

  test('an unknown failure is shown, even when the list cannot be read', async () => {
    projectAddFolder.mockRejectedValue('IO: NOT_A_FOLDER');
    projectsList.mockRejectedValue('DB: locked');
    await addFolder('/nope');
    expect(toast.err).toHaveBeenCalledWith('IO: NOT_A_FOLDER');
    expect(useAppStore.getState().page).toBe('dashboard');
  });
});
