// The first screen's reads leave before the root's first render, and the start-up sequence and
// the shell's loaders take those answers rather than asking the native side a second time.
import { act, render, screen } from "@testing-library/react";
import { describe, expect, it, vi } from "vitest";
import { createPageStore } from "./store";
import { prepareStartScreen, startScreenReads } from "./startScreen";
import { AppRoot } from "../shell/AppRoot";
import { AppStoreProvider } from "../shell/store";
import { installBridge } from "../test/bridge";
import { authOk, flush, storedSettings, workspace } from "../test/fixtures";
import { AppParts } from "../test/parts";
import { LOGO_URL } from "../widgets/QuelmarisLogo";

const readiness = { cliVersion: "", social: null };

function nativeSide() {
  return installBridge({
    workspace_list: () => [workspace("w1", "alpha")],
    detect_quelmaris_cli: () => null,
    settings_get: () => storedSettings({ lastWorkspaceId: "w1" }),
    app_version: () => "2.2.2",
    ecosystem_account: () => ({ authenticated: false }),
    ecosystem_activity: () => ({ assistant: { conversations: [] }, media: [], runs: [], social: null }),
    ecosystem_readiness: () => readiness,
    media_profiles: () => [],
    quelmaris_auth_status: () => ({ ...authOk, authenticated: false, email: null }),
    check_drelvaunt_update: () => ({ updateAvailable: false }),
  });
}

async function startPage() {
  const store = createPageStore();
  render(
    <AppParts>
      <AppStoreProvider store={store}>
        <AppRoot />
      </AppStoreProvider>
    </AppParts>,
  );
  await act(async () => {
    for (let i = 0; i < 5; i++) await flush();
  });
  return store;
}

describe("the start screen's reads", () => {
  it("leave before the first render and are asked of the native side once each", async () => {
    const bridge = nativeSide();
    prepareStartScreen();
    expect(bridge.invoke.mock.calls.map(([cmd]) => cmd)).toEqual(startScreenReads.map(([cmd]) => cmd));

    const store = await startPage();
    expect(store.getState().bootstrapped).toBe(true);
    expect(screen.getByRole("navigation", { name: "Application" })).toBeTruthy();
    // The readiness answer reached the screen: the runtime chip is past "checking".
    expect(screen.getByText("runtime setup needed")).toBeTruthy();
    for (const [cmd, args] of startScreenReads) expect(bridge.calls(cmd), cmd).toEqual([args]);
    // What the start asks that depends on those answers is asked as before.
    expect(bridge.calls("quelmaris_auth_status")).toHaveLength(1);
  });

  it("are each a call the start makes anyway, with the arguments it makes it with", async () => {
    const bridge = nativeSide();
    await startPage();
    const made = bridge.invoke.mock.calls.map(([cmd, args]) => JSON.stringify([cmd, args ?? {}]));
    for (const read of startScreenReads) expect(made, read[0]).toContain(JSON.stringify(read));
  });

  it("have the frame's logo asked for before the frame is drawn", () => {
    nativeSide();
    const asked = vi.spyOn(HTMLImageElement.prototype, "src", "set");
    try {
      prepareStartScreen();
      expect(asked.mock.calls).toEqual([[LOGO_URL]]);
    } finally {
      asked.mockRestore();
    }
  });
});
