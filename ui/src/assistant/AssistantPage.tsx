import { memo, useCallback, useEffect, useId, useMemo, useRef, useState, type MouseEvent } from "react";
import { listen } from "../shell/api";
import {
  getByokStatus,
  assistantCreate,
  assistantDisconnect,
  assistantList,
  assistantLogin,
  assistantOpenAsset,
  assistantSend,
  assistantStatus,
  assistantStop,
  ecosystemOpen,
} from "../shell/commands";
import { failureText, useActiveWorkspace, useAppStore, useAppStoreApi } from "../shell/store";
import type { DeckRunStore } from "../terminal/deckRunStore";
import { busyAction } from "../shell/busyAction";
import type { ShellApi } from "../shell/ShellContext";
import { randomId } from "../lib/uuid";
import { sendToMainAgent } from "../terminal/sendToMainAgent";
import { EcoPage, EcoPageHeading, statusLabel } from "../widgets/Eco";
import { MediaTools } from "../media/MediaTools";
import { cutToUtf8Bytes } from "../media/text";
import { renderAssistantMarkdown } from "./markdown";
import {
  agentBrief,
  BRIEF_SENT,
  isWorking,
  lastOfRole,
  mediaPromptFor,
  MESSAGE_MAX_BYTES,
  OSTREL_CONNECTED,
  putFirst,
  REQUEST_SENT,
  SELECT_PROJECT,
  STOP_REQUESTED,
  WAIT_FOR_REPLY,
} from "./logic";
import { knownDigest, readListing, type Listing } from "./listing";
import { draftKey, readSession, removeSession, ROUTE_KEY, SELECTION_KEY, writeSession } from "./session";
import type { AssistantRoute, AssistantStatus, ByokTextStatus, Conversation, Message } from "./types";
import "./assistant.css";
import { shownName } from "../lib/text";
import { whileShown } from "../shell/pageShown";

export const LIST_INTERVAL_MS = 3_000;

const starters = [
  "Plan seven days of content with platform-specific captions and branding.",
  "Develop a media brief for my product showcase.",
  "Help me plan the next change to my local project.",
];

// Rendered once per text: the 3-second listing hands over new objects with
// the same contents, and a keystroke in the composer redraws the page.
const MessageBody = memo(function MessageBody({ content }: { content: string }) {
  const html = useMemo(() => renderAssistantMarkdown(content), [content]);
  return <div className="assistant-markdown" dangerouslySetInnerHTML={{ __html: html }} />;
});

function MessageView({ message, onOpen }: { message: Message; onOpen: (url: string) => void }) {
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

interface PendingSend {
  requestId: string;
  conversationId: string;
  text: string;
}

/** What the own-key route still lacks, in the order the provider card asks for it. */
export function byokMissing(s: ByokTextStatus): string[] {
  const missing: string[] = [];
  if (s.hasApiKey !== true) missing.push("API key");
  if (!String(s.baseUrl ?? "").trim()) missing.push("base URL");
  if (!String(s.model ?? "").trim()) missing.push("model");
  return missing;
}

export function missingSentence(missing: string[]): string {
  const list = missing.length > 1 ? `${missing.slice(0, -1).join(", ")} and ${missing[missing.length - 1]}` : missing[0];
  return `Not set yet in Settings → Provider keys: the ${list}.`;
}

export function AssistantPage({ navigate }: { navigate: ShellApi["navigate"] }) {
  const store = useAppStoreApi<DeckRunStore>();
  const workspace = useActiveWorkspace();
  const settingsOpen = useAppStore((s) => s.settingsOpen);
  const setSettingsOpen = useAppStore((s) => s.setSettingsOpen);

  const [status, setStatus] = useState<AssistantStatus | null>(null);
  const [conversations, setConversations] = useState<Conversation[]>([]);
  const [selectedId, setSelectedId] = useState(() => readSession(SELECTION_KEY) ?? "");
  const [route, setRoute] = useState<AssistantRoute>(() => (readSession(ROUTE_KEY) === "byok" ? "byok" : "ostrel"));
  const [draft, setDraftText] = useState(() => readSession(draftKey(readSession(SELECTION_KEY) ?? "")) ?? "");
  const [error, setError] = useState("");
  const [notice, setNotice] = useState("");
  const [busy, setBusy] = useState(false);
  const [loading, setLoading] = useState(true);
  const [email, setEmail] = useState("");
  const [password, setPassword] = useState("");
  const [mediaPrompt, setMediaPrompt] = useState<string | null>(null);
  const pending = useRef<PendingSend | null>(null);
  // The conversation whose reply the "Request sent" note waits for.
  const awaited = useRef<string | null>(null);
  const sending = useRef(false);
  const listing = useRef(false);
  // What the last drawing showed, for the listing to tell whether anything changed.
  const shownList = useRef(conversations);
  shownList.current = conversations;
  const lastListing = useRef<Listing | null>(null);
  const loadingNow = useRef(loading);
  loadingNow.current = loading;
  const composer = useRef<HTMLTextAreaElement>(null);
  const messagesBox = useRef<HTMLDivElement>(null);
  const ids = { message: useId(), email: useId(), password: useId(), conversation: useId(), route: useId() };

  const list = useCallback(async () => {
    if (listing.current) return;
    listing.current = true;
    try {
      const asked = shownList.current;
      const next = readListing(await assistantList(knownDigest(lastListing.current, asked)), asked, shownList.current);
      lastListing.current = next;
      // Most listings find nothing new: no state is set then, so the page is not drawn again.
      if (next.conversations !== shownList.current) setConversations(next.conversations);
    } catch (reason) {
      setError(failureText(reason));
    } finally {
      listing.current = false;
      if (loadingNow.current) setLoading(false);
    }
  }, []);

  const readStatus = useCallback(async () => {
    try {
      setStatus((await assistantStatus()) as unknown as AssistantStatus);
    } catch (reason) {
      setError(failureText(reason));
    }
  }, []);

  useEffect(() => {
    void list();
    const poll = whileShown(() => void list());
    const timer = setInterval(poll.tick, LIST_INTERVAL_MS);
    let stopped = false;
    const unlisten: Array<() => void> = [];
    const keep = (p: Promise<() => void>) =>
      p.then(
        (off) => (stopped ? off() : unlisten.push(off)),
        () => undefined,
      );
    keep(listen("assistant-changed", () => void list()));
    keep(
      listen<{ message?: unknown }>("assistant-storage-error", (payload) =>
        setError(String(payload?.message ?? "")),
      ),
    );
    return () => {
      stopped = true;
      clearInterval(timer);
      poll.stop();
      for (const off of unlisten) off();
    };
  }, [list]);

  // At mount, and again whenever the Settings dialog closes: a key may have been saved there.
  useEffect(() => {
    if (!settingsOpen) void readStatus();
  }, [settingsOpen, readStatus]);

  // The note that a request runs is true only while it runs: once its reply is complete (or the
  // conversation is gone), it goes.
  useEffect(() => {
    if (notice !== REQUEST_SENT || awaited.current === null) return;
    const c = conversations.find((x) => x.id === awaited.current);
    if (c && isWorking(c)) return;
    awaited.current = null;
    setNotice("");
  }, [conversations, notice]);

  const selected = conversations.find((c) => c.id === selectedId);
  const byokUnready = status !== null && status.byokConfigured !== true && (selected?.route ?? route) === "byok";
  // "Not configured" alone does not tell the user what to fill in: the provider card's
  // own status says which of key, URL and model is still empty. Read again whenever
  // the dialog closes; a failed read keeps the general text.
  const [byokText, setByokText] = useState<ByokTextStatus | null>(null);
  useEffect(() => {
    if (!byokUnready || settingsOpen) return;
    let current = true;
    getByokStatus().then(
      (value) => current && setByokText(value as unknown as ByokTextStatus),
      () => current && setByokText(null),
    );
    return () => {
      current = false;
    };
  }, [byokUnready, settingsOpen]);
  const hasActiveResponse = conversations.some(isWorking);
  const effectiveRoute = (selected?.route ?? route) as AssistantRoute;
  const routeReady = effectiveRoute === "ostrel" ? status?.ostrelConnected === true : status?.byokConfigured === true;
  const lastReply = lastOfRole(selected, "assistant");
  const lastRequest = lastOfRole(selected, "user")?.content ?? draft;
  const selectedWorking = selected ? isWorking(selected) : false;
  const messageCount = selected?.messages.length ?? 0;

  // A new turn or another conversation shows its latest messages.
  useEffect(() => {
    const box = messagesBox.current;
    if (box) box.scrollTop = box.scrollHeight;
  }, [selectedId, messageCount]);

  const run = (action: () => Promise<void>) => busyAction(action, setBusy, setError);

  const setDraft = (text: string) => {
    const value = cutToUtf8Bytes(text, MESSAGE_MAX_BYTES);
    setDraftText(value);
    writeSession(draftKey(selectedId), value);
  };

  const select = (id: string) => {
    setSelectedId(id);
    writeSession(SELECTION_KEY, id);
    setError("");
    setNotice("");
    setMediaPrompt(null);
    setDraftText(readSession(draftKey(id)) ?? "");
    composer.current?.focus();
  };

  const send = () => {
    if (sending.current || !draft.trim() || !routeReady || hasActiveResponse) return;
    const text = draft.trim();
    const startedIn = selectedId;
    sending.current = true;
    void run(async () => {
      try {
        let conversationId = conversations.some((c) => c.id === selectedId) ? selectedId : "";
        if (!conversationId) {
          const created = (await assistantCreate(route, workspace?.id ?? null)) as unknown as Conversation;
          setConversations((prev) => putFirst(prev, created));
          setSelectedId(created.id);
          writeSession(SELECTION_KEY, created.id);
          conversationId = created.id;
        }
        const last = pending.current;
        const requestId = last && last.conversationId === conversationId && last.text === text ? last.requestId : randomId();
        pending.current = { requestId, conversationId, text };
        const updated = (await assistantSend(conversationId, text, requestId)) as unknown as Conversation;
        setConversations((prev) => putFirst(prev, updated));
        removeSession(draftKey(startedIn));
        setDraftText("");
        pending.current = null;
        awaited.current = conversationId;
        setNotice(REQUEST_SENT);
      } finally {
        sending.current = false;
      }
    });
  };

  const open = (url: string) => void run(async () => void (await assistantOpenAsset(url)));

  const signIn = () =>
    run(async () => {
      await assistantLogin(email, password);
      setPassword("");
      await readStatus();
      await list();
      setNotice(OSTREL_CONNECTED);
    });

  const stop = () =>
    run(async () => {
      if (!selected) return;
      await assistantStop(selected.id);
      setNotice(STOP_REQUESTED);
    });

  const disconnect = () =>
    run(async () => {
      await assistantDisconnect();
      setSelectedId("");
      setConversations([]);
      await readStatus();
      await list();
    });

  const handToAgent = () =>
    run(async () => {
      if (!workspace || !selected || (selected.workspaceId && selected.workspaceId !== workspace.id)) throw SELECT_PROJECT;
      if (!lastReply || lastReply.status !== "complete") throw WAIT_FOR_REPLY;
      await sendToMainAgent(agentBrief(lastRequest, lastReply), workspace.id, { store });
      setNotice(BRIEF_SENT);
      navigate("agents");
    });

  const sameProject = !selected?.workspaceId || selected.workspaceId === workspace?.id;
  const canCreateMedia = !!workspace && lastRequest.trim() !== "" && !hasActiveResponse && sameProject;
  const canHandOff = !!selected && lastReply?.status === "complete" && !!workspace && !hasActiveResponse;
  const canSend = !busy && !hasActiveResponse && routeReady && draft.trim() !== "";
  const projectName = (selected ? selected.workspaceName : workspace?.name) || "General conversation";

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
          onChange={(e) => {
            const next = e.target.value === "byok" ? "byok" : "ostrel";
            setRoute(next);
            writeSession(ROUTE_KEY, next);
          }}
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
      {!routeReady && effectiveRoute === "ostrel" ? (
        <section className="eco-panel assistant-connect" aria-labelledby={`${ids.email}-title`}>
          <h2 id={`${ids.email}-title`}>Connect Ostrel</h2>
          <p>
            Use your Ostrel account. Its subscription, model access and existing automation permissions apply. Your
            session is stored in this computer’s credential vault.
          </p>
          <form
            onSubmit={(e) => {
              e.preventDefault();
              void signIn();
            }}
          >
            <label htmlFor={ids.email}>Email</label>
            <input
              id={ids.email}
              type="email"
              autoComplete="username"
              required
              value={email}
              onChange={(e) => setEmail(e.target.value)}
            />
            <label htmlFor={ids.password}>Password</label>
            <input
              id={ids.password}
              type="password"
              autoComplete="current-password"
              required
              value={password}
              onChange={(e) => setPassword(e.target.value)}
            />
            <button type="submit" className="eco-primary" disabled={busy}>
              {busy ? "Connecting…" : "Connect Ostrel"}
            </button>
          </form>
        </section>
      ) : null}
      {!routeReady && effectiveRoute === "byok" ? (
        <section className="eco-panel assistant-connect">
          <h2>Connect your text provider</h2>
          <p>
            Choose your text model and key in Settings. Your provider bills this conversation. Media uses the separate
            media-provider connections.
          </p>
          {byokText && byokMissing(byokText).length > 0 ? (
            <p className="assistant-missing">{missingSentence(byokMissing(byokText))}</p>
          ) : null}
          <button type="button" onClick={() => setSettingsOpen(true, "providers")}>
            Set up provider key
          </button>
        </section>
      ) : null}
      <div className="assistant-columns">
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
        <details className="eco-panel assistant-tasks" open>
          <summary>Task progress &amp; next steps</summary>
          <p className="assistant-turn-status">
            {lastReply ? `${statusLabel(lastReply.status)}: ${lastReply.progress}` : "Send a message to begin."}
          </p>
          <div className="assistant-task-buttons">
            <button
              type="button"
              disabled={!canCreateMedia}
              onClick={() => setMediaPrompt(mediaPromptFor(lastRequest, lastReply))}
            >
              Create media from this brief
            </button>
            <button type="button" disabled={!canHandOff || busy} onClick={() => void handToAgent()}>
              Send brief to project agent
            </button>
            <button type="button" onClick={() => navigate("activity")}>
              View Activity &amp; results
            </button>
            <button type="button" onClick={() => navigate("campaigns")}>
              Open campaign planning
            </button>
            <button type="button" onClick={() => navigate("agents")}>
              Open project agent
            </button>
          </div>
          <p className="assistant-hint">
            Handoffs use your existing media-provider choices and agent permissions. A chat response alone is not a
            publication receipt.
          </p>
          <button type="button" onClick={() => void run(async () => void (await ecosystemOpen("ostrel")))}>
            Open Ostrel
          </button>
          {status?.ostrelConnected ? (
            <div className="assistant-account">
              <span>Ostrel: {status.email}</span>
              <button type="button" disabled={busy || hasActiveResponse} onClick={() => void disconnect()}>
                Disconnect Ostrel
              </button>
            </div>
          ) : null}
        </details>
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
