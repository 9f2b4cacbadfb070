// The servers page's rules apart from React: the form's values, what a save sends, and how a card
// shows a server.
import type { Server, ServerInput } from '../../api';

export const SERVER_KINDS = ['vps', 'dedicated', 'shared', 'cloud'] as const;

export const serverDefaults: ServerInput = {
  name: '',
  host: '',
  port: 22,
  username: 'root',
  authType: 'password',
  keyPath: '',
  useSudo: false,
  kind: 'vps',
  tags: [],
  color: '',
  notes: '',
  defaultPath: '/var/www',
  password: null,
  passphrase: null,
  sudoPassword: null,
};

// The form a dialog opens with: the stored server's fields with no secret typed yet (each kept as
// stored unless typed in), or the new-server defaults.
export function formFor(server: Server | null): ServerInput {
  if (!server) return { ...serverDefaults, tags: [] };
  return {
    id: server.id,
    name: server.name,
    host: server.host,
    port: server.port,
    username: server.username,
    authType: server.authType,
    keyPath: server.keyPath ?? '',
    useSudo: server.useSudo,
    kind: server.kind,
    tags: server.tags,
    color: server.color ?? '',
    notes: server.notes,
    defaultPath: server.defaultPath,
    password: null,
    passphrase: null,
    sudoPassword: null,
  };
}

// The port typed in the field: anything that is not a whole number from 1 up, 0 included, is 22.
export function portFrom(text: string): number {
  const n = Number.parseInt(text, 10);
  return Number.isFinite(n) && n > 0 ? n : 22;
}

// What a save sends: the name trimmed, or the trimmed host when no name was given.
export function saveInput(form: ServerInput): ServerInput {
  const name = form.name.trim();
  return { ...form, name: name === '' ? form.host.trim() : name };
}

export const CONNECTED_COLOR = '#22c55e';
export const IDLE_COLOR = '#06b6d4';

export const cardColor = (connected: boolean): string => (connected ? CONNECTED_COLOR : IDLE_COLOR);

// Administrative access is worth a warning on the card: sudo in use or a root login.
export const showsRoot = (s: Pick<Server, 'useSudo' | 'username'>): boolean => s.useSudo || s.username === 'root';

export const loginLine = (s: Pick<Server, 'username' | 'host' | 'port'>): string => `${s.username}@${s.host}:${s.port}`;
