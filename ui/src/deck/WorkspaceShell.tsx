import { layoutSummary } from "../lib/presets";
import { useEffect, useId, useRef, useState } from "react";
import { useActiveWorkspace, useAppStore } from "../shell/store";
import type { DeckRunStore } from "../terminal/deckRunStore";
import { useContributions } from "../shell/contributions";
import { QuelmarisLogo } from "../widgets/QuelmarisLogo";
import { FoldToggle } from "../widgets/FoldToggle";
import { PaneGrid, type GridRoom } from "../terminal/PaneGrid";
import { roleLabel } from "../terminal/XTermPane";
import { AgentPrompt } from "./AgentPrompt";
import { AgentStatus } from "./AgentStatus";
import { AuthGate } from "./AuthGate";
import { isBlankRoot } from "../terminal/launch";
import { ServicesPanel } from "./ServicesPanel";
import { Sidebar, type SidebarDeps } from "./Sidebar";
import { v4StatusColor } from "./V4Canvas";
import { V4SubAgentPanel } from "./V4SubAgentPanel";
import { useDeckFolds, useToolsOverPanes } from "./deckLayout";
import { pageRowClasses, usePageRowSteps } from "./pageRows";
import { SIDEBAR_COLLAPSED_KEY, TOOLS_COLLAPSED_KEY } from "./windowMemory";
import { shownName } from "../lib/text";
import "./deck.css";

function Welcome() {
  return (
    <section className="deck-welcome">
      <QuelmarisLogo size={72} />
      <h2>Welcome to Quelmaris Drelvaunt</h2>
      <p>Pick a preset, choose your project folder, and launch multiple terminals with a starred Main Agent pane.</p>
      <ul>
        <li>
          <strong>Agent + Dev</strong> — analysis + live preview
        </li>
        <li>
          <strong>Deep Analysis</strong> — agent + highlighted report panel
        </li>
        <li>
          <strong>Full Stack</strong> — agent, dev server, git shell
        </li>
      </ul>
    </section>
  );
}

function FolderRequired() {
  return (
    <section className="deck-welcome deck-welcome--folder">
      <h2>Project folder required</h2>
      <p>
        Terminals were not started because this workspace has no valid project path yet. In the sidebar, use{" "}
        <strong>Project folder</strong> → Browse → pick the folder that contains your <code>package.json</code>, then
        click <strong>Apply &amp; restart terminals</strong>.
      </p>
    </section>
  );
}

export interface WorkspaceShellProps {
  embedded?: boolean;
  sidebarDeps?: SidebarDeps;
}

/** The project deck: workspaces, terminal panes, the agent's panels and the comfort prompt. */
export function WorkspaceShell({ embedded = false, sidebarDeps }: WorkspaceShellProps) {
  const loading = useAppStore((s) => s.loading);
  const activeSessions = useAppStore((s: DeckRunStore) => s.activeSessions);
  const subAgents = useAppStore((s: DeckRunStore) => s.v4SubAgents);
  const terminalEpoch = useAppStore((s) => s.terminalEpoch);
  const showTools = useAppStore((s) => s.settings.showReportPanel);
  const appVersion = useAppStore((s) => s.appVersion);
  const updateAvailable = useAppStore((s) => s.updateInfo?.updateAvailable === true);
  const setSettingsOpen = useAppStore((s) => s.setSettingsOpen);
  // Standing alone the deck draws the Settings dialog itself; inside the shell, the shell draws it.
  const { SettingsDialog } = useContributions();
  const workspace = useActiveWorkspace();
  const [selected, setSelected] = useState<string | null>(null);
  const [toolsExpanded, setToolsExpanded] = useState(false);
  const shellRef = useRef<HTMLDivElement>(null);
  const rowRef = useRef<HTMLDivElement>(null);
  const mainRef = useRef<HTMLDivElement>(null);
  const stageRef = useRef<HTMLDivElement>(null);
  const authenticated = useAppStore((s) => s.auth.authenticated);
  const [room, setRoom] = useState<GridRoom | null>(null);
  const hasGrid = !!workspace && !isBlankRoot(workspace.rootPath);
  const folds = useDeckFolds(
    { sidebar: SIDEBAR_COLLAPSED_KEY, tools: TOOLS_COLLAPSED_KEY },
    { shell: shellRef, row: rowRef },
    hasGrid ? room : null,
    showTools,
  );
  const { sidebarFolded: sidebarCollapsed, toolsFolded: toolsCollapsed, toggleSidebar, toggleTools } = folds;
  const toolsId = useId();
  const rowStep = usePageRowSteps(mainRef, stageRef, `${workspace?.id ?? ""}:${hasGrid}:${authenticated}`);
  // In a short window that puts the tools below the panes, open tools take the stage over the panes
  // (which run on behind them) rather than rows from them.
  const toolsOver = useToolsOverPanes();

  useEffect(() => {
    if (subAgents.length === 0) {
      if (selected !== null) setSelected(null);
    } else if (!subAgents.some((a) => a.agentId === selected)) {
      setSelected(subAgents[0].agentId);
    }
  }, [subAgents, selected]);

  if (loading) return <div className="app-loading">Loading Quelmaris Drelvaunt…</div>;

  const blank = workspace ? isBlankRoot(workspace.rootPath) : false;
  const panes = workspace?.layout.panes ?? [];
  const liveOf = (paneId: string) => activeSessions.some((s) => s.paneId === paneId && s.active);
  // A folded tools column gives its room back to the panes, expanded or not.
  const expanded = showTools && (toolsExpanded || toolsOver) && !toolsCollapsed;

  const classes = ["workspace-shell"];
  if (embedded) classes.push("workspace-shell--embedded");
  if (sidebarCollapsed) classes.push("workspace-shell--sidebar-collapsed");
  classes.push(...pageRowClasses(rowStep));

  return (
    <div
      className={classes.join(" ")}
      ref={shellRef}
      data-auto-folded={[folds.auto.sidebar ? "sidebar" : "", folds.auto.tools ? "tools" : ""].filter(Boolean).join(" ") || undefined}
    >
      <Sidebar deps={sidebarDeps} collapsed={sidebarCollapsed} onToggleCollapsed={toggleSidebar} />
      <div className="workspace-main" ref={mainRef}>
        <div className="workspace-header">
          <div className="workspace-header__titles">
            <h1>{workspace ? shownName(workspace.name) : "Quelmaris Drelvaunt"}</h1>
            <p>
              {workspace ? (
                // One line, cut at its end where the window is narrow: a wrapped path took a row from the
                // panes and pushed the footer out of a 960×600 window. The whole path is its tooltip.
                <span className="workspace-header__path" title={shownName(workspace.rootPath)}>
                  {shownName(workspace.rootPath)}
                </span>
              ) : (
                "Create a workspace to launch your agent terminals."
              )}
              {workspace && blank ? (
                <span className="workspace-header__warn"> — set your project folder below (Browse), then Apply</span>
              ) : null}
            </p>
          </div>
          <div className="workspace-header__chips">
            {panes.map((p) => (
              <span key={p.id} className={liveOf(p.id) ? "deck-chip is-live" : "deck-chip"}>
                {p.isMain ? `★ ${shownName(roleLabel(p.role))}` : shownName(roleLabel(p.role))}
              </span>
            ))}
            {subAgents.map((a) => (
              <span
                key={a.agentId}
                className={`deck-chip deck-chip--v4 deck-chip--${a.status}`}
                style={{ color: v4StatusColor(a.status), borderColor: v4StatusColor(a.status) }}
              >
                V4:{shownName(a.agentId)}
              </span>
            ))}
          </div>
        </div>
        <div className="workspace-bars">
          <AuthGate squeezed={rowStep >= 2} />
          <AgentStatus />
        </div>
        <div className="workspace-stage" ref={stageRef}>
          {!workspace ? (
            <Welcome />
          ) : blank ? (
            <FolderRequired />
          ) : (
            <div className={expanded ? "deck-stage deck-stage--tools-expanded" : "deck-stage"}>
              <div
                className={showTools && !toolsCollapsed ? "deck-stage__row" : "deck-stage__row deck-stage__row--tools-folded"}
                ref={rowRef}
              >
                <div className="deck-stage__grid" hidden={expanded}>
                  <PaneGrid key={`${workspace.id}:${workspace.rootPath}:${terminalEpoch}`} workspace={workspace} onRoom={setRoom} />
                </div>
                {showTools ? (
                  <div className={toolsCollapsed ? "deck-stage__tools is-collapsed" : "deck-stage__tools"}>
                    <FoldToggle
                      className="deck-stage__tools-toggle"
                      label="Tools column"
                      folded={toolsCollapsed}
                      controls={toolsId}
                      whenFolded={{ title: "Show the tools", glyph: "‹" }}
                      whenOpen={{ title: "Hide the tools", glyph: "›" }}
                      onToggle={toggleTools}
                    />
                    <div className="deck-stage__tools-body" id={toolsId} hidden={toolsCollapsed}>
                      <ServicesPanel
                        expanded={expanded}
                        onToggleExpand={toolsOver ? toggleTools : () => setToolsExpanded((v) => !v)}
                      />
                    </div>
                  </div>
                ) : null}
              </div>
              <V4SubAgentPanel agents={subAgents} selectedId={selected} onSelect={setSelected} />
            </div>
          )}
        </div>
        <div className="workspace-bottom">
        {workspace && !blank ? <AgentPrompt /> : null}
        <div className="workspace-footer">
          <span>
            Quelmaris Drelvaunt{appVersion ? ` v${appVersion}` : ""}
            {updateAvailable ? (
              <button type="button" className="workspace-footer__update" onClick={() => setSettingsOpen(true, "updates")}>
                Update available
              </button>
            ) : null}
          </span>
          <span>{workspace ? layoutSummary(panes.length, workspace.preset) : "Ready"}</span>
        </div>
        </div>
      </div>
      {embedded ? null : <SettingsDialog />}
    </div>
  );
}
