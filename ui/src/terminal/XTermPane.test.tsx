import { createPageStore, type PageStore } from "../app/store";
import { describe, expect, it } from "vitest";
import { act, render, screen, waitFor } from "@testing-library/react";
import type { ReactNode } from "react";
import { AppStoreProvider } from "../shell/store";
import { LibrariesProvider, type FrontEndLibraries } from "../shell/libraries";
import { createPtyRouter, type PtyRouter } from "../shell/ptyEvents";
import type { PaneDefinition, WorkspaceDefinition } from "../types/records";
import { installBridge, type CommandHandler } from "../test/bridge";
import { authOk, deferred, workspace } from "../test/fixtures";
import { CLI_PATH_REFUSED, START_COMMAND_REFUSED, V4_BOOTSTRAP } from "./launch";
import { PaneDepsContext } from "./paneTerminal";
import type { PaneTerminal } from "./paneTypes";
import type { FitClock } from "./fit";
import { XTermPane, folderMissing, NEEDS_FOLDER, OUTPUT_HIGH_WATER, SESSION_ENDED, START_FAILED, V4_READY } from "./XTermPane";
import { MainAgentPane, MAIN_AGENT_SIGN_IN } from "./MainAgentPane";
import { PaneGrid } from "./PaneGrid";

class FakeTerm implements PaneTerminal {
  cols = 0;
  rows = 0;
  written: string[] = [];
  disposed = false;
  typed: ((data: string) => void) | null = null;
  fit() {}
  resize(cols: number, rows: number) {
    this.cols = cols;
    this.rows = rows;
  }
  write(data: string, done?: () => void) {
    if (this.disposed) throw new Error("written after dispose");
    this.written.push(data);
    done?.();
  }
  onData(handler: (data: string) => void) {
    this.typed = handler;
    return { dispose: () => (this.typed = null) };
  }
  dispose() {
    this.disposed = true;
  }
  get text() {
    return this.written.join("");
  }
}

// Every frame is a second later: the fit waits reach their caps within a few frames.
function fastClock(): FitClock {
  let t = 0;
  return { frame: () => Promise.resolve(), now: () => (t += 1_000), fonts: () => Promise.resolve() };
}

const libraries = {
  SplitView: ({ children }: { children: ReactNode }) => <div data-testid="split">{children}</div>,
  SplitPane: ({ children, preferredSize, minSize }: { children: ReactNode; preferredSize: string; minSize: number }) => (
    <div data-testid="split-pane" data-size={preferredSize} data-min={minSize}>
      {children}
    </div>
  ),
} as unknown as FrontEndLibraries;

function pane(over: Partial<PaneDefinition> = {}): PaneDefinition {
  return { id: "p-dev", role: "dev", title: "Dev Server", cwd: "/p", startupCommand: "npm run dev", isMain: false, sizeWeight: 0.4, ...over };
}

function ws(over: Partial<WorkspaceDefinition> = {}): WorkspaceDefinition {
  return { ...workspace("w1", "alpha", "/p"), ...over };
}

function v4ws(command = "quelmaris v4 --non-interactive --provider byok"): WorkspaceDefinition {
  const w = ws({ id: "v4", preset: "v4Tessellane" });
  return { ...w, layout: { direction: "horizontal", panes: [pane({ id: "p-v4", role: "mainAgent", title: "V4 Tessellane", startupCommand: command, isMain: true, sizeWeight: 1 })] } };
}

// A router that hands the pane's output and exit handlers to the test as the pane claims its session.
function capturingRouter() {
  let handlers: { output(d: string): unknown; exit(c: number | null): void } | null = null;
  const router: PtyRouter = {
    start: () => Promise.resolve(),
    claim: (_id, h) => {
      handlers = h;
      return () => {};
    },
    discard: () => {},
    heldIds: () => [],
  };
  return { router, handed: () => handlers };
}

async function setup(state: Partial<PageStore>, handlers: Record<string, CommandHandler> = {}, router?: PtyRouter) {
  let next = 0;
  const bridge = installBridge({
    platform: () => "linux",
    default_shell: () => "/bin/bash",
    pty_spawn: () => `pty-${++next}`,
    pty_write: () => null,
    pty_resize: () => null,
    pty_kill: () => null,
    package_start_command: () => "npm run serve",
    list_directory: () => [],
    record_local_run: () => null,
    quelmaris_auth_status: () => authOk,
    ...handlers,
  });
  const store = createPageStore();
  act(() => store.setState(state));
  const r = router ?? createPtyRouter({ listen: (event, handler) => bridge.listen(event, handler) });
  await r.start();
  const terms: FakeTerm[] = [];
  const open = () => {
    const t = new FakeTerm();
    terms.push(t);
    return t;
  };
  const clock = fastClock();
  const wrap = (node: ReactNode) => (
    <LibrariesProvider value={libraries}>
      <AppStoreProvider store={store}>
        <PaneDepsContext.Provider value={{ openTerminal: open, router: r, clock }}>{node}</PaneDepsContext.Provider>
      </AppStoreProvider>
    </LibrariesProvider>
  );
  const show = (node: ReactNode) => {
    const view = render(wrap(node));
    return { ...view, rerender: (n: ReactNode) => view.rerender(wrap(n)) };
  };
  return { bridge, store, terms, show, router: r };
}

const spawned = (bridge: ReturnType<typeof installBridge>) => bridge.calls("pty_spawn").map((a) => a.options as Record<string, unknown>);

describe("XTermPane", () => {
  it("starts a dev pane in its folder with the project's start script, pipes output and typing, and ends", async () => {
    const w = ws();
    const { bridge, store, terms, show } = await setup({ workspaces: [w], activeWorkspaceId: "w1" });
    show(<XTermPane pane={pane()} workspace={w} />);
    await waitFor(() => expect(bridge.calls("pty_write")).toHaveLength(1));
    expect(spawned(bridge)).toEqual([
      { cwd: "/p", shell: "/bin/bash", args: [], cols: 80, rows: 24, env: {}, textByokAgent: false, requireCwd: true, title: "Dev Server" },
    ]);
    expect(bridge.calls("package_start_command")).toEqual([{ rootPath: "/p" }]);
    expect(bridge.calls("pty_write")).toEqual([{ payload: { id: "pty-1", data: "npm run serve\n" } }]);
    expect(store.getState().activeSessions).toEqual([
      { paneId: "p-dev", ptyId: "pty-1", role: "dev", title: "Dev Server", isMain: false, active: false },
    ]);
    expect(screen.getByText("Dev Server")).toBeTruthy();

    act(() => bridge.emit("pty-output", { id: "pty-1", data: "ready on :5173\r\n" }));
    act(() => bridge.emit("pty-output", { id: "pty-other", data: "not mine" }));
    expect(terms[0].text).toContain("ready on :5173\r\n");
    expect(terms[0].text).not.toContain("not mine");
    expect(store.getState().activeSessions[0].active).toBe(true);

    act(() => terms[0].typed!("ls\r"));
    expect(bridge.calls("pty_write").at(-1)).toEqual({ payload: { id: "pty-1", data: "ls\r" } });

    // While it runs, a change of the pane's size reaches the session.
    const resizes = () => bridge.calls("pty_resize").length;
    const before = resizes();
    act(() => void window.dispatchEvent(new Event("resize")));
    await waitFor(() => expect(resizes()).toBeGreaterThan(before));
    await act(() => new Promise((resolve) => setTimeout(resolve, 300)));

    act(() => bridge.emit("pty-exit", { id: "pty-1", code: 3 }));
    expect(terms[0].text.endsWith(SESSION_ENDED)).toBe(true);
    // An ended session has no size to follow: nothing more is sent (each would fail as not found).
    const atEnd = resizes();
    act(() => void window.dispatchEvent(new Event("resize")));
    await act(() => new Promise((resolve) => setTimeout(resolve, 300)));
    expect(resizes()).toBe(atEnd);
  });

  // A folder named like this erases the typed line in bash and dash and runs
  // what follows, were it ever typed: the shell starts in it instead.
  const hostile = "/p/proj\x15touch pwned #";

  it.each([
    ["a shell pane with no command", null, []],
    ["a pane with a command", "npm test", ["npm test\n"]],
  ])("starts %s in its folder and never types the folder", async (_name, startupCommand, typed) => {
    const w = ws();
    const { bridge, store, show } = await setup({ workspaces: [w] });
    show(<XTermPane pane={pane({ role: "shell", startupCommand, cwd: hostile })} workspace={w} />);
    await waitFor(() => expect(store.getState().activeSessions).toHaveLength(1));
    expect(spawned(bridge).map((o) => o.cwd)).toEqual([hostile]);
    // The start line would follow the settle wait, which the test clock runs through at once.
    await act(() => new Promise((resolve) => setTimeout(resolve, 100)));
    expect(bridge.calls("pty_write").map((a) => (a.payload as { data: string }).data)).toEqual(typed);
  });

  it.each([
    ["a start command", { pane: pane({ role: "shell", startupCommand: "npm test\x15touch pwned #" }) }, START_COMMAND_REFUSED],
    ["a start command with DEL", { pane: pane({ role: "shell", startupCommand: "ls\x7f\x7frm x" }) }, START_COMMAND_REFUSED],
    [
      "the project's start script",
      { pane: pane(), handlers: { package_start_command: () => "npm run serve\rtouch pwned" } },
      START_COMMAND_REFUSED,
    ],
    [
      "a CLI path",
      {
        pane: pane({ id: "p-main", role: "mainAgent", startupCommand: "quelmaris agent", isMain: true }),
        main: true,
        state: { quelmarisCliPath: "/opt/q\x15touch pwned #/quelmaris" },
      },
      CLI_PATH_REFUSED,
    ],
  ])("refuses %s holding a control character, in the pane, and starts no session", async (_name, c, message) => {
    const w = ws();
    const { bridge, store, terms, show } = await setup(
      { workspaces: [w], activeWorkspaceId: "w1", auth: authOk, ...("state" in c ? c.state : {}) },
      "handlers" in c ? c.handlers : {},
    );
    show(<XTermPane pane={c.pane} workspace={w} registersMainAgent={"main" in c} />);
    await waitFor(() => expect(terms[0]?.text).toBe(`${START_FAILED}${message}\r\n`));
    expect(bridge.calls("pty_spawn")).toHaveLength(0);
    expect(bridge.calls("pty_write")).toHaveLength(0);
    expect(store.getState().mainAgentPtyId).toBeNull();
  });

  it.each([
    [
      "a dev pane whose package.json does not parse",
      false,
      { package_start_command: () => Promise.reject("Invalid package.json: syntax error") },
      (_store: ReturnType<typeof createPageStore>) => {},
      "Invalid package.json: syntax error",
    ],
    [
      "a Main Agent pane whose session cannot be registered",
      true,
      {},
      (store: ReturnType<typeof createPageStore>) =>
        store.setState({
          setActiveSessions: () => {
            throw new Error("The sessions list is not ready.");
          },
        }),
      "The sessions list is not ready.",
    ],
  ])("%s fails its start and leaves no session running unseen", async (_name, main, handlers, prepare, message) => {
    const w = ws();
    const { bridge, store, terms, show, router } = await setup({ workspaces: [w], activeWorkspaceId: "w1", auth: authOk }, handlers);
    act(() => prepare(store));
    const p = main ? pane({ id: "p-main", role: "mainAgent", startupCommand: "quelmaris agent", isMain: true }) : pane();
    show(<XTermPane pane={p} workspace={w} registersMainAgent={main} />);
    await waitFor(() => expect(terms[0]?.text).toBe(`${START_FAILED}${message}\r\n`));
    const ids = await Promise.all(bridge.invoke.mock.results.filter((_r, i) => bridge.invoke.mock.calls[i][0] === "pty_spawn").map((r) => r.value));
    // Every session that was started is ended, and what it printed is held for nobody.
    for (const id of ids) act(() => bridge.emit("pty-output", { id, data: "prompt$ " }));
    expect(bridge.calls("pty_kill").map((a) => a.id)).toEqual(ids);
    expect(router.heldIds()).toEqual([]);
    expect(store.getState().mainAgentPtyId).toBeNull();
    expect(bridge.calls("pty_write")).toHaveLength(0);
  });

  it("writes the project-folder notice and starts nothing without a root", async () => {
    const w = ws({ rootPath: " . " });
    const { bridge, terms, show } = await setup({ workspaces: [w], activeWorkspaceId: "w1" });
    show(<XTermPane pane={pane({ cwd: "" })} workspace={w} />);
    await waitFor(() => expect(terms[0]?.text).toBe(NEEDS_FOLDER));
    expect(bridge.calls("pty_spawn")).toHaveLength(0);
  });

  it("starts no session in a folder that is gone, not a folder or cannot be entered, says so with the path, and starts once it is back", async () => {
    const gone = "Path does not exist: /p/gone\x1b[2J (nearest existing folder: '/p' -- check the remaining path for typos or extra spaces)";
    let answer: () => unknown = () => Promise.reject(gone);
    let next = 0;
    const w = ws();
    const { bridge, store, terms, show } = await setup(
      { workspaces: [w], activeWorkspaceId: "w1" },
      { pty_spawn: () => Promise.resolve(answer()).then(() => `pty-${++next}`) },
    );
    const view = show(<XTermPane pane={pane({ cwd: "/p/gone\x1b[2J" })} workspace={w} />);
    await waitFor(() => expect(terms[0]?.text).toBe(folderMissing("/p/gone\x1b[2J", gone, 80)));
    // The path reaches the emulator escaped: it is shown, never obeyed.
    expect(terms[0].text).toContain("[project folder not found: /p/gone\\x1b[2J]");
    expect(terms[0].text).not.toContain("\x1b[2J");
    // The session's own start checks the folder; nothing lists it first.
    expect(bridge.calls("list_directory")).toEqual([]);
    expect(spawned(bridge).map((o) => [o.cwd, o.requireCwd])).toEqual([["/p/gone\x1b[2J", true]]);
    expect(store.getState().activeSessions).toEqual([]);

    const refusals = ["Not a directory: /p/file", "Cannot enter the folder: Permission denied (os error 13)"];
    for (const [i, refusal] of refusals.entries()) {
      answer = () => Promise.reject(refusal);
      view.rerender(<XTermPane pane={pane({ cwd: "/p/file" })} workspace={{ ...w, updatedAt: String(2 + i) }} />);
      await waitFor(() => expect(terms[1 + i]?.text).toBe(folderMissing("/p/file", refusal, 80)));
      expect(store.getState().activeSessions).toEqual([]);
    }

    // The folder is back and the terminals restart: the session starts in it.
    answer = () => null;
    view.rerender(<XTermPane pane={pane({ cwd: "/p/file" })} workspace={{ ...w, updatedAt: "9" }} />);
    await waitFor(() => expect(store.getState().activeSessions).toHaveLength(1));
    expect(spawned(bridge).at(-1)?.cwd).toBe("/p/file");
    await waitFor(() => expect(bridge.calls("pty_write").map((a) => (a.payload as { data: string }).data)).toContain("npm run serve\n"));
  });

  it("shows a failure before the emulator exists as the pane's text, a later one in the terminal", async () => {
    const w = ws();
    const early = await setup({ workspaces: [w] }, { platform: () => Promise.reject("The shell is not ready.") });
    early.show(<XTermPane pane={pane()} workspace={w} />);
    expect(await screen.findByText("Terminal failed to start: The shell is not ready.")).toBeTruthy();
    expect(early.terms).toHaveLength(0);
  });

  it("writes a spawn failure into the terminal", async () => {
    const w = ws();
    const { terms, show } = await setup({ workspaces: [w] }, { pty_spawn: () => Promise.reject("Could not open a pseudo-terminal.") });
    show(<XTermPane pane={pane()} workspace={w} />);
    await waitFor(() => expect(terms[0]?.text).toBe(`${START_FAILED}Could not open a pseudo-terminal.\r\n`));
  });

  it("a pane torn down while its session is being created kills that session and writes nothing more", async () => {
    const w = ws();
    const spawn = deferred<string>();
    const { bridge, terms, store, show } = await setup({ workspaces: [w] }, { pty_spawn: () => spawn.promise });
    const view = show(<XTermPane pane={pane()} workspace={w} />);
    await waitFor(() => expect(bridge.calls("pty_spawn")).toHaveLength(1));
    view.unmount();
    expect(terms[0].disposed).toBe(true);
    await act(async () => spawn.resolve("pty-late"));
    await waitFor(() => expect(bridge.calls("pty_kill")).toEqual([{ id: "pty-late" }]));
    expect(bridge.calls("pty_write")).toHaveLength(0);
    expect(store.getState().activeSessions).toEqual([]);
    // Output the native side had already sent for that id goes nowhere.
    act(() => bridge.emit("pty-output", { id: "pty-late", data: "late" }));
  });

  it("output and exit handed over after tear-down never reach the disposed emulator", async () => {
    const w = ws();
    const { router, handed } = capturingRouter();
    const { bridge, terms, show } = await setup({ workspaces: [w] }, {}, router);
    const view = show(<XTermPane pane={pane({ role: "shell", startupCommand: null })} workspace={w} />);
    await waitFor(() => expect(handed()).not.toBeNull());
    view.unmount();
    expect(terms[0].disposed).toBe(true);
    expect(() => handed()!.output("after\r\n")).not.toThrow();
    expect(() => handed()!.exit(0)).not.toThrow();
    expect(terms[0].text).not.toContain("after");
    expect(bridge.calls("pty_kill")).toEqual([{ id: "pty-1" }]);
  });

  it("takes output at once below the emulator's high-water mark and holds it above until the parser catches up", async () => {
    const w = ws();
    const { router, handed } = capturingRouter();
    const parsed: Array<() => void> = [];
    const { terms, show } = await setup({ workspaces: [w] }, {}, router);
    const view = show(<XTermPane pane={pane({ role: "shell", startupCommand: null })} workspace={w} />);
    await waitFor(() => expect(handed()).not.toBeNull());
    // From here the emulator parses only when the test says so.
    terms[0].write = (data: string, done?: () => void) => {
      terms[0].written.push(data);
      if (done) parsed.push(done);
    };
    expect(handed()!.output("small")).toBeUndefined();
    const big = "x".repeat(OUTPUT_HIGH_WATER);
    const held = handed()!.output(big) as Promise<void>;
    expect(held).toBeInstanceOf(Promise);
    let settled = false;
    void held.then(() => (settled = true));
    const heldToo = handed()!.output("more") as Promise<void>;
    await act(async () => parsed.shift()!());
    expect(settled).toBe(false);
    await act(async () => parsed.shift()!());
    expect(settled).toBe(true);
    expect(handed()!.output("after")).toBeUndefined();
    // Tear-down lets go of output still held.
    const last = handed()!.output(big) as Promise<void>;
    view.unmount();
    await expect(Promise.all([heldToo, last])).resolves.toBeDefined();
  });

  it("two panes starting together both appear in the sessions", async () => {
    const w = ws();
    const { store, show } = await setup({ workspaces: [w] });
    show(
      <>
        <XTermPane pane={pane({ id: "a", role: "shell", startupCommand: null })} workspace={w} />
        <XTermPane pane={pane({ id: "b", role: "git", startupCommand: null })} workspace={w} />
      </>,
    );
    await waitFor(() => expect(store.getState().activeSessions.map((s) => s.paneId).sort()).toEqual(["a", "b"]));
  });
});

describe("MainAgentPane", () => {
  const main = pane({ id: "p-main", role: "mainAgent", title: "V3 Main Agent", startupCommand: null, isMain: true });

  it("shows the sign-in text and starts nothing while the account is signed out", async () => {
    const w = ws();
    const { bridge, show } = await setup({ workspaces: [w], auth: { ...authOk, authenticated: false } });
    show(<MainAgentPane pane={main} workspace={w} />);
    expect(screen.getByText(MAIN_AGENT_SIGN_IN)).toBeTruthy();
    expect(screen.getByText("V3 Main Agent")).toBeTruthy();
    await act(async () => {});
    expect(bridge.invoke).not.toHaveBeenCalled();
  });

  it("runs the agent with the deck environment and the detected CLI, and reads its deck lines", async () => {
    const w = ws();
    const { bridge, store, terms, show } = await setup({
      workspaces: [w],
      activeWorkspaceId: "w1",
      auth: authOk,
      quelmarisCliPath: "/opt/q cli/quelmaris",
    });
    show(<MainAgentPane pane={main} workspace={w} />);
    await waitFor(() => expect(bridge.calls("pty_write")).toHaveLength(1));
    // The header names the role as the deck's chips do, not by its stored id.
    expect(document.querySelector(".xterm-pane__role")?.textContent).toBe("Main Agent");
    const [options] = spawned(bridge);
    expect(options.env).toMatchObject({
      QUELMARIS_WORKSPACE: "/p",
      QUELMARIS_DECK_MODE: "1",
      QUELMARIS_DEBUG: "",
      QUELMARIS_CLI_PATH: "/opt/q cli/quelmaris",
    });
    expect(bridge.calls("pty_write")[0]).toEqual({ payload: { id: "pty-1", data: "'/opt/q cli/quelmaris' agent\n" } });
    expect(store.getState().mainAgentPtyId).toBe("pty-1");
    expect(screen.getByText("★ V3 Main Agent")).toBeTruthy();

    act(() => bridge.emit("pty-output", { id: "pty-1", data: 'hello\r\n@quelmaris-deck:{"type":"tool_start","tool":"edit","index":4}\n' }));
    expect(terms[0].text).toContain("hello\r\n");
    expect(terms[0].text).not.toContain("@quelmaris-deck");
    expect(store.getState().agentRun).toMatchObject({ status: "running", toolCount: 4, currentTool: "edit" });

    act(() => bridge.emit("pty-exit", { id: "pty-1", code: 0 }));
    expect(store.getState().mainAgentPtyId).toBeNull();
  });

  it("a restart closes the open run as interrupted and kills the old session before the new spawn", async () => {
    const w = ws();
    const { bridge, store, show } = await setup({ workspaces: [w], activeWorkspaceId: "w1", auth: authOk });
    const view = show(<MainAgentPane key="epoch-1" pane={main} workspace={w} />);
    await waitFor(() => expect(bridge.calls("pty_write")).toHaveLength(1));
    act(() => bridge.emit("pty-output", { id: "pty-1", data: '@quelmaris-deck:{"type":"agent_start"}\n' }));
    await waitFor(() => expect(bridge.calls("record_local_run")).toHaveLength(1));
    view.rerender(<MainAgentPane key="epoch-2" pane={main} workspace={w} />);
    await waitFor(() => expect(bridge.calls("pty_spawn")).toHaveLength(2));
    const order = bridge.invoke.mock.calls.map(([cmd, args]) =>
      cmd === "record_local_run" ? `receipt:${(args as { run: { status: string } }).run.status}` : cmd === "pty_kill" ? `kill:${(args as { id: string }).id}` : cmd,
    );
    const interrupted = order.indexOf("receipt:interrupted");
    const secondSpawn = order.lastIndexOf("pty_spawn");
    expect(interrupted).toBeGreaterThan(-1);
    expect(order.filter((o) => o === "receipt:interrupted")).toHaveLength(1);
    expect(interrupted).toBeLessThan(secondSpawn);
    expect(order.indexOf("kill:pty-1")).toBeLessThan(secondSpawn);
    await waitFor(() => expect(store.getState().mainAgentPtyId).toBe("pty-2"));
  });
});

describe("the V4 Main Agent pane", () => {
  const ready = { v4Present: true, v4Path: "/opt/v4", python: "/opt/v4/venv/bin/python" };

  it("without a task for this very workspace and root it says the input is ready and starts nothing", async () => {
    const w = v4ws();
    const { bridge, store, terms, show } = await setup({
      workspaces: [w],
      activeWorkspaceId: "v4",
      pendingV4Task: { workspaceId: "v4", root: "/elsewhere", prompt: "go" },
    });
    show(<MainAgentPane pane={w.layout.panes[0]} workspace={w} />);
    // At the pane's 80 columns, broken between words.
    await waitFor(() =>
      expect(terms[0]?.text).toBe(
        "V4 task input is ready. Enter a brief below. Configure the separate runtime and\r\ngateway in Settings before running a task.",
      ),
    );
    expect(terms[0].text.replace("\r\n", " ")).toBe(V4_READY);
    expect(bridge.calls("pty_spawn")).toHaveLength(0);
    expect(store.getState().pendingV4Task).toBeNull();
  });

  it.each([
    { name: "the V4 pane waiting for a task", blank: false, text: V4_READY },
    { name: "a workspace without a folder", blank: true, text: NEEDS_FOLDER },
  ])("a pane that shows a notice without a session still follows its box: $name", async ({ blank, text }) => {
    const w = blank ? { ...v4ws(), rootPath: " " } : v4ws();
    const { bridge, terms, show } = await setup({ workspaces: [w], activeWorkspaceId: "v4" });
    show(<MainAgentPane pane={w.layout.panes[0]} workspace={w} />);
    // The ready text is broken at spaces to the pane's width.
    const joined = (t: string | undefined) => t?.replace(/\r\n/g, " ");
    await waitFor(() => expect(joined(terms[0]?.text)).toBe(joined(text)));
    // The window shrinks: the emulator's box now holds 40×6.
    terms[0].fit = () => terms[0].resize(40, 6);
    act(() => void window.dispatchEvent(new Event("resize")));
    await waitFor(() => expect([terms[0].cols, terms[0].rows]).toEqual([40, 6]));
    expect(bridge.calls("pty_spawn")).toHaveLength(0);
    expect(bridge.calls("pty_resize")).toHaveLength(0);
  });

  it("a failing readiness check ends in the start-failure display", async () => {
    const w = v4ws();
    const { terms, show } = await setup({
      workspaces: [w],
      activeWorkspaceId: "v4",
      pendingV4Task: { workspaceId: "v4", root: "/p", prompt: "go" },
    });
    show(<MainAgentPane pane={w.layout.panes[0]} workspace={w} />);
    await waitFor(() => expect(terms[0]?.text).toBe(`${START_FAILED}Command ecosystem_readiness not found\r\n`));
  });

  it.each([
    { readiness: { ...ready, v4Present: false }, text: "Configure the installed V4 runtime and Python in Settings first." },
    { readiness: { ...ready, python: "" }, text: "Configure the installed V4 runtime and Python in Settings first." },
  ])("refuses an incomplete runtime: $text", async ({ readiness, text }) => {
    const w = v4ws();
    const { terms, show, bridge } = await setup(
      { workspaces: [w], activeWorkspaceId: "v4", pendingV4Task: { workspaceId: "v4", root: "/p", prompt: "go" } },
      { ecosystem_readiness: () => readiness },
    );
    show(<MainAgentPane pane={w.layout.panes[0]} workspace={w} />);
    await waitFor(() => expect(terms[0]?.text).toBe(`${START_FAILED}${text}\r\n`));
    expect(bridge.calls("pty_spawn")).toHaveLength(0);
  });

  it("launches the runtime with the task, takes no typing, and reports the run's end", async () => {
    const w = v4ws();
    const { bridge, store, terms, show } = await setup(
      {
        workspaces: [w],
        activeWorkspaceId: "v4",
        pendingV4Task: { workspaceId: "v4", root: "/p", prompt: "map the repo" },
        auth: { ...authOk, authenticated: false },
      },
      { ecosystem_readiness: () => ready },
    );
    show(<MainAgentPane pane={w.layout.panes[0]} workspace={w} />);
    await waitFor(() => expect(bridge.calls("pty_write")).toHaveLength(1));
    const [options] = spawned(bridge);
    expect(options).toMatchObject({
      cwd: "/p",
      shell: "/opt/v4/venv/bin/python",
      args: ["-u", "-c", V4_BOOTSTRAP, "/opt/v4/main_agent.py", "--non-interactive", "--provider", "byok", "--workspace", "/p", "--prompt", "map the repo"],
      textByokAgent: true,
    });
    expect(bridge.calls("pty_write")).toEqual([{ payload: { id: "pty-1", data: "\n" } }]);
    expect(store.getState().agentRun.status).toBe("running");
    expect(terms[0].typed).toBeNull();

    act(() =>
      bridge.emit("pty-output", { id: "pty-1", data: '{"event":"sub_agent_spawn","agent_id":"scout","task":"read"}\n' }),
    );
    expect(store.getState().v4SubAgents.map((a) => a.agentId)).toEqual(["scout"]);

    act(() => bridge.emit("pty-exit", { id: "pty-1", code: 1 }));
    expect(store.getState().agentRun.status).toBe("failed");
    expect(store.getState().mainAgentPtyId).toBeNull();
  });
});

describe("PaneGrid", () => {
  it("lays several panes out by share with a minimum once the Main Agent can start", async () => {
    const w = ws();
    const { show } = await setup({ workspaces: [w], auth: authOk });
    show(<PaneGrid workspace={w} />);
    const splits = screen.getAllByTestId("split-pane");
    expect(splits.map((s) => [s.dataset.size, s.dataset.min])).toEqual([
      ["62%", "180"],
      ["38%", "180"],
    ]);
    expect(screen.queryByText(MAIN_AGENT_SIGN_IN)).toBeNull();
  });

  it("puts a Main Agent waiting for its sign-in in a strip above the splits, the other panes sharing the rest", async () => {
    const w = ws();
    const { show } = await setup({ workspaces: [w], auth: { ...authOk, authenticated: false } });
    const view = show(<PaneGrid workspace={w} />);
    const strip = view.container.querySelector(".pane-grid__gates")!;
    expect(strip.textContent).toContain(MAIN_AGENT_SIGN_IN);
    // The dev pane alone in the splits: it fills them.
    expect(screen.queryByTestId("split")).toBeNull();
    expect(view.container.querySelector(".pane-grid__splits")!.textContent).toContain("Dev Server");
  });

  it("a single pane fills the grid without a split", async () => {
    const w = ws();
    const one = { ...w, layout: { ...w.layout, panes: [w.layout.panes[1]] } };
    const { show } = await setup({ workspaces: [one] });
    show(<PaneGrid workspace={one} />);
    expect(screen.queryByTestId("split")).toBeNull();
    expect(screen.getByText("Dev Server")).toBeTruthy();
  });
});
