import { createPageStore } from "../../app/store";
import { render } from "@testing-library/react";
import { AppStoreProvider, type AppStoreApi } from "../../shell/store";
import type { LocalRun } from "../../types/records";
import { installBridge, type CommandHandler } from "../../test/bridge";
import { authOk, storedSettings, workspace } from "../../test/fixtures";
import { fakeNative, type FakeNative, type ProxyHandler } from "../testing/fakeNative";
import type { StabilizeResult } from "../bridge";
import type { ReactNode } from "react";

export interface ViewHarness {
  native: FakeNative;
  store: AppStoreApi;
  bridge: ReturnType<typeof installBridge>;
  receipts: LocalRun[];
  /** Names of the commands the page sent, in order. */
  sent(): string[];
}

/**
 * A view over the real store, with the file commands on a real temporary
 * project folder (workspace "w1"; "w2" is a second project) and any command
 * in `handlers` answered by its handler instead.
 */
export function renderView(
  view: ReactNode,
  options: {
    proxy?: ProxyHandler;
    stabilize?: (root: string) => StabilizeResult | Promise<StabilizeResult>;
    handlers?: Record<string, CommandHandler>;
    signedIn?: boolean;
    state?: Record<string, unknown>;
  } = {},
): ViewHarness & { unmount: () => void } {
  const native = fakeNative({ proxy: options.proxy, stabilize: options.stabilize });
  const receipts: LocalRun[] = [];
  const own: Record<string, CommandHandler> = {
    record_local_run: (a) => {
      receipts.push(structuredClone(a.run as LocalRun));
      return null;
    },
    quelmaris_auth_token: () => (options.signedIn === false ? null : "tok-1"),
    ...options.handlers,
  };
  const handlers = new Proxy(own, {
    get: (target, cmd: string) => target[cmd] ?? ((args: Record<string, unknown>) => native.invoke(cmd, args)),
  });
  const bridge = installBridge(handlers);
  const store = createPageStore();
  const signedIn = options.signedIn !== false;
  store.setState({
    loading: false,
    bootstrapped: true,
    workspaces: [workspace("w1", "alpha", native.root), workspace("w2", "beta", `${native.root}-other`)],
    activeWorkspaceId: "w1",
    settings: storedSettings({ skyrelUrl: "https://skyrel.quelmaris.example", templateUrl: "https://tarsk.quelmaris.example/api/template-service" }),
    auth: signedIn ? authOk : { ...authOk, authenticated: false, hasToken: false, email: null },
    ...options.state,
  });
  const { unmount } = render(<AppStoreProvider store={store}>{view}</AppStoreProvider>);
  return {
    native,
    store,
    bridge,
    receipts,
    sent: () => bridge.invoke.mock.calls.map(([name]) => name as string),
    unmount: () => {
      unmount();
      native.cleanup();
    },
  };
}
