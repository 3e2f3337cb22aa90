import { ptyWriteAgent } from "../shell/commands";
import { appStore } from "../shell/store";
import type { DeckRunStoreApi } from "./deckRunStore";
import { V4_PRESET_ID } from "../lib/presets";
import { frameBrief } from "./protocol";

export const SHOW_AGENT_EVENT = "drelvaunt:show-agent";
export const PROJECT_CHANGED = "The active project changed. Review your brief before sending.";
export const SIGN_IN_FIRST = "Sign in and start the Main Agent first.";

export interface SendDeps {
  store?: DeckRunStoreApi;
  write?: (payload: { id: string; data: string }) => Promise<unknown>;
  target?: EventTarget;
}

/**
 * Hands a brief to the Main Agent of the workspace it was written for. A V4
 * workspace starts a task with it; a V3 agent reads it from its terminal.
 * Rejects with the message to show.
 */
export async function sendToMainAgent(brief: string, workspaceId: string | null | undefined, deps: SendDeps = {}) {
  // The page's store holds this folder's slices once the composition root has registered them.
  const store = deps.store ?? (appStore as unknown as DeckRunStoreApi);
  const state = store.getState();
  if (!workspaceId || workspaceId !== state.activeWorkspaceId) throw new Error(PROJECT_CHANGED);
  const workspace = state.workspaces.find((w) => w.id === workspaceId);
  if (workspace?.preset === V4_PRESET_ID) {
    state.pushPromptHistory(brief);
    state.startV4Task(brief);
    (deps.target ?? window).dispatchEvent(new CustomEvent(SHOW_AGENT_EVENT));
    return;
  }
  const ptyId = state.mainAgentPtyId;
  if (!state.auth.authenticated || !ptyId) throw new Error(SIGN_IN_FIRST);
  await (deps.write ?? ptyWriteAgent)({ id: ptyId, data: frameBrief(brief) });
}
