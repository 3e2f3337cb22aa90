import { useMemo } from "react";
import { useAppStore } from "../shell/store";
import type { DeckRunStore } from "../terminal/deckRunStore";
import { renderMarkdown } from "../widgets/markdown";

export const NO_REPORT = "No report yet. When the Main Agent finishes a run, its report appears here.";

/** The last run's report, as the agent wrote it. */
export function ReportPanel() {
  const enabled = useAppStore((s) => s.settings.showReportPanel);
  const report = useAppStore((s: DeckRunStore) => s.agentRun.reportMarkdown);
  const title = useAppStore((s: DeckRunStore) => s.agentRun.summaryTitle);
  const sections = useAppStore((s: DeckRunStore) => s.agentRun.summarySections);
  const html = useMemo(() => renderMarkdown(report), [report]);

  if (!enabled) return null;
  // An empty tab says what will fill it rather than showing nothing.
  if (!report.trim()) return <p className="tool-view__empty">{NO_REPORT}</p>;
  const shown = sections.slice(0, 5);
  return (
    <section className="report-panel" aria-label="Agent report">
      <div className="report-panel__header">
        <h2>{title || "Agent Report"}</h2>
        {shown.length > 0 ? <p className="report-panel__sections">{shown.join(" · ")}</p> : null}
        <span className="report-panel__badge">Highlighted</span>
      </div>
      <div className="markdown-body report-panel__body" dangerouslySetInnerHTML={{ __html: html }} />
    </section>
  );
}
