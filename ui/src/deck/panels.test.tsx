import { createPageStore, type PageStore } from "../app/store";
import { beforeEach, describe, expect, it, vi } from "vitest";
import { act, fireEvent, render, screen, waitFor, within } from "@testing-library/react";
import type { ReactNode } from "react";
import { AppStoreProvider } from "../shell/store";
import { installBridge, type CommandHandler } from "../test/bridge";
import { authOk, deferred, flush, storedSettings, workspace } from "../test/fixtures";
import type { WorkspaceDefinition } from "../types/records";
import { AuthGate, SHORT_WINDOW_QUERY } from "./AuthGate";
import { SIGN_IN_FOLDED_KEY } from "./windowMemory";
import { AgentStatus } from "./AgentStatus";
import { AgentPrompt } from "./AgentPrompt";
import { NO_REPORT, ReportPanel } from "./ReportPanel";
import { ServicesPanel } from "./ServicesPanel";
import { V4Canvas } from "./V4Canvas";
import { V4SubAgentPanel } from "./V4SubAgentPanel";
import { CodePlannerContext, type CodePlanner, type PlanResult } from "./codePlan";
import { emptyAgentRun } from "../lib/agentRun";
import type { V4SubAgent } from "../lib/v4";
import { useState } from "react";
import { AppParts } from "../test/parts";

const signedOut = { ...authOk, authenticated: false, hasToken: false, email: null, message: "Not logged in to Tarsk." };

function v4Workspace(id = "v4"): WorkspaceDefinition {
  const w = workspace(id, "vee");
  return { ...w, preset: "v4Tessellane", layout: { ...w.layout, panes: [w.layout.panes[0]] } };
}

/** A store started up against a fake native side, then put into the given deck state. */
async function setup(state: Partial<PageStore> = {}, handlers: Record<string, CommandHandler> = {}) {
  const bridge = installBridge({
    workspace_list: () => [workspace("w1", "alpha"), workspace("w2", "beta"), v4Workspace()],
    settings_get: () => storedSettings({ lastWorkspaceId: "w1", showReportPanel: true, comfortPromptEnabled: true }),
    detect_quelmaris_cli: () => null,
    app_version: () => "2.2.2",
    quelmaris_auth_status: () => authOk,
    check_drelvaunt_update: () => ({ updateAvailable: false }),
    settings_save: (a) => a.settings,
    record_local_run: () => null,
    pty_write_agent: () => null,
    pty_kill: () => null,
    ...handlers,
  });
  const store = createPageStore();
  await act(async () => {
    await store.getState().bootstrap();
    await flush();
  });
  act(() => store.setState(state));
  bridge.invoke.mockClear();
  return { store, bridge };
}

function show(store: ReturnType<typeof createPageStore>, node: ReactNode, planner?: CodePlanner) {
  const tree = planner ? <CodePlannerContext.Provider value={planner}>{node}</CodePlannerContext.Provider> : node;
  return render(<AppParts><AppStoreProvider store={store}>{tree}</AppStoreProvider></AppParts>);
}

const settle = () =>
  act(async () => {
    await flush();
    await flush();
  });

describe("AuthGate", () => {
  const gate = () => screen.getByRole("region", { name: "Agent sign-in" });
  it("stays hidden in a V4 workspace even while signed out, and when signed in", async () => {
    const { store } = await setup({ auth: signedOut, activeWorkspaceId: "v4" });
    const view = show(store, <AuthGate />);
    expect(view.container.innerHTML).toBe("");
    act(() => store.setState({ activeWorkspaceId: "w1", auth: authOk }));
    expect(view.container.innerHTML).toBe("");
    act(() => store.setState({ auth: signedOut }));
    expect(screen.getByText("Sign in required")).toBeTruthy();
  });

  it.each([
    { cliInstalled: false, hasToken: false, tone: "warn" },
    { cliInstalled: false, hasToken: true, tone: "warn" },
    { cliInstalled: true, hasToken: true, tone: "error" },
    { cliInstalled: true, hasToken: false, tone: "info" },
  ])("styles the bar $tone for cli $cliInstalled, token $hasToken", async ({ cliInstalled, hasToken, tone }) => {
    const { store } = await setup({ auth: { ...signedOut, cliInstalled, hasToken } });
    show(store, <AuthGate />);
    const bar = gate();
    expect(bar.className).toContain(`auth-gate--${tone}`);
    expect(bar.textContent).toContain("Not logged in to Tarsk.");
    act(() => store.setState({ authChecking: true }));
    expect(bar.textContent).toContain("Checking session…");
  });

  it("puts Login's text, or its failure, into the note; Refresh re-checks with verification", async () => {
    const login = deferred<string>();
    const { store, bridge } = await setup({ auth: signedOut });
    act(() => store.setState({ startLogin: () => login.promise }));
    show(store, <AuthGate />);
    fireEvent.click(screen.getByRole("button", { name: "Login" }));
    const busy = screen.getByRole("button", { name: "Opening login…" }) as HTMLButtonElement;
    expect(busy.disabled).toBe(true);
    await act(async () => login.resolve("Finish signing in within the terminal."));
    expect(gate().textContent).toContain("Finish signing in within the terminal.");

    act(() => store.setState({ startLogin: () => Promise.reject("The agent CLI could not be started.") }));
    fireEvent.click(screen.getByRole("button", { name: "Login" }));
    await settle();
    expect(gate().textContent).toContain("The agent CLI could not be started.");

    fireEvent.click(screen.getByRole("button", { name: "Refresh status" }));
    await settle();
    expect(bridge.calls("quelmaris_auth_status")).toEqual([{ verify: true, cliPath: null }]);
  });

  it("signed out with the store's failed-check account, Login opens Settings at the account section", async () => {
    const { store } = await setup({
      auth: { ...signedOut, cliInstalled: false, message: "Could not check the Tarsk session. Retry in Settings." },
    });
    show(store, <AuthGate />);
    expect(gate().className).toContain("auth-gate--warn");
    fireEvent.click(screen.getByRole("button", { name: "Login" }));
    await settle();
    expect(store.getState().settingsOpen).toBe(true);
    expect(store.getState().settingsSection).toBe("account");
  });
});

describe("AuthGate in a short window", () => {
  const gate = () => screen.getByRole("region", { name: "Agent sign-in" });
  const fold = () => within(gate()).getByRole("button", { name: "Sign-in details" });
  const isFolded = () => gate().className.includes("auth-gate--folded");

  /** A window whose height the test sets; the notice reads it through its media query. */
  function windowOfHeight(height: number) {
    const listeners = new Set<() => void>();
    const list = {
      get matches() {
        return height <= 660;
      },
      addEventListener: (_: string, f: () => void) => void listeners.add(f),
      removeEventListener: (_: string, f: () => void) => void listeners.delete(f),
    };
    const spy = vi.spyOn(window, "matchMedia").mockImplementation((q: string) => {
      expect(q).toBe(SHORT_WINDOW_QUERY);
      return list as unknown as MediaQueryList;
    });
    return {
      resize(next: number) {
        height = next;
        act(() => listeners.forEach((f) => f()));
      },
      restore: () => spy.mockRestore(),
    };
  }

  beforeEach(() => window.sessionStorage.clear());

  it("folds by itself while the window is short, keeps no choice, and can still be unfolded there", async () => {
    window.matchMedia ??= (() => null) as unknown as typeof window.matchMedia;
    const win = windowOfHeight(600);
    try {
      const { store } = await setup({ auth: signedOut });
      show(store, <AuthGate />);
      expect(isFolded()).toBe(true);
      expect(window.sessionStorage.getItem(SIGN_IN_FOLDED_KEY)).toBeNull();
      // Taller, it opens again: the fold was the window's, not the user's.
      win.resize(900);
      expect(isFolded()).toBe(false);
      win.resize(600);
      expect(isFolded()).toBe(true);
      fireEvent.click(fold());
      expect(isFolded()).toBe(false);
      expect(window.sessionStorage.getItem(SIGN_IN_FOLDED_KEY)).toBeNull();
      fireEvent.click(fold());
      expect(isFolded()).toBe(true);
      expect(window.sessionStorage.getItem(SIGN_IN_FOLDED_KEY)).toBeNull();
    } finally {
      win.restore();
    }
  });

  it("a fold the user kept stays in a tall window; unfolding it in a short one forgets it", async () => {
    window.matchMedia ??= (() => null) as unknown as typeof window.matchMedia;
    window.sessionStorage.setItem(SIGN_IN_FOLDED_KEY, "1");
    const win = windowOfHeight(900);
    try {
      const { store } = await setup({ auth: signedOut });
      show(store, <AuthGate />);
      expect(isFolded()).toBe(true);
      win.resize(600);
      fireEvent.click(fold());
      expect(isFolded()).toBe(false);
      expect(window.sessionStorage.getItem(SIGN_IN_FOLDED_KEY)).toBe("0");
      win.resize(900);
      expect(isFolded()).toBe(false);
    } finally {
      win.restore();
    }
  });
});

describe("AuthGate without the CLI", () => {
  const gate = () => screen.getByRole("region", { name: "Agent sign-in" });
  const url = "https://downloads.quelmaris.example/#product-cli";
  const missing = { ...signedOut, cliInstalled: false, message: `Quelmaris CLI not found. Install from: ${url}` };

  const packed = { version: "9.8.7", available: true, installed: false, installedVersion: null, installedPath: null, current: false, packagePath: "/opt/qd/cli.tgz" };

  it("links the download page to the desktop browser and points to the installer in Settings", async () => {
    const { store, bridge } = await setup({ auth: missing }, { "plugin:shell|open": () => null, get_bundled_cli_status: () => packed });
    show(store, <AuthGate />);
    const link = within(gate()).getByRole("link", { name: url }) as HTMLAnchorElement;
    expect(link.getAttribute("href")).toBe(url);
    expect(gate().textContent).toContain("Quelmaris CLI not found. Install from: ");
    const click = new MouseEvent("click", { bubbles: true, cancelable: true });
    act(() => void link.dispatchEvent(click));
    await settle();
    expect(click.defaultPrevented).toBe(true);
    expect(bridge.calls("plugin:shell|open")).toEqual([{ path: url }]);

    fireEvent.click(within(gate()).getByRole("button", { name: "Install the CLI in Settings" }));
    expect([store.getState().settingsOpen, store.getState().settingsSection]).toEqual([true, "updates"]);
  });

  // Settings has nothing to install without a packed agent: the download link is the way.
  it.each([
    ["packs no agent", () => ({ ...packed, version: null, available: false, packagePath: null })],
    ["cannot tell", () => { throw "status unavailable"; }],
  ])("a build that %s offers the download link and no installer", async (_name, status) => {
    const { store } = await setup({ auth: missing }, { get_bundled_cli_status: status });
    show(store, <AuthGate />);
    await settle();
    expect(within(gate()).getByRole("link", { name: url })).toBeTruthy();
    expect(within(gate()).queryByRole("button", { name: "Install the CLI in Settings" })).toBeNull();
  });

  it("folded, the whole message is the link, cut with the line rather than an address out of sight", async () => {
    const { store, bridge } = await setup({ auth: missing }, { "plugin:shell|open": () => null });
    show(store, <AuthGate squeezed />);
    expect(gate().classList.contains("auth-gate--folded")).toBe(true);
    const link = within(gate()).getByRole("link", { name: missing.message });
    fireEvent.click(link);
    await settle();
    expect(bridge.calls("plugin:shell|open")).toEqual([{ path: url }]);
  });

  it("shows the opener's failure in the bar", async () => {
    const { store } = await setup({ auth: missing }, { "plugin:shell|open": () => { throw "no desktop browser"; } });
    show(store, <AuthGate />);
    fireEvent.click(within(gate()).getByRole("link", { name: url }));
    await settle();
    expect(gate().textContent).toContain("no desktop browser");
  });

  it.each([
    ["installed but signed out", { ...signedOut, cliInstalled: true }],
    ["a message with no address", { ...signedOut, cliInstalled: true, message: "Session expired." }],
  ])("%s: no link and no installer button", async (_name, auth) => {
    const { store } = await setup({ auth });
    show(store, <AuthGate />);
    expect(within(gate()).queryByRole("link")).toBeNull();
    expect(within(gate()).queryByRole("button", { name: "Install the CLI in Settings" })).toBeNull();
  });
});

describe("AgentStatus", () => {
  const groupLabels = () =>
    Array.from(document.querySelectorAll(".agent-status__label")).map((el) => el.textContent);

  it("shows Current, Elapsed and Report only when set, and the CLI as ready or missing", async () => {
    const { store } = await setup({ auth: authOk });
    show(store, <AgentStatus />);
    expect(groupLabels()).toEqual(["Agent", "Tools", "CLI", "Account"]);
    expect(screen.getByText("Idle")).toBeTruthy();
    expect(screen.getByText("missing")).toBeTruthy();
    act(() =>
      store.setState({
        quelmarisCliPath: "/usr/bin/quelmaris",
        agentRun: { ...emptyAgentRun(), status: "running", toolCount: 3, currentTool: "edit_file", elapsed: "12.5s", summaryTitle: "Login fix" },
      }),
    );
    expect(groupLabels()).toEqual(["Agent", "Tools", "Current", "Elapsed", "Report", "CLI", "Account"]);
    expect(screen.getByText("Running")).toBeTruthy();
    expect(screen.getByText("edit_file").tagName).toBe("CODE");
    expect(screen.getByText("12.5s")).toBeTruthy();
    expect(screen.getByText("ready")).toBeTruthy();
  });

  it.each([
    ["running", "Running"],
    ["complete", "Complete"],
    ["failed", "Failed"],
    ["idle", "Idle"],
    ["weird", "Idle"],
  ])("labels run status %s as %s", async (status, label) => {
    const { store } = await setup({ agentRun: { ...emptyAgentRun(), status: status as "idle" } });
    show(store, <AgentStatus />);
    expect(document.querySelector(".agent-status__run")?.textContent).toBe(label);
  });

  it.each([
    { auth: authOk, checking: false, text: "ada@example.test", tone: "ok" },
    { auth: { ...authOk, email: null }, checking: false, text: "logged in", tone: "ok" },
    { auth: { ...signedOut, hasToken: true }, checking: false, text: "session expired", tone: "warn" },
    { auth: signedOut, checking: false, text: "not logged in", tone: "error" },
    { auth: signedOut, checking: true, text: "checking…", tone: "error" },
  ])("reads the account as '$text'", async ({ auth, checking, text, tone }) => {
    const { store } = await setup({ auth, authChecking: checking });
    show(store, <AgentStatus />);
    const button = screen.getByRole("button", { name: text });
    expect(button.className).toContain(`agent-status__account--${tone}`);
    expect(button.getAttribute("title")).toBe(auth.message);
  });

  it.each([
    { name: "signed in", auth: authOk, login: "none", logins: 0 },
    { name: "token only", auth: { ...signedOut, hasToken: true }, login: "none", logins: 0 },
    { name: "signed out", auth: signedOut, login: "ok", logins: 1 },
    { name: "signed out, login failing", auth: signedOut, login: "fail", logins: 1 },
  ])("pressing the account button when $name", async ({ auth, login, logins }) => {
    const startLogin = vi.fn(() => (login === "fail" ? Promise.reject("no terminal") : Promise.resolve("ok")));
    const { store, bridge } = await setup({ auth });
    act(() => store.setState({ startLogin }));
    show(store, <AgentStatus />);
    fireEvent.click(document.querySelector(".agent-status__account")!);
    await settle();
    expect(startLogin).toHaveBeenCalledTimes(logins);
    expect(bridge.calls("quelmaris_auth_status")).toEqual([{ verify: true, cliPath: null }]);
  });
});

describe("AgentPrompt", () => {
  const box = () => screen.getByRole("textbox", { name: "Brief for the agent" }) as HTMLTextAreaElement;
  const sendButton = () => document.querySelector(".comfort-prompt__send") as HTMLButtonElement;
  const type = (text: string) => fireEvent.change(box(), { target: { value: text } });
  const planResult: PlanResult = { payload: { workspace_type: "brownfield" }, results: [], summary: "Plan ready: brownfield · 2 instruction(s). No files changed.", executed: false };
  const planLine = '@quelmaris-orvik:{"workspace_type":"brownfield","analysis":{},"instruction_count":2,"executed":false}';

  function planner(over: Partial<CodePlanner> = {}): CodePlanner & { planOnly: ReturnType<typeof vi.fn> } {
    return {
      isOrvikPrompt: (t: string) => t.trim().length >= 12 && /\b(fix|build)\b/i.test(t),
      planOnly: vi.fn(async () => planResult),
      orvikSummaryLine: () => planLine,
      ...over,
    } as CodePlanner & { planOnly: ReturnType<typeof vi.fn> };
  }

  const ready = { auth: authOk, mainAgentPtyId: "pty-1" };

  it("is shown when the settings have no comfort-prompt value, and only its title when it is off", async () => {
    const { store } = await setup(ready);
    const settings = { ...store.getState().settings };
    delete settings.comfortPromptEnabled;
    act(() => store.setState({ settings }));
    const view = show(store, <AgentPrompt />);
    expect(box()).toBeTruthy();
    act(() => store.setState({ settings: { ...settings, comfortPromptEnabled: false } }));
    expect(view.queryByRole("textbox")).toBeNull();
    expect(screen.getByText("Comfort prompt")).toBeTruthy();
    expect(screen.getByText("Disabled in Settings → enable “Comfort prompt”.")).toBeTruthy();
  });

  it.each([
    { name: "V4, no task", ws: "v4", auth: signedOut, pty: null, route: true, send: true, hint: "A V4 brief starts one task in your configured runtime. Stop or finish it before starting another." },
    { name: "V4, task running", ws: "v4", auth: signedOut, pty: "p", route: true, send: false, hint: "A V4 brief starts one task" },
    { name: "V3, auto-route missing", ws: "w1", auth: authOk, pty: "p", route: undefined, send: true, hint: "ORVIK auto-route ON — build/repair prompts run pipeline first, then Main Agent." },
    { name: "V3, auto-route off", ws: "w1", auth: authOk, pty: "p", route: false, send: true, hint: "Sends to Main Agent terminal (Enter). Shift+Enter = new line." },
    { name: "V3, no session", ws: "w1", auth: authOk, pty: null, route: true, send: false, hint: "ORVIK auto-route ON" },
    { name: "V3, signed out", ws: "w1", auth: signedOut, pty: "p", route: true, send: false, hint: "Login first — prompts are disabled until authenticated." },
  ])("$name: can send $send", async ({ ws, auth, pty, route, send, hint }) => {
    const { store } = await setup({ activeWorkspaceId: ws, auth, mainAgentPtyId: pty });
    const settings = { ...store.getState().settings, orvikAutoRoute: route };
    if (route === undefined) delete settings.orvikAutoRoute;
    act(() => store.setState({ settings }));
    show(store, <AgentPrompt />);
    expect(box().disabled).toBe(!send);
    expect(box().placeholder).toBe("Describe what the agent should do…");
    expect(box().rows).toBe(3);
    expect(document.querySelector(".comfort-prompt__hint")?.textContent).toContain(hint);
    if (send) {
      expect(sendButton().disabled).toBe(true);
      type("   ");
      expect(sendButton().disabled).toBe(true);
      type("add a footer");
      expect(sendButton().disabled).toBe(false);
    } else {
      expect(sendButton().disabled).toBe(true);
    }
  });

  it("sends one brief for two Enters before the next render; Shift+Enter sends nothing", async () => {
    const write = deferred<null>();
    const { store, bridge } = await setup(ready, { pty_write_agent: () => write.promise });
    show(store, <AgentPrompt />);
    type("add a footer");
    fireEvent.keyDown(box(), { key: "Enter", shiftKey: true });
    expect(bridge.calls("pty_write_agent")).toHaveLength(0);
    await act(async () => {
      const enter = () => new KeyboardEvent("keydown", { key: "Enter", bubbles: true, cancelable: true });
      box().dispatchEvent(enter());
      box().dispatchEvent(enter());
      await flush();
    });
    expect(sendButton().textContent).toBe("Sending…");
    await act(async () => write.resolve(null));
    await settle();
    expect(bridge.calls("pty_write_agent")).toEqual([{ payload: { id: "pty-1", data: "add a footer\r\n" } }]);
    expect(box().value).toBe("");
    expect(store.getState().promptHistory).toEqual(["add a footer"]);
  });

  it("sends a brief the classifier refuses without planning", async () => {
    const p = planner();
    const { store, bridge } = await setup(ready);
    show(store, <AgentPrompt />, p);
    type("tidy up");
    fireEvent.click(sendButton());
    await settle();
    expect(p.planOnly).not.toHaveBeenCalled();
    expect(bridge.calls("pty_write_agent")).toEqual([{ payload: { id: "pty-1", data: "tidy up\r\n" } }]);
  });

  it("puts the read-only plan line first in a framed two-line brief", async () => {
    const p = planner();
    const { store, bridge } = await setup(ready, { quelmaris_auth_token: () => "tok-1" });
    act(() => store.setState({ serviceResult: null, settings: { ...store.getState().settings, orvikAutoRoute: true } }));
    show(store, <AgentPrompt />, p);
    type("  fix the login form  ");
    fireEvent.click(sendButton());
    await settle();
    expect(p.planOnly).toHaveBeenCalledWith({
      skyrelUrl: "https://skyrel.user.example",
      templateUrl: "https://templates.user.example/api",
      token: "tok-1",
      rootPath: "/home/u/alpha",
      request: "fix the login form",
    });
    expect(bridge.calls("pty_write_agent")).toEqual([
      { payload: { id: "pty-1", data: `{{{\r\n${planLine}\r\nfix the login form\r\n}}}\r\n` } },
    ]);
    expect(store.getState().serviceResult).toBe(planResult.summary);
  });

  it("uses the built-in service addresses when the settings hold none", async () => {
    const p = planner();
    const { store } = await setup(ready, { quelmaris_auth_token: () => "tok-1" });
    act(() =>
      store.setState({ settings: { ...store.getState().settings, orvikAutoRoute: true, skyrelUrl: "", templateUrl: "" } }),
    );
    show(store, <AgentPrompt />, p);
    type("build a pricing page");
    fireEvent.click(sendButton());
    await settle();
    expect(p.planOnly.mock.calls[0][0]).toMatchObject({
      skyrelUrl: "https://skyrel.quelmaris.example",
      templateUrl: "https://tarsk.quelmaris.example/api/template-service",
    });
  });

  it("still sends the bare brief when planning fails", async () => {
    const plan = deferred<PlanResult>();
    const p = planner({ planOnly: vi.fn(() => plan.promise) });
    const { store, bridge } = await setup(ready);
    act(() => store.setState({ settings: { ...store.getState().settings, orvikAutoRoute: true } }));
    show(store, <AgentPrompt />, p);
    type("fix the login form");
    fireEvent.click(sendButton());
    await settle();
    expect(sendButton().textContent).toBe("Preparing a coding plan…");
    await act(async () => plan.reject(new Error("Skyrel is unreachable.")));
    await settle();
    expect(bridge.calls("pty_write_agent")).toEqual([{ payload: { id: "pty-1", data: "fix the login form\r\n" } }]);
    expect(screen.queryByRole("alert")).toBeNull();
  });

  it("with the page's own engine, a short brief goes bare and a failing plan still sends the brief", async () => {
    const { store, bridge } = await setup(ready, { quelmaris_auth_token: () => "tok-1" });
    act(() => store.setState({ settings: { ...store.getState().settings, orvikAutoRoute: true } }));
    show(store, <AgentPrompt />);
    type("fix it");
    fireEvent.click(sendButton());
    await settle();
    expect(bridge.calls("pty_write_agent")).toEqual([{ payload: { id: "pty-1", data: "fix it\r\n" } }]);
    expect(bridge.calls("is_valid_project_root")).toHaveLength(0);

    // The fake native side knows no project-folder check, so the engine's planning fails.
    type("fix the broken login form");
    fireEvent.click(sendButton());
    await waitFor(() => expect(bridge.calls("pty_write_agent")).toHaveLength(2));
    expect(bridge.calls("pty_write_agent")[1]).toEqual({ payload: { id: "pty-1", data: "fix the broken login form\r\n" } });
    expect(bridge.calls("is_valid_project_root")).toEqual([{ path: "/home/u/alpha" }]);
  });

  it("refuses to send when the project changed while planning, and keeps the note until the text changes", async () => {
    const plan = deferred<PlanResult>();
    const p = planner({ planOnly: vi.fn(() => plan.promise) });
    const { store, bridge } = await setup(ready);
    act(() => store.setState({ settings: { ...store.getState().settings, orvikAutoRoute: true } }));
    show(store, <AgentPrompt />, p);
    type("fix the login form");
    fireEvent.click(sendButton());
    await settle();
    act(() => store.setState({ activeWorkspaceId: "w2" }));
    await act(async () => plan.resolve(planResult));
    await settle();
    expect(bridge.calls("pty_write_agent")).toHaveLength(0);
    const note =
      "Brief not confirmed: The active project changed. Review your brief before sending it again. Check the agent before resending.";
    expect(screen.getByRole("alert").textContent).toBe(note);
    expect(sendButton().textContent).toBe("Send to agent");
    expect(box().value).toBe("fix the login form");
    type("fix the login form now");
    expect(screen.queryByRole("alert")).toBeNull();
  });

  it("shows the delivery's refusal as the failure note", async () => {
    const { store } = await setup(ready, {
      pty_write_agent: () => {
        throw "The Main Agent is not running in this terminal. Start it first.";
      },
    });
    show(store, <AgentPrompt />);
    type("add a footer");
    fireEvent.click(sendButton());
    await settle();
    expect(screen.getByRole("alert").textContent).toBe(
      "Brief not confirmed: The Main Agent is not running in this terminal. Start it first. Check the agent before resending.",
    );
    expect(store.getState().promptHistory).toEqual([]);
  });

  it("a V4 brief starts a task; Stop kills the session and closes the receipt once as interrupted", async () => {
    const { store, bridge } = await setup({ activeWorkspaceId: "v4", auth: signedOut });
    show(store, <AgentPrompt />);
    type("survey the repository");
    fireEvent.click(sendButton());
    await settle();
    expect(store.getState().pendingV4Task).toMatchObject({ workspaceId: "v4", prompt: "survey the repository" });
    expect(screen.queryByRole("button", { name: "Stop V4 task" })).toBeNull();

    act(() => {
      store.setState({ mainAgentPtyId: "pty-v4", pendingV4Task: null });
      store.getState().handleDeckEvent({ type: "agent_start", ts: 1 });
    });
    fireEvent.click(screen.getByRole("button", { name: "Stop V4 task" }));
    await settle();
    expect(bridge.calls("pty_kill")).toEqual([{ id: "pty-v4" }]);
    const receipts = bridge.calls("record_local_run").map((a) => a.run as { status: string; summary: string });
    expect(receipts.filter((r) => r.status === "interrupted")).toEqual([
      expect.objectContaining({ status: "interrupted", summary: "V4 task stopped by the user." }),
    ]);
    expect(store.getState().mainAgentPtyId).toBeNull();
    expect(screen.queryByRole("button", { name: "Stop V4 task" })).toBeNull();
  });

  it("lists 12 recent prompts cut to 60 characters, and a choice fills the text area", async () => {
    const long = "x".repeat(61) + "tail";
    const history = [long, ...Array.from({ length: 13 }, (_, i) => `prompt ${i}`)];
    const { store } = await setup({ ...ready, promptHistory: history });
    show(store, <AgentPrompt />);
    const choice = screen.getByRole("combobox", { name: "Recent prompts" }) as HTMLSelectElement;
    const labels = Array.from(choice.options).map((o) => o.textContent);
    expect(labels).toHaveLength(13);
    expect(labels[0]).toBe("Recent prompts…");
    expect(labels[1]).toBe("x".repeat(60) + "…");
    expect(labels[2]).toBe("prompt 0");
    expect(labels[12]).toBe("prompt 10");
    fireEvent.change(choice, { target: { value: "0" } });
    expect(box().value).toBe(long);
    expect(choice.value).toBe("");
  });
});

describe("ReportPanel", () => {
  const report = "# Fixed login\n\n## Cause\ntext\n## Change\n## Tests\n## Risks\n## Next\n## Extra\n";

  it.each([
    { name: "the setting off", show: false, md: report, shown: "" },
    { name: "a blank report", show: true, md: "  \n ", shown: NO_REPORT },
  ])("shows no report with $name", async ({ show: on, md, shown }) => {
    const { store } = await setup();
    act(() =>
      store.setState({
        settings: { ...store.getState().settings, showReportPanel: on },
        agentRun: { ...emptyAgentRun(), reportMarkdown: md, summaryTitle: "T" },
      }),
    );
    const view = show(store, <ReportPanel />);
    expect(view.container.querySelector(".report-panel")).toBeNull();
    expect(view.container.textContent).toBe(shown);
  });

  it("heads with the summary title or 'Agent Report' and lists the first 5 sections", async () => {
    const { store } = await setup();
    act(() =>
      store.setState({
        agentRun: { ...emptyAgentRun(), reportMarkdown: report, summaryTitle: "", summarySections: ["Cause", "Change", "Tests", "Risks", "Next", "Extra"] },
      }),
    );
    show(store, <ReportPanel />);
    expect(document.querySelector(".report-panel__header h2")?.textContent).toBe("Agent Report");
    expect(screen.getByText("Cause · Change · Tests · Risks · Next")).toBeTruthy();
    expect(screen.getByText("Highlighted")).toBeTruthy();
    expect(document.querySelector(".markdown-body h1")?.textContent).toBe("Fixed login");
    act(() => store.setState({ agentRun: { ...store.getState().agentRun, summaryTitle: "Login fixed" } }));
    expect(document.querySelector(".report-panel__header h2")?.textContent).toBe("Login fixed");
  });
});

describe("ServicesPanel", () => {
  const choice = () => screen.getByRole("combobox", { name: "Project tool" }) as HTMLSelectElement;

  it("offers the eight tabs in the deck's order with their labels", async () => {
    const { store } = await setup();
    show(store, <ServicesPanel expanded={false} />);
    expect(Array.from(choice().options).map((o) => [o.value, o.textContent])).toEqual([
      ["social", "Social automation"],
      ["report", "Report"],
      ["fenmoor", "Fenmoor"],
      ["health", "Health"],
      ["creative", "Creative"],
      ["orvik", "ORVIK"],
      ["skyrel", "Sky-Rel"],
      ["templates", "Templates"],
    ]);
    expect(screen.queryByRole("button", { name: "Expand tools" })).toBeNull();
  });

  it("shows an unknown tab as the report", async () => {
    const { store } = await setup({
      toolsTab: "bogus",
      agentRun: { ...emptyAgentRun(), reportMarkdown: "# R\nbody", summaryTitle: "R" },
    });
    show(store, <ServicesPanel expanded={false} />);
    expect(choice().value).toBe("report");
    expect(screen.getByRole("region", { name: "Agent report" })).toBeTruthy();
  });

  it("choosing a tab clears the service result and saves the setting", async () => {
    const { store, bridge } = await setup({ toolsTab: "report", serviceResult: "old result" });
    show(store, <ServicesPanel expanded={false} />);
    fireEvent.change(choice(), { target: { value: "health" } });
    await settle();
    expect(store.getState().toolsTab).toBe("health");
    expect(store.getState().serviceResult).toBeNull();
    expect(bridge.calls("settings_save").map((a) => (a.settings as { toolsTab: string }).toolsTab)).toEqual(["health"]);
    expect(choice().value).toBe("health");
  });

  it("the expand toggle reads and reports its state", async () => {
    const { store } = await setup();
    const toggle = vi.fn();
    const view = show(store, <ServicesPanel expanded={false} onToggleExpand={toggle} />);
    const button = screen.getByRole("button", { name: "Expand tools" });
    expect(button.getAttribute("aria-pressed")).toBe("false");
    fireEvent.click(button);
    expect(toggle).toHaveBeenCalledTimes(1);
    view.rerender(
      <AppParts><AppStoreProvider store={store}>
        <ServicesPanel expanded onToggleExpand={toggle} />
      </AppStoreProvider></AppParts>,
    );
    expect(screen.getByRole("button", { name: "Show terminals" }).getAttribute("aria-pressed")).toBe("true");
  });
});

describe("V4Canvas and the sub-agent panel", () => {
  const agent = (agentId: string, status: V4SubAgent["status"] = "running", outputLog: string[] = []): V4SubAgent => ({
    agentId,
    task: `task of ${agentId}`,
    status,
    outputLog,
    updatedAt: 1,
  });
  const nodeCentres = () =>
    Array.from(document.querySelectorAll(".v4-canvas__node > circle")).map((c) => [
      Number(c.getAttribute("cx")),
      Number(c.getAttribute("cy")),
    ]);

  it.each([
    { n: 1, at: [[320, 42]] },
    { n: 4, at: [[320, 42], [428, 150], [320, 258], [212, 150]] },
  ])("places $n sub-agents round the main node", ({ n, at }) => {
    const agents = Array.from({ length: n }, (_, i) => agent(`a${i}`));
    render(<V4Canvas agents={agents} selectedId={null} onSelect={() => {}} />);
    expect(screen.getByRole("img", { name: "V4 sub-agent graph" }).getAttribute("viewBox")).toBe("0 0 640 300");
    expect(nodeCentres()).toEqual(at);
    const edges = Array.from(document.querySelectorAll(".v4-canvas__edge")).map((l) => [
      Number(l.getAttribute("x2")),
      Number(l.getAttribute("y2")),
    ]);
    expect(edges).toEqual(at);
  });

  it("labels a long id with 12 characters and …, colours by status and marks selection and running", () => {
    const agents = [agent("abcdefghijklmnopqrst", "error"), agent("short", "running")];
    render(<V4Canvas agents={agents} selectedId="short" onSelect={() => {}} />);
    const ids = Array.from(document.querySelectorAll(".v4-canvas__id")).map((t) => t.textContent);
    expect(ids).toEqual(["abcdefghijkl…", "short"]);
    const [first, second] = Array.from(document.querySelectorAll(".v4-canvas__node"));
    expect(first.querySelector("circle")?.getAttribute("stroke")).toBe("#ff7b72");
    expect(first.querySelector("circle")?.getAttribute("stroke-width")).toBe("2");
    expect(second.querySelector("circle")?.getAttribute("stroke-width")).toBe("3");
    expect(second.classList.contains("is-running")).toBe(true);
    expect(first.classList.contains("is-running")).toBe(false);
    expect(second.querySelector(".v4-canvas__status")?.getAttribute("fill")).toBe("#48bb78");
  });

  function Panel({ agents }: { agents: V4SubAgent[] }) {
    const [selected, setSelected] = useState<string | null>(null);
    return <V4SubAgentPanel agents={agents} selectedId={selected} onSelect={setSelected} />;
  }

  it("selects by Enter, Space or click on the canvas, and in the list", () => {
    const agents = [agent("alpha", "spawned"), agent("beta", "finished", ["line 1", "line 2"]), agent("gamma", "timeout")];
    render(<Panel agents={agents} />);
    const detail = () => screen.getByRole("article", { name: "Sub-agent detail" });
    expect(screen.getByText("3 active stream-backed panels")).toBeTruthy();
    expect(within(detail()).getByRole("heading").textContent).toContain("V4 Sub-Agent · alpha");
    expect(within(detail()).getByText("Waiting for streamed output…")).toBeTruthy();

    const node = (id: string) => document.querySelector(`.v4-canvas__node[data-agent-id="${id}"]`) as SVGGElement;
    fireEvent.keyDown(node("beta"), { key: "Enter" });
    expect(within(detail()).getByRole("heading").textContent).toContain("V4 Sub-Agent · beta");
    expect(detail().querySelector("pre")?.textContent).toBe("line 1\nline 2");
    fireEvent.keyDown(node("gamma"), { key: " " });
    expect(within(detail()).getByText("task of gamma")).toBeTruthy();
    fireEvent.keyDown(node("alpha"), { key: "a" });
    expect(within(detail()).getByRole("heading").textContent).toContain("gamma");
    fireEvent.click(node("alpha"));
    expect(within(detail()).getByRole("heading").textContent).toContain("alpha");

    fireEvent.click(screen.getByRole("button", { name: "List" }));
    expect(screen.queryByRole("img", { name: "V4 sub-agent graph" })).toBeNull();
    fireEvent.click(screen.getByRole("button", { name: /^beta/ }));
    expect(within(detail()).getByRole("heading").textContent).toContain("beta");
    expect(screen.getByRole("button", { name: /^beta/ }).getAttribute("aria-pressed")).toBe("true");

    fireEvent.click(screen.getByRole("button", { name: "Collapse" }));
    expect(screen.queryByRole("article")).toBeNull();
    fireEvent.click(screen.getByRole("button", { name: "Expand" }));
    expect(detail()).toBeTruthy();
  });

  it("draws nothing without sub-agents", () => {
    const view = render(<Panel agents={[]} />);
    expect(view.container.innerHTML).toBe("");
  });
});
