// The media form's state and what its buttons do: loading the connections, requests and jobs of the
// active project, and submitting, preparing, refreshing and reviewing requests.
import { useCallback, useEffect, useId, useMemo, useRef, useState } from "react";
import { mediaJobs, mediaModels, mediaProfiles, mediaRefresh, mediaRequests, mediaSubmit } from "../shell/commands";
import { failureText, useActiveWorkspace, useAppStore, useAppStoreApi } from "../shell/store";
import type { DeckRunStore } from "../terminal/deckRunStore";
import { busyAction } from "../shell/busyAction";
import { MEDIA_UPDATED_EVENT } from "../shell/navigation";
import { randomId } from "../lib/uuid";
import { sendToMainAgent } from "../terminal/sendToMainAgent";
import {
  assembleRequest,
  formatPickers,
  mainAgentReachable,
  prepareBrief,
  reviewableRequests,
  withFormat,
} from "./requests";
import { cutToUtf8Bytes, PROMPT_MAX_BYTES } from "./text";
import { mediaProvider } from "./providers";
import type { MediaJob, MediaKind, MediaRequest, ModelCatalogEntry, Profile } from "./types";
import { CHECK_JOB, generateWhy, prepareWhy, REVIEW_LOADED, SENT_TO_AGENT, SUBMITTED } from "./mediaGates";

const announceMediaUpdate = () => window.dispatchEvent(new CustomEvent(MEDIA_UPDATED_EVENT));

export function useMediaTools(initialPrompt: string | undefined) {
  const store = useAppStoreApi<DeckRunStore>();
  const project = useActiveWorkspace();
  const authenticated = useAppStore((s) => s.auth.authenticated);
  const mainAgentPtyId = useAppStore((s: DeckRunStore) => s.mainAgentPtyId);
  const setSettingsOpen = useAppStore((s) => s.setSettingsOpen);

  const [profiles, setProfiles] = useState<Profile[]>([]);
  const [profileId, setProfileId] = useState("");
  const [kind, setKind] = useState("image");
  const [model, setModel] = useState("");
  const [catalogue, setCatalogue] = useState<ModelCatalogEntry[]>([]);
  const [prompt, setPromptText] = useState(() => cutToUtf8Bytes(initialPrompt ?? "", PROMPT_MAX_BYTES));
  const [optionsText, setOptionsText] = useState("{}");
  const [requestId, setRequestId] = useState(randomId);
  const [jobs, setJobs] = useState<MediaJob[]>([]);
  const [requests, setRequests] = useState<MediaRequest[]>([]);
  const [busy, setBusy] = useState(false);
  const [status, setStatus] = useState("");
  // Ids generated here: the job list a reload brings may lag behind the reply.
  const [generated, setGenerated] = useState<ReadonlySet<string>>(() => new Set());

  const root = project?.rootPath ?? null;
  const rootRef = useRef(root);
  rootRef.current = root;
  // The catalogue belongs to one connection and type; a list that arrives after either changed is dropped.
  const catalogueFor = `${profileId}|${kind}`;
  const catalogueRef = useRef(catalogueFor);
  catalogueRef.current = catalogueFor;
  const ids = { models: useId(), prompt: useId(), options: useId(), why: useId(), prepareWhy: useId(), hasJob: useId() };

  const setPrompt = (text: string) => setPromptText(cutToUtf8Bytes(text, PROMPT_MAX_BYTES));

  const load = useCallback(async () => {
    const list = (await mediaProfiles()) as unknown as Profile[];
    setProfiles(list);
    setProfileId((prev) => (list.some((p) => p.id === prev) ? prev : (list[0]?.id ?? "")));
    const loadedFor = rootRef.current;
    if (!loadedFor) return;
    const [jobList, requestList] = await Promise.all([mediaJobs(loadedFor), mediaRequests(loadedFor)]);
    if (rootRef.current !== loadedFor) return;
    setJobs(jobList as unknown as MediaJob[]);
    setRequests(requestList as unknown as MediaRequest[]);
  }, []);

  const loadShowingFailure = useCallback(
    () => load().catch((reason) => setStatus(failureText(reason))),
    [load],
  );

  useEffect(() => {
    setJobs([]);
    setRequests([]);
    void loadShowingFailure();
    const onUpdate = () => void loadShowingFailure();
    window.addEventListener(MEDIA_UPDATED_EVENT, onUpdate);
    return () => window.removeEventListener(MEDIA_UPDATED_EVENT, onUpdate);
  }, [root, loadShowingFailure]);

  useEffect(() => {
    if (!initialPrompt) return;
    setPromptText(cutToUtf8Bytes(initialPrompt, PROMPT_MAX_BYTES));
    setRequestId(randomId());
  }, [initialPrompt]);

  useEffect(() => setCatalogue([]), [profileId, kind]);

  const profile = profiles.find((p) => p.id === profileId);
  const provider = profile?.provider;
  const hasJob = generated.has(requestId) || jobs.some((j) => j.request?.id === requestId);
  const ready = !busy && !!project && !!profile && model.trim() !== "" && prompt.trim() !== "" && !hasJob;
  const agentReady = mainAgentReachable(project, authenticated, mainAgentPtyId);
  // A greyed Generate says why beside it: the first thing the user still has to do.
  const generateNote = generateWhy({
    busy,
    hasJob,
    project: !!project,
    connections: profiles.length,
    chosen: !!profile,
    model,
    prompt,
  });
  const prepareNote = prepareWhy(ready, agentReady, project, authenticated);
  const listed = mediaProvider(provider);
  const entry = listed?.formatPickers.includes(kind as MediaKind) ? catalogue.find((e) => e.id === model.trim()) : undefined;
  const pickers = useMemo(() => formatPickers(entry), [entry]);
  const pending = useMemo(() => reviewableRequests(requests, jobs), [requests, jobs]);

  const run = (action: () => Promise<void>) => busyAction(action, setBusy, setStatus);

  const fields = () => assembleRequest({ id: requestId, profileId, kind, model, prompt, optionsText });

  const generate = () =>
    run(async () => {
      const submittedFor = root;
      if (!submittedFor) return;
      const request = fields();
      const job = (await mediaSubmit(submittedFor, request as unknown as Record<string, unknown>)) as unknown as MediaJob;
      setGenerated((prev) => new Set(prev).add(request.id));
      announceMediaUpdate();
      if (rootRef.current !== submittedFor) return;
      setJobs((list) => [...list.filter((j) => j.request?.id !== request.id), job]);
      setStatus(job.status === "needs_attention" ? job.message || CHECK_JOB : SUBMITTED);
    });

  const prepare = () =>
    run(async () => {
      if (!project) return;
      const request = fields();
      await sendToMainAgent(prepareBrief(request, prompt), project.id, { store });
      setStatus(SENT_TO_AGENT);
    });

  const refreshJob = (id: string) =>
    run(async () => {
      const refreshedFor = rootRef.current;
      const job = (await mediaRefresh(id)) as unknown as MediaJob;
      announceMediaUpdate();
      if (rootRef.current !== refreshedFor) return;
      setJobs((list) => list.map((j) => (j.request?.id === id ? job : j)));
    });

  const browse = () =>
    run(async () => {
      const askedFor = catalogueFor;
      const entries = (await mediaModels(profileId, kind)) as unknown as ModelCatalogEntry[];
      if (catalogueRef.current !== askedFor) return;
      setCatalogue(entries);
      setStatus(`${entries.length} models available. Choose a model above or enter its exact ID.`);
    });

  const review = (request: MediaRequest) => {
    setRequestId(request.id);
    setProfileId(request.profileId);
    setKind(request.kind);
    setModel(request.model);
    setPrompt(request.prompt);
    setOptionsText(JSON.stringify(request.options ?? {}, null, 2));
    setStatus(REVIEW_LOADED);
  };

  const pickFormat = (key: Parameters<typeof withFormat>[1], value: string) => {
    try {
      setOptionsText(withFormat(optionsText, key, value));
    } catch (reason) {
      setStatus(failureText(reason));
    }
  };

  return {
    setSettingsOpen,
    profiles,
    profileId,
    setProfileId,
    kind,
    setKind,
    model,
    setModel,
    catalogue,
    prompt,
    setPrompt,
    optionsText,
    setOptionsText,
    setRequestId,
    jobs,
    busy,
    status,
    setStatus,
    ids,
    load,
    profile,
    provider,
    hasJob,
    ready,
    agentReady,
    generateWhy: generateNote,
    prepareWhy: prepareNote,
    listed,
    pickers,
    pending,
    run,
    generate,
    prepare,
    refreshJob,
    browse,
    review,
    pickFormat,
  };
}
