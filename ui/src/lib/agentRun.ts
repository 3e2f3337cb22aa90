export type AgentRunStatus = "idle" | "running" | "complete" | "failed";

export interface AgentRun {
  status: AgentRunStatus;
  toolCount: number;
  iterationCount: number;
  currentTool?: string;
  lastToolSuccess?: boolean;
  reportMarkdown: string;
  summaryTitle: string;
  summarySections: string[];
  elapsed?: unknown;
}

/** One machine-readable line of the main agent's output. */
export interface DeckEvent {
  type: string;
  [member: string]: unknown;
}

export function emptyAgentRun(): AgentRun {
  return { status: "idle", toolCount: 0, iterationCount: 0, reportMarkdown: "", summaryTitle: "", summarySections: [] };
}

const clean = (text: string) => text.replace(/[*_`]/g, "").trim();

export function summarizeReport(markdown: string): { title: string; sections: string[] } {
  let title = "";
  const sections: string[] = [];
  for (const line of markdown.split("\n")) {
    const h1 = /^#\s+(.+)$/.exec(line);
    if (h1 && !title) title = clean(h1[1]);
    const h2 = /^##\s+(.+)$/.exec(line);
    if (h2 && sections.length < 8) sections.push(clean(h2[1]));
  }
  return { title: title || "Analysis report", sections };
}

const isNumber = (v: unknown): v is number => typeof v === "number" && Number.isFinite(v);
const endStatus = (event: DeckEvent): AgentRunStatus => (event.success === false ? "failed" : "complete");

export function applyDeckEvent(run: AgentRun, event: DeckEvent): AgentRun {
  switch (event.type) {
    case "agent_start":
      return {
        ...run,
        status: "running",
        toolCount: 0,
        iterationCount: 0,
        currentTool: undefined,
        reportMarkdown: "",
        summaryTitle: "",
        summarySections: [],
      };
    case "tool_start":
      return {
        ...run,
        status: "running",
        toolCount: isNumber(event.index) ? event.index : run.toolCount + 1,
        currentTool: typeof event.tool === "string" ? event.tool : undefined,
      };
    case "tool_end":
      return {
        ...run,
        lastToolSuccess: typeof event.success === "boolean" ? event.success : undefined,
        currentTool: undefined,
      };
    case "report_ready":
      return typeof event.markdown === "string" && event.markdown !== "" ? { ...run, reportMarkdown: event.markdown } : run;
    case "run_complete":
      return {
        ...run,
        status: endStatus(event),
        toolCount: isNumber(event.tools) ? event.tools : run.toolCount,
        iterationCount: isNumber(event.iterations) ? event.iterations : run.iterationCount,
        elapsed: event.elapsed,
      };
    case "run_summary": {
      const summary =
        typeof event.title === "string" && event.title !== ""
          ? {
              title: event.title,
              sections: Array.isArray(event.sections) ? event.sections.map((s) => String(s)) : [],
            }
          : summarizeReport(run.reportMarkdown);
      return { ...run, status: endStatus(event), summaryTitle: summary.title, summarySections: summary.sections };
    }
    default:
      return run;
  }
}
