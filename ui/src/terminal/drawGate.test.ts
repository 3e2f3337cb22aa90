import { afterEach, describe, expect, it, vi } from "vitest";
import { Terminal } from "@xterm/xterm";
import { frameRequester, gateDrawing } from "./drawGate";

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
});
