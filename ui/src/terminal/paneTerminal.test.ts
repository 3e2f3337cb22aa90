import { afterEach, describe, expect, it, vi } from "vitest";
import type { FrontEndLibraries } from "../shell/libraries";
import { paneTerminalOptions, xtermOpener } from "./paneTerminal";

function fakeLibraries() {
  const terminal = { cols: 80, rows: 24, resize: vi.fn(), write: vi.fn(), onData: vi.fn(), attachCustomKeyEventHandler: vi.fn() };
  const view = { terminal, fit: { fit: vi.fn() }, dispose: vi.fn() };
  const createTerminal = vi.fn(() => view);
  return { libraries: { createTerminal } as unknown as Pick<FrontEndLibraries, "createTerminal">, terminal, view, createTerminal };
}

function paneBox(id: string) {
  const pane = document.createElement("div");
  pane.dataset.paneId = id;
  const box = document.createElement("div");
  pane.append(box);
  return box;
}

afterEach(() => {
  delete (window as { __qdPaneScreens?: unknown }).__qdPaneScreens;
});

describe("the pane emulator", () => {
  it("opens with the deck's font, scroll-back and colours", () => {
    const { libraries, createTerminal } = fakeLibraries();
    xtermOpener(libraries)(paneBox("p1"));
    expect(createTerminal).toHaveBeenCalledWith(expect.any(HTMLElement), paneTerminalOptions);
    expect(paneTerminalOptions).toMatchObject({
      fontFamily: '"Cascadia Code", "JetBrains Mono", Consolas, monospace',
      fontSize: 13,
      scrollback: 10_000,
      cursorBlink: true,
    });
    expect(paneTerminalOptions.theme).toMatchObject({ background: "#0d1117", selectionBackground: "#264f78", magenta: "#bc8cff" });
  });

  it("takes the copy key before the emulator does", () => {
    const { libraries, terminal } = fakeLibraries();
    xtermOpener(libraries)(paneBox("p1"));
    expect(terminal.attachCustomKeyEventHandler).toHaveBeenCalledTimes(1);
    const filter = terminal.attachCustomKeyEventHandler.mock.calls[0][0] as (e: KeyboardEvent) => boolean;
    // Nothing is selected in the fake: the key goes on; other keys always do.
    Object.assign(terminal, { hasSelection: () => false, getSelection: () => "" });
    const key = { type: "keydown", key: "C", code: "KeyC", ctrlKey: true, shiftKey: true, altKey: false, metaKey: false, preventDefault: vi.fn() };
    expect(filter(key as unknown as KeyboardEvent)).toBe(true);
    expect(filter({ ...key, shiftKey: false } as unknown as KeyboardEvent)).toBe(true);
  });

  it("lists itself by pane id only where the test build made the map, and leaves it on dispose", () => {
    const plain = fakeLibraries();
    xtermOpener(plain.libraries)(paneBox("p1"));
    expect("__qdPaneScreens" in window).toBe(false);

    const screens = new Map<string, unknown>();
    (window as { __qdPaneScreens?: unknown }).__qdPaneScreens = screens;
    const listed = fakeLibraries();
    const pane = xtermOpener(listed.libraries)(paneBox("p2"));
    expect(screens.get("p2")).toBe(listed.terminal);
    pane.dispose();
    expect(screens.has("p2")).toBe(false);
    expect(listed.view.dispose).toHaveBeenCalledTimes(1);
  });
});
