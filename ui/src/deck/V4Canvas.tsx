import type { KeyboardEvent } from "react";
import { firstCodePoints, codePointLength } from "../lib/text";
import type { V4SubAgent } from "../lib/v4";

export const v4StatusColors: Record<string, string> = {
  spawned: "#58a6ff",
  running: "#48bb78",
  finished: "#78e6b4",
  error: "#ff7b72",
  cancelled: "#d29922",
  timeout: "#ff7b72",
};

export const v4StatusColor = (status: string) => v4StatusColors[status] ?? v4StatusColors.spawned;

const CENTER_X = 320;
const CENTER_Y = 150;
const ORBIT = 108;

/** Where the i-th of n sub-agents sits: evenly round the main node, the first straight up. */
export function v4NodePosition(i: number, n: number): { x: number; y: number } {
  const angle = ((i / n) * 360 - 90) * (Math.PI / 180);
  // Rounded so that the four quarter points land on whole units.
  const round = (v: number) => Math.round(v * 1000) / 1000;
  return { x: round(CENTER_X + ORBIT * Math.cos(angle)), y: round(CENTER_Y + ORBIT * Math.sin(angle)) };
}

export function v4NodeLabel(id: string): string {
  return codePointLength(id) > 12 ? `${firstCodePoints(id, 12)}…` : id;
}

export interface V4CanvasProps {
  agents: V4SubAgent[];
  selectedId: string | null;
  onSelect(id: string): void;
}

export function V4Canvas({ agents, selectedId, onSelect }: V4CanvasProps) {
  const n = agents.length;
  const points = agents.map((a, i) => ({ agent: a, ...v4NodePosition(i, n), color: v4StatusColor(a.status) }));
  const onKey = (id: string) => (e: KeyboardEvent) => {
    if (e.key === "Enter" || e.key === " ") {
      e.preventDefault();
      onSelect(id);
    }
  };
  return (
    <svg className="v4-canvas" viewBox="0 0 640 300" role="img" aria-label="V4 sub-agent graph">
      {points.map((p) => (
        <line
          key={`edge-${p.agent.agentId}`}
          className="v4-canvas__edge"
          x1={CENTER_X}
          y1={CENTER_Y}
          x2={p.x}
          y2={p.y}
          stroke={p.color}
          strokeOpacity={0.45}
          strokeWidth={2}
        />
      ))}
      <g className="v4-canvas__main">
        <circle cx={CENTER_X} cy={CENTER_Y} r={34} fill="#161b22" stroke="#58a6ff" strokeWidth={2} />
        <text x={CENTER_X} y={CENTER_Y - 4} textAnchor="middle">
          Main
        </text>
        <text x={CENTER_X} y={CENTER_Y + 12} textAnchor="middle">
          Agent
        </text>
      </g>
      {points.map((p) => {
        const selected = p.agent.agentId === selectedId;
        const classes = ["v4-canvas__node"];
        if (p.agent.status === "running") classes.push("is-running");
        if (selected) classes.push("is-selected");
        return (
          <g
            key={`node-${p.agent.agentId}`}
            className={classes.join(" ")}
            role="button"
            tabIndex={0}
            aria-label={`Sub-agent ${p.agent.agentId}, ${p.agent.status}`}
            aria-pressed={selected}
            data-agent-id={p.agent.agentId}
            onClick={() => onSelect(p.agent.agentId)}
            onKeyDown={onKey(p.agent.agentId)}
          >
            <circle cx={p.x} cy={p.y} r={26} fill="#0d1117" stroke={p.color} strokeWidth={selected ? 3 : 2} />
            <text className="v4-canvas__id" x={p.x} y={p.y - 32} textAnchor="middle">
              {v4NodeLabel(p.agent.agentId)}
            </text>
            <text className="v4-canvas__status" x={p.x} y={p.y + 4} textAnchor="middle" fill={p.color}>
              {p.agent.status}
            </text>
          </g>
        );
      })}
    </svg>
  );
}
