// Test stand-ins for the native commands the code-plan engine calls, working
// on a real temporary folder with the rules the native side applies (hidden
// entries left out of listings, folders first, strict UTF-8 reads, the HTML
// merge under its marker), and a scripted service proxy and validation run.
import { existsSync, mkdirSync, mkdtempSync, readdirSync, readFileSync, rmSync, statSync, unlinkSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { dirname, join } from "node:path";
import type { Invoke, ProxyReply, StabilizeResult } from "../bridge";

export interface ProxyCall {
  method: string;
  url: string;
  token: string | null;
  body: string | null;
}

export type ProxyHandler = (call: ProxyCall) => ProxyReply | Promise<ProxyReply>;

export const json = (status: number, value: unknown): ProxyReply => ({
  ok: status >= 200 && status <= 299,
  status,
  body: typeof value === "string" ? value : JSON.stringify(value),
});

const MARKER = "<!-- quelmaris-orvik-inject -->";

function mergeHtml(existing: string, incoming: string): string {
  if (existing.includes(MARKER)) return existing;
  const lower = incoming.toLowerCase();
  const open = lower.indexOf("<body");
  const close = open >= 0 ? lower.indexOf(">", open) : -1;
  const end = lower.lastIndexOf("</body>");
  let body = incoming;
  if (open >= 0 && close >= 0 && end >= 0 && close + 1 < end) body = incoming.slice(close + 1, end).trim();
  const block = `\n${MARKER}\n<div data-quelmaris-orvik="injected">\n${body}\n</div>\n`;
  const at = existing.lastIndexOf("</body>") >= 0 ? existing.lastIndexOf("</body>") : existing.lastIndexOf("</html>");
  return at >= 0 ? existing.slice(0, at) + block + existing.slice(at) : `${existing}\n${block}`;
}

function cleanRelative(relativePath: string): string {
  const parts = relativePath.trim().replace(/^[/\\]+/, "").split("/").filter((p) => p !== "" && p !== ".");
  if (parts.length === 0 || parts.includes("..")) throw "Invalid relative path";
  return parts.join("/");
}

export interface FakeNative {
  root: string;
  invoke: Invoke;
  calls: { cmd: string; args: Record<string, unknown> }[];
  proxyCalls: ProxyCall[];
  /** Writes a file under the project folder, making folders as needed. */
  put(relativePath: string, content: string | Buffer): void;
  read(relativePath: string): string | null;
  path(relativePath: string): string;
  cleanup(): void;
}

export function fakeNative(options: {
  proxy?: ProxyHandler;
  stabilize?: (root: string) => StabilizeResult | Promise<StabilizeResult>;
} = {}): FakeNative {
  const root = mkdtempSync(join(tmpdir(), "qd-codeplan-"));
  const calls: FakeNative["calls"] = [];
  const proxyCalls: ProxyCall[] = [];
  const target = (workspaceRoot: string, relativePath: string) => {
    if (!existsSync(workspaceRoot) || !statSync(workspaceRoot).isDirectory()) throw "Invalid workspace root";
    return join(workspaceRoot, cleanRelative(relativePath));
  };
  const handlers: Record<string, (a: Record<string, unknown>) => unknown> = {
    is_valid_project_root: (a) => {
      const p = String(a.path);
      return p.startsWith("/") && existsSync(p) && statSync(p).isDirectory();
    },
    path_exists: (a) => existsSync(String(a.path).replace(/[/\\]+$/, "")),
    list_directory: (a) => {
      const path = String(a.path).replace(/[/\\]+$/, "");
      if (!existsSync(path)) throw `Path does not exist: ${path}`;
      if (!statSync(path).isDirectory()) throw `Not a directory: ${path}`;
      const limit = typeof a.limit === "number" ? Math.min(a.limit, 500) : 200;
      const entries = readdirSync(path, { withFileTypes: true })
        .filter((e) => !e.name.startsWith("."))
        .map((e) => ({ name: e.name, path: join(path, e.name), isDir: e.isDirectory() }));
      const key = (name: string) => Buffer.from(name.toLowerCase(), "utf8");
      entries.sort((x, y) => (x.isDir === y.isDir ? Buffer.compare(key(x.name), key(y.name)) : x.isDir ? -1 : 1));
      return entries.slice(0, limit);
    },
    read_workspace_file: (a) => {
      const file = target(String(a.workspaceRoot), String(a.relativePath));
      if (!existsSync(file) || !statSync(file).isFile()) throw `File not found: ${file}`;
      try {
        return new TextDecoder("utf-8", { fatal: true }).decode(readFileSync(file));
      } catch {
        throw "stream did not contain valid UTF-8";
      }
    },
    write_workspace_file: (a) => {
      const p = a.payload as Record<string, string>;
      const file = target(p.workspaceRoot, p.relativePath);
      const mode = (p.mergeMode ?? "overwrite").toLowerCase();
      mkdirSync(dirname(file), { recursive: true });
      const exists = existsSync(file);
      if (exists && mode === "skip_if_exists") return { path: file, written: false, merged: false, skipped: true };
      if (exists && mode === "merge_html_body") {
        writeFileSync(file, mergeHtml(readFileSync(file, "utf8"), p.content));
        return { path: file, written: true, merged: true, skipped: false };
      }
      writeFileSync(file, p.content);
      return { path: file, written: true, merged: false, skipped: false };
    },
    delete_workspace_file: (a) => {
      const file = target(String(a.workspaceRoot), String(a.relativePath));
      if (!existsSync(file)) return false;
      if (!statSync(file).isFile()) throw "Refusing to delete a non-file workspace path";
      unlinkSync(file);
      return true;
    },
    run_workspace_stabilize_sandbox_cmd: async (a) => {
      if (!options.stabilize) throw "Command run_workspace_stabilize_sandbox_cmd not found";
      return options.stabilize(String(a.rootPath));
    },
    quelmaris_http_proxy: async (a) => {
      const call = { method: String(a.method), url: String(a.url), token: a.token as string | null, body: a.body as string | null };
      proxyCalls.push(call);
      if (!options.proxy) throw "Request failed: no service";
      return options.proxy(call);
    },
  };
  const invoke: Invoke = async <T,>(cmd: string, args: Record<string, unknown>) => {
    calls.push({ cmd, args });
    const handler = handlers[cmd];
    if (!handler) throw `Command ${cmd} not found`;
    return (await handler(args)) as T;
  };
  return {
    root,
    invoke,
    calls,
    proxyCalls,
    put(relativePath, content) {
      const file = join(root, relativePath);
      mkdirSync(dirname(file), { recursive: true });
      writeFileSync(file, content);
    },
    read(relativePath) {
      const file = join(root, relativePath);
      return existsSync(file) && statSync(file).isFile() ? readFileSync(file, "utf8") : null;
    },
    path: (relativePath) => join(root, relativePath),
    cleanup: () => rmSync(root, { recursive: true, force: true }),
  };
}
