import { useActiveWorkspace, useAppStore } from "../shell/store";
import type { WorkspaceDefinition } from "../types/records";
import { V4_PRESET_ID } from "../lib/presets";
import type { SettingsBlockProps } from "../shell/contributions";
import { shownName } from "../lib/text";

/** The Settings block for the active workspace's agent options. */
export function ActiveWorkspaceSection({ hidden, workspace }: { hidden: boolean; workspace: WorkspaceDefinition }) {
  const save = useAppStore((s) => s.saveActiveWorkspaceSettings);
  const active = useActiveWorkspace() ?? workspace;
  const options = active.quelmaris;
  const change = (changes: Partial<WorkspaceDefinition["quelmaris"]>) => {
    save(changes).catch(() => {
      // The page stays as it was; the next change saves again.
    });
  };
  return (
    <section className="settings-section" hidden={hidden}>
      <h3>Active workspace — {shownName(active.name)}</h3>
      <label className="settings-row">
        <span>Debug mode</span>
        <input type="checkbox" checked={options.debugMode} onChange={(e) => change({ debugMode: e.target.checked })} />
      </label>
      <p className="settings-hint">
        Session history is managed by the agent runtime. V3 tool auto-approval applies on the next agent restart; Creative
        generation and publication retain their own approval controls.
      </p>
      <label className="settings-row">
        <span>Auto-approve tools</span>
        <input
          type="checkbox"
          checked={options.autoApprove}
          disabled={active.preset === V4_PRESET_ID}
          onChange={(e) => change({ autoApprove: e.target.checked })}
        />
      </label>
    </section>
  );
}

const v4Fields = [
  { key: "v4RuntimePath", label: "V4 runtime folder", placeholder: "Folder containing main_agent.py" },
  { key: "v4GatewayUrl", label: "V4 gateway URL", placeholder: "https://gateway.example.com or http://127.0.0.1:8101" },
  { key: "v4PythonPath", label: "Python executable", placeholder: "Python from your V4 environment" },
] as const;

/** The Settings block for where the V4 runtime lives on this computer. */
/** The active workspace's block of the Settings dialog; nothing while no workspace is active. */
export function ActiveWorkspaceBlock({ hidden }: SettingsBlockProps) {
  const workspace = useActiveWorkspace();
  return workspace ? <ActiveWorkspaceSection hidden={hidden} workspace={workspace} /> : null;
}

export function V4RuntimeSection({ hidden }: { hidden: boolean }) {
  const settings = useAppStore((s) => s.settings);
  const updateSettings = useAppStore((s) => s.updateSettings);
  return (
    <section className="settings-section" hidden={hidden}>
      <h3>V4 runtime on this computer</h3>
      <p className="settings-hint">
        Choose your installed V4 runtime and Python environment. These paths apply when you restart a V4 agent.
      </p>
      {v4Fields.map((f) => (
        <label key={f.key} className="settings-row settings-row--stack">
          <span>{f.label}</span>
          <input
            value={typeof settings[f.key] === "string" ? (settings[f.key] as string) : ""}
            placeholder={f.placeholder}
            onChange={(e) => void updateSettings({ [f.key]: e.target.value })}
          />
        </label>
      ))}
    </section>
  );
}
