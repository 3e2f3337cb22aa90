import { MessageView } from "./MessageView";
import type { AssistantPageModel } from "./useAssistantPage";

const starters = [
  "Plan seven days of content with platform-specific captions and branding.",
  "Develop a media brief for my product showcase.",
  "Help me plan the next change to my local project.",
];

/** The chosen conversation's messages (or a welcome with starters) and the composer. */
export function AssistantChat({ page }: { page: AssistantPageModel }) {
  const {
    selected,
    setDraft,
    composer,
    messagesBox,
    open,
    ids,
    draft,
    send,
    canSend,
    selectedWorking,
    busy,
    stop,
    effectiveRoute,
  } = page;
  return (
    <section className="assistant-chat" aria-label="Messages">
      {!selected || selected.messages.length === 0 ? (
        <div className="eco-panel assistant-welcome">
          <h2>What would you like to work on?</h2>
          <p>
            Describe your goal, audience and desired result. The selected project name provides context; local
            files are accessed through your project agent.
          </p>
          <div className="assistant-actions">
            {starters.map((s) => (
              <button
                key={s}
                type="button"
                onClick={() => {
                  setDraft(s);
                  composer.current?.focus();
                }}
              >
                {s}
              </button>
            ))}
          </div>
        </div>
      ) : (
        <div className="assistant-messages" ref={messagesBox}>
          {selected.messages.map((m) => (
            <MessageView key={m.id} message={m} onOpen={open} />
          ))}
        </div>
      )}
      <div className="assistant-composer">
        <label htmlFor={ids.message}>Message</label>
        <textarea
          id={ids.message}
          ref={composer}
          rows={4}
          placeholder="Describe what you want to achieve…"
          value={draft}
          onChange={(e) => setDraft(e.target.value)}
          onKeyDown={(e) => {
            if (e.key === "Enter" && (e.ctrlKey || e.metaKey)) {
              e.preventDefault();
              send();
            }
          }}
        />
        <div className="assistant-actions">
          <button type="button" className="eco-primary" disabled={!canSend} onClick={send}>
            Send message
          </button>
          {selectedWorking ? (
            <button type="button" disabled={busy} onClick={() => void stop()}>
              Stop response
            </button>
          ) : null}
        </div>
        <p className="assistant-hint">Ctrl / ⌘ + Enter to send</p>
        <p className="assistant-hint">
          {effectiveRoute === "ostrel"
            ? "Ostrel chooses the supported workflow and enforces account access. Publishing remains in your approved campaign flow."
            : "Your text provider helps with plans and briefs. Use the media tools or project agent below to execute them."}
        </p>
      </div>
    </section>
  );
}
