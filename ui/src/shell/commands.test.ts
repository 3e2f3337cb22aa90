import { readFileSync } from "node:fs";
import path from "node:path";
import { describe, expect, it } from "vitest";
import * as commands from "./commands";
import { installBridge } from "../test/bridge";

describe("command wrappers", () => {
  it.each([
    ["launchQuelmarisLogin", () => commands.launchQuelmarisLogin(""), "launch_quelmaris_login", { cliPath: null }],
    ["quelmarisLogout", () => commands.quelmarisLogout(undefined), "quelmaris_logout", { cliPath: null }],
    ["runQuelmarisUpdate", () => commands.runQuelmarisUpdate("/bin/q"), "run_quelmaris_update", { cliPath: "/bin/q" }],
    ["quelmarisAuthStatus", () => commands.quelmarisAuthStatus(), "quelmaris_auth_status", { verify: true, cliPath: null }],
    ["detectQuelmarisCli", () => commands.detectQuelmarisCli(), "detect_quelmaris_cli", { refresh: false }],
    ["assistantCreate", () => commands.assistantCreate("ostrel", ""), "assistant_create", { route: "ostrel", workspaceId: null }],
    [
      "quelmarisHttpProxy",
      () => commands.quelmarisHttpProxy("GET", "https://x.example/", "", ""),
      "quelmaris_http_proxy",
      { method: "GET", url: "https://x.example/", token: null, body: null },
    ],
    [
      "setByokConfig",
      () => commands.setByokConfig({ apiKey: "", baseUrl: "https://b.example/v1", model: "m" }),
      "set_byok_config",
      { apiKey: null, baseUrl: "https://b.example/v1", model: "m", clearApiKey: null },
    ],
    [
      "runFenmoorRepoCommand",
      () => commands.runFenmoorRepoCommand({ action: "status", rootPath: "/p", repositoryName: "" }),
      "run_fenmoor_repo_command",
      { cliPath: null, action: "status", rootPath: "/p", repositoryName: null, visibility: null },
    ],
    ["listDirectory", () => commands.listDirectory("/p"), "list_directory", { path: "/p", limit: null }],
    ["getSettings", () => commands.getSettings(), "settings_get", {}],
    ["readWorkspaceFile", () => commands.readWorkspaceFile("/p", "a.ts"), "read_workspace_file", { workspaceRoot: "/p", relativePath: "a.ts" }],
    ["ptyResize", () => commands.ptyResize("s1", 80, 24), "pty_resize", { id: "s1", cols: 80, rows: 24 }],
  ])("%s sends its name and camelCase arguments", async (_n, call, name, args) => {
    const bridge = installBridge({ [name]: () => "ok" });
    await expect(call()).resolves.toBe("ok");
    expect(bridge.invoke).toHaveBeenCalledWith(name, args);
  });

  it("passes a rejection on unchanged, object or string", async () => {
    const odd = { code: 7 };
    installBridge({
      workspace_delete: (a) => {
        throw `Workspace not found: ${a.id}`;
      },
      media_jobs: () => {
        throw odd;
      },
    });
    await expect(commands.workspaceDelete("w9")).rejects.toBe("Workspace not found: w9");
    await expect(commands.mediaJobs("/p")).rejects.toBe(odd);
    await expect(commands.ecosystemQuit()).rejects.toBe("Command ecosystem_quit not found");
  });

  // Which commands there are is the native side's to say: its tests hold this file's names against
  // the dispatcher's. Here every command this file names has one exported wrapper, and only one.
  it("defines exactly one wrapper per command", async () => {
    const bridge = installBridge(new Proxy({}, { get: () => () => null }));
    const names = new Set<string>();
    for (const fn of Object.values(commands)) {
      if (typeof fn !== "function" || fn === commands.optionalText || fn === commands.over) continue;
      bridge.invoke.mockClear();
      await (fn as (...a: unknown[]) => Promise<unknown>)("x", "y", "z", "w").catch(() => undefined);
      const [[name]] = bridge.invoke.mock.calls;
      expect(names.has(name), `${name} has a second wrapper`).toBe(false);
      names.add(name);
    }
    const source = readFileSync(path.join(__dirname, "commands.ts"), "utf8");
    const named = [...source.matchAll(/invoke(?:<[^>]*>)?\("([a-z0-9_]+)"/g)].map((m) => m[1]);
    expect(named.length).toBeGreaterThan(0);
    expect([...names].sort()).toEqual([...new Set(named)].sort());
  });

  it("sends a wrapper's call through the command call it is given, and only that one", async () => {
    const bridge = installBridge({ path_exists: () => "bridge" });
    const seen: [string, Record<string, unknown>][] = [];
    const own: commands.Invoke = async <T,>(cmd: string, args: Record<string, unknown>) => {
      seen.push([cmd, args]);
      return "own" as T;
    };
    await expect(commands.over(own, commands.readWorkspaceFile)("/p", "a.ts")).resolves.toBe("own");
    expect(seen).toEqual([["read_workspace_file", { workspaceRoot: "/p", relativePath: "a.ts" }]]);
    expect(bridge.invoke).not.toHaveBeenCalled();
    await expect(commands.pathExists("/p")).resolves.toBe("bridge");
    expect(seen).toHaveLength(1);
  });
});
