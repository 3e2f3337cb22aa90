import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { createPageStore } from "../app/store";
import { installBridge } from "../test/bridge";
import { authOk, storedSettings, workspace } from "../test/fixtures";
import { AUTH_RECHECK_MS, startAuthRecheck } from "./startup";

describe("periodic account re-check", () => {
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => vi.useRealTimers());

  it("checks every 45 s and, while the answer stays the same, changes nothing in the store", async () => {
    const bridge = installBridge({
      workspace_list: () => [workspace("w1")],
      detect_quelmaris_cli: () => null,
      settings_get: () => storedSettings({ lastWorkspaceId: "w1" }),
      app_version: () => "2.2.2",
      quelmaris_auth_status: () => ({ ...authOk }),
      check_drelvaunt_update: () => ({ updateAvailable: false }),
    });
    const store = createPageStore();
    await store.getState().bootstrap();
    await vi.advanceTimersByTimeAsync(0);
    startAuthRecheck(store);
    const checksAtStart = bridge.calls("quelmaris_auth_status").length;
    const updates = vi.fn();
    const stop = store.subscribe(updates);

    await vi.advanceTimersByTimeAsync(AUTH_RECHECK_MS - 1);
    expect(bridge.calls("quelmaris_auth_status")).toHaveLength(checksAtStart);
    await vi.advanceTimersByTimeAsync(1 + 2 * AUTH_RECHECK_MS);
    expect(bridge.calls("quelmaris_auth_status")).toHaveLength(checksAtStart + 3);
    expect(updates).not.toHaveBeenCalled();

    bridge.handlers.quelmaris_auth_status = () => ({ ...authOk, authenticated: false, message: "Session expired" });
    await vi.advanceTimersByTimeAsync(AUTH_RECHECK_MS);
    stop();
    expect(updates).toHaveBeenCalledTimes(1);
    expect(store.getState().auth.message).toBe("Session expired");
    expect(store.getState().authChecking).toBe(false);
  });
});
