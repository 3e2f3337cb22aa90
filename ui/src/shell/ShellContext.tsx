import { createContext, useContext } from "react";
import type { PageId } from "./navigation";
import type {
  EcosystemAccount,
  EcosystemActivity,
  EcosystemReadiness,
  EcosystemWallet,
  MediaProfile,
  SocialStatus,
  WorkspaceDefinition,
} from "../types/records";

export type ActivityFilter = "all" | "project";

export interface ShellSnapshots {
  accountSnapshot: EcosystemAccount;
  activitySnapshot: EcosystemActivity | null;
  readinessSnapshot: EcosystemReadiness | null;
  mediaProfiles: MediaProfile[];
  walletSnapshot: EcosystemWallet | null;
  walletError: string;
}

/** What the loaders of the accounts and media parts do for the shell. */
export interface ShellLoaders {
  refreshEcosystemAccount(): Promise<void>;
  refreshActivity(): Promise<void>;
  /** Rejects with the failure's text; the caller shows it. */
  refreshConnections(): Promise<void>;
  refreshWallet(): Promise<void>;
  /** Makes every wallet answer still on its way stale. */
  dropWalletRequests(): void;
}

/** What the shell offers the pages drawn in its body. */
export interface ShellApi extends ShellSnapshots, ShellLoaders {
  navigate(id: PageId): void;
  runBusy(action: () => Promise<unknown>): Promise<void>;
  addProject(): Promise<void>;
  showNotice(text: string): void;
  busy: boolean;
  activityFilter: ActivityFilter;
  setActivityFilter(filter: ActivityFilter): void;
  /** For the loaders of the accounts and media parts, which fill the snapshots. */
  setSnapshots(changes: Partial<ShellSnapshots>): void;
  signedIn: boolean;
  accountLabel: string;
  socialStatus: SocialStatus | null;
  inProgressCount: number;
  attentionCount: number;
  activeWorkspace: WorkspaceDefinition | null;
  /** Activity runs and media jobs under the Activity page's project filter. */
  filteredRuns: NonNullable<EcosystemActivity["runs"]>;
  filteredMedia: NonNullable<EcosystemActivity["media"]>;
}

export const ShellContext = createContext<ShellApi | null>(null);

export function useShell(): ShellApi {
  const shell = useContext(ShellContext);
  if (!shell) throw new Error("useShell is only available inside the application shell.");
  return shell;
}
