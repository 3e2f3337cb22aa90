import { useMemo } from "react";
import { useAppStore } from "../shell/store";
import type { PaneDefinition, WorkspaceDefinition } from "../types/records";
import { V4_PRESET_ID } from "../lib/presets";
import { XTermPane } from "./XTermPane";
import { shownName } from "../lib/text";

export const MAIN_AGENT_SIGN_IN = "Sign in to Tarsk in Settings before starting this agent. Your project stays open.";

/** Whether a workspace's Main Agent pane shows only the sign-in text: a V3 agent starts only for a signed-in account. */
export function useMainAgentGated(workspace: WorkspaceDefinition): boolean {
  const authenticated = useAppStore((s) => s.auth.authenticated);
  return workspace.preset !== V4_PRESET_ID && !authenticated;
}

/** The Main Agent pane: the agent's terminal, or the sign-in text while it cannot start. */
export function MainAgentPane({ pane, workspace }: { pane: PaneDefinition; workspace: WorkspaceDefinition }) {
  const gated = useMainAgentGated(workspace);
  const withCommand = useMemo(
    () => (pane.startupCommand ? pane : { ...pane, startupCommand: "quelmaris agent" }),
    [pane],
  );
  if (gated) {
    return (
      <div className="xterm-pane xterm-pane--gated" data-pane-id={pane.id} data-role={pane.role}>
        <div className="xterm-pane__header">
          <span className="xterm-pane__title">{shownName(pane.title)}</span>
        </div>
        <p className="xterm-pane__gate" title={MAIN_AGENT_SIGN_IN}>
          {MAIN_AGENT_SIGN_IN}
        </p>
      </div>
    );
  }
  return <XTermPane pane={withCommand} workspace={workspace} registersMainAgent />;
}
