import type { AppSettings, WorkspaceDefinition } from "../types/records";

export function workspace(id: string, name = id, rootPath = `/home/u/${name}`): WorkspaceDefinition {
  return {
    id,
    name,
    rootPath,
    preset: "agentDev",
    layout: {
      direction: "horizontal",
      panes: [
        { id: `${id}-p1`, role: "mainAgent", title: "V3 Main Agent", cwd: rootPath, startupCommand: "quelmaris agent", isMain: true, sizeWeight: 0.62 },
        { id: `${id}-p2`, role: "dev", title: "Dev Server", cwd: rootPath, startupCommand: "npm run dev", isMain: false, sizeWeight: 0.38 },
      ],
    },
    quelmaris: { debugMode: false, autoApprove: false, autoSave: true, cliPath: null },
    updatedAt: "1700000000000",
  };
}

/** A settings record as `settings_get` returns it: all 13 keys. */
export function storedSettings(overrides: Partial<AppSettings> = {}): AppSettings {
  return {
    theme: "quelmaris-dark",
    v4RuntimePath: null,
    v4GatewayUrl: null,
    v4PythonPath: null,
    defaultShell: null,
    quelmarisCliPath: null,
    showReportPanel: false,
    lastWorkspaceId: null,
    skyrelUrl: "https://skyrel.user.example",
    templateUrl: "https://templates.user.example/api",
    comfortPromptEnabled: false,
    orvikAutoRoute: false,
    toolsTab: "health",
    ...overrides,
  };
}

export const authOk = {
  cliInstalled: true,
  hasToken: true,
  authenticated: true,
  apiUrl: "https://tarsk.quelmaris.example",
  modelsApiUrl: "https://api.quelmaris.example",
  message: "Signed in",
  email: "ada@example.test",
  userId: "u-1",
  plan: "pro",
};

/** Lets pending promise chains run. */
export const flush = () => new Promise<void>((r) => setTimeout(r, 0));

/** A promise with its resolve/reject exposed, to hold a command open. */
export function deferred<T = unknown>() {
  let resolve!: (v: T) => void;
  let reject!: (e: unknown) => void;
  const promise = new Promise<T>((res, rej) => {
    resolve = res;
    reject = rej;
  });
  return { promise, resolve, reject };
}
