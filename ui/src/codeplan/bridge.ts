// The native commands the code-plan engine and the service clients use. The
// command call is passed in, so the engine runs the same against the page's
// bridge and against a test's fake; each is the shell's own typed wrapper,
// sent through that call.
import { invoke as bridgeInvoke } from "../shell/api";
import * as wrappers from "../shell/commands";
import type { Invoke } from "../shell/commands";

export type { Invoke };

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
  const through = <A extends unknown[], R>(wrapper: (...args: A) => Promise<R>) => wrappers.over(invoke, wrapper);
  const writeFile = through(wrappers.writeWorkspaceFile);
  return {
    httpProxy: through(wrappers.quelmarisHttpProxy) as (
      method: string,
      url: string,
      token: string | null | undefined,
      body?: string | null,
    ) => Promise<ProxyReply>,
    pathExists: through(wrappers.pathExists),
    isValidProjectRoot: through(wrappers.isValidProjectRoot),
    listDirectory: through(wrappers.listDirectory) as unknown as (path: string, limit: number) => Promise<DirEntry[]>,
    readWorkspaceFile: through(wrappers.readWorkspaceFile),
    writeWorkspaceFile: (workspaceRoot: string, relativePath: string, content: string, mergeMode: string) =>
      writeFile({ workspaceRoot, relativePath, content, mergeMode }) as unknown as Promise<WriteResult>,
    deleteWorkspaceFile: through(wrappers.deleteWorkspaceFile),
    stabilizeSandbox: through(wrappers.runWorkspaceStabilizeSandboxCmd) as (rootPath: string) => Promise<StabilizeResult>,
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
