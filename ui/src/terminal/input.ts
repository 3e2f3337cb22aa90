/**
 * Keeps every keystroke typed into a pane's emulator to one copy on its way
 * to the session.
 *
 * WebKitGTK hands a character that the key event itself cannot carry (one
 * outside the Basic Multilingual Plane, such as an emoji, committed by the
 * input method for a single key press) to the page as a key press with key
 * code 229, an `insertFromComposition` input and a `compositionend`, with no
 * `compositionstart` before it. xterm.js (6.0, CompositionHelper) takes the
 * text of a 229 key press from what the key added to its hidden text area,
 * and then treats the lone `compositionend` as the end of a composition: it
 * sends the text area's tail again from the start of the last composition,
 * which never began, so "é€😀" reaches the shell as "é€😀€😀". A pending
 * "sending" state it leaves behind can also re-send the text at the next key.
 *
 * The guard listens above the text area, before the emulator, and holds back
 * only such a `compositionend`: one that no `compositionstart` opened and
 * whose text the emulator has already taken from the 229 key press. A real
 * composition (an input method with a pre-edit) starts with
 * `compositionstart` and passes untouched, and nothing here looks at the text,
 * so a character typed twice is still sent twice. (The pane's style keeps
 * white space in that text area as typed, for the same reading of its growth.)
 */
const COMPOSITION_KEY = 229;

export function guardInputMethodCommits(host: HTMLElement): () => void {
  let composing = false;
  // A 229 key press outside a composition: the emulator reads its text from the text area.
  let keyTakenFromTextArea = false;

  const onKeyDown = (event: KeyboardEvent) => {
    keyTakenFromTextArea = !composing && event.keyCode === COMPOSITION_KEY;
  };
  const onKeyUp = () => {
    keyTakenFromTextArea = false;
  };
  const onStart = () => {
    composing = true;
    keyTakenFromTextArea = false;
  };
  const onEnd = (event: Event) => {
    if (composing) {
      composing = false;
      return;
    }
    if (!keyTakenFromTextArea) return;
    keyTakenFromTextArea = false;
    event.stopImmediatePropagation();
  };

  const listeners: Array<[string, (event: never) => void]> = [
    ["keydown", onKeyDown],
    ["keyup", onKeyUp],
    ["compositionstart", onStart],
    ["compositionend", onEnd],
  ];
  for (const [type, fn] of listeners) host.addEventListener(type, fn as EventListener, true);
  return () => {
    for (const [type, fn] of listeners) host.removeEventListener(type, fn as EventListener, true);
  };
}
