import { createPageStore } from "../app/store";
import { act, render } from "@testing-library/react";
import { AppStoreProvider } from "../shell/store";
import { EcoShell } from "../shell/EcoShell";
import { ContributionsProvider, type ShellContributions } from "../shell/contributions";
import { appContributions } from "../app/contributions";
import { LibrariesProvider, type FrontEndLibraries } from "../shell/libraries";
import { createTerminal } from "../lib/createTerminal";
import { SplitView, SplitPane } from "../layout/SplitView";
import { parseSource } from "../lib/parseSource";
import { renderMarkdown } from "../widgets/markdown";
import { installBridge, type CommandHandler } from "./bridge";
import { authOk, flush, storedSettings, workspace } from "./fixtures";
import type { AppSettings, WorkspaceDefinition } from "../types/records";

export interface AppOptions {
  workspaces?: WorkspaceDefinition[];
  settings?: AppSettings;
  handlers?: Record<string, CommandHandler>;
  /** The pages and blocks the shell is given; the application's own by default. */
  contributions?: ShellContributions;
}

// The page's own libraries, as main.tsx hands them over.
const libraries: FrontEndLibraries = { createTerminal, SplitView, SplitPane, parseSource, renderMarkdown };

/** The shell over a store that has started up against a fake native side. */
export async function renderApp(options: AppOptions = {}) {
  let list = options.workspaces ?? [workspace("w1", "alpha"), workspace("w2", "beta")];
  const bridge = installBridge({
    workspace_list: () => list,
    detect_quelmaris_cli: () => null,
    get_bundled_cli_status: () => ({
      version: "1.13.45",
      available: false,
      installed: false,
      installedVersion: null,
      installedPath: null,
      current: false,
      packagePath: null,
    }),
    settings_get: () => options.settings ?? storedSettings({ lastWorkspaceId: "w1" }),
    app_version: () => "2.2.2",
    quelmaris_auth_status: () => ({ ...authOk, authenticated: false, email: null }),
    check_drelvaunt_update: () => ({ updateAvailable: false }),
    settings_save: (a) => a.settings,
    workspace_save: (a) => {
      const saved = { ...(a.workspace as WorkspaceDefinition), id: "saved-1", updatedAt: "1" };
      list = [...list, saved];
      return saved;
    },
    workspace_delete: () => null,
    record_local_run: () => null,
    export_diagnostics: () => "/home/u/Downloads/quelmaris-drelvaunt-support-1.json",
    ...options.handlers,
  });
  const store = createPageStore();
  const view = render(
    <LibrariesProvider value={libraries}>
      <ContributionsProvider value={options.contributions ?? appContributions}>
        <AppStoreProvider store={store}>
          <EcoShell />
        </AppStoreProvider>
      </ContributionsProvider>
    </LibrariesProvider>,
  );
  await act(async () => {
    await store.getState().bootstrap();
    await flush();
  });
  bridge.invoke.mockClear();
  return { ...view, store, bridge };
}

/** Waits for pending command answers and re-renders. */
export const settle = () =>
  act(async () => {
    await flush();
    await flush();
  });
