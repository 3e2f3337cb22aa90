// Genuine page input for the editors that accept nothing else: the file field
// (Instagram through its own chooser, Facebook directly), typed captions and
// Facebook's final Next key press, all driven from outside the page over
// DevTools on exactly one node the publisher marked. The debugger is released
// on every path.
import type { Bridge } from "./bridge";
import { inspect, accountMenu } from "./identity";

export const MARKERS = {
  upload: "data-quelmaris-native-upload",
  select: "data-quelmaris-native-select",
  caption: "data-quelmaris-native-caption",
  next: "data-quelmaris-native-next",
  keynext: "data-quelmaris-native-keynext",
} as const;

export const ORIGINS: Readonly<Record<string, string>> = {
  instagram: "https://www.instagram.com",
  facebook: "https://www.facebook.com",
  tiktok: "https://www.tiktok.com",
};

const MAX_UPLOAD = 52_428_800;
const MAX_CAPTION = 5_000;
const UPLOAD_FOLDER = "Quelmaris Social/Temporary Uploads/";
const SAFE_DANGER = ["safe", "accepted", "deepScannedSafe"];

export const isMarker = (m: unknown): m is string => typeof m === "string" && /^[0-9a-f-]{36}$/.test(m);

/** The run a native operation works for: its tab, platform, media and expected account. */
export interface ActiveRun {
  tabId: number;
  platform: string;
  identity: string;
  caption?: string;
  media?: { size: number; sha256: string; type: string };
  upload?: { id?: number; name?: string };
  save?: () => Promise<void> | void;
}

export interface NativeOptions {
  /** Milliseconds between download checks and the limit on waiting (for tests). */
  pollMs?: number;
  downloadLimitMs?: number;
  chooserLimitMs?: number;
  /** The modifier of the select-all shortcut: 4 on macOS, 2 elsewhere. */
  commandModifier?: number;
}

const sleep = (ms: number) => new Promise((r) => setTimeout(r, ms));

async function sha256Hex(bytes: Uint8Array): Promise<string> {
  const digest = await crypto.subtle.digest("SHA-256", bytes as Uint8Array<ArrayBuffer>);
  return [...new Uint8Array(digest)].map((b) => b.toString(16).padStart(2, "0")).join("");
}

export function base64(bytes: Uint8Array): string {
  const parts: string[] = [];
  for (let at = 0; at < bytes.length; at += 24_576) {
    let raw = "";
    for (const b of bytes.subarray(at, at + 24_576)) raw += String.fromCharCode(b);
    parts.push(btoa(raw));
  }
  return parts.join("");
}

// ---- page functions: self-contained, their JSON arguments only ----

export function pageOrigin(): string {
  return location.origin;
}

export function nativeControlPoint(origin: string, marker: string, purpose: string): Promise<{ x: number; y: number } | { error: string }> {
  const attributes: Record<string, string> = { chooser: "data-quelmaris-native-select", next: "data-quelmaris-native-next" };
  const labels: Record<string, string[]> = {
    chooser: ["Select from computer", "Vom Computer auswählen", "Vom Computer aus auswählen", "Dateien auswählen"],
    next: ["Next", "Weiter"],
  };
  const accepted = (l: string | null | undefined) => !!l && labels[purpose].some((w) => w.toLowerCase() === l.trim().toLowerCase());
  const labelOf = (el: Element) => (el.getAttribute("aria-label") || el.textContent || "").trim();
  const settle = () =>
    new Promise<void>((resolve) => {
      const t = setTimeout(resolve, 250);
      requestAnimationFrame(() => requestAnimationFrame(() => (clearTimeout(t), resolve())));
    });
  return (async () => {
    if (location.origin !== origin || !/^[0-9a-f-]{36}$/.test(marker) || !attributes[purpose]) return { error: "Invalid native control." };
    const found = [...document.querySelectorAll(`[${attributes[purpose]}="${marker}"]`)].filter((el) =>
      el.closest('[role="dialog"], dialog'),
    );
    if (found.length !== 1) return { error: "The native control changed." };
    const el = found[0] as HTMLElement;
    const hidden = !!el.closest('[aria-hidden="true"]') || !!el.closest("[inert]");
    const disabled = (el as HTMLButtonElement).disabled === true || el.getAttribute("aria-disabled") === "true";
    if (!accepted(labelOf(el)) || hidden || disabled) return { error: "The native control is not ready." };
    if (purpose === "next") {
      // Each scrollable ancestor clips the control to its own box, so the
      // control must fit inside the part of that box the viewport shows.
      const margin = 12;
      const misfit = (top: number, bottom: number) => {
        const r = el.getBoundingClientRect();
        if (r.bottom + margin > bottom) return r.bottom + margin - bottom;
        if (r.top - margin < top) return r.top - margin - top;
        return 0;
      };
      for (let p = el.parentElement; p; p = p.parentElement) {
        const o = getComputedStyle(p).overflowY;
        if (!["auto", "scroll", "overlay"].includes(o) || p.scrollHeight <= p.clientHeight) continue;
        const box = p.getBoundingClientRect();
        const delta = misfit(Math.max(box.top, 0), Math.min(box.top + p.clientHeight, innerHeight));
        if (delta === 0) continue;
        p.scrollTop += delta;
        await settle();
      }
      const delta = misfit(0, innerHeight);
      if (delta !== 0) {
        scrollBy(0, delta);
        await settle();
      }
      await settle();
    }
    const parts = [el, ...el.querySelectorAll("span, button")];
    let last: DOMRect | null = null;
    let lastHit = "none";
    for (const part of parts) {
      const r = part.getBoundingClientRect();
      last = r;
      const left = Math.max(r.left, 0);
      const right = Math.min(r.right, innerWidth);
      const top = Math.max(r.top, 0);
      const bottom = Math.min(r.bottom, innerHeight);
      if (right - left < 1 || bottom - top < 1) continue;
      for (const f of [0.5, 0.25, 0.75]) {
        const x = left + (right - left) * f;
        const y = top + (bottom - top) / 2;
        const hit = document.elementFromPoint(x, y);
        if (hit) lastHit = hit.tagName.toLowerCase() + (hit.getAttribute("role") ? `[${hit.getAttribute("role")}]` : "");
        const around = hit?.closest("button, [role=button]");
        if (hit && (hit === el || el.contains(hit) || (around && around.contains(el) && accepted(labelOf(around))))) {
          if (purpose === "next") {
            const state = ((window as unknown as { __quelmarisPublication?: Record<string, unknown> }).__quelmarisPublication ??= {});
            const observe = (e: MouseEvent) => {
              state.nativeNextEvidence = { at: Date.now(), label: labelOf(el), x: e.clientX, y: e.clientY, delivered: el.contains(e.target as Node), isTrusted: e.isTrusted };
            };
            document.addEventListener("click", observe, true);
            setTimeout(() => document.removeEventListener("click", observe, true), 2000);
          }
          return { x, y };
        }
      }
    }
    const rect = last ? `${Math.round(last.left)},${Math.round(last.top)},${Math.round(last.width)}x${Math.round(last.height)}` : "none";
    const text = `Native control is not hittable: ${el.tagName.toLowerCase()} ${el.getAttribute("role") ?? ""} ${rect} viewport ${innerWidth}x${innerHeight} hit ${lastHit}`;
    return { error: text.slice(0, 260) };
  })();
}

export function settleFrames(): Promise<boolean> {
  return new Promise((resolve) => {
    const t = setTimeout(() => resolve(true), 150);
    requestAnimationFrame(() => requestAnimationFrame(() => (clearTimeout(t), resolve(true))));
  });
}

export function markNextFocusTarget(marker: string): { ok: true } | { error: string } {
  const el = document.querySelector(`[data-quelmaris-native-next="${marker}"]`);
  const dialog = el?.closest('[role="dialog"], dialog');
  const ok = (l: string) => ["next", "weiter"].includes(l.trim().toLowerCase());
  let target: HTMLElement | null = null;
  for (let p = el as HTMLElement | null; p && dialog && dialog.contains(p); p = p.parentElement) {
    const isButton = p.tagName === "BUTTON" || p.getAttribute("role") === "button";
    if (isButton && ok(p.getAttribute("aria-label") || p.textContent || "") && p.tabIndex >= 0) {
      target = p;
      break;
    }
  }
  if (!target || (target as HTMLButtonElement).disabled || target.getAttribute("aria-disabled") === "true" || target.closest('[aria-hidden="true"], [inert]'))
    return { error: "The Next control is not keyboard accessible." };
  const r = target.getBoundingClientRect();
  if (target.getClientRects().length === 0 || r.width <= 0 || r.height <= 0) return { error: "The Next control is hidden." };
  for (const old of document.querySelectorAll("[data-quelmaris-native-keynext]")) old.removeAttribute("data-quelmaris-native-keynext");
  target.setAttribute("data-quelmaris-native-keynext", marker);
  return { ok: true };
}

export function watchNextFocus(marker: string): boolean {
  const target = document.querySelector(`[data-quelmaris-native-keynext="${marker}"]`);
  if (!target || document.activeElement !== target) return false;
  const state = ((window as unknown as { __quelmarisPublication?: Record<string, unknown> }).__quelmarisPublication ??= {});
  const label = (target.getAttribute("aria-label") || target.textContent || "").trim();
  state.nativeNextEvidence = { at: Date.now(), method: "keyboard", label, focusVerified: true, keyDelivered: false, delivered: false, isTrusted: false };
  const onKey = (e: KeyboardEvent) => {
    if (e.key !== "Enter") return;
    state.nativeNextEvidence = { at: Date.now(), method: "keyboard", label, focusVerified: true, keyDelivered: e.target === target, delivered: e.target === target, isTrusted: e.isTrusted };
  };
  document.addEventListener("keydown", onKey, true);
  setTimeout(() => document.removeEventListener("keydown", onKey, true), 2000);
  return true;
}

export function readNextEvidence(): unknown {
  return (window as unknown as { __quelmarisPublication?: Record<string, unknown> }).__quelmarisPublication?.nativeNextEvidence ?? null;
}

// ---- console side ----

export function createNativeInput(bridge: Bridge, options: NativeOptions = {}) {
  const { chrome } = bridge;
  const pollMs = options.pollMs ?? 500;
  const downloadLimitMs = options.downloadLimitMs ?? 90_000;
  const chooserLimitMs = options.chooserLimitMs ?? 10_000;
  const modifier = options.commandModifier ?? (bridge.info?.platform === "macos" ? 4 : 2);
  const run = async <T>(tabId: number, func: (...a: never[]) => unknown, args: unknown[] = []) =>
    (await chrome.scripting.executeScript({ target: { tabId }, func, args }))[0]?.result as T;
  const send = <T = any>(tabId: number, method: string, params: Record<string, unknown> = {}) =>
    chrome.debugger.sendCommand({ tabId }, method, params) as Promise<T>;

  async function originOf(tabId: number) {
    return run<string>(tabId, pageOrigin as (...a: never[]) => unknown);
  }

  async function withDebugger<T>(tabId: number, body: () => Promise<T>): Promise<T> {
    try {
      await chrome.debugger.attach({ tabId });
      return await body();
    } finally {
      await chrome.debugger.detach({ tabId });
    }
  }

  async function findMarked(tabId: number, selector: string, message: string): Promise<number> {
    const doc = await send<{ root: { nodeId: number } }>(tabId, "DOM.getDocument", { depth: 0 });
    const found = await send<{ nodeIds: number[] }>(tabId, "DOM.querySelectorAll", { nodeId: doc.root.nodeId, selector });
    if (found.nodeIds.length !== 1) throw new Error(message);
    return found.nodeIds[0];
  }

  async function nativeClick(tabId: number, point: { x: number; y: number }) {
    await send(tabId, "Input.dispatchMouseEvent", { type: "mouseMoved", x: point.x, y: point.y });
    for (const type of ["mousePressed", "mouseReleased"])
      await send(tabId, "Input.dispatchMouseEvent", { type, x: point.x, y: point.y, button: "left", clickCount: 1 });
  }

  async function controlPoint(tabId: number, origin: string, marker: string, purpose: string) {
    const point = await run<{ x: number; y: number } | { error: string }>(tabId, nativeControlPoint as (...a: never[]) => unknown, [origin, marker, purpose]);
    if (!point || "error" in point) throw new Error(point?.error ?? "The native control changed.");
    return point;
  }

  async function chooserUpload(tabId: number, nodeId: number, marker: string, file: string) {
    const described = await send<{ node: { backendNodeId: number } }>(tabId, "DOM.describeNode", { nodeId });
    let listener: ((...a: unknown[]) => unknown) | undefined;
    let timer: ReturnType<typeof setTimeout> | undefined;
    try {
      const opened = new Promise<{ backendNodeId: number }>((resolve, reject) => {
        timer = setTimeout(() => reject(new Error("Instagram did not open its native file chooser.")), chooserLimitMs);
        listener = (source, method, params) => {
          if ((source as { tabId: number }).tabId === tabId && method === "Page.fileChooserOpened") resolve(params as { backendNodeId: number });
        };
        chrome.debugger.onEvent.addListener(listener);
      });
      opened.catch(() => undefined);
      await send(tabId, "Page.enable");
      await send(tabId, "Page.setInterceptFileChooserDialog", { enabled: true });
      await nativeClick(tabId, await controlPoint(tabId, ORIGINS.instagram, marker, "chooser"));
      const chooser = await opened;
      if (chooser.backendNodeId !== described.node.backendNodeId) throw new Error("Instagram opened a different upload field.");
      await send(tabId, "DOM.setFileInputFiles", { backendNodeId: chooser.backendNodeId, files: [file] });
    } finally {
      if (timer !== undefined) clearTimeout(timer);
      if (listener) chrome.debugger.onEvent.removeListener(listener);
      await send(tabId, "Page.setInterceptFileChooserDialog", { enabled: false }).catch(() => undefined);
    }
  }

  async function identityIs(active: ActiveRun) {
    const seen = await inspect(chrome.scripting, active.tabId, active.platform);
    return seen?.identity === active.identity;
  }

  async function nativeMediaUpload(active: ActiveRun, bytes: unknown, marker: unknown) {
    const origin = ORIGINS[active.platform];
    const media = active.media;
    if (
      (active.platform !== "instagram" && active.platform !== "facebook") ||
      !origin ||
      !isMarker(marker) ||
      !media ||
      !(bytes instanceof Uint8Array) ||
      bytes.length !== media.size ||
      bytes.length > MAX_UPLOAD
    )
      throw new Error("Invalid native upload.");
    if ((await sha256Hex(bytes)) !== media.sha256) throw new Error("The approved media integrity check failed.");
    if (!(await chrome.permissions.contains({ permissions: ["debugger", "downloads"] })))
      throw new Error("Reload the updated Brisane and accept its native upload permissions.");
    const ext = ({ "video/mp4": "mp4", "image/png": "png", "image/jpeg": "jpg" } as Record<string, string>)[media.type];
    if (!ext) throw new Error("Unsupported native upload media type.");
    const filename = UPLOAD_FOLDER + crypto.randomUUID() + "." + ext;
    active.upload = { name: filename };
    const id = await chrome.downloads.download({ url: `data:${media.type};base64,${base64(bytes)}`, filename, saveAs: false, conflictAction: "uniquify" });
    active.upload.id = id;
    await active.save?.();
    let local: string | undefined;
    for (const started = Date.now(); Date.now() - started <= downloadLimitMs; await sleep(pollMs)) {
      const [record] = (await chrome.downloads.search({ id })) as Record<string, unknown>[];
      if (!record || record.byExtensionId !== chrome.runtime.id) throw new Error("The approved media download is unavailable.");
      if (record.state === "interrupted") throw new Error("Chrome interrupted the approved media download.");
      if (record.state === "complete") {
        if (record.fileSize !== media.size || record.exists !== true || !SAFE_DANGER.includes(String(record.danger)))
          throw new Error("Chrome has not cleared the approved media download.");
        local = String(record.filename);
        break;
      }
    }
    if (local === undefined) throw new Error("The approved media download did not finish.");
    if ((await originOf(active.tabId)) !== origin) throw new Error("The upload tab changed websites.");
    if (!(await identityIs(active))) throw new Error("The upload account changed.");
    const file = local;
    await withDebugger(active.tabId, async () => {
      if ((await originOf(active.tabId)) !== origin) throw new Error("The upload tab changed websites.");
      const selector = `[role="dialog"] input[type="file"][${MARKERS.upload}="${marker}"], dialog input[type="file"][${MARKERS.upload}="${marker}"]`;
      const nodeId = await findMarked(active.tabId, selector, "The native upload field changed.");
      if (active.platform === "instagram") await chooserUpload(active.tabId, nodeId, marker, file);
      else await send(active.tabId, "DOM.setFileInputFiles", { nodeId, files: [file] });
    });
  }

  async function settle(tabId: number) {
    await run(tabId, settleFrames as (...a: never[]) => unknown);
  }

  async function key(tabId: number, k: { key: string; code: string; keyCode: number; modifiers?: number; text?: string }) {
    const common = { key: k.key, code: k.code, windowsVirtualKeyCode: k.keyCode, modifiers: k.modifiers ?? 0 };
    await send(tabId, "Input.dispatchKeyEvent", { type: "keyDown", ...common, ...(k.text !== undefined ? { text: k.text } : {}) });
    await send(tabId, "Input.dispatchKeyEvent", { type: "keyUp", ...common });
  }

  async function nativeCaptionInsert(active: ActiveRun, marker: unknown) {
    const origin = ORIGINS[active.platform];
    const caption = active.caption;
    if (!origin || !isMarker(marker) || typeof caption !== "string" || caption.length > MAX_CAPTION) throw new Error("Invalid native caption.");
    const tabId = active.tabId;
    if ((await originOf(tabId)) !== origin) throw new Error("The caption destination changed.");
    let same = await identityIs(active);
    if (!same && active.platform === "tiktok") {
      const seen = await inspect(chrome.scripting, tabId, "tiktok");
      if (!seen?.identity) {
        await accountMenu(chrome.scripting, tabId, "tiktok", "open");
        await sleep(500);
        same = await identityIs(active);
        await accountMenu(chrome.scripting, tabId, "tiktok", "close");
      }
    }
    if (!same) throw new Error("The caption destination changed.");
    await withDebugger(tabId, async () => {
      const attr = `[${MARKERS.caption}="${marker}"]`;
      const selector = active.platform === "tiktok" ? attr : `[role="dialog"] ${attr}, dialog ${attr}`;
      const nodeId = await findMarked(tabId, selector, "The caption editor changed.");
      await send(tabId, "DOM.focus", { nodeId });
      await settle(tabId);
      await key(tabId, { key: "a", code: "KeyA", keyCode: 65, modifiers: modifier });
      await settle(tabId);
      if (active.platform === "tiktok") {
        await key(tabId, { key: "Backspace", code: "Backspace", keyCode: 8 });
        await settle(tabId);
      }
      const lines = caption.split("\n");
      for (let i = 0; i < lines.length; i++) {
        if (i > 0) {
          await key(tabId, { key: "Enter", code: "Enter", keyCode: 13, modifiers: 8, text: "\r" });
          await settle(tabId);
        }
        if (lines[i] !== "") {
          await send(tabId, "Input.insertText", { text: lines[i] });
          await settle(tabId);
        }
      }
    });
  }

  async function nativeNextClick(active: ActiveRun, marker: unknown) {
    const tabId = active.tabId;
    if (active.platform !== "facebook" || !isMarker(marker) || !(await identityIs(active))) throw new Error("The Facebook destination changed.");
    await withDebugger(tabId, async () => {
      await controlPoint(tabId, ORIGINS.facebook, marker, "next");
      const marked = await run<{ ok: true } | { error: string }>(tabId, markNextFocusTarget as (...a: never[]) => unknown, [marker]);
      if (!marked || "error" in marked) throw new Error(marked?.error ?? "The Next control is not keyboard accessible.");
      const nodeId = await findMarked(tabId, `[${MARKERS.keynext}="${marker}"]`, "The Next focus target changed.");
      await send(tabId, "DOM.focus", { nodeId });
      if (!(await run<boolean>(tabId, watchNextFocus as (...a: never[]) => unknown, [marker]))) throw new Error("The Next control did not retain focus.");
      await key(tabId, { key: "Enter", code: "Enter", keyCode: 13, text: "\r" });
      const evidence = await run<Record<string, unknown> | null>(tabId, readNextEvidence as (...a: never[]) => unknown);
      if (!evidence || evidence.method !== "keyboard" || evidence.keyDelivered !== true || evidence.isTrusted !== true)
        throw new Error("The Next control did not receive its native Enter key.");
    });
  }

  async function cleanupNativeUpload(active: ActiveRun) {
    try {
      const id = active.upload?.id;
      const name = active.upload?.name;
      if (!Number.isInteger(id) || typeof name !== "string") return;
      const escaped = UPLOAD_FOLDER.replace(/[.*+?^${}()|[\]\\]/g, "\\$&");
      if (!new RegExp(`^${escaped}[0-9a-f-]{36}\\.(mp4|png|jpg)$`).test(name)) return;
      const [record] = (await chrome.downloads.search({ id })) as Record<string, unknown>[];
      if (!record || record.byExtensionId !== chrome.runtime.id || record.state !== "complete") return;
      if (!String(record.filename).replace(/\\/g, "/").endsWith("/" + name)) return;
      await chrome.downloads.removeFile(id as number);
    } catch {
      // Cleaning up is best effort; the native side expires temporary uploads itself.
    }
  }

  return { nativeMediaUpload, nativeCaptionInsert, nativeNextClick, cleanupNativeUpload, nativeClick, controlPoint };
}
