// Fixture pages follow the account of each site's editor that the native
// input rules were written from, not the live sites.
import { afterAll, beforeAll, beforeEach, describe, expect, it } from "vitest";
import { createHash } from "node:crypto";
import { startHarness, type Harness } from "./harness";

let h: Harness;
beforeAll(async () => {
  h = await startHarness();
});
afterAll(async () => {
  await h?.close();
});
beforeEach(() => {
  h.calls.length = 0;
});

const MARK = "0b6c1a52-6f35-4b8e-9d42-3f1e2a7c9d10";
const FB_ID = "100012345678";
const PNG = [0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a, 0, 1, 2, 3, 250, 251, 252, 253];
const sha = (bytes: number[]) => createHash("sha256").update(Buffer.from(bytes)).digest("hex");

const doc = (body: string) =>
  `<!doctype html><html lang="en"><head><style>body{margin:0;font:14px sans-serif}</style></head><body>${body}</body></html>`;
const fbViewer = `<script type="application/json" data-sjs>{"x":[["CurrentUserInitialData",[],{"USER_ID":"${FB_ID}","ACCOUNT_ID":"${FB_ID}","NAME":"Alice Example"},1]]}</script>`;
const igNav = `<nav><a href="/">Home</a><a href="/explore/">Explore</a><a href="/alice.dev/"><img alt="" width="24" height="24"></a></nav>`;

interface Outcome {
  ok?: true;
  error?: string;
  attached: number;
  detached: number;
}

// Runs one operation of the console's native input in the console page and
// reports its failure text and how often the debugger was taken and released.
function native(fn: string, active: Record<string, unknown>, rest: unknown[] = [], bytes?: number[]): Promise<Outcome> {
  return h.inConsole<Outcome>(
    `const n = mod.createNativeInput(mod.bridge, { pollMs: 20, chooserLimitMs: 3000 });
     const d = mod.bridge.chrome.debugger;
     const attach = d.attach, detach = d.detach;
     let attached = 0, detached = 0;
     d.attach = (t) => { attached++; return attach(t); };
     d.detach = (t) => { detached++; return detach(t); };
     const args = arg.bytes ? [new Uint8Array(arg.bytes), ...arg.rest] : arg.rest;
     try { await n[arg.fn](arg.active, ...args); return { ok: true, attached, detached }; }
     catch (e) { return { error: e.message, attached, detached }; }
     finally { d.attach = attach; d.detach = detach; }`,
    { fn, active, rest, bytes },
  );
}

const cdpMethods = () => h.calls.filter((c) => c.action === "cdp").map((c) => c.data.method as string);

describe("native media upload", () => {
  const fbUploadPage = (inputs: string) =>
    doc(`${fbViewer}<div role="dialog" aria-label="Create post">${inputs}</div>`);
  const fbActive = (tabId: number, bytes = PNG) => ({
    tabId,
    platform: "facebook",
    identity: `profile:${FB_ID}`,
    media: { size: bytes.length, sha256: sha(bytes), type: "image/png" },
  });

  it("puts Facebook's file into its marked field with the approved bytes and releases the debugger", async () => {
    const tabId = await h.openTab("https://www.facebook.com/", fbUploadPage(`<input type="file" data-quelmaris-native-upload="${MARK}">`));
    const out = await native("nativeMediaUpload", fbActive(tabId), [MARK], PNG);
    expect(out).toEqual({ ok: true, attached: 1, detached: 1 });
    const file = await h.tab(tabId).page.evaluate(async () => {
      const f = (document.querySelector("input[type=file]") as HTMLInputElement).files![0];
      return { name: f.name, bytes: [...new Uint8Array(await f.arrayBuffer())] };
    });
    expect(file.bytes).toEqual(PNG);
    expect(file.name).toMatch(/^[0-9a-f-]{36}\.png$/);
    const download = h.calls.find((c) => c.action === "download")!;
    expect(download.data).toMatchObject({ saveAs: false, conflictAction: "uniquify" });
    expect(download.data.filename).toMatch(/^Quelmaris Social\/Temporary Uploads\/[0-9a-f-]{36}\.png$/);
  });

  it.each([
    ["a digest that differs from the approved one", { sha256: "0".repeat(64) }, "The approved media integrity check failed."],
    ["a size that differs from the media's", { size: PNG.length + 1 }, "Invalid native upload."],
    ["a type without an extension", { type: "image/gif" }, "Unsupported native upload media type."],
  ])("never writes the bytes for %s", async (_name, media, message) => {
    const tabId = await h.openTab("https://www.facebook.com/", fbUploadPage(`<input type="file" data-quelmaris-native-upload="${MARK}">`));
    const active = fbActive(tabId);
    const out = await native("nativeMediaUpload", { ...active, media: { ...active.media, ...media } }, [MARK], PNG);
    expect(out.error).toBe(message);
    expect(h.calls.map((c) => c.action)).not.toContain("download");
  });

  it("refuses a malformed marker", async () => {
    const tabId = await h.openTab("https://www.facebook.com/", fbUploadPage(""));
    expect((await native("nativeMediaUpload", fbActive(tabId), [MARK.toUpperCase()], PNG)).error).toBe("Invalid native upload.");
  });

  it("stops at the permissions when the native side does not support native publication", async () => {
    const tabId = await h.openTab("https://www.facebook.com/", fbUploadPage(`<input type="file" data-quelmaris-native-upload="${MARK}">`));
    const info = h.actions.info;
    h.actions.info = (data, harness) => ({ ...(info(data, harness) as object), supported: false });
    try {
      await h.restartConsole();
      h.calls.length = 0;
      const out = await native("nativeMediaUpload", fbActive(tabId), [MARK], PNG);
      expect(out.error).toBe("Reload the updated Brisane and accept its native upload permissions.");
      // The restarted console's own start-up reads may still be arriving.
      expect(h.calls.map((c) => c.action).filter((a) => a !== "info" && a !== "storage_get")).toEqual([]);
    } finally {
      h.actions.info = info;
      await h.restartConsole();
    }
  });

  it("stops when the marked field is found twice, releasing the debugger", async () => {
    const tabId = await h.openTab(
      "https://www.facebook.com/",
      fbUploadPage(`<input type="file" data-quelmaris-native-upload="${MARK}"><input type="file" data-quelmaris-native-upload="${MARK}">`),
    );
    expect(await native("nativeMediaUpload", fbActive(tabId), [MARK], PNG)).toEqual({
      error: "The native upload field changed.",
      attached: 1,
      detached: 1,
    });
    expect(cdpMethods()).not.toContain("DOM.setFileInputFiles");
  });

  it("stops before the debugger when the signed-in account changed", async () => {
    const tabId = await h.openTab("https://www.facebook.com/", fbUploadPage(`<input type="file" data-quelmaris-native-upload="${MARK}">`));
    const out = await native("nativeMediaUpload", { ...fbActive(tabId), identity: "profile:100099999999" }, [MARK], PNG);
    expect(out).toEqual({ error: "The upload account changed.", attached: 0, detached: 0 });
  });

  const igPage = (selectTarget: string) =>
    doc(`${igNav}<div role="dialog" aria-label="Create new post">
      <input type="file" id="marked" data-quelmaris-native-upload="${MARK}" style="display:none">
      <input type="file" id="other" style="display:none">
      <button type="button" data-quelmaris-native-select="${MARK}" style="width:200px;height:40px">Select from computer</button>
    </div>
    <script>document.querySelector("button").addEventListener("click", () => document.getElementById("${selectTarget}").click());</script>`);
  const igActive = (tabId: number) => ({
    tabId,
    platform: "instagram",
    identity: "alice.dev",
    media: { size: PNG.length, sha256: sha(PNG), type: "image/png" },
  });

  it("selects Instagram's file through its own chooser and switches interception off", async () => {
    const tabId = await h.openTab("https://www.instagram.com/", igPage("marked"));
    expect(await native("nativeMediaUpload", igActive(tabId), [MARK], PNG)).toEqual({ ok: true, attached: 1, detached: 1 });
    const bytes = await h.tab(tabId).page.evaluate(async () => [
      ...new Uint8Array(await (document.getElementById("marked") as HTMLInputElement).files![0].arrayBuffer()),
    ]);
    expect(bytes).toEqual(PNG);
    const intercept = h.calls.filter((c) => c.data?.method === "Page.setInterceptFileChooserDialog").map((c) => c.data.params.enabled);
    expect(intercept).toEqual([true, false]);
  });

  it("refuses a chooser opened for another field and switches interception off", async () => {
    const tabId = await h.openTab("https://www.instagram.com/", igPage("other"));
    expect(await native("nativeMediaUpload", igActive(tabId), [MARK], PNG)).toEqual({
      error: "Instagram opened a different upload field.",
      attached: 1,
      detached: 1,
    });
    const intercept = h.calls.filter((c) => c.data?.method === "Page.setInterceptFileChooserDialog").map((c) => c.data.params.enabled);
    expect(intercept).toEqual([true, false]);
    expect(cdpMethods()).not.toContain("DOM.setFileInputFiles");
    expect(await h.tab(tabId).page.evaluate(() => (document.getElementById("other") as HTMLInputElement).files!.length)).toBe(0);
  });
});

describe("native caption", () => {
  const editorPage = doc(`${fbViewer}<div role="dialog" aria-label="Create post">
    <div contenteditable="true" data-quelmaris-native-caption="${MARK}" style="min-height:40px">old text</div></div>
    <script>window.keys = []; document.addEventListener("keydown", (e) => keys.push((e.shiftKey ? "Shift+" : "") + e.key));</script>`);

  it.each([
    ["two lines", "first line\nsecond line", ["first line", "second line"], 1, "first line\nsecond line"],
    ["an empty middle line", "top\n\nbottom", ["top", "bottom"], 2, "top\n\nbottom"],
    ["one line", "only", ["only"], 0, "only"],
  ])("types %s over the old text", async (_name, caption, inserts, enters, readBack) => {
    const tabId = await h.openTab("https://www.facebook.com/", editorPage);
    const out = await native("nativeCaptionInsert", { tabId, platform: "facebook", identity: `profile:${FB_ID}`, caption }, [MARK]);
    expect(out).toEqual({ ok: true, attached: 1, detached: 1 });
    const inserted = h.calls.filter((c) => c.data?.method === "Input.insertText").map((c) => c.data.params.text);
    expect(inserted).toEqual(inserts);
    const enterDowns = h.calls.filter((c) => c.data?.method === "Input.dispatchKeyEvent" && c.data.params.key === "Enter" && c.data.params.type === "keyDown");
    expect(enterDowns).toHaveLength(enters);
    for (const e of enterDowns) expect(e.data.params).toMatchObject({ modifiers: 8, text: "\r" });
    const page = h.tab(tabId).page;
    const [text, keys] = await page.evaluate(() => [(document.querySelector("[contenteditable]") as HTMLElement).innerText, (window as any).keys]);
    expect(text.replace(/\n$/, "")).toBe(readBack);
    expect(keys.filter((k: string) => k === "Shift+Enter")).toHaveLength(enters);
  });

  it("refuses a caption editor outside the dialog and releases the debugger", async () => {
    const tabId = await h.openTab(
      "https://www.facebook.com/",
      doc(`${fbViewer}<div contenteditable="true" data-quelmaris-native-caption="${MARK}">x</div>`),
    );
    expect(await native("nativeCaptionInsert", { tabId, platform: "facebook", identity: `profile:${FB_ID}`, caption: "a" }, [MARK])).toEqual({
      error: "The caption editor changed.",
      attached: 1,
      detached: 1,
    });
  });
});

describe("native Next press", () => {
  const nextPage = (script = "") =>
    doc(`${fbViewer}<div role="dialog" aria-label="Create post" style="height:300px;overflow:auto">
      <div style="height:900px"></div>
      <div role="button" tabindex="0" aria-label="Next"><span data-quelmaris-native-next="${MARK}">Next</span></div>
    </div><script>window.pressed = 0; document.querySelector('[role=button]').addEventListener("keydown", (e) => { if (e.key === "Enter") pressed++; });${script}</script>`);

  it("counts a genuine Enter delivered to the scrolled-in control", async () => {
    const tabId = await h.openTab("https://www.facebook.com/", nextPage());
    expect(await native("nativeNextClick", { tabId, platform: "facebook", identity: `profile:${FB_ID}` }, [MARK])).toEqual({
      ok: true,
      attached: 1,
      detached: 1,
    });
    const page = h.tab(tabId).page;
    expect(await page.evaluate(() => [(window as any).pressed, document.activeElement?.getAttribute("data-quelmaris-native-keynext")])).toEqual([1, MARK]);
    const scrolled = await page.evaluate(() => {
      const r = document.querySelector("[data-quelmaris-native-next]")!.getBoundingClientRect();
      return r.bottom <= innerHeight - 12 || r.bottom <= 300 + 12;
    });
    expect(scrolled).toBe(true);
  });

  it("does not count a key the page swallowed and replayed from script", async () => {
    const swallow = `window.addEventListener("keydown", (e) => { if (e.isTrusted && e.key === "Enter") { e.stopImmediatePropagation(); e.target.dispatchEvent(new KeyboardEvent("keydown", { key: "Enter", bubbles: true })); } }, true);`;
    const tabId = await h.openTab("https://www.facebook.com/", nextPage(swallow));
    expect(await native("nativeNextClick", { tabId, platform: "facebook", identity: `profile:${FB_ID}` }, [MARK])).toEqual({
      error: "The Next control did not receive its native Enter key.",
      attached: 1,
      detached: 1,
    });
  });

  it("describes a covered Next control in at most 260 characters", async () => {
    const tabId = await h.openTab(
      "https://www.facebook.com/",
      doc(`${fbViewer}<div role="dialog"><div role="button" tabindex="0" aria-label="Next"><span data-quelmaris-native-next="${MARK}">Next</span></div></div>
        <div style="position:fixed;inset:0;background:#0008"></div>`),
    );
    const out = await native("nativeNextClick", { tabId, platform: "facebook", identity: `profile:${FB_ID}` }, [MARK]);
    expect(out.error).toMatch(/^Native control is not hittable: span .*viewport 1280x800 hit div/);
    expect(out.error!.length).toBeLessThanOrEqual(260);
    expect(out.detached).toBe(1);
  });

  it("refuses a Next control that is not a keyboard-reachable button", async () => {
    const tabId = await h.openTab(
      "https://www.facebook.com/",
      doc(`${fbViewer}<div role="dialog"><div role="button" aria-label="Next" aria-disabled="true"><span data-quelmaris-native-next="${MARK}">Next</span></div></div>`),
    );
    const out = await native("nativeNextClick", { tabId, platform: "facebook", identity: `profile:${FB_ID}` }, [MARK]);
    expect(out).toEqual({ error: "The Next control is not keyboard accessible.", attached: 1, detached: 1 });
  });
});

describe("temporary upload clean-up", () => {
  it("removes only the console's own completed upload under its own name", async () => {
    const tabId = await h.openTab("https://www.facebook.com/", doc(`${fbViewer}<div role="dialog"><input type="file" data-quelmaris-native-upload="${MARK}"></div>`));
    const active = { tabId, platform: "facebook", identity: `profile:${FB_ID}`, media: { size: PNG.length, sha256: sha(PNG), type: "image/png" } };
    const out = await h.inConsole<any>(
      `const n = mod.createNativeInput(mod.bridge, { pollMs: 20 });
       const a = arg.active;
       await n.nativeMediaUpload(a, new Uint8Array(arg.bytes), arg.mark);
       const exists = async () => (await mod.bridge.chrome.downloads.search({ id: a.upload.id }))[0].exists;
       await n.cleanupNativeUpload({ upload: { id: a.upload.id, name: "Quelmaris Social/Temporary Uploads/not-a-uuid.png" } });
       await n.cleanupNativeUpload({ upload: { id: String(a.upload.id), name: a.upload.name } });
       const kept = await exists();
       await n.cleanupNativeUpload(a);
       return { kept, gone: !(await exists()), name: a.upload.name };`,
      { active, bytes: PNG, mark: MARK },
    );
    expect(out).toMatchObject({ kept: true, gone: true });
    expect(h.calls.filter((c) => c.action === "download_remove")).toHaveLength(1);
  });
});
