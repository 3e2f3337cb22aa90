import type { AppStore } from "../../shell/store";

/** The CLI the account actions name: the user's setting, else the detected one, else none. */
export function accountCliPath(state: Pick<AppStore, "settings" | "quelmarisCliPath">): string | null {
  return state.settings.quelmarisCliPath || state.quelmarisCliPath || null;
}
