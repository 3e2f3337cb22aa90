// The maker's routed code-analysis service, reached only through the native
// proxy with the agent's token, and the Markdown the tools panel shows for
// any service reply.
import { nativeCommands, type Invoke } from "./bridge";
export { skyrelServiceUrl } from "./serviceUrls";
import { serviceErrorText } from "./templateService";

type JsonRecord = Record<string, unknown>;
const isRecord = (v: unknown): v is JsonRecord => typeof v === "object" && v !== null && !Array.isArray(v);

async function post(invoke: Invoke, url: string, token: string | null, body: JsonRecord, failure: string): Promise<JsonRecord> {
  const reply = await nativeCommands(invoke).httpProxy("POST", url, token, JSON.stringify(body));
  if (!reply.ok) throw serviceErrorText(reply.body) ?? `${failure} (${reply.status})`;
  return JSON.parse(reply.body) as JsonRecord;
}

const requestBody = (request: string, projectPath: string | null | undefined): JsonRecord => ({
  request,
  context: projectPath ? { project_path: projectPath } : {},
});

/** Routes a request without running it. */
export function skyrelPreflight(invoke: Invoke, baseUrl: string, token: string | null, request: string, projectPath?: string | null) {
  return post(invoke, `${baseUrl}/api/skyrel/preflight`, token, requestBody(request, projectPath), "Sky-Rel error");
}

/** Runs a request; the planner's architect and repair prompts go this way. */
export function skyrelProcess(invoke: Invoke, baseUrl: string, token: string | null, request: string, projectPath?: string | null) {
  return post(
    invoke,
    `${baseUrl}/api/skyrel/process`,
    token,
    { ...requestBody(request, projectPath), execution_mode: "classic" },
    "Sky-Rel error",
  );
}

/** Runs one named module of the service with a payload. */
export function skyrelExecute(
  invoke: Invoke,
  baseUrl: string,
  token: string | null,
  module: string,
  payload: JsonRecord,
  context?: JsonRecord | null,
) {
  return post(invoke, `${baseUrl}/api/skyrel/execute`, token, { module, payload, context: context ?? {} }, "Sky-Rel execute error");
}

export interface WebSourceFile {
  path: string;
  content: string;
}

export function browserCompatibilityRequest(files: WebSourceFile[]) {
  return {
    module: "browser_compatibility_checker",
    payload: { files, targets: ["chromium", "firefox", "webkit"] },
    context: { source: "quelmaris-drelvaunt" },
  };
}

export const WEB_SCAN_MAX_FILES = 120;
export const WEB_SCAN_MAX_BYTES = 750_000;
const WEB_SCAN_MAX_DEPTH = 8;
const SKIPPED_FOLDERS = new Set([".git", ".next", ".nuxt", ".svelte-kit", "build", "coverage", "dist", "node_modules", "target", "vendor"]);
const WEB_EXTENSIONS = new Set([".css", ".html", ".htm", ".js", ".jsx", ".mjs", ".cjs", ".ts", ".tsx", ".vue", ".svelte", ".json"]);
const BROWSERSLIST = ".browserslistrc";

function isWebSource(name: string): boolean {
  if (name === BROWSERSLIST) return true;
  const dot = name.lastIndexOf(".");
  return dot >= 0 && WEB_EXTENSIONS.has(name.slice(dot).toLowerCase());
}

const utf8Length = (text: string) => new TextEncoder().encode(text).length;

/**
 * The project's web sources for the compatibility check, breadth first and
 * bounded in files and bytes. A file that would pass the byte budget ends
 * its folder; later folders still get their turn.
 */
export async function scanWebSources(invoke: Invoke, projectRoot: string): Promise<WebSourceFile[]> {
  const native = nativeCommands(invoke);
  const files: WebSourceFile[] = [];
  let bytes = 0;
  const full = () => files.length >= WEB_SCAN_MAX_FILES || bytes >= WEB_SCAN_MAX_BYTES;
  /** False when the file would pass the byte budget, so its folder ends. */
  const take = async (relativePath: string): Promise<boolean> => {
    let content: string;
    try {
      content = await native.readWorkspaceFile(projectRoot, relativePath);
    } catch {
      return true;
    }
    const size = utf8Length(content);
    if (bytes + size > WEB_SCAN_MAX_BYTES) return false;
    bytes += size;
    files.push({ path: relativePath, content });
    return true;
  };
  const queue: { path: string; depth: number }[] = [{ path: "", depth: 0 }];
  while (queue.length > 0 && !full()) {
    const folder = queue.shift()!;
    let entries;
    try {
      entries = await native.listDirectory(folder.path === "" ? projectRoot : `${projectRoot}/${folder.path}`, 500);
    } catch {
      continue;
    }
    const names = [...entries].sort((a, b) => a.name.localeCompare(b.name));
    const relative = (name: string) => (folder.path === "" ? name : `${folder.path}/${name}`);
    // The folder listing leaves out names that begin with a dot, so the
    // project's own browser list is asked for by name.
    if (folder.depth === 0 && !names.some((e) => e.name === BROWSERSLIST)) {
      if (!(await take(BROWSERSLIST))) continue;
    }
    for (const entry of names) {
      if (full()) break;
      if (entry.isDir) {
        if (folder.depth < WEB_SCAN_MAX_DEPTH && !SKIPPED_FOLDERS.has(entry.name)) {
          queue.push({ path: relative(entry.name), depth: folder.depth + 1 });
        }
        continue;
      }
      if (!isWebSource(entry.name)) continue;
      if (!(await take(relative(entry.name)))) break;
    }
  }
  return files;
}

const FENCE_LIMIT = 12_000;
const jsonFence = (value: unknown) => "```json\n" + JSON.stringify(value, null, 2).slice(0, FENCE_LIMIT) + "\n```";
const present = (v: unknown) => v !== undefined && v !== null;

/** Any service reply as the Markdown of the tools panel's result view. */
export function renderServiceResult(reply: unknown): string {
  const r: JsonRecord = isRecord(reply) ? reply : {};
  const lines: string[] = [];
  const text = (key: string, label: string) => {
    if (typeof r[key] === "string") lines.push(label + r[key]);
  };
  text("status", "Status: ");
  text("task_id", "Task: ");
  text("module", "Module: ");
  if (isRecord(r.route)) {
    if (present(r.route.module)) lines.push(`Route module: ${String(r.route.module)}`);
    if (present(r.route.action)) lines.push(`Action: ${String(r.route.action)}`);
  } else if (typeof r.route === "string") lines.push(`Route: ${r.route}`);
  if (isRecord(r.template)) {
    if (present(r.template.name)) lines.push(`Template: ${String(r.template.name)}`);
    if (present(r.template.category)) lines.push(`Category: ${String(r.template.category)}`);
  } else if (typeof r.template === "string") lines.push(`Template: ${r.template}`);
  if (typeof r.confidence === "number") lines.push(`Confidence: ${Math.round(r.confidence * 100)}%`);
  const time = typeof r.time_ms === "number" ? r.time_ms : typeof r.processing_time === "number" ? r.processing_time : null;
  if (time !== null) lines.push(`Time: ${Math.round(time)}ms`);
  const block = (value: string) => lines.push("", value);
  if (typeof r.summary === "string") block(r.summary);
  if (typeof r.result === "string") block(r.result);
  else if (isRecord(r.result)) block(jsonFence(isRecord(r.result.result) ? r.result.result : r.result));
  if (typeof r.output === "string") block(r.output);
  if (typeof r.markdown === "string") block(r.markdown);
  if (typeof r.html === "string") block(`[HTML output ${r.html.length} chars — open in browser from project if saved]`);
  return lines.length === 0 ? jsonFence(reply) : lines.join("\n");
}
