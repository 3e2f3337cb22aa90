// Headless Chromium with a real DevTools channel, for the console's page
// functions: they depend on layout, scrolling and trusted input, which jsdom
// does not have. The console runs the built console.js from a routed origin;
// its `social_host` calls reach a fake host here, which forwards `cdp` to the
// fixture tab's DevTools session. Every request is answered by a route and the
// host resolver maps every name to nothing, so nothing leaves the process.
import { build } from "vite";
import { chromium, type Browser, type BrowserContext, type CDPSession, type Page } from "playwright-core";
import { mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { dirname, join, resolve } from "node:path";

const uiRoot = resolve(__dirname, "../..");
export const CONSOLE_ORIGIN = "https://console.quelmaris.test";

let builtConsole: string | undefined;

/** The console module exactly as the product packs it. */
export async function builtConsoleScript(): Promise<string> {
  if (builtConsole) return builtConsole;
  const out = mkdtempSync(join(tmpdir(), "qd-social-build-"));
  try {
    await build({ root: uiRoot, configFile: join(uiRoot, "vite.config.ts"), logLevel: "silent", build: { outDir: out, emptyOutDir: true } });
    builtConsole = readFileSync(join(out, "social", "console.js"), "utf8");
    return builtConsole;
  } finally {
    rmSync(out, { recursive: true, force: true });
  }
}

export type Action = (data: any, harness: Harness) => unknown | Promise<unknown>;

export interface Harness {
  browser: Browser;
  context: BrowserContext;
  consolePage: Page;
  /** Every `social_host` call the console made, in order. */
  calls: { action: string; data: any }[];
  /** Fixture documents by full URL. */
  pages: Map<string, string>;
  /** Opens a fixture in a new tab with its DevTools session; returns its tab id. */
  openTab(url: string, html: string, size?: { width: number; height: number }): Promise<number>;
  tab(tabId: number): { page: Page; session: CDPSession };
  /** Runs a function in the console page with the console module's namespace. */
  inConsole<T>(body: string, arg?: unknown): Promise<T>;
  actions: Record<string, Action>;
  downloads: string;
  restartConsole(): Promise<void>;
  close(): Promise<void>;
}

export async function startHarness(actions: Record<string, Action> = {}): Promise<Harness> {
  const script = await builtConsoleScript();
  const browser = await chromium.launch({
    executablePath: process.env.QD_CHROMIUM || "/usr/bin/chromium",
    // Tests run as root, where Chromium's sandbox cannot start.
    args: ["--no-sandbox", "--host-resolver-rules=MAP * ~NOTFOUND"],
  });
  const context = await browser.newContext({ viewport: { width: 1280, height: 800 } });
  const pages = new Map<string, string>();
  pages.set(`${CONSOLE_ORIGIN}/social/index.html`, '<!doctype html><html><body><div id="console"></div></body></html>');
  await context.route("**/*", async (route) => {
    const url = route.request().url();
    if (url === `${CONSOLE_ORIGIN}/social/console.js`)
      return route.fulfill({ status: 200, contentType: "text/javascript", body: script });
    const html = pages.get(url.split("#")[0]);
    if (html !== undefined) return route.fulfill({ status: 200, contentType: "text/html; charset=utf-8", body: html });
    return route.fulfill({ status: 404, contentType: "text/plain", body: "not found" });
  });

  const tabs = new Map<number, { page: Page; session: CDPSession }>();
  const queued: unknown[] = [];
  let nextTab = 100;
  const downloads = mkdtempSync(join(tmpdir(), "qd-social-downloads-"));
  let nextUpload = 1;
  const records = new Map<number, Record<string, unknown>>();
  const calls: { action: string; data: any }[] = [];

  const harness: Harness = {
    browser,
    context,
    consolePage: undefined as unknown as Page,
    calls,
    pages,
    actions: {},
    downloads,
    async openTab(url, html, size) {
      pages.set(url, html);
      const page = await context.newPage();
      if (size) await page.setViewportSize(size);
      const session = await context.newCDPSession(page);
      const tabId = nextTab++;
      for (const method of ["Page.fileChooserOpened"])
        session.on(method as "Page.fileChooserOpened", (params: unknown) => queued.push({ tabId, method, params }));
      await page.goto(url);
      tabs.set(tabId, { page, session });
      return tabId;
    },
    tab(tabId) {
      const t = tabs.get(tabId);
      if (!t) throw new Error(`no tab ${tabId}`);
      return t;
    },
    inConsole(body, arg) {
      // Passed as text: the test runner rewrites dynamic imports in functions.
      const source = `(async () => { const mod = await import("/social/console.js"); const arg = ${JSON.stringify(arg ?? null)}; ${body} })()`;
      return harness.consolePage.evaluate(source) as Promise<any>;
    },
    /** Loads the console afresh, so that it reads `info` and the state again. */
    async restartConsole() {
      await harness.consolePage.reload();
      await harness.consolePage.evaluate('import("/social/console.js").then(() => true)');
    },
    async close() {
      await browser.close();
      rmSync(downloads, { recursive: true, force: true });
    },
  };

  const defaults: Record<string, Action> = {
    info: () => ({ product: "Quelmaris Drelvaunt", version: "2.2.2", supported: true, adapterVersion: "0.2.25", platform: "linux" }),
    storage_get: () => ({}),
    debugger_attach: () => null,
    events: () => queued.splice(0),
    cdp: ({ tabId, method, params }) => harness.tab(tabId).session.send(method, params),
    download: ({ url, filename }) => {
      const m = /^data:[^;,]*;base64,(.*)$/.exec(url);
      if (!m) throw "Missing approved bytes.";
      const id = nextUpload++;
      const bytes = Buffer.from(m[1], "base64");
      const path = join(downloads, String(id), filename);
      mkdirSync(dirname(path), { recursive: true });
      writeFileSync(path, bytes);
      records.set(id, { id, byExtensionId: "quelmaris-native-social", state: "complete", fileSize: bytes.length, exists: true, danger: "safe", filename: path });
      return id;
    },
    download_search: ({ id }) => (records.has(id) ? [records.get(id)] : []),
    download_remove: ({ id }) => {
      const r = records.get(id);
      if (!r) throw "Unknown temporary upload.";
      rmSync(r.filename as string, { force: true });
      r.exists = false;
      return null;
    },
  };
  harness.actions = { ...defaults, ...actions };

  const consolePage = await context.newPage();
  harness.consolePage = consolePage;
  await consolePage.exposeFunction("__qdHost", async (command: string, args: { action: string; data: unknown }) => {
    if (command !== "social_host") return { error: "Unknown command." };
    calls.push({ action: args.action, data: args.data });
    const handler = harness.actions[args.action];
    if (!handler) return { error: "Unsupported local publisher operation." };
    try {
      return { value: (await handler(args.data, harness)) ?? null };
    } catch (e) {
      return { error: typeof e === "string" ? e : e instanceof Error ? e.message : String(e) };
    }
  });
  await consolePage.addInitScript(() => {
    const host = (window as unknown as { __qdHost: (c: string, a: unknown) => Promise<{ value?: unknown; error?: string }> }).__qdHost;
    Object.defineProperty(window, "__QD__", {
      value: Object.freeze({
        invoke: async (cmd: string, args: unknown) => {
          const r = await host(cmd, args);
          if (r.error !== undefined) throw r.error;
          return r.value;
        },
        listen: async () => () => undefined,
      }),
    });
  });
  await consolePage.goto(`${CONSOLE_ORIGIN}/social/index.html`);
  await consolePage.evaluate('import("/social/console.js").then(() => true)');
  return harness;
}
