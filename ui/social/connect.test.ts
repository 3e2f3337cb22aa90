import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { createBridge } from "./bridge";
import { createConnect, HINTS, NOT_A_PLATFORM } from "./connect";
import { BASE, fakeHost } from "./fakeHost";
import { createWorker } from "./worker";

async function setup(initial: Record<string, unknown>, accountId = "acc-1") {
  const host = fakeHost(initial, {
    poll: () => ({ status: 200, body: {} }),
    account: () => ({ status: 200, body: { account_id: accountId } }),
  });
  const bridge = createBridge(host.call, { pageUrl: "qd://localhost/social/index.html" });
  expect(await bridge.start()).toBe(true);
  const worker = createWorker({ bridge, base: BASE });
  return { host, connect: createConnect(bridge, worker) };
}

const inspections = (host: ReturnType<typeof fakeHost>) => host.scripts.filter((s) => s.includes("inspectAccount")).length;

beforeEach(() => {
  vi.useFakeTimers();
});
afterEach(() => {
  vi.useRealTimers();
});

describe("connect", () => {
  it.each([
    ["an Ostrel page", BASE + "/social-connections"],
    ["a look-alike host", "https://x.com.evil.test/home"],
    ["no address", undefined],
  ])("refuses %s without reading it", async (_name, url) => {
    const { host, connect } = await setup({ pairing: { device_id: "d" } });
    await expect(connect({ id: 1, url })).rejects.toThrow(NOT_A_PLATFORM);
    expect(host.scripts).toHaveLength(0);
  });

  it("gives up after twelve readings 750 ms apart, with the hint, its code and the diagnostic kept", async () => {
    const { host, connect } = await setup({ pairing: { device_id: "d" } });
    const diagnostic = { host: "www.youtube.com", language: "en", code: "ACCOUNT_CONTROL_NOT_FOUND", navigation_candidates: 0, viewer_record: false };
    host.answerPage((decl: string) =>
      decl.includes("inspectAccount") ? { platform: "youtube", identity: null, source: null, diagnostic } : decl.includes('["youtube","diagnostics"]') ? { menu_visible: false, avatar_controls: 0 } : { opened: false },
    );
    const outcome = connect({ id: 5, url: "https://www.youtube.com/" }).catch((e: Error) => e);
    await vi.advanceTimersByTimeAsync(11 * 750 - 1);
    expect(inspections(host)).toBe(11);
    await vi.advanceTimersByTimeAsync(1);
    const failure = await outcome;
    expect(inspections(host)).toBe(12);
    expect((failure as Error).message).toBe(HINTS.youtube + " [ACCOUNT_CONTROL_NOT_FOUND]");
    expect(host.scripts.filter((s) => s.includes('["youtube","open"]'))).toHaveLength(1);
    expect(host.state.lastDiagnostic).toEqual({ version: "0.2.26", platform: "youtube", ...diagnostic, account_menu: { menu_visible: false, avatar_controls: 0 } });
    expect(host.requests).toHaveLength(0);
  });

  it("stops at a login screen with its own text", async () => {
    const { host, connect } = await setup({ pairing: { device_id: "d" } });
    host.answerPage({ platform: "twitter", identity: null, source: null, diagnostic: { code: "LOGIN_OR_VERIFICATION_SCREEN" } });
    await expect(connect({ id: 5, url: "https://x.com/login" })).rejects.toThrow(
      "The platform is still showing a login or verification screen. Finish it in the website, then connect. [LOGIN_OR_VERIFICATION_SCREEN]",
    );
    expect(inspections(host)).toBe(1);
  });

  it("replaces an older binding of the same account and of the same identity under the platform key", async () => {
    const { host, connect } = await setup({
      pairing: { device_id: "d" },
      bindings: {
        old: { platform: "twitter", tabId: 1, account_id: "acc-1", identity: "@me", display_name: "" },
        twitter: { platform: "twitter", tabId: 1, account_id: "twitter", identity: "@me", display_name: "" },
        other: { platform: "tiktok", tabId: 2, account_id: "other", identity: "@you", display_name: "" },
      },
    });
    host.answerPage({ platform: "twitter", identity: "@me", source: "account_navigation_or_composer", display_name: "Me", diagnostic: { code: "ACCOUNT_DETECTED" } });
    expect(await connect({ id: 9, url: "https://x.com/home" })).toEqual({
      message: "Account connected: Me · @me. Create and schedule posts in Ostrel. Keep this browser online.",
    });
    expect(host.state.bindings).toEqual({
      other: { platform: "tiktok", tabId: 2, account_id: "other", identity: "@you", display_name: "" },
      "acc-1": { platform: "twitter", tabId: 9, account_id: "acc-1", identity: "@me", display_name: "Me" },
    });
    expect(host.requests.map((r) => r.path)).toEqual(["account", "poll"]);
    expect(host.requests[0].body.identity).toBe("@me");
  });
});
