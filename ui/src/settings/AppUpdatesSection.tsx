import { useAppStore } from "../shell/store";
import type { SettingsBlockProps } from "../shell/slots";

/** The installer is only offered when all three parts of a release are known. */
function hasInstaller(info: { downloadUrl?: string | null; sha256?: string | null; signatureUrl?: string | null }) {
  return Boolean(info.downloadUrl && info.sha256 && info.signatureUrl);
}

const allManifestsFailed = "All Drelvaunt update manifests failed:";

/**
 * Why a check failed, short enough for one line: each manifest's reason without its address in
 * front, the same reason said once. Other failures pass as they are.
 */
export function checkFailureReason(message: string): string {
  const flat = message.replace(/\s+/g, " ").trim();
  if (!flat.startsWith(allManifestsFailed)) return flat;
  const reasons = flat
    .slice(allManifestsFailed.length)
    .trim()
    .split("; ")
    .map((part) => part.replace(/^https?:\/\/\S*?: /, ""))
    .filter((reason) => reason !== "");
  return [...new Set(reasons)].join("; ");
}

/** The local time of day as HH:MM, the same whatever the locale. */
function clockTime(at: number): string {
  const d = new Date(at);
  return `${String(d.getHours()).padStart(2, "0")}:${String(d.getMinutes()).padStart(2, "0")}`;
}

/** "Could not check for updates at 14:52: could not reach releases.quelmaris.example." */
export function checkFailureLine(message: string, at: number): string {
  const reason = checkFailureReason(message).replace(/[.\s]+$/, "");
  return `Could not check for updates at ${clockTime(at)}${reason ? `: ${reason}` : ""}.`;
}

export function AppUpdatesSection({ hidden }: SettingsBlockProps) {
  const appVersion = useAppStore((s) => s.appVersion);
  const info = useAppStore((s) => s.updateInfo);
  const checking = useAppStore((s) => s.updateChecking);
  const busy = useAppStore((s) => s.updateBusy);
  const message = useAppStore((s) => s.updateMessage);
  const checkFailedAt = useAppStore((s) => s.updateCheckFailedAt);
  const checkAppUpdate = useAppStore((s) => s.checkAppUpdate);
  const installAppUpdate = useAppStore((s) => s.installAppUpdate);

  const available = info?.updateAvailable === true;
  const installable = available && info !== null && hasInstaller(info);
  const latest = info?.latestVersion ?? "";
  // A failed check is said once, as a warning: in the status box while there is no earlier
  // result to show, under it otherwise.
  const failure = !checking && checkFailedAt !== null && message ? checkFailureLine(message, checkFailedAt) : null;
  const failureInBox = failure !== null && !info;
  const status = checking
    ? "Checking for updates…"
    : failureInBox
      ? failure
      : available
      ? `Update available: v${latest}`
      : info
        ? "Drelvaunt is up to date."
        : "Not checked yet.";

  return (
    <section className="settings-section app-updates" hidden={hidden} aria-labelledby="app-updates-title">
      <h3 id="app-updates-title">Drelvaunt updates</h3>
      <div className={`settings-account ${available || failureInBox ? "is-warn" : "is-ok"}`}>
        <strong>Drelvaunt {appVersion ? `v${appVersion}` : ""}</strong>
        {failureInBox ? (
          <span className="settings-status warn" role="status">
            {status}
          </span>
        ) : (
          <span>{status}</span>
        )}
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
      {failure && !failureInBox ? (
        <p className="settings-status warn" role="status">
          {failure}
        </p>
      ) : null}
      {message && !failure ? (
        <pre className="settings-log" role="status">
          {message}
        </pre>
      ) : null}
    </section>
  );
}
