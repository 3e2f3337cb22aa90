import { afterEach, beforeAll, describe, expect, it } from "vitest";
import { Terminal } from "@xterm/xterm";
import { focusTargetFrom, paneInputLabel, paneMoveOf, wirePaneKeyboard } from "./keyboard";

beforeAll(() => {
  window.matchMedia ??= (() => ({
    matches: false,
    addListener() {},
    removeListener() {},
    addEventListener() {},
    removeEventListener() {},
  })) as never;
  HTMLCanvasElement.prototype.getContext = (() => null) as never;
});

afterEach(() => {
  document.body.innerHTML = "";
});

const press = (target: Element, init: KeyboardEventInit & { keyCode?: number }) =>
  target.dispatchEvent(new KeyboardEvent("keydown", { bubbles: true, cancelable: true, composed: true, ...init }));

describe("paneMoveOf", () => {
  const cases: Array<[string, KeyboardEventInit & { keyCode?: number }, ReturnType<typeof paneMoveOf>]> = [
    ["Ctrl+Tab", { key: "Tab", ctrlKey: true }, "next"],
    ["Ctrl+Shift+Tab", { key: "Tab", ctrlKey: true, shiftKey: true }, "previous"],
    ["Ctrl+Shift+Tab as WebKitGTK names it", { key: "Unidentified", keyCode: 9, ctrlKey: true, shiftKey: true }, "previous"],
    ["Shift+Tab as WebKitGTK names it", { key: "Unidentified", keyCode: 9, shiftKey: true }, null],
    ["Tab", { key: "Tab" }, null],
    ["Shift+Tab", { key: "Tab", shiftKey: true }, null],
    ["Escape", { key: "Escape" }, null],
    ["F6", { key: "F6" }, null],
    ["Ctrl+Alt+Tab", { key: "Tab", ctrlKey: true, altKey: true }, null],
    ["Ctrl+Meta+Tab", { key: "Tab", ctrlKey: true, metaKey: true }, null],
    ["Ctrl+I", { key: "i", ctrlKey: true }, null],
  ];
  for (const [name, init, move] of cases) {
    it(`answers ${String(move)} for ${name}`, () => {
      expect(paneMoveOf(new KeyboardEvent("keydown", init))).toBe(move);
    });
  }
});

// A deck as the page lays it out: a control before the grid, two panes, the tools (one of their
// controls disabled, one in a hidden block) and the prompt.
function deck() {
  document.body.innerHTML = `
    <button id="before">Settings</button>
    <div class="pane-grid">
      <div class="xterm-pane" id="pane-1"><header>Shell</header><div class="xterm-pane__box"><textarea id="in-1"></textarea></div></div>
      <div class="xterm-pane" id="pane-2"><header>Git</header><div class="xterm-pane__box"><textarea id="in-2"></textarea></div></div>
    </div>
    <div class="tools">
      <button id="off" disabled>Run</button>
      <div hidden><button id="hidden">Hidden</button></div>
      <div tabindex="-1" id="programmatic">Log</div>
      <button id="tools">Report</button>
    </div>
    <textarea id="prompt"></textarea>`;
  const $ = (id: string) => document.getElementById(id) as HTMLElement;
  return $;
}

describe("focusTargetFrom", () => {
  const cases: Array<[string, "next" | "previous", string]> = [
    ["pane-1", "next", "in-2"],
    ["pane-2", "next", "tools"],
    ["pane-2", "previous", "in-1"],
    ["pane-1", "previous", "before"],
  ];
  for (const [from, move, to] of cases) {
    it(`takes ${move} from ${from} to ${to}`, () => {
      const $ = deck();
      expect(focusTargetFrom($(from), move)?.id).toBe(to);
    });
  }

  it("wraps around past the ends of the page, as Tab does", () => {
    const $ = deck();
    $("before").remove();
    $("prompt").remove();
    $("tools").remove();
    expect(focusTargetFrom($("pane-2"), "next")?.id).toBe("in-1");
    expect(focusTargetFrom($("pane-1"), "previous")?.id).toBe("in-2");
  });

  it("answers nothing when the pane holds the only control", () => {
    document.body.innerHTML = `<div id="alone"><textarea></textarea></div>`;
    expect(focusTargetFrom(document.getElementById("alone") as HTMLElement, "next")).toBeNull();
  });
});

describe("wirePaneKeyboard on the real emulator", () => {
  const disposeAfter: Array<() => void> = [];
  afterEach(() => disposeAfter.splice(0).forEach((fn) => fn()));

  function twoTerminals() {
    const $ = deck();
    const sent: string[][] = [];
    const unwire: Array<() => void> = [];
    const terms: Terminal[] = [];
    for (const n of [1, 2]) {
      const box = $(`pane-${n}`).querySelector(".xterm-pane__box") as HTMLElement;
      box.innerHTML = "";
      const term = new Terminal();
      term.open(box);
      const out: string[] = [];
      term.onData((d) => out.push(d));
      sent.push(out);
      unwire.push(wirePaneKeyboard($(`pane-${n}`), paneInputLabel(n === 1 ? "Shell" : "Git")));
      terms.push(term);
    }
    const input = (n: number) => $(`pane-${n}`).querySelector("textarea") as HTMLTextAreaElement;
    disposeAfter.push(...terms.map((t) => () => t.dispose()));
    return { $, sent, input, unwire: () => unwire.forEach((fn) => fn()) };
  }

  it("moves on with Ctrl+Tab to the next pane and then past the terminals, sending the session nothing", () => {
    const { $, sent, input } = twoTerminals();
    input(1).focus();
    press(input(1), { key: "Tab", keyCode: 9, ctrlKey: true });
    expect(document.activeElement).toBe(input(2));
    press(input(2), { key: "Tab", keyCode: 9, ctrlKey: true });
    expect(document.activeElement).toBe($("tools"));
    expect(sent).toEqual([[], []]);
  });

  it("moves back with Ctrl+Shift+Tab", () => {
    const { $, sent, input } = twoTerminals();
    input(2).focus();
    press(input(2), { key: "Unidentified", keyCode: 9, ctrlKey: true, shiftKey: true });
    expect(document.activeElement).toBe(input(1));
    press(input(1), { key: "Unidentified", keyCode: 9, ctrlKey: true, shiftKey: true });
    expect(document.activeElement).toBe($("before"));
    expect(sent).toEqual([[], []]);
  });

  it("leaves Tab, Shift+Tab, Escape and F6 to the terminal", () => {
    const { sent, input } = twoTerminals();
    input(1).focus();
    press(input(1), { key: "Tab", keyCode: 9 });
    press(input(1), { key: "Tab", keyCode: 9, shiftKey: true });
    press(input(1), { key: "Escape", keyCode: 27 });
    press(input(1), { key: "F6", keyCode: 117 });
    expect(document.activeElement).toBe(input(1));
    expect(sent[0]).toEqual(["\t", "\x1b[Z", "\x1b", "\x1b[17~"]);
  });

  it("names each terminal's input with the way out", () => {
    const { input } = twoTerminals();
    expect(input(1).getAttribute("aria-label")).toBe(
      "Shell terminal. Ctrl+Tab moves to the next pane, Ctrl+Shift+Tab to the previous one.",
    );
    expect(input(2).getAttribute("aria-label")).toContain("Git terminal.");
  });

  it("once undone, gives the keys back to the terminal", () => {
    const { sent, input, unwire } = twoTerminals();
    unwire();
    input(1).focus();
    press(input(1), { key: "Tab", keyCode: 9, ctrlKey: true });
    expect(document.activeElement).toBe(input(1));
    expect(sent[0]).toEqual(["\t"]);
  });
});
