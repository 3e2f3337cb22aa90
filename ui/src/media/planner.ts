import { V4_PRESET_ID } from "../lib/presets";
import type { WorkspaceDefinition } from "../types/records";

export interface Workflow {
  id: string;
  label: string;
  taxonomy: string;
  runtime: string;
  instruction: string;
}

const STUDIO = { taxonomy: "v2_creative.video_project", runtime: "v2-creative-studio-core" };

export const workflows: readonly Workflow[] = [
  { id: "video", label: "Video project", ...STUDIO, instruction: "Create a production-ready video project plan and scene sequence." },
  {
    id: "storyboard",
    label: "Storyboard",
    ...STUDIO,
    instruction: "Create a scene-by-scene storyboard with prompts, timing, transitions, and review gates.",
  },
  {
    id: "commercial",
    label: "Product commercial",
    ...STUDIO,
    instruction: "Create a commercial plan with product beats, claims checks, CTA, and platform variants.",
  },
  {
    id: "avatar",
    label: "Avatar production",
    taxonomy: "v2_creative.avatar_ostrel",
    runtime: "v2-creative-avatar-ostrel",
    instruction: "Create an avatar production plan using signed actor assets and explicit identity consent gates.",
  },
  {
    id: "music-video",
    label: "Music video",
    ...STUDIO,
    instruction: "Create a music-video narrative, timed storyboard, visual language, and approval plan.",
  },
  {
    id: "music-audio",
    label: "Music / audio",
    taxonomy: "v2_creative.music_generation",
    runtime: "quelmaris-music-ai",
    instruction: "Create a music/audio generation plan with structure, sound palette, duration, and delivery format.",
  },
];

export const aspectRatios = [
  { value: "16:9", label: "16:9 landscape" },
  { value: "9:16", label: "9:16 vertical" },
  { value: "1:1", label: "1:1 square" },
] as const;

export const MIN_BRIEF_CHARS = 12;
export const DEFAULT_DURATION = 30;
export const PLAN_SENT = "Plan request sent to the Main Agent with the native Zizozuze D2 route and approval gates.";
export const SIGNED_OUT_WARNING = "Log in to route Zizozuze D2 workflows.";
export const NO_AGENT_WARNING = "Start or restart the Main Agent terminal first.";

export interface PlanForm {
  workflow: string;
  title: string;
  brief: string;
  /** The field's text as typed. */
  duration: string;
  aspectRatio: string;
}

/** The field's number; an empty or zero entry is the default, anything else is sent as typed. */
export function durationSeconds(text: string): number {
  const n = Number(text);
  return text.trim() === "" || !Number.isFinite(n) || n === 0 ? DEFAULT_DURATION : n;
}

export function planRequest(form: PlanForm, workspaceRoot: string | null | undefined): Record<string, unknown> {
  const wf = workflows.find((w) => w.id === form.workflow) ?? workflows[1];
  const title = form.title.trim();
  return {
    contract: "quelmaris-drelvaunt-creative-v2.v1",
    taxonomy: wf.taxonomy,
    target_runtime: wf.runtime,
    phase: "plan_only",
    workflow: wf.id,
    ...(title ? { title } : {}),
    brief: form.brief.trim(),
    duration_seconds: durationSeconds(form.duration),
    aspect_ratio: form.aspectRatio || "16:9",
    ...(workspaceRoot ? { workspace_root: workspaceRoot } : {}),
    safety: { paid_render_approved: false, identity_processing_approved: false, require_preflight_and_quote: true },
  };
}

export function planBrief(form: PlanForm, workspaceRoot: string | null | undefined): string {
  const wf = workflows.find((w) => w.id === form.workflow) ?? workflows[1];
  return [
    "Route this request through the native V2 Creative Agent workflow.",
    wf.instruction,
    "Planning only: do not start a paid/cloud render, debit credits, publish media, or process identity assets. Return the plan, preflight, quote, and explicit approval gates first.",
    "@quelmaris-creative-v2:" + JSON.stringify(planRequest(form, workspaceRoot)),
  ].join("\n");
}

/** The warning that explains why a plan cannot be routed, outside V4 projects. */
export function routeWarning(project: WorkspaceDefinition | null, authenticated: boolean, mainAgentPtyId: string | null) {
  if (!project || project.preset === V4_PRESET_ID) return "";
  if (!authenticated) return SIGNED_OUT_WARNING;
  if (!mainAgentPtyId) return NO_AGENT_WARNING;
  return "";
}

/** Counted in code points, as a user counts characters. */
export const briefLongEnough = (brief: string) => [...brief.trim()].length >= MIN_BRIEF_CHARS;
