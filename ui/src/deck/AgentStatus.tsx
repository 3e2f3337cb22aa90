import type { ReactNode } from "react";
import { useAppStore } from "../shell/store";
import type { DeckRunStore } from "../terminal/deckRunStore";
import { pressAccount } from "./accountButton";

const STATUS_LABELS: Record<string, string> = { running: "Running", complete: "Complete", failed: "Failed" };

export const agentStatusLabel = (status: string) => STATUS_LABELS[status] ?? "Idle";

function Group({ label, children }: { label: string; children: ReactNode }) {
  return (
    <div className="agent-status__group">
      <span className="agent-status__label">{label}</span>
      {children}
    </div>
  );
}

const isSet = (value: unknown) => value !== undefined && value !== null && value !== "";

/** One bar of what the Main Agent is doing and whether it can be reached. */
export function AgentStatus() {
  const run = useAppStore((s: DeckRunStore) => s.agentRun);
  const auth = useAppStore((s) => s.auth);
  const authChecking = useAppStore((s) => s.authChecking);
  const cliPath = useAppStore((s) => s.quelmarisCliPath);
  const refreshAuth = useAppStore((s) => s.refreshAuth);
  const startLogin = useAppStore((s) => s.startLogin);

  const accountTone = auth.authenticated ? "ok" : auth.hasToken ? "warn" : "error";
  const accountText = authChecking
    ? "checking…"
    : auth.authenticated
      ? auth.email || "logged in"
      : auth.hasToken
        ? "session expired"
        : "not logged in";

  return (
    <div className="agent-status" role="group" aria-label="Agent status">
      <Group label="Agent">
        <strong className={`agent-status__run agent-status__run--${run.status}`}>{agentStatusLabel(run.status)}</strong>
      </Group>
      <Group label="Tools">
        <strong>{run.toolCount}</strong>
      </Group>
      {isSet(run.currentTool) ? (
        <Group label="Current">
          <code>{run.currentTool}</code>
        </Group>
      ) : null}
      {isSet(run.elapsed) ? (
        <Group label="Elapsed">
          <strong>{String(run.elapsed)}</strong>
        </Group>
      ) : null}
      {isSet(run.summaryTitle) ? (
        <Group label="Report">
          <strong className="agent-status__report">{run.summaryTitle}</strong>
        </Group>
      ) : null}
      <Group label="CLI">
        <strong>{cliPath ? "ready" : "missing"}</strong>
      </Group>
      <Group label="Account">
        <button
          type="button"
          className={`agent-status__account agent-status__account--${accountTone}`}
          title={auth.message}
          onClick={() => void pressAccount({ auth, refreshAuth, startLogin })}
        >
          {accountText}
        </button>
      </Group>
    </div>
  );
}
