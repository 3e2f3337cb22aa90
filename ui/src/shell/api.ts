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

/**
 * How long an answer sent for ahead of its call is good for: it serves the start of the page, and a
 * call that comes later than this asks afresh.
 */
export const EARLY_ANSWER_MS = 10_000;

interface EarlyAnswer {
  answer: Promise<unknown>;
  sentAt: number;
  // The shell it was asked of: another one (a test's next fake) has not answered it.
  from: ShellBridge;
}

// Calls sent before the code that makes them runs, by command and arguments: the first identical
// call takes the answer, once.
const earlyAnswers = new Map<string, EarlyAnswer>();
// The commands sent early, all reads. A call of any other command may change what they read, so it
// sends every answer not yet taken away: a call sees every change sent before it.
const earlyCommands = new Set<string>();

const callKey = (cmd: string, args: Record<string, unknown>) => `${cmd}\u0000${JSON.stringify(args)}`;

/**
 * Sends a read now whose answer the first identical `invoke` within EARLY_ANSWER_MS takes instead
 * of asking again: the start screen's reads leave as the page's script starts, and their answers
 * are in by the time the code that needs them has drawn the screen that asks. Only for commands
 * that change nothing, made before anything else could change what they read. A page without the
 * shell sends nothing.
 */
export function sendEarly(cmd: string, args: Record<string, unknown> = {}): void {
  const b = bridge();
  if (!b) return;
  const answer = b.invoke(cmd, args);
  // A failure is the taking call's to see; one that nobody takes must not be reported as unhandled.
  answer.catch(() => undefined);
  earlyAnswers.set(callKey(cmd, args), { answer, sentAt: Date.now(), from: b });
  earlyCommands.add(cmd);
}

function takeEarly(b: ShellBridge, cmd: string, args: Record<string, unknown>): Promise<unknown> | undefined {
  if (earlyAnswers.size === 0) return undefined;
  if (!earlyCommands.has(cmd)) {
    earlyAnswers.clear();
    return undefined;
  }
  const key = callKey(cmd, args);
  const early = earlyAnswers.get(key);
  if (!early) return undefined;
  earlyAnswers.delete(key);
  return early.from === b && Date.now() - early.sentAt <= EARLY_ANSWER_MS ? early.answer : undefined;
}

/** Calls a command; rejects with the command's plain message string. */
export function invoke<T = unknown>(cmd: string, args: Record<string, unknown> = {}): Promise<T> {
  const b = bridge();
  if (!b) return Promise.reject(MISSING_BRIDGE);
  const early = takeEarly(b, cmd, args);
  if (early) return early as Promise<T>;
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
