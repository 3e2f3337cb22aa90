import { describe, expect, it, vi } from "vitest";
import { copyKeyFilter, copySelection, isCopyKey, pastePrimaryOnMiddleClick, type ClipboardWriter } from "./clipboard";

const key = (over: Partial<KeyboardEvent> = {}) =>
  ({ type: "keydown", key: "C", code: "KeyC", ctrlKey: true, shiftKey: true, altKey: false, metaKey: false, preventDefault: vi.fn(), ...over }) as unknown as KeyboardEvent;

/** A web view whose copy command raises a copy event (or is refused), and whose clipboard keeps what it got. */
function webView({ commandRuns = true, asyncClipboard = true } = {}) {
  const listeners = new Set<(e: ClipboardEvent) => void>();
  const board = { text: null as string | null, viaEvent: false };
  const clipboard: ClipboardWriter = {
    execCopy() {
      if (!commandRuns) return false;
      const data = new Map<string, string>();
      const event = {
        clipboardData: { setData: (type: string, v: string) => data.set(type, v) },
        preventDefault() {},
        stopImmediatePropagation() {},
      } as unknown as ClipboardEvent;
      for (const l of listeners) l(event);
      if (data.has("text/plain")) {
        board.text = data.get("text/plain")!;
        board.viaEvent = true;
      }
      return true;
    },
    writeText: asyncClipboard ? async (t) => void (board.text = t) : undefined,
    addCopyListener(l) {
      listeners.add(l);
      return () => listeners.delete(l);
    },
  };
  return { clipboard, board, listeners };
}

const selection = (text: string) => ({ hasSelection: () => text !== "", getSelection: () => text });

describe("the copy key", () => {
  it.each([
    ["Ctrl+Shift+C", {}, true],
    ["with the key named in lower case", { key: "c" }, true],
    ["by its code alone (another layout)", { key: "Ç" }, true],
    ["Ctrl+C (the program's interrupt)", { shiftKey: false, key: "c" }, false],
    ["Ctrl+Alt+Shift+C", { altKey: true }, false],
    ["Ctrl+Shift+V", { key: "V", code: "KeyV" }, false],
    ["its key release", { type: "keyup" }, false],
  ] as const)("%s: %s", (_what, over, copies) => {
    expect(isCopyKey(key(over))).toBe(copies);
  });
});

describe("copying the selection", () => {
  it("hands the selection to the copy event of the web view's command and stops the key", async () => {
    const { clipboard, board, listeners } = webView();
    const event = key();
    expect(copyKeyFilter(selection("ls -la\n/home"), clipboard)(event)).toBe(false);
    expect(board).toEqual({ text: "ls -la\n/home", viaEvent: true });
    expect(event.preventDefault).toHaveBeenCalled();
    expect(listeners.size).toBe(0);
  });

  it("falls back to the asynchronous clipboard where the command is refused", async () => {
    const { clipboard, board } = webView({ commandRuns: false });
    expect(copySelection(selection("x"), clipboard)).toBe(true);
    await Promise.resolve();
    expect(board).toEqual({ text: "x", viaEvent: false });
  });

  it("without a selection the key goes on to the emulator and nothing is copied", () => {
    const { clipboard, board } = webView();
    const event = key();
    expect(copyKeyFilter(selection(""), clipboard)(event)).toBe(true);
    expect(board.text).toBeNull();
    expect(event.preventDefault).not.toHaveBeenCalled();
  });

  it("every other key passes untouched", () => {
    const { clipboard, board } = webView();
    expect(copyKeyFilter(selection("x"), clipboard)(key({ shiftKey: false, key: "c" }))).toBe(true);
    expect(board.text).toBeNull();
  });
});

describe("the middle button", () => {
  // The web view's middle-button paste: a paste event carrying the clipboard, then the primary
  // selection's text inserted into the text area.
  function middlePaste(host: HTMLElement, area: HTMLTextAreaElement, primary: string, button = 1) {
    host.dispatchEvent(new MouseEvent("mousedown", { button, bubbles: true }));
    const paste = new Event("paste", { bubbles: true, cancelable: true });
    area.dispatchEvent(paste);
    const at = area.selectionStart;
    area.value = area.value.slice(0, at) + primary + area.value.slice(area.selectionEnd);
    area.setSelectionRange(at + primary.length, at + primary.length);
    area.dispatchEvent(new InputEvent("input", { bubbles: true, inputType: "insertFromPaste", data: null }));
  }

  it("pastes the primary selection's text, and the emulator never sees the clipboard's paste", () => {
    const host = document.createElement("div");
    const area = document.createElement("textarea");
    host.append(area);
    document.body.append(host);
    const emulatorSaw: string[] = [];
    area.addEventListener("paste", () => emulatorSaw.push("paste"));
    area.addEventListener("input", () => emulatorSaw.push("input"));
    const pasted: string[] = [];
    const undo = pastePrimaryOnMiddleClick(host, (t) => pasted.push(t));
    try {
      // The emulator keeps its own selection in the text area, selected; the paste replaces it.
      area.value = "old selection";
      area.setSelectionRange(0, area.value.length);
      middlePaste(host, area, "from the primary selection");
      expect(pasted).toEqual(["from the primary selection"]);
      expect(emulatorSaw).toEqual([]);
      expect(area.value).toBe("");

      // A paste by key (no middle button before it) goes to the emulator as before.
      area.dispatchEvent(new Event("paste", { bubbles: true }));
      expect(emulatorSaw).toEqual(["paste"]);
      expect(pasted).toHaveLength(1);
    } finally {
      undo();
      host.remove();
    }
  });
});
