import { createPageStore } from "../app/store";
import { describe, expect, it } from "vitest";
import { act, fireEvent, render, screen, within } from "@testing-library/react";
import { EcoShell } from "./EcoShell";
import { AppStoreProvider } from "./store";
import { attentionCount, inProgressCount, projectNameFromPath } from "./navigation";
import { ACTIVITY_ERROR_EVENT } from "./runReceipts";
import { installBridge } from "../test/bridge";
import { deferred } from "../test/fixtures";
import { renderApp, settle } from "../test/renderApp";
import { AppParts } from "../test/parts";

const nav = () => within(screen.getByRole("navigation", { name: "Application" }));
const currentMain = () => document.querySelector<HTMLElement>("[data-page-focus]:not([hidden])");

describe("application shell", () => {
  it("shows only the loading line until start-up has ended", () => {
    installBridge();
    const store = createPageStore();
    const { container } = render(
      <AppParts><AppStoreProvider store={store}>
        <EcoShell />
      </AppStoreProvider></AppParts>,
    );
    expect(container.innerHTML).toBe('<div class="app-loading">Opening your Quelmaris application…</div>');
  });

  it("switches pages from the rail, marks the current item and focuses the new page, not the first one", async () => {
    await renderApp();
    expect(document.activeElement).toBe(document.body);
    expect(nav().getByRole("button", { name: "Home" }).getAttribute("aria-current")).toBe("page");
    fireEvent.click(nav().getByRole("button", { name: /Activity/ }));
    expect(nav().getByRole("button", { name: /Activity/ }).getAttribute("aria-current")).toBe("page");
    expect(nav().getByRole("button", { name: "Home" }).getAttribute("aria-current")).toBeNull();
    expect(document.querySelector(".eco-breadcrumb")!.textContent).toBe("Your ecosystem / Activity");
    expect(document.activeElement).toBe(currentMain());
    expect(currentMain()!.tagName).toBe("MAIN");
    fireEvent.click(screen.getByRole("button", { name: "Settings" }));
    expect(screen.getByRole("heading", { level: 1, name: "Settings" })).toBeTruthy();
    expect(document.activeElement).toBe(currentMain());
  });

  it("keeps the deck mounted across page switches and focuses its stage", async () => {
    await renderApp();
    const stage = () => document.querySelector<HTMLElement>(".eco-agent-stage")!;
    expect(stage().hidden).toBe(true);
    fireEvent.click(nav().getByRole("button", { name: /Projects & agents/ }));
    expect(stage().hidden).toBe(false);
    expect(document.activeElement).toBe(stage());
    const node = stage();
    fireEvent.click(nav().getByRole("button", { name: "Home" }));
    expect(stage()).toBe(node);
    expect(stage().hidden).toBe(true);
  });

  it("holds the embedded deck in the Projects & agents stage, without a second focus target", async () => {
    await renderApp();
    fireEvent.click(nav().getByRole("button", { name: /Projects & agents/ }));
    const stage = screen.getByRole("main", { name: "Projects & agents" });
    const frame = stage.firstElementChild as HTMLElement;
    expect(frame?.className).toBe("workspace-shell workspace-shell--embedded");
    expect(within(frame).getByRole("heading", { level: 1 }).textContent).toBe("alpha");
    // The stage is the page's one focus target, and stays out of the way once hidden.
    expect(stage.querySelectorAll("[data-page-focus], main")).toHaveLength(0);
    fireEvent.click(nav().getByRole("button", { name: /Activity/ }));
    expect(document.activeElement).toBe(screen.getByRole("heading", { level: 1, name: "Activity & recovery" }).closest("main"));
  });

  it("shows an activity error exactly, keeps it on show-agent and clears it on navigation", async () => {
    await renderApp();
    const text = "Could not save the execution receipt: Invalid activity receipt.";
    act(() => {
      window.dispatchEvent(new CustomEvent(ACTIVITY_ERROR_EVENT, { detail: text }));
    });
    expect(screen.getByRole("status").firstChild!.textContent).toBe(text);
    act(() => {
      window.dispatchEvent(new Event("drelvaunt:show-agent"));
    });
    expect(screen.getByRole("main", { name: "Projects & agents" }).hidden).toBe(false);
    expect(screen.getByRole("status").textContent).toContain(text);
    fireEvent.click(nav().getByRole("button", { name: "Home" }));
    expect(screen.queryByRole("status")).toBeNull();
  });

  it("dismisses the notice with its button", async () => {
    await renderApp();
    act(() => {
      window.dispatchEvent(new CustomEvent(ACTIVITY_ERROR_EVENT, { detail: "x" }));
    });
    fireEvent.click(screen.getByRole("button", { name: "Dismiss message" }));
    expect(screen.queryByRole("status")).toBeNull();
  });

  it("adds a project through the folder chooser, busy meanwhile, opens its deck and counts it on Home", async () => {
    const chooser = deferred<unknown>();
    const { bridge } = await renderApp({ workspaces: [], handlers: { "plugin:dialog|open": () => chooser.promise } });
    const metric = () => screen.getByRole("button", { name: /YOUR PROJECTS/ });
    expect(metric().textContent).toBe("YOUR PROJECTS0Local workspaces");
    expect(screen.getByRole("option", { name: "Select a project" })).toHaveProperty("disabled", true);
    const add = screen.getByRole("button", { name: "+ Project" });
    fireEvent.click(add);
    await settle();
    expect(add).toHaveProperty("disabled", true);
    chooser.resolve("/home/user/work/site");
    await settle();
    expect(add).toHaveProperty("disabled", false);
    const sent = bridge.calls("workspace_save")[0].workspace as { name: string; rootPath: string; preset: string };
    expect([sent.name, sent.rootPath, sent.preset]).toEqual(["site", "/home/user/work/site", "agentSolo"]);
    expect(bridge.calls("plugin:dialog|open")).toEqual([{ options: { directory: true, multiple: false, title: "Choose the project folder" } }]);
    // The user lands on the new workspace's deck, not on Home with no way in.
    const rail = (label: string) => within(screen.getByRole("navigation", { name: "Application" })).getByRole("button", { name: new RegExp(label) });
    expect(rail("Projects & agents").getAttribute("aria-current")).toBe("page");
    fireEvent.click(rail("Home"));
    await settle();
    expect(metric().textContent).toBe("YOUR PROJECTS1Local workspaces");
    expect((screen.getByRole("combobox", { name: "Active project" }) as HTMLSelectElement).value).toBe("saved-1");
  });

  it("a cancelled choice adds nothing and clears an earlier notice", async () => {
    const { bridge, store } = await renderApp({ handlers: { "plugin:dialog|open": () => null } });
    act(() => {
      window.dispatchEvent(new CustomEvent(ACTIVITY_ERROR_EVENT, { detail: "old" }));
    });
    fireEvent.click(screen.getByRole("button", { name: "+ Project" }));
    await settle();
    expect(bridge.calls("workspace_save")).toEqual([]);
    expect(store.getState().workspaces).toHaveLength(2);
    expect(screen.queryByRole("status")).toBeNull();
  });

  it("shows a failed save in the notice line", async () => {
    await renderApp({
      handlers: {
        "plugin:dialog|open": () => "/srv/x",
        workspace_save: () => {
          throw "Could not write workspaces.json: No space left on device (os error 28)";
        },
      },
    });
    fireEvent.click(screen.getByRole("button", { name: "+ Project" }));
    await settle();
    expect(screen.getByRole("status").firstChild!.textContent).toBe(
      "Could not write workspaces.json: No space left on device (os error 28)",
    );
  });

  it("selects another project from the top bar and remembers it", async () => {
    const { bridge, store } = await renderApp();
    fireEvent.change(screen.getByRole("combobox", { name: "Active project" }), { target: { value: "w2" } });
    await settle();
    expect(store.getState().activeWorkspaceId).toBe("w2");
    expect(bridge.calls("settings_save")[0].settings).toMatchObject({ lastWorkspaceId: "w2" });
  });

  it("shows the version or a dash, and a dot after Settings for an available update", async () => {
    const { store } = await renderApp();
    expect(screen.getByText("Version 2.2.2")).toBeTruthy();
    act(() => store.setState({ appVersion: null, updateInfo: { updateAvailable: true } }));
    expect(screen.getByText("Version —")).toBeTruthy();
    expect(screen.getByRole("button", { name: "Settings" }).querySelector(".eco-dot")).not.toBeNull();
    expect(screen.getByRole("button", { name: "Sign in" }).className).toBe("eco-account-button");
  });
});

describe("shell helpers", () => {
  it.each([
    ["/home/user/work/site", "site"],
    ["C:\\Users\\user\\proj\\", "proj"],
    ["/", "My project"],
  ])("names the project of %s %s", (path, name) => {
    expect(projectNameFromPath(path)).toBe(name);
  });

  it("counts work in progress and needing attention over the whole snapshot", () => {
    const activity = {
      media: [{ status: "processing" }, { status: "processing" }, { status: "needs_attention" }],
      runs: [{ status: "running" }, { status: "failed" }],
      assistant: { conversations: [{ status: "interrupted" }, { status: "stopping" }] },
      social: { active: { id: "p" }, history: [{ status: "needs_attention" }, { status: "published" }] },
    };
    expect(inProgressCount(activity, activity.social)).toBe(5);
    expect(attentionCount(activity, activity.social)).toBe(4);
    expect(inProgressCount(null, null)).toBe(0);
    expect(attentionCount({ runs: [{ status: "failed" }], assistant: { conversations: [{ status: "interrupted" }] } }, null)).toBe(2);
  });
});
