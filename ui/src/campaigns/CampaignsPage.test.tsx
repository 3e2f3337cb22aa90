import { cleanup, fireEvent, render, screen, within } from "@testing-library/react";
import { afterEach, describe, expect, it, vi } from "vitest";
import type { SocialStatus } from "../types/records";

const commands = vi.hoisted(() => ({ openSocialConsole: vi.fn(), ecosystemOpen: vi.fn() }));
vi.mock("../shell/commands", () => commands);

import { CampaignsPage, SocialToolTab } from "./CampaignsPage";

afterEach(() => {
  cleanup();
  commands.openSocialConsole.mockReset();
  commands.ecosystemOpen.mockReset();
});

function page(socialStatus: SocialStatus | null) {
  const navigate = vi.fn();
  const runBusy = vi.fn(async (action: () => Promise<unknown>) => void (await action()));
  render(<CampaignsPage navigate={navigate} runBusy={runBusy} socialStatus={socialStatus} />);
  return { navigate, runBusy, worker: screen.getByRole("region", { name: "Local publishing worker" }) };
}

describe("Campaigns page", () => {
  it.each([
    ["no status", null, "windows_required"],
    ["an unsupported platform with the schedule on", { supported: false, enabled: true }, "windows_required"],
    ["a supported platform, schedule on", { supported: true, enabled: true }, "enabled"],
    ["a supported platform, schedule off", { supported: true, enabled: false }, "paused"],
  ])("shows the worker chip for %s", (_name, status, chip) => {
    const { worker } = page(status as SocialStatus | null);
    expect(worker.querySelector(`.eco-status--${chip}`)).not.toBeNull();
    expect(worker.querySelectorAll(".eco-status")).toHaveLength(1);
  });

  it("tags each account with its display name, else its identity", () => {
    const { worker } = page({
      supported: false,
      accounts: [
        { platform: "youtube", account_id: "a", identity: "@chan" },
        { platform: "twitter", account_id: "b", identity: "@me", display_name: "Me" },
      ],
    });
    const tags = within(worker).getByRole("list", { name: "Connected accounts" });
    expect([...tags.querySelectorAll("li")].map((li) => li.textContent)).toEqual(["youtube · @chan", "twitter · Me"]);
    expect(within(worker).queryByText("No social accounts connected to this application yet.")).toBeNull();
  });

  it("says so when no account is connected and shows the worker line", () => {
    const at = Date.UTC(2026, 0, 2, 3, 4, 5);
    const { worker } = page({ supported: false, accounts: [], worker: { status: "connected", message: "New jobs paused", at } });
    expect(within(worker).getByText("No social accounts connected to this application yet.")).toBeTruthy();
    expect(within(worker).getByText("New jobs paused · " + new Date(at).toLocaleString())).toBeTruthy();
    expect(within(worker).getByText("Native publishing is available in the Windows application. Use Ostrel with Brisane on this system.")).toBeTruthy();
  });

  // Account names and the worker's line come from remote pages and the worker: shown raw, U+202E
  // reverses what follows it and ESC starts a control sequence.
  describe("shows what it did not write with its hidden characters written out", () => {
    const raw = "evil\u202etxt.exe\u001b[31m";
    const shown = "evil\\u202etxt.exe\\x1b[31m";
    const hidden = /[\u0000-\u001f\u007f-\u009f\u202a-\u202e\u2066-\u2069]/;
    it.each([
      ["an account's display name", { accounts: [{ platform: "youtube", account_id: "a", display_name: raw }] }],
      ["an account's identity", { accounts: [{ platform: "youtube", account_id: "a", identity: raw }] }],
      ["an account's platform", { accounts: [{ platform: raw, account_id: "a", identity: "@me" }] }],
      ["the worker's message", { worker: { status: "connected", message: raw, at: 0 } }],
    ])("%s", (_name, status) => {
      const { worker } = page({ supported: true, ...status } as SocialStatus);
      const text = worker.textContent ?? "";
      expect(text).toContain(shown);
      expect(text).not.toMatch(hidden);
    });
  });

  it("runs the cards and buttons through the shell", async () => {
    commands.openSocialConsole.mockResolvedValue(null);
    commands.ecosystemOpen.mockResolvedValue(null);
    const { navigate, runBusy } = page(null);
    fireEvent.click(screen.getByRole("button", { name: /Open campaign planning/ }));
    fireEvent.click(screen.getByRole("button", { name: /Open Content Board/ }));
    fireEvent.click(screen.getByRole("button", { name: /Manage local publishing/ }));
    fireEvent.click(screen.getByRole("button", { name: "View publication receipts" }));
    await Promise.resolve();
    expect(commands.ecosystemOpen.mock.calls).toEqual([["campaign"], ["content-board"]]);
    expect(commands.openSocialConsole).toHaveBeenCalledTimes(1);
    expect(runBusy).toHaveBeenCalledTimes(3);
    expect(navigate).toHaveBeenCalledWith("activity");
  });
});

describe("Social tab", () => {
  it("shows a failure to open the console as an alert and clears it on the next press", async () => {
    commands.openSocialConsole.mockRejectedValueOnce(new Error("The console could not open.")).mockResolvedValueOnce(null);
    render(<SocialToolTab />);
    const button = screen.getByRole("button", { name: "Open social automation" });
    fireEvent.click(button);
    expect((await screen.findByRole("alert")).textContent).toBe("The console could not open.");
    fireEvent.click(button);
    await vi.waitFor(() => expect(commands.openSocialConsole).toHaveBeenCalledTimes(2));
    expect(screen.queryByRole("alert")).toBeNull();
  });
});
