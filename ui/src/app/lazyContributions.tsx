// The application's parts as the running page hands them to the shell: the first screen (the
// frame, Home and the Settings dialog's frame) comes with the page, every other page, Settings
// block and tool tab loads the first time it is drawn, or ahead of that once start-up is over
// (`loadAllContributions`). The list is the one of ./contributions, which tests use whole.
import type { ComponentType } from "react";
import type { ShellContributions, ShellPages } from "../shell/contributions";
import { LibrariesProvider } from "../shell/libraries";
import { HomePage } from "../home/HomePage";
import { AgentPreferencesSection, DiagnosticsSection, SettingsDialog } from "../settings/SettingsDialog";
import { useEcosystemLoaders } from "../ecosystem/loaders";
import { lazyView, type LazyView } from "./lazyView";

const deckModule = () => import("../deck/WorkspaceShell");
const deckSettings = () => import("../deck/WorkspaceSettings");
const campaignsModule = () => import("../campaigns/CampaignsPage");
const serviceHealth = () => import("../services/ServiceHealth");
const serviceTools = () => import("../codeplan/views/ServiceToolViews");

// The deck is the one part that draws with the big libraries; they come with it.
const agents = lazyView<{ embedded?: boolean }>(async () => {
  const [{ WorkspaceShell }, { frontEndLibraries }] = await Promise.all([deckModule(), import("./libraries")]);
  return function DeckWithLibraries(props: { embedded?: boolean }) {
    return (
      <LibrariesProvider value={frontEndLibraries}>
        <WorkspaceShell {...props} />
      </LibrariesProvider>
    );
  };
});

const pages: ShellPages = {
  home: HomePage,
  assistant: lazyView(async () => (await import("../assistant/AssistantPage")).AssistantPage),
  agents,
  creative: lazyView(async () => (await import("../media/CreatePage")).CreatePage),
  campaigns: lazyView(async () => (await campaignsModule()).CampaignsPage),
  activity: lazyView(async () => (await import("../ecosystem/ActivityPage")).ActivityPage),
  ecosystem: lazyView(async () => (await import("../ecosystem/AppsPage")).AppsPage),
  account: lazyView(async () => (await import("../settings/SettingsPage")).SettingsPage),
};

const block = (load: () => Promise<ComponentType<{ hidden: boolean }>>) => lazyView(load);
const tab = (load: () => Promise<ComponentType>) => lazyView<object>(load);

export const lazyContributions: ShellContributions = {
  pages,
  SettingsDialog,
  // Each tab shows only its own section's blocks; within a section this is the order on screen.
  settingsBlocks: [
    { section: "agents", Block: AgentPreferencesSection },
    { section: "account", Block: block(async () => (await import("../settings/agent/AgentAccountSection")).AgentAccountSection) },
    { section: "updates", Block: block(async () => (await import("../settings/AppUpdatesSection")).AppUpdatesSection) },
    { section: "updates", Block: block(async () => (await import("../settings/agent/AgentRuntimeSection")).AgentRuntimeSection) },
    { section: "advanced", Block: block(async () => (await serviceHealth()).ServiceHealth) },
    { section: "advanced", Block: block(async () => (await import("../settings/agent/ServiceConfigurationSection")).ServiceConfigurationSection) },
    { section: "advanced", Block: DiagnosticsSection },
    { section: "advanced", Block: block(async () => (await deckSettings()).V4RuntimeSection) },
    { section: "providers", Block: block(async () => (await import("../assistant/TextProviderSection")).TextProviderSection) },
    { section: "providers", Block: block(async () => (await import("../media/ProviderConnections")).ProviderConnections) },
    { section: "agents", Block: block(async () => (await deckSettings()).ActiveWorkspaceBlock) },
  ],
  toolTabs: {
    social: tab(async () => (await campaignsModule()).SocialToolTab),
    fenmoor: tab(async () => (await import("../codeplan/views/FenmoorPanel")).FenmoorPanel),
    health: tab(async () => (await serviceHealth()).ServiceHealthView),
    creative: tab(async () => (await import("../media/CreativeTab")).CreativeTab),
    orvik: tab(async () => (await import("../codeplan/views/OrvikPanel")).OrvikPanel),
    skyrel: tab(async () => (await serviceTools()).SkyrelTab),
    templates: tab(async () => (await serviceTools()).TemplatesTab),
  },
  useLoaders: useEcosystemLoaders,
};

const isLazy = (view: unknown): view is LazyView<object> =>
  typeof view === "function" && typeof (view as { load?: unknown }).load === "function";

/** Every lazily loaded view of the contributions, as its loader. */
export function lazyViewsOf(contributions: ShellContributions): Array<LazyView<object>> {
  const views: unknown[] = [
    ...Object.values(contributions.pages),
    ...contributions.settingsBlocks.map((b) => b.Block),
    ...Object.values(contributions.toolTabs),
  ];
  return views.filter(isLazy);
}

/** Loads every part the first screen left out, one after the other, so none waits when first drawn. */
export async function loadAllContributions(contributions: ShellContributions = lazyContributions): Promise<void> {
  for (const view of lazyViewsOf(contributions)) await view.load().catch(() => {});
}
