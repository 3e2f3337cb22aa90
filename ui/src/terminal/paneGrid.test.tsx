import { createPageStore } from "../app/store";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { act, render, waitFor } from "@testing-library/react";
import type { ReactNode } from "react";
import { AppStoreProvider } from "../shell/store";
import { LibrariesProvider, type FrontEndLibraries } from "../shell/libraries";
import { createPtyRouter } from "../shell/ptyEvents";
import type { WorkspaceDefinition } from "../types/records";
import { installBridge } from "../test/bridge";
import { authOk } from "../test/fixtures";
import { buildWorkspaceFromPreset } from "../lib/presets";
import type { FitClock } from "./fit";
import { PaneDepsContext } from "./paneTerminal";
import type { PaneTerminal } from "./paneTypes";
import { PaneGrid } from "./PaneGrid";

const libraries = {
  SplitView: ({ children, vertical }: { children: ReactNode; vertical?: boolean }) => (
    <div className="split" data-vertical={vertical ? "yes" : "no"}>
      {children}
    </div>
  ),
  SplitPane: ({ children, minSize }: { children: ReactNode; minSize: number }) => (
    <div className="split-pane" data-min={minSize}>
      {children}
    </div>
  ),
} as unknown as FrontEndLibraries;

// The grid's size as laid out, and the observers watching it.
let gridSize = { width: 0, height: 0 };
const observers: Array<() => void> = [];
const restore: Array<() => void> = [];

beforeEach(() => {
  for (const [prop, of] of [
    ["clientWidth", () => gridSize.width],
    ["clientHeight", () => gridSize.height],
  ] as const) {
    Object.defineProperty(HTMLElement.prototype, prop, {
      configurable: true,
      get(this: HTMLElement) {
        return this.classList.contains("pane-grid__splits") ? of() : 0;
      },
    });
    restore.push(() => delete (HTMLElement.prototype as unknown as Record<string, unknown>)[prop]);
  }
  vi.stubGlobal(
    "ResizeObserver",
    class {
      constructor(private readonly callback: () => void) {}
      observe() {
        observers.push(this.callback);
      }
      disconnect() {
        observers.splice(observers.indexOf(this.callback), 1);
      }
    },
  );
  // No canvas here: the cell size falls back to the emulator's usual 8×15.
  vi.spyOn(HTMLCanvasElement.prototype, "getContext").mockReturnValue(null);
});

afterEach(() => {
  for (const fn of restore.splice(0)) fn();
  observers.splice(0);
  vi.unstubAllGlobals();
  vi.restoreAllMocks();
});

/** The splits as drawn: a split's direction and, for each of its panes, the pane's role or a nested split. */
function drawn(node: Element): unknown {
  const split = node.querySelector(":scope > .split") ?? (node.classList.contains("split") ? node : null);
  if (!split) return node.querySelector(".xterm-pane")?.getAttribute("data-role");
  return {
    [split.getAttribute("data-vertical") === "yes" ? "stacked" : "side by side"]: Array.from(split.children).map((pane) => {
      const inner = pane.querySelector(":scope > .pane-grid__slot > .pane-grid__host > .xterm-pane, :scope > .split");
      return inner?.classList.contains("split") ? drawn(inner) : inner?.getAttribute("data-role");
    }),
  };
}

function setup() {
  let spawned = 0;
  installBridge({
    platform: () => "linux",
    default_shell: () => "/bin/bash",
    pty_spawn: () => `pty-${++spawned}`,
    pty_write: () => null,
    pty_resize: () => null,
    pty_kill: () => null,
    list_directory: () => [],
    package_start_command: () => "npm run dev",
    quelmaris_auth_status: () => authOk,
  });
  const store = createPageStore();
  const w: WorkspaceDefinition = { ...buildWorkspaceFromPreset("fullStack", "stack", "/p", {}), id: "w1" };
  const router = createPtyRouter({ listen: (e, h) => window.__QD__!.listen(e, h) });
  const opened: Array<PaneTerminal & { disposed: boolean }> = [];
  const open = () => {
    const t = {
      cols: 80,
      rows: 24,
      disposed: false,
      fit() {},
      resize() {},
      write: (_d: string, done?: () => void) => done?.(),
      onData: () => ({ dispose() {} }),
      dispose() {
        t.disposed = true;
      },
    };
    opened.push(t);
    return t;
  };
  let t = 0;
  const clock: FitClock = { frame: () => Promise.resolve(), now: () => (t += 1_000), fonts: () => Promise.resolve() };
  const show = (authenticated: boolean) => {
    act(() => store.setState({ workspaces: [w], activeWorkspaceId: "w1", auth: { ...authOk, authenticated } }));
    const view = render(
      <LibrariesProvider value={libraries}>
        <AppStoreProvider store={store}>
          <PaneDepsContext.Provider value={{ openTerminal: open, router, clock }}>
            <PaneGrid workspace={w} />
          </PaneDepsContext.Provider>
        </AppStoreProvider>
      </LibrariesProvider>,
    );
    return { view, grid: view.container.querySelector(".pane-grid")! };
  };
  return { store, opened, show, spawned: () => spawned };
}

const reshape = (size: { width: number; height: number }) => {
  gridSize = size;
  act(() => observers.forEach((fn) => fn()));
};

describe("PaneGrid shape", () => {
  it("goes from stacked to columns as the grid widens, with every pane's emulator and session kept", async () => {
    const { opened, show, spawned } = setup();
    gridSize = { width: 400, height: 515 };
    const { view, grid } = show(true);
    expect(drawn(grid.querySelector(".pane-grid__splits")!)).toEqual({ stacked: ["mainAgent", "dev", "git"] });
    // The floor's box (30×4 cells and the pane's chrome), not each pane's share: the dividers move.
    expect(Array.from(grid.querySelectorAll(".split-pane")).map((p) => p.getAttribute("data-min"))).toEqual(["101", "101", "101"]);
    await waitFor(() => expect(spawned()).toBe(3));
    const panes = Array.from(grid.querySelectorAll(".xterm-pane"));

    for (const [size, shape] of [
      [{ width: 593, height: 515 }, { "side by side": ["mainAgent", { stacked: ["dev", "git"] }] }],
      // Folding the sidebar: the same columns, wider, rather than three narrower ones.
      [{ width: 809, height: 515 }, { "side by side": ["mainAgent", { stacked: ["dev", "git"] }] }],
      [{ width: 400, height: 515 }, { stacked: ["mainAgent", "dev", "git"] }],
    ] as const) {
      reshape(size);
      expect(drawn(grid.querySelector(".pane-grid__splits")!)).toEqual(shape);
    }
    expect(Array.from(grid.querySelectorAll(".xterm-pane"))).toEqual(panes);
    expect(opened.map((o) => o.disposed)).toEqual([false, false, false]);
    expect(spawned()).toBe(3);
    view.unmount();
  });

  it("gives a Main Agent waiting for its sign-in a strip, and the splits back once its agent starts", async () => {
    const { store, opened, show, spawned } = setup();
    gridSize = { width: 593, height: 470 };
    const { view, grid } = show(false);
    expect(grid.querySelector(".pane-grid__gates")!.textContent).toContain("Sign in to Tarsk");
    expect(drawn(grid.querySelector(".pane-grid__splits")!)).toEqual({ stacked: ["dev", "git"] });
    await waitFor(() => expect(spawned()).toBe(2));
    const shells = Array.from(grid.querySelectorAll(".pane-grid__splits .xterm-pane"));

    act(() => store.setState({ auth: { ...authOk, authenticated: true } }));
    reshape({ width: 593, height: 515 });
    expect(grid.querySelector(".pane-grid__gates")).toBeNull();
    expect(drawn(grid.querySelector(".pane-grid__splits")!)).toEqual({ "side by side": ["mainAgent", { stacked: ["dev", "git"] }] });
    await waitFor(() => expect(spawned()).toBe(3));
    // The shells went on in their sessions.
    expect(Array.from(grid.querySelectorAll(".xterm-pane")).filter((p) => p.getAttribute("data-role") !== "mainAgent")).toEqual(shells);
    expect(opened.slice(0, 2).map((o) => o.disposed)).toEqual([false, false]);
    view.unmount();
  });

  // The grid raises a window resize, on which every pane fits again, only for a box that ends a frame
  // at a size other than the one the panes last fitted to.
  it.each([
    { name: "a pass that ends at the same size", sizes: [[593, 515]], raised: 0 },
    { name: "a size changed and back within one frame", sizes: [[700, 515], [593, 515]], raised: 0 },
    { name: "a new width", sizes: [[700, 515]], raised: 1 },
    { name: "a new height", sizes: [[593, 400]], raised: 1 },
  ])("tells the panes to fit, or not, after $name", async ({ sizes, raised }) => {
    const frames: FrameRequestCallback[] = [];
    vi.stubGlobal("requestAnimationFrame", (fn: FrameRequestCallback) => frames.push(fn));
    vi.stubGlobal("cancelAnimationFrame", () => {});
    const { show, spawned } = setup();
    gridSize = { width: 593, height: 515 };
    const { view } = show(true);
    await waitFor(() => expect(spawned()).toBe(3));
    // Past the fits the grid asks for when it is first shown.
    await act(() => new Promise((r) => setTimeout(r, 350)));
    frames.splice(0).forEach((fn) => fn(0));
    let resizes = 0;
    const count = () => resizes++;
    window.addEventListener("resize", count);
    for (const [width, height] of sizes) reshape({ width, height });
    act(() => frames.splice(0).forEach((fn) => fn(0)));
    window.removeEventListener("resize", count);
    expect(resizes).toBe(raised);
    view.unmount();
  });
});
