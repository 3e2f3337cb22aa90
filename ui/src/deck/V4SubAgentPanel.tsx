import { useState } from "react";
import { V4Canvas, v4StatusColor } from "./V4Canvas";
import type { V4SubAgent } from "../lib/v4";

function StatusChip({ status }: { status: string }) {
  return (
    <span className="v4-status" style={{ color: v4StatusColor(status), borderColor: v4StatusColor(status) }}>
      {status}
    </span>
  );
}

export interface V4SubAgentPanelProps {
  agents: V4SubAgent[];
  selectedId: string | null;
  onSelect(id: string): void;
}

/** The V4 runtime's sub-agents as a graph or a list, with the chosen one's stream. */
export function V4SubAgentPanel({ agents, selectedId, onSelect }: V4SubAgentPanelProps) {
  const [view, setView] = useState<"canvas" | "list">("canvas");
  const [collapsed, setCollapsed] = useState(false);
  if (agents.length === 0) return null;
  const selected = agents.find((a) => a.agentId === selectedId) ?? agents[0];

  return (
    <section className="v4-panel" aria-label="V4 Sub-Agents">
      <div className="v4-panel__header">
        <h2>V4 Sub-Agents</h2>
        <span className="v4-panel__count">{agents.length} active stream-backed panels</span>
        <div className="v4-panel__views">
          <button type="button" aria-pressed={view === "canvas"} onClick={() => setView("canvas")}>
            Canvas
          </button>
          <button type="button" aria-pressed={view === "list"} onClick={() => setView("list")}>
            List
          </button>
          <button type="button" aria-expanded={!collapsed} onClick={() => setCollapsed((c) => !c)}>
            {collapsed ? "Expand" : "Collapse"}
          </button>
        </div>
      </div>
      {collapsed ? null : (
        <div className="v4-panel__content">
          {view === "canvas" ? (
            <V4Canvas agents={agents} selectedId={selected.agentId} onSelect={onSelect} />
          ) : (
            <ul className="v4-panel__list">
              {agents.map((a) => (
                <li key={a.agentId}>
                  <button
                    type="button"
                    aria-pressed={a.agentId === selected.agentId}
                    className={a.agentId === selected.agentId ? "is-selected" : undefined}
                    onClick={() => onSelect(a.agentId)}
                  >
                    <span className="v4-panel__id">{a.agentId}</span>
                    <StatusChip status={a.status} />
                  </button>
                </li>
              ))}
            </ul>
          )}
          <article className="v4-panel__detail" aria-label="Sub-agent detail">
            <h3>
              V4 Sub-Agent · {selected.agentId} <StatusChip status={selected.status} />
            </h3>
            <p className="v4-panel__task">{selected.task}</p>
            <pre className="v4-panel__log">
              {selected.outputLog.length > 0 ? selected.outputLog.join("\n") : "Waiting for streamed output…"}
            </pre>
          </article>
        </div>
      )}
    </section>
  );
}
