import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { act, fireEvent, screen, within } from "@testing-library/react";
import { renderApp, settle } from "../test/renderApp";
import { storedSettings } from "../test/fixtures";
import type { AppSettings } from "../types/records";
import { readFileSync } from "node:fs";
import { resolve } from "node:path";

// jsdom lays nothing out; give every element outside a hidden subtree a box,
// as the real window does, so the focus trap sees what a user could reach.
beforeEach(() => {
  vi.spyOn(Element.prototype, "getClientRects").mockImplementation(function (this: Element) {
    const rect = { x: 0, y: 0, width: 10, height: 10, top: 0, left: 0, right: 10, bottom: 10, toJSON: () => ({}) };
    return (this.closest("[hidden]") ? [] : [rect]) as unknown as DOMRectList;
  });
});
afterEach(() => vi.restoreAllMocks());

const dialog = () => document.querySelector<HTMLDialogElement>("dialog.settings-dialog")!;
const visibleHeadings = () =>
  [...dialog().querySelectorAll(".settings-section:not([hidden]) h3")].map((h) => h.textContent);

async function openSettingsPage(options: Parameters<typeof renderApp>[0] = {}) {
  const app = await renderApp(options);
  fireEvent.click(screen.getByRole("button", { name: "Settings" }));
  return app;
}

describe("Settings dialog", () => {
  it("opens at a section from the Settings page, shows only its blocks and checks the account", async () => {
    const { bridge } = await openSettingsPage();
    expect(dialog().open).toBe(false);
    expect(dialog().childElementCount).toBe(0);
    fireEvent.click(screen.getByRole("button", { name: /Manage provider keys/ }));
    await settle();
    expect(dialog().open).toBe(true);
    expect(visibleHeadings()).toEqual(["Text model provider (BYOK)", "Media providers — your accounts and keys"]);
    expect(bridge.calls("quelmaris_auth_status")).toHaveLength(1);
    const sections = within(screen.getByRole("navigation", { name: "Settings sections" }));
    expect(sections.getByRole("button", { name: "Provider keys" }).getAttribute("aria-current")).toBe("page");
    fireEvent.click(sections.getByRole("button", { name: "Advanced" }));
    expect(visibleHeadings()).toEqual([
      "Service connectivity",
      "Service configuration",
      "Diagnostics & support",
      "V4 runtime on this computer",
    ]);
    // A section button switches without another account check.
    await settle();
    expect(bridge.calls("quelmaris_auth_status")).toHaveLength(1);
  });

  it("scrolls the body back to the top when the section changes", async () => {
    await openSettingsPage();
    fireEvent.click(screen.getByRole("button", { name: /Configure agents/ }));
    const body = dialog().querySelector<HTMLElement>(".modal__body")!;
    body.scrollTop = 300;
    fireEvent.click(screen.getByRole("button", { name: "Updates" }));
    expect(body.scrollTop).toBe(0);
  });

  it("closes by its button and by Escape", async () => {
    const { store } = await openSettingsPage();
    fireEvent.click(screen.getByRole("button", { name: /Configure agents/ }));
    fireEvent.click(screen.getByRole("button", { name: "Close settings" }));
    expect(store.getState().settingsOpen).toBe(false);
    expect(dialog().open).toBe(false);
    fireEvent.click(screen.getByRole("button", { name: /Configure agents/ }));
    fireEvent(dialog(), new Event("cancel"));
    expect(store.getState().settingsOpen).toBe(false);
  });

  it("wraps Tab at both ends and never reaches controls of hidden sections", async () => {
    await openSettingsPage();
    fireEvent.click(screen.getByRole("button", { name: /Configure agents/ }));
    const close = screen.getByRole("button", { name: "Close settings" });
    const lastControl = screen.getByRole("checkbox", { name: "Auto-approve tools" });
    lastControl.focus();
    const tab = fireEvent.keyDown(lastControl, { key: "Tab" });
    expect(tab).toBe(false);
    expect(document.activeElement).toBe(close);
    const back = fireEvent.keyDown(close, { key: "Tab", shiftKey: true });
    expect(back).toBe(false);
    expect(document.activeElement).toBe(lastControl);
    // Anywhere else the browser's own order applies.
    close.focus();
    expect(fireEvent.keyDown(close, { key: "Tab" })).toBe(true);
    fireEvent.click(screen.getByRole("button", { name: "Advanced" }));
    const python = screen.getByRole("textbox", { name: "Python executable" });
    python.focus();
    fireEvent.keyDown(python, { key: "Tab" });
    expect(document.activeElement).toBe(close);
  });

  it("saves each preference at once as the whole record; unset flags show as checked", async () => {
    const settings = storedSettings({ showReportPanel: false });
    delete settings.orvikAutoRoute;
    const { bridge, store } = await openSettingsPage({ settings });
    fireEvent.click(screen.getByRole("button", { name: /Configure agents/ }));
    const orvik = screen.getByRole("checkbox", { name: "ORVIK auto-route (Main Agent comfort prompt)" });
    expect((orvik as HTMLInputElement).checked).toBe(true);
    expect(visibleHeadings()).toEqual(["Agent workspace preferences", "Active workspace — alpha"]);
    fireEvent.click(screen.getByRole("checkbox", { name: "Show tools panel (Report · Creative · Sky-Rel · Templates)" }));
    fireEvent.change(screen.getByRole("combobox", { name: "Default tools tab" }), { target: { value: "health" } });
    await settle();
    const saves = bridge.calls("settings_save").map((a) => a.settings as AppSettings);
    expect(saves).toHaveLength(2);
    expect(saves[1]).toMatchObject({ showReportPanel: true, toolsTab: "health", skyrelUrl: settings.skyrelUrl });
    expect(store.getState().toolsTab).toBe("health");
    const options = [...screen.getByRole("combobox", { name: "Default tools tab" }).querySelectorAll("option")];
    expect(options.map((o) => o.textContent)).toEqual([
      "Social automation",
      "Report",
      "Fenmoor",
      "Health",
      "Zizozuze D2",
      "Sky-Rel",
      "Templates",
      "ORVIK",
    ]);
  });

  it("shows an unknown stored tools tab as the Report tab the store uses, and keeps it stored until a pick", async () => {
    const { bridge, store } = await openSettingsPage({ settings: storedSettings({ toolsTab: "campaign-studio" }) });
    fireEvent.click(screen.getByRole("button", { name: /Configure agents/ }));
    const select = screen.getByRole("combobox", { name: "Default tools tab" }) as HTMLSelectElement;
    expect(store.getState().toolsTab).toBe("report");
    expect([select.value, select.selectedOptions[0]?.textContent]).toEqual(["report", "Report"]);
    expect(store.getState().settings.toolsTab).toBe("campaign-studio");
    await settle();
    expect(bridge.calls("settings_save")).toEqual([]);
  });

  // One section per row: jsdom matches every rule of the whole style sheet per element, which
  // takes a second or more for a section of several blocks.
  it.each([
    ["Agent account", ["none"]],
    ["Provider keys", ["none", "solid"]],
    ["Agent preferences", ["none", "solid"]],
    ["Updates", ["none", "solid"]],
    ["Advanced", ["none", "solid", "solid", "solid"]],
  ])("draws one line between visible blocks and none above the first one of the %s section", async (label, expected) => {
    await openSettingsPage();
    fireEvent.click(screen.getByRole("button", { name: /Configure agents/ }));
    fireEvent.click(screen.getByRole("button", { name: label }));
    const style = document.createElement("style");
    // Vitest leaves style sheets out of the page; the rule under test is the real one. It goes in
    // only once the section is open: with the whole sheet in the page, every role query works out
    // the styles of every element it looks at, which took this test over 5 s.
    style.textContent = readFileSync(resolve(__dirname, "./settings.css"), "utf8");
    document.head.append(style);
    try {
      const lines = [...dialog().querySelectorAll<HTMLElement>(".settings-section:not([hidden])")].map(
        (s) => getComputedStyle(s).borderTopStyle || "none",
      );
      expect(lines).toEqual(expected);
    } finally {
      style.remove();
    }
  });

  it("shows only the preferences in the agents section without an active workspace", async () => {
    await openSettingsPage({ workspaces: [] });
    fireEvent.click(screen.getByRole("button", { name: /Configure agents/ }));
    expect(visibleHeadings()).toEqual(["Agent workspace preferences"]);
  });

  it("exports a support file and keeps the last message across closing and reopening", async () => {
    const { bridge } = await openSettingsPage({
      handlers: {
        export_diagnostics: () => {
          throw "Could not write diagnostics: Read-only file system (os error 30)";
        },
      },
    });
    fireEvent.click(screen.getByRole("button", { name: /Configure agents/ }));
    fireEvent.click(screen.getByRole("button", { name: "Advanced" }));
    fireEvent.click(screen.getByRole("button", { name: "Export support file" }));
    expect(screen.getByRole("button", { name: "Exporting…" })).toHaveProperty("disabled", true);
    await settle();
    expect(dialog().querySelector(".settings-log")!.textContent).toBe(
      "Could not write diagnostics: Read-only file system (os error 30)",
    );
    bridge.handlers.export_diagnostics = () => "/home/u/Downloads/support.json";
    fireEvent.click(screen.getByRole("button", { name: "Export support file" }));
    await settle();
    fireEvent.click(screen.getByRole("button", { name: "Close settings" }));
    fireEvent.click(screen.getByRole("button", { name: /Configure agents/ }));
    fireEvent.click(screen.getByRole("button", { name: "Advanced" }));
    expect(dialog().querySelector(".settings-log")!.textContent).toBe(
      "Support file created: /home/u/Downloads/support.json",
    );
  });

  it("the Updates card names an available version, else the installed one or a dash", async () => {
    const { store } = await openSettingsPage();
    const card = () => screen.getByRole("heading", { name: "Updates" }).parentElement!.querySelector("p")!.textContent;
    expect(card()).toBe("Installed Drelvaunt 2.2.2. Check for app and agent runtime updates.");
    act(() => store.setState({ appVersion: null }));
    expect(card()).toBe("Installed Drelvaunt —. Check for app and agent runtime updates.");
    act(() => store.setState({ updateInfo: { updateAvailable: true, latestVersion: "2.3.0" } }));
    expect(card()).toBe("Drelvaunt 2.3.0 is available.");
  });
});
