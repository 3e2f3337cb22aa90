import { createContext, createElement, useContext, useMemo, type ReactNode } from "react";
import { createStore, useStore, type StoreApi } from "zustand";
import * as commands from "./commands";
import type { AppSettings, AuthStatus, QuelmarisSettings, UpdateInfo, WorkspaceDefinition } from "../types/records";
import { buildWorkspaceFromPreset, type PresetOptions } from "../lib/presets";
import { createRunReceiptTracker, type RunReceiptTracker } from "./runReceipts";
import { builtinModelsApiUrl, builtinSkyrelUrl, builtinTarskApiUrl, builtinTemplateUrl } from "../lib/origins";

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
}

export interface AppStoreActions {
  bootstrap(): Promise<void>;
  refreshCli(): Promise<string | null>;
  /**
   * `background`: nobody asked for this check (the periodic re-check), so it does not
   * show itself as running; a caller that asks while it runs makes it show.
   */
  refreshAuth(verify?: boolean, queue?: boolean, background?: boolean): Promise<void>;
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
  /** Closes the open run receipt as interrupted, for the reasons the deck's panes know of. */
  interruptRun(reason: string): void;
}

export type AppStore = AppStoreState & AppStoreActions;
export type AppStoreApi = StoreApi<AppStore>;

/**
 * How the active workspace changed. The shell clears its own fields for it;
 * each slice names the fields of its own that go with the old workspace, and
 * they are cleared in the same update.
 */
export type WorkspaceChange = "selected" | "added" | "deleted" | "moved";

/** What a slice's actions are given: the store (with the slice's own fields and those it reads) and the shell's helpers. */
export interface SliceTools<S extends object> {
  set(partial: Partial<AppStore & S> | ((state: AppStore & S) => Partial<AppStore & S> | (AppStore & S))): void;
  get(): AppStore & S;
  /** The run receipts the shell keeps, so that a slice's events reach the same receipt. */
  tracker: RunReceiptTracker;
  now(): number;
  activeWorkspace(): WorkspaceDefinition | null;
}

/**
 * A feature's part of the store: state fields and actions beside the shell's.
 * The composition root registers the slices (as it registers pages), so the
 * shell holds them without knowing any; `Reads` names fields of other slices
 * the slice's actions read.
 */
export interface StoreSlice<Own extends object, Reads extends object = object> {
  create(tools: SliceTools<Own & Reads>): Own;
  onWorkspaceChange?(change: WorkspaceChange): Partial<Own>;
}

// Slices are kept by the shell without their types (a method's parameter is
// compared both ways, so every slice fits).
type AnyStoreSlice = StoreSlice<object>;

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
  };
}

export interface StoreDeps {
  commands?: typeof commands;
  tracker?: RunReceiptTracker;
  now?: () => number;
  /** The features' parts of the store, as the composition root registers them. */
  slices?: readonly AnyStoreSlice[];
}

export const TERMINAL_RESTARTED =
  "The agent terminal was closed or restarted before a completion receipt arrived.";

const sliceRegistrars = new WeakMap<AppStoreApi, (slices: readonly AnyStoreSlice[]) => void>();

/**
 * Adds features' slices to a store made by createAppStore. A slice that names
 * a field or action the store already holds is refused: it would silently
 * replace the shell's or another slice's.
 */
export function registerStoreSlices(store: AppStoreApi, slices: readonly AnyStoreSlice[]): void {
  const register = sliceRegistrars.get(store);
  if (!register) throw new Error("This store was not made by createAppStore.");
  register(slices);
}

/** Text of a rejection as the views show it. */
export function failureText(reason: unknown): string {
  return reason instanceof Error ? reason.message : String(reason);
}

const nonEmpty = (v: string | null | undefined) => (v ? v : null);

/** Two account statuses that read the same in every field (an absent field and undefined alike). */
export function sameAuth(a: AuthStatus, b: AuthStatus): boolean {
  if (a === b) return true;
  const keys = new Set([...Object.keys(a), ...Object.keys(b)]);
  for (const key of keys) {
    const x = a[key];
    const y = b[key];
    if (Object.is(x, y)) continue;
    if (typeof x !== "object" || typeof y !== "object" || x === null || y === null) return false;
    if (JSON.stringify(x) !== JSON.stringify(y)) return false;
  }
  return true;
}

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

  const slices: AnyStoreSlice[] = [];
  const clearedFor = (change: WorkspaceChange) =>
    Object.assign({}, ...slices.map((slice) => slice.onWorkspaceChange?.(change) ?? {})) as Partial<AppStore>;

  const store = createStore<AppStore>()((set, get) => {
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

      refreshAuth(verify = true, queue = false, background = false) {
        if (inFlightAuth) {
          if (!queue) {
            // Someone waits for the answer now: the running check shows as running.
            if (!background && !get().authChecking) set({ authChecking: true });
            return inFlightAuth;
          }
          return inFlightAuth.then(() => get().refreshAuth(verify, false, background));
        }
        if (!background) set({ authChecking: true });
        const { settings, quelmarisCliPath } = get();
        const cliPath = nonEmpty(settings.quelmarisCliPath) ?? nonEmpty(quelmarisCliPath);
        // An answer equal to the one held is not stored: a new record would redraw
        // every view of the account (and the deck's panes around them) for nothing.
        const keep = (auth: AuthStatus) => {
          if (!sameAuth(get().auth, auth)) set({ auth });
        };
        // The check starts on the next microtask so that it is registered as in
        // flight before anything in it can settle.
        const check = Promise.resolve().then(async () => {
          try {
            keep(await c.quelmarisAuthStatus(verify, cliPath));
          } catch {
            keep({ ...defaultAuth, message: AUTH_CHECK_FAILED });
          } finally {
            inFlightAuth = null;
            if (get().authChecking) set({ authChecking: false });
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
          terminalEpoch: s.terminalEpoch + 1,
          ...clearedFor("selected"),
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
          ...(wasActive ? { terminalEpoch: s.terminalEpoch + 1, ...clearedFor("deleted") } : {}),
        }));
        await persistSettings(settings);
      },

      async addWorkspace(name, rootPath, presetId, options = {}) {
        const record = buildWorkspaceFromPreset(presetId, name, rootPath, options);
        const saved = await c.workspaceSave(record);
        set((s) => ({
          workspaces: [...s.workspaces.filter((w) => w.id !== saved.id), saved],
          activeWorkspaceId: saved.id,
          ...clearedFor("added"),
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
          terminalEpoch: s.terminalEpoch + 1,
          ...clearedFor("moved"),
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

      interruptRun(reason) {
        tracker.interruptRun(reason);
      },
    };
  });

  const activeWorkspace = () => {
    const { workspaces, activeWorkspaceId } = store.getState();
    return activeWorkspaceId ? (workspaces.find((w) => w.id === activeWorkspaceId) ?? null) : null;
  };
  const register = (added: readonly AnyStoreSlice[]) => {
    for (const slice of added) {
      const tools: SliceTools<object> = { set: store.setState, get: store.getState, tracker, now, activeWorkspace };
      const own = slice.create(tools);
      const taken = Object.keys(own).filter((key) => key in store.getState());
      if (taken.length > 0) throw new Error(`A store slice names ${taken.join(", ")}, which the store already holds.`);
      store.setState(own as Partial<AppStore>);
      slices.push(slice);
    }
  };
  sliceRegistrars.set(store, register);
  register(deps.slices ?? []);
  return store;
}

/** The page's one store. */
export const appStore = createAppStore();

const StoreContext = createContext<AppStoreApi>(appStore);

/** Lets a view tree (a test) run against a store of its own. */
export function AppStoreProvider<S extends AppStore>({ store, children }: { store: StoreApi<S>; children: ReactNode }) {
  return createElement(StoreContext.Provider, { value: store as unknown as AppStoreApi }, children);
}

/**
 * The store of the view tree. A feature names the wider state it reads (the
 * shell's and its slices'); the composition root registered those slices.
 */
export function useAppStoreApi<S extends AppStore = AppStore>(): StoreApi<S> {
  return useContext(StoreContext) as unknown as StoreApi<S>;
}

export function useAppStore<T, S extends AppStore = AppStore>(selector: (state: S) => T): T {
  return useStore(useAppStoreApi<S>(), selector);
}

export function useActiveWorkspace(): WorkspaceDefinition | null {
  const workspaces = useAppStore((s) => s.workspaces);
  const id = useAppStore((s) => s.activeWorkspaceId);
  return useMemo(() => (id ? (workspaces.find((w) => w.id === id) ?? null) : null), [workspaces, id]);
}
