// The campaign worker: pairs this app with the user's Ostrel account, keeps a
// heartbeat, takes drafts into the local inbox and applies the service's
// clean-up orders. Plans and scheduling live in the service; this side only
// executes what it is handed, and forgets its pairing the moment the service
// stops accepting it.
import type { Bridge } from "./bridge";
import { HOSTS, type Platform } from "./identity";

export const DEVICE_PATH = "/api/brisane/device/";
export const PAIR_PATH = "/api/brisane/pair";
export const PAIRING_PAGE = "/social-connections";
export const CLIENT = "drelvaunt";
export const REQUEST_TIMEOUT_MS = 15_000;
export const FOLLOW_UP_MS = 3_500;
export const INBOX_LIMIT = 100;
export const STATUS_TEXT_LIMIT = 300;

export const PLATFORMS: readonly Platform[] = ["tiktok", "instagram", "facebook", "twitter", "youtube"];
// The order the poll body lists what this device can publish to.
const ADVERTISED: readonly Platform[] = ["instagram", "facebook", "twitter", "tiktok", "youtube"];

export const MESSAGES = {
  notPaired: "Open Ostrel and pair this browser first.",
  expired: "Pairing expired or disconnected. Open Ostrel to pair again.",
  unavailable: "Ostrel is temporarily unavailable.",
  wrongPage: "Sign in to Ostrel. On Social connections, open this extension and click Pair this browser again.",
  alreadyPaired: "This browser is already paired. Disconnect it in Ostrel before changing accounts.",
  pairingFailed: "Pairing failed.",
  paired: "Browser paired. Open a social account in a normal tab, then choose Connect this account here.",
  noPairingWindow: "Open Ostrel here and sign in on Social connections first.",
  invalidDraft: "Invalid draft.",
  invalidCleanup: "Invalid draft cleanup.",
  invalidSelection: "Invalid draft selection.",
  scheduleOn:
    "Approved schedule enabled. You may close this console. Keep Drelvaunt and your computer running; the setting resumes when Drelvaunt restarts.",
  scheduleOff: "New jobs paused. An active submission will finish reconciliation.",
} as const;

export interface Draft {
  id: string;
  platform: Platform;
  content: string;
  received_at: number;
  [key: string]: unknown;
}

export interface CleanupOrder {
  id: string;
  inbox_ids: string[];
  publication_ids: string[];
}

export interface TabInfo {
  id: number;
  url?: string;
  [key: string]: unknown;
}

/** The publication run's side of a poll; the worker only sequences it. */
export interface PublicationRunner {
  /** Advances the publication under way by one step; true when more work remains. */
  runPublication(): Promise<boolean>;
  startPublication(job: unknown): Promise<void>;
}

export interface WorkerOptions {
  bridge: Bridge;
  /** The Ostrel service origin. */
  base: string;
  runner?: PublicationRunner;
  now?: () => number;
}

function isRecord(v: unknown): v is Record<string, unknown> {
  return typeof v === "object" && v !== null && !Array.isArray(v);
}

function messageOf(reason: unknown): string {
  if (reason instanceof Error) return reason.message;
  if (typeof reason === "string") return reason;
  return String(reason);
}

function isIdList(v: unknown): v is string[] {
  return Array.isArray(v) && v.length <= 100 && v.every((x) => typeof x === "string" && x.length <= 100);
}

/** Throws unless the poll answer's draft is one the inbox may hold. */
export function checkDraft(job: unknown): asserts job is { id: string; platform: Platform; content: string } {
  if (
    !isRecord(job) ||
    typeof job.id !== "string" ||
    typeof job.platform !== "string" ||
    !PLATFORMS.includes(job.platform as Platform) ||
    typeof job.content !== "string" ||
    job.content.length > 5000
  )
    throw new Error(MESSAGES.invalidDraft);
}

/** Newest first, one entry per id, at most a hundred. */
export function withDraft(inbox: Draft[], draft: Draft): Draft[] {
  if (inbox.some((d) => d.id === draft.id)) return inbox.slice(0, INBOX_LIMIT);
  return [draft, ...inbox].slice(0, INBOX_LIMIT);
}

function eligibleForCleanup(entry: Record<string, unknown>): boolean {
  const payload = isRecord(entry.payload) ? entry.payload : {};
  return (
    payload.preview_only === true &&
    (entry.status === "needs_attention" || entry.status === "failed" || entry.status === "cancelled") &&
    (entry.post_url === undefined || entry.post_url === null)
  );
}

// Runs in the pairing page's isolated world: nothing outside the body is
// reachable there. The page's own session authorises the call, so it must be
// the very page the worker checked, and the CSRF token must come from it.
export async function pairFromPage(client: string, origin: string, path: string): Promise<unknown> {
  if (location.origin !== origin || location.pathname !== path) throw new Error("Wrong pairing page.");
  const meta = document.querySelector('meta[name="brisane-csrf"]');
  const token = meta ? meta.getAttribute("content") : null;
  if (!token) return { error: "Sign in to Ostrel first." };
  const response = await fetch(location.origin + "/api/brisane/pair", {
    method: "POST",
    headers: { "Content-Type": "application/json", "X-CSRF-Token": token },
    body: JSON.stringify({ client }),
    credentials: "same-origin",
    redirect: "error",
  });
  return response.json();
}

export function createWorker({ bridge, base, runner, now = Date.now }: WorkerOptions) {
  const { chrome } = bridge;
  const origin = new URL(base).origin;
  const pairingPage = origin + PAIRING_PAGE;
  let polling = false;
  let heartbeatListener: ((a: unknown) => unknown) | undefined;

  const read = async <T>(key: string): Promise<T | undefined> => {
    const got = (await chrome.storage.local.get(key)) as Record<string, unknown>;
    const value = got[key];
    return value === null ? undefined : (value as T | undefined);
  };

  const followUp = () => {
    setTimeout(() => void poll(), FOLLOW_UP_MS);
  };

  async function api(path: string, data?: unknown): Promise<any> {
    if (!isRecord(await read("pairing"))) throw new Error(MESSAGES.notPaired);
    const controller = new AbortController();
    const timer = setTimeout(() => controller.abort(), REQUEST_TIMEOUT_MS);
    let response: Response;
    try {
      response = await bridge.fetch(origin + DEVICE_PATH + path, {
        method: "POST",
        headers: { "Content-Type": "application/json" },
        body: JSON.stringify(data ?? {}),
        signal: controller.signal,
      });
    } finally {
      clearTimeout(timer);
    }
    if (response.status === 401) {
      bridge.enabled = false;
      await chrome.storage.local.set({ scheduleEnabled: false });
      await chrome.storage.local.remove(["pairing", "bindings", "inbox"]);
      throw new Error(MESSAGES.expired);
    }
    let answer: unknown = undefined;
    try {
      answer = await response.json();
    } catch {
      if (response.ok) throw new Error(MESSAGES.unavailable);
    }
    if (!response.ok) {
      const error = isRecord(answer) && typeof answer.error === "string" && answer.error ? answer.error : MESSAGES.unavailable;
      throw new Error(error);
    }
    return answer;
  }

  async function pair(tab: TabInfo): Promise<{ message: string }> {
    let url: URL | undefined;
    try {
      url = tab.url ? new URL(tab.url) : undefined;
    } catch {
      url = undefined;
    }
    if (!url || url.origin !== origin || url.pathname !== PAIRING_PAGE) {
      await chrome.tabs.create({ url: pairingPage, active: true });
      throw new Error(MESSAGES.wrongPage);
    }
    if (isRecord(await read("pairing"))) throw new Error(MESSAGES.alreadyPaired);
    const [first] = await chrome.scripting.executeScript({
      target: { tabId: tab.id },
      func: pairFromPage as (...a: never[]) => unknown,
      args: [CLIENT, origin, PAIRING_PAGE],
      world: "ISOLATED",
    });
    const answer = first?.result;
    if (!isRecord(answer) || typeof answer.token !== "string" || !answer.token) {
      const error = isRecord(answer) && typeof answer.error === "string" && answer.error ? answer.error : MESSAGES.pairingFailed;
      throw new Error(error);
    }
    await chrome.storage.local.set({
      pairing: { device_id: answer.device_id, token: answer.token },
      bindings: {},
      inbox: [],
    });
    init();
    await poll();
    return { message: MESSAGES.paired };
  }

  /** The console's pair button: only an owned window already on the pairing page will do. */
  async function pairFromWindows(): Promise<{ message: string }> {
    const tabs = (await chrome.tabs.query({})) as TabInfo[];
    const tab = Array.isArray(tabs) ? tabs.find((t) => t.url === pairingPage) : undefined;
    if (!tab) throw new Error(MESSAGES.noPairingWindow);
    return pair(tab);
  }

  function init() {
    if (!heartbeatListener) {
      heartbeatListener = (a: unknown) => {
        if (isRecord(a) && a.name === "heartbeat") void poll();
      };
      chrome.alarms.onAlarm.addListener(heartbeatListener);
    }
    chrome.alarms.create("heartbeat", { periodInMinutes: 0.5 });
  }

  async function platforms(): Promise<Platform[]> {
    const out: Platform[] = [];
    for (const platform of ADVERTISED) {
      const origins = Object.entries(HOSTS)
        .filter(([, p]) => p === platform)
        .map(([host]) => `https://${host}/*`);
      if (await chrome.permissions.contains({ origins })) out.push(platform);
    }
    return out;
  }

  async function applyDraftCleanup(orders: unknown): Promise<void> {
    if (!Array.isArray(orders) || orders.length > 10) throw new Error(MESSAGES.invalidCleanup);
    for (const order of orders) {
      if (!isRecord(order) || typeof order.id !== "string" || !isIdList(order.inbox_ids) || !isIdList(order.publication_ids))
        throw new Error(MESSAGES.invalidSelection);
      const state = (await chrome.storage.local.get(["inbox", "publicationHistory", "activePublication"])) as Record<string, unknown>;
      const inbox = Array.isArray(state.inbox) ? (state.inbox as Record<string, unknown>[]) : [];
      const history = Array.isArray(state.publicationHistory) ? (state.publicationHistory as Record<string, unknown>[]) : [];
      const active = isRecord(state.activePublication) ? state.activePublication : undefined;
      const inboxIds = new Set(order.inbox_ids);
      const publicationIds = new Set(order.publication_ids);
      const activeIds = active ? [active.id, isRecord(active.job) ? active.job.id : undefined] : [];
      if (activeIds.some((id) => typeof id === "string" && (publicationIds.has(id) || inboxIds.has(id)))) continue;
      const named = history.filter((h) => typeof h.id === "string" && publicationIds.has(h.id));
      if (named.some((h) => !eligibleForCleanup(h))) continue;
      await chrome.storage.local.set({
        inbox: inbox.filter((d) => !(typeof d.id === "string" && inboxIds.has(d.id))),
        publicationHistory: history.filter((h) => !(typeof h.id === "string" && publicationIds.has(h.id))),
      });
      await api("cleanups/" + encodeURIComponent(order.id) + "/ack", {});
    }
  }

  async function pollOnce(): Promise<void> {
    if (!isRecord(await read("pairing"))) return;
    if (runner && (await runner.runPublication())) {
      followUp();
      return;
    }
    const enabled = bridge.enabled;
    const answer = await api("poll", {
      claim_jobs: enabled,
      protocol: 2,
      cleanup_protocol: 1,
      version: bridge.info?.adapterVersion ?? chrome.runtime.getManifest().version,
      platforms: await platforms(),
    });
    await chrome.storage.local.set({
      workerStatus: { at: now(), status: "connected", message: enabled ? "Checking approved schedule" : "New jobs paused" },
    });
    if (!isRecord(answer)) return;
    if (Array.isArray(answer.cleanup) ? answer.cleanup.length > 0 : answer.cleanup !== undefined && answer.cleanup !== null)
      await applyDraftCleanup(answer.cleanup);
    if (answer.publication !== undefined && answer.publication !== null) {
      if (runner) await runner.startPublication(answer.publication);
      followUp();
      return;
    }
    if (answer.job === undefined || answer.job === null) return;
    const job = answer.job;
    checkDraft(job);
    const inbox = ((await read<Draft[]>("inbox")) ?? []).filter(isRecord) as Draft[];
    await chrome.storage.local.set({ inbox: withDraft(inbox, { ...job, received_at: now() } as Draft) });
    await api("jobs/" + encodeURIComponent(job.id) + "/result", { status: "ready_for_review" });
  }

  async function poll(): Promise<void> {
    if (polling) return;
    polling = true;
    try {
      await pollOnce();
    } catch (reason) {
      try {
        await chrome.storage.local.set({
          workerStatus: { at: now(), status: "needs_attention", message: messageOf(reason).slice(0, STATUS_TEXT_LIMIT) },
        });
      } catch {
        // The next heartbeat tries again; a status that cannot be stored changes nothing.
      }
    } finally {
      polling = false;
    }
  }

  /** The run button: flips the approved schedule and answers what it now means. */
  async function toggleRun(): Promise<{ message: string }> {
    const on = !bridge.enabled;
    await chrome.storage.local.set({ scheduleEnabled: on });
    bridge.enabled = on;
    if (!on) return { message: MESSAGES.scheduleOff };
    init();
    await poll();
    return { message: MESSAGES.scheduleOn };
  }

  /** What the console does once its two start-up reads succeeded. */
  async function start(): Promise<void> {
    if (!bridge.info?.supported) return;
    init();
    await poll();
  }

  return {
    api,
    pair,
    pairFromWindows,
    init,
    poll,
    applyDraftCleanup,
    toggleRun,
    start,
    get polling() {
      return polling;
    },
  };
}

export type Worker = ReturnType<typeof createWorker>;
