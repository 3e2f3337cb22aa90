// What the media form says of its two actions before they may run: the first thing the user still
// has to do, worked out from what the form holds.
import { V4_PRESET_ID } from "../lib/presets";
import type { WorkspaceDefinition } from "../types/records";

export const NEW_REQUEST_READY = "New request ready.";
// Both actions need what these name, so one note gives the reason for both.
export const GENERATE_NEEDS_PROJECT = "Generate and Prepare with Main Agent need a project: choose one at the top of the window.";
export const GENERATE_NEEDS_CONNECTION =
  "Generate and Prepare with Main Agent need a media-provider connection: add one with Manage provider connections.";
export const GENERATE_NEEDS_CHOICE = "Generate and Prepare with Main Agent need a connection: choose one above.";
export const GENERATE_NEEDS_MODEL = "Generate and Prepare with Main Agent need the model ID from your provider.";
export const GENERATE_NEEDS_PROMPT = "Generate and Prepare with Main Agent need a prompt or creative brief.";
export const PREPARE_NEEDS_SIGN_IN = "Prepare with Main Agent needs you signed in to the Quelmaris CLI.";
export const PREPARE_NEEDS_AGENT = "Prepare with Main Agent needs this project's Main Agent terminal: open it in Projects & agents.";
export const PREPARE_WAITS_FOR_V4 = "Prepare with Main Agent waits for the V4 task that is running to finish.";
export const REVIEW_LOADED = "Agent request loaded for review. Generate uses the fields shown here.";
export const SENT_TO_AGENT =
  "Sent to the Main Agent. Use Refresh connections and agent requests after it has prepared the request.";
export const SUBMITTED = "Generation submitted to your provider. You can continue working while it processes.";
export const CHECK_JOB = "Check this job before retrying.";
export const HAS_JOB =
  "This request already has a job. Refresh it below, or choose New request to create another generation.";

export interface GenerateGate {
  busy: boolean;
  hasJob: boolean;
  project: boolean;
  connections: number;
  chosen: boolean;
  model: string;
  prompt: string;
}

/** Why Generate is greyed, or null when it is not (or greyed for a reason shown elsewhere). */
export function generateWhy(g: GenerateGate): string | null {
  return g.busy || g.hasJob
    ? null
    : !g.project
      ? GENERATE_NEEDS_PROJECT
      : g.connections === 0
        ? GENERATE_NEEDS_CONNECTION
        : !g.chosen
          ? GENERATE_NEEDS_CHOICE
          : g.model.trim() === ""
            ? GENERATE_NEEDS_MODEL
            : g.prompt.trim() === ""
              ? GENERATE_NEEDS_PROMPT
              : null;
}

/** Once Generate could run, why a greyed Prepare is greyed: what its agent still lacks. */
export function prepareWhy(
  ready: boolean,
  agentReady: boolean,
  project: Pick<WorkspaceDefinition, "preset"> | null | undefined,
  authenticated: boolean,
): string | null {
  return !ready || agentReady || !project
    ? null
    : project.preset === V4_PRESET_ID
      ? PREPARE_WAITS_FOR_V4
      : !authenticated
        ? PREPARE_NEEDS_SIGN_IN
        : PREPARE_NEEDS_AGENT;
}
