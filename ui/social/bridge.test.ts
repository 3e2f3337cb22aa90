import { afterEach, describe, expect, it, vi } from "vitest";
import { createBridge, functionDeclaration, type Call } from "./bridge";

type Handler = (data: any) => unknown;

// A stand-in for the native `social_host` command: each action answers from
// the table (a thrown string becomes the command's rejection), and every call
// is recorded in order.
function fakeHost(actions: Record<string, Handler> = {}) {
  const calls: { action: string; data: any }[] = [];
  const table: Record<string, Handler> = {
    info: () => ({ product: "Quelmaris Drelvaunt", version: "2.2.2", supported: false, adapterVersion: "0.2.25", platform: "linux" }),
    storage_get: () => ({}),
    ...actions,
  };
  const call: Call = async (command, args) => {
    expect(command).toBe("social_host");
    const { action, data } = args as { action: string; data: any };
    calls.push({ action, data });
    const handler = table[action];
    if (!handler) throw "Unsupported local publisher operation.";
    return handler(data);
  };
  return { call, calls, actions: () => calls.map((c) => c.action) };
}

afterEach(() => {
  vi.useRealTimers();
});

describe("console bridge storage", () => {
  const state = { pairing: { token: "t" }, scheduleEnabled: true, empty: null };
  it.each([
    ["an object of defaults for a missing key", { inbox: [] }, { inbox: [] }],
    ["an array naming a missing key", ["inbox"], { inbox: undefined }],
    ["a single key", "pairing", { pairing: { token: "t" } }],
    ["a default over a stored null", { empty: 5 }, { empty: 5 }],
    ["a stored value over its default", { scheduleEnabled: false }, { scheduleEnabled: true }],
    ["an array with a stored null", ["empty"], { empty: null }],
    ["nothing", undefined, state],
    ["null", null, state],
  ])("get with %s", async (_name, keys, expected) => {
    const host = fakeHost({ storage_get: () => state });
    const bridge = createBridge(host.call, { pageUrl: "qd://localhost/social/index.html" });
    expect(await bridge.chrome.storage.local.get(keys as any)).toStrictEqual(expected);
  });

  it("remove wraps one key in an array and passes an array as it is; set sends the values", async () => {
    const host = fakeHost({ storage_remove: () => null, storage_set: () => null });
    const { chrome } = createBridge(host.call, { pageUrl: "qd://localhost/social/index.html" });
    await chrome.storage.local.remove("pairing");
    await chrome.storage.local.remove(["a", "b"]);
    await chrome.storage.local.set({ scheduleEnabled: false });
    expect(host.calls).toEqual([
      { action: "storage_remove", data: ["pairing"] },
      { action: "storage_remove", data: ["a", "b"] },
      { action: "storage_set", data: { scheduleEnabled: false } },
    ]);
  });
});

describe("console bridge members", () => {
  it("addresses tabs, windows, downloads and the debugger through their actions", async () => {
    const host = fakeHost(
      Object.fromEntries(
        ["tabs_create", "tabs_get", "tabs_update", "tabs_list", "window_get", "window_update", "download", "download_search", "download_remove", "debugger_attach", "cdp"].map(
          (a) => [a, () => a],
        ),
      ),
    );
    const { chrome } = createBridge(host.call, { pageUrl: "qd://localhost/social/index.html" });
    await chrome.tabs.create({ url: "https://x.example/", active: true });
    await chrome.tabs.get(7);
    await chrome.tabs.update(7, { url: "u", tabId: 99 });
    await chrome.tabs.query({ active: true });
    await chrome.windows.get(7);
    await chrome.windows.update(7, { focused: true });
    await chrome.downloads.download({ url: "data:,", filename: "a.png" });
    await chrome.downloads.search({ id: 3 });
    await chrome.downloads.removeFile(3);
    await chrome.debugger.attach({ tabId: 7 });
    expect(await chrome.debugger.sendCommand({ tabId: 7 }, "Input.insertText", { text: "a" })).toBe("cdp");
    await chrome.debugger.sendCommand({ tabId: 7 }, "Page.enable");
    await chrome.debugger.detach({ tabId: 7 });
    await chrome.action.setBadgeText({ text: "1" });
    expect(host.calls).toEqual([
      { action: "tabs_create", data: { url: "https://x.example/", active: true } },
      { action: "tabs_get", data: { tabId: 7 } },
      { action: "tabs_update", data: { url: "u", tabId: 7 } },
      { action: "tabs_list", data: {} },
      { action: "window_get", data: { tabId: 7 } },
      { action: "window_update", data: { focused: true, tabId: 7 } },
      { action: "download", data: { url: "data:,", filename: "a.png" } },
      { action: "download_search", data: { id: 3 } },
      { action: "download_remove", data: { id: 3 } },
      { action: "debugger_attach", data: { tabId: 7 } },
      { action: "cdp", data: { tabId: 7, method: "Input.insertText", params: { text: "a" } } },
      { action: "cdp", data: { tabId: 7, method: "Page.enable", params: {} } },
    ]);
  });

  it.each([
    ["windows", "win"],
    ["macos", "mac"],
    ["linux", "linux"],
    ["other", "linux"],
  ])("reports the platform %s as %s, with the runtime's id, manifest and addresses", async (platform, os) => {
    const host = fakeHost({
      info: () => ({ product: "Quelmaris Drelvaunt", version: "1", supported: false, adapterVersion: "0.2.25", platform }),
    });
    const bridge = createBridge(host.call, { pageUrl: "qd://localhost/social/index.html" });
    expect(await bridge.start()).toBe(true);
    bridge.stop();
    const { runtime, permissions } = bridge.chrome;
    expect(await runtime.getPlatformInfo()).toEqual({ os });
    expect(runtime.id).toBe("quelmaris-native-social");
    expect(runtime.getManifest()).toEqual({ version: "0.2.25" });
    expect(runtime.getURL("worker.json")).toBe("qd://localhost/social/worker.json");
    expect(await permissions.contains({ permissions: ["debugger"] })).toBe(false);
  });

  it("rejects with the native side's message", async () => {
    const host = fakeHost({ tabs_get: () => { throw "The publication window was closed."; } });
    const { chrome } = createBridge(host.call, { pageUrl: "qd://localhost/social/index.html" });
    await expect(chrome.tabs.get(1)).rejects.toThrow("The publication window was closed.");
  });
});

describe("console bridge alarm", () => {
  it("keeps one 30-second timer however often it is created", async () => {
    vi.useFakeTimers();
    const { chrome } = createBridge(fakeHost().call, { pageUrl: "qd://localhost/social/index.html" });
    const seen: unknown[] = [];
    chrome.alarms.onAlarm.addListener((a) => seen.push(a));
    chrome.alarms.create("first", { periodInMinutes: 1 });
    chrome.alarms.create("second", { periodInMinutes: 5 });
    expect(vi.getTimerCount()).toBe(1);
    vi.advanceTimersByTime(29_999);
    expect(seen).toEqual([]);
    vi.advanceTimersByTime(1);
    expect(seen).toEqual([{ name: "second" }]);
    vi.advanceTimersByTime(30_000);
    expect(seen).toEqual([{ name: "second" }, { name: "second" }]);
  });
});

describe("console bridge page execution", () => {
  function pageHost(opts: { exception?: object } = {}) {
    let loader = "L1";
    let contexts = 0;
    const host = fakeHost({
      cdp: ({ method, params }) => {
        if (method === "Page.getFrameTree") return { frameTree: { frame: { id: "F", loaderId: loader } } };
        if (method === "Page.createIsolatedWorld") return { executionContextId: ++contexts };
        if (method === "Runtime.callFunctionOn") {
          if (opts.exception) return { result: {}, exceptionDetails: opts.exception };
          // Run the declaration as the page would, so its text is checked too.
          const value = (0, eval)("(" + params.functionDeclaration + ")")();
          return { result: { type: typeof value, value } };
        }
        throw "Unsupported native action.";
      },
    });
    return { ...host, navigate: (id: string) => void (loader = id) };
  }

  it("creates one isolated world per loader and reuses it until the page navigates", async () => {
    const host = pageHost();
    const { chrome } = createBridge(host.call, { pageUrl: "qd://localhost/social/index.html" });
    const add = (a: number, b: number) => a + b;
    expect(await chrome.scripting.executeScript({ target: { tabId: 4 }, func: add, args: [2, 3] })).toEqual([{ frameId: 0, result: 5 }]);
    await chrome.scripting.executeScript({ target: { tabId: 4 }, func: add, args: [1, 1], world: "ISOLATED" });
    host.navigate("L2");
    await chrome.scripting.executeScript({ target: { tabId: 4 }, func: add, args: [1, 1] });
    const worlds = host.calls.filter((c) => c.data.method === "Page.createIsolatedWorld");
    expect(worlds.map((c) => c.data.params)).toEqual([
      { frameId: "F", worldName: "quelmaris-packaged-social", grantUniveralAccess: false },
      { frameId: "F", worldName: "quelmaris-packaged-social", grantUniveralAccess: false },
    ]);
    const runs = host.calls.filter((c) => c.data.method === "Runtime.callFunctionOn").map((c) => c.data.params);
    expect(runs.map((p) => p.executionContextId)).toEqual([1, 1, 2]);
    expect(runs[0]).toMatchObject({ awaitPromise: true, returnByValue: true, userGesture: true });
  });

  it("writes the call as the function applied to its JSON arguments", () => {
    const f = function pick(x: { a: string }) { return x.a; };
    expect(functionDeclaration(f as any, [{ a: "q\"" }])).toBe(
      "function(){return (" + f.toString() + ")(...[{\"a\":\"q\\\"\"}]);}",
    );
  });

  it.each([
    ["the exception's description", { text: "Uncaught", exception: { description: "Error: x\n    at f" } }, "Error: x\n    at f"],
    ["the text without a description", { text: "Uncaught x" }, "Uncaught x"],
    ["the fixed sentence with neither", {}, "The page action failed."],
  ])("fails a throwing page function with %s", async (_name, exception, message) => {
    const { chrome } = createBridge(pageHost({ exception }).call, { pageUrl: "qd://localhost/social/index.html" });
    await expect(
      chrome.scripting.executeScript({ target: { tabId: 1 }, func: () => { throw new Error("x"); } }),
    ).rejects.toThrow(message);
  });

  it("refuses any world but the isolated one before touching the tab", async () => {
    const host = pageHost();
    const { chrome } = createBridge(host.call, { pageUrl: "qd://localhost/social/index.html" });
    await expect(chrome.scripting.executeScript({ target: { tabId: 1 }, func: () => 1, world: "MAIN" })).rejects.toThrow(
      "Unsupported page execution world.",
    );
    expect(host.calls).toEqual([]);
  });
});

describe("console bridge fetch", () => {
  it("makes no call when the signal is already aborted", async () => {
    const host = fakeHost({ http: () => ({ status: 200, contentType: "text/plain", body: "" }) });
    const bridge = createBridge(host.call, { pageUrl: "qd://localhost/social/index.html" });
    const abort = new AbortController();
    abort.abort();
    await expect(bridge.fetch("https://ostrel.example/api/device/jobs", { signal: abort.signal })).rejects.toThrow(
      "Ostrel request was cancelled.",
    );
    expect(host.calls).toEqual([]);
  });

  it("passes only the job token as the claim and turns the Base64 body into a response", async () => {
    const host = fakeHost({ http: () => ({ status: 201, contentType: "application/json", body: btoa('{"ok":true}') }) });
    const bridge = createBridge(host.call, { pageUrl: "qd://localhost/social/index.html" });
    const res = await bridge.fetch(new URL("https://ostrel.example/api/device/jobs/1"), {
      method: "POST",
      body: "{}",
      headers: { "x-job-token": "claim-1", Authorization: "Bearer nope", "Content-Type": "text/plain" },
      credentials: "include",
      redirect: "follow",
    });
    expect(host.calls).toEqual([
      { action: "http", data: { url: "https://ostrel.example/api/device/jobs/1", method: "POST", body: "{}", claim: "claim-1" } },
    ]);
    expect(res.status).toBe(201);
    expect(res.headers.get("Content-Type")).toBe("application/json");
    expect(await res.json()).toEqual({ ok: true });
  });

  it("defaults to GET without a claim, keeps binary bytes and rejects with the relay's message", async () => {
    let fail = false;
    const host = fakeHost({
      http: () => {
        if (fail) throw "Pair this application with Ostrel first.";
        return { status: 200, contentType: "image/png", body: btoa("\x89PNG\xff\x00") };
      },
    });
    const bridge = createBridge(host.call, { pageUrl: "qd://localhost/social/index.html" });
    const res = await bridge.fetch("https://ostrel.example/api/device/media/1");
    expect(host.calls[0].data).toEqual({ url: "https://ostrel.example/api/device/media/1", method: "GET", body: null, claim: null });
    expect([...new Uint8Array(await res.arrayBuffer())]).toEqual([0x89, 0x50, 0x4e, 0x47, 0xff, 0x00]);
    fail = true;
    await expect(bridge.fetch("https://ostrel.example/api/device/jobs")).rejects.toThrow("Pair this application with Ostrel first.");
  });
});

describe("console bridge start and event pump", () => {
  it("sends no events action without a listener and delivers events to listeners", async () => {
    vi.useFakeTimers();
    const host = fakeHost({
      events: () => [{ tabId: 3, method: "Page.fileChooserOpened", params: { mode: "selectSingle" } }],
    });
    const bridge = createBridge(host.call, { pageUrl: "qd://localhost/social/index.html" });
    expect(await bridge.start()).toBe(true);
    await vi.advanceTimersByTimeAsync(1000);
    expect(host.actions()).toEqual(["info", "storage_get"]);
    const seen: unknown[][] = [];
    const listener = (...args: unknown[]) => seen.push(args);
    bridge.chrome.debugger.onEvent.addListener(listener);
    await vi.advanceTimersByTimeAsync(200);
    expect(host.actions()).toEqual(["info", "storage_get", "events"]);
    expect(seen).toEqual([[{ tabId: 3 }, "Page.fileChooserOpened", { mode: "selectSingle" }]]);
    bridge.chrome.debugger.onEvent.removeListener(listener);
    await vi.advanceTimersByTimeAsync(1000);
    expect(host.actions()).toHaveLength(3);
    bridge.stop();
  });

  it("ignores a failing events call", async () => {
    vi.useFakeTimers();
    let n = 0;
    const host = fakeHost({
      events: () => {
        if (n++ === 0) throw "poisoned lock: another task failed inside";
        return [{ tabId: 1, method: "M", params: {} }];
      },
    });
    const bridge = createBridge(host.call, { pageUrl: "qd://localhost/social/index.html" });
    await bridge.start();
    const seen: unknown[] = [];
    bridge.chrome.debugger.onEvent.addListener((_t, m) => seen.push(m));
    await vi.advanceTimersByTimeAsync(400);
    expect(seen).toEqual(["M"]);
    bridge.stop();
  });

  it.each([
    ["info fails", { info: () => { throw "poisoned lock: another task failed inside"; } }, ["info"]],
    ["storage_get fails", { storage_get: () => { throw "Invalid device state."; } }, ["info", "storage_get"]],
  ])("stops the module when %s", async (_name, actions, called) => {
    vi.useFakeTimers();
    const host = fakeHost({ ...actions, events: () => [] });
    const bridge = createBridge(host.call, { pageUrl: "qd://localhost/social/index.html" });
    bridge.chrome.debugger.onEvent.addListener(() => undefined);
    expect(await bridge.start()).toBe(false);
    expect(vi.getTimerCount()).toBe(0);
    await vi.advanceTimersByTimeAsync(1000);
    expect(host.actions()).toEqual(called);
    expect(bridge.info).toBeUndefined();
  });

  it.each([
    [{ scheduleEnabled: true }, true],
    [{ scheduleEnabled: "true" }, false],
    [{ scheduleEnabled: 1 }, false],
    [{}, false],
  ])("reads the schedule from %j as %s", async (state, enabled) => {
    const bridge = createBridge(fakeHost({ storage_get: () => state }).call, { pageUrl: "qd://localhost/social/index.html" });
    expect(await bridge.start()).toBe(true);
    bridge.stop();
    expect(bridge.enabled).toBe(enabled);
  });
});
