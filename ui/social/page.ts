// The console page: plain markup filled in from the state file every few
// seconds. Everything the service or a platform wrote reaches the page through
// textContent only; a display name is data, never markup.
import type { Bridge } from "./bridge";
import { HOMES, type Platform } from "./identity";
import type { Worker } from "./worker";
import { NOT_A_PLATFORM } from "./connect";

export const REFRESH_MS = 3_000;
export const HISTORY_SHOWN = 8;
export const START_SUPPORTED = "Open Ostrel, sign in and pair this app. Then connect each social account.";
export const START_UNSUPPORTED = "Native publishing requires the Windows build. Use Ostrel with Brisane on this system.";
const WORKING = "Working…";
/** Why an action this system refuses is disabled, shown beside it. */
export const REFUSED_HERE: Record<string, string> = {
  pair: "Pairing runs in the Windows build.",
  connect: "Connecting accounts runs in the Windows build.",
};

interface TabInfo {
  id: number;
  url?: string;
}

export interface ConsolePageOptions {
  doc: Document;
  bridge: Bridge;
  worker: Worker;
  base: string;
  /** Binds the account signed in on the given window. */
  connect?: (tabId: number) => Promise<{ message?: string } | void>;
}

function isRecord(v: unknown): v is Record<string, unknown> {
  return typeof v === "object" && v !== null && !Array.isArray(v);
}

function text(v: unknown): string {
  return typeof v === "string" ? v : "";
}

function platformOf(entry: Record<string, unknown>): string {
  if (typeof entry.platform === "string" && entry.platform) return entry.platform;
  if (isRecord(entry.job) && typeof entry.job.platform === "string" && entry.job.platform) return entry.job.platform;
  return "Publication";
}

function httpsUrl(v: unknown): string | undefined {
  if (typeof v !== "string") return undefined;
  try {
    return new URL(v).protocol === "https:" ? v : undefined;
  } catch {
    return undefined;
  }
}

function windowLabel(url: string | undefined): string {
  try {
    const u = new URL(url ?? "");
    return u.host + u.pathname;
  } catch {
    return url ?? "";
  }
}

export function createConsolePage({ doc, bridge, worker, base, connect }: ConsolePageOptions) {
  const { chrome } = bridge;
  const origin = new URL(base).origin;
  const el = <T extends HTMLElement = HTMLElement>(id: string) => doc.getElementById(id) as T | null;
  let timer: ReturnType<typeof setInterval> | undefined;

  const setStatus = (message: string, alert = false) => {
    const status = el("status");
    if (!status) return;
    status.textContent = message;
    status.setAttribute("role", alert ? "alert" : "status");
  };

  async function refresh(): Promise<void> {
    const state = (await chrome.storage.local.get(["pairing", "bindings", "activePublication", "publicationHistory"])) as Record<string, unknown>;
    const tabs = (await chrome.tabs.query({})) as TabInfo[];
    const info = bridge.info;
    const paired = isRecord(state.pairing);

    const product = el("product");
    if (product && info) product.textContent = info.product + " " + info.version;
    const pairState = el("pair-state");
    if (pairState) pairState.textContent = paired ? "Paired with Ostrel" : "Not paired";

    const choice = el<HTMLSelectElement>("account-window");
    if (choice) {
      const previous = choice.value;
      const listed = Array.isArray(tabs) ? tabs.filter((t) => isRecord(t) && typeof t.id === "number") : [];
      choice.replaceChildren(
        ...listed.map((t) => {
          const option = doc.createElement("option");
          option.value = String(t.id);
          option.textContent = windowLabel(t.url);
          return option;
        }),
      );
      if (listed.some((t) => String(t.id) === previous)) choice.value = previous;
    }

    const accounts = el("accounts");
    if (accounts) {
      const bindings = isRecord(state.bindings) ? Object.values(state.bindings).filter(isRecord) : [];
      accounts.replaceChildren(
        ...bindings.map((b) => {
          const li = doc.createElement("li");
          const identity = text(b.identity);
          li.textContent = text(b.platform) + ": " + (text(b.display_name) || identity) + " (" + identity + ")";
          return li;
        }),
      );
    }

    const jobs = el("jobs");
    if (jobs) {
      const entries: { entry: Record<string, unknown>; status: string }[] = [];
      if (isRecord(state.activePublication)) entries.push({ entry: state.activePublication, status: text(state.activePublication.phase) });
      const history = Array.isArray(state.publicationHistory) ? state.publicationHistory.filter(isRecord) : [];
      for (const h of history.slice(0, HISTORY_SHOWN)) entries.push({ entry: h, status: text(h.status) });
      jobs.replaceChildren(
        ...entries.map(({ entry, status }) => {
          const li = doc.createElement("li");
          li.textContent = platformOf(entry) + " · " + status;
          const receipt = httpsUrl(entry.post_url);
          if (receipt) {
            const link = doc.createElement("a");
            link.href = receipt;
            link.textContent = "View receipt";
            link.addEventListener("click", (e) => {
              e.preventDefault();
              void action(() => chrome.tabs.create({ url: receipt, active: true }));
            });
            li.append(" ", link);
          }
          return li;
        }),
      );
    }

    showPlatform(info?.supported === true);

    const run = el<HTMLButtonElement>("run");
    if (run) {
      run.disabled = !(info?.supported && paired);
      run.textContent = bridge.enabled ? "Pause new jobs" : "Run approved schedule";
    }
  }

  // Publishing needs the native publisher; where it is missing the page says so
  // first and disables the actions that would only end in a message elsewhere.
  function showPlatform(supported: boolean) {
    const note = el("platform-note");
    if (note) {
      note.textContent = supported ? "" : START_UNSUPPORTED;
      note.hidden = supported;
    }
    for (const [id, why] of Object.entries(REFUSED_HERE)) {
      const button = el<HTMLButtonElement>(id);
      const reason = el(`${id}-reason`);
      if (button) {
        button.disabled = !supported;
        if (supported) button.removeAttribute("aria-describedby");
        else if (reason) button.setAttribute("aria-describedby", reason.id);
      }
      if (reason) {
        reason.textContent = supported ? "" : why;
        reason.hidden = supported;
      }
    }
  }

  async function action(fn: () => Promise<unknown>): Promise<void> {
    setStatus(WORKING);
    try {
      const result = await fn();
      const message = isRecord(result) && typeof result.message === "string" && result.message ? result.message : "Done.";
      setStatus(message);
    } catch (reason) {
      setStatus(reason instanceof Error ? reason.message : String(reason), true);
    }
    try {
      await refresh();
    } catch {
      // The next timed refresh shows the state again.
    }
  }

  async function openOstrel() {
    const tabs = (await chrome.tabs.query({})) as TabInfo[];
    const owned = Array.isArray(tabs) ? tabs.find((t) => typeof t.url === "string" && t.url.startsWith(origin + "/")) : undefined;
    if (owned) return chrome.tabs.update(owned.id, { active: true });
    const paired = isRecord(((await chrome.storage.local.get("pairing")) as Record<string, unknown>).pairing);
    return chrome.tabs.create({ url: origin + (paired ? "/social-connections" : "/login?next=%2Fsocial-connections"), active: true });
  }

  async function connectSelected() {
    const choice = el<HTMLSelectElement>("account-window");
    const tabId = Number(choice?.value);
    if (!connect || !choice?.value || !Number.isFinite(tabId)) throw new Error(NOT_A_PLATFORM);
    return connect(tabId);
  }

  const handlers: Record<string, () => Promise<unknown>> = {
    "open-ostrel": openOstrel,
    pair: () => worker.pairFromWindows(),
    plan: () => chrome.tabs.create({ url: origin + "/agentic-autopilot", active: true }),
    board: () => chrome.tabs.create({ url: origin + "/content-board", active: true }),
    "open-platform": () => {
      const platform = el<HTMLSelectElement>("platform")?.value as Platform;
      const home = HOMES[platform];
      if (!home) throw new Error("Choose a platform first.");
      return chrome.tabs.create({ url: home, active: true });
    },
    connect: connectSelected,
    refresh: async () => undefined,
    run: () => worker.toggleRun(),
  };

  function wire() {
    for (const [id, fn] of Object.entries(handlers)) {
      el(id)?.addEventListener("click", () => {
        if (id in REFUSED_HERE && !bridge.info?.supported) return;
        void action(fn);
      });
    }
  }

  /** The page's start: one refresh, the worker where it may run, the start text, then the timed refresh. */
  async function begin(): Promise<void> {
    wire();
    showPlatform(bridge.info?.supported === true);
    try {
      await refresh();
    } catch {
      // Shown again by the timed refresh.
    }
    await worker.start();
    setStatus(bridge.info?.supported ? START_SUPPORTED : START_UNSUPPORTED);
    timer = setInterval(() => void refresh().catch(() => undefined), REFRESH_MS);
  }

  function stop() {
    if (timer !== undefined) clearInterval(timer);
    timer = undefined;
  }

  return { refresh, action, begin, stop };
}
