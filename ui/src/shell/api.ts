// The page's only road to the native side. The native shell injects a frozen
// `window.__QD__` at document start; everything here is a thin, typed layer
// over it so that pages never touch the global themselves.

export type UnlistenFn = () => void;

export interface ShellBridge {
  invoke(cmd: string, args?: Record<string, unknown>): Promise<unknown>;
  listen(event: string, handler: (payload: unknown) => void): Promise<UnlistenFn>;
}

declare global {
  interface Window {
    __QD__?: ShellBridge;
    /**
     * Set by the native side only while it delivers a batch of events: the
     * batch counts as taken once every promise handed to it has settled.
     */
    __QD_ack__?: (pending: PromiseLike<unknown>) => void;
  }
}

const isThenable = (v: unknown): v is PromiseLike<unknown> =>
  typeof v === "object" && v !== null && typeof (v as { then?: unknown }).then === "function";

const MISSING_BRIDGE = "The Drelvaunt shell is not available in this page.";

function bridge(): ShellBridge | undefined {
  return typeof window === "undefined" ? undefined : window.__QD__;
}

/** Calls a command; rejects with the command's plain message string. */
export function invoke<T = unknown>(cmd: string, args: Record<string, unknown> = {}): Promise<T> {
  const b = bridge();
  if (!b) return Promise.reject(MISSING_BRIDGE);
  return b.invoke(cmd, args) as Promise<T>;
}

/**
 * Listens to a push event; resolves with the function that stops listening.
 * A handler that returns a promise holds the native side's acknowledgement of
 * the event until it settles (how terminal output waits for the terminal).
 */
export function listen<T = unknown>(event: string, handler: (payload: T) => unknown): Promise<UnlistenFn> {
  const b = bridge();
  if (!b) return Promise.reject(MISSING_BRIDGE);
  return b.listen(event, (payload) => {
    const result = handler(payload as T);
    if (isThenable(result)) window.__QD_ack__?.(result);
  });
}

/** Address of a local file on the shell's local-file scheme. */
export function convertFileSrc(path: string): string {
  return "asset://localhost/" + encodeURIComponent(path);
}

export interface OpenDialogOptions {
  directory?: boolean;
  multiple?: boolean;
  title?: string;
  defaultPath?: string;
}

/** The dialog plugin's open operation: a path, a list of paths, or null when cancelled. */
export function open(options: OpenDialogOptions = {}): Promise<string | string[] | null> {
  return invoke<string | string[] | null>("plugin:dialog|open", { options });
}

export type MessageKind = "info" | "warning" | "error";

export interface ConfirmOptions {
  title?: string;
  kind?: MessageKind;
}

/**
 * Asks a yes/no question in a native message dialog. The page's own
 * `window.confirm` cannot be used for flow: the shell answers it without
 * blocking, so the action would run before the user has answered.
 */
export async function confirmAction(message: string, options: ConfirmOptions = {}): Promise<boolean> {
  const answer = await invoke<boolean>("plugin:dialog|message", {
    message,
    title: options.title ?? "Quelmaris Drelvaunt",
    kind: options.kind ?? "warning",
    buttons: "OkCancel",
  });
  return answer === true;
}

/**
 * Opens an http(s) address in the desktop's own browser through the shell's
 * opener, which checks the address again on the native side.
 */
export function openInBrowser(url: string): Promise<null> {
  return invoke<null>("plugin:shell|open", { path: url });
}
