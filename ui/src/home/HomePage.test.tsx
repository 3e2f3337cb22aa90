import { createPageStore } from "../app/store";
import { describe, expect, it, vi } from "vitest";
import { fireEvent, render, screen } from "@testing-library/react";
import { formatCredits, HomePage, readinessChips } from "./HomePage";
import type { HomePageProps } from "../shell/contributions";
import { AppStoreProvider } from "../shell/store";
import { installBridge } from "../test/bridge";

function renderHome(overrides: Partial<HomePageProps> = {}) {
  installBridge();
  const navigate = vi.fn();
  const props: HomePageProps = {
    navigate,
    inProgressCount: 0,
    attentionCount: 0,
    signedIn: false,
    walletSnapshot: null,
    readinessSnapshot: null,
    mediaProfiles: [],
    ...overrides,
  };
  render(
    <AppStoreProvider store={createPageStore()}>
      <HomePage {...props} />
    </AppStoreProvider>,
  );
  return navigate;
}

describe("Home page", () => {
  it.each([
    [{ balance: { balance: 12345 } }, "en-US", "12,345"],
    [{ balance: { balance: 12345 } }, "de-DE", "12.345"],
    [{ balance: { balance: 0.12345 } }, "en-US", "0.123"],
    [{ balance: { balance: "42" } }, "en-US", "42"],
    [{ balance: {} }, "en-US", "—"],
    [null, "en-US", "—"],
  ])("shows the balance of %j in %s as %s", (wallet, locale, text) => {
    expect(formatCredits(wallet, locale)).toBe(text);
  });

  it.each([
    [false, null, [], ["sign_in_required", "checking_runtime", "connect_media_provider"]],
    [true, { cliVersion: "" }, [{ id: "p" }], ["account_signed_in", "runtime_setup_needed", "provider_keys_saved"]],
    [true, { cliVersion: "3.1.0" }, [], ["account_signed_in", "runtime_installed", "connect_media_provider"]],
  ])("readiness chips for signed in %s", (signedIn, readiness, profiles, chips) => {
    expect(readinessChips(signedIn, readiness, profiles)).toEqual(chips);
  });

  it("signed out: credits read a dash with the sign-in caption and the first chip asks to sign in", () => {
    renderHome();
    expect(screen.getByRole("button", { name: /QUELMARIS CREDITS/ }).textContent).toBe(
      "QUELMARIS CREDITS—Sign in to view your balance",
    );
    expect(screen.getByText("sign in required").className).toBe("eco-status eco-status--sign_in_required");
  });

  it("the cards of a signed-in user show their counts, the wallet link and the heading", () => {
    renderHome({ signedIn: true, inProgressCount: 4, attentionCount: 2 });
    expect(screen.getByRole("button", { name: /IN PROGRESS/ }).textContent).toContain("4");
    expect(screen.getByRole("button", { name: /NEEDS YOUR ATTENTION/ }).textContent).toContain("2");
    expect(screen.getByRole("button", { name: /QUELMARIS CREDITS/ }).textContent).toContain("View wallet & funding");
    expect(screen.getByRole("heading", { level: 1 }).innerHTML).toBe("Your ecosystem.<br><em>Working here.</em>");
  });

  it.each([
    [/Open Assistant/, "assistant"],
    [/Explore your ecosystem/, "ecosystem"],
    [/YOUR PROJECTS/, "agents"],
    [/IN PROGRESS/, "activity"],
    [/NEEDS YOUR ATTENTION/, "activity"],
    [/QUELMARIS CREDITS/, "account"],
    [/Open projects/, "agents"],
    [/Start creating/, "creative"],
    [/Open campaigns/, "campaigns"],
    [/Review connections/, "account"],
  ] as const)("the control %s goes to the page %s", (name, page) => {
    const navigate = renderHome({ signedIn: true, inProgressCount: 4, attentionCount: 2 });
    fireEvent.click(screen.getByRole("button", { name }));
    expect(navigate.mock.calls).toEqual([[page]]);
  });
});
