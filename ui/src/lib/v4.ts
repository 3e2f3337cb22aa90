import { firstCodePoints } from "./text";

export type V4SubAgentStatus = "spawned" | "running" | "finished" | "error" | "cancelled" | "timeout";

export interface V4SubAgent {
  agentId: string;
  task: string;
  status: V4SubAgentStatus;
  lastOutput?: string;
  outputLog: string[];
  updatedAt: number;
}

export interface V4RuntimeEvent {
  event: string;
  agent_id?: string;
  task?: string;
  payload?: Record<string, unknown>;
  ts?: number;
}

export interface PendingV4Task {
  workspaceId: string;
  root: string;
  prompt: string;
}

const STATUS_BY_EVENT: Record<string, V4SubAgentStatus> = {
  sub_agent_spawn: "spawned",
  sub_agent_output: "running",
  sandbox_stdout: "running",
  sandbox_stderr: "running",
  sub_agent_finish: "finished",
  sub_agent_error: "error",
  sub_agent_cancelled: "cancelled",
  sub_agent_timeout: "timeout",
};

const MAX_AGENTS = 12;
const MAX_LOG = 120;
const MAX_OUTPUT = 260;

function outputText(event: V4RuntimeEvent): string {
  const payload = event.payload ?? {};
  const value = payload.output ?? payload.content ?? event.task;
  if (value === undefined || value === null) return "";
  return firstCodePoints(typeof value === "string" ? value : (JSON.stringify(value) ?? String(value)), MAX_OUTPUT);
}

/** Folds one runtime event into the sub-agent list (newest first). */
export function foldV4RuntimeEvent(list: V4SubAgent[], event: V4RuntimeEvent, now = Date.now()): V4SubAgent[] {
  const status = STATUS_BY_EVENT[event.event];
  if (!status) return list;
  const agentId = event.agent_id?.trim() || `v4-${list.length + 1}`;
  const task = event.task?.trim() ?? "";
  const output = outputText(event);
  const updatedAt = typeof event.ts === "number" ? event.ts * 1000 : now;
  const known = list.find((a) => a.agentId === agentId);
  const entry: V4SubAgent = known
    ? {
        ...known,
        status,
        task: task || known.task,
        lastOutput: output || known.lastOutput,
        outputLog: output ? [...known.outputLog, output].slice(-MAX_LOG) : known.outputLog,
        updatedAt,
      }
    : {
        agentId,
        task: task || "Sub-agent task",
        status,
        lastOutput: output || undefined,
        outputLog: output ? [output] : [],
        updatedAt,
      };
  return [entry, ...list.filter((a) => a.agentId !== agentId)].slice(0, MAX_AGENTS);
}
