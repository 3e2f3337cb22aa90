// The engine calls the native side with the injected command call; through
// the page's bridge each call must be exactly what the shell's typed wrapper
// for that command sends.
import { describe, expect, it } from "vitest";
import { installBridge } from "../test/bridge";
import * as wrappers from "../shell/commands";
import { messageOf, nativeCommands, pageInvoke } from "./bridge";
import { deckCodePlanner } from "./index";
import { fakeNative, json } from "./testing/fakeNative";

describe("engine commands through the page's bridge", () => {
  const native = nativeCommands(pageInvoke);
  const pairs: [string, () => Promise<unknown>, () => Promise<unknown>][] = [
    ["proxy without a token", () => native.httpProxy("GET", "https://x.example/a", null), () => wrappers.quelmarisHttpProxy("GET", "https://x.example/a")],
    ["proxy with an empty token", () => native.httpProxy("POST", "u", "", "{}"), () => wrappers.quelmarisHttpProxy("POST", "u", null, "{}")],
    ["proxy with a token", () => native.httpProxy("POST", "u", "t", "b"), () => wrappers.quelmarisHttpProxy("POST", "u", "t", "b")],
    ["path_exists", () => native.pathExists("/p/a"), () => wrappers.pathExists("/p/a")],
    ["is_valid_project_root", () => native.isValidProjectRoot("/p"), () => wrappers.isValidProjectRoot("/p")],
    ["list_directory", () => native.listDirectory("/p", 500), () => wrappers.listDirectory("/p", 500)],
    ["read_workspace_file", () => native.readWorkspaceFile("/p", "a.ts"), () => wrappers.readWorkspaceFile("/p", "a.ts")],
    [
      "write_workspace_file",
      () => native.writeWorkspaceFile("/p", "a.ts", "x", "overwrite"),
      () => wrappers.writeWorkspaceFile({ workspaceRoot: "/p", relativePath: "a.ts", content: "x", mergeMode: "overwrite" }),
    ],
    ["delete_workspace_file", () => native.deleteWorkspaceFile("/p", "a.ts"), () => wrappers.deleteWorkspaceFile("/p", "a.ts")],
    ["validation run", () => native.stabilizeSandbox("/p"), () => wrappers.runWorkspaceStabilizeSandboxCmd("/p")],
  ];
  it.each(pairs)("%s", async (_name, engine, wrapper) => {
    const bridge = installBridge(new Proxy({}, { get: () => () => null }));
    await engine();
    await wrapper();
    expect(bridge.invoke).toHaveBeenCalledTimes(2);
    expect(bridge.invoke.mock.calls[0]).toEqual(bridge.invoke.mock.calls[1]);
  });

  it("passes a command's failure on as its message", async () => {
    installBridge({ read_workspace_file: () => Promise.reject("File not found: /p/a.ts") });
    const failure = await native.readWorkspaceFile("/p", "a.ts").catch((e: unknown) => e);
    expect(messageOf(failure)).toBe("File not found: /p/a.ts");
    expect(messageOf(new Error("boom"))).toBe("boom");
  });

  it("plans for the agent prompt through the page's bridge, the deck's names mapped to the engine's", async () => {
    const n = fakeNative({ proxy: () => json(200, { template: { id: "saas-startup-hero" } }) });
    try {
      installBridge(new Proxy({}, { get: (_t, cmd: string) => (args: Record<string, unknown>) => n.invoke(cmd, args) }));
      const context = { skyrelUrl: "https://s.quelmaris.example", templateUrl: "https://t.quelmaris.example", token: null, rootPath: n.root, request: "create a landing page" };
      const result = await deckCodePlanner.planOnly(context);
      expect(deckCodePlanner.isOrvikPrompt(context.request)).toBe(true);
      expect(result.summary).toBe("Plan ready: GREENFIELD · 2 instruction(s). No files changed.");
      expect(n.proxyCalls.map((c) => [c.url, c.body])).toEqual([["https://t.quelmaris.example/match", '{"vision":"create a landing page"}']]);
      expect(deckCodePlanner.orvikSummaryLine(result)).toMatch(/^@quelmaris-orvik:\{"workspace_type":"GREENFIELD",.*"instruction_count":2,"executed":false\}$/);
    } finally {
      n.cleanup();
    }
  });
});
