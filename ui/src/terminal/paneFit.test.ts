import { createPageStore } from "../app/store";
import { describe, expect, it } from "vitest";
import { waitFor } from "@testing-library/react";
import * as commands from "../shell/commands";
import { createPtyRouter } from "../shell/ptyEvents";
import type { PaneDefinition } from "../types/records";
import { installBridge } from "../test/bridge";
import { workspace } from "../test/fixtures";
import type { FitClock, Size } from "./fit";
import type { PaneTerminal } from "./paneTypes";
import { runPane } from "./XTermPane";

/** A box of a given pixel size whose emulator fits to the cells set in `cells`. */
function sizedBox(width: number, height: number) {
  const box = document.createElement("div");
  Object.defineProperty(box, "clientWidth", { get: () => width });
  Object.defineProperty(box, "clientHeight", { get: () => height });
  return box;
}

class BoxTerm implements PaneTerminal {
  cols = 80;
  rows = 24;
  constructor(public cells: Size) {}
  fit() {
    this.cols = this.cells.cols;
    this.rows = this.cells.rows;
  }
  resize(cols: number, rows: number) {
    this.cols = cols;
    this.rows = rows;
  }
  write(_data: string, done?: () => void) {
    done?.();
  }
  onData() {
    return { dispose() {} };
  }
  dispose() {}
}

// Every frame is 50 ms later: the stable time is a handful of frames, the 8 s cap 160.
function steppedClock(): FitClock & { at: () => number } {
  let t = 0;
  return { frame: () => Promise.resolve(), now: () => (t += 50), at: () => t, fonts: () => Promise.resolve() };
}

const shellPane: PaneDefinition = { id: "p-git", role: "git", title: "Git / Shell", cwd: "/p", startupCommand: null, isMain: false, sizeWeight: 0.25 };

async function startIn(box: HTMLElement, cells: Size) {
  const clock = steppedClock();
  let spawnedAt = -1;
  const bridge = installBridge({
    platform: () => "linux",
    default_shell: () => "/bin/bash",
    pty_spawn: () => {
      spawnedAt = clock.at();
      return "pty-1";
    },
    pty_write: () => null,
    pty_resize: () => null,
    pty_kill: () => null,
    list_directory: () => [],
  });
  const router = createPtyRouter({ listen: (event, handler) => bridge.listen(event, handler) });
  await router.start();
  const w = workspace("w1", "alpha", "/p");
  const store = createPageStore();
  store.setState({ workspaces: [w], activeWorkspaceId: "w1" });
  const term = new BoxTerm(cells);
  const run = runPane(
    box,
    shellPane,
    w,
    false,
    { store, router, open: () => term, commands, clock, setTimeout: (fn, ms) => setTimeout(fn, ms), clearTimeout: (h) => clearTimeout(h as number) },
    () => {},
  );
  // A pane with no start command types nothing: its start ends with its session registered, then
  // the pane watches its box.
  await waitFor(() => expect(store.getState().activeSessions).toHaveLength(1));
  await new Promise((resolve) => setTimeout(resolve, 0));
  expect(bridge.calls("pty_write")).toHaveLength(0);
  return { bridge, term, run, spawnedAt: () => spawnedAt };
}

const resizes = (bridge: ReturnType<typeof installBridge>) => bridge.calls("pty_resize").map((a) => [a.cols, a.rows]);

describe("pane sizing against its box", () => {
  it("a narrow box starts its session at once with the cells it shows, raised to 30×4, and every later resize follows the box", async () => {
    // Three panes side by side at 1400 px: about 178×102 px, 22×5 cells.
    const { bridge, term, run, spawnedAt } = await startIn(sizedBox(178, 102), { cols: 22, rows: 5 });
    try {
      const [spawn] = bridge.calls("pty_spawn").map((a) => a.options as Record<string, unknown>);
      expect([spawn.cols, spawn.rows]).toEqual([30, 5]);
      // The stable time, not the 8 s cap.
      expect(spawnedAt()).toBeLessThan(1_000);

      // A divider dragged wider, then back below the floor.
      for (const [cells, want] of [
        [{ cols: 50, rows: 12 }, [50, 12]],
        [{ cols: 24, rows: 12 }, [30, 12]],
      ] as const) {
        term.cells = cells;
        window.dispatchEvent(new Event("resize"));
        await waitFor(() => expect(resizes(bridge).at(-1)).toEqual(want));
        expect([term.cols, term.rows]).toEqual(want);
      }
    } finally {
      run.tearDown();
    }
  });
});
