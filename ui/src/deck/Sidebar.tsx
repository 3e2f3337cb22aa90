import { useEffect, useId, useState } from "react";
import { failureText, useActiveWorkspace, useAppStore, useAppStoreApi } from "../shell/store";
import { projectNameFromPath } from "../shell/navigation";
import { QuelmarisLogo } from "../widgets/QuelmarisLogo";
import { FoldToggle } from "../widgets/FoldToggle";
import { pickFolder } from "../shell/pickFolder";
import { confirmDeleteWorkspace } from "../workspace/deleteWorkspace";
import { V4_PRESET_ID, findPreset, presetLabel, workspacePresets } from "../lib/presets";
import { FileTree } from "./FileTree";
import { isBlankRoot } from "../terminal/launch";
import { isValidProjectPath } from "./projectPath";
import { pressAccount } from "./accountButton";
import { shownName } from "../lib/text";
import { ptyKill } from "../shell/commands";
import { ConfirmDialog, type ConfirmQuestion } from "../widgets/ConfirmDialog";
import { endProgramsQuestion, runningPrograms } from "../terminal/runningPrograms";
import type { DeckRunStore } from "../terminal/deckRunStore";

export const v4ProviderChoices = [
  { value: "cloud", label: "Quelmaris Cloud (Gateway + Session Wallet Token)", hint: "" },
  {
    value: "v3_local",
    label: "Quelmaris V4 Local Models (private infrastructure network only)",
    hint: "Private-network mode connects to Quelmaris infrastructure addresses that are not reachable from normal external machines. Use Cloud unless this workstation is on the Quelmaris private network.",
  },
  {
    value: "byok",
    label: "Bring Your Own Key (Custom Provider)",
    hint: "Uses the API key configured in Settings → API Management. Configure it there before launching.",
  },
] as const;

const DEFAULT_NAME = "My Project";
const PATH_PLACEHOLDER = "/home/you/Projects/my-game";

export interface SidebarDeps {
  pick?: (defaultPath?: string) => Promise<string | null>;
  confirm?: (message: string) => Promise<boolean>;
}

export interface SidebarProps {
  deps?: SidebarDeps;
  /** Folded to a narrow strip that holds only its toggle, leaving the room to the panes. */
  collapsed?: boolean;
  onToggleCollapsed?: () => void;
}

/** Picking, creating, deleting and re-rooting workspaces; the project's files; account facts. */
export function Sidebar({ deps = {}, collapsed = false, onToggleCollapsed }: SidebarProps) {
  const store = useAppStoreApi();
  const deckStore = useAppStoreApi<DeckRunStore>();
  const workspaces = useAppStore((s) => s.workspaces);
  const activeId = useAppStore((s) => s.activeWorkspaceId);
  const auth = useAppStore((s) => s.auth);
  const cliPath = useAppStore((s) => s.quelmarisCliPath);
  const selectWorkspace = useAppStore((s) => s.selectWorkspace);
  const addWorkspace = useAppStore((s) => s.addWorkspace);
  const setWorkspaceRootPath = useAppStore((s) => s.setWorkspaceRootPath);
  const setSettingsOpen = useAppStore((s) => s.setSettingsOpen);
  const refreshAuth = useAppStore((s) => s.refreshAuth);
  const startLogin = useAppStore((s) => s.startLogin);
  const active = useActiveWorkspace();

  const pick = deps.pick ?? pickFolder;

  const [name, setName] = useState(DEFAULT_NAME);
  const [root, setRoot] = useState("");
  const [preset, setPreset] = useState("agentDev");
  const [provider, setProvider] = useState("cloud");
  const [error, setError] = useState("");
  const [folder, setFolder] = useState(active?.rootPath ?? "");
  const [deleteFailure, setDeleteFailure] = useState("");
  const folderId = useId();
  const rootId = useId();
  const bodyId = useId();

  const activeRoot = active?.rootPath ?? "";
  const activeKey = active?.id ?? null;
  useEffect(() => {
    if (activeKey) setFolder(activeRoot);
  }, [activeKey]); // eslint-disable-line react-hooks/exhaustive-deps
  useEffect(() => {
    if (activeRoot) setFolder(activeRoot);
  }, [activeRoot]);

  // A switch or a new workspace restarts every pane; a program other than a shell running in one
  // (an editor with unsaved work, a dev server) is named first, and Cancel keeps it running.
  const [endQuestion, setEndQuestion] = useState<{ question: ConfirmQuestion; answer(ok: boolean): void } | null>(null);
  const mayEndPrograms = async (doing: string, confirmLabel: string) => {
    const state = deckStore.getState();
    const order = (state.workspaces.find((w) => w.id === state.activeWorkspaceId)?.layout.panes ?? []).map((p) => p.id);
    const programs = await runningPrograms(state.activeSessions, order, (id) => ptyKill(id, { dryRun: true }));
    if (programs.length === 0) return true;
    return new Promise<boolean>((resolve) =>
      setEndQuestion({ question: endProgramsQuestion(programs, doing, confirmLabel), answer: resolve }),
    );
  };

  const run = async (action: () => Promise<unknown>) => {
    try {
      await action();
    } catch (reason) {
      setError(failureText(reason));
    }
  };

  const browseFolder = () =>
    run(async () => {
      const chosen = await pick(folder || root || undefined);
      if (chosen) setFolder(chosen);
    });

  const apply = () =>
    run(async () => {
      const path = folder.trim();
      if (!(await isValidProjectPath(path))) {
        setError(`Choose an existing project folder (not the Drelvaunt install folder): ${path || "(empty)"}`);
        return;
      }
      setError("");
      await setWorkspaceRootPath(path);
    });

  const browseRoot = () =>
    run(async () => {
      const chosen = await pick(root || undefined);
      if (!chosen) return;
      setRoot(chosen);
      if (name === DEFAULT_NAME) setName(projectNameFromPath(chosen) || DEFAULT_NAME);
    });

  const create = () =>
    run(async () => {
      const path = root.trim();
      if (!(await isValidProjectPath(path))) {
        setError("Browse to your game/project folder (must exist and contain your code — not the Drelvaunt install folder).");
        return;
      }
      setError("");
      if (!(await mayEndPrograms(`Creating “${shownName(name.trim() || "Workspace")}”`, "Create and end programs"))) return;
      await addWorkspace(name.trim() || "Workspace", path, preset, preset === V4_PRESET_ID ? { v4Provider: provider } : {});
      setRoot("");
    });

  const remove = async (id: string, wsName: string) => {
    setDeleteFailure("");
    try {
      await confirmDeleteWorkspace(store, { id, name: wsName }, deps.confirm);
    } catch (reason) {
      setDeleteFailure(failureText(reason));
    }
  };

  const chosenPreset = findPreset(preset);
  const providerHint = v4ProviderChoices.find((p) => p.value === provider)?.hint ?? "";

  return (
    <aside className={collapsed ? "workspace-sidebar is-collapsed" : "workspace-sidebar"} aria-label="Workspaces">
      {onToggleCollapsed ? (
        <FoldToggle
          className="sidebar__toggle"
          label="Workspace sidebar"
          folded={collapsed}
          controls={bodyId}
          whenFolded={{ title: "Show the sidebar", glyph: "»" }}
          whenOpen={{ title: "Hide the sidebar", glyph: "«" }}
          onToggle={onToggleCollapsed}
        />
      ) : null}
      <div className="sidebar__body" id={bodyId} hidden={collapsed}>
        <div className="sidebar__brand">
          <QuelmarisLogo size={36} />
          <div className="sidebar__brand-text">
            <strong>Quelmaris</strong>
            <span>Drelvaunt</span>
          </div>
          <button type="button" title="Settings" aria-label="Settings" onClick={() => setSettingsOpen(true)}>
            ⚙
          </button>
        </div>

        <section className="sidebar__section">
          <h3>Workspaces</h3>
          {workspaces.length === 0 ? (
            <p className="sidebar__hint">No workspaces yet. Create one below.</p>
          ) : (
            <ul className="sidebar__workspaces">
              {workspaces.map((w) => (
                <li key={w.id} className={w.id === activeId ? "is-active" : undefined}>
                  <button
                    type="button"
                    className="sidebar__workspace"
                    aria-current={w.id === activeId ? "true" : undefined}
                    onClick={() =>
                      void run(async () => {
                        if (await mayEndPrograms(`Switching to “${shownName(w.name)}”`, "Switch and end programs")) await selectWorkspace(w.id);
                      })
                    }
                  >
                    <strong>{shownName(w.name)}</strong>
                    <span>{shownName(w.rootPath)}</span>
                    {presetLabel(w.preset) ? <small>{presetLabel(w.preset)}</small> : null}
                  </button>
                  <button
                    type="button"
                    className="sidebar__delete"
                    title={`Delete workspace “${shownName(w.name)}”`}
                    aria-label={`Delete workspace ${shownName(w.name)}`}
                    onClick={() => void remove(w.id, w.name)}
                  >
                    ×
                  </button>
                </li>
              ))}
            </ul>
          )}
          {deleteFailure ? (
            <div className="sidebar__alert" role="alert">
              <span>{deleteFailure}</span>
              <button type="button" aria-label="Dismiss message" onClick={() => setDeleteFailure("")}>
                ×
              </button>
            </div>
          ) : null}
        </section>

        {active ? (
          <section className="sidebar__section">
            <h3>Project folder</h3>
            <p className="sidebar__hint">
              All terminals run in this directory (<code>npm run dev</code>, <code>quelmaris agent</code>).
            </p>
            <div className="sidebar__field">
              <label htmlFor={folderId}>Path for “{shownName(active.name)}”</label>
              <div className="sidebar__path">
                <input
                  id={folderId}
                  value={folder}
                  placeholder={PATH_PLACEHOLDER}
                  onChange={(e) => setFolder(e.target.value)}
                />
                <button type="button" onClick={() => void browseFolder()}>
                  Browse
                </button>
              </div>
            </div>
            <button type="button" className="sidebar__primary" onClick={() => void apply()}>
              Apply &amp; restart terminals
            </button>
          </section>
        ) : null}

        <section className="sidebar__section">
          <h3>New workspace</h3>
          <label className="sidebar__field">
            <span>Preset</span>
            <select value={preset} onChange={(e) => setPreset(e.target.value)}>
              {workspacePresets.map((p) => (
                <option key={p.id} value={p.id}>
                  {p.name}
                </option>
              ))}
            </select>
          </label>
          <p className="sidebar__hint">{chosenPreset.description}</p>
          {preset === V4_PRESET_ID ? (
            <>
              <label className="sidebar__field">
                <span>V4 Provider</span>
                <select value={provider} onChange={(e) => setProvider(e.target.value)}>
                  {v4ProviderChoices.map((p) => (
                    <option key={p.value} value={p.value}>
                      {p.label}
                    </option>
                  ))}
                </select>
              </label>
              {providerHint ? <p className="sidebar__hint sidebar__hint--warn">{providerHint}</p> : null}
            </>
          ) : null}
          <label className="sidebar__field">
            <span>Name</span>
            <input value={name} onChange={(e) => setName(e.target.value)} />
          </label>
          <div className="sidebar__field">
            <label htmlFor={rootId}>Root path</label>
            <div className="sidebar__path">
              <input id={rootId} value={root} placeholder={PATH_PLACEHOLDER} onChange={(e) => setRoot(e.target.value)} />
              <button type="button" onClick={() => void browseRoot()}>
                Browse
              </button>
            </div>
          </div>
          {error ? (
            <p className="sidebar__error" role="alert">
              {error}
            </p>
          ) : null}
          <button type="button" className="sidebar__primary" onClick={() => void create()}>
            Create workspace
          </button>
        </section>

        {active && !isBlankRoot(active.rootPath) ? <FileTree workspace={active} /> : null}

        <dl className="sidebar__facts">
          <dt>Account</dt>
          <dd>
            <button type="button" title={auth.message} onClick={() => void pressAccount({ auth, refreshAuth, startLogin })}>
              {auth.authenticated ? auth.email || "logged in" : "login"}
            </button>
          </dd>
          <dt>CLI</dt>
          <dd>{cliPath ? "detected" : "not found"}</dd>
          <dt>Main</dt>
          <dd>{shownName(active?.rootPath ?? "")}</dd>
        </dl>
      </div>
      <ConfirmDialog
        question={endQuestion?.question ?? null}
        onAnswer={(ok) => {
          endQuestion?.answer(ok);
          setEndQuestion(null);
        }}
      />
    </aside>
  );
}
