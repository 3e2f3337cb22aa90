// A shell as the ecosystem pages see it, over plain data, for rendering a page alone.
import { vi } from "vitest";
import { filterByWorkspace } from "../shell/navigation";
import type { ShellApi } from "../shell/ShellContext";
import type { EcosystemActivity, WorkspaceDefinition } from "../types/records";

export function fakeShell(overrides: Partial<ShellApi> = {}): ShellApi {
  const base: ShellApi = {
    accountSnapshot: { authenticated: false },
    activitySnapshot: null,
    readinessSnapshot: null,
    mediaProfiles: [],
    walletSnapshot: null,
    walletError: "",
    navigate: vi.fn(),
    runBusy: vi.fn(async (action: () => Promise<unknown>) => {
      await action();
    }),
    addProject: vi.fn(async () => undefined),
    showNotice: vi.fn(),
    busy: false,
    activityFilter: "all",
    setActivityFilter: vi.fn(),
    setSnapshots: vi.fn(),
    signedIn: false,
    accountLabel: "",
    socialStatus: null,
    inProgressCount: 0,
    attentionCount: 0,
    activeWorkspace: null,
    filteredRuns: [],
    filteredMedia: [],
    refreshEcosystemAccount: vi.fn(async () => undefined),
    refreshActivity: vi.fn(async () => undefined),
    refreshConnections: vi.fn(async () => undefined),
    refreshWallet: vi.fn(async () => undefined),
    dropWalletRequests: vi.fn(),
  };
  const shell = { ...base, ...overrides };
  const activity: EcosystemActivity | null = shell.activitySnapshot;
  const root = (shell.activeWorkspace as WorkspaceDefinition | null)?.rootPath;
  return {
    ...shell,
    socialStatus: overrides.socialStatus ?? activity?.social ?? null,
    filteredRuns: filterByWorkspace(activity?.runs, shell.activityFilter, root),
    filteredMedia: filterByWorkspace(activity?.media, shell.activityFilter, root),
  };
}
