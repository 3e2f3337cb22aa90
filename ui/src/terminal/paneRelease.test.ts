import { describe, expect, it, onTestFinished } from "vitest";
import { createPageStore } from "../app/store";
import * as commands from "../shell/commands";
import { createPtyRouter } from "../shell/ptyEvents";
import { createTerminal } from "../lib/createTerminal";
import { installBridge } from "../test/bridge";
import { collectGarbage, installDrawingStubs } from "../test/drawing";
import { workspace } from "../test/fixtures";
import type { PaneDefinition } from "../types/records";
import { xtermOpener } from "./paneTerminal";
import { runPane } from "./XTermPane";

const tick = (ms = 0) => new Promise<void>((r) => setTimeout(r, ms));

// A workspace switch ends every pane of the deck and starts the other workspace's; whatever an
// ended pane leaves reachable (its emulator with a full scrollback, a listener, a timer, a
// closure in the store or the router) is kept for the life of the page, switch after switch.
describe("an ended pane", () => {
  it("leaves nothing that keeps its emulator, whichever way its life ended", async () => {
    onTestFinished(installDrawingStubs());
    let next = 0;
    const bridge = installBridge({
      platform: () => "linux",
      default_shell: () => "/bin/bash",
      pty_spawn: () => `pty-${++next}`,
      pty_write: () => null,
      pty_resize: () => null,
      pty_kill: () => null,
      package_start_command: () => null,
      list_directory: () => [],
    });
    const router = createPtyRouter({ listen: (event, handler) => bridge.listen(event, handler) });
    await router.start();
    const store = createPageStore();
    const collected = new Set<number>();
    const registry = new FinalizationRegistry<number>((n) => collected.add(n));
    let made = 0;
    const open = xtermOpener({
      createTerminal: (host, options) => {
        const view = createTerminal(host, options);
        registry.register(view.terminal, ++made);
        return view;
      },
    });
    const clock = { frame: () => tick(), now: () => Date.now(), fonts: () => Promise.resolve() };
    const w = workspace("w1", "alpha", "/p");
    const pane: PaneDefinition = { id: "p-shell", role: "shell", title: "Shell", cwd: "/p", startupCommand: "echo hi", isMain: false, sizeWeight: 1 };
    const lives = [
      { name: "torn down while its session runs, output queued", exits: false, flood: 400 },
      { name: "torn down after its session ended", exits: true, flood: 20 },
      { name: "torn down before its session started", exits: false, flood: 0 },
    ];
    // One life in a function of its own, so that nothing of it stays on this test's stack.
    const live = async (life: (typeof lives)[number], index: number) => {
      const box = document.createElement("div");
      document.body.append(box);
      const run = runPane(box, pane, w, false, {
        store, router, open, commands, clock,
        setTimeout: (fn, ms) => setTimeout(fn, ms),
        clearTimeout: (h) => clearTimeout(h as ReturnType<typeof setTimeout>),
      }, () => {});
      const id = `pty-${next + 1}`;
      for (let i = 0; i < 200 && made <= index; i++) await tick(5);
      // The pane the user works in has the focus, and its cursor blinks.
      box.querySelector<HTMLTextAreaElement>(".xterm-helper-textarea")?.focus();
      if (life.flood || life.exits) {
        for (let i = 0; i < 200 && !bridge.calls("pty_write").some((a) => (a.payload as { id?: string }).id === id); i++) await tick(5);
        for (let i = 0; i < life.flood; i++) bridge.emit("pty-output", { id, data: `line ${i} `.repeat(20) + "\r\n" });
        if (life.exits) bridge.emit("pty-exit", { id, code: 0 });
        await tick(30);
      }
      run.tearDown();
      box.remove();
    };
    for (const [index, life] of lives.entries()) await live(life, index);
    for (let i = 0; i < 20 && collected.size < made; i++) {
      collectGarbage();
      await tick(20);
    }
    expect(made).toBe(lives.length);
    const kept = lives.filter((_, i) => !collected.has(i + 1)).map((l) => l.name);
    expect(kept).toEqual([]);
  }, 30_000);
});
