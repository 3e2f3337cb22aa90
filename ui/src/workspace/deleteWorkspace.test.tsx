import { describe, expect, it } from "vitest";
import { fireEvent, screen } from "@testing-library/react";
import { confirmDeleteWorkspace } from "./deleteWorkspace";
import { useAppStoreApi } from "../shell/store";
import { useShell } from "../shell/ShellContext";
import { renderApp, settle } from "../test/renderApp";
import type { CommandHandler } from "../test/bridge";
import { appContributions } from "../app/contributions";

// The deck's workspace list is where a delete starts; a stand-in deck with one
// delete button runs the same path through the shell.
function DeleteButton() {
  const store = useAppStoreApi();
  const shell = useShell();
  return (
    <button type="button" onClick={() => void shell.runBusy(() => confirmDeleteWorkspace(store, { id: "w1", name: "alpha" }))}>
      Delete workspace alpha
    </button>
  );
}
const contributions = { ...appContributions, pages: { ...appContributions.pages, agents: DeleteButton } };

async function deleteAlpha(answer: unknown, handlers: Record<string, CommandHandler> = {}) {
  const app = await renderApp({ contributions, handlers: { "plugin:dialog|message": () => answer, ...handlers } });
  const before = app.store.getState().workspaces;
  fireEvent.click(screen.getByRole("button", { name: /Projects & agents/ }));
  fireEvent.click(screen.getByRole("button", { name: "Delete workspace alpha" }));
  await settle();
  return { ...app, before };
}

describe("deleting a workspace after a confirmation", () => {
  it.each([
    ["refused", false],
    ["left without an answer", null],
  ])("%s: no delete is sent and the list stays as it was", async (_case, answer) => {
    const { bridge, store, before } = await deleteAlpha(answer);
    expect(bridge.calls("plugin:dialog|message")).toEqual([
      expect.objectContaining({
        message: "Delete workspace “alpha” from Drelvaunt?\n\nProject files will not be deleted.",
        buttons: "OkCancel",
      }),
    ]);
    expect(bridge.calls("workspace_delete")).toEqual([]);
    expect(bridge.calls("settings_save")).toEqual([]);
    expect(store.getState().workspaces).toBe(before);
    expect(store.getState().activeWorkspaceId).toBe("w1");
  });

  it("accepted: one delete, the list and the active project follow it", async () => {
    const { bridge, store } = await deleteAlpha(true);
    expect(bridge.calls("workspace_delete")).toEqual([{ id: "w1" }]);
    expect(store.getState().workspaces.map((w) => w.id)).toEqual(["w2"]);
    expect(store.getState().activeWorkspaceId).toBe("w2");
    expect(bridge.calls("settings_save").at(-1)!.settings).toMatchObject({ lastWorkspaceId: "w2" });
    expect(screen.queryByRole("status")).toBeNull();
  });

  it("a failed delete shows the command's message in the notice line and keeps the list", async () => {
    const { bridge, store, before } = await deleteAlpha(true, {
      workspace_delete: (a) => {
        throw `Workspace not found: ${String(a.id)}`;
      },
    });
    expect(bridge.calls("workspace_delete")).toHaveLength(1);
    expect(screen.getByRole("status").firstChild!.textContent).toBe("Workspace not found: w1");
    expect(store.getState().workspaces).toBe(before);
  });
});
