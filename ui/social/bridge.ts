// The console's only road to the native side. The worker and the publisher are
// written against a browser extension's interface; this module offers exactly
// the members they use, each one carried by the `social_host` command, plus a
// `fetch` that goes through the device relay and a pump for DevTools events.

export type Json = null | boolean | number | string | Json[] | { [key: string]: Json };
export type Call = (command: string, args: Record<string, unknown>) => Promise<unknown>;

export interface ConsoleInfo {
  product: string;
  version: string;
  supported: boolean;
  adapterVersion: string;
  platform: string;
}

type Listener = (...args: unknown[]) => unknown;

export interface ListenerSet {
  addListener(fn: Listener): void;
  removeListener(fn: Listener): void;
  emit(...args: unknown[]): void;
  size(): number;
}

export function event(): ListenerSet {
  const listeners = new Set<Listener>();
  return {
    addListener: (fn) => void listeners.add(fn),
    removeListener: (fn) => void listeners.delete(fn),
    emit: (...args) => {
      for (const fn of [...listeners]) fn(...args);
    },
    size: () => listeners.size,
  };
}

export const RUNTIME_ID = "quelmaris-native-social";
export const WORLD_NAME = "quelmaris-packaged-social";
export const ALARM_PERIOD_MS = 30_000;
export const EVENT_PUMP_MS = 200;

const UNSUPPORTED_WORLD = "Unsupported page execution world.";
const PAGE_ACTION_FAILED = "The page action failed.";
const REQUEST_CANCELLED = "Ostrel request was cancelled.";

// Failures reach the worker as Error objects carrying the native side's
// sentence unchanged, which is what extension-style code reads.
function asError(reason: unknown): Error {
  if (reason instanceof Error) return reason;
  if (typeof reason === "string") return new Error(reason);
  if (reason && typeof reason === "object" && typeof (reason as { message?: unknown }).message === "string")
    return new Error((reason as { message: string }).message);
  return new Error(String(reason));
}

function isRecord(v: unknown): v is Record<string, unknown> {
  return typeof v === "object" && v !== null && !Array.isArray(v);
}

function decodeBase64(text: string): Uint8Array<ArrayBuffer> {
  const raw = atob(text);
  const bytes = new Uint8Array(raw.length);
  for (let i = 0; i < raw.length; i++) bytes[i] = raw.charCodeAt(i);
  return bytes;
}

/** The text `Runtime.callFunctionOn` evaluates: the function applied to its JSON arguments. */
export function functionDeclaration(func: (...args: never[]) => unknown, args: unknown[]): string {
  return "function(){return (" + func.toString() + ")(..." + JSON.stringify(args) + ");}";
}

export interface ExecuteScriptOptions {
  target: { tabId: number };
  func: (...args: never[]) => unknown;
  args?: unknown[];
  world?: string;
}

export interface FetchOptions {
  method?: string;
  body?: unknown;
  headers?: HeadersInit;
  signal?: AbortSignal | null;
  credentials?: string;
  redirect?: string;
}

export interface BridgeOptions {
  /** The page address `runtime.getURL` resolves against. */
  pageUrl: string;
}

export function createBridge(call: Call, options: BridgeOptions) {
  let info: ConsoleInfo | undefined;
  let enabled = false;
  let alarmTimer: ReturnType<typeof setInterval> | undefined;
  let pumpTimer: ReturnType<typeof setInterval> | undefined;
  const alarm = event();
  const debugEvent = event();
  const worlds = new Map<number, { loader: string; id: number }>();

  const host = async <T = unknown>(action: string, data: unknown = {}): Promise<T> => {
    try {
      return (await call("social_host", { action, data })) as T;
    } catch (reason) {
      throw asError(reason);
    }
  };

  const cdp = <T = unknown>(tabId: number, method: string, params: unknown = {}) =>
    host<T>("cdp", { tabId, method, params });

  const requireInfo = (): ConsoleInfo => {
    if (!info) throw new Error("The social console has not started.");
    return info;
  };

  async function storageGet(keys?: string | string[] | Record<string, unknown> | null) {
    const state = await host<Record<string, unknown>>("storage_get");
    if (keys === null || keys === undefined) return state;
    const defaults = isRecord(keys) ? keys : undefined;
    const names = typeof keys === "string" ? [keys] : Array.isArray(keys) ? keys : Object.keys(keys);
    const out: Record<string, unknown> = {};
    for (const name of names) {
      const value = isRecord(state) ? state[name] : undefined;
      out[name] = (value === null || value === undefined) && defaults ? defaults[name] : value;
    }
    return out;
  }

  async function executeScript({ target, func, args = [], world }: ExecuteScriptOptions) {
    if (world !== undefined && world !== "ISOLATED") throw new Error(UNSUPPORTED_WORLD);
    const tabId = target.tabId;
    const tree = await cdp<{ frameTree: { frame: { id: string; loaderId: string } } }>(tabId, "Page.getFrameTree");
    const frame = tree.frameTree.frame;
    let cached = worlds.get(tabId);
    if (!cached || cached.loader !== frame.loaderId) {
      const made = await cdp<{ executionContextId: number }>(tabId, "Page.createIsolatedWorld", {
        frameId: frame.id,
        worldName: WORLD_NAME,
        // The protocol's own spelling of the parameter.
        grantUniveralAccess: false,
      });
      cached = { loader: frame.loaderId, id: made.executionContextId };
      worlds.set(tabId, cached);
    }
    const answer = await cdp<{
      result?: { value?: unknown };
      exceptionDetails?: { text?: string; exception?: { description?: string } };
    }>(tabId, "Runtime.callFunctionOn", {
      executionContextId: cached.id,
      functionDeclaration: functionDeclaration(func, args),
      awaitPromise: true,
      returnByValue: true,
      userGesture: true,
    });
    if (answer.exceptionDetails) {
      const details = answer.exceptionDetails;
      throw new Error(details.exception?.description || details.text || PAGE_ACTION_FAILED);
    }
    return [{ frameId: 0, result: answer.result?.value }];
  }

  async function relayFetch(url: string | URL, init: FetchOptions = {}): Promise<Response> {
    if (init.signal?.aborted) throw new Error(REQUEST_CANCELLED);
    const claim = new Headers(init.headers ?? {}).get("X-Job-Token");
    const reply = await host<{ status: number; contentType: string; body: string }>("http", {
      url: String(url),
      method: init.method ?? "GET",
      body: init.body ?? null,
      claim: claim ?? null,
    });
    const bytes = decodeBase64(reply.body);
    // Statuses without a body cannot carry one in a Response.
    const empty = reply.status === 204 || reply.status === 205 || reply.status === 304;
    return new Response(empty ? null : bytes, {
      status: reply.status,
      headers: { "Content-Type": reply.contentType },
    });
  }

  async function pump() {
    if (debugEvent.size() === 0) return;
    let events: unknown;
    try {
      events = await host("events");
    } catch {
      return;
    }
    if (!Array.isArray(events)) return;
    for (const e of events) {
      if (!isRecord(e)) continue;
      debugEvent.emit({ tabId: e.tabId }, e.method, e.params);
    }
  }

  const chrome = {
    storage: {
      local: {
        get: storageGet,
        set: (values: Record<string, unknown>) => host<null>("storage_set", values),
        remove: (keys: string | string[]) => host<null>("storage_remove", Array.isArray(keys) ? keys : [keys]),
        setAccessLevel: async (_: unknown) => undefined,
      },
    },
    runtime: {
      id: RUNTIME_ID,
      getManifest: () => ({ version: requireInfo().adapterVersion }),
      getPlatformInfo: async () => {
        const platform = requireInfo().platform;
        return { os: platform === "windows" ? "win" : platform === "macos" ? "mac" : "linux" };
      },
      getURL: (path: string) => new URL(path, options.pageUrl).toString(),
      onInstalled: event(),
      onStartup: event(),
      onMessage: event(),
    },
    alarms: {
      create: (name: string, _options?: unknown) => {
        if (alarmTimer !== undefined) clearInterval(alarmTimer);
        alarmTimer = setInterval(() => alarm.emit({ name }), ALARM_PERIOD_MS);
      },
      onAlarm: alarm,
    },
    permissions: {
      contains: async (_: unknown) => requireInfo().supported,
    },
    tabs: {
      create: (data: Record<string, unknown>) => host("tabs_create", data),
      get: (tabId: number) => host("tabs_get", { tabId }),
      update: (tabId: number, data: Record<string, unknown>) => host("tabs_update", { ...data, tabId }),
      query: (_query?: unknown) => host("tabs_list"),
    },
    windows: {
      get: (tabId: number) => host("window_get", { tabId }),
      update: (tabId: number, data: Record<string, unknown>) => host("window_update", { ...data, tabId }),
    },
    scripting: { executeScript },
    debugger: {
      attach: ({ tabId }: { tabId: number }) => host<null>("debugger_attach", { tabId }),
      detach: async (_target?: unknown) => undefined,
      sendCommand: ({ tabId }: { tabId: number }, method: string, params?: unknown) => cdp(tabId, method, params ?? {}),
      onEvent: debugEvent,
    },
    downloads: {
      download: (data: Record<string, unknown>) => host<number>("download", data),
      search: (data: Record<string, unknown>) => host("download_search", data),
      removeFile: (id: number) => host<null>("download_remove", { id }),
    },
    action: {
      setBadgeText: async (_: unknown) => undefined,
      setBadgeBackgroundColor: async (_: unknown) => undefined,
    },
  };

  /**
   * The two reads everything else depends on. Resolves false, and starts
   * nothing, when either fails.
   */
  async function start(): Promise<boolean> {
    try {
      info = await host<ConsoleInfo>("info");
      const state = await host<Record<string, unknown>>("storage_get");
      enabled = isRecord(state) && state.scheduleEnabled === true;
    } catch {
      info = undefined;
      return false;
    }
    pumpTimer = setInterval(() => void pump(), EVENT_PUMP_MS);
    return true;
  }

  function stop() {
    if (alarmTimer !== undefined) clearInterval(alarmTimer);
    if (pumpTimer !== undefined) clearInterval(pumpTimer);
    alarmTimer = pumpTimer = undefined;
  }

  return {
    host,
    cdp,
    chrome,
    fetch: relayFetch,
    start,
    stop,
    get info() {
      return info;
    },
    get enabled() {
      return enabled;
    },
    set enabled(value: boolean) {
      enabled = value;
    },
  };
}

export type Bridge = ReturnType<typeof createBridge>;
