import { EcoCard, EcoPage, EcoPageHeading } from "../widgets/Eco";
import { useAppStore } from "../shell/store";
import { AccountPanels } from "../ecosystem/AccountPanels";
import type { ShellApi } from "../shell/ShellContext";
import "./settings.css";

export function SettingsPage({ shell }: { shell: ShellApi }) {
  const setSettingsOpen = useAppStore((s) => s.setSettingsOpen);
  const updateInfo = useAppStore((s) => s.updateInfo);
  const appVersion = useAppStore((s) => s.appVersion);
  const updatesText = updateInfo?.updateAvailable
    ? `Drelvaunt ${updateInfo.latestVersion ?? ""} is available.`
    : `Installed Drelvaunt ${appVersion ?? "—"}. Check for app and agent runtime updates.`;
  return (
    <EcoPage>
      <EcoPageHeading
        eyebrow="MAKE DRELVAUNT YOURS"
        title="Settings"
        description="Manage your accounts, provider keys and updates. Connect only what your next task needs."
      />
      <div className="eco-grid three settings-shortcuts">
        <EcoCard
          icon="↗"
          title="Provider keys"
          text="Connect your own accounts for text, images, video and audio."
          label="Manage provider keys"
          onClick={() => setSettingsOpen(true, "providers")}
        />
        <EcoCard
          icon="↓"
          title="Updates"
          text={updatesText}
          label="Check app & runtime updates"
          onClick={() => setSettingsOpen(true, "updates")}
        />
        <EcoCard
          icon="⌘"
          title="Agent preferences"
          text="Choose workspace tools, prompt behaviour and agent approval settings."
          label="Configure agents"
          onClick={() => setSettingsOpen(true, "agents")}
        />
      </div>
      <AccountPanels shell={shell} />
    </EcoPage>
  );
}
