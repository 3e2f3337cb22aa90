import type { ComponentType, ReactNode } from "react";
import { useAppStore } from "../shell/store";
import {
  CreativeToolTab,
  FenmoorToolTab,
  HealthToolTab,
  OrvikToolTab,
  SkyrelToolTab,
  SocialToolTab,
  TemplatesToolTab,
} from "../shell/slots";
import { ReportPanel } from "./ReportPanel";

// The deck's own order and labels; the Settings list of default tabs has its own.
export const toolsTabs: ReadonlyArray<{ id: string; label: string; body: ComponentType<object> | (() => ReactNode) }> = [
  { id: "social", label: "Social automation", body: SocialToolTab },
  { id: "report", label: "Report", body: ReportPanel },
  { id: "fenmoor", label: "Fenmoor", body: FenmoorToolTab },
  { id: "health", label: "Health", body: HealthToolTab },
  { id: "creative", label: "Creative", body: CreativeToolTab },
  { id: "orvik", label: "ORVIK", body: OrvikToolTab },
  { id: "skyrel", label: "Sky-Rel", body: SkyrelToolTab },
  { id: "templates", label: "Templates", body: TemplatesToolTab },
];

export function chosenToolsTab(id: string | null | undefined) {
  return toolsTabs.find((t) => t.id === id) ?? toolsTabs[1];
}

export interface ServicesPanelProps {
  expanded: boolean;
  onToggleExpand?: () => void;
}

/** The tools column beside the panes. */
export function ServicesPanel({ expanded, onToggleExpand }: ServicesPanelProps) {
  const toolsTab = useAppStore((s) => s.toolsTab);
  const setToolsTab = useAppStore((s) => s.setToolsTab);
  const tab = chosenToolsTab(toolsTab);
  const Body = tab.body;
  return (
    <section className="services-panel" aria-label="Project tools">
      <div className="services-panel__bar">
        <label className="services-panel__label">
          <span>Project tool</span>
          <select aria-label="Project tool" value={tab.id} onChange={(e) => void setToolsTab(e.target.value)}>
            {toolsTabs.map((t) => (
              <option key={t.id} value={t.id}>
                {t.label}
              </option>
            ))}
          </select>
        </label>
        {onToggleExpand ? (
          <button type="button" aria-pressed={expanded} onClick={onToggleExpand}>
            {expanded ? "Show terminals" : "Expand tools"}
          </button>
        ) : null}
      </div>
      <div className="services-panel__body">
        <Body />
      </div>
    </section>
  );
}
