import { afterEach, beforeAll, describe, expect, it } from "vitest";
import { Terminal } from "@xterm/xterm";
import { guardInputMethodCommits } from "./input";

// The real emulator, fed the events WebKitGTK gives the page for each key (recorded from the app's
// window under an X server, typed by xdotool and by WebDriver key actions).
beforeAll(() => {
  window.matchMedia ??= (() => ({
    matches: false,
    addListener() {},
    removeListener() {},
    addEventListener() {},
    removeEventListener() {},
  })) as never;
  // jsdom draws nothing; the emulator's DOM renderer only measures with it.
  HTMLCanvasElement.prototype.getContext = (() => null) as never;
});

const settle = () => new Promise((resolve) => setTimeout(resolve, 5));

function fire(target: HTMLTextAreaElement, event: Event) {
  target.dispatchEvent(event);
}

const key = (type: string, init: KeyboardEventInit & { keyCode?: number; charCode?: number }) =>
  new KeyboardEvent(type, { bubbles: true, cancelable: true, composed: true, ...init });

const input = (type: string, data: string, inputType: string, isComposing = false) =>
  new InputEvent(type, { bubbles: true, cancelable: type === "beforeinput", composed: true, data, inputType, isComposing });

// What the text area receives from WebKit for an inserted character, whatever the key handlers did.
function insert(area: HTMLTextAreaElement, text: string, inputType: string, isComposing = false) {
  fire(area, input("beforeinput", text, inputType, isComposing));
  area.value += text;
  fire(area, input("input", text, inputType, isComposing));
}

/** One key press of `ch`, in the form WebKitGTK delivers it. */
function press(area: HTMLTextAreaElement, ch: string) {
  if (/^[a-z0-9]$/.test(ch)) {
    // A key of the layout: the emulator sends it from the key down and cancels it.
    fire(area, key("keydown", { key: ch, keyCode: ch.toUpperCase().charCodeAt(0) }));
    fire(area, key("keyup", { key: ch, keyCode: ch.toUpperCase().charCodeAt(0) }));
  } else if (ch.length === 1) {
    // A character one key event carries (Latin-1, the euro sign, CJK, a combining mark): a key
    // press with its character code, and the input method's text inserted as well.
    fire(area, key("keydown", { key: ch, keyCode: 0 }));
    fire(area, key("keypress", { key: ch, keyCode: ch.charCodeAt(0), charCode: ch.charCodeAt(0) }));
    insert(area, ch, "insertText");
    fire(area, key("keyup", { key: "Unidentified", keyCode: 0 }));
  } else {
    // A character beyond one UTF-16 unit (an emoji): the input method's commit, as a 229 key press
    // and a composition end that no composition start opened.
    fire(area, key("keydown", { key: "Unidentified", keyCode: 229 }));
    insert(area, ch, "insertFromComposition", true);
    fire(area, new CompositionEvent("compositionend", { bubbles: true, composed: true, data: ch }));
    fire(area, key("keyup", { key: "Unidentified", keyCode: 0 }));
  }
}

/** An input method composition with a pre-edit, committed by a key while composing. */
async function compose(area: HTMLTextAreaElement, text: string) {
  fire(area, key("keydown", { key: "Process", keyCode: 229 }));
  fire(area, new CompositionEvent("compositionstart", { bubbles: true, composed: true, data: "" }));
  fire(area, new CompositionEvent("compositionupdate", { bubbles: true, composed: true, data: text }));
  insert(area, text, "insertCompositionText", true);
  fire(area, key("keyup", { key: "Process", keyCode: 229 }));
  await settle();
  fire(area, key("keydown", { key: "Process", keyCode: 229 }));
  fire(area, new CompositionEvent("compositionend", { bubbles: true, composed: true, data: text }));
  fire(area, key("keyup", { key: "Enter", keyCode: 13 }));
}

let disposers: Array<() => void> = [];
afterEach(() => {
  for (const fn of disposers.splice(0)) fn();
});

function openEmulator(guarded: boolean) {
  const host = document.createElement("div");
  document.body.append(host);
  const term = new Terminal();
  term.open(host);
  const unguard = guarded ? guardInputMethodCommits(host) : () => {};
  const sent: string[] = [];
  const data = term.onData((d) => sent.push(d));
  disposers.push(() => {
    unguard();
    data.dispose();
    term.dispose();
    host.remove();
  });
  const area = host.querySelector("textarea");
  if (!area) throw new Error("the emulator has no text area");
  return { area, sent };
}

async function typeEach(area: HTMLTextAreaElement, text: string) {
  for (const ch of text) {
    press(area, ch);
    await settle();
  }
}

describe("guardInputMethodCommits", () => {
  const typed = [
    { what: "ASCII", text: "printf ok" },
    { what: "Latin-1 and the euro sign", text: "é€ü" },
    { what: "CJK", text: "日本語" },
    { what: "an emoji after other text", text: "é€😀" },
    { what: "an emoji first", text: "😀x" },
    { what: "the same emoji twice", text: "😀😀" },
    { what: "emoji beyond the first plane mixed with text", text: "a🦀b🎉c" },
    { what: "a combining mark", text: "e\u0301" },
    { what: "a letter typed twice", text: "ééaa" },
  ];

  // WebKit hands the page one key at a time and waits for each to be handled, so the emulator's
  // zero-delay reads of its text area run between two keys.
  for (const { what, text } of typed) {
    it(`sends ${what} once per key press`, async () => {
      const { area, sent } = openEmulator(true);
      await typeEach(area, text);
      expect(sent.join("")).toBe(text);
    });
  }

  it("leaves a real composition to the emulator", async () => {
    const { area, sent } = openEmulator(true);
    press(area, "a");
    await compose(area, "日本");
    await settle();
    press(area, "b");
    await settle();
    expect(sent.join("")).toBe("a日本b");
  });

  it("once removed, lets every composition end through", async () => {
    const host = document.createElement("div");
    const area = document.createElement("textarea");
    host.append(area);
    document.body.append(host);
    const seen: string[] = [];
    area.addEventListener("compositionend", () => seen.push("end"));
    const unguard = guardInputMethodCommits(host);
    unguard();
    fire(area, key("keydown", { key: "Unidentified", keyCode: 229 }));
    fire(area, new CompositionEvent("compositionend", { bubbles: true, data: "😀" }));
    expect(seen).toEqual(["end"]);
    host.remove();
  });
});
