import { afterEach, describe, expect, it, vi } from "vitest";
import { Terminal } from "@xterm/xterm";
import { frameRequester, gateDrawing, scrollBarSync, selectionTaker } from "./drawGate";

// jsdom has no media queries; the emulator only watches the pixel ratio with one.
window.matchMedia ??= ((query: string) =>
  ({ matches: false, media: query, addListener() {}, removeListener() {}, addEventListener() {}, removeEventListener() {} }) as unknown as MediaQueryList);

const opened: Terminal[] = [];
const open = () => {
  const terminal = new Terminal({ cols: 40, rows: 6 });
  const host = document.createElement("div");
  document.body.append(host);
  terminal.open(host);
  opened.push(terminal);
  return terminal;
};
afterEach(() => {
  for (const t of opened.splice(0)) t.dispose();
  document.body.replaceChildren();
});

describe("the installed emulator", () => {
  it("asks for its frames where the draw gate stands", () => {
    expect(frameRequester(open())).not.toBeNull();
  });

  it("updates its scroll bar where the draw gate stands", () => {
    expect(scrollBarSync(open())).not.toBeNull();
  });

  it("hands its selection to the renderer where the draw gate stands", () => {
    expect(selectionTaker(open())).not.toBeNull();
  });
});

describe("the draw gate on the installed emulator", () => {
  const written = (terminal: Terminal, data: string) => new Promise<void>((resolve) => terminal.write(data, resolve));

  it("keeps the frames asked for while held and asks for one, covering them all, when let go", async () => {
    const terminal = open();
    const requester = frameRequester(terminal)!;
    const asked: Array<[number | undefined, number | undefined]> = [];
    const own = vi.spyOn(requester, "refresh").mockImplementation((start, end) => void asked.push([start, end]));
    const gate = gateDrawing(terminal)!;
    gate.hold();
    await written(terminal, "one\r\n");
    await written(terminal, "two\r\nthree");
    expect(asked).toEqual([]);
    gate.release();
    expect(asked).toEqual([[0, 2]]);
    // Let go, the emulator asks for its frames itself again.
    await written(terminal, "\r\nfour");
    expect(asked).toHaveLength(2);
    gate.dispose();
    expect(requester.refresh).toBe(own);
  });

  it("keeps the scroll bar's updates while held and makes the newest one when let go", async () => {
    const terminal = open();
    const bar = scrollBarSync(terminal)!;
    const synced = vi.spyOn(bar, "_sync");
    const gate = gateDrawing(terminal)!;
    const lines = (from: number) => Array.from({ length: 12 }, (_, i) => `line ${from + i}`).join("\r\n");
    gate.hold();
    await written(terminal, lines(0));
    await written(terminal, "\r\n" + lines(12));
    expect(synced).not.toHaveBeenCalled();
    gate.release();
    expect(synced).toHaveBeenCalledTimes(1);
    // Let go, every scroll updates the bar at once again.
    await written(terminal, "\r\n" + lines(24));
    expect(synced.mock.calls.length).toBeGreaterThan(1);
    gate.dispose();
    expect(bar._sync).toBe(synced);
  });

  it("keeps the selection's redraw that every scroll asks for while held and hands on the newest when let go", async () => {
    const terminal = open();
    const taker = selectionTaker(terminal)!;
    const handed = vi.spyOn(taker, "handleSelectionChanged");
    const gate = gateDrawing(terminal)!;
    // The selection service asks in an animation frame of its own.
    const frames = async () => {
      for (let i = 0; i < 2; i++) await new Promise<void>((resolve) => requestAnimationFrame(() => resolve()));
    };
    const lines = (from: number) => Array.from({ length: 12 }, (_, i) => `line ${from + i}`).join("\r\n");
    // Not held, a scroll redraws the selection (here none) in the next frame.
    await written(terminal, lines(0));
    await frames();
    const before = handed.mock.calls.length;
    expect(before).toBeGreaterThan(0);

    // Held through scrolls with no selection before or after: the frame alone draws, and no
    // selection is handed over for a second drawing of the rows.
    gate.hold();
    await written(terminal, "\r\n" + lines(12));
    await frames();
    await written(terminal, "\r\n" + lines(24));
    await frames();
    expect(handed).toHaveBeenCalledTimes(before);
    gate.release();
    expect(handed).toHaveBeenCalledTimes(before);

    // A selection made while held is handed over once, the newest one, when let go.
    gate.hold();
    terminal.select(0, 2, 4);
    await frames();
    await written(terminal, "\r\n" + lines(36));
    await frames();
    expect(handed).toHaveBeenCalledTimes(before);
    gate.release();
    expect(handed).toHaveBeenCalledTimes(before + 1);
    const [start, end] = handed.mock.calls.at(-1)!;
    expect(start).toBeDefined();
    expect(end).toBeDefined();
    gate.release();
    expect(handed).toHaveBeenCalledTimes(before + 1);
    gate.dispose();
    expect(taker.handleSelectionChanged).toBe(handed);
  });
});
