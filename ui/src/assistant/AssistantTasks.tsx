import type { ShellApi } from "../shell/ShellContext";
import { statusLabel } from "../widgets/Eco";
import type { AssistantPageModel } from "./useAssistantPage";

/** The last reply's progress and where the work goes next. */
export function AssistantTasks({ page, navigate }: { page: AssistantPageModel; navigate: ShellApi["navigate"] }) {
  const {
    lastReply,
    canCreateMedia,
    createMedia,
    canHandOff,
    busy,
    handToAgent,
    openOstrel,
    status,
    hasActiveResponse,
    disconnect,
  } = page;
  return (
    <details className="eco-panel assistant-tasks" open>
      <summary>Task progress &amp; next steps</summary>
      <p className="assistant-turn-status">
        {lastReply ? `${statusLabel(lastReply.status)}: ${lastReply.progress}` : "Send a message to begin."}
      </p>
      <div className="assistant-task-buttons">
        <button
          type="button"
          disabled={!canCreateMedia}
          onClick={createMedia}
        >
          Create media from this brief
        </button>
        <button type="button" disabled={!canHandOff || busy} onClick={() => void handToAgent()}>
          Send brief to project agent
        </button>
        <button type="button" onClick={() => navigate("activity")}>
          View Activity &amp; results
        </button>
        <button type="button" onClick={() => navigate("campaigns")}>
          Open campaign planning
        </button>
        <button type="button" onClick={() => navigate("agents")}>
          Open project agent
        </button>
      </div>
      <p className="assistant-hint">
        Handoffs use your existing media-provider choices and agent permissions. A chat response alone is not a
        publication receipt.
      </p>
      <button type="button" onClick={openOstrel}>
        Open Ostrel
      </button>
      {status?.ostrelConnected ? (
        <div className="assistant-account">
          <span>Ostrel: {status.email}</span>
          <button type="button" disabled={busy || hasActiveResponse} onClick={() => void disconnect()}>
            Disconnect Ostrel
          </button>
        </div>
      ) : null}
    </details>
  );
}
