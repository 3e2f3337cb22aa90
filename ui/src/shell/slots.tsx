// Where the pages and Settings blocks of the other parts plug into the shell.
// Until a part lands, its slot draws only the frame its page or block always
// has (the page element with its title, the block with its heading): no
// controls and no made-up data. A part that lands replaces its entry here.
import type { ShellApi } from "./ShellContext";
import type { WorkspaceDefinition } from "./types";
import { ActiveWorkspaceSection as ActiveWorkspaceBlock } from "../deck/WorkspaceSettings";
import { useEcosystemLoaders, type EcosystemLoaders } from "../ecosystem/loaders";

export { AssistantPage } from "../assistant/AssistantPage";

export { CreatePage } from "../media/CreatePage";

export { CampaignsPage } from "../campaigns/CampaignsPage";

export { ActivityPage } from "../ecosystem/ActivityPage";
export { AppsPage } from "../ecosystem/AppsPage";
/** The account panels below the Settings page's top. */
export { AccountPanels } from "../ecosystem/AccountPanels";

/** The project deck, mounted inside the Projects & agents stage. */
export { WorkspaceShell } from "../deck/WorkspaceShell";

/**
 * The snapshot loaders and the background media refresh, run while the shell
 * is mounted. They belong to the accounts and media parts.
 */
export function useShellLoaders(shell: ShellApi): EcosystemLoaders {
  return useEcosystemLoaders(shell);
}

/** What the shell's loader operations do before the loaders first ran. */
export const idleLoaders: EcosystemLoaders = {
  refreshEcosystemAccount: async () => undefined,
  refreshActivity: async () => undefined,
  refreshConnections: async () => undefined,
  refreshWallet: async () => undefined,
  dropWalletRequests: () => undefined,
};

/**
 * A Settings block of another part: its section and heading. Blocks are
 * mounted only while the dialog is open, so their secret inputs empty
 * themselves on close; state that must outlive a close is held above them.
 */
export interface SettingsBlockProps {
  hidden: boolean;
}

export { AgentAccountSection } from "../settings/agent/AgentAccountSection";
export { AppUpdatesSection } from "../settings/AppUpdatesSection";
export { AgentRuntimeSection } from "../settings/agent/AgentRuntimeSection";
export { ServiceHealth } from "../services/ServiceHealth";
export { ServiceConfigurationSection } from "../settings/agent/ServiceConfigurationSection";
export { V4RuntimeSection } from "../deck/WorkspaceSettings";
export { TextProviderSection } from "../assistant/TextProviderSection";
export { ProviderConnections } from "../media/ProviderConnections";
export const ActiveWorkspaceSection = (props: SettingsBlockProps & { workspace: WorkspaceDefinition }) => (
  <ActiveWorkspaceBlock {...props} />
);

/**
 * Bodies of the deck's tools column, one per tab but "report". Each draws
 * nothing until its part lands.
 */
export { SocialToolTab } from "../campaigns/CampaignsPage";
export { FenmoorPanel as FenmoorToolTab } from "../codeplan/views/FenmoorPanel";
export { ServiceHealthView as HealthToolTab } from "../services/ServiceHealth";
export { CreativeTab as CreativeToolTab } from "../media/CreativeTab";
export { OrvikPanel as OrvikToolTab } from "../codeplan/views/OrvikPanel";
export { SkyrelTab as SkyrelToolTab, TemplatesTab as TemplatesToolTab } from "../codeplan/views/ServiceToolViews";
