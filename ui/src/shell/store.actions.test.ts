import { createPageStore } from "../app/store";
import { describe, expect, it } from "vitest";
import { AUTH_CHECK_FAILED, defaultSettings } from "./store";
import { installBridge } from "../test/bridge";
import { authOk, deferred, flush, storedSettings, workspace } from "../test/fixtures";
import type { AppSettings } from "../types/records";

/** A store that has started up with the given workspaces and settings. */
async function startedStore(
  handlers: Parameters<typeof installBridge>[0] = {},
  settings: AppSettings = storedSettings({ lastWorkspaceId: "w1" }),
  workspaces = [workspace("w1"), workspace("w2")],
) {
  const bridge = installBridge({
    workspace_list: () => workspaces,
    detect_quelmaris_cli: () => null,
    settings_get: () => settings,
    app_version: () => "2.2.2",
    quelmaris_auth_status: () => authOk,
    check_drelvaunt_update: () => ({ updateAvailable: false }),
    settings_save: (a) => a.settings,
    workspace_save: (a) => a.workspace,
    workspace_delete: () => null,
    record_local_run: () => null,
    ...handlers,
  });
  const store = createPageStore();
  await store.getState().bootstrap();
  await flush();
  bridge.invoke.mockClear();
  return { bridge, store };
}

describe("account check", () => {
  it("runs one command for three callers and one more for a queued caller", async () => {
    const first = deferred<unknown>();
    const results = [first.promise, authOk];
    const { bridge, store } = await startedStore();
    bridge.handlers.quelmaris_auth_status = () => results.shift();
    const a = store.getState().refreshAuth();
    const b = store.getState().refreshAuth(false);
    const c = store.getState().refreshAuth();
    const queued = store.getState().refreshAuth(true, true);
    await flush();
    expect(store.getState().authChecking).toBe(true);
    expect(bridge.calls("quelmaris_auth_status")).toHaveLength(1);
    first.resolve({ ...authOk, email: "first@example.test" });
    await Promise.all([a, b, c]);
    expect(store.getState().auth.email).toBe("first@example.test");
    await queued;
    expect(bridge.calls("quelmaris_auth_status")).toHaveLength(2);
    expect(store.getState().authChecking).toBe(false);
  });

  it("stores the failure status whatever was there before", async () => {
    const { store } = await startedStore();
    expect(store.getState().auth.authenticated).toBe(true);
    installBridge({
      quelmaris_auth_status: () => {
        throw "boom";
      },
    });
    await store.getState().refreshAuth();
    expect(store.getState().auth.authenticated).toBe(false);
    expect(store.getState().auth.message).toBe(AUTH_CHECK_FAILED);
    expect(store.getState().auth.email).toBeUndefined();
  });

  // What each kind of check leaves behind: the store updates it makes (each one redraws the
  // shell and every view of the account) and whether it showed as running.
  it.each([
    { name: "a background check with the same answer", background: true, answer: () => ({ ...authOk }), updates: 0, showed: false },
    { name: "a background check that fails again", background: true, before: "failed", answer: () => { throw "boom"; }, updates: 0, showed: false },
    { name: "a background check with a new answer", background: true, answer: () => ({ ...authOk, plan: "team" }), updates: 1, showed: false },
    { name: "an asked-for check with the same answer", background: false, answer: () => ({ ...authOk }), updates: 2, showed: true },
    { name: "an asked-for check with a new answer", background: false, answer: () => ({ ...authOk, plan: "team" }), updates: 3, showed: true },
  ])("$name", async ({ background, before, answer, updates, showed }) => {
    const { bridge, store } = await startedStore();
    if (before === "failed") {
      bridge.handlers.quelmaris_auth_status = () => {
        throw "boom";
      };
      await store.getState().refreshAuth();
    }
    const held = store.getState().auth;
    bridge.handlers.quelmaris_auth_status = answer;
    const seen: boolean[] = [];
    const stop = store.subscribe((state) => seen.push(state.authChecking));
    await store.getState().refreshAuth(true, false, background);
    stop();
    expect(seen).toHaveLength(updates);
    expect(seen.includes(true)).toBe(showed);
    expect(store.getState().authChecking).toBe(false);
    if (updates === 0 || updates === 2) expect(store.getState().auth).toBe(held);
    else expect(store.getState().auth.plan).toBe("team");
  });

  it("shows a background check as running once someone asks while it runs", async () => {
    const answer = deferred<unknown>();
    const { bridge, store } = await startedStore();
    bridge.handlers.quelmaris_auth_status = () => answer.promise;
    const quiet = store.getState().refreshAuth(true, false, true);
    await flush();
    expect(store.getState().authChecking).toBe(false);
    const asked = store.getState().refreshAuth(true);
    expect(store.getState().authChecking).toBe(true);
    answer.resolve({ ...authOk });
    await Promise.all([quiet, asked]);
    expect(bridge.calls("quelmaris_auth_status")).toHaveLength(1);
    expect(store.getState().authChecking).toBe(false);
  });

  it("prefers the user's CLI path over the detected one", async () => {
    const { bridge, store } = await startedStore();
    store.setState({ quelmarisCliPath: "/detected" });
    await store.getState().updateSettings({ quelmarisCliPath: "/mine" });
    await store.getState().refreshAuth(false);
    expect(bridge.calls("quelmaris_auth_status").at(-1)).toEqual({ verify: false, cliPath: "/mine" });
  });

  it("opening Settings without a section shows account and checks the account", async () => {
    const { bridge, store } = await startedStore();
    store.setState({ settingsSection: "advanced" });
    store.getState().setSettingsOpen(true);
    await flush();
    expect(store.getState().settingsOpen).toBe(true);
    expect(store.getState().settingsSection).toBe("account");
    expect(bridge.calls("quelmaris_auth_status")).toHaveLength(1);
    await expect(store.getState().startLogin()).resolves.toMatch(/^Sign in to Tarsk in Settings\./);
  });
});

describe("workspaces", () => {
  it("deleting the only, active workspace empties the list and saves settings without lastWorkspaceId", async () => {
    const { bridge, store } = await startedStore({}, storedSettings({ lastWorkspaceId: "w1" }), [workspace("w1")]);
    const epoch = store.getState().terminalEpoch;
    await store.getState().deleteWorkspace("w1");
    const s = store.getState();
    expect(s.workspaces).toEqual([]);
    expect(s.activeWorkspaceId).toBeNull();
    expect(s.terminalEpoch).toBe(epoch + 1);
    const saved = bridge.calls("settings_save")[0].settings as AppSettings;
    expect("lastWorkspaceId" in saved).toBe(false);
  });

  it("deleting an inactive workspace keeps the active one and the terminals", async () => {
    const { store } = await startedStore();
    const epoch = store.getState().terminalEpoch;
    await store.getState().deleteWorkspace("w2");
    expect(store.getState().activeWorkspaceId).toBe("w1");
    expect(store.getState().terminalEpoch).toBe(epoch);
  });

  it("a failed delete changes nothing and passes the message on", async () => {
    const { bridge, store } = await startedStore({
      workspace_delete: (a) => {
        throw `Workspace not found: ${a.id}`;
      },
    });
    const before = store.getState();
    await expect(store.getState().deleteWorkspace("w2")).rejects.toBe("Workspace not found: w2");
    expect(store.getState().workspaces).toBe(before.workspaces);
    expect(bridge.calls("settings_save")).toEqual([]);
  });

  it("adds a project from a preset, makes it active and remembers it", async () => {
    const { bridge, store } = await startedStore({ workspace_save: (a) => ({ ...(a.workspace as object), id: "new" }) });
    await store.getState().addWorkspace("site", "/home/u/site", "agentSolo", {});
    const s = store.getState();
    expect(s.workspaces.map((w) => w.id)).toEqual(["w1", "w2", "new"]);
    expect(s.activeWorkspaceId).toBe("new");
    const sent = bridge.calls("workspace_save")[0].workspace as { preset: string; layout: { panes: unknown[] } };
    expect(sent.preset).toBe("agentSolo");
    expect(sent.layout.panes).toHaveLength(1);
    expect(bridge.calls("settings_save").at(-1)?.settings).toMatchObject({ lastWorkspaceId: "new" });
  });

  it("moves the active project to a trimmed folder, panes included", async () => {
    const { bridge, store } = await startedStore();
    await expect(store.getState().setWorkspaceRootPath("  /srv/site  ")).resolves.toBe(true);
    const sent = bridge.calls("workspace_save")[0].workspace as ReturnType<typeof workspace>;
    expect(sent.rootPath).toBe("/srv/site");
    expect(sent.layout.panes.map((p) => p.cwd)).toEqual(["/srv/site", "/srv/site"]);
    store.setState({ activeWorkspaceId: null });
    await expect(store.getState().setWorkspaceRootPath("/x")).resolves.toBe(false);
  });
});

describe("settings", () => {
  it.each([
    ["the same CLI path", { quelmarisCliPath: "/a" }, "/a", 0],
    ["a new CLI path", { quelmarisCliPath: "/a" }, "/b", 1],
    ["a cleared CLI path", { quelmarisCliPath: "/a" }, undefined, 1],
    ["an unrelated key", { quelmarisCliPath: "/a" }, "keep", 0],
  ] as const)("changing to %s restarts terminals %i time(s)", async (_n, start, value, bumps) => {
    const { store } = await startedStore({}, storedSettings(start));
    const epoch = store.getState().terminalEpoch;
    if (value === "keep") await store.getState().updateSettings({ showReportPanel: true });
    else await store.getState().updateSettings({ quelmarisCliPath: value });
    expect(store.getState().terminalEpoch).toBe(epoch + bumps);
  });

  it("saves the whole record each time, the second save including the first change", async () => {
    const { bridge, store } = await startedStore();
    void store.getState().updateSettings({ showReportPanel: true });
    await store.getState().updateSettings({ toolsTab: "nonsense" });
    const saves = bridge.calls("settings_save").map((a) => a.settings as AppSettings);
    expect(saves).toHaveLength(2);
    expect(saves[1]).toMatchObject({ showReportPanel: true, toolsTab: "nonsense", theme: "quelmaris-dark" });
    expect(Object.keys(saves[1])).toEqual(Object.keys(storedSettings()));
    expect(store.getState().toolsTab).toBe("report");
  });

  it("leaves a key set to an absent value out of the saved record", async () => {
    const { bridge, store } = await startedStore({}, storedSettings({ quelmarisCliPath: "/a" }));
    await store.getState().updateSettings({ quelmarisCliPath: undefined });
    expect("quelmarisCliPath" in (bridge.calls("settings_save")[0].settings as object)).toBe(false);
  });

  it("ignores a failed save and keeps the new value", async () => {
    const { store } = await startedStore({
      settings_save: () => {
        throw "Failed to commit settings: disk full";
      },
    });
    await expect(store.getState().updateSettings({ orvikAutoRoute: true })).resolves.toBeUndefined();
    expect(store.getState().settings.orvikAutoRoute).toBe(true);
  });

  it("picking a tools tab clears the last result and saves it", async () => {
    const { bridge, store } = await startedStore();
    store.getState().setServiceResult("# old");
    await store.getState().setToolsTab("skyrel");
    expect(store.getState().serviceResult).toBeNull();
    expect(store.getState().toolsTab).toBe("skyrel");
    expect(bridge.calls("settings_save")[0].settings).toMatchObject({ toolsTab: "skyrel" });
  });

  it("starts from the default record before anything is loaded", () => {
    installBridge();
    expect(createPageStore().getState().settings).toEqual(defaultSettings);
  });
});

describe("application updates", () => {
  const available = {
    updateAvailable: true,
    latestVersion: "2.3.0",
    downloadUrl: "https://releases.quelmaris.example/d.deb",
    sha256: "ab".repeat(32),
    signatureUrl: "https://releases.quelmaris.example/d.deb.sig",
  };

  it("a failed check keeps the previous info and shows the message", async () => {
    const { store } = await startedStore({
      check_drelvaunt_update: () => {
        throw "All Drelvaunt update manifests failed: offline";
      },
    });
    store.setState({ updateInfo: available });
    await store.getState().checkAppUpdate();
    expect(store.getState().updateInfo).toBe(available);
    expect(store.getState().updateMessage).toBe("All Drelvaunt update manifests failed: offline");
    expect(store.getState().updateChecking).toBe(false);
  });

  it("records when a check failed, and forgets it when the next check starts or an install starts", async () => {
    let fail = true;
    const { store } = await startedStore({
      check_drelvaunt_update: () => {
        if (fail) throw "All Drelvaunt update manifests failed: offline";
        return available;
      },
      download_drelvaunt_update: () => new Promise(() => {}),
    });
    const before = Date.now();
    await store.getState().checkAppUpdate();
    const at = store.getState().updateCheckFailedAt;
    expect(at).not.toBeNull();
    expect(at!).toBeGreaterThanOrEqual(before);
    expect(at!).toBeLessThanOrEqual(Date.now());
    fail = false;
    await store.getState().checkAppUpdate();
    expect(store.getState().updateCheckFailedAt).toBeNull();
    fail = true;
    await store.getState().checkAppUpdate();
    expect(store.getState().updateCheckFailedAt).not.toBeNull();
    void store.getState().installAppUpdate();
    expect(store.getState().updateCheckFailedAt).toBeNull();
    expect(store.getState().updateMessage).toBe("Downloading update…");
  });

  it("does nothing for an update without a signature", async () => {
    const { bridge, store } = await startedStore();
    store.setState({ updateInfo: { ...available, signatureUrl: "" } });
    await store.getState().installAppUpdate();
    expect(bridge.invoke).not.toHaveBeenCalled();
  });

  it("a failed download shows the message and enables the button again", async () => {
    const { store } = await startedStore({
      download_drelvaunt_update: () => {
        throw "Download failed: 404";
      },
    });
    store.setState({ updateInfo: available });
    await store.getState().installAppUpdate();
    expect(store.getState().updateBusy).toBe(false);
    expect(store.getState().updateMessage).toBe("Download failed: 404");
  });

  it("hands the verified download to the installer and stays busy", async () => {
    const { bridge, store } = await startedStore({
      download_drelvaunt_update: () => "/run/updates/d.deb",
      install_drelvaunt_update: () => null,
    });
    store.setState({ updateInfo: available });
    await store.getState().installAppUpdate();
    expect(bridge.calls("download_drelvaunt_update")).toEqual([
      { url: available.downloadUrl, sha256: available.sha256, signatureUrl: available.signatureUrl },
    ]);
    expect(bridge.calls("install_drelvaunt_update")).toEqual([{ path: "/run/updates/d.deb" }]);
    expect(store.getState().updateBusy).toBe(true);
    expect(store.getState().updateMessage).toBe("Launching installer…");
  });
});
