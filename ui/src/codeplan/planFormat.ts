// The plan document the code-plan engine shows, edits and applies, and the one
// gate every plan passes before it is shown as ready or run. Lengths and limits
// here count JavaScript string length (UTF-16 code units), which is what the
// editor, the planner and the transformer all measure with.

export type WorkspaceType = "GREENFIELD" | "BROWNFIELD";
export type OrvikEngine = "CLI_TEMPLATE" | "AST_TRANSFORMER" | "STABILIZATION";
export type AstOperation = "ADD_IMPORT" | "REPLACE_BODY" | "INJECT_WRAPPER" | "APPEND_PROPERTY" | "INSERT_BEFORE";

export interface OrvikInstructionPayload {
  template_id?: string;
  target_dir?: string;
  variables?: Record<string, string>;
  code_payload?: string;
  file_path?: string;
  operation?: AstOperation;
  target_node?: string;
  query?: unknown;
  [extra: string]: unknown;
}

export interface OrvikInstruction {
  sequence: number;
  engine: OrvikEngine;
  command: string;
  payload: OrvikInstructionPayload;
  [extra: string]: unknown;
}

export interface OrvikAnalysis {
  detected_framework?: string;
  target_files: string[];
  anchor_hint?: string;
  template_match?: string;
  metadata_summary?: string;
  dependency_graph?: Record<string, unknown>;
  [extra: string]: unknown;
}

export interface OrvikExecutionPayload {
  workspace_type: WorkspaceType;
  analysis: OrvikAnalysis;
  instructions: OrvikInstruction[];
  [extra: string]: unknown;
}

export const MAX_PLAN_TEXT = 256_000;
export const MAX_INSTRUCTIONS = 50;
export const MAX_CODE_PAYLOAD = 100_000;
const MAX_PATH = 1_023;

export const AST_OPERATIONS: readonly AstOperation[] = [
  "ADD_IMPORT",
  "REPLACE_BODY",
  "INJECT_WRAPPER",
  "APPEND_PROPERTY",
  "INSERT_BEFORE",
];

const ENGINE_COMMANDS: Record<OrvikEngine, string> = {
  CLI_TEMPLATE: "EXECUTE_TEMPLATE_INJECTION",
  AST_TRANSFORMER: "EXECUTE_AST_MUTATION",
  STABILIZATION: "RUN_STABILIZATION_CHECK",
};

type JsonRecord = Record<string, unknown>;

function isRecord(value: unknown): value is JsonRecord {
  return typeof value === "object" && value !== null && !Array.isArray(value);
}

const has = (o: JsonRecord, key: string) => Object.prototype.hasOwnProperty.call(o, key);

/**
 * A project-relative path a plan may name: never absolute, never a drive or
 * scheme (no ":"), never climbing out with "..", with either slash.
 */
export function isSafePlanPath(value: unknown): boolean {
  if (typeof value !== "string" || value.length < 1 || value.length > MAX_PATH) return false;
  if (/[\u0000-\u001f:]/.test(value)) return false;
  if (value.startsWith("/") || value.startsWith("\\")) return false;
  return !value.replace(/\\/g, "/").split("/").includes("..");
}

// Each payload key's rule when the key is present; a present null fails every one.
const PAYLOAD_RULES: Record<string, (value: unknown) => boolean> = {
  template_id: (v) => typeof v === "string" && /^[A-Za-z0-9_-]+$/.test(v),
  target_dir: isSafePlanPath,
  variables: (v) => isRecord(v) && Object.values(v).every((x) => typeof x === "string"),
  code_payload: (v) => typeof v === "string" && v.length <= MAX_CODE_PAYLOAD,
  file_path: isSafePlanPath,
  operation: (v) => typeof v === "string" && (AST_OPERATIONS as readonly string[]).includes(v),
  target_node: (v) => typeof v === "string",
  query: () => true,
};

function validInstruction(step: unknown, seen: Set<number>): boolean {
  if (!isRecord(step)) return false;
  const sequence = step.sequence;
  if (typeof sequence !== "number" || !Number.isSafeInteger(sequence) || sequence < 1 || seen.has(sequence)) {
    return false;
  }
  seen.add(sequence);
  const payload = step.payload;
  if (!isRecord(payload)) return false;
  for (const [key, rule] of Object.entries(PAYLOAD_RULES)) {
    if (!has(payload, key)) continue;
    if (payload[key] === null || !rule(payload[key])) return false;
  }
  const engine = step.engine;
  if (typeof engine !== "string" || !has(ENGINE_COMMANDS, engine)) return false;
  if (step.command !== ENGINE_COMMANDS[engine as OrvikEngine]) return false;
  switch (engine as OrvikEngine) {
    case "CLI_TEMPLATE":
      return has(payload, "template_id");
    case "AST_TRANSFORMER": {
      const { file_path, code_payload, operation, target_node } = payload;
      if (typeof file_path !== "string" || file_path === "") return false;
      if (typeof code_payload !== "string" || code_payload.trim() === "") return false;
      if (typeof operation !== "string") return false;
      if (operation === "ADD_IMPORT") return true;
      return typeof target_node === "string" && target_node !== "";
    }
    case "STABILIZATION":
      return true;
  }
}

/**
 * The plan in `text`, or null when it is not a valid plan. A fenced block as
 * a chat reply would carry it is accepted; prose around it is not. The parsed
 * object comes back as it was written, extra keys and key order included.
 */
export function parseExecutionPayload(text: unknown): OrvikExecutionPayload | null {
  if (typeof text !== "string") return null;
  const body = text
    .trim()
    .replace(/^```json\s*/i, "")
    .replace(/```\s*$/, "");
  if (body.length > MAX_PLAN_TEXT) return null;
  let plan: unknown;
  try {
    plan = JSON.parse(body);
  } catch {
    return null;
  }
  if (!isRecord(plan)) return null;
  if (plan.workspace_type !== "GREENFIELD" && plan.workspace_type !== "BROWNFIELD") return null;
  const analysis = plan.analysis;
  if (!isRecord(analysis) || !Array.isArray(analysis.target_files)) return null;
  if (!analysis.target_files.every(isSafePlanPath)) return null;
  const steps = plan.instructions;
  if (!Array.isArray(steps) || steps.length < 1 || steps.length > MAX_INSTRUCTIONS) return null;
  const seen = new Set<number>();
  for (const step of steps) if (!validInstruction(step, seen)) return null;
  return plan as OrvikExecutionPayload;
}

/** The plan as the user sees and edits it. */
export function formatExecutionPayload(plan: OrvikExecutionPayload): string {
  return JSON.stringify(plan, null, 2);
}

export const ORVIK_SUMMARY_PREFIX = "@quelmaris-orvik:";

/** The hidden first line of a brief that carries a plan to the main agent. */
export function orvikSummaryLine(result: { payload: OrvikExecutionPayload; executed: boolean }): string {
  const { payload, executed } = result;
  return (
    ORVIK_SUMMARY_PREFIX +
    JSON.stringify({
      workspace_type: payload.workspace_type,
      analysis: payload.analysis,
      instruction_count: payload.instructions.length,
      executed,
    })
  );
}
