import { afterEach, describe, expect, it, vi } from "vitest";
import { act, fireEvent, screen, within } from "@testing-library/react";
import { renderApp, settle } from "../test/renderApp";
import { authOk, deferred } from "../test/fixtures";
import type { CommandHandler } from "../test/bridge";
import { ACCOUNT_CHANGED_EVENT, ACTIVITY_POLL_MS } from "./loaders";
import { MEDIA_UPDATED_EVENT } from "../shell/navigation";
import { appContributions } from "../app/contributions";
import type { HomePageProps } from "../shell/contributions";
import { setPageHidden } from "../test/visibility";

const signedOutAgent = { ...authOk, authenticated: false, email: null, userId: null };
const velm = { authenticated: true, email: "velm@example.test", userId: "v-1", plan: "studio" };
const nav = () => within(screen.getByRole("navigation", { name: "Application" }));
const accountButton = () => document.querySelector(".eco-account-button")!.textContent;
const balance = () => document.querySelector(".eco-balance")?.textContent;
const notice = () => document.querySelector(".eco-notice span")?.textContent ?? "";
const wallet = (n: number) => ({ balance: { balance: n, purchasedBalance: "0", subscriptionBalance: "0" } });

function ecosystem(overrides: Record<string, CommandHandler> = {}): Record<string, CommandHandler> {
  return {
    quelmaris_auth_status: () => signedOutAgent,
    ecosystem_account: () => ({ authenticated: false }),
    ecosystem_activity: () => ({ media: [], runs: [], social: null, assistant: { conversations: [] } }),
    ecosystem_readiness: () => ({ cliVersion: null, social: null }),
    media_profiles: () => [],
    ecosystem_wallet: () => wallet(1),
    ...overrides,
  };
}

const openSettingsPage = () => fireEvent.click(screen.getByRole("button", { name: "Settings" }));

afterEach(() => {
  vi.useRealTimers();
});

describe("ecosystem loaders", () => {
  it("signed in only through the agent: signed in, the agent's address as label, the wallet requested", async () => {
    const walletCall = vi.fn(() => wallet(42));
    await renderApp({ handlers: ecosystem({ quelmaris_auth_status: () => authOk, ecosystem_wallet: walletCall }) });
    await settle();
    expect(accountButton()).toBe("ada@example.test");
    expect(walletCall).toHaveBeenCalled();
    openSettingsPage();
    expect(balance()).toBe("42");
  });

  it("a failing account read shows signed out and the text in the notice line", async () => {
    await renderApp({ handlers: ecosystem({ ecosystem_account: () => { throw "Account check failed"; } }) });
    await settle();
    expect(accountButton()).toBe("Sign in");
    expect(notice()).toBe("Account check failed");
  });

  it("a Velm disconnect drops a wallet answer still on its way", async () => {
    const held = deferred<unknown>();
    await renderApp({
      handlers: ecosystem({ ecosystem_account: () => velm, ecosystem_wallet: () => held.promise, ecosystem_disconnect: () => null }),
    });
    await settle();
    openSettingsPage();
    fireEvent.click(screen.getByRole("button", { name: "Disconnect Velm account" }));
    await settle();
    expect(balance()).toBe("—");
    await act(async () => held.resolve(wallet(999)));
    await settle();
    expect(balance()).toBe("—");
    expect(screen.getByRole("button", { name: "Sign in to Quelmaris" })).toBeTruthy();
  });

  it("of two wallet requests only the latest lands, whichever answers first", async () => {
    for (const olderFirst of [true, false]) {
      const answers: Array<ReturnType<typeof deferred<unknown>>> = [];
      const view = await renderApp({
        handlers: ecosystem({
          ecosystem_account: () => velm,
          ecosystem_wallet: () => {
            answers.push(deferred<unknown>());
            return answers.at(-1)!.promise;
          },
        }),
      });
      await settle();
      openSettingsPage();
      const before = answers.length;
      fireEvent.click(screen.getByRole("button", { name: "Refresh wallet" }));
      await settle();
      expect(answers).toHaveLength(before + 1);
      const [older, latest] = answers.slice(-2);
      const steps: Array<[typeof older, number]> = olderFirst ? [[older, 111], [latest, 222]] : [[latest, 222], [older, 111]];
      for (const [answer, n] of steps) {
        await act(async () => answer.resolve(wallet(n)));
        await settle();
      }
      expect(balance()).toBe("222");
      view.unmount();
    }
  });

  it("a failing wallet request leaves no wallet and its text in the Credits panel, not the notice line", async () => {
    let fail = false;
    await renderApp({
      handlers: ecosystem({
        ecosystem_account: () => velm,
        ecosystem_wallet: () => {
          if (fail) throw "Wallet returned an invalid response.";
          return wallet(5);
        },
      }),
    });
    await settle();
    openSettingsPage();
    expect(balance()).toBe("5");
    fail = true;
    fireEvent.click(screen.getByRole("button", { name: "Refresh wallet" }));
    await settle();
    expect(balance()).toBe("—");
    expect(screen.getByRole("alert").textContent).toBe("Wallet returned an invalid response.");
    expect(notice()).toBe("");
  });

  it("the poll never stacks on an open activity request, and resumes once it answered", async () => {
    vi.useFakeTimers({ toFake: ["setInterval", "clearInterval"] });
    const held = deferred<unknown>();
    let calls = 0;
    await renderApp({
      handlers: ecosystem({
        ecosystem_activity: () => {
          calls += 1;
          return calls === 1 ? held.promise : { media: [], runs: [] };
        },
      }),
    });
    await settle();
    expect(calls).toBe(1);
    await act(async () => vi.advanceTimersByTime(ACTIVITY_POLL_MS * 3));
    window.dispatchEvent(new CustomEvent(MEDIA_UPDATED_EVENT));
    await settle();
    expect(calls).toBe(1);
    await act(async () => held.resolve({ media: [], runs: [] }));
    await settle();
    await act(async () => vi.advanceTimersByTime(ACTIVITY_POLL_MS));
    await settle();
    expect(calls).toBe(2);
    window.dispatchEvent(new CustomEvent(MEDIA_UPDATED_EVENT));
    await settle();
    expect(calls).toBe(3);
  });

  it("the poll reads nothing while the window is not shown, and once when it is shown again", async () => {
    vi.useFakeTimers({ toFake: ["setInterval", "clearInterval"] });
    let calls = 0;
    try {
      await renderApp({ handlers: ecosystem({ ecosystem_activity: () => (calls++, { media: [], runs: [] }) }) });
      await settle();
      const first = calls;
      setPageHidden(true);
      await act(async () => vi.advanceTimersByTime(ACTIVITY_POLL_MS * 4));
      await settle();
      expect(calls).toBe(first);
      setPageHidden(false);
      await settle();
      expect(calls).toBe(first + 1);
      await act(async () => vi.advanceTimersByTime(ACTIVITY_POLL_MS));
      await settle();
      expect(calls).toBe(first + 2);
    } finally {
      setPageHidden(false);
    }
  });

  it.each([
    { name: "an answer equal to the shown activity draws nothing again", second: "same", draws: 0, counts: [0, 0] },
    { name: "a changed answer is stored and drawn", second: "changed", draws: 1, counts: [0, 1] },
  ])("poll: $name", async ({ second, draws, counts }) => {
    vi.useFakeTimers({ toFake: ["setInterval", "clearInterval"] });
    const quiet = () => ({ media: [], runs: [{ id: "r1", status: "completed" }], social: null, assistant: { conversations: [] } });
    const busy = () => ({ ...quiet(), runs: [{ id: "r1", status: "running" }] });
    let answer = quiet;
    const shown: number[] = [];
    const CountingHome = ({ inProgressCount }: HomePageProps) => {
      shown.push(inProgressCount);
      return <main className="eco-page" data-page-focus tabIndex={-1} />;
    };
    await renderApp({
      handlers: ecosystem({ ecosystem_activity: () => answer() }),
      contributions: { ...appContributions, pages: { ...appContributions.pages, home: CountingHome } },
    });
    await act(async () => vi.advanceTimersByTime(ACTIVITY_POLL_MS));
    await settle();
    const before = shown.length;
    if (second === "changed") answer = busy;
    await act(async () => vi.advanceTimersByTime(ACTIVITY_POLL_MS));
    await settle();
    expect(shown.length - before).toBe(draws);
    expect([shown[before - 1], shown.at(-1)]).toEqual(counts);
  });

  it("the media recovery refreshes a job the shell's activity finds processing, and rests once none is", async () => {
    let media: Array<{ status: string; request: { id: string } }> = [];
    const refreshed: unknown[] = [];
    await renderApp({
      handlers: ecosystem({
        ecosystem_activity: () => ({ media, runs: [], social: null, assistant: { conversations: [] } }),
        media_refresh: (a) => (refreshed.push(a.id), {}),
      }),
    });
    await settle();
    vi.useFakeTimers({ toFake: ["setTimeout", "clearTimeout", "Date"] });
    const run = (ms: number) => act(async () => void (await vi.advanceTimersByTimeAsync(ms)));
    media = [{ status: "processing", request: { id: "job-1" } }];
    window.dispatchEvent(new CustomEvent(MEDIA_UPDATED_EVENT));
    await run(0);
    expect(vi.getTimerCount()).toBe(1);
    await run(12_000);
    expect(refreshed).toEqual(["job-1"]);
    media = [{ status: "completed", request: { id: "job-1" } }];
    window.dispatchEvent(new CustomEvent(MEDIA_UPDATED_EVENT));
    await run(0);
    expect(vi.getTimerCount()).toBe(0);
  });

  it.each([
    ["readiness", { ecosystem_readiness: () => { throw "Readiness task failed"; } }, "Readiness task failed"],
    ["media connections", { media_profiles: () => { throw "Profiles unreadable"; } }, "Profiles unreadable"],
  ])("a failing %s call stores neither result and shows its text", async (_name, failing, text) => {
    await renderApp({
      handlers: ecosystem({
        ecosystem_readiness: () => ({ cliVersion: "1.13.45", social: { supported: false } }),
        media_profiles: () => [{ id: "a" }],
        ...failing,
      }),
    });
    await settle();
    expect(notice()).toBe(text);
    openSettingsPage();
    const facts = Array.from(document.querySelectorAll(".eco-facts dd")).map((d) => d.textContent);
    expect(facts.slice(0, 2)).toEqual(["Checking runtime…", "Add a provider key to generate media with your own account."]);
  });

  it("re-reads connections each time the Settings dialog closes", async () => {
    let reads = 0;
    const { store } = await renderApp({ handlers: ecosystem({ ecosystem_readiness: () => ({ cliVersion: `v${++reads}` }) }) });
    await settle();
    expect(reads).toBe(1);
    act(() => store.getState().setSettingsOpen(true));
    await settle();
    expect(reads).toBe(1);
    act(() => store.getState().setSettingsOpen(false));
    await settle();
    expect(reads).toBe(2);
  });

  it("social falls back to readiness before the first activity answer", async () => {
    const held = deferred<unknown>();
    await renderApp({
      handlers: ecosystem({
        ecosystem_activity: () => held.promise,
        ecosystem_readiness: () => ({ cliVersion: null, social: { supported: true, enabled: true, running: true } }),
      }),
    });
    await settle();
    openSettingsPage();
    expect(screen.getByText("Worker enabled. Review connected channels in Campaigns.")).toBeTruthy();
    await act(async () => held.resolve({ media: [], runs: [], social: { supported: true, enabled: false, running: false } }));
    await settle();
    expect(screen.getByText("Worker paused. Manage local publishing in Campaigns when you are ready.")).toBeTruthy();
  });

  it.each([
    [{ id: "p1" }, "1"],
    [true, "1"],
    [null, null],
    [false, null],
    ["", null],
  ])("a social publication with active %j counts in progress as %s however many receipts", async (active, badge) => {
    const history = [
      { id: "s1", status: "published" },
      { id: "s2", status: "queued" },
      { id: "s3", status: "processing" },
    ];
    await renderApp({ handlers: ecosystem({ ecosystem_activity: () => ({ media: [], runs: [], social: { active, history } }) }) });
    await settle();
    expect(nav().getByRole("button", { name: /Activity/ }).querySelector("b")?.textContent ?? null).toBe(badge);
  });

  it("an account-changed event shows its error, re-reads the account and stops listening on unmount", async () => {
    let account: Record<string, unknown> = { authenticated: false };
    const view = await renderApp({ handlers: ecosystem({ ecosystem_account: () => account }) });
    await settle();
    expect(accountButton()).toBe("Sign in");
    account = velm;
    act(() => view.bridge.emit(ACCOUNT_CHANGED_EVENT, { error: "Sign-in window closed" }));
    await settle();
    expect(notice()).toBe("Sign-in window closed");
    expect(accountButton()).toBe("velm@example.test");
    view.unmount();
    const reads = view.bridge.calls("ecosystem_account").length;
    view.bridge.emit(ACCOUNT_CHANGED_EVENT, {});
    await settle();
    expect(view.bridge.calls("ecosystem_account")).toHaveLength(reads);
  });
});
