import type { PaneDefinition, PaneRole, WorkspaceDefinition } from "../shell/types";
import { randomId } from "../shell/uuid";

export type V4Provider = "cloud" | "v3_local" | "byok";

export interface PresetOptions {
  v4Provider?: V4Provider | string | null;
}

export interface WorkspacePreset {
  id: string;
  name: string;
  description: string;
  build(name: string, rootPath: string, options: PresetOptions): WorkspaceDefinition;
}

export const V4_PRESET_ID = "v4Tessellane";
export const SOLO_PRESET_ID = "agentSolo";

export function makePane(
  role: PaneRole,
  title: string,
  cwd: string,
  startupCommand: string | null,
  isMain: boolean,
  sizeWeight: number,
): PaneDefinition {
  return { id: randomId(), role, title, cwd, startupCommand, isMain, sizeWeight };
}

export function makeWorkspace(
  preset: string,
  name: string,
  rootPath: string,
  panes: PaneDefinition[],
  direction = "horizontal",
): WorkspaceDefinition {
  return {
    id: randomId(),
    name,
    rootPath,
    preset,
    layout: { direction, panes },
    quelmaris: { debugMode: false, autoApprove: false, autoSave: true },
    updatedAt: String(Date.now()),
  };
}

const V3_AGENT = "quelmaris agent";

export const workspacePresets: readonly WorkspacePreset[] = [
  {
    id: SOLO_PRESET_ID,
    name: "V3 Agent Solo",
    description: "Single V3 main agent terminal for focused analysis.",
    build: (name, root) =>
      makeWorkspace(SOLO_PRESET_ID, name, root, [makePane("mainAgent", "V3 Main Agent", root, V3_AGENT, true, 1)]),
  },
  {
    id: "agentDev",
    name: "V3 Agent + Dev",
    description: "V3 main agent with a dev server pane (recommended for games).",
    build: (name, root) =>
      makeWorkspace("agentDev", name, root, [
        makePane("mainAgent", "V3 Main Agent", root, V3_AGENT, true, 0.62),
        makePane("dev", "Dev Server", root, "npm run dev", false, 0.38),
      ]),
  },
  {
    id: "fullStack",
    name: "V3 Full Stack",
    description: "V3 agent, dev server, and git shell in one layout.",
    build: (name, root) =>
      makeWorkspace("fullStack", name, root, [
        makePane("mainAgent", "V3 Main Agent", root, V3_AGENT, true, 0.5),
        makePane("dev", "Dev Server", root, "npm run dev", false, 0.25),
        makePane("git", "Git / Shell", root, null, false, 0.25),
      ]),
  },
  {
    id: "analysis",
    name: "V3 Deep Analysis",
    description: "V3 agent-focused layout with report panel for architecture reviews.",
    build: (name, root) =>
      makeWorkspace("analysis", name, root, [
        makePane("mainAgent", "V3 Main Agent", root, V3_AGENT, true, 0.7),
        makePane("shell", "Support Shell", root, null, false, 0.3),
      ]),
  },
  {
    id: V4_PRESET_ID,
    name: "V4 Tessellane",
    description: "Single-pane layout that launches the V4 Tessellane as a separate runtime.",
    build: (name, root, options) => {
      const provider = options.v4Provider || "cloud";
      return makeWorkspace(V4_PRESET_ID, name, root, [
        makePane("mainAgent", "V4 Tessellane", root, `quelmaris v4 --non-interactive --provider ${provider}`, true, 1),
      ]);
    },
  },
];

/** The preset with that id; an unknown id is the agent + dev preset. */
export function findPreset(id: string): WorkspacePreset {
  return workspacePresets.find((p) => p.id === id) ?? workspacePresets[1];
}

export function buildWorkspaceFromPreset(
  presetId: string,
  name: string,
  rootPath: string,
  options: PresetOptions = {},
): WorkspaceDefinition {
  return findPreset(presetId).build(name, rootPath, options);
}

/**
 * How a workspace's preset reads to a user: the preset's name, or nothing for a
 * workspace without one (an unknown id is never shown as a raw id either).
 */
export function presetLabel(id: string | null | undefined): string {
  if (!id) return "";
  return workspacePresets.find((p) => p.id === id)?.name ?? "";
}

/** "1 pane", "3 panes", followed by the preset's name when there is one. */
export function layoutSummary(paneCount: number, presetId: string | null | undefined): string {
  const panes = `${paneCount} ${paneCount === 1 ? "pane" : "panes"}`;
  const name = presetLabel(presetId);
  return name ? `${panes} · ${name}` : panes;
}
