import { describe, expect, it, vi } from "vitest";
import { act, fireEvent, screen, within } from "@testing-library/react";
import { CreatePage } from "./CreatePage";
import { SettingsDialog } from "../settings/SettingsDialog";
import { flush, workspace } from "../test/fixtures";
import { renderWithStore, type MediaSetup } from "./testing";

// Each case renders the page afresh; on a loaded machine the first one, which also loads the
// modules, can take longer than the default 5 s, and a case cut off mid-way goes on typing
// into the next one's page.
vi.setConfig({ testTimeout: 30_000 });

const settle = () =>
  act(async () => {
    await flush();
    await flush();
  });

async function renderCreate(setup: MediaSetup & { project?: boolean } = {}) {
  const navigate = vi.fn();
  const addProject = vi.fn(async () => undefined);
  const active = setup.project === false ? null : workspace("w1", "alpha");
  const view = renderWithStore(
    <>
      <CreatePage navigate={navigate} addProject={addProject} activeWorkspace={active} />
      <SettingsDialog />
    </>,
    { ...setup, active: active ? "w1" : null },
  );
  await settle();
  return { ...view, navigate, addProject };
}

describe("Create page", () => {
  it.each([
    ["running", "pty-1", "Open main agent"],
    ["not running", null, "Start main agent"],
  ])("with a project and its agent %s: heading, project panel, tools and the way to the agent", async (_what, pty, label) => {
    const { navigate } = await renderCreate({ mainAgentPtyId: pty });
    const page = screen.getByRole("main");
    expect(page.className).toBe("eco-page create-page");
    expect([page.getAttribute("tabindex"), page.hasAttribute("data-page-focus")]).toEqual(["-1", true]);
    expect(within(page).getByText("FROM BRIEF TO ASSET")).toBeTruthy();
    expect(within(page).getByRole("heading", { level: 1 }).textContent).toBe("Create");
    expect(within(page).getByText("Plan your production, choose where it runs and review the finished work.")).toBeTruthy();
    expect(within(page).getByRole("heading", { name: "alpha" })).toBeTruthy();
    expect(within(page).getByText("/home/u/alpha")).toBeTruthy();
    expect(within(page).getByRole("region", { name: "Your media providers" })).toBeTruthy();
    expect(within(page).getByRole("heading", { name: "Zizozuze D2 planning" })).toBeTruthy();
    fireEvent.click(within(page).getByRole("button", { name: label }));
    expect(navigate).toHaveBeenCalledWith("agents");
  });

  it("without a project: the empty state chooses a folder", async () => {
    const { addProject } = await renderCreate({ project: false });
    expect(screen.getByRole("heading", { name: "Choose a project for your media" })).toBeTruthy();
    expect(screen.getByText("Assets, requests and receipts are saved together in your local project.")).toBeTruthy();
    expect(screen.queryByRole("region", { name: "Your media providers" })).toBeNull();
    fireEvent.click(screen.getByRole("button", { name: "Choose project folder" }));
    expect(addProject).toHaveBeenCalledTimes(1);
  });

  it("Manage provider connections opens Settings at the provider keys, with the connections block", async () => {
    const { store } = await renderCreate();
    fireEvent.click(screen.getByRole("button", { name: "Manage provider connections" }));
    await settle();
    expect([store.getState().settingsOpen, store.getState().settingsSection]).toEqual([true, "providers"]);
    const block = screen.getByRole("region", { name: "Media provider connections" });
    expect(block.hidden).toBe(false);
    expect(within(block).getByText("Studio · openrouter")).toBeTruthy();
  });
});
