import { createPageStore } from "../../app/store";
import { act, fireEvent, render, screen } from "@testing-library/react";
import { describe, expect, it } from "vitest";
import { AppStoreProvider, type AppStoreApi } from "../../shell/store";
import type { AppSettings } from "../../types/records";
import { installBridge, type CommandHandler } from "../../test/bridge";
import { authOk, deferred, flush, storedSettings } from "../../test/fixtures";
import { SettingsDialog } from "../SettingsDialog";
import { AgentAccountSection } from "./AgentAccountSection";
import { AgentRuntimeSection, installLabel, UPDATE_NEEDS_AGENT, type BundledCliStatus } from "./AgentRuntimeSection";
import { ServiceConfigurationSection } from "./ServiceConfigurationSection";
import { AppParts } from "../../test/parts";

const signedOut = { ...authOk, authenticated: false, hasToken: false, email: null, plan: null, message: "No Quelmaris session found." };

const bundle = (over: Partial<BundledCliStatus> = {}): BundledCliStatus => ({
  version: "1.13.45",
  available: true,
  installed: false,
  installedVersion: null,
  installedPath: null,
  current: false,
  packagePath: "/opt/qd/resources/quelmaris-cli-1.13.45.tgz",
  ...over,
});

const settle = () =>
  act(async () => {
    for (let i = 0; i < 6; i++) await flush();
  });

async function setup(
  block: "account" | "runtime" | "services" | "dialog",
  handlers: Record<string, CommandHandler> = {},
  state: Record<string, unknown> = {},
) {
  let saved: AppSettings | null = null;
  const bridge = installBridge({
    settings_get: () => storedSettings(),
    workspace_list: () => [],
    app_version: () => "2.2.2",
    check_drelvaunt_update: () => ({ updateAvailable: false }),
    quelmaris_auth_status: () => signedOut,
    get_bundled_cli_status: () => bundle(),
    detect_quelmaris_cli: () => null,
    settings_save: (a) => {
      saved = a.settings as AppSettings;
      return saved;
    },
    ...handlers,
  });
  const store: AppStoreApi = createPageStore();
  // Started up, so that settings changes are saved as in the app.
  const startup = { ...handlers };
  bridge.handlers.quelmaris_auth_status = () => signedOut;
  bridge.handlers.detect_quelmaris_cli = () => null;
  await store.getState().bootstrap();
  Object.assign(bridge.handlers, startup);
  if (!startup.quelmaris_auth_status) bridge.handlers.quelmaris_auth_status = () => signedOut;
  if (!startup.detect_quelmaris_cli) bridge.handlers.detect_quelmaris_cli = () => null;
  bridge.invoke.mockClear();
  store.setState({ settings: storedSettings(), auth: signedOut, quelmarisCliPath: null, ...state });
  const body = {
    account: <AgentAccountSection hidden={false} />,
    runtime: <AgentRuntimeSection hidden={false} />,
    services: <ServiceConfigurationSection hidden={false} />,
    dialog: <SettingsDialog />,
  }[block];
  const view = render(<AppParts><AppStoreProvider store={store}>{body}</AppStoreProvider></AppParts>);
  return { ...view, store, bridge, saved: () => saved };
}

const password = () => screen.getByLabelText("Password") as HTMLInputElement;
const statusBox = (container: HTMLElement) => container.querySelector(".settings-account")!;

async function typeAndSubmit(email: string, pw: string) {
  fireEvent.change(screen.getByLabelText("Email"), { target: { value: email } });
  fireEvent.change(password(), { target: { value: pw } });
  fireEvent.click(screen.getByRole("button", { name: "Sign in" }));
  await settle();
}

describe("Agent account section", () => {
  it.each([
    { name: "checking", state: { authChecking: true }, title: "Checking session…", detail: "Verifying your session with the Quelmaris server…", ok: false },
    { name: "signed in with plan", state: { auth: authOk }, title: "Logged in as ada@example.test", detail: "Plan: pro. Drelvaunt can use Sky-Rel and account services.", ok: true },
    { name: "signed in, no e-mail or plan", state: { auth: { ...authOk, email: null, plan: null } }, title: "Logged in", detail: "Drelvaunt can use Sky-Rel and account services.", ok: true },
    { name: "signed out", state: {}, title: "Not logged in", detail: "No Quelmaris session found.", ok: false },
  ])("status box: $name", async ({ state, title, detail, ok }) => {
    const { container } = await setup("account", {}, state);
    const box = statusBox(container);
    expect(box.querySelector("strong")!.textContent).toBe(title);
    expect(box.querySelector("span")!.textContent).toBe(detail);
    expect(box.classList.contains(ok ? "is-ok" : "is-warn")).toBe(true);
  });

  it("a successful sign-in clears the password and checks the session again, forced", async () => {
    const first = deferred<unknown>();
    let checks = 0;
    const { bridge, store } = await setup("account", {
      quelmaris_login: () => "Logged in successfully",
      quelmaris_auth_status: () => (++checks === 1 ? first.promise : authOk),
    }, { settings: storedSettings({ quelmarisCliPath: "/opt/q/bin/quelmaris" }) });
    // A check already running must not stand in for the one after sign-in.
    void store.getState().refreshAuth(true);
    await typeAndSubmit("ada@example.test", "pw secret");
    expect(bridge.calls("quelmaris_login")).toEqual([{ cliPath: "/opt/q/bin/quelmaris", email: "ada@example.test", password: "pw secret" }]);
    first.resolve(signedOut);
    await settle();
    expect(checks).toBe(2);
    expect(bridge.calls("quelmaris_auth_status").at(-1)).toEqual({ verify: true, cliPath: "/opt/q/bin/quelmaris" });
    expect(screen.getByText("Logged in as ada@example.test")).toBeTruthy();
    expect(screen.getByRole("button", { name: "Log out" })).toBeTruthy();
    store.setState({ auth: signedOut });
    await settle();
    expect(password().value).toBe("");
  });

  it("a failed sign-in shows the message as an alert and keeps the password", async () => {
    const { bridge } = await setup("account", { quelmaris_login: () => Promise.reject("Invalid email or password.") }, { quelmarisCliPath: "/usr/bin/quelmaris" });
    await typeAndSubmit("ada@example.test", "pw");
    expect(screen.getByRole("alert").textContent).toBe("Invalid email or password.");
    expect(password().value).toBe("pw");
    expect(bridge.calls("quelmaris_login")[0].cliPath).toBe("/usr/bin/quelmaris");
    expect(bridge.calls("quelmaris_auth_status")).toHaveLength(0);
  });

  it("closing the dialog empties the password field", async () => {
    const { store } = await setup("dialog", {}, { settingsOpen: true, settingsSection: "account" });
    await settle();
    fireEvent.change(password(), { target: { value: "typed" } });
    act(() => store.getState().setSettingsOpen(false));
    act(() => store.getState().setSettingsOpen(true, "account"));
    await settle();
    expect(password().value).toBe("");
  });

  it.each([
    { name: "output", reply: () => "  Logged out of Quelmaris.\n", status: "Logged out of Quelmaris." },
    { name: "no output", reply: () => "  \n", status: "Logged out." },
    { name: "failure", reply: () => Promise.reject("Quelmaris CLI not found on PATH."), status: "Quelmaris CLI not found on PATH." },
  ])("log out with $name", async ({ reply, status }) => {
    const hold = deferred<string>();
    const { bridge } = await setup("account", {
      quelmaris_logout: () => hold.promise.then(reply),
      quelmaris_auth_status: () => signedOut,
    }, { auth: authOk });
    fireEvent.click(screen.getByRole("button", { name: "Log out" }));
    await settle();
    const busy = screen.getByRole("button", { name: "Logging out…" }) as HTMLButtonElement;
    expect(busy.disabled).toBe(true);
    expect(busy.className).toContain("settings-btn--danger");
    hold.resolve("");
    await settle();
    expect(screen.getByRole("status").textContent).toBe(status);
    expect(bridge.calls("quelmaris_logout")).toEqual([{ cliPath: null }]);
  });

  it("refresh, and the terminal sign-in behind the advanced link", async () => {
    const check = deferred<unknown>();
    const { bridge } = await setup("account", {
      quelmaris_auth_status: () => check.promise,
      launch_quelmaris_login: () => Promise.reject("No terminal emulator found. Run quelmaris login by hand."),
    });
    fireEvent.click(screen.getByRole("button", { name: "Refresh login status" }));
    await settle();
    expect((screen.getByRole("button", { name: "Checking…" }) as HTMLButtonElement).disabled).toBe(true);
    check.resolve(signedOut);
    await settle();
    expect(screen.queryByRole("button", { name: "Open terminal to sign in" })).toBeNull();
    fireEvent.click(screen.getByRole("button", { name: "Trouble signing in? Advanced options" }));
    fireEvent.click(screen.getByRole("button", { name: "Open terminal to sign in" }));
    await settle();
    expect(screen.getByRole("status").textContent).toBe("No terminal emulator found. Run quelmaris login by hand.");
    expect(bridge.calls("launch_quelmaris_login")).toEqual([{ cliPath: null }]);
    fireEvent.click(screen.getByRole("button", { name: "Hide advanced sign-in options" }));
    expect(screen.queryByRole("button", { name: "Open terminal to sign in" })).toBeNull();
  });
});

describe("Agent runtime block", () => {
  it.each([
    { name: "nothing installed", status: bundle(), label: "Install verified CLI 1.13.45" },
    { name: "older installed", status: bundle({ installed: true, installedVersion: "1.12.0", current: false }), label: "Upgrade / repair verified CLI 1.13.45" },
    { name: "current installed", status: bundle({ installed: true, installedVersion: "1.13.45", current: true }), label: "Repair verified CLI 1.13.45" },
  ])("install button label: $name", ({ status, label }) => {
    expect(installLabel(status)).toBe(label);
  });

  it("shows no install button without a packed package", async () => {
    await setup("runtime", { get_bundled_cli_status: () => bundle({ available: false, packagePath: null }) });
    await settle();
    expect(screen.queryByRole("button", { name: /verified CLI/ })).toBeNull();
    expect(screen.getByRole("button", { name: "Run quelmaris update" })).toBeTruthy();
  });

  it.each([
    { name: "an agent detected", state: { quelmarisCliPath: "/usr/bin/quelmaris" }, installed: true },
    { name: "nothing detected", state: {}, installed: false },
  ])("a build without a packed agent says so and offers no install or repair: $name", async ({ state, installed }) => {
    const status = bundle({
      version: null,
      available: false,
      packagePath: null,
      ...(installed ? { installed: true, installedVersion: "1.13.45", installedPath: "/usr/bin/quelmaris" } : {}),
    });
    const { container } = await setup("runtime", { get_bundled_cli_status: () => status }, state);
    await settle();
    const shown = [...container.querySelectorAll("p.settings-status")];
    expect(shown.map((p) => p.textContent)).toEqual(
      installed
        ? ["CLI detected automatically.", "Detected CLI v1.13.45 — /usr/bin/quelmaris", "No packed agent is included in this build."]
        : ["CLI not found on PATH.", "No packed agent is included in this build."],
    );
    // Nothing to be verified against: neither "verified" nor the warning of an outdated bundle.
    expect(container.textContent).not.toMatch(/verified/);
    expect(shown.slice(1).map((p) => p.className)).toEqual(installed ? ["settings-status", "settings-status"] : ["settings-status"]);
    expect(screen.queryByRole("button", { name: /Install|Repair|Upgrade/ })).toBeNull();
    expect(screen.getByRole("button", { name: "Run quelmaris update" })).toBeTruthy();
  });

  it.each([
    { name: "an agent detected", state: { quelmarisCliPath: "/usr/bin/quelmaris" }, runs: true },
    { name: "a custom path", state: { settings: storedSettings({ quelmarisCliPath: "/opt/q" }) }, runs: true },
    { name: "no agent at all", state: {}, runs: false },
  ])("the update is offered only with an agent to run, else disabled with the reason: $name", async ({ state, runs }) => {
    const { bridge } = await setup("runtime", { run_quelmaris_update: () => "Updated" }, state);
    await settle();
    const button = screen.getByRole("button", { name: "Run quelmaris update" }) as HTMLButtonElement;
    expect(button.disabled).toBe(!runs);
    const described = button.getAttribute("aria-describedby");
    expect(described ? document.getElementById(described)?.textContent : null).toBe(runs ? null : UPDATE_NEEDS_AGENT);
    fireEvent.click(button);
    await settle();
    expect(bridge.calls("run_quelmaris_update")).toHaveLength(runs ? 1 : 0);
  });

  it("a package status that fails to load shows as the install log", async () => {
    await setup("runtime", { get_bundled_cli_status: () => Promise.reject("CLI status failed: task panicked") });
    await settle();
    expect(screen.getByRole("status").textContent).toBe("CLI status failed: task panicked");
  });

  it.each([
    {
      name: "custom path",
      state: { settings: storedSettings({ quelmarisCliPath: "/opt/q" }), quelmarisCliPath: "/usr/bin/quelmaris" },
      status: bundle({ installed: true, installedVersion: "1.12.0", installedPath: "/usr/bin/quelmaris" }),
      lines: ["Using custom CLI path.", "Detected CLI v1.12.0 — /usr/bin/quelmaris (verified bundle is v1.13.45)"],
      warn: [false, true],
    },
    {
      name: "detected",
      state: { quelmarisCliPath: "/usr/bin/quelmaris" },
      status: bundle({ installed: true, installedVersion: "1.13.45", installedPath: "/usr/bin/quelmaris", current: true }),
      lines: ["CLI detected automatically.", "Detected CLI v1.13.45 — /usr/bin/quelmaris (verified current)"],
      warn: [false, false],
    },
    {
      name: "detected, version unknown",
      state: { quelmarisCliPath: "/usr/bin/quelmaris" },
      status: bundle({ installed: true }),
      lines: ["CLI detected automatically.", "Detected CLI version unknown (verified bundle is v1.13.45)"],
      warn: [false, true],
    },
    { name: "not found", state: {}, status: bundle(), lines: ["CLI not found on PATH."], warn: [true] },
  ])("status lines: $name", async ({ state, status, lines, warn }) => {
    const { container } = await setup("runtime", { get_bundled_cli_status: () => status }, state);
    await settle();
    const shown = [...container.querySelectorAll("p.settings-status")];
    expect(shown.map((p) => p.textContent)).toEqual(lines);
    expect(shown.map((p) => p.classList.contains("warn"))).toEqual(warn);
  });

  it("with terminal panes running, install asks first; cancelling installs nothing", async () => {
    const sessions = ["p1", "p2"].map((id) => ({ paneId: id, ptyId: `pty-${id}`, role: "shell", title: id, isMain: false, active: false }));
    const { bridge, store } = await setup(
      "runtime",
      {
        install_bundled_cli: () => "Installed and verified Quelmaris CLI 1.13.45 at /home/u/.local/share/q/bin/quelmaris.\n",
        detect_quelmaris_cli: () => "/home/u/.local/share/q/bin/quelmaris",
      },
      { activeSessions: sessions, quelmarisCliPath: null },
    );
    await settle();
    bridge.invoke.mockClear();
    const epoch = store.getState().terminalEpoch;
    fireEvent.click(screen.getByRole("button", { name: "Install verified CLI 1.13.45" }));
    await settle();
    const question = screen.getByRole("group", {
      name: "2 terminal panes are running. If the install changes the active CLI, they restart and what runs in them ends. Install now?",
    });
    expect(document.activeElement).toBe(screen.getByRole("button", { name: "Cancel" }));
    expect((screen.getByRole("button", { name: "Install verified CLI 1.13.45" }) as HTMLButtonElement).disabled).toBe(true);
    fireEvent.click(screen.getByRole("button", { name: "Cancel" }));
    await settle();
    expect(question.isConnected).toBe(false);
    expect(bridge.invoke).not.toHaveBeenCalled();
    expect(store.getState().terminalEpoch).toBe(epoch);
    expect(screen.queryByRole("status")).toBeNull();

    // Asked again and confirmed: installed, and the panes restart for the new CLI.
    fireEvent.click(screen.getByRole("button", { name: "Install verified CLI 1.13.45" }));
    await settle();
    fireEvent.click(screen.getByRole("button", { name: "Install now" }));
    await settle();
    expect(bridge.calls("install_bundled_cli")).toHaveLength(1);
    expect(screen.queryByRole("group")).toBeNull();
    expect(store.getState().terminalEpoch).toBeGreaterThan(epoch);
    expect(screen.getByRole("status").textContent).toBe(
      "Installed and verified Quelmaris CLI 1.13.45 at /home/u/.local/share/q/bin/quelmaris.\nActive CLI: /home/u/.local/share/q/bin/quelmaris. Terminal panes were restarted.",
    );
  });

  it("a repair that leaves the active CLI where it was restarts no pane and does not say it did", async () => {
    const sessions = [{ paneId: "p1", ptyId: "pty-1", role: "shell", title: "p1", isMain: false, active: true }];
    const path = "/home/u/.local/share/q/bin/quelmaris";
    const { bridge, store } = await setup(
      "runtime",
      {
        install_bundled_cli: () => `Installed and verified Quelmaris CLI 1.13.45 at ${path}.\n`,
        detect_quelmaris_cli: () => path,
        get_bundled_cli_status: () => bundle({ installed: true, installedVersion: "1.13.45", installedPath: path, current: true }),
      },
      { activeSessions: sessions, quelmarisCliPath: path },
    );
    await settle();
    const epoch = store.getState().terminalEpoch;
    fireEvent.click(screen.getByRole("button", { name: "Repair verified CLI 1.13.45" }));
    await settle();
    expect(screen.getByRole("group").textContent).toContain(
      "A terminal pane is running. If the install changes the active CLI, it restarts and what runs in it ends. Install now?",
    );
    fireEvent.click(screen.getByRole("button", { name: "Install now" }));
    await settle();
    expect(bridge.calls("install_bundled_cli")).toHaveLength(1);
    expect(store.getState().terminalEpoch).toBe(epoch);
    expect(screen.getByRole("status").textContent).toBe(`Installed and verified Quelmaris CLI 1.13.45 at ${path}.\nActive CLI: ${path}.`);
  });

  it("install drops the custom path, detects again, checks the session forced, then reloads the package status", async () => {
    const held = deferred<unknown>();
    let authCalls = 0;
    let bundleCalls = 0;
    const { bridge, store, saved } = await setup(
      "runtime",
      {
        install_bundled_cli: () => "Installed and verified Quelmaris CLI 1.13.45 at /usr/local/bin/quelmaris.\nadded 1 package\n",
        detect_quelmaris_cli: () => "/usr/local/bin/quelmaris",
        quelmaris_auth_status: () => (++authCalls === 1 ? held.promise : signedOut),
        get_bundled_cli_status: () =>
          ++bundleCalls === 1
            ? bundle()
            : bundle({ installed: true, installedVersion: "1.13.45", installedPath: "/usr/local/bin/quelmaris", current: true }),
      },
      { settings: storedSettings({ quelmarisCliPath: "/old/quelmaris" }), quelmarisCliPath: "/old/quelmaris" },
    );
    void store.getState().refreshAuth(true);
    await settle();
    const epoch = store.getState().terminalEpoch;
    bridge.invoke.mockClear();
    fireEvent.click(screen.getByRole("button", { name: "Install verified CLI 1.13.45" }));
    await settle();
    expect((screen.getByRole("button", { name: "Installing verified CLI…" }) as HTMLButtonElement).disabled).toBe(true);
    held.resolve(signedOut);
    await settle();
    // The check that was running when the install ended does not count: a new one follows it.
    expect(bridge.invoke.mock.calls.map(([name]) => name)).toEqual([
      "install_bundled_cli",
      "settings_save",
      "detect_quelmaris_cli",
      "quelmaris_auth_status",
      "get_bundled_cli_status",
    ]);
    expect("quelmarisCliPath" in saved()!).toBe(false);
    expect(bridge.calls("detect_quelmaris_cli")).toEqual([{ refresh: true }]);
    expect(bridge.calls("quelmaris_auth_status")).toEqual([{ verify: true, cliPath: "/usr/local/bin/quelmaris" }]);
    expect(store.getState().terminalEpoch).toBeGreaterThan(epoch);
    expect(screen.getByRole("status").textContent).toBe(
      // No pane was running, so none was asked about or restarted.
      "Installed and verified Quelmaris CLI 1.13.45 at /usr/local/bin/quelmaris.\nadded 1 package\nActive CLI: /usr/local/bin/quelmaris.",
    );
    expect(screen.getByText("Detected CLI v1.13.45 — /usr/local/bin/quelmaris (verified current)")).toBeTruthy();
    expect(screen.getByRole("button", { name: "Repair verified CLI 1.13.45" })).toBeTruthy();
  });

  it("update runs with the custom path, then drops it, detects, reloads the status and checks the session", async () => {
    const { bridge, saved } = await setup(
      "runtime",
      { run_quelmaris_update: () => "\nUpdated to 1.13.46\n", detect_quelmaris_cli: () => null },
      { settings: storedSettings({ quelmarisCliPath: "/old/quelmaris" }) },
    );
    await settle();
    bridge.invoke.mockClear();
    fireEvent.click(screen.getByRole("button", { name: "Run quelmaris update" }));
    await settle();
    expect(bridge.invoke.mock.calls.map(([name]) => name)).toEqual([
      "run_quelmaris_update",
      "settings_save",
      "detect_quelmaris_cli",
      "get_bundled_cli_status",
      "quelmaris_auth_status",
    ]);
    expect(bridge.calls("run_quelmaris_update")).toEqual([{ cliPath: "/old/quelmaris" }]);
    expect("quelmarisCliPath" in saved()!).toBe(false);
    expect(screen.getByRole("status").textContent).toBe("Updated to 1.13.46\nDrelvaunt active CLI: not detected.");
  });

  it("an install failure shows its message and leaves the setting", async () => {
    const { bridge } = await setup("runtime", { install_bundled_cli: () => Promise.reject("Node.js/npm is required to install the bundled CLI.") }, {
      settings: storedSettings({ quelmarisCliPath: "/old/quelmaris" }),
    });
    await settle();
    fireEvent.click(screen.getByRole("button", { name: "Install verified CLI 1.13.45" }));
    await settle();
    expect(screen.getByRole("status").textContent).toBe("Node.js/npm is required to install the bundled CLI.");
    expect(bridge.calls("settings_save")).toHaveLength(0);
  });

  it("typing a path saves it once, on blur, and restarts the terminals once", async () => {
    const { bridge, store } = await setup("runtime", {}, { quelmarisCliPath: "/usr/bin/quelmaris" });
    await settle();
    const field = screen.getByLabelText("Quelmaris CLI path (optional)") as HTMLInputElement;
    expect(field.placeholder).toBe("Auto-detected: /usr/bin/quelmaris");
    const epoch = store.getState().terminalEpoch;
    let typed = "";
    for (const ch of "/opt/q/bin/quelmaris") {
      typed += ch;
      fireEvent.change(field, { target: { value: typed } });
    }
    await settle();
    expect(bridge.calls("settings_save")).toHaveLength(0);
    expect(store.getState().terminalEpoch).toBe(epoch);
    fireEvent.blur(field);
    await settle();
    expect(bridge.calls("settings_save").map((a) => (a.settings as AppSettings).quelmarisCliPath)).toEqual(["/opt/q/bin/quelmaris"]);
    expect(store.getState().terminalEpoch).toBe(epoch + 1);
    // Enter saves too; leaving the field afterwards saves nothing more.
    fireEvent.change(field, { target: { value: "/opt/r/quelmaris" } });
    fireEvent.keyDown(field, { key: "Enter" });
    fireEvent.blur(field);
    await settle();
    expect(bridge.calls("settings_save")).toHaveLength(2);
    expect(store.getState().terminalEpoch).toBe(epoch + 2);
    // An emptied field removes the setting.
    fireEvent.change(field, { target: { value: "" } });
    fireEvent.blur(field);
    await settle();
    expect("quelmarisCliPath" in (bridge.calls("settings_save")[2].settings as AppSettings)).toBe(false);
  });

  it("Auto-detect removes the setting and detects again", async () => {
    const { bridge, store } = await setup("runtime", { detect_quelmaris_cli: () => "/usr/bin/quelmaris" }, {
      settings: storedSettings({ quelmarisCliPath: "/opt/q" }),
    });
    await settle();
    bridge.invoke.mockClear();
    fireEvent.click(screen.getByRole("button", { name: "Auto-detect" }));
    await settle();
    expect(bridge.invoke.mock.calls.map(([n]) => n)).toEqual(["settings_save", "detect_quelmaris_cli"]);
    expect(store.getState().settings.quelmarisCliPath).toBeUndefined();
    expect((screen.getByLabelText("Quelmaris CLI path (optional)") as HTMLInputElement).value).toBe("");
    expect(screen.getByText("CLI detected automatically.")).toBeTruthy();
  });
});

describe("Service configuration block", () => {
  it("saves each edit and shows the built-in addresses as placeholders", async () => {
    const { bridge } = await setup("services");
    const skyrel = screen.getByLabelText("Sky-Rel URL") as HTMLInputElement;
    const templates = screen.getByLabelText("Template Service URL") as HTMLInputElement;
    expect(skyrel.placeholder).toBe("https://skyrel.quelmaris.example");
    expect(templates.placeholder).toBe("https://tarsk.quelmaris.example/api/template-service");
    fireEvent.change(skyrel, { target: { value: "https://s" } });
    fireEvent.change(skyrel, { target: { value: "https://sk" } });
    fireEvent.change(templates, { target: { value: "" } });
    await settle();
    const saves = bridge.calls("settings_save").map((a) => a.settings as AppSettings);
    expect(saves.map((s) => [s.skyrelUrl, s.templateUrl])).toEqual([
      ["https://s", "https://templates.user.example/api"],
      ["https://sk", "https://templates.user.example/api"],
      ["https://sk", ""],
    ]);
  });
});
