import { useEffect, useRef } from "react";
import { useLibraries } from "../shell/libraries";
import type { PaneDefinition, WorkspaceDefinition } from "../shell/types";
import { MainAgentPane } from "./MainAgentPane";
import { XTermPane } from "./XTermPane";

const raiseResize = () => window.dispatchEvent(new Event("resize"));

function PaneFor({ pane, workspace }: { pane: PaneDefinition; workspace: WorkspaceDefinition }) {
  return pane.role === "mainAgent" ? (
    <MainAgentPane pane={pane} workspace={workspace} />
  ) : (
    <XTermPane pane={pane} workspace={workspace} />
  );
}

/** The panes of a workspace in resizable splits; every pane refits when the grid changes size. */
export function PaneGrid({ workspace }: { workspace: WorkspaceDefinition }) {
  const { SplitView, SplitPane } = useLibraries();
  const hostRef = useRef<HTMLDivElement>(null);
  const panes = workspace.layout.panes;

  useEffect(() => {
    const host = hostRef.current;
    if (!host || typeof ResizeObserver === "undefined") return;
    let frame: number | null = null;
    const observer = new ResizeObserver(() => {
      if (frame !== null) return;
      frame = requestAnimationFrame(() => {
        frame = null;
        raiseResize();
      });
    });
    observer.observe(host);
    return () => {
      observer.disconnect();
      if (frame !== null) cancelAnimationFrame(frame);
    };
  }, []);

  useEffect(() => {
    const timers = [setTimeout(raiseResize, 50), setTimeout(raiseResize, 300)];
    return () => timers.forEach(clearTimeout);
  }, [workspace.id, workspace.rootPath, panes.length]);

  return (
    <div className="pane-grid" ref={hostRef}>
      {panes.length === 1 ? (
        <PaneFor pane={panes[0]} workspace={workspace} />
      ) : (
        <SplitView vertical={workspace.layout.direction === "vertical"}>
          {panes.map((pane) => (
            <SplitPane key={pane.id} preferredSize={`${Math.round(pane.sizeWeight * 100)}%`} minSize={180}>
              <PaneFor pane={pane} workspace={workspace} />
            </SplitPane>
          ))}
        </SplitView>
      )}
    </div>
  );
}
