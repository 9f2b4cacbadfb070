import { act, cleanup, render } from '@testing-library/react';
import { afterEach, beforeEach, expect, test } from 'vitest';
import type { Server } from '../../api';
import { setTransport } from '../../bridge';
import { useAppStore } from '../../stores/appStore';
import { fakeTransport } from '../../test/fakeTransport';
import { DockerTab } from './DockerTab';

const server = { id: 's1', name: 'web' } as Server;
const container = { ID: 'c1', Names: 'shop-db', Image: 'postgres:16', State: 'running', Status: 'Up 2 hours', Ports: '5432/tcp' };
const image = { ID: 'i1', Repository: 'postgres', Tag: '16', Size: '400MB', CreatedSince: '2 weeks ago' };

beforeEach(() => useAppStore.setState({ lang: 'en' }));
afterEach(() => {
  cleanup();
  setTransport(null);
});

async function shown(containers: unknown[], images: unknown[]) {
  const fake = fakeTransport((c) =>
    c.name === 'remote_services' ? { docker: containers, systemd: [], pm2: [] } : c.name === 'remote_docker_images' ? images : null,
  );
  setTransport(fake.t);
  await act(async () => {
    render(<DockerTab server={server} onLogs={() => {}} />);
  });
  const texts = (sel: string) => [...document.querySelectorAll(sel)].map((e) => e.textContent);
  return { headings: texts('h2'), tables: document.querySelectorAll('table').length, none: texts('.srv-none') };
}

test.each([
  // headings in order (the empty state's title is one), tables drawn, the "none" lines under a heading
  { name: 'nothing at all: the empty state alone', containers: [], images: [], headings: ['No containers or images on this server'], tables: 0, none: [] },
  { name: 'containers only', containers: [container], images: [], headings: ['Containers', 'Images'], tables: 1, none: ['No images'] },
  { name: 'images only', containers: [], images: [image], headings: ['Containers', 'Images'], tables: 1, none: ['No containers'] },
  { name: 'both', containers: [container], images: [image], headings: ['Containers', 'Images'], tables: 2, none: [] },
])('Docker tab, $name', async ({ containers, images, headings, tables, none }) => {
  const got = await shown(containers, images);
  expect(got.headings).toEqual(headings);
  expect(got.tables).toBe(tables);
  expect(got.none).toEqual(none);
});
