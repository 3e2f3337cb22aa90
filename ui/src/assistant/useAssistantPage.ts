// The Assistant page's state and what its controls do: the conversation list (kept current by a
// listing every few seconds and by the native side's events), the composer's draft, sending,
// stopping, signing in and out, and handing a brief to the project's agent.
import { useCallback, useEffect, useId, useRef, useState } from "react";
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
import { cutToUtf8Bytes } from "../media/text";
import {
  agentBrief,
  BRIEF_SENT,
  isWorking,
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
import type { AssistantRoute, AssistantStatus, ByokTextStatus, Conversation } from "./types";
import { whileShown } from "../shell/pageShown";
import { pageView } from "./pageView";

export const LIST_INTERVAL_MS = 3_000;

interface PendingSend {
  requestId: string;
  conversationId: string;
  text: string;
}

export function useAssistantPage(navigate: ShellApi["navigate"]) {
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

  const view = pageView({ conversations, selectedId, status, route, draft, workspace, busy });
  const { selected, byokUnready } = view;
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
  const { hasActiveResponse, routeReady, lastReply, lastRequest, messageCount } = view;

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


  const chooseRoute = (next: AssistantRoute) => {
    setRoute(next);
    writeSession(ROUTE_KEY, next);
  };
  const createMedia = () => setMediaPrompt(mediaPromptFor(view.lastRequest, view.lastReply));
  const openOstrel = () => void run(async () => void (await ecosystemOpen("ostrel")));

  return {
    ...view,
    workspace,
    setSettingsOpen,
    status,
    conversations,
    selectedId,
    draft,
    setDraft,
    error,
    notice,
    busy,
    loading,
    email,
    setEmail,
    password,
    setPassword,
    mediaPrompt,
    setMediaPrompt,
    byokText,
    composer,
    messagesBox,
    ids,
    select,
    send,
    open,
    signIn,
    stop,
    disconnect,
    handToAgent,
    chooseRoute,
    createMedia,
    openOstrel,
  };
}

export type AssistantPageModel = ReturnType<typeof useAssistantPage>;
