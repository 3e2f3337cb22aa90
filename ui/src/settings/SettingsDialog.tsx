import { createContext, useContext, useEffect, useRef, useState } from "react";
import { failureText, normalizeToolsTab, useAppStore, useAppStoreApi } from "../shell/store";
import { exportDiagnostics } from "../shell/commands";
import { useContributions, type SettingsBlockProps } from "../shell/contributions";
import { settingsSections, toolsTabOptions, trapFocus } from "./sections";
import "./settings.css";

export function AgentPreferencesSection({ hidden }: SettingsBlockProps) {
  const settings = useAppStore((s) => s.settings);
  const updateSettings = useAppStore((s) => s.updateSettings);
  const boxes = [
    { key: "showReportPanel", label: "Show tools panel (Report · Creative · Sky-Rel · Templates)", checked: settings.showReportPanel },
    { key: "comfortPromptEnabled", label: "Comfort prompt bar (Main Agent)", checked: settings.comfortPromptEnabled ?? true },
    { key: "orvikAutoRoute", label: "ORVIK auto-route (Main Agent comfort prompt)", checked: settings.orvikAutoRoute ?? true },
  ] as const;
  return (
    <section className="settings-section" hidden={hidden}>
      <h3>Agent workspace preferences</h3>
      {boxes.map((box) => (
        <label key={box.key} className="settings-row">
          <span>{box.label}</span>
          <input
            type="checkbox"
            checked={box.checked !== false}
            onChange={(e) => void updateSettings({ [box.key]: e.target.checked })}
          />
        </label>
      ))}
      <label className="settings-row settings-row--stack">
        <span>Default tools tab</span>
        <select
          value={normalizeToolsTab(settings.toolsTab)}
          onChange={(e) => void updateSettings({ toolsTab: e.target.value })}
        >
          {toolsTabOptions.map((o) => (
            <option key={o.value} value={o.value}>
              {o.label}
            </option>
          ))}
        </select>
      </label>
    </section>
  );
}

export interface DiagnosticsState {
  exporting: boolean;
  message: string;
}

// Held by the dialog, not the block, so that the last export message survives
// closing and reopening the dialog.
const DiagnosticsStateContext = createContext<[DiagnosticsState, (s: DiagnosticsState) => void]>([
  { exporting: false, message: "" },
  () => undefined,
]);

export function DiagnosticsSection({ hidden }: SettingsBlockProps) {
  const [state, setState] = useContext(DiagnosticsStateContext);
  const run = async () => {
    setState({ exporting: true, message: "" });
    try {
      const path = await exportDiagnostics();
      setState({ exporting: false, message: `Support file created: ${path}` });
    } catch (reason) {
      setState({ exporting: false, message: failureText(reason) });
    }
  };
  return (
    <section className="settings-section" hidden={hidden}>
      <h3>Diagnostics &amp; support</h3>
      <p className="settings-hint">
        Export a structured support file with a correlation ID, app/platform metadata, non-secret settings, and the
        latest diagnostic log. Authentication tokens, passwords, and BYOK keys are never included.
      </p>
      <div className="settings-actions">
        <button type="button" className="settings-btn" disabled={state.exporting} onClick={() => void run()}>
          {state.exporting ? "Exporting…" : "Export support file"}
        </button>
      </div>
      {state.message ? (
        <pre className="settings-log" aria-live="polite">
          {state.message}
        </pre>
      ) : null}
    </section>
  );
}

export function SettingsDialog() {
  const store = useAppStoreApi();
  const open = useAppStore((s) => s.settingsOpen);
  const section = useAppStore((s) => s.settingsSection);
  const setSettingsOpen = useAppStore((s) => s.setSettingsOpen);
  const { settingsBlocks } = useContributions();
  const dialogRef = useRef<HTMLDialogElement>(null);
  const bodyRef = useRef<HTMLDivElement>(null);
  const diagnostics = useState<DiagnosticsState>({ exporting: false, message: "" });

  useEffect(() => {
    const dialog = dialogRef.current;
    if (!dialog) return;
    if (open && !dialog.open) dialog.showModal();
    if (!open && dialog.open) dialog.close();
  }, [open]);

  useEffect(() => {
    if (bodyRef.current) bodyRef.current.scrollTop = 0;
  }, [section, open]);

  const hide = (id: string) => section !== id;

  return (
    <dialog
      ref={dialogRef}
      className="modal settings-dialog"
      aria-labelledby="settings-title"
      onCancel={() => setSettingsOpen(false)}
      onClose={() => {
        if (!dialogRef.current?.open) setSettingsOpen(false);
      }}
      onKeyDown={(e) => {
        if (dialogRef.current) trapFocus(e, dialogRef.current);
      }}
    >
      {open ? (
        <>
          <header className="modal__header">
            <h2 id="settings-title">Settings</h2>
            <button type="button" className="modal__close" aria-label="Close settings" onClick={() => setSettingsOpen(false)}>
              ×
            </button>
          </header>
          <nav className="settings-navigation" aria-label="Settings sections">
            {settingsSections.map((s) => (
              <button
                key={s.id}
                type="button"
                aria-current={section === s.id ? "page" : undefined}
                onClick={() => store.setState({ settingsSection: s.id })}
              >
                {s.label}
              </button>
            ))}
          </nav>
          <div className="modal__body" ref={bodyRef}>
            <DiagnosticsStateContext.Provider value={diagnostics}>
              {settingsBlocks.map(({ section: id, Block }, i) => (
                <Block key={i} hidden={hide(id)} />
              ))}
            </DiagnosticsStateContext.Provider>
          </div>
        </>
      ) : null}
    </dialog>
  );
}
