import { createPageStore } from "../app/store";
import { describe, expect, it } from "vitest";
import { waitFor } from "@testing-library/react";
import * as commands from "../shell/commands";
import { createPtyRouter } from "../shell/ptyEvents";
import type { PaneDefinition } from "../types/records";
import { installBridge } from "../test/bridge";
import { workspace } from "../test/fixtures";
import type { FitClock } from "./fit";
import type { PaneTerminal } from "./paneTypes";
import { runPane } from "./XTermPane";

/** A box whose width a fold moves frame by frame; 10 px a cell, 20 px a row. */
class MovingBox {
  el = document.createElement("div");
  width = 800;
  height = 480;
  constructor() {
    Object.defineProperty(this.el, "clientWidth", { get: () => this.width });
    Object.defineProperty(this.el, "clientHeight", { get: () => this.height });
  }
  get cells() {
    return { cols: Math.floor(this.width / 10), rows: Math.floor(this.height / 20) };
  }
}

/** An emulator that keeps every size it is shown at, and what it held when each write came. */
class ShownTerm implements PaneTerminal {
  cols = 80;
  rows = 24;
  shown: string[] = [];
  writes: Array<{ data: string; size: string }> = [];
  constructor(private box: MovingBox) {}
  private show() {
    const size = `${this.cols}x${this.rows}`;
    if (this.shown.at(-1) !== size) this.shown.push(size);
  }
  fit() {
    ({ cols: this.cols, rows: this.rows } = this.box.cells);
    this.show();
  }
  propose() {
    return this.box.cells;
  }
  resize(cols: number, rows: number) {
    this.cols = cols;
    this.rows = rows;
    this.show();
  }
  write(data: string, done?: () => void) {
    this.writes.push({ data, size: `${this.cols}x${this.rows}` });
    done?.();
  }
  onData() {
    return { dispose() {} };
  }
  dispose() {}
}

const pane: PaneDefinition = { id: "p-shell", role: "shell", title: "Shell", cwd: "/p", startupCommand: null, isMain: false, sizeWeight: 1 };

describe("a pane whose box a fold widens", () => {
  it("shows its old frame until the program's first output at the new size, never a size on the way", async () => {
    // Each frame is a task later; the fold moves the box 40 px a frame for five frames.
    const box = new MovingBox();
    let moving = 0;
    let t = 0;
    const clock: FitClock = {
      frame: () =>
        new Promise<void>((resolve) =>
          setTimeout(() => {
            if (moving > 0) {
              moving--;
              box.width += 40;
            }
            resolve();
          }, 0),
        ),
      now: () => (t += 50),
      fonts: () => Promise.resolve(),
    };
    const bridge = installBridge({
      platform: () => "linux",
      default_shell: () => "/bin/bash",
      list_directory: () => [],
      pty_spawn: () => "pty-1",
      pty_write: () => null,
      pty_resize: () => null,
      pty_kill: () => null,
    });
    const router = createPtyRouter({ listen: (event, handler) => bridge.listen(event, handler) });
    await router.start();
    const w = workspace("w1", "alpha", "/p");
    const store = createPageStore();
    store.setState({ workspaces: [w], activeWorkspaceId: "w1" });
    const term = new ShownTerm(box);
    const run = runPane(
      box.el,
      pane,
      w,
      false,
      { store, router, open: () => term, commands, clock, setTimeout: (fn, ms) => setTimeout(fn, ms), clearTimeout: (h) => clearTimeout(h as number) },
      () => {},
    );
    try {
      await waitFor(() => expect(store.getState().activeSessions).toHaveLength(1));
      await new Promise((resolve) => setTimeout(resolve, 0));
      term.shown = [`${term.cols}x${term.rows}`];

      // The fold: the box grows over five frames; the grid raises a resize on each.
      moving = 5;
      for (let i = 0; i < 5; i++) window.dispatchEvent(new Event("resize"));
      await waitFor(() => expect(bridge.calls("pty_resize").at(-1)).toEqual({ id: "pty-1", cols: 100, rows: 24 }));
      // The session has its new size; the emulator still shows the old frame.
      expect(term.shown).toEqual(["80x24"]);

      // The program's redraw for the new size is drawn at the new size.
      bridge.emit("pty-output", { id: "pty-1", data: "\x1b[H\x1b[2Jnew frame" });
      await waitFor(() => expect(term.writes.at(-1)).toEqual({ data: "\x1b[H\x1b[2Jnew frame", size: "100x24" }));
      await new Promise((resolve) => setTimeout(resolve, 300));
      expect(term.shown).toEqual(["80x24", "100x24"]);
      expect(bridge.calls("pty_resize").map((a) => `${a.cols}x${a.rows}`)).toEqual(["100x24"]);

      // Folded back, with a program that draws nothing then: the emulator follows a moment later.
      moving = 0;
      box.width = 800;
      window.dispatchEvent(new Event("resize"));
      await waitFor(() => expect(bridge.calls("pty_resize").at(-1)).toEqual({ id: "pty-1", cols: 80, rows: 24 }));
      await waitFor(() => expect(term.shown.at(-1)).toBe("80x24"));
      expect(term.shown).toEqual(["80x24", "100x24", "80x24"]);
    } finally {
      run.tearDown();
    }
  });
});
