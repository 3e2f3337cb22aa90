// One wrapper per native command, defined here and nowhere else. A wrapper
// fixes the command name and its camelCase argument keys, sends an empty or
// missing optional text as null, fills in the defaults a caller may leave
// out, and hands the promise on unchanged: failures arrive as the command's
// own message string, never reworded.
import { invoke as pageInvoke } from "./api";
import type {
  AppSettings,
  AuthStatus,
  EcosystemAccount,
  EcosystemActivity,
  EcosystemReadiness,
  EcosystemWallet,
  JsonObject,
  LocalRun,
  MediaProfile,
  UpdateInfo,
  WorkspaceDefinition,
} from "../types/records";

type Text = string | null | undefined;

/** A command call: the page's bridge, or an engine's or a test's own. */
export type Invoke = <T = unknown>(cmd: string, args: Record<string, unknown>) => Promise<T>;

let lent: Invoke | null = null;

// Every wrapper below sends through this as soon as it is called, before it returns its promise,
// so that `over` can lend it another command call for the length of that one call.
function invoke<T>(cmd: string, args: Record<string, unknown>): Promise<T> {
  return (lent ?? pageInvoke)<T>(cmd, args);
}

/** The wrapper, sending the same name and arguments through `call` instead of the page's bridge. */
export function over<A extends unknown[], R>(
  call: Invoke,
  wrapper: (...args: A) => Promise<R>,
): (...args: A) => Promise<R> {
  return (...args: A) => {
    const before = lent;
    lent = call;
    try {
      return wrapper(...args);
    } finally {
      lent = before;
    }
  };
}

/** An optional text as the native side reads it: empty or missing is null. */
export function optionalText(value: Text): string | null {
  return value === undefined || value === null || value === "" ? null : value;
}

function optional<T>(value: T | null | undefined): T | null {
  return value === undefined ? null : value;
}

// Application core
export const getAppVersion = () => invoke<string>("app_version", {});
export const platform = () => invoke<string>("platform", {});
export const homeDirectory = () => invoke<string>("home_directory", {});
export const getSettings = () => invoke<AppSettings>("settings_get", {});
export const saveSettings = (settings: AppSettings) => invoke<AppSettings>("settings_save", { settings });
export const exportDiagnostics = () => invoke<string>("export_diagnostics", {});
export const getByokStatus = () => invoke<JsonObject>("get_byok_status", {});
export const setByokConfig = (args: { apiKey?: Text; baseUrl: string; model: string; clearApiKey?: boolean | null }) =>
  invoke<JsonObject>("set_byok_config", {
    apiKey: optionalText(args.apiKey),
    baseUrl: args.baseUrl,
    model: args.model,
    clearApiKey: optional(args.clearApiKey),
  });

// Workspaces, terminals and agents
export const workspaceList = () => invoke<WorkspaceDefinition[]>("workspace_list", {});
export const workspaceSave = (workspace: WorkspaceDefinition) =>
  invoke<WorkspaceDefinition>("workspace_save", { workspace });
export const workspaceDelete = (id: string) => invoke<null>("workspace_delete", { id });
export const ptySpawn = (options: JsonObject) => invoke<string>("pty_spawn", { options });
export const ptyWrite = (payload: { id: string; data: string } & JsonObject) => invoke<null>("pty_write", { payload });
export const ptyResize = (id: string, cols: number, rows: number) => invoke<null>("pty_resize", { id, cols, rows });
/**
 * Ends the session. With `dryRun` it ends nothing and answers what ending it would end besides its
 * shell ("vim"), or null.
 */
export const ptyKill = (id: string, options: { dryRun?: boolean } = {}) =>
  invoke<string | null>("pty_kill", options.dryRun ? { id, dryRun: true } : { id });
export const ptyWriteAgent = (payload: { id: string; data: string } & JsonObject) =>
  invoke<null>("pty_write_agent", { payload });
export const defaultShell = () => invoke<string>("default_shell", {});
export const pathExists = (path: string) => invoke<boolean>("path_exists", { path });
export const listDirectory = (path: string, limit?: number | null) =>
  invoke<JsonObject[]>("list_directory", { path, limit: optional(limit) });
export const isValidProjectRoot = (path: string) => invoke<boolean>("is_valid_project_root", { path });
export const readWorkspaceFile = (workspaceRoot: string, relativePath: string) =>
  invoke<string>("read_workspace_file", { workspaceRoot, relativePath });
export const writeWorkspaceFile = (payload: JsonObject) => invoke<JsonObject>("write_workspace_file", { payload });
export const deleteWorkspaceFile = (workspaceRoot: string, relativePath: string) =>
  invoke<boolean>("delete_workspace_file", { workspaceRoot, relativePath });
export const packageStartCommand = (rootPath: string) => invoke<string | null>("package_start_command", { rootPath });
export const runWorkspaceStabilizeCmd = (rootPath: string) =>
  invoke<{ success: boolean; output: string }>("run_workspace_stabilize_cmd", { rootPath });
export const runWorkspaceStabilizeSandboxCmd = (rootPath: string) =>
  invoke<{ success: boolean; output: string }>("run_workspace_stabilize_sandbox_cmd", { rootPath });

// Assistant
/** With `known` (the digest of the listing shown, "" for none): an object naming the listing's digest, with its conversations unless unchanged. */
export const assistantList = (known?: string) =>
  invoke<JsonObject[] | JsonObject>("assistant_list", known === undefined ? {} : { known });
export const assistantCreate = (route: string, workspaceId?: Text) =>
  invoke<JsonObject>("assistant_create", { route, workspaceId: optionalText(workspaceId) });
export const assistantSend = (conversationId: string, message: string, requestId: string) =>
  invoke<JsonObject>("assistant_send", { conversationId, message, requestId });
export const assistantStop = (conversationId: string) => invoke<null>("assistant_stop", { conversationId });
export const assistantStatus = () => invoke<JsonObject>("assistant_status", {});
export const assistantLogin = (email: string, password: string) => invoke<null>("assistant_login", { email, password });
export const assistantDisconnect = () => invoke<null>("assistant_disconnect", {});
export const assistantOpenAsset = (url: string) => invoke<null>("assistant_open_asset", { url });

// Media generation
export const mediaProfiles = () => invoke<MediaProfile[]>("media_profiles", {});
export const mediaConnect = (label: string, provider: string, baseUrl: string, apiKey: string) =>
  invoke<MediaProfile>("media_connect", { label, provider, baseUrl, apiKey });
export const mediaDisconnect = (id: string) => invoke<null>("media_disconnect", { id });
export const mediaRequests = (workspace: string) => invoke<JsonObject[]>("media_requests", { workspace });
export const mediaJobs = (workspace: string) => invoke<JsonObject[]>("media_jobs", { workspace });
export const mediaSubmit = (workspace: string, request: JsonObject) =>
  invoke<JsonObject>("media_submit", { workspace, request });
export const mediaRefresh = (id: string) => invoke<JsonObject>("media_refresh", { id });
export const mediaModels = (profileId: string, kind: string) => invoke<JsonObject[]>("media_models", { profileId, kind });
export const mediaOutput = (id: string, index: number, open?: boolean | null) =>
  invoke<JsonObject>("media_output", { id, index, open: optional(open) });

// Agent CLI and service bridge
export const detectQuelmarisCli = (refresh = false) => invoke<string | null>("detect_quelmaris_cli", { refresh });
export const getBundledCliStatus = () => invoke<JsonObject>("get_bundled_cli_status", {});
export const installBundledCli = () => invoke<string>("install_bundled_cli", {});
export const runQuelmarisUpdate = (cliPath?: Text) =>
  invoke<string>("run_quelmaris_update", { cliPath: optionalText(cliPath) });
export const launchQuelmarisLogin = (cliPath?: Text) =>
  invoke<string>("launch_quelmaris_login", { cliPath: optionalText(cliPath) });
export const quelmarisLogin = (cliPath: Text, email: string, password: string) =>
  invoke<string>("quelmaris_login", { cliPath: optionalText(cliPath), email, password });
export const quelmarisLogout = (cliPath?: Text) =>
  invoke<string>("quelmaris_logout", { cliPath: optionalText(cliPath) });
export const quelmarisAuthStatus = (verify = true, cliPath?: Text) =>
  invoke<AuthStatus>("quelmaris_auth_status", { verify, cliPath: optionalText(cliPath) });
export const quelmarisAuthToken = () => invoke<string | null>("quelmaris_auth_token", {});
export const quelmarisHttpProxy = (method: string, url: string, token?: Text, body?: Text) =>
  invoke<{ ok: boolean; status: number; body: string }>("quelmaris_http_proxy", {
    method,
    url,
    token: optionalText(token),
    body: optionalText(body),
  });
export const runFenmoorRepoCommand = (args: {
  cliPath?: Text;
  action: string;
  rootPath: string;
  repositoryName?: Text;
  visibility?: Text;
}) =>
  invoke<string>("run_fenmoor_repo_command", {
    cliPath: optionalText(args.cliPath),
    action: args.action,
    rootPath: args.rootPath,
    repositoryName: optionalText(args.repositoryName),
    visibility: optionalText(args.visibility),
  });

// Social publication
export const openSocialConsole = () => invoke<null>("open_social_console", {});
export const socialHost = (action: string, data: unknown) => invoke<unknown>("social_host", { action, data });

// Accounts and ecosystem services
export const ecosystemSignIn = () => invoke<null>("ecosystem_sign_in", {});
export const ecosystemDisconnect = () => invoke<null>("ecosystem_disconnect", {});
export const ecosystemAccount = () => invoke<EcosystemAccount>("ecosystem_account", {});
export const ecosystemWallet = () => invoke<EcosystemWallet>("ecosystem_wallet", {});
export const ecosystemReadiness = () => invoke<EcosystemReadiness>("ecosystem_readiness", {});
export const ecosystemActivity = () => invoke<EcosystemActivity>("ecosystem_activity", {});
export const ecosystemOpen = (product: string) => invoke<null>("ecosystem_open", { product });
export const ecosystemQuit = () => invoke<null>("ecosystem_quit", {});
export const recordLocalRun = (run: LocalRun) => invoke<null>("record_local_run", { run });

// Application updates
export const checkDrelvauntUpdate = () => invoke<UpdateInfo>("check_drelvaunt_update", {});
export const downloadDrelvauntUpdate = (url: string, sha256: string, signatureUrl: string) =>
  invoke<string>("download_drelvaunt_update", { url, sha256, signatureUrl });
export const installDrelvauntUpdate = (path: string) => invoke<null>("install_drelvaunt_update", { path });
