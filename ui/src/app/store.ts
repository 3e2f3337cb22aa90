// The page's store composed from the shell's part and the features' slices,
// registered here as the pages are in contributions.tsx.
import { appStore, createAppStore, registerStoreSlices, type StoreDeps } from "../shell/store";
import { sessionsSlice } from "../terminal/sessionsSlice";
import { mainAgentSlice } from "../terminal/mainAgentSlice";
import { v4Slice } from "../terminal/v4Slice";
import type { DeckRunStore, DeckRunStoreApi } from "../terminal/deckRunStore";

export const appStoreSlices = [sessionsSlice, mainAgentSlice, v4Slice] as const;

/** Everything the page's store holds once the slices are in. */
export type PageStore = DeckRunStore;

registerStoreSlices(appStore, appStoreSlices);

/** A store like the page's, over other commands (a test's). */
export function createPageStore(deps: Omit<StoreDeps, "slices"> = {}): DeckRunStoreApi {
  return createAppStore({ ...deps, slices: appStoreSlices }) as unknown as DeckRunStoreApi;
}
