// What the Assistant page shows and allows, worked out from its state: which conversation is
// chosen, whether its route can run, and which of the page's actions may run now.
import type { WorkspaceDefinition } from "../types/records";
import { isWorking, lastOfRole } from "./logic";
import type { AssistantRoute, AssistantStatus, Conversation } from "./types";

export interface PageViewInput {
  conversations: Conversation[];
  selectedId: string;
  status: AssistantStatus | null;
  /** The route a new conversation takes; a chosen one keeps its own. */
  route: AssistantRoute;
  draft: string;
  workspace: Pick<WorkspaceDefinition, "id" | "name"> | null | undefined;
  busy: boolean;
}

export function pageView({ conversations, selectedId, status, route, draft, workspace, busy }: PageViewInput) {
  const selected = conversations.find((c) => c.id === selectedId);
  const byokUnready = status !== null && status.byokConfigured !== true && (selected?.route ?? route) === "byok";
  const hasActiveResponse = conversations.some(isWorking);
  const effectiveRoute = (selected?.route ?? route) as AssistantRoute;
  const routeReady = effectiveRoute === "ostrel" ? status?.ostrelConnected === true : status?.byokConfigured === true;
  const lastReply = lastOfRole(selected, "assistant");
  const lastRequest = lastOfRole(selected, "user")?.content ?? draft;
  const selectedWorking = selected ? isWorking(selected) : false;
  const messageCount = selected?.messages.length ?? 0;
  const sameProject = !selected?.workspaceId || selected.workspaceId === workspace?.id;
  const canCreateMedia = !!workspace && lastRequest.trim() !== "" && !hasActiveResponse && sameProject;
  const canHandOff = !!selected && lastReply?.status === "complete" && !!workspace && !hasActiveResponse;
  const canSend = !busy && !hasActiveResponse && routeReady && draft.trim() !== "";
  const projectName = (selected ? selected.workspaceName : workspace?.name) || "General conversation";
  return {
    selected,
    byokUnready,
    hasActiveResponse,
    effectiveRoute,
    routeReady,
    lastReply,
    lastRequest,
    selectedWorking,
    messageCount,
    canCreateMedia,
    canHandOff,
    canSend,
    projectName,
  };
}
