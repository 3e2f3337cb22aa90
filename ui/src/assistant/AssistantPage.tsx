import { EcoPage, EcoPageHeading } from "../widgets/Eco";
import type { ShellApi } from "../shell/ShellContext";
import { MediaTools } from "../media/MediaTools";
import { isWorking } from "./logic";
import { shownName } from "../lib/text";
import { AssistantChat } from "./AssistantChat";
import { AssistantTasks } from "./AssistantTasks";
import { ByokConnect, OstrelConnect } from "./AssistantConnect";
import { useAssistantPage } from "./useAssistantPage";
import "./assistant.css";

export { LIST_INTERVAL_MS } from "./useAssistantPage";
export { byokMissing, missingSentence } from "./byok";

export function AssistantPage({ navigate }: { navigate: ShellApi["navigate"] }) {
  const page = useAssistantPage(navigate);
  const {
    busy,
    select,
    ids,
    selected,
    selectedId,
    conversations,
    effectiveRoute,
    chooseRoute,
    projectName,
    error,
    loading,
    notice,
    routeReady,
    mediaPrompt,
    workspace,
    setMediaPrompt,
  } = page;

  return (
    <EcoPage className="assistant-page">
      <div className="assistant-heading">
        <EcoPageHeading
          eyebrow="YOUR ECOSYSTEM ASSISTANT"
          title="Assistant"
          description="Plan, create and follow your work in one conversation."
        />
        <button type="button" disabled={busy} onClick={() => select("")}>
          New conversation
        </button>
      </div>
      <div className="assistant-toolbar">
        <label htmlFor={ids.conversation}>Conversation</label>
        <select id={ids.conversation} value={selected ? selectedId : ""} onChange={(e) => select(e.target.value)}>
          <option value="">New conversation</option>
          {conversations.map((c) => (
            <option key={c.id} value={c.id}>
              {c.title}
              {isWorking(c) ? " · Working" : ""}
            </option>
          ))}
        </select>
        <label htmlFor={ids.route}>Run with</label>
        <select
          id={ids.route}
          value={effectiveRoute}
          disabled={!!selected || busy}
          onChange={(e) => chooseRoute(e.target.value === "byok" ? "byok" : "ostrel")}
        >
          <option value="ostrel">Quelmaris Ostrel</option>
          <option value="byok">My text provider (BYOK)</option>
        </select>
        <span className="assistant-project">Project: {shownName(projectName)}</span>
      </div>
      {error ? (
        <p className="assistant-error" role="alert">
          {error}
        </p>
      ) : null}
      <p className="assistant-status" role="status">
        {loading ? "Loading conversations…" : notice}
      </p>
      {!routeReady && effectiveRoute === "ostrel" ? <OstrelConnect page={page} /> : null}
      {!routeReady && effectiveRoute === "byok" ? <ByokConnect page={page} /> : null}
      <div className="assistant-columns">
        <AssistantChat page={page} />
        <AssistantTasks page={page} navigate={navigate} />
      </div>
      {mediaPrompt !== null && workspace ? (
        <section className="eco-panel assistant-media" aria-label={`Create media for ${shownName(workspace.name)}`}>
          <div className="assistant-media-heading">
            <h2>Create media for {shownName(workspace.name)}</h2>
            <button type="button" onClick={() => setMediaPrompt(null)}>
              Close media tools
            </button>
          </div>
          <MediaTools initialPrompt={mediaPrompt} />
        </section>
      ) : null}
    </EcoPage>
  );
}
