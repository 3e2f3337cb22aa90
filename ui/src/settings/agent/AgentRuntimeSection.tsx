import { useCallback, useEffect, useRef, useState } from "react";
import { getBundledCliStatus, installBundledCli, runQuelmarisUpdate } from "../../shell/commands";
import { failureText, useAppStore, useAppStoreApi } from "../../shell/store";
import { accountCliPath } from "./cliPath";
import "../../services/services.css";

export interface BundledCliStatus {
  version: string;
  available: boolean;
  installed: boolean;
  installedVersion: string | null;
  installedPath: string | null;
  current: boolean;
  packagePath: string | null;
}

export function installLabel(status: Pick<BundledCliStatus, "installed" | "current" | "version">): string {
  const verb = !status.installed ? "Install" : status.current ? "Repair" : "Upgrade / repair";
  return `${verb} verified CLI ${status.version}`;
}

export function detectedLine(status: BundledCliStatus): string {
  const version = status.installedVersion ? `v${status.installedVersion}` : "version unknown";
  const path = status.installedPath ? ` — ${status.installedPath}` : "";
  const suffix = status.current ? " (verified current)" : ` (verified bundle is v${status.version})`;
  return `Detected CLI ${version}${path}${suffix}`;
}

/**
 * The CLI path field keeps its own draft and saves on blur or Enter: every
 * saved change of the path restarts all terminal sessions, so saving per
 * keystroke would restart them once per character typed.
 */
function CliPathField() {
  const saved = useAppStore((s) => s.settings.quelmarisCliPath ?? "");
  const detected = useAppStore((s) => s.quelmarisCliPath);
  const updateSettings = useAppStore((s) => s.updateSettings);
  const refreshCli = useAppStore((s) => s.refreshCli);
  const [draft, setDraft] = useState(saved);
  useEffect(() => setDraft(saved), [saved]);

  const commit = () => {
    const next = draft.trim();
    if (next === saved) return;
    void updateSettings({ quelmarisCliPath: next === "" ? undefined : next });
  };

  const autoDetect = async () => {
    setDraft("");
    await updateSettings({ quelmarisCliPath: undefined });
    await refreshCli();
  };

  return (
    <label className="settings-row settings-row--stack">
      <span>Quelmaris CLI path (optional)</span>
      <span className="agent-cli-path">
        <input
          type="text"
          spellCheck={false}
          value={draft}
          placeholder={detected ? `Auto-detected: ${detected}` : "Auto-detect from PATH"}
          onChange={(e) => setDraft(e.target.value)}
          onBlur={commit}
          onKeyDown={(e) => {
            if (e.key === "Enter") {
              e.preventDefault();
              commit();
            }
          }}
        />
        <button type="button" className="settings-btn" onClick={() => void autoDetect()}>
          Auto-detect
        </button>
      </span>
    </label>
  );
}

export function AgentRuntimeSection({ hidden }: { hidden: boolean }) {
  const store = useAppStoreApi();
  const customPath = useAppStore((s) => s.settings.quelmarisCliPath);
  const detected = useAppStore((s) => s.quelmarisCliPath);
  const [bundle, setBundle] = useState<BundledCliStatus | null>(null);
  const [busy, setBusy] = useState<"install" | "update" | null>(null);
  const [log, setLog] = useState<string | null>(null);
  const mounted = useRef(true);

  const loadBundle = useCallback(async () => {
    try {
      const status = (await getBundledCliStatus()) as unknown as BundledCliStatus;
      if (mounted.current) setBundle(status);
    } catch (reason) {
      if (mounted.current) setLog(failureText(reason));
    }
  }, []);

  useEffect(() => {
    mounted.current = true;
    void loadBundle();
    return () => {
      mounted.current = false;
    };
  }, [loadBundle]);

  // Both end by falling back to detection, so that the CLI just installed or
  // updated is the one the terminals and the account actions use.
  const install = async () => {
    if (busy) return;
    setBusy("install");
    try {
      const output = await installBundledCli();
      const { updateSettings, refreshCli, refreshAuth } = store.getState();
      await updateSettings({ quelmarisCliPath: undefined });
      const path = await refreshCli();
      await refreshAuth(true, true);
      setLog(`${output.trim()}\nActive CLI: ${path ?? "not detected"}. Terminal panes were restarted.`);
      await loadBundle();
    } catch (reason) {
      setLog(failureText(reason));
    } finally {
      setBusy(null);
    }
  };

  const update = async () => {
    if (busy) return;
    setBusy("update");
    try {
      const output = await runQuelmarisUpdate(accountCliPath(store.getState()));
      const { updateSettings, refreshCli, refreshAuth } = store.getState();
      await updateSettings({ quelmarisCliPath: undefined });
      const path = await refreshCli();
      await loadBundle();
      await refreshAuth(true, true);
      setLog(`${output.trim()}\nDrelvaunt active CLI: ${path ?? "not detected"}.`);
    } catch (reason) {
      setLog(failureText(reason));
    } finally {
      setBusy(null);
    }
  };

  const installed = Boolean(customPath) || Boolean(detected);
  const status = customPath ? "Using custom CLI path." : detected ? "CLI detected automatically." : "CLI not found on PATH.";

  return (
    <section className="settings-section agent-runtime" hidden={hidden} aria-labelledby="agent-runtime-title">
      <h3 id="agent-runtime-title">Agent runtime updates</h3>
      <p className="settings-hint">
        Drelvaunt and its coding runtime update separately. Repair the runtime here if it is missing or outdated.
      </p>
      <CliPathField />
      <p className={`settings-status${installed ? "" : " warn"}`}>{status}</p>
      {installed && bundle ? <p className={`settings-status ${bundle.current ? "ok" : "warn"}`}>{detectedLine(bundle)}</p> : null}
      <div className="settings-actions">
        {bundle?.available ? (
          <button type="button" className="settings-btn settings-btn--primary" disabled={busy !== null} onClick={() => void install()}>
            {busy === "install" ? "Installing verified CLI…" : installLabel(bundle)}
          </button>
        ) : null}
        <button type="button" className="settings-btn" disabled={busy !== null} onClick={() => void update()}>
          {busy === "update" ? "Updating…" : "Run quelmaris update"}
        </button>
      </div>
      {log !== null ? (
        <pre className="settings-log" role="status">
          {log}
        </pre>
      ) : null}
      <p className="settings-hint">
        <code>quelmaris update</code> updates the CLI only — no login required. Drelvaunt re-detects the highest working CLI and
        restarts its terminal panes.
      </p>
    </section>
  );
}
