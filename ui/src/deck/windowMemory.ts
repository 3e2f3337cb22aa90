import { useCallback, useState } from "react";

// What the deck remembers of its own layout lives in the window's session
// storage: each window keeps its own arrangement across page switches and
// reloads, and a new window starts from the defaults. Storage that refuses a
// write keeps the choice for this page only.
export const SIDEBAR_COLLAPSED_KEY = "drelvaunt-deck-sidebar-collapsed";
export const TOOLS_COLLAPSED_KEY = "drelvaunt-deck-tools-collapsed";
export const SIGN_IN_FOLDED_KEY = "drelvaunt-deck-sign-in-folded";

function readFlag(key: string, initial: boolean): boolean {
  try {
    const stored = window.sessionStorage.getItem(key);
    return stored === null ? initial : stored === "1";
  } catch {
    return initial;
  }
}

function writeFlag(key: string, value: boolean) {
  try {
    window.sessionStorage.setItem(key, value ? "1" : "0");
  } catch {
    // Kept in the page only.
  }
}

/** A yes/no choice of this window's deck layout, kept across reloads of the window: its value, a toggle and a setter. */
export function useWindowFlag(key: string, initial = false): [boolean, () => void, (value: boolean) => void] {
  const [value, setValue] = useState(() => readFlag(key, initial));
  const set = useCallback(
    (next: boolean) => {
      writeFlag(key, next);
      setValue(next);
    },
    [key],
  );
  const toggle = useCallback(() => set(!value), [set, value]);
  return [value, toggle, set];
}
