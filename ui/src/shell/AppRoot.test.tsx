import { createPageStore } from "../app/store";
import { StrictMode } from "react";
import { afterEach, describe, expect, it, vi } from "vitest";
import { act, render, screen } from "@testing-library/react";
import { AppRoot } from "./AppRoot";
import { AppStoreProvider } from "./store";
import { AUTH_RECHECK_MS } from "./startup";
import { installBridge } from "../test/bridge";
import { authOk, storedSettings, workspace } from "../test/fixtures";
import { AppParts } from "../test/parts";

afterEach(() => {
  vi.useRealTimers();
});

describe("AppRoot", () => {
  it("rendered twice in strict mode starts one start-up and one re-check timer", async () => {
    vi.useFakeTimers();
    const bridge = installBridge({
      workspace_list: () => [workspace("w1")],
      detect_quelmaris_cli: () => null,
      settings_get: () => storedSettings(),
      app_version: () => "2.2.2",
      quelmaris_auth_status: () => authOk,
      check_drelvaunt_update: () => ({ updateAvailable: false }),
    });
    const store = createPageStore();
    const tree = (
      <StrictMode>
        <AppParts><AppStoreProvider store={store}>
          <AppRoot />
        </AppStoreProvider></AppParts>
      </StrictMode>
    );
    const { rerender } = render(tree);
    expect(screen.getByText("Opening your Quelmaris application…")).toBeTruthy();
    rerender(tree);
    await act(async () => {
      await vi.advanceTimersByTimeAsync(0);
    });
    expect(bridge.calls("workspace_list")).toHaveLength(1);
    expect(bridge.calls("quelmaris_auth_status")).toHaveLength(1);
    await act(async () => {
      await vi.advanceTimersByTimeAsync(AUTH_RECHECK_MS - 1);
    });
    expect(bridge.calls("quelmaris_auth_status")).toHaveLength(1);
    await act(async () => {
      await vi.advanceTimersByTimeAsync(1);
    });
    expect(bridge.calls("quelmaris_auth_status")).toHaveLength(2);
    await act(async () => {
      await vi.advanceTimersByTimeAsync(AUTH_RECHECK_MS);
    });
    expect(bridge.calls("quelmaris_auth_status")).toHaveLength(3);
  });
});
