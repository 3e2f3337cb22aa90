import type { ClipboardEvent } from "react";

/**
 * The paste handler of a one-line key field. Such a field drops the line
 * breaks of pasted text, which would join two pasted lines into one wrong key;
 * a paste holding a break is put in by hand instead, through `clean`, in place
 * of the selection, so that the save can refuse what is left of the breaks.
 * Other pastes go their usual way.
 */
export function keyPasteHandler(setValue: (value: string) => void, clean: (text: string) => string = (text) => text) {
  return (event: ClipboardEvent<HTMLInputElement>) => {
    const text = event.clipboardData.getData("text");
    if (!/[\r\n]/.test(text)) return;
    event.preventDefault();
    const field = event.currentTarget;
    const start = field.selectionStart ?? field.value.length;
    const end = field.selectionEnd ?? start;
    setValue(field.value.slice(0, start) + clean(text) + field.value.slice(end));
  };
}
