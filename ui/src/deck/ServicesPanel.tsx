import type { ReactNode } from "react";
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
export const toolsTabs: ReadonlyArray<{ id: string; label: string }> = [
  { id: "social", label: "Social automation" },
  { id: "report", label: "Report" },
  { id: "fenmoor", label: "Fenmoor" },
  { id: "health", label: "Health" },
  { id: "creative", label: "Creative" },
  { id: "orvik", label: "ORVIK" },
  { id: "skyrel", label: "Sky-Rel" },
  { id: "templates", label: "Templates" },
];

export function chosenToolsTab(id: string | null | undefined) {
  return toolsTabs.find((t) => t.id === id) ?? toolsTabs[1];
}

// Looked up when drawn, not when this module loads: the slots module and the
// deck import each other.
function TabBody({ id }: { id: string }): ReactNode {
  switch (id) {
    case "social":
      return <SocialToolTab />;
    case "fenmoor":
      return <FenmoorToolTab />;
    case "health":
      return <HealthToolTab />;
    case "creative":
      return <CreativeToolTab />;
    case "orvik":
      return <OrvikToolTab />;
    case "skyrel":
      return <SkyrelToolTab />;
    case "templates":
      return <TemplatesToolTab />;
    default:
      return <ReportPanel />;
  }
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
      {/* It scrolls when the column is short: focusable, so the keyboard can scroll it too. */}
      <div className="services-panel__body" tabIndex={0} role="region" aria-label={tab.label}>
        <TabBody id={tab.id} />
      </div>
    </section>
  );
}
