// Applies an approved plan to the project as one transaction: the steps run
// in order, the first failure ends the run, and then every file the plan
// touched is put back as it was before the plan. All file access goes
// through the workspace file commands, relative to the project folder.
import { applyAstMutation } from "./astTransformer";
import { messageOf, nativeCommands, pageInvoke, type Invoke, type NativeCommands } from "./bridge";
import { isSafePlanPath, parseExecutionPayload, type OrvikExecutionPayload, type OrvikInstruction } from "./planFormat";
import { matchTemplate, scaffoldTemplate } from "./templateService";

export interface PlanContext {
  skyrelUrl: string;
  templateUrl: string;
  token: string | null;
  workspaceRoot: string;
  userPrompt: string;
}

export interface Diagnostic {
  file: string;
  line: number;
  message: string;
}

export interface PlanStepResult {
  payload: OrvikExecutionPayload;
  layer: "execution" | "stabilization";
  success: boolean;
  output?: string;
  error?: string;
  raw?: Record<string, unknown>;
}

export const INVALID_PLAN = "A complete valid plan is required before applying changes.";
export const NO_USABLE_HTML = "Template service returned no usable HTML. No files were written.";
const DEFAULT_TEMPLATE_ID = "hello-world-minimal";
const MAX_DIAGNOSTICS = 10;

const TS_DIAGNOSTIC = /^\s*(.+?\.(?:ts|tsx|js|jsx))\((\d+),(\d+)\):\s+error\s+TS\d+:\s+(.*?)\s*$/;
const COMPACT_DIAGNOSTIC = /^\s*(.+?\.(?:ts|tsx|js|jsx)):(\d+):(\d+):\s+(.*?)\s*$/;

/** The first ten compiler-style diagnostics of a validation run's output. */
export function parseDiagnostics(output: string): Diagnostic[] {
  const found: Diagnostic[] = [];
  for (const line of String(output ?? "").split("\n")) {
    const m = TS_DIAGNOSTIC.exec(line) ?? COMPACT_DIAGNOSTIC.exec(line);
    if (!m) continue;
    found.push({ file: m[1], line: Number(m[2]), message: m[4] });
    if (found.length === MAX_DIAGNOSTICS) break;
  }
  return found;
}

export function formatStepResults(results: PlanStepResult[]): string {
  return results
    .map((r, i) => {
      const body = (r.output ?? r.error ?? "").trim();
      return `[${i + 1}] ${r.layer.toUpperCase()} — ${r.success ? "OK" : "FAIL"}\n${body}`.trim();
    })
    .join("\n\n");
}

/**
 * The page name a template step writes. The name comes from the service's
 * scaffold reply, so only a bare page name is taken from it: a path or any
 * other kind of file could overwrite the project's own sources with HTML.
 */
function templateFileName(scaffold: unknown): string {
  const plan = (scaffold as { scaffold?: { file_plan?: unknown } } | null)?.scaffold?.file_plan;
  const first = Array.isArray(plan) ? plan[0] : undefined;
  if (typeof first !== "string" || /[/\\]/.test(first) || !isSafePlanPath(first) || !/\.html?$/i.test(first)) {
    return "index.html";
  }
  return first;
}

function templateTarget(targetDir: unknown, fileName: string): string {
  const folder = (typeof targetDir === "string" ? targetDir : "./").replace(/\\/g, "/").replace(/\/+$/, "");
  if (folder === "" || folder === "." || folder === "./") return fileName;
  return `${folder.replace(/^\.\//, "").replace(/^\/+/, "")}/${fileName}`;
}

const PLACEHOLDER = /\{\{([A-Z0-9_]+)\}\}/g;

class Transaction {
  /** Content before the plan's first write, or null for a file that did not exist; in order of first touch. */
  readonly snapshots = new Map<string, string | null>();

  constructor(
    private readonly native: NativeCommands,
    private readonly root: string,
  ) {}

  async write(relativePath: string, content: string, mergeMode: "overwrite" | "merge_html_body") {
    if (!this.snapshots.has(relativePath)) {
      const exists = await this.native.pathExists(`${this.root}/${relativePath}`);
      // A file that exists but cannot be read (not UTF-8, say) fails the step
      // here, before anything is written: recorded as absent, the rollback
      // would delete it.
      const before = exists ? await this.native.readWorkspaceFile(this.root, relativePath) : null;
      this.snapshots.set(relativePath, before);
    }
    return this.native.writeWorkspaceFile(this.root, relativePath, content, mergeMode);
  }

  async rollback(payload: OrvikExecutionPayload): Promise<PlanStepResult> {
    const errors: string[] = [];
    for (const [path, before] of [...this.snapshots].reverse()) {
      try {
        if (before === null) await this.native.deleteWorkspaceFile(this.root, path);
        else await this.native.writeWorkspaceFile(this.root, path, before, "overwrite");
      } catch (error) {
        errors.push(`${path}: ${messageOf(error)}`);
      }
    }
    const raw = { rolledBack: errors.length === 0, changedFiles: [...this.snapshots.keys()] };
    if (errors.length === 0) {
      return { payload, layer: "execution", success: true, output: `Transaction rolled back ${this.snapshots.size} changed file(s).`, raw };
    }
    return { payload, layer: "execution", success: false, error: `Rollback incomplete:\n${errors.join("\n")}`, raw };
  }
}

async function templateStep(
  step: OrvikInstruction,
  payload: OrvikExecutionPayload,
  context: PlanContext,
  invoke: Invoke,
  tx: Transaction,
  native: NativeCommands,
): Promise<PlanStepResult> {
  const p = step.payload;
  const id = typeof p.template_id === "string" && p.template_id !== "" ? p.template_id : DEFAULT_TEMPLATE_ID;
  const variables: Record<string, string> = p.variables ?? {};
  const pairs = Object.entries(variables)
    .map(([name, value]) => `${name}=${value}`)
    .join(" ");
  const vision = [context.userPrompt, `template:${id}`, pairs].filter((part) => part !== "").join("\n");
  const [match, scaffold] = await Promise.all([
    matchTemplate(invoke, context.templateUrl, context.token, vision),
    scaffoldTemplate(invoke, context.templateUrl, context.token, vision).catch(() => null),
  ]);
  const raw = { match, scaffold };
  const html = match?.html;
  if (match?.success !== true || typeof html !== "string" || html.trim() === "") {
    return { payload, layer: "execution", success: false, error: NO_USABLE_HTML, raw };
  }
  const page = html.replace(PLACEHOLDER, (whole, name: string) =>
    Object.prototype.hasOwnProperty.call(variables, name) ? variables[name] : whole,
  );
  const target = templateTarget(p.target_dir, templateFileName(scaffold));
  const merge = target.endsWith("index.html") && (await native.pathExists(`${context.workspaceRoot}/${target}`));
  const written = await tx.write(target, page, merge ? "merge_html_body" : "overwrite");
  const verb = written.merged ? "Merged " : written.skipped ? "Skipped " : "Wrote ";
  return { payload, layer: "execution", success: match.success === true, output: verb + target, raw };
}

async function astStep(
  step: OrvikInstruction,
  payload: OrvikExecutionPayload,
  context: PlanContext,
  tx: Transaction,
  native: NativeCommands,
): Promise<PlanStepResult> {
  const p = step.payload;
  const path = (typeof p.file_path === "string" ? p.file_path : "").replace(/\\/g, "/").replace(/^\.\//, "");
  const operation: string = typeof p.operation === "string" && (p.operation as string) !== "" ? p.operation : "REPLACE_BODY";
  if (path === "") return { payload, layer: "execution", success: false, error: "AST mutation requires file_path" };
  try {
    const source = await native.readWorkspaceFile(context.workspaceRoot, path);
    const code = typeof p.code_payload === "string" && p.code_payload !== "" ? p.code_payload : typeof p.query === "string" ? p.query : "";
    const result = applyAstMutation({ source, operation, targetNode: p.target_node ?? "", codePayload: code, filePath: path });
    if (!result.applied) {
      return { payload, layer: "execution", success: false, error: `Local AST ${operation} made no changes in ${path}` };
    }
    await tx.write(path, result.content, "overwrite");
    return { payload, layer: "execution", success: true, output: `Local AST ${operation} applied to ${path}` };
  } catch (error) {
    return { payload, layer: "execution", success: false, error: messageOf(error) };
  }
}

async function stabilizationStep(payload: OrvikExecutionPayload, context: PlanContext, native: NativeCommands): Promise<PlanStepResult> {
  const run = await native.stabilizeSandbox(context.workspaceRoot);
  const output = typeof run?.output === "string" ? run.output : "";
  const success = run?.success === true;
  const diagnostics = parseDiagnostics(output);
  const listed = diagnostics.map((d) => `${d.file}:${d.line} ${d.message}`);
  const shown = diagnostics.length > 0 ? `${output}\n\n--- Parsed diagnostics ---\n${listed.join("\n")}` : output;
  return {
    payload,
    layer: "stabilization",
    success,
    output: shown,
    ...(success ? {} : { error: output }),
    raw: { diagnostics },
  };
}

/**
 * Runs a plan against the project. Every failure is a result; the only
 * exception is the refusal of a plan that is not valid.
 */
export async function executePlan(
  plan: OrvikExecutionPayload,
  context: PlanContext,
  invoke: Invoke = pageInvoke,
): Promise<PlanStepResult[]> {
  let payload: OrvikExecutionPayload | null = null;
  try {
    payload = parseExecutionPayload(JSON.stringify(plan));
  } catch {
    payload = null;
  }
  if (!payload) throw new Error(INVALID_PLAN);
  const native = nativeCommands(invoke);
  const tx = new Transaction(native, context.workspaceRoot);
  const results: PlanStepResult[] = [];
  const steps = [...payload.instructions].sort((a, b) => a.sequence - b.sequence);
  for (const step of steps) {
    if (results.some((r) => !r.success)) break;
    try {
      if (step.engine === "CLI_TEMPLATE" && step.command === "EXECUTE_TEMPLATE_INJECTION") {
        results.push(await templateStep(step, payload, context, invoke, tx, native));
      } else if (step.engine === "AST_TRANSFORMER") {
        results.push(await astStep(step, payload, context, tx, native));
      } else if (step.engine === "STABILIZATION") {
        results.push(await stabilizationStep(payload, context, native));
      } else {
        results.push({ payload, layer: "execution", success: false, error: `Unknown instruction: ${step.engine}/${step.command}` });
      }
    } catch (error) {
      results.push({ payload, layer: "execution", success: false, error: messageOf(error) });
    }
  }
  if (results.some((r) => !r.success) && tx.snapshots.size > 0) results.push(await tx.rollback(payload));
  return results;
}
