// What the parts of the application hand to the shell: the pages it draws in
// its body, the blocks of the Settings dialog and the bodies of the deck's
// tools column. The application's root (src/app) fills this in and provides
// it; the shell and the frames that host these pieces only look them up, so
// they know no part by name.
import type { ComponentType } from "react";
import { requiredContext } from "./requiredContext";
import type { PageId } from "./navigation";
import type { ShellApi, ShellLoaders } from "./ShellContext";
import type { EcosystemReadiness, EcosystemWallet, MediaProfile } from "../types/records";

/**
 * A Settings block of another part: its section and heading. Blocks are
 * mounted only while the dialog is open, so their secret inputs empty
 * themselves on close; state that must outlive a close is held above them.
 */
export interface SettingsBlockProps {
  hidden: boolean;
}

export interface HomePageProps {
  navigate: (id: PageId) => void;
  inProgressCount: number;
  attentionCount: number;
  signedIn: boolean;
  walletSnapshot: EcosystemWallet | null;
  readinessSnapshot: EcosystemReadiness | null;
  mediaProfiles: MediaProfile[];
}

/** The shell's pages, by the rail entry that shows them. */
export interface ShellPages {
  home: ComponentType<HomePageProps>;
  assistant: ComponentType<Pick<ShellApi, "navigate">>;
  /** The project deck, mounted inside the Projects & agents stage. */
  agents: ComponentType<{ embedded?: boolean }>;
  creative: ComponentType<Pick<ShellApi, "navigate" | "addProject" | "activeWorkspace">>;
  campaigns: ComponentType<Pick<ShellApi, "navigate" | "runBusy" | "socialStatus">>;
  activity: ComponentType<{ shell: ShellApi }>;
  ecosystem: ComponentType<Pick<ShellApi, "runBusy">>;
  account: ComponentType<{ shell: ShellApi }>;
}

/** One block of the Settings dialog and the section whose tab shows it. */
export interface SettingsBlock {
  section: string;
  Block: ComponentType<SettingsBlockProps>;
}

export interface ShellContributions {
  pages: ShellPages;
  /** Drawn once beside the pages; it opens and closes itself from the store. */
  SettingsDialog: ComponentType;
  /** The dialog's blocks in the order they are drawn. */
  settingsBlocks: readonly SettingsBlock[];
  /** Bodies of the deck's tools column by tab id; a tab without one shows the report. */
  toolTabs: Readonly<Record<string, ComponentType>>;
  /** The snapshot loaders and the background media refresh, run while the shell is mounted. */
  useLoaders(shell: ShellApi): ShellLoaders;
}

export const [ContributionsProvider, useContributions] = requiredContext<ShellContributions>(
  "The application's pages are not registered with the shell.",
);
