import type { AppStore } from "../shell/store";

/**
 * What the deck's account buttons do: a known account or an expired session is
 * checked again; otherwise the sign-in starts first, and the check after it
 * shows where the account stands whether the start worked or not.
 */
export async function pressAccount({ auth, refreshAuth, startLogin }: Pick<AppStore, "auth" | "refreshAuth" | "startLogin">) {
  if (auth.authenticated || auth.hasToken) {
    await refreshAuth(true);
    return;
  }
  try {
    await startLogin();
  } catch {
    // The re-check below tells the outcome.
  }
  await refreshAuth(true);
}
