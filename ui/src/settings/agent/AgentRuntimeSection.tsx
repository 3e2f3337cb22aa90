import { useCallback, useEffect, useId, useRef, useState } from "react";
import { getBundledCliStatus, installBundledCli, runQuelmarisUpdate } from "../../shell/commands";
import { failureText, useAppStore, useAppStoreApi } from "../../shell/store";
import type { DeckRunStore } from "../../terminal/deckRunStore";
import { accountCliPath } from "./cliPath";
import "../../services/services.css";

export interface BundledCliStatus {
  /** The packed package's version; null when the build packs no agent. */
  version: string | null;
  available: boolean;
  installed: boolean;
  installedVersion: string | null;
  installedPath: string | null;
  current: boolean;
  packagePath: string | null;
}

export const NO_PACKED_AGENT = "No packed agent is included in this build.";
/** Why the update cannot run: it is the agent itself that updates, so there must be one to run. */
export const UPDATE_NEEDS_AGENT =
  "No agent was found to run the update: install the agent or give its path above first.";

export function installLabel(status: Pick<BundledCliStatus, "installed" | "current" | "version">): string {
  const verb = !status.installed ? "Install" : status.current ? "Repair" : "Upgrade / repair";
  return `${verb} verified CLI ${status.version}`;
}

/** Without a packed agent there is nothing to compare the detected one with. */
export function detectedLine(status: BundledCliStatus): string {
  const version = status.installedVersion ? `v${status.installedVersion}` : "version unknown";
  const path = status.installedPath ? ` — ${status.installedPath}` : "";
  const suffix =
    status.version === null ? "" : status.current ? " (verified current)" : ` (verified bundle is v${status.version})`;
  return `Detected CLI ${version}${path}${suffix}`;
}

function detectedClass(status: BundledCliStatus): string {
  if (status.version === null) return "settings-status";
  return `settings-status ${status.current ? "ok" : "warn"}`;
}

function runningPanesQuestion(count: number): string {
  if (count === 1)
    return "A terminal pane is running. If the install changes the active CLI, it restarts and what runs in it ends. Install now?";
  return `${count} terminal panes are running. If the install changes the active CLI, they restart and what runs in them ends. Install now?`;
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
  const store = useAppStoreApi<DeckRunStore>();
  const customPath = useAppStore((s) => s.settings.quelmarisCliPath);
  const detected = useAppStore((s) => s.quelmarisCliPath);
  const [bundle, setBundle] = useState<BundledCliStatus | null>(null);
  const [busy, setBusy] = useState<"install" | "update" | null>(null);
  const [log, setLog] = useState<string | null>(null);
  // The number of running panes the user was asked about, while the question is open.
  const [confirming, setConfirming] = useState<number | null>(null);
  const cancelRef = useRef<HTMLButtonElement>(null);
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

  useEffect(() => {
    if (confirming !== null) cancelRef.current?.focus();
  }, [confirming]);

  // Both end by falling back to detection, so that the CLI just installed or
  // updated is the one the terminals and the account actions use.
  const install = async () => {
    if (busy) return;
    setConfirming(null);
    setBusy("install");
    const running = store.getState().activeSessions.length > 0;
    try {
      const output = await installBundledCli();
      const { updateSettings, refreshCli, refreshAuth } = store.getState();
      const epoch = store.getState().terminalEpoch;
      await updateSettings({ quelmarisCliPath: undefined });
      const path = await refreshCli();
      const restarted = running && store.getState().terminalEpoch !== epoch;
      await refreshAuth(true, true);
      setLog(`${output.trim()}\nActive CLI: ${path ?? "not detected"}.${restarted ? " Terminal panes were restarted." : ""}`);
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

  // A changed CLI restarts every pane, ending what runs in them: ask first
  // when any is running.
  const askThenInstall = () => {
    if (busy) return;
    const running = store.getState().activeSessions.length;
    if (running > 0) setConfirming(running);
    else void install();
  };

  const installed = Boolean(customPath) || Boolean(detected);
  const updateWhyId = useId();
  const status = customPath ? "Using custom CLI path." : detected ? "CLI detected automatically." : "CLI not found on PATH.";

  return (
    <section className="settings-section agent-runtime" hidden={hidden} aria-labelledby="agent-runtime-title">
      <h3 id="agent-runtime-title">Agent runtime updates</h3>
      <p className="settings-hint">
        Drelvaunt and its coding runtime update separately. Repair the runtime here if it is missing or outdated.
      </p>
      <CliPathField />
      <p className={`settings-status${installed ? "" : " warn"}`}>{status}</p>
      {installed && bundle ? <p className={detectedClass(bundle)}>{detectedLine(bundle)}</p> : null}
      {bundle && bundle.version === null ? <p className="settings-status">{NO_PACKED_AGENT}</p> : null}
      <div className="settings-actions">
        {bundle?.available && bundle.version !== null ? (
          <button
            type="button"
            className="settings-btn settings-btn--primary"
            disabled={busy !== null || confirming !== null}
            onClick={askThenInstall}
          >
            {busy === "install" ? "Installing verified CLI…" : installLabel(bundle)}
          </button>
        ) : null}
        <button
          type="button"
          className="settings-btn"
          disabled={busy !== null || !installed}
          aria-describedby={installed ? undefined : updateWhyId}
          onClick={() => void update()}
        >
          {busy === "update" ? "Updating…" : "Run quelmaris update"}
        </button>
      </div>
      {installed ? null : (
        <p className="settings-hint" id={updateWhyId}>
          {UPDATE_NEEDS_AGENT}
        </p>
      )}
      {confirming !== null ? (
        <div className="agent-install-confirm" role="group" aria-labelledby="agent-install-confirm-text">
          <p id="agent-install-confirm-text">{runningPanesQuestion(confirming)}</p>
          <div className="settings-actions">
            <button type="button" className="settings-btn settings-btn--primary" onClick={() => void install()}>
              Install now
            </button>
            <button type="button" className="settings-btn" ref={cancelRef} onClick={() => setConfirming(null)}>
              Cancel
            </button>
          </div>
        </div>
      ) : null}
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
