// The publication run: one approved post taken from the service to the
// platform, one step per poll, saved after every step so a closed console or
// a restart resumes where it stood. A post is never submitted twice: the run
// saves "uncertain" before it asks for the submission permit, and any run
// found in that phase, or any failure past it, ends in "needs attention" for
// a person to look at. Nothing here retries on its own.
import type { Bridge } from "./bridge";
import { accountMenu, inspect, type Inspection, type Platform } from "./identity";
import { base64, type ActiveRun } from "./nativeUpload";
import { publicationPage } from "./publisher";
import { DEVICE_PATH } from "./worker";

export const PUBLISH_URLS: Readonly<Record<Platform, string>> = {
  instagram: "https://www.instagram.com/",
  facebook: "https://www.facebook.com/",
  twitter: "https://x.com/home",
  tiktok: "https://www.tiktok.com/tiktokstudio/upload",
  youtube: "https://studio.youtube.com/",
};

export const RUN_LIMIT_MS = 12 * 60_000;
export const PHASE_LIMIT_MS = 4 * 60_000;
export const OPENING_IDENTITY_WAIT_MS = 25_000;
export const FINAL_IDENTITY_WAIT_MS = 20_000;
export const VIEWPORT_LIMIT_MS = 15_000;
export const PREPARE_DIAGNOSTIC_GAP_MS = 20_000;
export const RECEIPT_DIAGNOSTIC_GAP_MS = 45_000;
export const MESSAGE_LIMIT = 340;
export const MEDIA_LIMIT = 52_428_800;
export const CHUNK_BYTES = 262_144;
export const HISTORY_LIMIT = 50;

const TIMED = new Set(["opening", "composer", "mediaConfirm", "prepare", "ready", "receipt"]);
const CONFIRMS_MEDIA = new Set(["instagram", "facebook", "tiktok"]);
const LOGIN_CODE = "LOGIN_OR_VERIFICATION_SCREEN";

export const RUN_MESSAGES = {
  tooLong: "The platform did not finish within 12 minutes. Inspect the open tab; nothing will be resent automatically.",
  viewport:
    "Chrome did not restore a usable publishing viewport. Keep this browser window open; no publication will be retried automatically.",
  unverified:
    "The active account could not be verified after the page loaded. Open its account menu and reconnect in Quelmaris Social.",
  finalAccount: "The active account changed or could not be verified before publication.",
  noPermit: "This post was already submitted or its result is uncertain.",
  mediaGone: "The approved media is no longer available.",
  mediaSize: "Invalid media size.",
  interrupted: "Publishing was interrupted at submission. Inspect the platform; Ostrel will not click Publish again.",
  phaseStuck: "This platform step needs attention. Inspect the open tab and the post status in Ostrel.",
  noResult: "The platform did not return a result. Inspect its tab before retrying.",
  fallback: "Browser publishing needs attention.",
  invalid: "Invalid publication.",
} as const;

export interface PublicationJob {
  id: string;
  claim_token?: string;
  payload_sha256?: string;
  payload: {
    platform: Platform;
    identity?: string;
    caption?: string;
    media?: { mime?: string; size?: number; sha256?: string; name?: string; asset_id?: string }[];
    [key: string]: unknown;
  };
  [key: string]: unknown;
}

export interface ActivePublication {
  job: PublicationJob;
  tabId: number;
  phase: string;
  started: number;
  phaseStarted: number;
  identityAttempts: number;
  identityWaitStarted?: number;
  accountMenuOpened?: boolean;
  finalAccountMenuOpened?: boolean;
  windowState?: { state: string; width: number; height: number };
  windowRestoreCount?: number;
  zeroViewportSince?: number;
  mediaDiagnosticAt?: number;
  prepareDiagnosticAt?: number;
  receiptDiagnosticAt?: number;
  nativeDownloadName?: string;
  nativeDownloadId?: number;
  /** A finish report that has not gone through yet: the only thing a later poll does for this run. */
  finishing?: { status: string; message: string; extra?: Record<string, unknown> };
}

/** What the run needs of native page input. */
export interface NativeInput {
  nativeMediaUpload(active: ActiveRun, bytes: Uint8Array, marker: unknown): Promise<void>;
  nativeCaptionInsert(active: ActiveRun, marker: unknown): Promise<void>;
  nativeNextClick(active: ActiveRun, marker: unknown): Promise<void>;
  cleanupNativeUpload(active: ActiveRun): Promise<void>;
}

export interface PublicationOptions {
  bridge: Bridge;
  /** The Ostrel service origin. */
  base: string;
  /** The worker's device call; a 401 there unpairs. */
  api: (path: string, data?: unknown) => Promise<any>;
  native: NativeInput;
  now?: () => number;
}

// Runs in the publication tab's isolated world.
export function pageViewport(): { width: number; height: number } {
  return { width: innerWidth, height: innerHeight };
}

function isRecord(v: unknown): v is Record<string, any> {
  return typeof v === "object" && v !== null && !Array.isArray(v);
}

function messageOf(reason: unknown): string {
  if (reason instanceof Error) return reason.message;
  if (typeof reason === "string") return reason;
  return "";
}

const cut = (text: string) => text.slice(0, MESSAGE_LIMIT);

function checkJob(job: unknown): asserts job is PublicationJob {
  if (
    !isRecord(job) ||
    typeof job.id !== "string" ||
    !job.id ||
    !isRecord(job.payload) ||
    typeof job.payload.platform !== "string" ||
    !Object.prototype.hasOwnProperty.call(PUBLISH_URLS, job.payload.platform)
  )
    throw new Error(RUN_MESSAGES.invalid);
}

export function createPublicationRun({ bridge, base, api, native, now = Date.now }: PublicationOptions) {
  const { chrome } = bridge;
  const origin = new URL(base).origin;
  const version = () => bridge.info?.adapterVersion ?? chrome.runtime.getManifest().version;

  const readActive = async (): Promise<ActivePublication | undefined> => {
    const got = (await chrome.storage.local.get("activePublication")) as Record<string, unknown>;
    const active = got.activePublication;
    return isRecord(active) && isRecord(active.job) ? (active as ActivePublication) : undefined;
  };
  const save = (active: ActivePublication) => chrome.storage.local.set({ activePublication: active });

  // The run as native page input sees it; the temporary upload it names is
  // kept in the saved run so a later finish can remove it.
  function nativeRun(active: ActivePublication): ActiveRun {
    const payload = active.job.payload;
    const media = Array.isArray(payload.media) ? payload.media[0] : undefined;
    const run: ActiveRun = {
      tabId: active.tabId,
      platform: payload.platform,
      identity: String(payload.identity ?? ""),
      caption: typeof payload.caption === "string" ? payload.caption : undefined,
      media: media ? { size: Number(media.size), sha256: String(media.sha256 ?? "").toLowerCase(), type: String(media.mime ?? "") } : undefined,
      upload: active.nativeDownloadName !== undefined ? { id: active.nativeDownloadId, name: active.nativeDownloadName } : undefined,
      save: async () => {
        active.nativeDownloadName = run.upload?.name;
        active.nativeDownloadId = run.upload?.id;
        await save(active);
      },
    };
    return run;
  }

  async function report(active: ActivePublication, status: string, message: string, extra?: Record<string, unknown>) {
    const job = active.job;
    const answer = await api("publications/" + encodeURIComponent(job.id) + "/progress", {
      claim_token: job.claim_token,
      payload_sha256: job.payload_sha256,
      identity: job.payload.identity,
      status,
      message: cut(message),
      ...(extra ?? {}),
    });
    return isRecord(answer) && isRecord(answer.job) ? answer.job : {};
  }

  async function publicationCall(active: ActivePublication, action: string, extra?: Record<string, unknown>): Promise<Record<string, any>> {
    const [first] = await chrome.scripting.executeScript({
      target: { tabId: active.tabId },
      func: publicationPage as (...a: never[]) => unknown,
      args: [action, active.job, extra ?? null, true],
    });
    const answer = first?.result;
    if (isRecord(answer) && typeof answer.publicationError === "string") throw new Error(answer.publicationError);
    if (!isRecord(answer)) throw new Error(RUN_MESSAGES.noResult);
    if (action === "prepare") {
      if (answer.nativeCaption !== undefined) await native.nativeCaptionInsert(nativeRun(active), answer.nativeCaption);
      if (answer.nativeNext !== undefined) await native.nativeNextClick(nativeRun(active), answer.nativeNext);
    }
    return answer;
  }

  async function pageDiagnostics(active: ActivePublication): Promise<unknown> {
    try {
      return await publicationCall(active, "diagnostics");
    } catch (reason) {
      return { error: cut(messageOf(reason)) };
    }
  }

  // Diagnostics ride along with a progress report at most once per gap.
  async function dueDiagnostic(active: ActivePublication, key: "mediaDiagnosticAt" | "prepareDiagnosticAt" | "receiptDiagnosticAt", gap: number) {
    const last = active[key];
    if (last !== undefined && now() - last <= gap) return undefined;
    active[key] = now();
    return { diagnostic: { version: version(), phase: active.phase, page: await pageDiagnostics(active) } };
  }

  async function startPublication(job: unknown): Promise<void> {
    checkJob(job);
    // One publication at a time; a run still finishing keeps its place.
    if (await readActive()) return;
    const tab = (await chrome.tabs.create({ url: PUBLISH_URLS[job.payload.platform], active: true })) as { id: number };
    const at = now();
    await save({ job, tabId: tab.id, phase: "opening", started: at, phaseStarted: at, identityAttempts: 0 });
  }

  /** Sends the finish report; true once it went through and the run is gone. A failure is kept for the next poll. */
  async function finishPublication(active: ActivePublication, status: string, message: string, extra?: Record<string, unknown>): Promise<boolean> {
    try {
      active.finishing = { status, message: cut(message), ...(extra ? { extra } : {}) };
      await save(active);
      const answered = await report(active, status, message, extra);
      const entry = { id: active.job.id, ...answered, tabId: active.tabId };
      const got = (await chrome.storage.local.get("publicationHistory")) as Record<string, unknown>;
      const history = Array.isArray(got.publicationHistory) ? got.publicationHistory.filter(isRecord) : [];
      await chrome.storage.local.set({
        publicationHistory: [entry, ...history.filter((h) => h.id !== entry.id)].slice(0, HISTORY_LIMIT),
      });
      if (status === "published" || status === "preview_ready") await native.cleanupNativeUpload(nativeRun(active));
      await chrome.storage.local.remove("activePublication");
      return true;
    } catch {
      return false;
    }
  }

  async function failRun(active: ActivePublication, reason: unknown): Promise<void> {
    let message = cut(messageOf(reason) || RUN_MESSAGES.fallback);
    const platform = active.job.payload.platform;
    // A closed or broken tab answers none of these; the report goes out all the same.
    const quietly = (read: () => Promise<unknown>) => read().then((v) => v ?? null, () => null);
    const page = await pageDiagnostics(active);
    const account = await quietly(async () => (await inspect(chrome.scripting, active.tabId, platform))?.diagnostic);
    const menu =
      platform === "youtube" || platform === "tiktok" ? await quietly(() => accountMenu(chrome.scripting, active.tabId, platform, "diagnostics")) : null;
    if (active.phase === "composer" && isRecord(page) && Array.isArray(page.controls))
      message = cut(message + " Controls: " + page.controls.map(String).join(", "));
    const pageDiagnostic = {
      page,
      account,
      ...(menu !== null ? { account_menu: menu } : {}),
      window: active.windowState ?? null,
      window_restores: active.windowRestoreCount ?? 0,
    };
    try {
      await chrome.storage.local.set({
        lastDiagnostic: { version: version(), platform, phase: active.phase, code: "PUBLISHING_NEEDS_ATTENTION", message, pageDiagnostic },
      });
    } catch {
      // The finish below still reports the failure.
    }
    await finishPublication(active, "needs_attention", message, { diagnostic: { version: version(), phase: active.phase, page: pageDiagnostic } });
  }

  // Not ready is no failure: the window is restored or the page still
  // loading, and the next poll looks again.
  async function ensurePublicationWindow(active: ActivePublication, tab: Record<string, unknown>): Promise<boolean> {
    const win = (await chrome.windows.get(active.tabId)) as Record<string, unknown>;
    active.windowState = { state: String(win.state), width: Number(win.width), height: Number(win.height) };
    if (win.state === "minimized") {
      await chrome.windows.update(active.tabId, { state: "normal", focused: false });
      await chrome.tabs.update(active.tabId, { active: true });
      active.windowRestoreCount = (active.windowRestoreCount ?? 0) + 1;
    }
    if (tab.status !== "complete") return false;
    const [first] = await chrome.scripting.executeScript({ target: { tabId: active.tabId }, func: pageViewport as (...a: never[]) => unknown, args: [] });
    const size = first?.result as { width?: unknown; height?: unknown } | undefined;
    if (Number(size?.width) > 0 && Number(size?.height) > 0) {
      delete active.zeroViewportSince;
      return true;
    }
    active.zeroViewportSince ??= now();
    if (now() - active.zeroViewportSince > VIEWPORT_LIMIT_MS) throw new Error(RUN_MESSAGES.viewport);
    return false;
  }

  // The account the tab shows against the one the post is approved for. A
  // page that shows nobody yet gets the wait; one that shows somebody else, or
  // a login screen, fails at once.
  async function checkIdentity(
    active: ActivePublication,
    waitStarted: number,
    limit: number,
    menuFlag: "accountMenuOpened" | "finalAccountMenuOpened",
  ): Promise<{ state: "holds" | "waiting" | "failed"; seen?: Inspection }> {
    const platform = active.job.payload.platform;
    const expected = String(active.job.payload.identity ?? "");
    const seen: Inspection | undefined = await inspect(chrome.scripting, active.tabId, platform);
    if (seen?.identity && seen.identity === expected) return { state: "holds", seen };
    const login = seen?.diagnostic?.code === LOGIN_CODE;
    if (seen?.identity || login || now() - waitStarted >= limit) return { state: "failed", seen };
    if ((platform === "youtube" || platform === "tiktok") && !active[menuFlag]) {
      active[menuFlag] = true;
      await accountMenu(chrome.scripting, active.tabId, platform, "open");
    }
    return { state: "waiting", seen };
  }

  async function closeMenu(active: ActivePublication, menuFlag: "accountMenuOpened" | "finalAccountMenuOpened") {
    if (!active[menuFlag]) return;
    await accountMenu(chrome.scripting, active.tabId, active.job.payload.platform, "close");
    active[menuFlag] = false;
  }

  async function downloadMedia(active: ActivePublication): Promise<Uint8Array> {
    const job = active.job;
    const media = job.payload.media![0];
    const response = await bridge.fetch(
      origin + DEVICE_PATH + "publications/" + encodeURIComponent(job.id) + "/media/" + encodeURIComponent(String(media.asset_id ?? "")),
      { method: "GET", headers: job.claim_token !== undefined ? { "X-Job-Token": String(job.claim_token) } : {} },
    );
    if (!response.ok) throw new Error(RUN_MESSAGES.mediaGone);
    const bytes = new Uint8Array(await response.arrayBuffer());
    if (bytes.length !== Number(media.size) || bytes.length > MEDIA_LIMIT) throw new Error(RUN_MESSAGES.mediaSize);
    return bytes;
  }

  /** One step of the phase; false when the run ended inside it. */
  async function advance(active: ActivePublication): Promise<boolean> {
    const payload = active.job.payload;
    switch (active.phase) {
      case "opening": {
        active.identityWaitStarted ??= now();
        const check = await checkIdentity(active, active.identityWaitStarted, OPENING_IDENTITY_WAIT_MS, "accountMenuOpened");
        if (check.state === "waiting") return true;
        if (check.state === "failed")
          throw new Error(
            check.seen?.identity
              ? "This tab is signed in as " + check.seen.identity + ". Switch to " + String(payload.identity ?? "") + " before publishing."
              : RUN_MESSAGES.unverified,
          );
        await closeMenu(active, "accountMenuOpened");
        await publicationCall(active, "start");
        active.phase = "composer";
        await report(active, "preparing", "Opening the platform composer.");
        return true;
      }
      case "composer": {
        const page = await publicationCall(active, "composer");
        const ready = page.ready === true;
        await report(active, "preparing", ready ? "Platform composer opened." : String(page.message || "Opening the platform composer."));
        if (ready) active.phase = Array.isArray(payload.media) && payload.media.length > 0 ? "media" : "prepare";
        return true;
      }
      case "media": {
        const page = await publicationCall(active, "mediaBegin");
        if (page.ready !== true) return true;
        await report(active, "uploading", "Uploading the approved media.");
        const bytes = await downloadMedia(active);
        if (page.nativeTarget !== undefined) {
          const marker = page.nativeTarget;
          active.phase = "nativeTransfer";
          await save(active);
          await publicationCall(active, "nativeBegin", { marker });
          await native.nativeMediaUpload(nativeRun(active), bytes, marker);
          await publicationCall(active, "nativeComplete", { marker });
        } else {
          for (let at = 0; at < bytes.length; at += CHUNK_BYTES) await publicationCall(active, "mediaChunk", { data: base64(bytes.subarray(at, at + CHUNK_BYTES)) });
          await publicationCall(active, "mediaEnd");
        }
        active.mediaDiagnosticAt = now();
        await report(active, "preparing", "File handed to the platform. Checking its preview.", {
          diagnostic: { version: version(), phase: "media", page: await pageDiagnostics(active) },
        });
        active.phase = CONFIRMS_MEDIA.has(payload.platform) ? "mediaConfirm" : "prepare";
        return true;
      }
      case "mediaConfirm": {
        const page = await publicationCall(active, "mediaStatus");
        const accepted = page.accepted === true;
        const diagnostic = await dueDiagnostic(active, "mediaDiagnosticAt", PREPARE_DIAGNOSTIC_GAP_MS);
        await report(active, "preparing", accepted ? "The platform’s media preview is ready." : String(page.message || "Checking the uploaded video."), diagnostic);
        if (accepted) active.phase = "prepare";
        return true;
      }
      case "prepare": {
        const page = await publicationCall(active, "prepare");
        const diagnostic = await dueDiagnostic(active, "prepareDiagnosticAt", PREPARE_DIAGNOSTIC_GAP_MS);
        await report(active, "preparing", String(page.message || "Preparing the approved caption and media."), diagnostic);
        if (page.ready === true) {
          await report(active, "ready", "Post prepared. Checking the active account before publication.");
          active.phase = "ready";
        }
        return true;
      }
      case "ready": {
        const check = await checkIdentity(active, active.phaseStarted, FINAL_IDENTITY_WAIT_MS, "finalAccountMenuOpened");
        if (check.state === "waiting") return true;
        if (check.state === "failed") throw new Error(RUN_MESSAGES.finalAccount);
        await closeMenu(active, "finalAccountMenuOpened");
        // Past this point a lost answer or a restart must never lead to a second click.
        active.phase = "uncertain";
        await save(active);
        const answer = await report(active, "publishing", "Submitting the approved post.");
        if (answer.status === "preview_ready") {
          await finishPublication(active, "preview_ready", "Preview prepared. Nothing was published.", isRecord(answer.result) ? answer.result : undefined);
          return false;
        }
        if (!answer.permit) throw new Error(RUN_MESSAGES.noPermit);
        await publicationCall(active, "submit", { permit: true });
        active.phase = "receipt";
        return true;
      }
      case "receipt": {
        const page = await publicationCall(active, "receipt");
        if (page.post_url || page.published === true) {
          await finishPublication(active, "published", "Publication confirmed.", page);
          return false;
        }
        const diagnostic = await dueDiagnostic(active, "receiptDiagnosticAt", RECEIPT_DIAGNOSTIC_GAP_MS);
        const answer = await report(active, "publishing", String(page.message || "Waiting for the publication link."), diagnostic);
        if (answer.status === "published") {
          await finishPublication(active, "published", "Publication confirmed.", isRecord(answer.result) ? answer.result : undefined);
          return false;
        }
        return true;
      }
      default:
        throw new Error(RUN_MESSAGES.interrupted);
    }
  }

  async function step(active: ActivePublication): Promise<boolean> {
    const tab = (await chrome.tabs.get(active.tabId)) as Record<string, unknown>;
    if (now() - active.started > RUN_LIMIT_MS) throw new Error(RUN_MESSAGES.tooLong);
    if (!(await ensurePublicationWindow(active, tab))) {
      await save(active);
      return true;
    }
    const before = active.phase;
    if (!(await advance(active))) return false;
    if (active.phase !== before) active.phaseStarted = now();
    else if (TIMED.has(active.phase) && now() - active.phaseStarted > PHASE_LIMIT_MS) throw new Error(RUN_MESSAGES.phaseStuck);
    await save(active);
    return true;
  }

  /** Advances the run under way by one step; true when it needs another. */
  async function runPublication(): Promise<boolean> {
    const active = await readActive();
    if (!active) return false;
    if (isRecord(active.finishing)) {
      const f = active.finishing;
      await finishPublication(active, String(f.status), String(f.message ?? ""), isRecord(f.extra) ? f.extra : undefined);
      return false;
    }
    try {
      return await step(active);
    } catch (reason) {
      await failRun(active, reason);
      return false;
    }
  }

  return { startPublication, runPublication, finishPublication, publicationCall };
}

export type PublicationRun = ReturnType<typeof createPublicationRun>;
