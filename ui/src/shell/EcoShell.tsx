import { useCallback, useEffect, useLayoutEffect, useMemo, useRef, useState } from "react";
import { useActiveWorkspace, useAppStore } from "./store";
import { ACTIVITY_ERROR_EVENT } from "./runReceipts";
import { QuelmarisLogo } from "../widgets/QuelmarisLogo";
import { pickFolder } from "./pickFolder";
import { SOLO_PRESET_ID } from "../lib/presets";
import {
  accountLabelOf,
  attentionCount as countAttention,
  inProgressCount as countInProgress,
  navigationItems,
  pageTitles,
  projectNameFromPath,
  SHOW_AGENT_EVENT,
  signedInOf,
  socialStatusOf,
  filterByWorkspace,
  type PageId,
} from "./navigation";
import { ShellContext, type ActivityFilter, type ShellApi, type ShellLoaders, type ShellSnapshots } from "./ShellContext";
import { useContributions } from "./contributions";
import { busyAction } from "./busyAction";
import { shownName } from "../lib/text";
import "./shell.css";

/** What the shell's loader operations do before the loaders first ran. */
const idleLoaders: ShellLoaders = {
  refreshEcosystemAccount: async () => undefined,
  refreshActivity: async () => undefined,
  refreshConnections: async () => undefined,
  refreshWallet: async () => undefined,
  dropWalletRequests: () => undefined,
};

const initialSnapshots: ShellSnapshots = {
  accountSnapshot: { authenticated: false },
  activitySnapshot: null,
  readinessSnapshot: null,
  mediaProfiles: [],
  walletSnapshot: null,
  walletError: "",
};

export function EcoShell() {
  const { pages, SettingsDialog, useLoaders } = useContributions();
  const { home: HomePage, assistant: AssistantPage, agents: WorkspaceShell, creative: CreatePage } = pages;
  const { campaigns: CampaignsPage, activity: ActivityPage, ecosystem: AppsPage, account: SettingsPage } = pages;
  const loading = useAppStore((s) => s.loading);
  const auth = useAppStore((s) => s.auth);
  const updateInfo = useAppStore((s) => s.updateInfo);
  const appVersion = useAppStore((s) => s.appVersion);
  const workspaces = useAppStore((s) => s.workspaces);
  const activeWorkspaceId = useAppStore((s) => s.activeWorkspaceId);
  const selectWorkspace = useAppStore((s) => s.selectWorkspace);
  const addWorkspace = useAppStore((s) => s.addWorkspace);
  const activeWorkspace = useActiveWorkspace();

  const [currentPage, setCurrentPage] = useState<PageId>("home");
  const [agentsMounted, setAgentsMounted] = useState(false);
  const [notice, setNotice] = useState("");
  const [busy, setBusy] = useState(false);
  const [snapshots, setSnapshotState] = useState<ShellSnapshots>(initialSnapshots);
  const [activityFilter, setActivityFilter] = useState<ActivityFilter>("all");
  const bodyRef = useRef<HTMLDivElement>(null);
  const handledPage = useRef<PageId>("home");

  const navigate = useCallback((id: PageId) => {
    if (id === "agents") setAgentsMounted(true);
    setCurrentPage(id);
    setNotice("");
  }, []);

  const runBusy = useCallback((action: () => Promise<unknown>) => busyAction(action, setBusy, setNotice), []);

  const addProject = useCallback(
    () =>
      runBusy(async () => {
        const path = await pickFolder();
        if (!path) return;
        await addWorkspace(projectNameFromPath(path), path, SOLO_PRESET_ID, {});
        // The new workspace is the active one: its deck is where the user goes next.
        navigate("agents");
      }),
    [runBusy, addWorkspace, navigate],
  );

  const setSnapshots = useCallback((changes: Partial<ShellSnapshots>) => {
    setSnapshotState((prev) => ({ ...prev, ...changes }));
  }, []);

  useEffect(() => {
    const showAgent = () => {
      setAgentsMounted(true);
      setCurrentPage("agents");
    };
    const activityError = (event: Event) => setNotice(String((event as CustomEvent<unknown>).detail ?? ""));
    window.addEventListener(SHOW_AGENT_EVENT, showAgent);
    window.addEventListener(ACTIVITY_ERROR_EVENT, activityError);
    return () => {
      window.removeEventListener(SHOW_AGENT_EVENT, showAgent);
      window.removeEventListener(ACTIVITY_ERROR_EVENT, activityError);
    };
  }, []);

  const focusCurrentPage = useCallback(() => {
    bodyRef.current?.querySelector<HTMLElement>("[data-page-focus]:not([hidden])")?.focus();
  }, []);

  // The first display moves no focus; each later page change focuses the new page.
  useLayoutEffect(() => {
    if (currentPage === handledPage.current) return;
    focusCurrentPage();
    handledPage.current = currentPage;
  });

  const socialStatus = socialStatusOf(snapshots.activitySnapshot, snapshots.readinessSnapshot);
  const signedIn = signedInOf(snapshots.accountSnapshot, auth);
  const accountLabel = accountLabelOf(snapshots.accountSnapshot, auth);
  const inProgressCount = countInProgress(snapshots.activitySnapshot, socialStatus);
  const attentionCount = countAttention(snapshots.activitySnapshot, socialStatus);
  const filteredRuns = useMemo(
    () => filterByWorkspace(snapshots.activitySnapshot?.runs, activityFilter, activeWorkspace?.rootPath),
    [snapshots.activitySnapshot, activityFilter, activeWorkspace],
  );
  const filteredMedia = useMemo(
    () => filterByWorkspace(snapshots.activitySnapshot?.media, activityFilter, activeWorkspace?.rootPath),
    [snapshots.activitySnapshot, activityFilter, activeWorkspace],
  );
  // The loaders need the shell and the shell offers the loaders: pages reach
  // them through this reference, filled in below on every render.
  const loaders = useRef<ShellLoaders>(idleLoaders);
  const loaderOps = useMemo(
    () => ({
      refreshEcosystemAccount: () => loaders.current.refreshEcosystemAccount(),
      refreshActivity: () => loaders.current.refreshActivity(),
      refreshConnections: () => loaders.current.refreshConnections(),
      refreshWallet: () => loaders.current.refreshWallet(),
      dropWalletRequests: () => loaders.current.dropWalletRequests(),
    }),
    [],
  );

  const shell: ShellApi = useMemo(
    () => ({
      ...snapshots,
      navigate,
      runBusy,
      addProject,
      showNotice: setNotice,
      busy,
      activityFilter,
      setActivityFilter,
      setSnapshots,
      signedIn,
      accountLabel,
      socialStatus,
      inProgressCount,
      attentionCount,
      activeWorkspace,
      filteredRuns,
      filteredMedia,
      ...loaderOps,
    }),
    [
      filteredRuns,
      filteredMedia,
      loaderOps,
      snapshots,
      navigate,
      runBusy,
      addProject,
      busy,
      activityFilter,
      setSnapshots,
      signedIn,
      accountLabel,
      socialStatus,
      inProgressCount,
      attentionCount,
      activeWorkspace,
    ],
  );

  loaders.current = useLoaders(shell);

  if (loading) return <div className="app-loading">Opening your Quelmaris application…</div>;

  const live = socialStatus?.enabled === true && socialStatus?.running === true;
  const current = (id: PageId) => (currentPage === id ? "page" : undefined);

  return (
    <ShellContext.Provider value={shell}>
      <div className="eco-shell">
        <button type="button" className="eco-skip" onClick={focusCurrentPage}>
          Skip to content
        </button>
        <aside className="eco-rail">
          <div className="eco-brand">
            <QuelmarisLogo size={40} />
            <div>
              <strong>QUELMARIS</strong>
              <span>Drelvaunt</span>
            </div>
          </div>
          <p className="eco-rail-label">YOUR LOCAL APPLICATION</p>
          <nav aria-label="Application">
            {navigationItems.map((item) => (
              <button
                key={item.id}
                type="button"
                title={item.label}
                aria-current={current(item.id)}
                onClick={() => navigate(item.id)}
              >
                <span aria-hidden="true">{item.icon}</span>
                {item.label}
                {item.id === "activity" && inProgressCount > 0 ? <b>{inProgressCount}</b> : null}
              </button>
            ))}
          </nav>
          <div className="eco-rail-bottom">
            <div className="eco-worker" title={live ? "Campaign worker enabled" : "Campaign worker paused"}>
              <i className={live ? "is-live" : undefined} />
              <span>{live ? "Campaign worker enabled" : "Campaign worker paused"}</span>
            </div>
            <button type="button" aria-current={current("ecosystem")} onClick={() => navigate("ecosystem")}>
              Apps
            </button>
            <button type="button" aria-current={current("account")} onClick={() => navigate("account")}>
              Settings
              {updateInfo?.updateAvailable ? (
                <>
                  {" "}
                  <span className="eco-dot" />
                </>
              ) : null}
            </button>
            <small>Version {appVersion ?? "—"}</small>
          </div>
        </aside>
        <div className="eco-body" ref={bodyRef}>
          <header className="eco-topbar">
            <div className="eco-breadcrumb">
              Your ecosystem <span>/</span> {pageTitles[currentPage]}
            </div>
            <div className="eco-topbar-actions">
              <select
                aria-label="Active project"
                value={activeWorkspaceId ?? ""}
                onChange={(e) => {
                  const id = e.target.value;
                  void runBusy(() => selectWorkspace(id));
                }}
              >
                <option value="" disabled>
                  Select a project
                </option>
                {workspaces.map((w) => (
                  <option key={w.id} value={w.id}>
                    {shownName(w.name)}
                  </option>
                ))}
              </select>
              <button type="button" disabled={busy} onClick={() => void addProject()}>
                + Project
              </button>
              <button type="button" className="eco-account-button" onClick={() => navigate("account")}>
                {signedIn ? accountLabel : "Sign in"}
              </button>
            </div>
          </header>
          {notice ? (
            <div className="eco-notice" role="status">
              <span>{notice}</span>
              <button type="button" aria-label="Dismiss message" onClick={() => setNotice("")}>
                ×
              </button>
            </div>
          ) : null}
          {currentPage === "assistant" ? <AssistantPage navigate={navigate} /> : null}
          {currentPage === "home" ? (
            <HomePage
              navigate={navigate}
              inProgressCount={inProgressCount}
              attentionCount={attentionCount}
              signedIn={signedIn}
              walletSnapshot={snapshots.walletSnapshot}
              readinessSnapshot={snapshots.readinessSnapshot}
              mediaProfiles={snapshots.mediaProfiles}
            />
          ) : null}
          <div
            className="eco-agent-stage"
            role="main"
            aria-label="Projects & agents"
            data-page-focus=""
            tabIndex={-1}
            hidden={currentPage !== "agents"}
          >
            {agentsMounted ? <WorkspaceShell embedded /> : null}
          </div>
          {currentPage === "creative" ? (
            <CreatePage navigate={navigate} addProject={addProject} activeWorkspace={activeWorkspace} />
          ) : null}
          {currentPage === "campaigns" ? (
            <CampaignsPage navigate={navigate} runBusy={runBusy} socialStatus={socialStatus} />
          ) : null}
          {currentPage === "activity" ? <ActivityPage shell={shell} /> : null}
          {currentPage === "ecosystem" ? <AppsPage runBusy={runBusy} /> : null}
          {currentPage === "account" ? <SettingsPage shell={shell} /> : null}
        </div>
        <SettingsDialog />
      </div>
    </ShellContext.Provider>
  );
}
