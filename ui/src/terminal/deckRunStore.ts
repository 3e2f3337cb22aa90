// The store as the deck's panes and the pages that brief the Main Agent see it:
// the shell's state with the slices of this folder.
import type { StoreApi } from "zustand";
import type { AppStore } from "../shell/store";
import type { MainAgentSlice } from "./mainAgentSlice";
import type { SessionsSlice } from "./sessionsSlice";
import type { V4Slice } from "./v4Slice";

export type DeckRunStore = AppStore & SessionsSlice & MainAgentSlice & V4Slice;
export type DeckRunStoreApi = StoreApi<DeckRunStore>;
