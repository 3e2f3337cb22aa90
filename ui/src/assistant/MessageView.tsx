import { memo, useMemo, type MouseEvent } from "react";
import { statusLabel } from "../widgets/Eco";
import { renderAssistantMarkdown } from "./markdown";
import type { Message } from "./types";

// Rendered once per text: the 3-second listing hands over new objects with
// the same contents, and a keystroke in the composer redraws the page.
const MessageBody = memo(function MessageBody({ content }: { content: string }) {
  const html = useMemo(() => renderAssistantMarkdown(content), [content]);
  return <div className="assistant-markdown" dangerouslySetInnerHTML={{ __html: html }} />;
});

export function MessageView({ message, onOpen }: { message: Message; onOpen: (url: string) => void }) {
  const openLink = (event: MouseEvent<HTMLDivElement>) => {
    const link = (event.target as Element).closest?.("a");
    if (!link || !event.currentTarget.contains(link)) return;
    event.preventDefault();
    const href = link.getAttribute("href");
    if (href) onOpen(href);
  };
  return (
    <article className={`assistant-message assistant-message--${message.role}`}>
      <h3>{message.role === "user" ? "You" : "Assistant"}</h3>
      <div
        onClick={openLink}
        onAuxClick={(e) => {
          if (e.button === 1) openLink(e);
        }}
      >
        <MessageBody content={message.content} />
      </div>
      {message.role === "assistant" ? (
        <p className="assistant-turn-status">
          {statusLabel(message.status)} · {message.progress}
        </p>
      ) : null}
      {message.assets?.length ? (
        <div className="assistant-actions">
          {message.assets.map((asset, i) => (
            <button key={`${i}:${asset.url}`} type="button" onClick={() => onOpen(asset.url)}>
              Open {asset.kind} result
            </button>
          ))}
        </div>
      ) : null}
    </article>
  );
}
