// @vitest-environment node
import { afterEach, describe, expect, it } from "vitest";
import { checkBrowserCompatibility, matchTemplateTab, runSkyrelTab, type ServiceTabEnv } from "./serviceTabs";
import { DEFAULT_SKYREL_URL, DEFAULT_TEMPLATE_URL } from "./serviceUrls";
import { fakeNative, json, type FakeNative } from "./testing/fakeNative";

let native: FakeNative | null = null;
afterEach(() => {
  native?.cleanup();
  native = null;
});

function env(over: Partial<ServiceTabEnv> & { token?: string | null } = {}) {
  const n = (native = fakeNative({ proxy: () => json(200, { status: "done", summary: "ok" }) }));
  const { token = "tok", ...rest } = over;
  const e: ServiceTabEnv = {
    auth: { authenticated: true, hasToken: true },
    getAuthToken: async () => token,
    settings: { skyrelUrl: "", templateUrl: " https://t.quelmaris.example/svc/ " },
    workspaceRoot: n.root,
    invoke: n.invoke,
    ...rest,
  };
  return { n, e };
}

describe("service tab actions", () => {
  const refusals: [string, Partial<ServiceTabEnv> & { token?: string | null }, string][] = [
    ["not signed in", { auth: { authenticated: false, hasToken: true } }, "Login required. Run quelmaris login in the Main Agent terminal."],
    ["no token on the account", { auth: { authenticated: true, hasToken: false } }, "Login required. Run quelmaris login in the Main Agent terminal."],
    ["no token in the CLI config", { token: null }, "No auth token in CLI config."],
  ];
  it.each(refusals)("refuses Sky-Rel when %s, sending nothing", async (_name, over, message) => {
    const { n, e } = env(over);
    await expect(runSkyrelTab(e, "process", "analyse")).rejects.toBe(message);
    await expect(runSkyrelTab(e, "preflight", "analyse")).rejects.toBe(message);
    n.put("a.js", "x");
    await expect(checkBrowserCompatibility(e)).rejects.toBe(message);
    expect(n.proxyCalls).toHaveLength(0);
  });

  it("runs and routes requests with the project folder, rendering the reply", async () => {
    const { n, e } = env();
    expect(await runSkyrelTab(e, "preflight", "route")).toBe("Status: done\n\nok");
    await runSkyrelTab({ ...e, workspaceRoot: null }, "process", "run");
    expect(n.proxyCalls.map((c) => [c.url, c.token, c.body])).toEqual([
      [`${DEFAULT_SKYREL_URL}/api/skyrel/preflight`, "tok", JSON.stringify({ request: "route", context: { project_path: n.root } })],
      [`${DEFAULT_SKYREL_URL}/api/skyrel/process`, "tok", '{"request":"run","context":{},"execution_mode":"classic"}'],
    ]);
  });

  it("checks browser compatibility only with a workspace holding web sources", async () => {
    const { n, e } = env();
    await expect(checkBrowserCompatibility({ ...e, workspaceRoot: null })).rejects.toBe("Open a workspace before running browser compatibility.");
    n.put("README.md", "# x");
    await expect(checkBrowserCompatibility(e)).rejects.toBe("No supported web source files found in the workspace.");
    n.put("site.css", "a{}");
    expect(await checkBrowserCompatibility(e)).toBe("Status: done\n\nok");
    const body = JSON.parse(n.proxyCalls[0].body!);
    expect(n.proxyCalls[0].url).toBe(`${DEFAULT_SKYREL_URL}/api/skyrel/execute`);
    expect(body).toEqual({
      module: "browser_compatibility_checker",
      payload: { files: [{ path: "site.css", content: "a{}" }], targets: ["chromium", "firefox", "webkit"] },
      context: { source: "quelmaris-drelvaunt" },
    });
  });

  it("matches a template signed in or not, with the token only when the account has one", async () => {
    const { n, e } = env({ auth: { authenticated: false, hasToken: false } });
    await matchTemplateTab(e, "a shop");
    await matchTemplateTab({ ...e, auth: { authenticated: true, hasToken: true } }, "a shop");
    await matchTemplateTab({ ...e, settings: {} }, "a shop");
    expect(n.proxyCalls.map((c) => [c.url, c.token])).toEqual([
      ["https://t.quelmaris.example/svc/match", null],
      ["https://t.quelmaris.example/svc/match", "tok"],
      [`${DEFAULT_TEMPLATE_URL}/match`, null],
    ]);
  });
});
