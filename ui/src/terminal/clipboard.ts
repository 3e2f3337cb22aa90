/**
 * Copying out of a terminal pane.
 *
 * Ctrl+C belongs to the program in the terminal, so the copy key of a terminal is
 * Ctrl+Shift+C. The emulator sends nothing for it, and the web view's own copy has nothing
 * to copy: the emulator's selection is drawn by the emulator, not selected in the page. So the
 * pane copies it itself, the way the page already pastes: through the clipboard event of an
 * editing command run for the key press, whose data the pane fills with the selection. Where
 * the web view refuses that command, the asynchronous clipboard takes the text.
 *
 * Pasting needs nothing here: Ctrl+Shift+V and Shift+Insert are the web view's paste keys,
 * whose paste event the emulator reads, and the middle button pastes the primary selection,
 * which the emulator keeps equal to its own selection on Linux.
 */

export interface SelectionSource {
  hasSelection(): boolean;
  getSelection(): string;
}

export interface ClipboardWriter {
  /** Runs the web view's copy command; answers whether it ran. */
  execCopy(): boolean;
  /** The asynchronous clipboard, where the page has one. */
  writeText?: (text: string) => Promise<void>;
  addCopyListener(listener: (event: ClipboardEvent) => void): () => void;
}

export function isCopyKey(event: Pick<KeyboardEvent, "type" | "key" | "code" | "ctrlKey" | "shiftKey" | "altKey" | "metaKey">): boolean {
  if (event.type !== "keydown" || !event.ctrlKey || !event.shiftKey || event.altKey || event.metaKey) return false;
  return event.code === "KeyC" || event.key === "C" || event.key === "c";
}

/** Copies the terminal's selection to the clipboard; answers whether any text was handed over. */
export function copySelection(source: SelectionSource, clipboard: ClipboardWriter): boolean {
  if (!source.hasSelection()) return false;
  const text = source.getSelection();
  if (!text) return false;
  let filled = false;
  const undo = clipboard.addCopyListener((event) => {
    if (!event.clipboardData) return;
    event.clipboardData.setData("text/plain", text);
    event.preventDefault();
    event.stopImmediatePropagation();
    filled = true;
  });
  try {
    clipboard.execCopy();
  } catch {
    // A web view without the command falls through to the asynchronous clipboard.
  } finally {
    undo();
  }
  if (filled) return true;
  if (!clipboard.writeText) return false;
  clipboard.writeText(text).catch(() => {});
  return true;
}

export const pageClipboard: ClipboardWriter = {
  execCopy: () => document.execCommand("copy"),
  writeText:
    typeof navigator !== "undefined" && navigator.clipboard ? (text) => navigator.clipboard.writeText(text) : undefined,
  addCopyListener(listener) {
    document.addEventListener("copy", listener, true);
    return () => document.removeEventListener("copy", listener, true);
  },
};

/**
 * The emulator's key filter for the copy key: Ctrl+Shift+C copies the selection and goes no
 * further (the emulator would otherwise leave it to the web view, which copies nothing); with
 * no selection it goes on as before. Every other key passes.
 */
export function copyKeyFilter(source: SelectionSource, clipboard: ClipboardWriter = pageClipboard) {
  return (event: KeyboardEvent): boolean => {
    if (!isCopyKey(event)) return true;
    if (!copySelection(source, clipboard)) return true;
    event.preventDefault();
    return false;
  };
}

/**
 * The middle button pastes the primary selection. WebKitGTK (2.50) runs that paste with a
 * clipboard event whose data is the clipboard's, not the primary selection's, and then inserts
 * the primary selection's text into the emulator's text area, which the emulator ignores: the
 * pane got the clipboard. So the clipboard event of a middle-button paste is kept from the
 * emulator, and the text the web view inserts is what the pane pastes.
 */
export function pastePrimaryOnMiddleClick(host: HTMLElement, paste: (text: string) => void): () => void {
  let middleAt = -Infinity;
  let before: { area: HTMLTextAreaElement; start: number } | null = null;

  const onMouseDown = (event: MouseEvent) => {
    if (event.button === 1) middleAt = event.timeStamp;
  };
  const onPaste = (event: Event) => {
    if (event.timeStamp - middleAt > 2_000) return;
    middleAt = -Infinity;
    const area = event.target instanceof HTMLTextAreaElement ? event.target : null;
    if (!area) return;
    event.stopImmediatePropagation();
    before = { area, start: Math.min(area.selectionStart ?? 0, area.selectionEnd ?? 0) };
  };
  const onInput = (event: Event) => {
    if (!before || event.target !== before.area) return;
    const { area, start } = before;
    before = null;
    const data = (event as InputEvent).data;
    const text = typeof data === "string" && data !== "" ? data : area.value.slice(start, area.selectionEnd ?? area.value.length);
    event.stopImmediatePropagation();
    area.value = "";
    if (text) paste(text);
  };

  const listeners: Array<[string, (event: never) => void]> = [
    ["mousedown", onMouseDown],
    ["paste", onPaste],
    ["input", onInput],
  ];
  for (const [type, fn] of listeners) host.addEventListener(type, fn as EventListener, true);
  return () => {
    for (const [type, fn] of listeners) host.removeEventListener(type, fn as EventListener, true);
  };
}
