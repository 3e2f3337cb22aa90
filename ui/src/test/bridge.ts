import { vi } from "vitest";
import type { ShellBridge } from "../shell/api";

export type CommandHandler = (args: Record<string, unknown>) => unknown;

/**
 * Installs a fake `window.__QD__`. Commands without a handler reject the way
 * the native side does for an unknown name; a handler that throws a string
 * rejects with that string, like a command failure.
 */
export function installBridge(handlers: Record<string, CommandHandler> = {}) {
  const listeners = new Map<string, Set<(payload: unknown) => void>>();
  const invoke = vi.fn(async (cmd: string, args: Record<string, unknown> = {}) => {
    const handler = handlers[cmd];
    if (!handler) throw `Command ${cmd} not found`;
    return handler(args);
  });
  const listen = vi.fn(async (event: string, handler: (payload: unknown) => void) => {
    const set = listeners.get(event) ?? new Set();
    set.add(handler);
    listeners.set(event, set);
    return () => set.delete(handler);
  });
  const bridge: ShellBridge = { invoke, listen };
  window.__QD__ = bridge;
  return {
    invoke,
    listen,
    handlers,
    emit(event: string, payload: unknown) {
      for (const h of listeners.get(event) ?? []) h(payload);
    },
    calls(cmd: string) {
      return invoke.mock.calls.filter(([name]) => name === cmd).map(([, args]) => args ?? {});
    },
  };
}
