import { appStore, type AppStoreApi } from "./store";

export const AUTH_RECHECK_MS = 45_000;

const recheckStarted = new WeakSet<AppStoreApi>();

/**
 * Re-checks the coding-agent account every 45 s for the life of the page. A
 * tick before start-up has ended does nothing; a tick during a running check
 * joins it (the check is single-flight). Nobody asked for these checks, so they
 * do not show as running; an unchanged answer changes nothing. A second call
 * does nothing.
 */
export function startAuthRecheck(store: AppStoreApi = appStore): void {
  if (recheckStarted.has(store)) return;
  recheckStarted.add(store);
  setInterval(() => {
    const state = store.getState();
    if (state.bootstrapped) void state.refreshAuth(true, false, true);
  }, AUTH_RECHECK_MS);
}
