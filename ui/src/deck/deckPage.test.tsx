import { createPageStore } from "../app/store";
import { afterEach, describe, expect, it, vi } from "vitest";
import { act, fireEvent, render, screen, waitFor, within } from "@testing-library/react";
import type { ReactNode } from "react";
import { AppStoreProvider, type AppStore } from "../shell/store";
import { LibrariesProvider, type FrontEndLibraries } from "../shell/libraries";
import { createPtyRouter } from "../shell/ptyEvents";
import type { PaneDefinition, WorkspaceDefinition } from "../types/records";
import { installBridge, type CommandHandler } from "../test/bridge";
import { authOk, deferred, flush, storedSettings, workspace } from "../test/fixtures";
import { PaneDepsContext } from "../terminal/paneTerminal";
import type { PaneTerminal } from "../terminal/paneTypes";
import { WorkspaceShell } from "./WorkspaceShell";
import { FileTree } from "./FileTree";
import { ActiveWorkspaceSection, V4RuntimeSection } from "./WorkspaceSettings";
import { isValidProjectPath } from "./projectPath";
import type { SidebarDeps } from "./Sidebar";
import { SIDEBAR_COLLAPSED_KEY, SIGN_IN_FOLDED_KEY, TOOLS_COLLAPSED_KEY } from "./windowMemory";
import { AppParts } from "../test/parts";

const libraries = {
  SplitView: ({ children }: { children: ReactNode }) => <div data-testid="split">{children}</div>,
  SplitPane: ({ children }: { children: ReactNode }) => <div data-testid="split-pane">{children}</div>,
} as unknown as FrontEndLibraries;

const quietTerm = (): PaneTerminal => ({
  cols: 80,
  rows: 24,
  fit() {},
  resize() {},
  write(_d, done) {
    done?.();
  },
  onData: () => ({ dispose() {} }),
  dispose() {},
});

const clock = { frame: () => new Promise<void>(() => {}), now: () => 0, fonts: () => Promise.resolve() };

function v4(id = "v4"): WorkspaceDefinition {
  const w = workspace(id, "vee", "/v");
  return { ...w, preset: "v4Tessellane", layout: { ...w.layout, panes: [w.layout.panes[0]] } };
}

/** The deck over a started store; panes open emulators that never settle, so no session starts. */
async function setup(opts: { state?: Partial<AppStore>; handlers?: Record<string, CommandHandler>; sidebar?: SidebarDeps; workspaces?: WorkspaceDefinition[] } = {}) {
  let list = opts.workspaces ?? [workspace("w1", "alpha", "/home/u/alpha"), workspace("w2", "beta", "/home/u/beta")];
  const bridge = installBridge({
    workspace_list: () => list,
    settings_get: () => storedSettings({ lastWorkspaceId: "w1", showReportPanel: true, comfortPromptEnabled: true }),
    detect_quelmaris_cli: () => null,
    app_version: () => "2.2.2",
    quelmaris_auth_status: () => ({ ...authOk, authenticated: false, hasToken: false, email: null }),
    check_drelvaunt_update: () => ({ updateAvailable: false }),
    settings_save: (a) => a.settings,
    workspace_save: (a) => {
      const saved = { ...(a.workspace as WorkspaceDefinition), updatedAt: "2" };
      list = [...list.filter((w) => w.id !== saved.id), saved];
      return saved;
    },
    workspace_delete: () => null,
    record_local_run: () => null,
    list_directory: () => [
      { name: "src", path: "/home/u/alpha/src", isDir: true },
      { name: "package.json", path: "/home/u/alpha/package.json", isDir: false },
    ],
    is_valid_project_root: (a) => a.path !== "/usr/lib/quelmaris-drelvaunt",
    platform: () => "linux",
    ...opts.handlers,
  });
  const store = createPageStore();
  const router = createPtyRouter({ listen: (e, h) => bridge.listen(e, h) });
  const view = render(
    <LibrariesProvider value={libraries}>
      <AppParts><AppStoreProvider store={store}>
        <PaneDepsContext.Provider value={{ openTerminal: quietTerm, router, clock }}>
          <WorkspaceShell embedded sidebarDeps={opts.sidebar} />
        </PaneDepsContext.Provider>
      </AppStoreProvider></AppParts>
    </LibrariesProvider>,
  );
  await act(async () => {
    await store.getState().bootstrap();
    await flush();
  });
  if (opts.state) act(() => store.setState(opts.state!));
  await act(async () => flush());
  bridge.invoke.mockClear();
  return { store, bridge, view };
}

const settle = () =>
  act(async () => {
    await flush();
    await flush();
  });

describe("the deck page", () => {
  it("shows only a loading text while the store loads", () => {
    installBridge({});
    const store = createPageStore();
    render(
      <AppParts><AppStoreProvider store={store}>
        <WorkspaceShell />
      </AppStoreProvider></AppParts>,
    );
    expect(document.querySelector(".app-loading")?.textContent).toBe("Loading Quelmaris Drelvaunt…");
  });

  it("welcomes a user without workspaces and reads Ready", async () => {
    await setup({ workspaces: [] });
    expect(screen.getByRole("heading", { level: 1 }).textContent).toBe("Quelmaris Drelvaunt");
    expect(screen.getByText("Create a workspace to launch your agent terminals.")).toBeTruthy();
    expect(screen.getByRole("heading", { name: "Welcome to Quelmaris Drelvaunt" })).toBeTruthy();
    expect(screen.getByText("No workspaces yet. Create one below.")).toBeTruthy();
    expect(document.querySelector(".workspace-footer")?.textContent).toBe("Quelmaris Drelvaunt v2.2.2Ready");
    expect(screen.queryByRole("region", { name: "Comfort prompt" })).toBeNull();
  });

  it("a workspace without a root shows the folder panel, no panes, no prompt and no file list", async () => {
    const w = workspace("w1", "alpha", "  ");
    const { bridge } = await setup({ workspaces: [w] });
    expect(screen.getByRole("heading", { name: "Project folder required" })).toBeTruthy();
    expect(screen.getByText(/set your project folder below \(Browse\), then Apply/)).toBeTruthy();
    expect(screen.queryByRole("region", { name: "Comfort prompt" })).toBeNull();
    expect(screen.queryByRole("region", { name: "Project files" })).toBeNull();
    expect(document.querySelector(".xterm-pane")).toBeNull();
    expect(bridge.calls("list_directory")).toHaveLength(0);
  });

  it("draws the deck: role chips, V4 chips, status bars, panes, tools and prompt, and the footer", async () => {
    const { store } = await setup();
    expect(screen.getByRole("heading", { level: 1 }).textContent).toBe("alpha");
    const chips = () => Array.from(document.querySelectorAll(".workspace-header__chips .deck-chip"));
    expect(chips().map((c) => c.textContent)).toEqual(["★ Main Agent", "Dev"]);
    act(() =>
      store.setState({
        activeSessions: [{ paneId: "w1-p2", ptyId: "x", role: "dev", title: "Dev Server", isMain: false, active: true }],
        v4SubAgents: [{ agentId: "scout", task: "t", status: "error", outputLog: [], updatedAt: 1 }],
      }),
    );
    expect(chips().map((c) => [c.textContent, c.classList.contains("is-live")])).toEqual([
      ["★ Main Agent", false],
      ["Dev", true],
      ["V4:scout", false],
    ]);
    expect(screen.getByRole("region", { name: "Agent sign-in" })).toBeTruthy();
    expect(screen.getByRole("group", { name: "Agent status" })).toBeTruthy();
    expect(document.querySelectorAll(".xterm-pane")).toHaveLength(2);
    expect(screen.getByRole("region", { name: "Project tools" })).toBeTruthy();
    expect(screen.getByRole("region", { name: "V4 Sub-Agents" })).toBeTruthy();
    expect(screen.getByRole("region", { name: "Comfort prompt" })).toBeTruthy();
    expect(document.querySelector(".workspace-footer")?.textContent).toBe("Quelmaris Drelvaunt v2.2.22 panes · V3 Agent + Dev");

    act(() => store.setState({ updateInfo: { updateAvailable: true } }));
    fireEvent.click(screen.getByRole("button", { name: "Update available" }));
    expect(store.getState().settingsOpen).toBe(true);
    expect(store.getState().settingsSection).toBe("updates");
  });

  it("expanding the tools hides the panes without ending them; the setting off removes tools and toggle", async () => {
    const { store } = await setup();
    const grid = () => document.querySelector(".deck-stage__grid") as HTMLElement;
    const pane = document.querySelector(".xterm-pane");
    fireEvent.click(screen.getByRole("button", { name: "Expand tools" }));
    expect(grid().hidden).toBe(true);
    expect(document.querySelector(".xterm-pane")).toBe(pane);
    fireEvent.click(screen.getByRole("button", { name: "Show terminals" }));
    expect(grid().hidden).toBe(false);
    act(() => store.setState({ settings: { ...store.getState().settings, showReportPanel: false } }));
    expect(screen.queryByRole("region", { name: "Project tools" })).toBeNull();
    expect(screen.queryByRole("button", { name: "Expand tools" })).toBeNull();
    expect(grid().hidden).toBe(false);
  });

  it("rebuilds the pane grid when the terminal epoch rises", async () => {
    const { store } = await setup();
    const before = document.querySelector(".xterm-pane");
    act(() => store.setState((s) => ({ terminalEpoch: s.terminalEpoch + 1 })));
    expect(document.querySelector(".xterm-pane")).not.toBe(before);
  });

  it("keeps the sub-agent selection on an existing sub-agent", async () => {
    const { store } = await setup();
    const agent = (agentId: string) => ({ agentId, task: `task ${agentId}`, status: "running" as const, outputLog: [], updatedAt: 1 });
    act(() => store.setState({ v4SubAgents: [agent("a"), agent("b")] }));
    const detail = () => screen.getByRole("article", { name: "Sub-agent detail" }).querySelector("h3")?.textContent;
    expect(detail()).toContain("V4 Sub-Agent · a");
    fireEvent.click(screen.getByRole("button", { name: "Sub-agent b, running" }));
    expect(detail()).toContain("V4 Sub-Agent · b");
    act(() => store.setState({ v4SubAgents: [agent("c"), agent("a")] }));
    expect(detail()).toContain("V4 Sub-Agent · c");
    act(() => store.setState({ v4SubAgents: [] }));
    expect(screen.queryByRole("region", { name: "V4 Sub-Agents" })).toBeNull();
  });
});

describe("names the deck did not write", () => {
  // Every character that would act on the page, a terminal or a dialog instead of being seen.
  const HIDDEN = /[\u0000-\u001f\u007f-\u009f\u061c\u200e\u200f\u2028\u2029\u202a-\u202e\u2066-\u2069]/;

  it("shows control and bidirectional characters of workspace, pane, role and file names as escapes", async () => {
    const w = workspace("w1", "rlo-\u202etxt.exe", "/home/u/\x1b[31mred\u2067");
    w.layout.panes = [
      { ...w.layout.panes[0], title: "agent\x07\u200f" },
      { ...w.layout.panes[1], role: "odd\u202erole" as PaneDefinition["role"], title: "dev\r\u009b1m" },
    ];
    const asked: string[] = [];
    await setup({
      workspaces: [w],
      handlers: {
        list_directory: () => [
          { name: "rlo-\u202etxt.exe", path: "/x/a", isDir: false },
          { name: "bell\x07\x7f\u2066", path: "/x/b", isDir: true },
        ],
      },
      sidebar: { confirm: async (m) => (asked.push(m), false) },
    });
    await settle();
    const texts = (selector: string) => Array.from(document.querySelectorAll(selector)).map((e) => e.textContent);
    expect(screen.getByRole("heading", { level: 1 }).textContent).toBe("rlo-\\u202etxt.exe");
    expect(document.querySelector(".workspace-header__titles p")?.textContent).toBe("/home/u/\\x1b[31mred\\u2067");
    expect(texts(".sidebar__workspace")).toEqual(["rlo-\\u202etxt.exe/home/u/\\x1b[31mred\\u2067V3 Agent + Dev"]);
    expect(texts(".file-tree li")).toEqual(["📄 rlo-\\u202etxt.exe", "📁 bell\\x07\\x7f\\u2066"]);
    expect(texts(".xterm-pane__title")).toEqual(["agent\\x07\\u200f", "dev\\x0d\\x9b1m"]);
    expect(texts(".workspace-header__chips .deck-chip")).toEqual(["★ Main Agent", "odd\\u202erole"]);
    expect(texts(".xterm-pane__role")).toEqual(["odd\\u202erole"]);
    const remove = screen.getByRole("button", { name: "Delete workspace rlo-\\u202etxt.exe" });
    expect(remove.getAttribute("title")).toBe("Delete workspace “rlo-\\u202etxt.exe”");
    await act(async () => fireEvent.click(remove));
    expect(asked).toEqual(["Delete workspace “rlo-\\u202etxt.exe” from Drelvaunt?\n\nProject files will not be deleted."]);

    // Nothing else on the page shows such a character either (inputs keep what the user edits).
    const walker = document.createTreeWalker(document.body, NodeFilter.SHOW_TEXT);
    const raw: string[] = [];
    for (let n = walker.nextNode(); n; n = walker.nextNode()) if (HIDDEN.test(n.textContent ?? "")) raw.push(JSON.stringify(n.textContent));
    for (const el of document.querySelectorAll("*")) {
      for (const name of ["title", "aria-label", "placeholder"]) {
        const v = el.getAttribute(name);
        if (v && HIDDEN.test(v)) raw.push(`${name}=${JSON.stringify(v)}`);
      }
    }
    expect(raw).toEqual([]);
  });
});

describe("folding the deck's side parts", () => {
  afterEach(() => sessionStorage.clear());

  // Found by their names directly: role queries over the whole deck are slow.
  const toggle = (name: string) => document.querySelector<HTMLButtonElement>(`button[aria-label="${name}"]`)!;
  const expanded = (name: string) => toggle(name).getAttribute("aria-expanded");

  it("folds the sidebar, the tools and the sign-in notice, each toggle telling its state, and keeps the folds for the window", async () => {
    const { view } = await setup();
    const shell = () => document.querySelector(".workspace-shell")!;
    const sidebarBody = () => document.getElementById(toggle("Workspace sidebar").getAttribute("aria-controls")!)!;
    const toolsBody = () => document.getElementById(toggle("Tools column").getAttribute("aria-controls")!)!;
    expect([expanded("Workspace sidebar"), expanded("Tools column"), expanded("Sign-in details")]).toEqual(["true", "true", "true"]);
    expect(sidebarBody().textContent).toContain("Create workspace");
    expect(toolsBody().querySelector('[aria-label="Project tools"]')).not.toBeNull();

    // The tools expanded over the panes, then folded: the panes come back.
    fireEvent.click(within(toolsBody()).getByText("Expand tools"));
    expect((document.querySelector(".deck-stage__grid") as HTMLElement).hidden).toBe(true);
    for (const name of ["Workspace sidebar", "Tools column", "Sign-in details"]) fireEvent.click(toggle(name));
    expect([expanded("Workspace sidebar"), expanded("Tools column"), expanded("Sign-in details")]).toEqual(["false", "false", "false"]);
    expect(sidebarBody().hidden).toBe(true);
    expect(shell().classList.contains("workspace-shell--sidebar-collapsed")).toBe(true);
    expect(toolsBody().hidden).toBe(true);
    expect((document.querySelector(".deck-stage__grid") as HTMLElement).hidden).toBe(false);
    const gate = document.querySelector('[aria-label="Agent sign-in"]')!;
    expect(gate.classList.contains("auth-gate--folded")).toBe(true);
    // Folded to one line, the whole notice stays readable.
    expect(gate.querySelector(".auth-gate__text")?.getAttribute("title")).toBe(gate.querySelector(".auth-gate__text span")?.textContent);

    expect([SIDEBAR_COLLAPSED_KEY, TOOLS_COLLAPSED_KEY, SIGN_IN_FOLDED_KEY].map((k) => sessionStorage.getItem(k))).toEqual(["1", "1", "1"]);
    view.unmount();
  });

  it("starts with the folds this window had before its page was loaded again", async () => {
    for (const [key, value] of [
      [SIDEBAR_COLLAPSED_KEY, "1"],
      [TOOLS_COLLAPSED_KEY, "0"],
      [SIGN_IN_FOLDED_KEY, "1"],
    ]) {
      sessionStorage.setItem(key, value);
    }
    await setup();
    expect([expanded("Workspace sidebar"), expanded("Tools column"), expanded("Sign-in details")]).toEqual(["false", "true", "false"]);
    fireEvent.click(toggle("Workspace sidebar"));
    expect(expanded("Workspace sidebar")).toBe("true");
    expect(sessionStorage.getItem(SIDEBAR_COLLAPSED_KEY)).toBe("0");
    expect(document.getElementById(toggle("Workspace sidebar").getAttribute("aria-controls")!)!.hidden).toBe(false);
  });

  it("keeps working where the window's storage refuses", async () => {
    vi.spyOn(Storage.prototype, "setItem").mockImplementation(() => {
      throw new DOMException("full", "QuotaExceededError");
    });
    try {
      await setup();
      fireEvent.click(toggle("Workspace sidebar"));
      expect(expanded("Workspace sidebar")).toBe("false");
    } finally {
      vi.restoreAllMocks();
    }
  });
});

describe("the sidebar", () => {
  const field = (name: string | RegExp) => screen.getByRole("textbox", { name }) as HTMLInputElement;

  it("creates a workspace named after the chosen folder while the name is untouched, and 'Workspace' for a blank name", async () => {
    const pick = vi.fn(async () => "/home/u/games/space-rocks");
    const { bridge } = await setup({ sidebar: { pick } });
    fireEvent.click(within(screen.getByText("New workspace").closest("section")!).getByRole("button", { name: "Browse" }));
    await settle();
    expect(field("Name").value).toBe("space-rocks");
    expect(field("Root path").value).toBe("/home/u/games/space-rocks");
    fireEvent.change(screen.getByRole("combobox", { name: "Preset" }), { target: { value: "fullStack" } });
    expect(screen.getByText("V3 agent, dev server, and git shell in one layout.")).toBeTruthy();
    fireEvent.click(screen.getByRole("button", { name: "Create workspace" }));
    await settle();
    const saved = bridge.calls("workspace_save").map((a) => a.workspace as WorkspaceDefinition);
    expect(saved.map((w) => [w.name, w.rootPath, w.preset])).toEqual([["space-rocks", "/home/u/games/space-rocks", "fullStack"]]);
    expect(field("Root path").value).toBe("");

    fireEvent.change(field("Name"), { target: { value: "  " } });
    fireEvent.change(field("Root path"), { target: { value: " /home/u/other " } });
    fireEvent.click(screen.getByRole("button", { name: "Create workspace" }));
    await settle();
    const second = bridge.calls("workspace_save").map((a) => a.workspace as WorkspaceDefinition).at(-1)!;
    expect([second.name, second.rootPath]).toEqual(["Workspace", "/home/u/other"]);
  });

  it("keeps a typed name when a folder is chosen", async () => {
    const { } = await setup({ sidebar: { pick: async () => "/home/u/x/folder" } });
    fireEvent.change(field("Name"), { target: { value: "Mine" } });
    fireEvent.click(within(screen.getByText("New workspace").closest("section")!).getByRole("button", { name: "Browse" }));
    await settle();
    expect(field("Name").value).toBe("Mine");
  });

  it("refuses roots the project check rejects, before any store action", async () => {
    const { bridge } = await setup();
    fireEvent.change(field("Root path"), { target: { value: "/usr/lib/quelmaris-drelvaunt" } });
    fireEvent.click(screen.getByRole("button", { name: "Create workspace" }));
    await settle();
    expect(screen.getByRole("alert").textContent).toBe(
      "Browse to your game/project folder (must exist and contain your code — not the Drelvaunt install folder).",
    );
    fireEvent.change(field("Path for “alpha”"), { target: { value: "  " } });
    fireEvent.click(screen.getByRole("button", { name: "Apply & restart terminals" }));
    await settle();
    expect(screen.getByRole("alert").textContent).toBe("Choose an existing project folder (not the Drelvaunt install folder): (empty)");
    fireEvent.change(field("Path for “alpha”"), { target: { value: "/usr/lib/quelmaris-drelvaunt" } });
    fireEvent.click(screen.getByRole("button", { name: "Apply & restart terminals" }));
    await settle();
    expect(screen.getByRole("alert").textContent).toBe(
      "Choose an existing project folder (not the Drelvaunt install folder): /usr/lib/quelmaris-drelvaunt",
    );
    expect(bridge.calls("workspace_save")).toHaveLength(0);
  });

  it("applies a trimmed folder to the workspace and every pane", async () => {
    const { bridge, store } = await setup();
    expect(field("Path for “alpha”").value).toBe("/home/u/alpha");
    fireEvent.change(field("Path for “alpha”"), { target: { value: "  /home/u/next  " } });
    const epoch = store.getState().terminalEpoch;
    fireEvent.click(screen.getByRole("button", { name: "Apply & restart terminals" }));
    await settle();
    const [saved] = bridge.calls("workspace_save").map((a) => a.workspace as WorkspaceDefinition);
    expect(saved.rootPath).toBe("/home/u/next");
    expect(saved.layout.panes.map((p) => p.cwd)).toEqual(["/home/u/next", "/home/u/next"]);
    expect(store.getState().terminalEpoch).toBe(epoch + 1);
    expect(screen.queryByRole("alert")).toBeNull();
  });

  it("asks before deleting, keeps the workspace when cancelled, and shows a failed delete", async () => {
    const answers = [false, true, true];
    const confirm = vi.fn(async () => answers.shift()!);
    let failDelete = false;
    const { bridge, store } = await setup({
      sidebar: { confirm },
      handlers: {
        workspace_delete: () => {
          if (failDelete) throw "Could not write workspaces.json.";
          return null;
        },
      },
    });
    fireEvent.click(screen.getByRole("button", { name: "Delete workspace beta" }));
    await settle();
    expect(confirm).toHaveBeenCalledWith("Delete workspace “beta” from Drelvaunt?\n\nProject files will not be deleted.");
    expect(bridge.calls("workspace_delete")).toHaveLength(0);
    fireEvent.click(screen.getByRole("button", { name: "Delete workspace beta" }));
    await settle();
    expect(bridge.calls("workspace_delete")).toEqual([{ id: "w2" }]);
    expect(store.getState().workspaces.map((w) => w.id)).toEqual(["w1"]);
    failDelete = true;
    fireEvent.click(screen.getByRole("button", { name: "Delete workspace alpha" }));
    await settle();
    expect(screen.getByRole("alert").textContent).toContain("Could not write workspaces.json.");
    expect(store.getState().workspaces.map((w) => w.id)).toEqual(["w1"]);
    expect(screen.getByTitle("Delete workspace “alpha”")).toBeTruthy();
  });

  it("asks before a switch or a new workspace ends a program other than a shell, naming it after its pane; Cancel and Escape keep everything", async () => {
    // The second pane's session runs a program; the first only its shell, and a third ended meanwhile.
    let foreground: Record<string, string | null> = { "pty-agent": "vim", "pty-dev": "npm" };
    const sessions = [
      { paneId: "w1-p2", ptyId: "pty-dev", role: "dev", title: "Dev Server", isMain: false, active: false },
      { paneId: "w1-p1", ptyId: "pty-agent", role: "mainAgent", title: "V3 Main Agent", isMain: true, active: false },
      { paneId: "w1-gone", ptyId: "pty-gone", role: "shell", title: "Old", isMain: false, active: false },
    ];
    const { bridge, store } = await setup({
      handlers: {
        pty_kill: (a) => {
          if (a.dryRun !== true) return null;
          if (a.id === "pty-gone") throw "PTY session not found: pty-gone";
          return foreground[a.id as string] ?? null;
        },
      },
    });
    act(() => store.setState({ activeSessions: sessions } as Partial<AppStore>));
    const epoch = store.getState().terminalEpoch;
    const kept = () => {
      expect(store.getState().activeWorkspaceId).toBe("w1");
      expect(store.getState().terminalEpoch).toBe(epoch);
      expect(bridge.calls("pty_kill").filter((a) => a.dryRun !== true)).toEqual([]);
    };
    const switchTo = async (name: string) => {
      fireEvent.click(screen.getByRole("button", { name: new RegExp(`^${name}`) }));
      await settle();
    };

    type Answer = (dialog: HTMLElement) => void;
    const answers: Array<[string, Answer]> = [
      ["Cancel", (dialog) => fireEvent.click(within(dialog).getByRole("button", { name: "Cancel" }))],
      ["Escape", (dialog) => fireEvent(dialog, new Event("cancel", { cancelable: true }))],
    ];
    for (const [how, answer] of answers) {
      await switchTo("beta");
      const dialog = screen.getByRole("dialog", { name: "End running programs?" });
      expect(dialog.getAttribute("aria-describedby")).toBeTruthy();
      expect(document.getElementById(dialog.getAttribute("aria-describedby")!)?.textContent).toBe(
        "Running: vim in V3 Main Agent, npm in Dev Server. Switching to “beta” restarts every terminal and ends them; anything not saved in them is lost.",
      );
      expect(document.activeElement?.textContent, how).toBe("Cancel");
      kept();
      answer(dialog);
      await settle();
      expect(screen.queryByRole("dialog"), how).toBeNull();
      kept();
    }

    // One program: the question names it alone; confirmed, the switch goes ahead.
    foreground = { "pty-dev": "npm" };
    await switchTo("beta");
    const one = screen.getByRole("dialog", { name: "End a running program?" });
    expect(one.textContent).toContain(
      "Running: npm in Dev Server. Switching to “beta” restarts every terminal and ends it; anything not saved in it is lost.",
    );
    fireEvent.click(within(one).getByRole("button", { name: "Switch and end programs" }));
    await settle();
    expect(store.getState().activeWorkspaceId).toBe("w2");
    expect(store.getState().terminalEpoch).toBe(epoch + 1);

    // A new workspace restarts the panes too.
    act(() => store.setState({ activeSessions: sessions } as Partial<AppStore>));
    fireEvent.change(field("Root path"), { target: { value: "/home/u/gamma" } });
    fireEvent.click(screen.getByRole("button", { name: "Create workspace" }));
    await settle();
    const creating = screen.getByRole("dialog", { name: "End a running program?" });
    expect(creating.textContent).toContain("Creating “My Project” restarts every terminal");
    fireEvent.click(within(creating).getByRole("button", { name: "Cancel" }));
    await settle();
    expect(bridge.calls("workspace_save")).toHaveLength(0);

    // Only shells: nothing is asked.
    foreground = {};
    await switchTo("alpha");
    expect(screen.queryByRole("dialog")).toBeNull();
    expect(store.getState().activeWorkspaceId).toBe("w1");
  });

  it("offers the V4 providers with their hints and stores the chosen one", async () => {
    const { bridge } = await setup();
    fireEvent.change(screen.getByRole("combobox", { name: "Preset" }), { target: { value: "v4Tessellane" } });
    const provider = screen.getByRole("combobox", { name: "V4 Provider" }) as HTMLSelectElement;
    expect(Array.from(provider.options).map((o) => o.value)).toEqual(["cloud", "v3_local", "byok"]);
    expect(screen.queryByText(/Private-network mode/)).toBeNull();
    fireEvent.change(provider, { target: { value: "v3_local" } });
    expect(screen.getByText(/Private-network mode connects to Quelmaris infrastructure/)).toBeTruthy();
    fireEvent.change(provider, { target: { value: "byok" } });
    expect(screen.getByText("Uses the API key configured in Settings → API Management. Configure it there before launching.")).toBeTruthy();
    fireEvent.change(field("Root path"), { target: { value: "/home/u/v" } });
    fireEvent.click(screen.getByRole("button", { name: "Create workspace" }));
    await settle();
    const [saved] = bridge.calls("workspace_save").map((a) => a.workspace as WorkspaceDefinition);
    expect(saved.layout.panes[0].startupCommand).toBe("quelmaris v4 --non-interactive --provider byok");
  });

  it("shows the facts: account, CLI and the project root", async () => {
    const { store } = await setup();
    const facts = () => document.querySelector(".sidebar__facts")!;
    expect(within(facts() as HTMLElement).getByRole("button").textContent).toBe("login");
    expect(facts().textContent).toContain("not found");
    act(() => store.setState({ quelmarisCliPath: "/usr/bin/quelmaris", auth: authOk }));
    expect(within(facts() as HTMLElement).getByRole("button").textContent).toBe("ada@example.test");
    expect(facts().textContent).toContain("detected");
    expect(facts().textContent).toContain("/home/u/alpha");
  });

  it("opens Settings from the gear", async () => {
    const { store } = await setup();
    fireEvent.click(screen.getByRole("button", { name: "Settings" }));
    expect(store.getState().settingsOpen).toBe(true);
  });
});

describe("the file list", () => {
  it("asks for 120 entries, drops a stale answer and shows a failure", async () => {
    const first = deferred<unknown>();
    const second = deferred<unknown>();
    const answers = [first, second];
    const bridge = installBridge({ list_directory: () => answers.shift()!.promise });
    const store = createPageStore();
    const show = (w: WorkspaceDefinition) => (
      <AppParts><AppStoreProvider store={store}>
        <FileTree workspace={w} />
      </AppStoreProvider></AppParts>
    );
    const view = render(show(workspace("w1", "alpha", "/a")));
    expect(screen.getByText("Loading…")).toBeTruthy();
    view.rerender(show(workspace("w1", "alpha", "/b")));
    expect(bridge.calls("list_directory")).toEqual([
      { path: "/a", limit: 120 },
      { path: "/b", limit: 120 },
    ]);
    await act(async () => second.resolve([{ name: "new.ts", path: "/b/new.ts", isDir: false }]));
    await act(async () => first.resolve([{ name: "old", path: "/a/old", isDir: true }]));
    expect(screen.getByText(/new\.ts/)).toBeTruthy();
    expect(screen.queryByText(/old/)).toBeNull();
    expect(screen.getByText("📄")).toBeTruthy();

    bridge.handlers.list_directory = () => {
      throw "The folder /c does not exist.";
    };
    view.rerender(show({ ...workspace("w1", "alpha", "/c") }));
    await waitFor(() => expect(screen.getByText("The folder /c does not exist.")).toBeTruthy());
    expect(screen.queryByText(/new\.ts/)).toBeNull();
  });
});

describe("the Settings blocks", () => {
  it("binds the workspace's debug mode and auto-approve, disabled for V4", async () => {
    const { store, bridge } = await setup();
    const w = store.getState().workspaces[0];
    const view = render(
      <AppParts><AppStoreProvider store={store}>
        <ActiveWorkspaceSection hidden={false} workspace={w} />
      </AppStoreProvider></AppParts>,
    );
    expect(screen.getByRole("heading", { name: "Active workspace — alpha" })).toBeTruthy();
    fireEvent.click(screen.getByRole("checkbox", { name: "Debug mode" }));
    await settle();
    const [saved] = bridge.calls("workspace_save").map((a) => a.workspace as WorkspaceDefinition);
    expect(saved.quelmaris).toMatchObject({ debugMode: true, autoApprove: false });
    view.unmount();

    act(() => store.setState({ workspaces: [v4()], activeWorkspaceId: "v4" }));
    render(
      <AppParts><AppStoreProvider store={store}>
        <ActiveWorkspaceSection hidden={false} workspace={v4()} />
      </AppStoreProvider></AppParts>,
    );
    expect((screen.getAllByRole("checkbox", { name: "Auto-approve tools" }).at(-1) as HTMLInputElement).disabled).toBe(true);
  });

  it("saves each V4 runtime field on change", async () => {
    const { store, bridge } = await setup();
    render(
      <AppParts><AppStoreProvider store={store}>
        <V4RuntimeSection hidden={false} />
      </AppStoreProvider></AppParts>,
    );
    const runtime = screen.getAllByRole("textbox", { name: "V4 runtime folder" }).at(-1) as HTMLInputElement;
    expect(runtime.placeholder).toBe("Folder containing main_agent.py");
    fireEvent.change(runtime, { target: { value: "/opt/v4" } });
    fireEvent.change(screen.getAllByRole("textbox", { name: "Python executable" }).at(-1)!, { target: { value: "/usr/bin/python3" } });
    await settle();
    const saves = bridge.calls("settings_save").map((a) => a.settings as Record<string, unknown>);
    expect(saves.at(-1)).toMatchObject({ v4RuntimePath: "/opt/v4", v4PythonPath: "/usr/bin/python3" });
  });
});

describe("isValidProjectPath", () => {
  it.each([
    { path: "", answer: true, valid: false, asked: false },
    { path: " . ", answer: true, valid: false, asked: false },
    { path: "/p", answer: true, valid: true, asked: true },
    { path: "/p", answer: false, valid: false, asked: true },
    { path: "/p", answer: "throw", valid: false, asked: true },
  ])("'$path' with the check answering $answer is $valid", async ({ path, answer, valid, asked }) => {
    const check = vi.fn(async () => {
      if (answer === "throw") throw "Could not read the folder.";
      return answer as boolean;
    });
    expect(await isValidProjectPath(path, check)).toBe(valid);
    expect(check).toHaveBeenCalledTimes(asked ? 1 : 0);
  });
});
