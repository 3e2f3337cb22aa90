import { createPageStore } from "../app/store";
import { afterEach, describe, expect, it, vi } from "vitest";
import { cleanup, fireEvent, render, screen, waitFor, within } from "@testing-library/react";
import { AccountPanels, QUIT_QUESTION } from "./AccountPanels";
import { fakeShell } from "./testing";
import { AppStoreProvider } from "../shell/store";
import { installBridge, type CommandHandler } from "../test/bridge";
import { authOk } from "../test/fixtures";
import type { ShellApi } from "../shell/ShellContext";
import type { AuthStatus } from "../types/records";

const signedOutAgent: AuthStatus = { ...authOk, authenticated: false, email: null, plan: null };

function renderPanels(shell: ShellApi, auth: AuthStatus = signedOutAgent, handlers: Record<string, CommandHandler> = {}) {
  const bridge = installBridge(handlers);
  const store = createPageStore();
  store.setState({ auth });
  const view = render(
    <AppStoreProvider store={store}>
      <AccountPanels shell={shell} />
    </AppStoreProvider>,
  );
  return { ...view, bridge, store };
}

const panel = (name: string) => within(screen.getByRole("region", { name }));
const wallet = (balance: number | string, extra: Record<string, unknown> = {}) => ({
  balance: { balance, purchasedBalance: "40", subscriptionBalance: "60" },
  ...extra,
});

afterEach(cleanup);

describe("account panel", () => {
  it("signed in only through the agent: agent line, sign-in button, no disconnect, wallet shown", () => {
    renderPanels(
      fakeShell({ accountLabel: "ada@example.test", signedIn: true, walletSnapshot: wallet(7) }),
      authOk,
    );
    const account = panel("Quelmaris account");
    expect(account.getByText("ada@example.test", { selector: "strong" })).toBeTruthy();
    expect(account.getByText("Velm plan: Not connected · Tarsk agent: ada@example.test (pro)")).toBeTruthy();
    expect(account.getByRole("button", { name: "Sign in to Quelmaris" })).toBeTruthy();
    expect(account.queryByRole("button", { name: "Disconnect Velm account" })).toBeNull();
    expect(panel("Quelmaris Credits").getByText("7")).toBeTruthy();
  });

  it("a Velm session: its plan, the reconnect button and the agent without a plan shown as connected", () => {
    renderPanels(
      fakeShell({ accountSnapshot: { authenticated: true, email: "v@example.test", plan: "studio" }, accountLabel: "v@example.test" }),
      { ...authOk, plan: "" },
    );
    const account = panel("Quelmaris account");
    expect(account.getByText("Velm plan: studio · Tarsk agent: ada@example.test (Connected)")).toBeTruthy();
    expect(account.getByRole("button", { name: "Reconnect Velm account" })).toBeTruthy();
    expect(account.getByRole("button", { name: "Disconnect Velm account" })).toBeTruthy();
  });

  it("signed out: the placeholder name and no agent", () => {
    renderPanels(fakeShell());
    const account = panel("Quelmaris account");
    expect(account.getByText("Not signed in", { selector: "strong" })).toBeTruthy();
    expect(account.getByText("Velm plan: Not connected · Tarsk agent: Not connected")).toBeTruthy();
  });

  it("disconnecting clears the account and the wallet at once and drops wallet answers on their way", async () => {
    const shell = fakeShell({ accountSnapshot: { authenticated: true, email: "v@example.test" }, walletSnapshot: wallet(5) });
    const { bridge } = renderPanels(shell, signedOutAgent, { ecosystem_disconnect: () => null });
    fireEvent.click(screen.getByRole("button", { name: "Disconnect Velm account" }));
    await waitFor(() => expect(shell.setSnapshots).toHaveBeenCalledWith({ accountSnapshot: { authenticated: false }, walletSnapshot: null }));
    expect(bridge.calls("ecosystem_disconnect")).toHaveLength(1);
    expect(shell.dropWalletRequests).toHaveBeenCalled();
    expect(shell.runBusy).toHaveBeenCalledTimes(1);
  });

  it("sign-in and verification go through the action runner; the agent button opens its Settings section", async () => {
    const shell = fakeShell();
    const { bridge, store } = renderPanels(shell, signedOutAgent, { ecosystem_sign_in: () => null });
    fireEvent.click(screen.getByRole("button", { name: "Sign in to Quelmaris" }));
    await waitFor(() => expect(bridge.calls("ecosystem_sign_in")).toHaveLength(1));
    fireEvent.click(screen.getByRole("button", { name: "Verify session" }));
    await waitFor(() => expect(shell.refreshEcosystemAccount).toHaveBeenCalledTimes(1));
    expect(shell.runBusy).toHaveBeenCalledTimes(2);
    fireEvent.click(screen.getByRole("button", { name: "Configure Tarsk agent access" }));
    expect(store.getState().settingsOpen).toBe(true);
    expect(store.getState().settingsSection).toBe("account");
  });
});

describe("credits panel", () => {
  it.each([
    ["a balance with grouping", wallet(12345), (12345).toLocaleString(), "40 purchased · 60 subscription credits"],
    ["a balance given as text", wallet("2500"), (2500).toLocaleString(), "40 purchased · 60 subscription credits"],
    ["no wallet", null, "—", "Sign in and refresh to read your monetary wallet."],
    ["a wallet without balance", { historyAvailable: true }, "—", "Sign in and refresh to read your monetary wallet."],
  ])("%s", (_name, snapshot, big, line) => {
    renderPanels(fakeShell({ walletSnapshot: snapshot }));
    const credits = panel("Quelmaris Credits");
    expect(credits.getByText(big, { selector: ".eco-balance" })).toBeTruthy();
    expect(credits.getByText(line)).toBeTruthy();
  });

  it("shows 12345 as 12,345 in English", () => {
    renderPanels(fakeShell({ walletSnapshot: wallet(12345) }));
    expect(screen.getByText("12,345", { selector: ".eco-balance" })).toBeTruthy();
  });

  it.each([
    [["de-DE"], "1.234.567"],
    [["c", "en-US"], "1,234,567"],
    [["c"], (1234567).toLocaleString()],
  ])("groups digits in the page's languages %j, skipping unreadable tags", (tags, shown) => {
    const languages = vi.spyOn(navigator, "languages", "get").mockReturnValue(tags);
    try {
      renderPanels(fakeShell({ walletSnapshot: wallet(1234567) }));
      expect(screen.getByText(shown, { selector: ".eco-balance" })).toBeTruthy();
    } finally {
      languages.mockRestore();
    }
  });

  it("shows the wallet error as an alert and runs its buttons through the action runner", async () => {
    const shell = fakeShell({ walletError: "Sign in to view your Quelmaris wallet." });
    const { bridge } = renderPanels(shell, signedOutAgent, { ecosystem_open: () => null });
    expect(screen.getByRole("alert").textContent).toBe("Sign in to view your Quelmaris wallet.");
    fireEvent.click(screen.getByRole("button", { name: "Refresh wallet" }));
    fireEvent.click(screen.getByRole("button", { name: "Manage credits" }));
    await waitFor(() => expect(bridge.calls("ecosystem_open")).toEqual([{ product: "credits" }]));
    expect(shell.refreshWallet).toHaveBeenCalledTimes(1);
    expect(shell.runBusy).toHaveBeenCalledTimes(2);
  });
});

describe("transactions", () => {
  const transactions = [
    { id: "t1", description: "Top-up", created_at: "2026-12-01 10:00", amount: 500 },
    { id: "t2", description: "Render", created_at: "2026-12-02 11:00", amount: 0 },
    { id: "t3", description: "Video job", created_at: "2026-12-03 12:00", amount: -25 },
  ];

  it("shows a row per transaction, with + only above 0", () => {
    renderPanels(fakeShell({ walletSnapshot: wallet(1, { history: { transactions } }) }));
    const rows = panel("Recent monetary transactions").getAllByRole("listitem");
    expect(rows.map((r) => r.textContent)).toEqual([
      "Top-up2026-12-01 10:00+500 credits",
      "Render2026-12-02 11:000 credits",
      "Video job2026-12-03 12:00-25 credits",
    ]);
  });

  it.each([
    ["historyAvailable false", { historyAvailable: false, history: { transactions } }, false],
    ["historyAvailable absent", {}, true],
    ["historyAvailable null", { historyAvailable: null }, true],
  ])("%s", (_name, extra, shown) => {
    renderPanels(fakeShell({ walletSnapshot: wallet(1, extra) }));
    const region = screen.queryByRole("region", { name: "Recent monetary transactions" });
    expect(region !== null).toBe(shown);
    if (shown) expect(within(region!).getByText("No monetary transactions returned for this account.")).toBeTruthy();
  });

  it("is hidden without a wallet", () => {
    renderPanels(fakeShell());
    expect(screen.queryByRole("region", { name: "Recent monetary transactions" })).toBeNull();
  });
});

describe("connections", () => {
  const facts = () => Array.from(document.querySelectorAll(".eco-facts dd")).map((d) => d.textContent);

  it.each([
    [
      "nothing loaded",
      {},
      ["Checking runtime…", "Add a provider key to generate media with your own account.", "Checking availability…"],
    ],
    [
      "a runtime, one connection, publishing unsupported",
      { readinessSnapshot: { cliVersion: "1.13.45" }, mediaProfiles: [{ id: "a" }], socialStatus: { supported: false, enabled: true, running: true } },
      [
        "Runtime installed: 1.13.45. Agent account access is checked separately.",
        "1 saved connection. Model access depends on your provider account.",
        "Use Ostrel with Brisane on this device.",
      ],
    ],
    [
      "no runtime, two connections, worker live",
      { readinessSnapshot: { cliVersion: null }, mediaProfiles: [{ id: "a" }, { id: "b" }], socialStatus: { supported: true, enabled: true, running: true } },
      [
        "Install the coding runtime in Updates.",
        "2 saved connections. Model access depends on your provider account.",
        "Worker enabled. Review connected channels in Campaigns.",
      ],
    ],
    [
      "worker enabled but not running",
      { readinessSnapshot: {}, socialStatus: { enabled: true, running: false } },
      [
        "Install the coding runtime in Updates.",
        "Add a provider key to generate media with your own account.",
        "Worker paused. Manage local publishing in Campaigns when you are ready.",
      ],
    ],
  ])("%s", (_name, overrides, expected) => {
    renderPanels(fakeShell(overrides as Partial<ShellApi>));
    expect(facts()).toEqual(expected);
  });

  it("refreshes through the action runner; the other buttons open the dialog or the page", async () => {
    const shell = fakeShell();
    const { store } = renderPanels(shell);
    fireEvent.click(screen.getByRole("button", { name: "Refresh connections" }));
    await waitFor(() => expect(shell.refreshConnections).toHaveBeenCalledTimes(1));
    fireEvent.click(screen.getByRole("button", { name: "Connect a media provider" }));
    expect(store.getState().settingsSection).toBe("providers");
    fireEvent.click(screen.getByRole("button", { name: "Advanced settings & diagnostics" }));
    expect(store.getState().settingsSection).toBe("advanced");
    fireEvent.click(screen.getByRole("button", { name: "Manage publishing" }));
    expect(shell.navigate).toHaveBeenCalledWith("campaigns");
    expect(shell.runBusy).toHaveBeenCalledTimes(1);
  });
});

describe("quitting", () => {
  it.each([
    [false, 0],
    [true, 1],
  ])("an answer of %s to the question sends %i quit commands", async (answer, quits) => {
    const { bridge } = renderPanels(fakeShell(), signedOutAgent, {
      "plugin:dialog|message": () => answer,
      ecosystem_quit: () => null,
    });
    fireEvent.click(screen.getByRole("button", { name: "Quit Drelvaunt" }));
    await waitFor(() => expect(bridge.calls("plugin:dialog|message")).toHaveLength(1));
    expect(bridge.calls("plugin:dialog|message")[0].message).toBe(QUIT_QUESTION);
    await new Promise((r) => setTimeout(r, 0));
    expect(bridge.calls("ecosystem_quit")).toHaveLength(quits);
  });
});
