import { describe, expect, it, vi } from "vitest";
import { waitFor } from "@testing-library/react";
import type { Terminal } from "@xterm/xterm";
import * as commands from "../shell/commands";
import { createPageStore } from "../app/store";
import { createPtyRouter } from "../shell/ptyEvents";
import type { PaneDefinition } from "../types/records";
import { installBridge } from "../test/bridge";
import { workspace } from "../test/fixtures";
import { gateDrawing } from "./drawGate";
import type { FitClock } from "./fit";
import { PACER_SETTINGS, postTask, type PacerTiming } from "./outputPacer";
import type { PaneTerminal } from "./paneTypes";
import { OUTPUT_HIGH_WATER, runPane } from "./XTermPane";

/** Time that passes only when the test says, with the page's tasks and timers in it. */
class SimulatedPage {
  now = 0;
  private tasks: Array<() => void> = [];
  private timers = new Map<number, { at: number; fn: () => void }>();
  private next = 1;
  timing: PacerTiming = {
    now: () => this.now,
    post: (fn) => void this.tasks.push(fn),
    setTimeout: (fn, ms) => {
      const id = this.next++;
      this.timers.set(id, { at: this.now + ms, fn });
      return id;
    },
    clearTimeout: (id) => void this.timers.delete(id as number),
  };
  runTasks() {
    while (this.tasks.length) this.tasks.shift()!();
  }
  advance(ms: number) {
    const until = this.now + ms;
    for (;;) {
      this.runTasks();
      const due = [...this.timers].filter(([, t]) => t.at <= until).sort((a, b) => a[1].at - b[1].at)[0];
      if (!due) break;
      this.timers.delete(due[0]);
      this.now = Math.max(this.now, due[1].at);
      due[1].fn();
    }
    this.now = until;
    this.runTasks();
  }
}

/**
 * An emulator that parses only when told to, and asks for a frame at every write, as xterm.js
 * does, through the object the draw gate stands in front of.
 */
class FloodTerm implements PaneTerminal {
  cols = 80;
  rows = 24;
  given: string[] = [];
  parsing: Array<{ length: number; done: () => void }> = [];
  /** For each write: the characters then given and not parsed yet, and the parses before it. */
  unparsed: Array<{ chars: number; parses: number }> = [];
  parses = 0;
  givenInsideParse = 0;
  frames = 0;
  /** Writes and frame requests, in order. */
  log: Array<"write" | "frame"> = [];
  private inParse = false;
  private frame = () => {
    this.frames++;
    this.log.push("frame");
  };
  private core = { _renderService: { _renderDebouncer: { refresh: this.frame } } };
  fit() {}
  resize() {}
  write(data: string, done?: () => void) {
    if (this.inParse) this.givenInsideParse++;
    this.given.push(data);
    this.log.push("write");
    this.parsing.push({ length: data.length, done: () => done?.() });
    this.unparsed.push({ chars: this.parsing.reduce((n, p) => n + p.length, 0), parses: this.parses });
    this.core._renderService._renderDebouncer.refresh();
  }
  /**
   * Parses all it was given; the callbacks run inside the parse, as xterm.js's do, each after
   * `spend` has been told the length of its text (to let the page's clock run through the parse).
   */
  parse(spend: (chars: number) => void = () => {}) {
    const parsing = this.parsing.splice(0);
    if (!parsing.length) return false;
    this.parses++;
    this.inParse = true;
    try {
      for (const p of parsing) {
        spend(p.length);
        p.done();
      }
    } finally {
      this.inParse = false;
    }
    return true;
  }
  onData() {
    return { dispose() {} };
  }
  drawGate() {
    return gateDrawing({ _core: this.core } as unknown as Terminal);
  }
  dispose() {}
}

const pane: PaneDefinition = { id: "p-shell", role: "shell", title: "Shell", cwd: "/p", startupCommand: null, isMain: false, sizeWeight: 1 };
const fastClock: FitClock = (() => {
  let t = 0;
  return { frame: () => Promise.resolve(), now: () => (t += 1_000), fonts: () => Promise.resolve() };
})();

async function floodingPane(typing = false) {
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
  const term = new FloodTerm();
  const page = new SimulatedPage();
  const run = runPane(
    document.createElement("div"),
    pane,
    w,
    false,
    {
      store,
      router,
      open: () => term,
      commands,
      clock: fastClock,
      setTimeout: (fn, ms) => setTimeout(fn, ms),
      clearTimeout: (h) => clearTimeout(h as number),
      pacing: { timing: page.timing, typing: () => typing },
    },
    () => {},
  );
  await waitFor(() => expect(store.getState().activeSessions).toHaveLength(1));
  const emit = (data: string) => bridge.emit("pty-output", { id: "pty-1", data });
  return { term, page, run, emit };
}

// Numbered 100-character lines, as a flood of a file would bring them; each piece its own.
const line = `${"x".repeat(92)}\r\n`;
const body = line.repeat(Math.ceil((256 * 1024) / line.length));
const piece = (k: number, size: number) => (`${String(k).padStart(6, "0")}:` + body).slice(0, size);

describe("a pane that floods", () => {
  it("draws a few frames a second, the last one as soon as the flood stops, and shows every character once and in order", async () => {
    const { term, page, run, emit } = await floodingPane();
    try {
      term.frames = 0;
      term.given = [];
      term.log = [];
      const sent: string[] = [];
      // Two seconds of output arriving in 64 KiB events, 4 ms apart, parsed at the same pace.
      for (let k = 0; k < 500; k++) {
        const data = piece(k, 64 * 1024);
        sent.push(data);
        emit(data);
        term.parse();
        page.advance(4);
      }
      while (term.parse()) page.advance(4);
      const during = term.frames;
      expect(during).toBeLessThanOrEqual(2_000 / PACER_SETTINGS.floodFrameMs + 2);
      expect(during).toBeGreaterThanOrEqual(2_000 / PACER_SETTINGS.floodFrameMs - 2);
      expect(term.given.join("") === sent.join("")).toBe(true);
      // The flood has stopped: its newest screen is drawn once the pane has been idle a moment,
      // and what comes after it (a prompt, an echo) is drawn at once.
      page.advance(PACER_SETTINGS.idleMs);
      expect(term.log.at(-1)).toBe("frame");
      emit("$ ");
      expect(term.log.slice(-2)).toEqual(["write", "frame"]);
    } finally {
      run.tearDown();
    }
  });

  const typed = PACER_SETTINGS.typingPieceChars;
  // An emulator that takes 40 ms for what the typing pieces hold parses 1/8 of it in 5 ms.
  const slowPiece = Math.max(PACER_SETTINGS.leastChars, (typed / 40) * PACER_SETTINGS.typingPieceMs);
  it.each([
    { typing: false, parseMs: 1, largest: PACER_SETTINGS.pieceChars, what: "no key is being typed" },
    { typing: true, parseMs: 1, largest: typed, what: "a key was typed in the window" },
    { typing: true, parseMs: 40, largest: slowPiece, what: "a key was typed and the emulator is slow" },
  ])("gives its emulator the next piece once it has parsed the last, from a task of its own, at most $largest characters where $what", async ({ typing, parseMs, largest }) => {
    const { term, page, run, emit } = await floodingPane(typing);
    // The emulator's clock runs through its parse, text by text.
    const spend = (chars: number) => void (page.now += (parseMs * chars) / typed);
    try {
      term.given = [];
      const sent: string[] = [];
      for (let k = 0; k < 40; k++) {
        // Events come faster than the emulator parses: four to each parse.
        const data = piece(k, 256 * 1024);
        sent.push(data);
        emit(data);
        if (k % 4 === 3) {
          term.parse(spend);
          page.advance(0);
        }
      }
      while (term.parse(spend)) page.advance(0);
      expect(term.givenInsideParse).toBe(0);
      // The first pieces go before the emulator has shown its pace.
      const held = term.unparsed.filter((u) => u.parses >= 2).map((u) => u.chars);
      expect(Math.max(...held)).toBeLessThanOrEqual(largest);
      // While output waits, the pieces are as large as allowed (or all that waits).
      expect(Math.max(...held)).toBeGreaterThan(Math.min(largest, OUTPUT_HIGH_WATER) / 2);
      expect(term.given.join("") === sent.join("")).toBe(true);
    } finally {
      run.tearDown();
    }
  });

  // Other work between a piece's hand-over and its parse (the next output arriving, the other
  // pane, a frame) is no part of the emulator's pace: counted in, it made the next pieces smaller,
  // that work a larger part of each, and so on down to pieces of under half their size.
  it.each([
    { waitMs: 0, what: "nothing else runs" },
    { waitMs: 3, what: "3 ms of other work come before each parse" },
    { waitMs: 6, what: "6 ms of other work come before each parse" },
  ])(
    "keeps its pieces at the emulator's pace while a key is typed where $what",
    async ({ waitMs }) => {
      const { term, page, run, emit } = await floodingPane(true);
      const parseMs = 40;
      const spend = (chars: number) => void (page.now += (parseMs * chars) / typed);
      try {
        term.given = [];
        let k = 0;
        const sizes: number[] = [];
        for (let parses = 0; parses < 60; parses++) {
          // Output comes faster than it parses, so each piece can be as large as the pace allows.
          for (let n = 0; n < 4; n++) emit(piece(k++, 64 * 1024));
          sizes.push(term.parsing.reduce((n, p) => n + p.length, 0));
          page.advance(waitMs);
          term.parse(spend);
          page.advance(0);
        }
        // After the first few, every piece is within a tenth of what parses in the allowed time.
        for (const size of sizes.slice(10)) {
          expect(size).toBeLessThanOrEqual(slowPiece * 1.1);
          expect(size).toBeGreaterThanOrEqual(slowPiece * 0.9);
        }
      } finally {
        run.tearDown();
      }
    },
  );
});

describe("the page's piece hand-over", () => {
  // A message port's messages go through the network process in this engine: 4 to 6 ms between two
  // pieces of a flood. The window's own setImmediate (shell/immediate.ts) stays in the page.
  it("runs the next piece through the window's setImmediate and opens no message port", async () => {
    const ports = vi.spyOn(globalThis, "MessageChannel");
    const immediate = vi.fn((fn: () => void) => setTimeout(fn, 0));
    const had = window.setImmediate;
    window.setImmediate = immediate as unknown as typeof window.setImmediate;
    try {
      const ran = await new Promise<boolean>((resolve) => postTask(() => resolve(true)));
      expect(ran).toBe(true);
      expect(immediate).toHaveBeenCalledTimes(1);
      expect(ports).not.toHaveBeenCalled();
    } finally {
      window.setImmediate = had;
      ports.mockRestore();
    }
  });
});
