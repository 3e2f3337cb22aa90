// The one place that knows every part of the application: it hands the shell
// its pages, the Settings dialog its blocks and the deck its tool tabs.
import type { ShellContributions } from "../shell/contributions";
import { HomePage } from "../home/HomePage";
import { AssistantPage } from "../assistant/AssistantPage";
import { TextProviderSection } from "../assistant/TextProviderSection";
import { WorkspaceShell } from "../deck/WorkspaceShell";
import { ActiveWorkspaceBlock, V4RuntimeSection } from "../deck/WorkspaceSettings";
import { CreatePage } from "../media/CreatePage";
import { CreativeTab } from "../media/CreativeTab";
import { ProviderConnections } from "../media/ProviderConnections";
import { CampaignsPage, SocialToolTab } from "../campaigns/CampaignsPage";
import { ActivityPage } from "../ecosystem/ActivityPage";
import { AppsPage } from "../ecosystem/AppsPage";
import { useEcosystemLoaders } from "../ecosystem/loaders";
import { SettingsPage } from "../settings/SettingsPage";
import { AgentPreferencesSection, DiagnosticsSection, SettingsDialog } from "../settings/SettingsDialog";
import { AppUpdatesSection } from "../settings/AppUpdatesSection";
import { AgentAccountSection } from "../settings/agent/AgentAccountSection";
import { AgentRuntimeSection } from "../settings/agent/AgentRuntimeSection";
import { ServiceConfigurationSection } from "../settings/agent/ServiceConfigurationSection";
import { ServiceHealth, ServiceHealthView } from "../services/ServiceHealth";
import { FenmoorPanel } from "../codeplan/views/FenmoorPanel";
import { OrvikPanel } from "../codeplan/views/OrvikPanel";
import { SkyrelTab, TemplatesTab } from "../codeplan/views/ServiceToolViews";

export const appContributions: ShellContributions = {
  pages: {
    home: HomePage,
    assistant: AssistantPage,
    agents: WorkspaceShell,
    creative: CreatePage,
    campaigns: CampaignsPage,
    activity: ActivityPage,
    ecosystem: AppsPage,
    account: SettingsPage,
  },
  SettingsDialog,
  // Each tab shows only its own section's blocks; within a section this is the order on screen.
  settingsBlocks: [
    { section: "agents", Block: AgentPreferencesSection },
    { section: "account", Block: AgentAccountSection },
    { section: "updates", Block: AppUpdatesSection },
    { section: "updates", Block: AgentRuntimeSection },
    { section: "advanced", Block: ServiceHealth },
    { section: "advanced", Block: ServiceConfigurationSection },
    { section: "advanced", Block: DiagnosticsSection },
    { section: "advanced", Block: V4RuntimeSection },
    { section: "providers", Block: TextProviderSection },
    { section: "providers", Block: ProviderConnections },
    { section: "agents", Block: ActiveWorkspaceBlock },
  ],
  toolTabs: {
    social: SocialToolTab,
    fenmoor: FenmoorPanel,
    health: ServiceHealthView,
    creative: CreativeTab,
    orvik: OrvikPanel,
    skyrel: SkyrelTab,
    templates: TemplatesTab,
  },
  useLoaders: useEcosystemLoaders,
};
