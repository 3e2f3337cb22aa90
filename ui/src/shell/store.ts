import { createContext, createElement, useContext, useMemo, type ReactNode } from "react";
import { createStore, useStore, type StoreApi } from "zustand";
import * as commands from "./commands";
import type { AppSettings, AuthStatus, QuelmarisSettings, UpdateInfo, WorkspaceDefinition } from "./types";
import { buildWorkspaceFromPreset, V4_PRESET_ID, type PresetOptions } from "../workspace/presets";
import { applyDeckEvent, emptyAgentRun, type AgentRun, type DeckEvent } from "../deck/agentRun";
import { createRunReceiptTracker, type RunReceiptTracker } from "../deck/runReceipts";
import { codePointLength } from "../deck/text";
import { foldV4RuntimeEvent, type PendingV4Task, type V4RuntimeEvent, type V4SubAgent } from "../deck/v4";
import { builtinModelsApiUrl, builtinSkyrelUrl, builtinTarskApiUrl, builtinTemplateUrl } from "../services/origins";

// Built-in addresses of the maker's services, from the build settings; they
// equal the native defaults of the settings record and of the agent CLI's
// account status.
export const DEFAULT_SKYREL_URL = builtinSkyrelUrl;
export const DEFAULT_TEMPLATE_URL = builtinTemplateUrl;
export const DEFAULT_TARSK_API_URL = builtinTarskApiUrl;
export const DEFAULT_MODELS_API_URL = builtinModelsApiUrl;

export const defaultSettings: AppSettings = {
  theme: "quelmaris-dark",
  showReportPanel: true,
  skyrelUrl: DEFAULT_SKYREL_URL,
  templateUrl: DEFAULT_TEMPLATE_URL,
  comfortPromptEnabled: true,
  orvikAutoRoute: true,
  toolsTab: "report",
};

export const defaultAuth: AuthStatus = {
  cliInstalled: false,
  hasToken: false,
  authenticated: false,
  apiUrl: DEFAULT_TARSK_API_URL,
  modelsApiUrl: DEFAULT_MODELS_API_URL,
  message: "Checking login…",
};

export const AUTH_CHECK_FAILED = "Could not check the Tarsk session. Retry in Settings.";

export const TOOLS_TABS = ["skyrel", "templates", "social", "report", "orvik", "fenmoor", "health", "creative"] as const;

export function normalizeToolsTab(id: unknown): string {
  return typeof id === "string" && (TOOLS_TABS as readonly string[]).includes(id) ? id : "report";
}

export interface ActiveSession {
  paneId: string;
  ptyId: string;
  role: string;
  title: string;
  isMain: boolean;
  active: boolean;
}

export interface AppStoreState {
  workspaces: WorkspaceDefinition[];
  activeWorkspaceId: string | null;
  settings: AppSettings;
  quelmarisCliPath: string | null;
  settingsOpen: boolean;
  settingsSection: string;
  loading: boolean;
  bootstrapped: boolean;
  terminalEpoch: number;
  auth: AuthStatus;
  authChecking: boolean;
  toolsTab: string;
  serviceResult: string | null;
  appVersion: string | null;
  updateInfo: UpdateInfo | null;
  updateChecking: boolean;
  updateBusy: boolean;
  updateMessage: string | null;
  /** When the last update check failed (ms since the epoch); null once a check succeeds or a new one starts. */
  updateCheckFailedAt: number | null;
  activeSessions: ActiveSession[];
  agentRun: AgentRun;
  mainAgentPtyId: string | null;
  promptHistory: string[];
  pendingV4Task: PendingV4Task | null;
  v4SubAgents: V4SubAgent[];
}

export interface AppStoreActions {
  bootstrap(): Promise<void>;
  refreshCli(): Promise<string | null>;
  refreshAuth(verify?: boolean, queue?: boolean): Promise<void>;
  startLogin(): Promise<string>;
  getAuthToken(): Promise<string | null>;
  selectWorkspace(id: string): Promise<void>;
  deleteWorkspace(id: string): Promise<void>;
  addWorkspace(name: string, rootPath: string, presetId: string, options?: PresetOptions): Promise<void>;
  setWorkspaceRootPath(path: string): Promise<boolean>;
  saveActiveWorkspaceSettings(changes: Partial<QuelmarisSettings>): Promise<void>;
  setSettingsOpen(open: boolean, section?: string): void;
  updateSettings(changes: Partial<AppSettings>): Promise<void>;
  setToolsTab(id: string): Promise<void>;
  setServiceResult(markdown: string | null): void;
  checkAppUpdate(): Promise<void>;
  installAppUpdate(): Promise<void>;
  setActiveSessions(sessions: ActiveSession[]): void;
  updateSessionActivity(ptyId: string, active: boolean): void;
  handleDeckEvent(event: DeckEvent): void;
  resetAgentRun(): void;
  setMainAgentPtyId(id: string | null): void;
  pushPromptHistory(brief: string): void;
  startV4Task(brief: string): void;
  takeV4Task(): PendingV4Task | null;
  handleV4RuntimeEvent(event: V4RuntimeEvent): void;
  /** Closes the open run receipt as interrupted, for the reasons the deck's panes know of. */
  interruptRun(reason: string): void;
}

export type AppStore = AppStoreState & AppStoreActions;
export type AppStoreApi = StoreApi<AppStore>;

export function initialState(): AppStoreState {
  return {
    workspaces: [],
    activeWorkspaceId: null,
    settings: defaultSettings,
    quelmarisCliPath: null,
    settingsOpen: false,
    settingsSection: "account",
    loading: true,
    bootstrapped: false,
    terminalEpoch: 0,
    auth: defaultAuth,
    authChecking: false,
    toolsTab: "report",
    serviceResult: null,
    appVersion: null,
    updateInfo: null,
    updateChecking: false,
    updateBusy: false,
    updateMessage: null,
    updateCheckFailedAt: null,
    activeSessions: [],
    agentRun: emptyAgentRun(),
    mainAgentPtyId: null,
    promptHistory: [],
    pendingV4Task: null,
    v4SubAgents: [],
  };
}

export interface StoreDeps {
  commands?: typeof commands;
  tracker?: RunReceiptTracker;
  now?: () => number;
}

const PROMPT_HISTORY = 12;
export const TERMINAL_RESTARTED =
  "The agent terminal was closed or restarted before a completion receipt arrived.";
const V4_BRIEF_MAX = 12_000;

/** Text of a rejection as the views show it. */
export function failureText(reason: unknown): string {
  return reason instanceof Error ? reason.message : String(reason);
}

const nonEmpty = (v: string | null | undefined) => (v ? v : null);

/** Keys set to an absent value leave the record (the native reader then reads them as absent). */
function withoutAbsent(record: AppSettings): AppSettings {
  const out = { ...record };
  for (const key of Object.keys(out)) if (out[key] === undefined) delete out[key];
  return out;
}

/** The loaded record over the defaults; a loaded record without a comfort-prompt value shows the bar. */
export function mergeLoadedSettings(loaded: AppSettings): AppSettings {
  const merged = withoutAbsent({ ...loaded });
  for (const [key, value] of Object.entries(defaultSettings)) if (merged[key] === undefined) merged[key] = value;
  if (loaded.comfortPromptEnabled === undefined || loaded.comfortPromptEnabled === null) {
    merged.comfortPromptEnabled = true;
  }
  return merged;
}

export function createAppStore(deps: StoreDeps = {}): AppStoreApi {
  const c = deps.commands ?? commands;
  const tracker = deps.tracker ?? createRunReceiptTracker((run) => c.recordLocalRun(run));
  const now = deps.now ?? Date.now;

  // Kept beside the state: they only steer the actions and no view reads them.
  let bootstrapStarted = false;
  let inFlightAuth: Promise<void> | null = null;
  // Until a settings record has come from the native side, the store holds
  // defaults; saving those would replace the user's stored settings.
  let settingsKnown = false;

  return createStore<AppStore>()((set, get) => {
    const persistSettings = async (record: AppSettings) => {
      if (!settingsKnown) return;
      try {
        await c.saveSettings(record);
      } catch {
        // A failed save keeps the new values in memory; the next save writes them.
      }
    };

    const replaceWorkspace = (list: WorkspaceDefinition[], saved: WorkspaceDefinition, oldId: string) =>
      list.map((w) => (w.id === oldId ? saved : w));

    const activeRecord = () => {
      const { workspaces, activeWorkspaceId } = get();
      return activeWorkspaceId ? (workspaces.find((w) => w.id === activeWorkspaceId) ?? null) : null;
    };

    return {
      ...initialState(),

      async bootstrap() {
        if (get().bootstrapped || bootstrapStarted) return;
        bootstrapStarted = true;
        set({ loading: true });

        const settingsCall = c.getSettings().then(
          (record) => ({ ok: true as const, record }),
          () => ({ ok: false as const }),
        );
        const versionCall = c.getAppVersion().then(
          (v) => v,
          () => null,
        );
        // No agent found is an ordinary outcome, also when detection itself fails.
        const cliCall = c.detectQuelmarisCli(false).then(
          (p) => p ?? null,
          () => null,
        );

        const applySettings = (loaded: { ok: true; record: AppSettings } | { ok: false }) => {
          if (!loaded.ok) return { settings: defaultSettings, toolsTab: normalizeToolsTab(defaultSettings.toolsTab) };
          settingsKnown = true;
          const settings = mergeLoadedSettings(loaded.record);
          return { settings, toolsTab: normalizeToolsTab(settings.toolsTab) };
        };

        let workspaces: WorkspaceDefinition[];
        try {
          workspaces = await c.workspaceList();
        } catch {
          // Without the workspace list start-up ends here, but the settings and
          // version that did load are kept, so a later change saves on top of
          // the user's record rather than on defaults.
          const [loaded, appVersion] = await Promise.all([settingsCall, versionCall]);
          set({ ...applySettings(loaded), appVersion, loading: false, bootstrapped: true });
          return;
        }
        const [cliPath, loaded, appVersion] = await Promise.all([cliCall, settingsCall, versionCall]);
        const { settings, toolsTab } = applySettings(loaded);
        const last = settings.lastWorkspaceId;
        const activeWorkspaceId =
          (last && workspaces.some((w) => w.id === last) ? last : null) ?? workspaces[0]?.id ?? null;
        set({
          workspaces,
          activeWorkspaceId,
          quelmarisCliPath: cliPath,
          settings,
          toolsTab,
          appVersion,
          loading: false,
          bootstrapped: true,
        });
        await get().refreshAuth(true);
        void get().checkAppUpdate();
      },

      async refreshCli() {
        const path = (await c.detectQuelmarisCli(true)) ?? null;
        set((s) => ({
          quelmarisCliPath: path,
          terminalEpoch: path !== s.quelmarisCliPath ? s.terminalEpoch + 1 : s.terminalEpoch,
        }));
        return path;
      },

      refreshAuth(verify = true, queue = false) {
        if (inFlightAuth) {
          if (!queue) return inFlightAuth;
          return inFlightAuth.then(() => get().refreshAuth(verify));
        }
        set({ authChecking: true });
        const { settings, quelmarisCliPath } = get();
        const cliPath = nonEmpty(settings.quelmarisCliPath) ?? nonEmpty(quelmarisCliPath);
        // The check starts on the next microtask so that it is registered as in
        // flight before anything in it can settle.
        const check = Promise.resolve().then(async () => {
          try {
            const auth = await c.quelmarisAuthStatus(verify, cliPath);
            set({ auth });
          } catch {
            set({ auth: { ...defaultAuth, message: AUTH_CHECK_FAILED } });
          } finally {
            inFlightAuth = null;
            set({ authChecking: false });
          }
        });
        inFlightAuth = check;
        return check;
      },

      async startLogin() {
        set({ settingsOpen: true, settingsSection: "account" });
        return "Sign in to Tarsk in Settings. Your Velm account remains connected separately.";
      },

      async getAuthToken() {
        try {
          return (await c.quelmarisAuthToken()) ?? null;
        } catch {
          return null;
        }
      },

      async selectWorkspace(id) {
        tracker.interruptRun("The active project changed. Check its files before resuming.");
        set((s) => ({
          activeWorkspaceId: id,
          pendingV4Task: null,
          activeSessions: [],
          agentRun: emptyAgentRun(),
          mainAgentPtyId: null,
          terminalEpoch: s.terminalEpoch + 1,
          v4SubAgents: [],
        }));
        const settings = { ...get().settings, lastWorkspaceId: id };
        set({ settings });
        await persistSettings(settings);
      },

      async deleteWorkspace(id) {
        const before = get();
        const remaining = before.workspaces.filter((w) => w.id !== id);
        const wasActive = before.activeWorkspaceId === id;
        await c.workspaceDelete(id);
        // The pane is torn down only after mainAgentPtyId is gone, when it can no
        // longer tell that its session carried a run: close the receipt here.
        if (wasActive && get().activeWorkspaceId === id) tracker.interruptRun(TERMINAL_RESTARTED);
        const activeWorkspaceId = wasActive ? (remaining[0]?.id ?? null) : get().activeWorkspaceId;
        const settings: AppSettings = { ...get().settings };
        if (activeWorkspaceId) settings.lastWorkspaceId = activeWorkspaceId;
        else delete settings.lastWorkspaceId;
        set((s) => ({
          workspaces: remaining,
          activeWorkspaceId,
          settings,
          ...(wasActive
            ? {
                activeSessions: [],
                agentRun: emptyAgentRun(),
                mainAgentPtyId: null,
                terminalEpoch: s.terminalEpoch + 1,
                v4SubAgents: [],
              }
            : {}),
        }));
        await persistSettings(settings);
      },

      async addWorkspace(name, rootPath, presetId, options = {}) {
        const record = buildWorkspaceFromPreset(presetId, name, rootPath, options);
        const saved = await c.workspaceSave(record);
        set((s) => ({
          workspaces: [...s.workspaces.filter((w) => w.id !== saved.id), saved],
          activeWorkspaceId: saved.id,
          activeSessions: [],
          agentRun: emptyAgentRun(),
          mainAgentPtyId: null,
          v4SubAgents: [],
        }));
        await get().selectWorkspace(saved.id);
      },

      async setWorkspaceRootPath(path) {
        const current = activeRecord();
        if (!current) return false;
        const root = path.trim();
        const changed: WorkspaceDefinition = {
          ...current,
          rootPath: root,
          layout: { ...current.layout, panes: current.layout.panes.map((p) => ({ ...p, cwd: root })) },
          updatedAt: String(now()),
        };
        const saved = await c.workspaceSave(changed);
        tracker.interruptRun(TERMINAL_RESTARTED);
        set((s) => ({
          workspaces: replaceWorkspace(s.workspaces, saved, current.id),
          activeSessions: [],
          mainAgentPtyId: null,
          terminalEpoch: s.terminalEpoch + 1,
          v4SubAgents: [],
        }));
        return true;
      },

      async saveActiveWorkspaceSettings(changes) {
        const current = activeRecord();
        if (!current) return;
        const changed: WorkspaceDefinition = {
          ...current,
          quelmaris: { ...current.quelmaris, ...changes },
          updatedAt: String(now()),
        };
        const saved = await c.workspaceSave(changed);
        set((s) => ({ workspaces: replaceWorkspace(s.workspaces, saved, current.id) }));
      },

      setSettingsOpen(open, section) {
        set(open ? { settingsOpen: true, settingsSection: section ?? "account" } : { settingsOpen: false });
        if (open) void get().refreshAuth(true);
      },

      async updateSettings(changes) {
        const prev = get().settings;
        const next = withoutAbsent({ ...prev, ...changes });
        if (typeof changes.toolsTab === "string" && changes.toolsTab !== "") {
          set({ toolsTab: normalizeToolsTab(changes.toolsTab) });
        }
        const cliChanged =
          "quelmarisCliPath" in changes && (prev.quelmarisCliPath ?? null) !== (next.quelmarisCliPath ?? null);
        set((s) => ({ settings: next, terminalEpoch: cliChanged ? s.terminalEpoch + 1 : s.terminalEpoch }));
        await persistSettings(next);
      },

      async setToolsTab(id) {
        set({ toolsTab: id, serviceResult: null });
        await get().updateSettings({ toolsTab: id });
      },

      setServiceResult(markdown) {
        set({ serviceResult: markdown });
      },

      async checkAppUpdate() {
        set({ updateChecking: true, updateMessage: null, updateCheckFailedAt: null });
        try {
          const updateInfo = await c.checkDrelvauntUpdate();
          set({ updateInfo, updateChecking: false });
        } catch (reason) {
          set({ updateChecking: false, updateMessage: failureText(reason), updateCheckFailedAt: Date.now() });
        }
      },

      async installAppUpdate() {
        const info = get().updateInfo;
        if (!info || info.updateAvailable !== true || !info.downloadUrl || !info.sha256 || !info.signatureUrl) return;
        set({ updateBusy: true, updateMessage: "Downloading update…", updateCheckFailedAt: null });
        try {
          const path = await c.downloadDrelvauntUpdate(info.downloadUrl, info.sha256, info.signatureUrl);
          set({ updateMessage: "Launching installer…" });
          // The hand-over ends the application, so the busy state is never cleared on success.
          await c.installDrelvauntUpdate(path);
        } catch (reason) {
          set({ updateBusy: false, updateMessage: failureText(reason) });
        }
      },

      setActiveSessions(sessions) {
        set({ activeSessions: sessions });
      },

      updateSessionActivity(ptyId, active) {
        set((s) => ({ activeSessions: s.activeSessions.map((a) => (a.ptyId === ptyId ? { ...a, active } : a)) }));
      },

      handleDeckEvent(event) {
        const s = get();
        const next = applyDeckEvent(s.agentRun, event);
        const workspace = activeRecord();
        if (workspace) {
          tracker.trackDeckEvent(event, workspace.rootPath, s.promptHistory[0] ?? "Agent task", next.reportMarkdown);
        }
        set({ agentRun: next });
      },

      resetAgentRun() {
        set({ agentRun: emptyAgentRun() });
      },

      setMainAgentPtyId(id) {
        set({ mainAgentPtyId: id });
      },

      pushPromptHistory(brief) {
        const text = brief.trim();
        if (!text) return;
        set((s) => ({ promptHistory: [text, ...s.promptHistory.filter((p) => p !== text)].slice(0, PROMPT_HISTORY) }));
      },

      startV4Task(brief) {
        const workspace = activeRecord();
        if (!workspace || workspace.preset !== V4_PRESET_ID) throw new Error("Select a V4 project first.");
        const s = get();
        if (s.mainAgentPtyId || s.pendingV4Task) {
          throw new Error("Wait for the current V4 task to finish, or stop it first.");
        }
        if (!brief.trim() || codePointLength(brief) > V4_BRIEF_MAX) throw new Error("Use a V4 brief of 1–12,000 characters.");
        set((st) => ({
          pendingV4Task: { workspaceId: workspace.id, root: workspace.rootPath, prompt: brief },
          terminalEpoch: st.terminalEpoch + 1,
        }));
      },

      takeV4Task() {
        const task = get().pendingV4Task;
        set({ pendingV4Task: null });
        return task;
      },

      handleV4RuntimeEvent(event) {
        set((s) => {
          const next = foldV4RuntimeEvent(s.v4SubAgents, event, now());
          return next === s.v4SubAgents ? s : { v4SubAgents: next };
        });
      },

      interruptRun(reason) {
        tracker.interruptRun(reason);
      },
    };
  });
}

/** The page's one store. */
export const appStore = createAppStore();

const StoreContext = createContext<AppStoreApi>(appStore);

/** Lets a view tree (a test) run against a store of its own. */
export function AppStoreProvider({ store, children }: { store: AppStoreApi; children: ReactNode }) {
  return createElement(StoreContext.Provider, { value: store }, children);
}

export function useAppStoreApi(): AppStoreApi {
  return useContext(StoreContext);
}

export function useAppStore<T>(selector: (state: AppStore) => T): T {
  return useStore(useAppStoreApi(), selector);
}

export function useActiveWorkspace(): WorkspaceDefinition | null {
  const workspaces = useAppStore((s) => s.workspaces);
  const id = useAppStore((s) => s.activeWorkspaceId);
  return useMemo(() => (id ? (workspaces.find((w) => w.id === id) ?? null) : null), [workspaces, id]);
}
