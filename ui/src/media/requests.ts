import { V4_PRESET_ID } from "../lib/presets";
import type { WorkspaceDefinition } from "../types/records";
import type { MediaJob, MediaRequest, ModelCatalogEntry } from "./types";

export const OPTIONS_NOT_OBJECT = "Model options must be a JSON object.";
export const FIX_OPTIONS_FIRST = "Correct the advanced options before selecting a format.";

export interface RequestFields {
  id: string;
  profileId: string;
  kind: string;
  model: string;
  prompt: string;
  optionsText: string;
}

const isObject = (v: unknown): v is Record<string, unknown> => typeof v === "object" && v !== null && !Array.isArray(v);

/** The options text as an object; throws the parser's own message, or the object message. */
export function parseOptions(text: string): Record<string, unknown> {
  let value: unknown;
  try {
    value = JSON.parse(text);
  } catch (reason) {
    throw reason instanceof Error ? reason.message : String(reason);
  }
  if (!isObject(value)) throw OPTIONS_NOT_OBJECT;
  return value;
}

/** The request the fields describe, members in the record's order. */
export function assembleRequest(f: RequestFields): MediaRequest {
  const options = parseOptions(f.optionsText);
  return { id: f.id, profileId: f.profileId, kind: f.kind, model: f.model.trim(), prompt: f.prompt.trim(), options };
}

/** What the Main Agent is asked to do with a request; the prompt goes last, as the user typed it. */
export function prepareBrief(request: MediaRequest, typedPrompt: string): string {
  const compact = JSON.stringify({
    id: request.id,
    profileId: request.profileId,
    kind: request.kind,
    model: request.model,
    prompt: request.prompt,
    options: request.options,
  });
  return [
    "Prepare this media generation for the user's project. Refine the prompt for their brief and platform, keeping the chosen connection, model, media type and request ID. Use write_file to save one JSON object to .quelmaris/media-requests/",
    request.id,
    ".json under the current workspace. Request schema and initial values: ",
    compact,
    "\nDo not request, read or include API keys. Do not call the provider directly. Drelvaunt's Creative panel imports this request for the user's review and generation. After the user generates it, read .quelmaris/media-results/",
    request.id,
    ".json for status and output files; do not claim it completed without a completed receipt. Brief: ",
    typedPrompt,
  ].join("");
}

/**
 * Whether a brief can reach the project's Main Agent: a V4 project starts a
 * task unless a classic agent terminal is registered; any other project needs
 * the signed-in account and its running agent terminal.
 */
export function mainAgentReachable(
  project: WorkspaceDefinition | null,
  authenticated: boolean,
  mainAgentPtyId: string | null,
): boolean {
  if (!project) return false;
  if (project.preset === V4_PRESET_ID) return !mainAgentPtyId;
  return authenticated && !!mainAgentPtyId;
}

/** Agent-prepared requests that have not been generated yet. */
export const reviewableRequests = (requests: MediaRequest[], jobs: MediaJob[]) =>
  requests.filter((r) => !jobs.some((j) => j.request?.id === r.id));

export type FormatKey = "duration" | "resolution" | "aspect_ratio";

export interface FormatPicker {
  key: FormatKey;
  label: string;
  values: string[];
}

const pickerSources: ReadonlyArray<{ key: FormatKey; label: string; member: keyof ModelCatalogEntry }> = [
  { key: "duration", label: "Duration (seconds)", member: "durations" },
  { key: "resolution", label: "Resolution", member: "resolutions" },
  { key: "aspect_ratio", label: "Aspect ratio", member: "aspectRatios" },
];

/** The format selects a catalogue entry offers: only the non-empty lists. */
export function formatPickers(entry: ModelCatalogEntry | undefined): FormatPicker[] {
  if (!entry) return [];
  return pickerSources.flatMap(({ key, label, member }) => {
    const list = entry[member];
    if (!Array.isArray(list) || list.length === 0) return [];
    return [{ key, label, values: list.map((v) => String(v)) }];
  });
}

/**
 * The options text with one format member set (or removed for the provider
 * default), rewritten with two-space indentation; throws when the text is not
 * an options object.
 */
export function withFormat(optionsText: string, key: FormatKey, value: string): string {
  let options: Record<string, unknown>;
  try {
    options = parseOptions(optionsText);
  } catch {
    throw FIX_OPTIONS_FIRST;
  }
  const next = { ...options };
  if (value === "") delete next[key];
  else next[key] = key === "duration" ? Number(value) : value;
  return JSON.stringify(next, null, 2);
}

/** The format member's current value as a select shows it. */
export function formatValue(optionsText: string, key: FormatKey): string {
  try {
    const v = parseOptions(optionsText)[key];
    return v === undefined || v === null ? "" : String(v);
  } catch {
    return "";
  }
}
