import type { AppStore } from "../../shell/store";

/** Identifies the active project by id and folder: a change of either is a different project. */
export function activeProjectKey(state: Pick<AppStore, "workspaces" | "activeWorkspaceId">): string {
  const ws = state.activeWorkspaceId ? state.workspaces.find((w) => w.id === state.activeWorkspaceId) : undefined;
  return ws ? JSON.stringify([ws.id, ws.rootPath]) : "";
}
