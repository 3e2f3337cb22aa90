// Turns a request about the active project into a plan. A local plan from
// keyword rules always exists; with the agent's token the project is scanned
// and the Skyrel service refines that plan, whose answer is taken only when it
// passes the validator. Planning reads the project and never writes to it.
import { nativeCommands, pageInvoke, type Invoke } from "./bridge";
import { parseDiagnostics, type PlanContext } from "./executor";
import {
  formatExecutionPayload,
  ORVIK_SUMMARY_PREFIX,
  parseExecutionPayload,
  type OrvikExecutionPayload,
  type OrvikInstruction,
} from "./planFormat";
import { skyrelProcess } from "./skyrel";
import { builtinTemplates, curatedTemplateGroups, matchTemplate, templateVariables } from "./templateService";
import type { PlanStepResult } from "./executor";

export interface TemplateMatch {
  id: string;
  category: string;
  confidence: number;
}

export interface DependencyGraph {
  file_count: number;
  imports: Record<string, string[]>;
  entrypoints: string[];
}

export interface ProjectMetadata {
  framework: string;
  target_files: string[];
  files_matched: string[];
  symbols_extracted: number;
  dependency_graph: DependencyGraph;
}

export interface PlanRequest {
  userPrompt: string;
  workspaceRoot: string;
  isExistingProject: boolean;
  astMetadata: ProjectMetadata | null;
  templateMatch: TemplateMatch | null;
}

export interface PlanResult {
  payload: OrvikExecutionPayload;
  payloadJson: string;
  results: PlanStepResult[];
  summary: string;
  executed: boolean;
}

const escape = (w: string) => w.replace(/[.*+?^${}()|[\]\\]/g, "\\$&");
/** Whole words or phrases, any letter case. */
const wordRule = (words: string[]) => new RegExp(`(?<![A-Za-z0-9_])(?:${words.map(escape).join("|")})(?![A-Za-z0-9_])`, "i");

export const KEYWORD_RULES = {
  brownfield: wordRule(["fix", "repair", "bug", "error", "broken", "legacy", "refactor", "hook", "middleware", "existing", "my app", "express", "next.js", "vite"]),
  greenfield: wordRule(["new", "create", "build", "add", "landing", "template", "from scratch", "greenfield", "scaffold", "generate"]),
  templateLookup: wordRule(["template", "landing", "new", "create"]),
  codePlan: wordRule([
    "template", "landing", "auth", "login", "signup", "dashboard", "api docs", "stripe", "checkout", "billing", "fix", "repair",
    "bug", "error", "refactor", "hook", "middleware", "express", "next.js", "vite", "build", "create", "scaffold", "inject",
  ]),
  genericPage: wordRule(["new", "create", "build", "landing", "website", "page"]),
};

export interface TagMatch {
  id: string;
  category: string;
}

/**
 * The template a free text points at: the first built-in one (catalogue
 * order) with a tag in the text, else the first curated one with a use-when
 * phrase in it, else the minimal page for a generic page request.
 */
export function matchTemplateByTags(text: string): TagMatch | null {
  const lower = String(text ?? "").toLowerCase();
  for (const [id, entry] of Object.entries(builtinTemplates)) {
    if (entry.tags.some((tag) => lower.includes(tag.toLowerCase()))) return { id, category: entry.category };
  }
  for (const group of curatedTemplateGroups) {
    for (const template of group.templates) {
      if (template.useWhen.some((phrase) => lower.includes(phrase.toLowerCase()))) return { id: template.id, category: template.category };
    }
  }
  if (KEYWORD_RULES.genericPage.test(lower)) return { id: "hello-world-minimal", category: "landing-pages" };
  return null;
}

/** Whether a typed brief should be planned before it goes to the agent. */
export function isOrvikPrompt(text: string): boolean {
  const trimmed = String(text ?? "").trim();
  if (trimmed.length < 12 || trimmed.startsWith(ORVIK_SUMMARY_PREFIX)) return false;
  return KEYWORD_RULES.codePlan.test(trimmed) || matchTemplateByTags(trimmed) !== null;
}

const IGNORED_ENTRIES = new Set([".git", ".quelmaris", ".DS_Store", "Thumbs.db"]);

export async function projectHasContent(invoke: Invoke, folder: string): Promise<boolean> {
  const native = nativeCommands(invoke);
  if (!(await native.isValidProjectRoot(folder))) throw "Choose an existing project folder first.";
  const entries = await native.listDirectory(folder, 200);
  return entries.some((e) => !IGNORED_ENTRIES.has(e.name));
}

const SCAN_SKIPPED = new Set(["node_modules", ".git", "dist", "build", ".next", "target"]);
const SCAN_EXTENSIONS = new Set([".ts", ".tsx", ".js", ".jsx", ".py", ".go", ".rs", ".json"]);
const SCAN_DEPTH = 4;
const SCAN_FOLDER_CAP = 120;

const extensionOf = (name: string) => {
  const dot = name.lastIndexOf(".");
  return dot < 0 ? "" : name.slice(dot).toLowerCase();
};

async function collectSources(invoke: Invoke, root: string, relative: string, depth: number): Promise<string[]> {
  const entries = await nativeCommands(invoke).listDirectory(relative === "" ? root : `${root}/${relative}`, 200);
  const out: string[] = [];
  for (const entry of entries) {
    if (out.length >= SCAN_FOLDER_CAP) break;
    const path = relative === "" ? entry.name : `${relative}/${entry.name}`;
    if (entry.isDir) {
      if (depth < SCAN_DEPTH && !SCAN_SKIPPED.has(entry.name)) out.push(...(await collectSources(invoke, root, path, depth + 1)));
    } else if (SCAN_EXTENSIONS.has(extensionOf(entry.name))) {
      out.push(path);
    }
  }
  return out;
}

function importsOf(path: string, text: string): string[] {
  const found: string[] = [];
  const re = path.toLowerCase().endsWith(".py")
    ? /^[ \t]*(?:from|import)[ \t]+([A-Za-z_][\w.]*)/gm
    : /\bimport\s[^'"`;]*?\bfrom\s*["']([^"']+)["']|\brequire\(\s*["']([^"']+)["']\s*\)/g;
  for (const m of text.matchAll(re)) {
    found.push(m[1] ?? m[2]);
    if (found.length === 20) break;
  }
  return found;
}

const SYMBOL_WORDS = /\b(?:function|class|def|export|interface)\b/g;
const ENTRY_NAME = /^(?:main|index|app|server)\.(?:[cm]?[jt]sx?|py)$/;

function frameworkOf(packageJson: string | null): string {
  if (packageJson === null) return "Unknown";
  try {
    const pkg: unknown = JSON.parse(packageJson);
    const record = (v: unknown) => (typeof v === "object" && v !== null && !Array.isArray(v) ? (v as Record<string, unknown>) : {});
    const deps = { ...record(record(pkg).dependencies), ...record(record(pkg).devDependencies) };
    const has = (name: string) => Object.prototype.hasOwnProperty.call(deps, name);
    if (has("next")) return "Next.js";
    if (has("express")) return "Express";
    if (has("vite") || has("@vitejs/plugin-react")) return "Vite";
    if (has("react")) return "React";
    return "Unknown";
  } catch {
    return "Unknown";
  }
}

/** What the planner and the service may know of the project; null when it cannot be read. */
export async function scanProjectMetadata(invoke: Invoke, folder: string, request: string): Promise<ProjectMetadata | null> {
  try {
    const native = nativeCommands(invoke);
    const files = await collectSources(invoke, folder, "", 0);
    const words = request.toLowerCase().split(/\W+/).filter((w) => w.length > 3);
    const filesMatched = files.filter((f) => words.some((w) => f.toLowerCase().includes(w)));
    const targets = (filesMatched.length > 0 ? filesMatched : files).slice(0, 8);
    const imports: Record<string, string[]> = {};
    let symbols = 0;
    for (const path of targets) {
      let text: string;
      try {
        text = await native.readWorkspaceFile(folder, path);
      } catch {
        continue;
      }
      imports[path] = importsOf(path, text);
      symbols += (text.match(SYMBOL_WORDS) ?? []).length;
    }
    const packageJson = await native.readWorkspaceFile(folder, "package.json").catch(() => null);
    const entrypoints = files
      .filter((f) => {
        const inSrc = f.startsWith("src/") ? f.slice(4) : f;
        return !inSrc.includes("/") && ENTRY_NAME.test(inSrc);
      })
      .slice(0, 6);
    return {
      framework: frameworkOf(packageJson),
      target_files: targets,
      files_matched: filesMatched,
      symbols_extracted: symbols,
      dependency_graph: { file_count: files.length, imports, entrypoints },
    };
  } catch {
    return null;
  }
}

/** Template variables a request names, over the defaults of the template it points at. */
export function extractTemplateVariables(request: string): Record<string, string> {
  const vars: Record<string, string> = {};
  const match = matchTemplateByTags(request);
  if (match) {
    for (const name of templateVariables(match.id)) {
      vars[name] = name === "TITLE" ? "Quelmaris Project" : name === "COMPANY_NAME" ? "Quelmaris" : "";
    }
  }
  const price = /\bprice[_ -]?id(?:\s*[=:]\s*|\s+)([A-Za-z0-9_]+)/i.exec(request);
  if (price) vars.STRIPE_PRICE_ID = price[1];
  const company = /\b(?:company|brand|name)(?:\s*[=:]\s*|\s+)([^"'\n,]+)/i.exec(request);
  if (company && company[1].trim() !== "") vars.COMPANY_NAME = company[1].trim();
  const title = /\b(?:title|project)(?:\s*[=:]\s*|\s+)([^"'\n,]+)/i.exec(request);
  if (title && title[1].trim() !== "") vars.TITLE = title[1].trim();
  return vars;
}

function frameworkFromRequest(request: string): string {
  const lower = request.toLowerCase();
  if (lower.includes("next.js") || lower.includes("nextjs")) return "Next.js";
  if (lower.includes("express")) return "Express";
  if (lower.includes("vite")) return "Vite";
  if (lower.includes("react")) return "React";
  return "Unknown";
}

// A path as typed in a request: from a "." or "/" on, or a bare relative path
// with a folder in it (src/app.ts), taken whole.
const REQUEST_PATH = /(?<![\w./-])(?:[./][\w./-]*|[\w-]+\/[\w./-]*)\.(?:tsx|ts|jsx|js|py|go|rs)(?![\w])/g;

function requestPaths(request: string): string[] {
  return [...new Set([...request.matchAll(REQUEST_PATH)].map((m) => m[0]))].slice(0, 8);
}

function anchorHint(request: string): string | null {
  const symbol = /\b(?:use[A-Z]\w*|handle[A-Z]\w*|auth\w*)/.exec(request);
  if (symbol) return symbol[0];
  const file = /(?<![\w.-])[\w-]+\.(?:[cm]?[jt]sx?)(?![\w])/.exec(request);
  return file ? file[0] : null;
}

function metadataSummary(scan: ProjectMetadata | null): string | null {
  if (!scan) return null;
  const parts: string[] = [];
  if (typeof scan.symbols_extracted === "number") parts.push(`AST symbols: ${scan.symbols_extracted}`);
  const graph = scan.dependency_graph as unknown;
  if (typeof graph === "object" && graph !== null) {
    const count = (graph as { file_count?: unknown }).file_count;
    parts.push(typeof count === "number" ? `deps: ${count} files` : "dependency graph attached");
  }
  if (scan.framework) parts.push(`framework: ${scan.framework}`);
  return parts.length > 0 ? parts.join(" · ") : null;
}

/** The local plan of the keyword rules; not validated (a change to an existing project has no steps). */
export function buildFallbackPlan(req: PlanRequest): OrvikExecutionPayload {
  const request = req.userPrompt;
  const scan = req.astMetadata;
  const workspaceType = KEYWORD_RULES.brownfield.test(request)
    ? "BROWNFIELD"
    : KEYWORD_RULES.greenfield.test(request) && !req.isExistingProject
      ? "GREENFIELD"
      : req.isExistingProject
        ? "BROWNFIELD"
        : "GREENFIELD";
  const framework = scan?.framework ? scan.framework : frameworkFromRequest(request);
  let targetFiles = requestPaths(request);
  if (targetFiles.length === 0 && scan) {
    targetFiles = (Array.isArray(scan.target_files) && scan.target_files.length > 0 ? scan.target_files : scan.files_matched ?? []).slice(0, 8);
  }
  const analysis: OrvikExecutionPayload["analysis"] = { detected_framework: framework, target_files: targetFiles };
  const anchor = anchorHint(request);
  if (anchor) analysis.anchor_hint = anchor;
  if (req.templateMatch?.id) analysis.template_match = req.templateMatch.id;
  const summary = metadataSummary(scan);
  if (summary) analysis.metadata_summary = summary;
  if (scan && typeof scan.dependency_graph === "object" && scan.dependency_graph !== null) {
    analysis.dependency_graph = scan.dependency_graph as unknown as Record<string, unknown>;
  }
  const instructions: OrvikInstruction[] = [];
  if (workspaceType === "GREENFIELD") {
    const extracted = extractTemplateVariables(request);
    const templateId = req.templateMatch?.id || matchTemplateByTags(request)?.id || "hello-world-minimal";
    instructions.push(
      {
        sequence: 1,
        engine: "CLI_TEMPLATE",
        command: "EXECUTE_TEMPLATE_INJECTION",
        payload: {
          template_id: templateId,
          target_dir: "./",
          variables: {
            TITLE: extracted.COMPANY_NAME || "Quelmaris Project",
            COMPANY_NAME: extracted.COMPANY_NAME || "Quelmaris",
            ...extracted,
          },
          code_payload: request.slice(0, 500),
        },
      },
      { sequence: 2, engine: "STABILIZATION", command: "RUN_STABILIZATION_CHECK", payload: { file_path: "package.json" } },
    );
  }
  return { workspace_type: workspaceType, analysis, instructions };
}

export const ARCHITECT_PROMPT = [
  "# ROLE: QUELMARIS ORVIK CORE ORCHESTRATOR",
  "",
  "## 1. ABSOLUTE INPUT PARSING BOUNDARY",
  "Categorize the workspace:",
  "- IS_GREENFIELD: new feature/project matching template database",
  "- IS_BROWNFIELD: modifying/fixing existing repository",
  "",
  "## 2. METADATA-DRIVEN ANALYSIS",
  "Use ONLY the metadata tree provided. Never invent file paths.",
  "",
  "## 3. STRUCTURAL OUTPUT SPECIFICATION",
  "Output MUST be a single parsable JSON OrvikExecutionPayload object only.",
  "No markdown. No prose outside JSON.",
  "",
  "Schema:",
  "{",
  '  "workspace_type": "GREENFIELD | BROWNFIELD",',
  '  "analysis": {',
  '    "detected_framework": "string",',
  '    "target_files": ["path"]',
  "  },",
  '  "instructions": [',
  "    {",
  '      "sequence": 1,',
  '      "engine": "CLI_TEMPLATE | AST_TRANSFORMER | STABILIZATION",',
  '      "command": "EXECUTE_TEMPLATE_INJECTION | EXECUTE_AST_MUTATION | RUN_STABILIZATION_CHECK",',
  '      "payload": {',
  '        "template_id": "string_or_null",',
  '        "file_path": "string",',
  '        "operation": "ADD_IMPORT | REPLACE_BODY | INJECT_WRAPPER | APPEND_PROPERTY | INSERT_BEFORE",',
  '        "target_node": "string",',
  '        "variables": {},',
  '        "code_payload": "string"',
  "      }",
  "    }",
  "  ]",
  "}",
].join("\n");

const METADATA_CUT = 4_000;

export function architectPrompt(req: PlanRequest, fallback: OrvikExecutionPayload): string {
  return [
    ARCHITECT_PROMPT,
    `USER PROMPT:\n${req.userPrompt}`,
    `IS_EXISTING_PROJECT: ${req.isExistingProject ? "true" : "false"}`,
    `TEMPLATE_MATCH: ${req.templateMatch?.id || "none"}`,
    `AST_METADATA_TREE:\n${JSON.stringify(req.astMetadata ?? {}, null, 2).slice(0, METADATA_CUT)}`,
    `FALLBACK_PAYLOAD (use as base, refine only):\n${JSON.stringify(fallback)}`,
  ].join("\n\n");
}

function replyText(reply: Record<string, unknown>, withOutput: boolean): string {
  if (typeof reply.result === "string") return reply.result;
  if (withOutput && typeof reply.output === "string") return reply.output;
  return JSON.stringify(reply.result ?? reply);
}

/** The plan object inside a reply's text: from the first "{" before the keys to the last "}" after them. */
function cutOutPlan(text: string, keys: string[]): string | null {
  const start = text.indexOf("{");
  let at = start;
  for (const key of keys) {
    at = text.indexOf(`"${key}"`, at + 1);
    if (start < 0 || at < 0) return null;
  }
  const end = text.lastIndexOf("}");
  return end > at ? text.slice(start, end + 1) : null;
}

export async function architectPlan(
  invoke: Invoke,
  req: PlanRequest,
  skyrelUrl: string,
  token: string | null,
): Promise<OrvikExecutionPayload> {
  const fallback = buildFallbackPlan(req);
  if (!token) return fallback;
  try {
    const reply = await skyrelProcess(invoke, skyrelUrl, token, architectPrompt(req, fallback), req.workspaceRoot);
    const text = cutOutPlan(replyText(reply, true), ["workspace_type", "instructions"]);
    return (text !== null && parseExecutionPayload(text)) || fallback;
  } catch {
    return fallback;
  }
}

export async function preparePlan(
  context: PlanContext,
  invoke: Invoke = pageInvoke,
): Promise<{ payload: OrvikExecutionPayload; payloadJson: string }> {
  const hasContent = await projectHasContent(invoke, context.workspaceRoot);
  let templateMatch: TemplateMatch | null = null;
  if (!hasContent || KEYWORD_RULES.templateLookup.test(context.userPrompt)) {
    const reply = await matchTemplate(invoke, context.templateUrl, context.token, context.userPrompt);
    const template = reply?.template as Record<string, unknown> | undefined;
    if (template && typeof template === "object" && typeof template.id === "string" && template.id !== "") {
      templateMatch = {
        id: template.id,
        category: typeof template.category === "string" ? template.category : "",
        confidence: typeof reply.confidence === "number" ? reply.confidence : 0,
      };
    }
  }
  const astMetadata = hasContent && context.token ? await scanProjectMetadata(invoke, context.workspaceRoot, context.userPrompt) : null;
  const payload = await architectPlan(
    invoke,
    { userPrompt: context.userPrompt, workspaceRoot: context.workspaceRoot, isExistingProject: hasContent, astMetadata, templateMatch },
    context.skyrelUrl,
    context.token,
  );
  return { payload, payloadJson: formatExecutionPayload(payload) };
}

/** A plan for the agent's brief; nothing is run. */
export async function planOnly(context: PlanContext, invoke: Invoke = pageInvoke): Promise<PlanResult> {
  const { payload, payloadJson } = await preparePlan(context, invoke);
  return {
    payload,
    payloadJson,
    results: [],
    summary: `Plan ready: ${payload.workspace_type} · ${payload.instructions.length} instruction(s). No files changed.`,
    executed: false,
  };
}

export function repairPrompt(plan: OrvikExecutionPayload, errorText: string): string {
  const failed = plan.instructions.find((s) => s.engine === "AST_TRANSFORMER") ?? null;
  return [
    "COMPILER ERROR REFLEX — output ONLY valid JSON OrvikExecutionPayload.",
    "Fix the failed AST instruction properties only.",
    `Diagnostics: ${JSON.stringify(parseDiagnostics(errorText))}`,
    `Failed instruction: ${JSON.stringify(failed)}`,
    `Error excerpt:\n${errorText.slice(0, 2_000)}`,
    `Current payload:\n${JSON.stringify(plan)}`,
  ].join("\n\n");
}

/** A corrected plan after a failed validation run, or null; it is reviewed and approved again like any plan. */
export async function repairPlan(
  plan: OrvikExecutionPayload,
  errorText: string,
  context: PlanContext,
  invoke: Invoke = pageInvoke,
): Promise<OrvikExecutionPayload | null> {
  if (!context.token) return null;
  try {
    const reply = await skyrelProcess(invoke, context.skyrelUrl, context.token, repairPrompt(plan, errorText), context.workspaceRoot);
    const text = cutOutPlan(replyText(reply, false), ["workspace_type"]);
    return text === null ? null : parseExecutionPayload(text);
  } catch {
    return null;
  }
}

/**
 * One application of a plan: the repair is asked for at most once, so a
 * plan that keeps failing comes back to the user instead of looping.
 */
export class PlanApplication {
  private repaired = false;

  get repairUsed(): boolean {
    return this.repaired;
  }

  async repair(plan: OrvikExecutionPayload, errorText: string, context: PlanContext, invoke: Invoke = pageInvoke) {
    if (this.repaired) return null;
    this.repaired = true;
    return repairPlan(plan, errorText, context, invoke);
  }
}
