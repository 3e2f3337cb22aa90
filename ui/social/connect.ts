// Binding the account signed in on a platform window: read who the page says
// is signed in, register that identity with the service, then bind it here.
// The page is read several times because platforms draw their account
// controls late.
import type { Bridge } from "./bridge";
import { accountMenu, HOSTS, inspect, type Inspection, type Platform } from "./identity";
import type { TabInfo, Worker } from "./worker";

export const ATTEMPTS = 12;
export const ATTEMPT_GAP_MS = 750;

export const NOT_A_PLATFORM = "Open TikTok, Instagram, Facebook, X or YouTube in a normal browser tab first.";
const LOGIN_CODE = "LOGIN_OR_VERIFICATION_SCREEN";
const LOGIN_HINT = "The platform is still showing a login or verification screen. Finish it in the website, then connect.";
export const HINTS: Readonly<Record<Platform, string>> = {
  youtube: "YouTube’s active channel menu could not be read. Open the top-right channel avatar, keep its menu visible and connect again.",
  instagram:
    "Your Instagram account was not identified. Keep your current login. Open Instagram Home with its side menu, or your own Edit profile page, then connect again.",
  tiktok: "TikTok’s active account menu could not be read. Open the top-right avatar in TikTok Studio and connect again.",
  facebook:
    "Your active Facebook identity could not be verified. Refresh Facebook after switching profiles, then connect again. Your saved accounts are unchanged.",
  twitter: "Open the account navigation, then connect again.",
};

function isRecord(v: unknown): v is Record<string, unknown> {
  return typeof v === "object" && v !== null && !Array.isArray(v);
}

const sleep = (ms: number) => new Promise<void>((resolve) => setTimeout(resolve, ms));

export function createConnect(bridge: Bridge, worker: Worker) {
  const { chrome } = bridge;

  return async function connect(tab: TabInfo): Promise<{ message: string }> {
    let host = "";
    try {
      host = new URL(tab.url ?? "").hostname.toLowerCase();
    } catch {
      host = "";
    }
    const platform = Object.prototype.hasOwnProperty.call(HOSTS, host) ? HOSTS[host] : undefined;
    if (!platform) throw new Error(NOT_A_PLATFORM);
    const menuPlatform = platform === "youtube" || platform === "tiktok";

    let result: Inspection | undefined;
    let menuOpened = false;
    let menuTried = false;
    for (let attempt = 1; attempt <= ATTEMPTS; attempt++) {
      result = await inspect(chrome.scripting, tab.id, platform);
      if (result?.identity || result?.diagnostic?.code === LOGIN_CODE) break;
      if (menuPlatform && !menuTried) {
        menuTried = true;
        const opened = await accountMenu(chrome.scripting, tab.id, platform, "open");
        menuOpened = isRecord(opened) && opened.opened === true;
      }
      if (attempt < ATTEMPTS) await sleep(ATTEMPT_GAP_MS);
    }

    const diagnostic: Record<string, unknown> = {
      version: bridge.info?.adapterVersion ?? chrome.runtime.getManifest().version,
      platform,
      ...(result?.diagnostic ? result.diagnostic : { code: "NO_RESULT" }),
    };
    if (menuPlatform) diagnostic.account_menu = (await accountMenu(chrome.scripting, tab.id, platform, "diagnostics")) ?? null;
    await chrome.storage.local.set({ lastDiagnostic: diagnostic });

    const code = String(diagnostic.code);
    const identity = result?.identity;
    if (!result || !identity) throw new Error((code === LOGIN_CODE ? LOGIN_HINT : HINTS[platform]) + " [" + code + "]");
    if (menuOpened) await accountMenu(chrome.scripting, tab.id, platform, "close");

    const answer = await worker.api("account", result);
    const accountId = isRecord(answer) && (typeof answer.account_id === "string" || typeof answer.account_id === "number") ? String(answer.account_id) : "";
    if (!accountId) throw new Error("Ostrel did not register the account.");
    const displayName = typeof result.display_name === "string" ? result.display_name : "";

    const stored = ((await chrome.storage.local.get("bindings")) as Record<string, unknown>).bindings;
    const bindings: Record<string, unknown> = {};
    for (const [key, b] of Object.entries(isRecord(stored) ? stored : {})) {
      if (isRecord(b) && String(b.account_id) === accountId) continue;
      if (key === platform && isRecord(b) && b.identity === identity) continue;
      bindings[key] = b;
    }
    bindings[accountId] = { platform, tabId: tab.id, account_id: accountId, identity, display_name: displayName };
    await chrome.storage.local.set({ bindings });
    await worker.poll();
    return {
      message:
        "Account connected: " + (displayName ? displayName + " · " : "") + identity + ". Create and schedule posts in Ostrel. Keep this browser online.",
    };
  };
}
