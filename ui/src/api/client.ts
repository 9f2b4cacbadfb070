// What every subsystem's client module is built from: a command table whose entries carry their
// argument object and answer in the type only, and a sender bound to one table, so a method can
// name only a command of its own subsystem, with that command's arguments.
import { invoke } from '../bridge';

export type Json = null | boolean | number | string | Json[] | { [k: string]: Json };

export type NoArgs = Record<string, never>;

declare const types: unique symbol;

// One command: its argument object `A` and its answer `R`. The value itself is empty.
export interface Command<A, R> {
  readonly [types]?: { args: A; result: R };
}

export const command = <A extends object, R>(): Command<A, R> => ({});

export type CommandTable = Record<string, Command<object, unknown>>;

export type ArgsOf<C> = C extends Command<infer A, unknown> ? A : never;
export type ResultOf<C> = C extends Command<object, infer R> ? R : never;

// A table as the name → { args, result } map.
export type Signatures<M> = { [K in keyof M]: { args: ArgsOf<M[K]>; result: ResultOf<M[K]> } };

// The arguments of a call: optional when the command takes none.
export type CallArgs<A> = NoArgs extends A ? [args?: A] : [args: A];

type Args = Record<string, unknown>;

// Keys whose value is undefined are left out of the object; the back end treats a missing
// optional key as absent.
function clean(args: Args): Args {
  const out: Args = {};
  for (const [k, v] of Object.entries(args)) if (v !== undefined) out[k] = v;
  return out;
}

export function send<R>(name: string, args: Args = {}): Promise<R> {
  return invoke<R>(name, clean(args));
}

// The sender of one subsystem's commands.
export function sender<M extends CommandTable>(_table: M) {
  return <K extends keyof M & string>(name: K, ...args: CallArgs<ArgsOf<M[K]>>): Promise<ResultOf<M[K]>> =>
    send(name, (args[0] ?? {}) as Args);
}

export const orNull = <V>(v: V | null | undefined): V | null => (v === undefined ? null : v);
export const textOrNull = (v: string | null | undefined): string | null =>
  v === undefined || v === null || v === '' ? null : v;
