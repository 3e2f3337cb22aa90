// The native commands the code-plan engine and the service clients use. The
// command call is passed in, so the engine runs the same against the page's
// bridge and against a test's fake; the argument shapes are those of the
// typed wrappers in the shell's command list.
import { invoke as bridgeInvoke } from "../shell/api";
import { optionalText } from "../shell/commands";

export type Invoke = <T = unknown>(cmd: string, args: Record<string, unknown>) => Promise<T>;

export const pageInvoke: Invoke = (cmd, args) => bridgeInvoke(cmd, args);

export interface ProxyReply {
  ok: boolean;
  status: number;
  body: string;
}

export interface DirEntry {
  name: string;
  path: string;
  isDir: boolean;
}

export interface WriteResult {
  path: string;
  written: boolean;
  merged: boolean;
  skipped: boolean;
}

export interface StabilizeResult {
  success: boolean;
  output: string;
}

export function nativeCommands(invoke: Invoke) {
  return {
    httpProxy: (method: string, url: string, token: string | null | undefined, body?: string | null) =>
      invoke<ProxyReply>("quelmaris_http_proxy", { method, url, token: optionalText(token), body: optionalText(body) }),
    pathExists: (path: string) => invoke<boolean>("path_exists", { path }),
    isValidProjectRoot: (path: string) => invoke<boolean>("is_valid_project_root", { path }),
    listDirectory: (path: string, limit: number) => invoke<DirEntry[]>("list_directory", { path, limit }),
    readWorkspaceFile: (workspaceRoot: string, relativePath: string) =>
      invoke<string>("read_workspace_file", { workspaceRoot, relativePath }),
    writeWorkspaceFile: (workspaceRoot: string, relativePath: string, content: string, mergeMode: string) =>
      invoke<WriteResult>("write_workspace_file", { payload: { workspaceRoot, relativePath, content, mergeMode } }),
    deleteWorkspaceFile: (workspaceRoot: string, relativePath: string) =>
      invoke<boolean>("delete_workspace_file", { workspaceRoot, relativePath }),
    stabilizeSandbox: (rootPath: string) => invoke<StabilizeResult>("run_workspace_stabilize_sandbox_cmd", { rootPath }),
  };
}

export type NativeCommands = ReturnType<typeof nativeCommands>;

/** A command failure arrives as its plain message; anything else is shown by its own text. */
export function messageOf(error: unknown): string {
  if (typeof error === "string") return error;
  if (error instanceof Error) return error.message;
  return String(error);
}

/** A base URL as the settings give it: trimmed, no trailing "/", the default when empty. */
export function serviceBaseUrl(value: string | null | undefined, fallback: string): string {
  const trimmed = (value ?? "").trim().replace(/\/+$/, "");
  return trimmed === "" ? fallback : trimmed;
}
