import { useAppStore } from "../shell/store";
import type { DeckRunStore } from "../terminal/deckRunStore";
import type { ShellApi } from "../shell/ShellContext";
import type { WorkspaceDefinition } from "../types/records";
import { EcoEmpty, EcoPage, EcoPageHeading } from "../widgets/Eco";
import { CreativeTab } from "./CreativeTab";
import { shownName } from "../lib/text";

export function CreatePage({
  navigate,
  addProject,
  activeWorkspace,
}: {
  navigate: ShellApi["navigate"];
  addProject: ShellApi["addProject"];
  activeWorkspace: WorkspaceDefinition | null;
}) {
  const agentRunning = useAppStore((s: DeckRunStore) => s.mainAgentPtyId !== null);
  return (
    <EcoPage className="create-page">
      <EcoPageHeading
        eyebrow="FROM BRIEF TO ASSET"
        title="Create"
        description="Plan your production, choose where it runs and review the finished work."
      />
      {activeWorkspace ? (
        <>
          <section className="eco-panel create-project" aria-label="Project">
            <div>
              <h2>{shownName(activeWorkspace.name)}</h2>
              <p className="media-path">{shownName(activeWorkspace.rootPath)}</p>
            </div>
            <button type="button" onClick={() => navigate("agents")}>
              {agentRunning ? "Open main agent" : "Start main agent"}
            </button>
          </section>
          <CreativeTab />
        </>
      ) : (
        <EcoEmpty
          title="Choose a project for your media"
          text="Assets, requests and receipts are saved together in your local project."
          action="Choose project folder"
          onClick={() => void addProject()}
        />
      )}
    </EcoPage>
  );
}
