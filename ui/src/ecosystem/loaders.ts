import { useCallback, useEffect, useRef } from "react";
import { flushSync } from "react-dom";
import { listen, type UnlistenFn } from "../shell/api";
import { ecosystemAccount, ecosystemActivity, ecosystemReadiness, ecosystemWallet, mediaProfiles } from "../shell/commands";
import { MEDIA_UPDATED_EVENT } from "../shell/navigation";
import { failureText, useAppStore } from "../shell/store";
import { whileShown } from "../shell/pageShown";
import type { ShellApi, ShellLoaders } from "../shell/ShellContext";
import type { EcosystemActivity } from "../types/records";
import { useMediaRecovery } from "../media/recovery";
import { sameJson } from "../lib/sameJson";

export const ACCOUNT_CHANGED_EVENT = "ecosystem-account-changed";
export const ACTIVITY_POLL_MS = 8_000;

export const signedOutAccount = () => ({ authenticated: false });

/**
 * Loads the account, activity, readiness with the media connections and the
 * wallet into the shell, and keeps them fresh while the shell is mounted.
 */
export function useEcosystemLoaders(shell: ShellApi): ShellLoaders {
  const bootstrapped = useAppStore((s) => s.bootstrapped);
  const settingsOpen = useAppStore((s) => s.settingsOpen);
  const authAuthenticated = useAppStore((s) => s.auth.authenticated);
  const authUserId = useAppStore((s) => s.auth.userId);

  const latest = useRef(shell);
  latest.current = shell;
  const activityInFlight = useRef(false);
  const walletRequest = useRef(0);
  // The recovery loop reads this one, so a job it just refreshed is seen even
  // before the shell has rendered the new snapshot.
  const lastActivity = useRef<EcosystemActivity | null>(null);

  const refreshEcosystemAccount = useCallback(async () => {
    try {
      const account = await ecosystemAccount();
      latest.current.setSnapshots({ accountSnapshot: account });
    } catch (reason) {
      latest.current.setSnapshots({ accountSnapshot: signedOutAccount() });
      latest.current.showNotice(failureText(reason));
    }
  }, []);

  const refreshActivity = useCallback(async () => {
    if (activityInFlight.current) return;
    activityInFlight.current = true;
    try {
      const activity = await ecosystemActivity();
      // The poll mostly brings back what is already shown. Storing an equal copy would draw the
      // whole shell again, with every page and pane inside it, every eight seconds while nothing
      // happens; the shown snapshot stays when the answer says the same.
      const shown = lastActivity.current;
      if (shown && latest.current.activitySnapshot === shown && sameJson(activity, shown)) return;
      lastActivity.current = activity;
      latest.current.setSnapshots({ activitySnapshot: activity });
    } catch (reason) {
      latest.current.showNotice(failureText(reason));
    } finally {
      activityInFlight.current = false;
    }
  }, []);

  const refreshConnections = useCallback(async () => {
    const [readiness, profiles] = await Promise.all([ecosystemReadiness(), mediaProfiles()]);
    // Drawn before the page lays out again: at start the answers are in as the frame is first
    // drawn, and the chips they change would otherwise follow in a second layout and paint (the
    // page's height, and with it its scroll bar, changes with them).
    flushSync(() => latest.current.setSnapshots({ readinessSnapshot: readiness, mediaProfiles: profiles }));
  }, []);

  const refreshWallet = useCallback(async () => {
    walletRequest.current += 1;
    const mine = walletRequest.current;
    latest.current.setSnapshots({ walletError: "" });
    try {
      const wallet = await ecosystemWallet();
      if (mine === walletRequest.current) latest.current.setSnapshots({ walletSnapshot: wallet });
    } catch (reason) {
      if (mine === walletRequest.current) {
        latest.current.setSnapshots({ walletSnapshot: null, walletError: failureText(reason) });
      }
    }
  }, []);

  const dropWalletRequests = useCallback(() => {
    walletRequest.current += 1;
  }, []);

  useMediaRecovery(
    { ...shell, activitySnapshot: lastActivity.current ?? shell.activitySnapshot },
    refreshActivity,
  );

  useEffect(() => {
    let unlisten: UnlistenFn | null = null;
    let gone = false;
    void refreshEcosystemAccount();
    listen<{ error?: string | null } | null>(ACCOUNT_CHANGED_EVENT, (payload) => {
      if (payload?.error) latest.current.showNotice(String(payload.error));
      void refreshEcosystemAccount();
    }).then(
      (stop) => {
        if (gone) stop();
        else unlisten = stop;
      },
      () => undefined,
    );
    return () => {
      gone = true;
      unlisten?.();
    };
  }, [refreshEcosystemAccount]);

  useEffect(() => {
    if (bootstrapped) void refreshActivity();
  }, [bootstrapped, refreshActivity]);

  useEffect(() => {
    const poll = whileShown(() => void refreshActivity());
    const timer = setInterval(poll.tick, ACTIVITY_POLL_MS);
    const onMediaUpdated = () => void refreshActivity();
    window.addEventListener(MEDIA_UPDATED_EVENT, onMediaUpdated);
    return () => {
      clearInterval(timer);
      poll.stop();
      window.removeEventListener(MEDIA_UPDATED_EVENT, onMediaUpdated);
    };
  }, [refreshActivity]);

  useEffect(() => {
    if (!bootstrapped || settingsOpen) return;
    refreshConnections().catch((reason) => latest.current.showNotice(failureText(reason)));
  }, [bootstrapped, settingsOpen, refreshConnections]);

  const accountAuthenticated = shell.accountSnapshot.authenticated === true;
  const accountUserId = shell.accountSnapshot.userId ?? null;
  useEffect(() => {
    walletRequest.current += 1;
    latest.current.setSnapshots({ walletSnapshot: null, walletError: "" });
    if (accountAuthenticated || authAuthenticated === true) void refreshWallet();
  }, [authAuthenticated, authUserId, accountAuthenticated, accountUserId, refreshWallet]);

  return { refreshEcosystemAccount, refreshActivity, refreshConnections, refreshWallet, dropWalletRequests };
}
