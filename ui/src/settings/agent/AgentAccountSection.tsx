import { useState, type FormEvent } from "react";
import { launchQuelmarisLogin, quelmarisLogin, quelmarisLogout } from "../../shell/commands";
import { failureText, useAppStore, useAppStoreApi } from "../../shell/store";
import { accountCliPath } from "./cliPath";

function statusTexts(auth: { authenticated: boolean; email?: string | null; plan?: string | null; message: string }, checking: boolean) {
  if (checking) return { title: "Checking session…", detail: "Verifying your session with the Quelmaris server…" };
  if (auth.authenticated) {
    return {
      title: auth.email ? `Logged in as ${auth.email}` : "Logged in",
      detail: `${auth.plan ? `Plan: ${auth.plan}. ` : ""}Drelvaunt can use Sky-Rel and account services.`,
    };
  }
  return { title: "Not logged in", detail: auth.message };
}

/**
 * Signs the agent CLI in and out. The block is mounted only while the dialog
 * is open, so the typed password goes with it when the dialog closes.
 */
export function AgentAccountSection({ hidden }: { hidden: boolean }) {
  const store = useAppStoreApi();
  const auth = useAppStore((s) => s.auth);
  const checking = useAppStore((s) => s.authChecking);
  const refreshAuth = useAppStore((s) => s.refreshAuth);
  const [email, setEmail] = useState("");
  const [password, setPassword] = useState("");
  const [signingIn, setSigningIn] = useState(false);
  const [signInError, setSignInError] = useState<string | null>(null);
  const [loggingOut, setLoggingOut] = useState(false);
  const [status, setStatus] = useState<string | null>(null);
  const [advanced, setAdvanced] = useState(false);
  const [opening, setOpening] = useState(false);
  const [terminalOutput, setTerminalOutput] = useState<string | null>(null);

  const { title, detail } = statusTexts(auth, checking);

  const logOut = async () => {
    if (loggingOut) return;
    setLoggingOut(true);
    try {
      const output = await quelmarisLogout(accountCliPath(store.getState()));
      setStatus(output.trim() || "Logged out.");
      await refreshAuth(true, true);
    } catch (reason) {
      setStatus(failureText(reason));
    } finally {
      setLoggingOut(false);
    }
  };

  const signIn = async (event: FormEvent) => {
    event.preventDefault();
    if (signingIn) return;
    setSigningIn(true);
    setSignInError(null);
    try {
      await quelmarisLogin(accountCliPath(store.getState()), email, password);
      setPassword("");
      setStatus(null);
      await refreshAuth(true, true);
    } catch (reason) {
      setSignInError(failureText(reason));
    } finally {
      setSigningIn(false);
    }
  };

  const openTerminal = async () => {
    if (opening) return;
    setOpening(true);
    try {
      setTerminalOutput(await launchQuelmarisLogin(accountCliPath(store.getState())));
    } catch (reason) {
      setTerminalOutput(failureText(reason));
    } finally {
      setOpening(false);
    }
  };

  return (
    <section className="settings-section agent-account" hidden={hidden} aria-labelledby="agent-account-title">
      <h3 id="agent-account-title">Tarsk agent account</h3>
      <p className="settings-hint">
        This connection authorises coding agents. Your ecosystem account, credits and subscriptions are available on the main
        Settings page. Media provider keys have their own section.
      </p>
      <div className={`settings-account ${auth.authenticated ? "is-ok" : "is-warn"}`}>
        <strong>{title}</strong>
        <span>{detail}</span>
      </div>
      {auth.authenticated ? (
        <div className="settings-actions">
          <button type="button" className="settings-btn settings-btn--danger" disabled={loggingOut} onClick={() => void logOut()}>
            {loggingOut ? "Logging out…" : "Log out"}
          </button>
        </div>
      ) : (
        <form className="settings-login-form" onSubmit={(e) => void signIn(e)}>
          <label className="settings-row settings-row--stack">
            <span>Email</span>
            <input type="email" required autoComplete="username" value={email} onChange={(e) => setEmail(e.target.value)} />
          </label>
          <label className="settings-row settings-row--stack">
            <span>Password</span>
            <input
              type="password"
              required
              autoComplete="current-password"
              value={password}
              onChange={(e) => setPassword(e.target.value)}
            />
          </label>
          <div className="settings-actions">
            <button type="submit" className="settings-btn settings-btn--primary" disabled={signingIn}>
              {signingIn ? "Signing in…" : "Sign in"}
            </button>
          </div>
          {signInError ? (
            <p className="settings-status warn" role="alert">
              {signInError}
            </p>
          ) : null}
        </form>
      )}
      {status ? (
        <p className="settings-status" role="status">
          {status}
        </p>
      ) : null}
      <div className="settings-actions">
        <button type="button" className="settings-btn" disabled={checking} onClick={() => void refreshAuth(true)}>
          {checking ? "Checking…" : "Refresh login status"}
        </button>
      </div>
      {auth.authenticated ? null : (
        <>
          <button type="button" className="settings-link" aria-expanded={advanced} onClick={() => setAdvanced((v) => !v)}>
            {advanced ? "Hide advanced sign-in options" : "Trouble signing in? Advanced options"}
          </button>
          {advanced ? (
            <div className="settings-actions">
              <button type="button" className="settings-btn" disabled={opening} onClick={() => void openTerminal()}>
                {opening ? "Opening terminal…" : "Open terminal to sign in"}
              </button>
            </div>
          ) : null}
          {advanced && terminalOutput !== null ? (
            <pre className="settings-log" role="status">
              {terminalOutput}
            </pre>
          ) : null}
        </>
      )}
    </section>
  );
}
