import { afterEach, describe, expect, it, onTestFinished } from "vitest";
import { collectGarbage, installDrawingStubs } from "../test/drawing";
import { createTerminal } from "./createTerminal";

const tick = (ms = 0) => new Promise<void>((r) => setTimeout(r, ms));

describe("createTerminal", () => {
  afterEach(() => document.body.replaceChildren());

  it("lets an ended emulator go, its WebGL renderer and cursor blink included", async () => {
    onTestFinished(installDrawingStubs());
    const collected = new Set<number>();
    const registry = new FinalizationRegistry<number>((n) => collected.add(n));
    const open = async (life: number) => {
      const host = document.createElement("div");
      document.body.append(host);
      const view = createTerminal(host, { cursorBlink: true });
      registry.register(view.terminal, life);
      const renderer = (view.terminal as unknown as { _core: { _renderService: { _renderer: { value?: object } } } })._core._renderService._renderer.value;
      await new Promise<void>((resolve) => view.terminal.write("line\r\n".repeat(50), resolve));
      view.terminal.focus();
      await tick(20);
      view.dispose();
      host.remove();
      return renderer && "_gl" in renderer ? "webgl" : "other";
    };
    const kinds: string[] = [];
    for (let life = 1; life <= 3; life++) kinds.push(await open(life));
    expect(kinds).toEqual(["webgl", "webgl", "webgl"]);
    for (let i = 0; i < 20 && collected.size < 3; i++) {
      collectGarbage();
      await tick(20);
    }
    expect([...collected].sort()).toEqual([1, 2, 3]);
  });
});
