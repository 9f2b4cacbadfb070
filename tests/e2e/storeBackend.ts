// A back end with a plugin store to browse: its GitHub addresses lead to a git host on a loopback
// port, where the built-in marketplace's catalogue is published with the plugins given, the first
// of them installed. Its extensions folder is a fresh one of the run's.
import { rmSync } from 'node:fs';
import { expect } from 'vitest';
import { publishRepo, startGitHost, viaGitHost, type GitHost } from './gitHttpStandIn';
import { freshFolder, startBackend, traced, type Backend, type BackendOptions } from './harness';

export interface Offer {
  name: string;
  description: string;
  category: string;
  version: string;
}

export interface StoreBackend {
  backend: Backend;
  stop(): Promise<void>;
}

export async function startStoreBackend(offers: Offer[], options: Omit<BackendOptions, 'prepare'> = {}): Promise<StoreBackend> {
  const gitRoot = freshFolder('thb-e2e-githost-');
  const gitHost: GitHost = await traced('git host', () => startGitHost(gitRoot));
  const backend = await traced('back end', () =>
    startBackend({ ...options, prepare: viaGitHost(gitHost) }),
  );
  await traced('store', async () => {
    await backend.call('ext_root_set', { path: freshFolder('thb-e2e-extroot-'), moveFiles: false });
    const { markets } = await backend.call<{ markets: { url: string; name: string }[] }>('market_list', { refresh: false });
    const files: Record<string, string> = {
      '.claude-plugin/marketplace.json': JSON.stringify({ name: 'official', plugins: offers.map((o) => ({ ...o, source: `./plugins/${o.name}` })) }),
    };
    for (const o of offers) files[`plugins/${o.name}/.claude-plugin/plugin.json`] = JSON.stringify({ name: o.name, version: o.version });
    publishRepo(gitRoot, new URL(markets[0].url).pathname.slice(1), files);
    const listed = await backend.call<{ errors: string[] }>('market_list', { refresh: true });
    expect(listed.errors).toEqual([]);
    await backend.call('market_install', { marketplace: markets[0].name, name: offers[0].name });
  });
  return {
    backend,
    async stop() {
      await backend.stop();
      await gitHost.stop();
      rmSync(gitRoot, { recursive: true, force: true });
    },
  };
}
