import { useAppStore } from "../shell/store";
import type { SettingsBlockProps } from "../shell/slots";

/** The installer is only offered when all three parts of a release are known. */
function hasInstaller(info: { downloadUrl?: string | null; sha256?: string | null; signatureUrl?: string | null }) {
  return Boolean(info.downloadUrl && info.sha256 && info.signatureUrl);
}

export function AppUpdatesSection({ hidden }: SettingsBlockProps) {
  const appVersion = useAppStore((s) => s.appVersion);
  const info = useAppStore((s) => s.updateInfo);
  const checking = useAppStore((s) => s.updateChecking);
  const busy = useAppStore((s) => s.updateBusy);
  const message = useAppStore((s) => s.updateMessage);
  const checkAppUpdate = useAppStore((s) => s.checkAppUpdate);
  const installAppUpdate = useAppStore((s) => s.installAppUpdate);

  const available = info?.updateAvailable === true;
  const installable = available && info !== null && hasInstaller(info);
  const latest = info?.latestVersion ?? "";
  const status = checking
    ? "Checking for updates…"
    : available
      ? `Update available: v${latest}`
      : info
        ? "Drelvaunt is up to date."
        : "Not checked yet.";

  return (
    <section className="settings-section app-updates" hidden={hidden} aria-labelledby="app-updates-title">
      <h3 id="app-updates-title">Drelvaunt updates</h3>
      <div className={`settings-account ${available ? "is-warn" : "is-ok"}`}>
        <strong>Drelvaunt {appVersion ? `v${appVersion}` : ""}</strong>
        <span>{status}</span>
      </div>
      <div className="settings-actions">
        <button type="button" className="settings-btn" disabled={checking || busy} onClick={() => void checkAppUpdate()}>
          {checking ? "Checking…" : "Check for updates"}
        </button>
        {installable ? (
          <button
            type="button"
            className="settings-btn settings-btn--primary"
            disabled={busy}
            onClick={() => void installAppUpdate()}
          >
            {busy ? "Installing…" : `Download & install v${latest}`}
          </button>
        ) : null}
      </div>
      {available && !installable ? (
        <p className="settings-status warn">No installer published for this platform yet.</p>
      ) : null}
      {available && info?.notes ? <p className="settings-hint">{info.notes}</p> : null}
      {installable ? (
        <p className="settings-hint">Installing will close Drelvaunt and launch the official installer to complete the update.</p>
      ) : null}
      {message ? (
        <pre className="settings-log" role="status">
          {message}
        </pre>
      ) : null}
    </section>
  );
}
