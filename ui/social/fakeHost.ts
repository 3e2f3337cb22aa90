// A test stand-in for the native side of the social console.
import type { Call } from "./bridge";

export const BASE = "https://ostrel.test";

export type Route = (body: any) => { status: number; body?: unknown; raw?: Uint8Array };

// The native side as the console sees it: the state file in memory, and the
// relay's `http` answered by a small fake of the Ostrel device interface.
export function fakeHost(initial: Record<string, unknown>, routes: Record<string, Route> = {}, supported = false) {
  const state: Record<string, any> = structuredClone(initial);
  const requests: { path: string; body: any; method?: string; claim?: unknown }[] = [];
  const actions: string[] = [];
  const tabs: { id: number; url: string }[] = [];
  const scripts: string[] = [];
  const updates: unknown[] = [];
  const windows: Record<number, { state: string; width: number; height: number }> = {};
  const closed = new Set<number>();
  let nextId = 1;
  let pageAnswer: unknown = {};
  const call: Call = async (_command, args) => {
    const { action, data } = args as { action: string; data: any };
    actions.push(action);
    switch (action) {
      case "info":
        return { product: "Quelmaris Drelvaunt", version: "2.2.2", supported, adapterVersion: "0.2.26", platform: "linux" };
      case "storage_get":
        return structuredClone(state);
      case "storage_set":
        Object.assign(state, structuredClone(data));
        return null;
      case "storage_remove":
        for (const k of data) delete state[k];
        return null;
      case "cdp":
        if (closed.has(data.tabId)) throw "The publication window was closed.";
        if (data.method === "Page.getFrameTree") return { frameTree: { frame: { id: "f", loaderId: "l" } } };
        if (data.method === "Page.createIsolatedWorld") return { executionContextId: 4 };
        scripts.push(data.params.functionDeclaration);
        return { result: { value: typeof pageAnswer === "function" ? pageAnswer(data.params.functionDeclaration) : pageAnswer } };
      case "tabs_get":
        if (closed.has(data.tabId)) throw "The publication window was closed.";
        return { ...tabs.find((t) => t.id === data.tabId), status: "complete" };
      case "window_get":
        if (closed.has(data.tabId)) throw "The publication window was closed.";
        return { id: data.tabId, ...(windows[data.tabId] ?? { state: "normal", width: 1280, height: 900 }) };
      case "window_update":
        updates.push({ window: data });
        if (windows[data.tabId]) windows[data.tabId] = { state: "normal", width: 1280, height: 900 };
        return { id: data.tabId };
      case "tabs_update":
        updates.push(data);
        return tabs.find((t) => t.id === data.tabId);
      case "tabs_list":
        return tabs;
      case "tabs_create":
        tabs.push({ id: nextId++, url: data.url });
        return tabs[tabs.length - 1];
      case "http": {
        const path = String(data.url).slice((BASE + "/api/brisane/device/").length);
        const body = data.body === null ? null : JSON.parse(data.body);
        requests.push({ path, body, ...(data.method === "GET" ? { method: "GET", claim: data.claim } : {}) });
        const route = routes[path] ?? (path.startsWith("jobs/") || path.startsWith("cleanups/") ? () => ({ status: 200, body: {} }) : undefined);
        const answer = route ? route(body) : { status: 404, body: { error: "Unknown route." } };
        if (answer.raw) {
          let text = "";
          for (const b of answer.raw) text += String.fromCharCode(b);
          return { status: answer.status, contentType: "application/octet-stream", body: btoa(text) };
        }
        const text = answer.body === undefined ? "" : JSON.stringify(answer.body);
        return { status: answer.status, contentType: "application/json", body: btoa(text) };
      }
      default:
        throw "Unsupported local publisher operation.";
    }
  };
  return { call, state, requests, actions, tabs, scripts, updates, windows, closed, answerPage: (v: unknown) => void (pageAnswer = v) };
}

