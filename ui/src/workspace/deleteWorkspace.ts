import { confirmAction } from "../shell/api";
import type { AppStoreApi } from "../shell/store";
import type { WorkspaceDefinition } from "../types/records";
import { shownName } from "../lib/text";

/** The question asked before a workspace leaves the list; its files stay on disk. */
export function deleteWorkspaceQuestion(name: string): string {
  return `Delete workspace “${shownName(name)}” from Drelvaunt?\n\nProject files will not be deleted.`;
}

/**
 * Deletes a workspace from the list only after the user said yes in the native
 * message dialog. Resolves to whether it was deleted; a failed delete rejects
 * with the command's own message and leaves the list as it was, for the caller
 * to show.
 */
export async function confirmDeleteWorkspace(
  store: AppStoreApi,
  workspace: Pick<WorkspaceDefinition, "id" | "name">,
  ask: (message: string) => Promise<boolean> = confirmAction,
): Promise<boolean> {
  if (!(await ask(deleteWorkspaceQuestion(workspace.name)))) return false;
  await store.getState().deleteWorkspace(workspace.id);
  return true;
}
