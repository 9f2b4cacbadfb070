// The command client: the union of every subsystem's client module. A subsystem's commands,
// records, methods and events live in its own module; this file only joins them. Commands that a
// single page invokes by name go through `call` with their typed name.
import { listen, type BridgeEvent, type UnlistenFn } from '../bridge';
import { send, type CallArgs, type Signatures } from './client';
import { aiApi, aiCommands, type AiEvents } from './ai';
import { appApi, appCommands, type AppEvents } from './app';
import { deployApi, deployCommands, type DeployEvents } from './deploy';
import { extApi, extCommands, type ExtEvents } from './ext';
import { projectsApi, projectsCommands, type ProjectsEvents } from './projects';
import { serversApi, serversCommands, type ServersEvents } from './servers';
import { toolsApi, toolsCommands, type ToolsEvents } from './tools';
import { updaterApi, updaterCommands, type UpdaterEvents } from './updater';

export type * from './app';
export type * from './projects';
export type * from './servers';
export type * from './deploy';
export type * from './ext';
export type * from './ai';
export type * from './tools';
export type * from './updater';
export type { Json } from './client';
export { errorMessage } from './errors';

// Every command of the back end, by name.
export const commands = {
  ...appCommands,
  ...projectsCommands,
  ...serversCommands,
  ...deployCommands,
  ...extCommands,
  ...aiCommands,
  ...toolsCommands,
  ...updaterCommands,
};

// Every command with its arguments and result.
export type Commands = Signatures<typeof commands>;
export type CommandName = keyof Commands;

// Typed invoke by name, for the commands a page calls directly.
export function call<K extends CommandName>(
  name: K,
  ...args: CallArgs<Commands[K]['args']>
): Promise<Commands[K]['result']> {
  return send(name, (args[0] ?? {}) as Record<string, unknown>);
}

export const api = {
  ...appApi,
  ...projectsApi,
  ...serversApi,
  ...deployApi,
  ...extApi,
  ...aiApi,
  ...toolsApi,
  ...updaterApi,
};

export type Api = typeof api;

// The events the back end raises, with their payloads.
export interface Events
  extends AppEvents,
    ProjectsEvents,
    ServersEvents,
    DeployEvents,
    ExtEvents,
    AiEvents,
    ToolsEvents,
    UpdaterEvents {}

export type EventName = keyof Events;

// Typed listen: resolves with the function that removes the handler.
export function onEvent<K extends EventName>(
  name: K,
  handler: (e: BridgeEvent<Events[K]>) => void,
): Promise<UnlistenFn> {
  return listen<Events[K]>(name, handler);
}
