// What the page keeps in the main window's session storage: it outlives a
// page switch, not the web view. Storage that refuses a write loses nothing
// but the memory of a draft.
export const SELECTION_KEY = "drelvaunt-assistant-selection";
export const ROUTE_KEY = "drelvaunt-assistant-route";
export const draftKey = (selection: string) => `drelvaunt-assistant-draft:${selection || "new"}`;

export function readSession(key: string): string | null {
  try {
    return window.sessionStorage.getItem(key);
  } catch {
    return null;
  }
}

export function writeSession(key: string, value: string): void {
  try {
    window.sessionStorage.setItem(key, value);
  } catch {
    // A full or disabled storage keeps the value in the page only.
  }
}

export function removeSession(key: string): void {
  try {
    window.sessionStorage.removeItem(key);
  } catch {
    // Nothing stored, nothing to remove.
  }
}
