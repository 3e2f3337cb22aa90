import { useState } from "react";
import { failureText, useActiveWorkspace, useAppStore } from "../shell/store";
import { V4_PRESET_ID } from "../workspace/presets";

/** The sign-in bar above the panes while the agent account is signed out. */
export function AuthGate() {
  const auth = useAppStore((s) => s.auth);
  const authChecking = useAppStore((s) => s.authChecking);
  const startLogin = useAppStore((s) => s.startLogin);
  const refreshAuth = useAppStore((s) => s.refreshAuth);
  const workspace = useActiveWorkspace();
  const [busy, setBusy] = useState(false);
  const [note, setNote] = useState<string | null>(null);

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
    <section className={`auth-gate auth-gate--${tone}`} aria-label="Agent sign-in">
      <div className="auth-gate__text">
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
      </div>
    </section>
  );
}
