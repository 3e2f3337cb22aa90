import { createPageStore } from "../app/store";
import { describe, expect, it } from "vitest";
import { defaultSettings } from "./store";
import { installBridge, type CommandHandler } from "../test/bridge";
import { authOk, deferred, flush, storedSettings, workspace } from "../test/fixtures";

function startupBridge(overrides: Record<string, CommandHandler> = {}) {
  return installBridge({
    workspace_list: () => [workspace("w1", "alpha"), workspace("w2", "beta")],
    detect_quelmaris_cli: () => "/usr/bin/quelmaris",
    settings_get: () => storedSettings({ lastWorkspaceId: "w2" }),
    app_version: () => "2.2.2",
    quelmaris_auth_status: () => authOk,
    check_drelvaunt_update: () => ({ updateAvailable: false }),
    settings_save: (a) => a.settings,
    ...overrides,
  });
}

describe("start-up sequence", () => {
  it("loads workspaces, settings, version and CLI path in one update, then checks account and updates", async () => {
    const bridge = startupBridge();
    const store = createPageStore();
    const seen: boolean[] = [];
    store.subscribe((s) => seen.push(s.loading));
    await store.getState().bootstrap();
    await flush();
    const s = store.getState();
    expect(s.loading).toBe(false);
    expect(s.bootstrapped).toBe(true);
    expect(s.workspaces.map((w) => w.id)).toEqual(["w1", "w2"]);
    expect(s.activeWorkspaceId).toBe("w2");
    expect(s.quelmarisCliPath).toBe("/usr/bin/quelmaris");
    expect(s.appVersion).toBe("2.2.2");
    expect(s.settings.skyrelUrl).toBe("https://skyrel.user.example");
    expect(s.toolsTab).toBe("health");
    expect(s.auth.email).toBe("ada@example.test");
    expect(s.updateInfo).toEqual({ updateAvailable: false });
    expect(bridge.calls("detect_quelmaris_cli")).toEqual([{ refresh: false }]);
    expect(bridge.calls("quelmaris_auth_status")).toEqual([{ verify: true, cliPath: "/usr/bin/quelmaris" }]);
    // Start-up never writes the settings back.
    expect(bridge.calls("settings_save")).toEqual([]);
  });

  it.each([
    ["no workspaces", { workspace_list: () => [] }, null],
    ["a deleted lastWorkspaceId", { settings_get: () => storedSettings({ lastWorkspaceId: "gone" }) }, "w1"],
    ["no lastWorkspaceId", { settings_get: () => storedSettings() }, "w1"],
  ] as const)("with %s picks %s and still checks the account", async (_name, overrides, active) => {
    const bridge = startupBridge(overrides as Record<string, CommandHandler>);
    const store = createPageStore();
    await store.getState().bootstrap();
    expect(store.getState().activeWorkspaceId).toBe(active);
    expect(bridge.calls("quelmaris_auth_status")).toHaveLength(1);
    expect(bridge.calls("settings_save")).toEqual([]);
  });

  it("loads a record without comfortPromptEnabled with it true and keeps an unknown toolsTab in the record", async () => {
    const loaded = storedSettings({ toolsTab: "spreadsheet" });
    delete loaded.comfortPromptEnabled;
    startupBridge({ settings_get: () => loaded });
    const store = createPageStore();
    await store.getState().bootstrap();
    const s = store.getState();
    expect(s.settings.comfortPromptEnabled).toBe(true);
    expect(s.settings.orvikAutoRoute).toBe(false);
    expect(s.toolsTab).toBe("report");
    expect(s.settings.toolsTab).toBe("spreadsheet");
  });

  it("falls back to defaults without settings and to a null version", async () => {
    startupBridge({
      settings_get: () => {
        throw "settings unavailable";
      },
      app_version: () => {
        throw "no version";
      },
    });
    const store = createPageStore();
    await store.getState().bootstrap();
    expect(store.getState().settings).toEqual(defaultSettings);
    expect(store.getState().appVersion).toBeNull();
    expect(store.getState().activeWorkspaceId).toBe("w1");
  });

  it("makes no command call on a second bootstrap, during or after the first", async () => {
    const list = deferred<unknown>();
    const bridge = startupBridge({ workspace_list: () => list.promise });
    const store = createPageStore();
    const first = store.getState().bootstrap();
    const during = store.getState().bootstrap();
    const callsDuring = bridge.invoke.mock.calls.length;
    list.resolve([workspace("w1")]);
    await Promise.all([first, during]);
    await flush();
    const callsAfterFirst = bridge.invoke.mock.calls.length;
    expect(callsDuring).toBe(4);
    await store.getState().bootstrap();
    expect(bridge.invoke.mock.calls.length).toBe(callsAfterFirst);
  });

  it("treats a failed agent detection as no agent found", async () => {
    const bridge = startupBridge({
      detect_quelmaris_cli: () => {
        throw "CLI detection failed: timed out";
      },
    });
    const store = createPageStore();
    await store.getState().bootstrap();
    const s = store.getState();
    expect(s.quelmarisCliPath).toBeNull();
    expect(s.workspaces).toHaveLength(2);
    expect(s.activeWorkspaceId).toBe("w2");
    expect(s.settings.toolsTab).toBe("health");
    expect(bridge.calls("quelmaris_auth_status")).toEqual([{ verify: true, cliPath: null }]);
  });

  it("keeps the loaded settings when the workspace list fails, so a later change saves the user's record", async () => {
    const bridge = startupBridge({
      workspace_list: () => {
        throw "workspace list unavailable";
      },
    });
    const store = createPageStore();
    await store.getState().bootstrap();
    const s = store.getState();
    expect(s.loading).toBe(false);
    expect(s.bootstrapped).toBe(true);
    expect(s.workspaces).toEqual([]);
    expect(bridge.calls("quelmaris_auth_status")).toEqual([]);
    expect(bridge.calls("check_drelvaunt_update")).toEqual([]);
    await s.updateSettings({ showReportPanel: true });
    expect(bridge.calls("settings_save")).toEqual([
      { settings: storedSettings({ lastWorkspaceId: "w2", showReportPanel: true }) },
    ]);
  });

  it("refuses to save while the stored settings are unknown", async () => {
    const bridge = startupBridge({
      settings_get: () => {
        throw "settings unavailable";
      },
    });
    const store = createPageStore();
    await store.getState().bootstrap();
    await store.getState().updateSettings({ toolsTab: "health" });
    await store.getState().selectWorkspace("w2");
    expect(store.getState().settings.toolsTab).toBe("health");
    expect(bridge.calls("settings_save")).toEqual([]);
  });
});
