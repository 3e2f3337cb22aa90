import { describe, expect, it } from "vitest";
import { act, fireEvent, screen, within } from "@testing-library/react";
import { renderApp, settle } from "../test/renderApp";
import { profileA } from "./testing";

const mediaHandlers = {
  media_profiles: () => [profileA],
  media_jobs: () => [],
  media_requests: () => [],
};

async function openCreate(options: Parameters<typeof renderApp>[0] = {}) {
  const app = await renderApp({ ...options, handlers: { ...mediaHandlers, ...options.handlers } });
  fireEvent.click(within(screen.getByRole("navigation", { name: "Application" })).getByRole("button", { name: /Create/ }));
  await settle();
  return app;
}

describe("Create page", () => {
  it("with a project: heading, the project panel and the tools; the agent button leads to the deck", async () => {
    const { store } = await openCreate();
    const page = screen.getByRole("main");
    expect(page.className).toBe("eco-page create-page");
    expect(page.getAttribute("tabindex")).toBe("-1");
    expect(page.hasAttribute("data-page-focus")).toBe(true);
    expect(within(page).getByText("FROM BRIEF TO ASSET")).toBeTruthy();
    expect(within(page).getByRole("heading", { level: 1 }).textContent).toBe("Create");
    expect(within(page).getByText("/home/u/alpha")).toBeTruthy();
    expect(within(page).getByRole("region", { name: "Your media providers" })).toBeTruthy();
    expect(within(page).getByRole("heading", { name: "Zizozuze D2 planning" })).toBeTruthy();
    expect(within(page).queryByRole("button", { name: "Open main agent" })).toBeNull();
    act(() => store.setState({ mainAgentPtyId: "pty-1" }));
    fireEvent.click(within(page).getByRole("button", { name: "Open main agent" }));
    await settle();
    expect(screen.getByRole("main", { name: "Projects & agents" }).hidden).toBe(false);
  });

  it("without a project: the empty state chooses a folder", async () => {
    const { bridge } = await openCreate({ workspaces: [], handlers: { "plugin:dialog|open": () => null } });
    expect(screen.getByRole("heading", { name: "Choose a project for your media" })).toBeTruthy();
    expect(screen.getByText("Assets, requests and receipts are saved together in your local project.")).toBeTruthy();
    fireEvent.click(screen.getByRole("button", { name: "Choose project folder" }));
    await settle();
    expect(bridge.calls("plugin:dialog|open")).toHaveLength(1);
  });

  it("Manage provider connections opens Settings at the provider keys, with the connections block", async () => {
    await openCreate();
    fireEvent.click(screen.getByRole("button", { name: "Manage provider connections" }));
    await settle();
    const block = screen.getByRole("region", { name: "Media provider connections" });
    expect(block.hidden).toBe(false);
    expect(within(block).getByText("Studio · openrouter")).toBeTruthy();
  });
});
