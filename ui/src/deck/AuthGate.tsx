import { useState } from "react";
import { failureText, useActiveWorkspace, useAppStore } from "../shell/store";
import { V4_PRESET_ID } from "../workspace/presets";
import { SIGN_IN_FOLDED_KEY, useWindowFlag } from "./windowMemory";

/** The sign-in bar above the panes while the agent account is signed out. */
export function AuthGate() {
  const auth = useAppStore((s) => s.auth);
  const authChecking = useAppStore((s) => s.authChecking);
  const startLogin = useAppStore((s) => s.startLogin);
  const refreshAuth = useAppStore((s) => s.refreshAuth);
  const workspace = useActiveWorkspace();
  const [busy, setBusy] = useState(false);
  const [note, setNote] = useState<string | null>(null);
  // Once read, the notice folds to a single line; the window remembers it.
  const [folded, toggleFolded] = useWindowFlag(SIGN_IN_FOLDED_KEY);

  if (auth.authenticated || workspace?.preset === V4_PRESET_ID) return null;

  const tone = !auth.cliInstalled ? "warn" : auth.hasToken ? "error" : "info";
  const text = note ?? (authChecking ? "Checking session…" : auth.message);

  const login = async () => {
    setBusy(true);
    try {
      setNote(await startLogin());
    } catch (reason) {
      setNote(failureText(reason));
    } finally {
      setBusy(false);
    }
  };

  return (
    <section className={`auth-gate auth-gate--${tone}${folded ? " auth-gate--folded" : ""}`} aria-label="Agent sign-in">
      <div className="auth-gate__text" title={folded ? text : undefined}>
        <strong>Sign in required</strong>
        <span>{text}</span>
      </div>
      <div className="auth-gate__actions">
        <button type="button" disabled={busy} onClick={() => void login()}>
          {busy ? "Opening login…" : "Login"}
        </button>
        <button type="button" onClick={() => void refreshAuth(true)}>
          Refresh status
        </button>
        <button
          type="button"
          className="auth-gate__fold"
          aria-label="Sign-in details"
          aria-expanded={!folded}
          title={folded ? "Show the whole notice" : "Fold to one line"}
          onClick={toggleFolded}
        >
          <span aria-hidden="true">{folded ? "▾" : "▴"}</span>
        </button>
      </div>
    </section>
  );
}
