import { useCallback, useEffect, useId, useMemo, useRef, useState } from "react";
import { mediaJobs, mediaModels, mediaProfiles, mediaRefresh, mediaRequests, mediaSubmit } from "../shell/commands";
import { failureText, useActiveWorkspace, useAppStore, useAppStoreApi } from "../shell/store";
import type { DeckRunStore } from "../terminal/deckRunStore";
import { busyAction } from "../shell/busyAction";
import { MEDIA_UPDATED_EVENT } from "../shell/navigation";
import { randomId } from "../lib/uuid";
import { sendToMainAgent } from "../terminal/sendToMainAgent";
import { statusLabel } from "../widgets/Eco";
import { MediaOutput } from "./MediaOutput";
import {
  assembleRequest,
  formatPickers,
  formatValue,
  mainAgentReachable,
  prepareBrief,
  reviewableRequests,
  withFormat,
} from "./requests";
import { cutToUtf8Bytes, PROMPT_MAX_BYTES } from "./text";
import { mediaProvider, modelPlaceholder, providerKinds } from "./providers";
import type { MediaJob, MediaKind, MediaRequest, ModelCatalogEntry, Profile } from "./types";
import { V4_PRESET_ID } from "../lib/presets";
import "./media.css";

export const NEW_REQUEST_READY = "New request ready.";
// Both actions need what these name, so one note gives the reason for both.
export const GENERATE_NEEDS_PROJECT = "Generate and Prepare with Main Agent need a project: choose one at the top of the window.";
export const GENERATE_NEEDS_CONNECTION =
  "Generate and Prepare with Main Agent need a media-provider connection: add one with Manage provider connections.";
export const GENERATE_NEEDS_CHOICE = "Generate and Prepare with Main Agent need a connection: choose one above.";
export const GENERATE_NEEDS_MODEL = "Generate and Prepare with Main Agent need the model ID from your provider.";
export const GENERATE_NEEDS_PROMPT = "Generate and Prepare with Main Agent need a prompt or creative brief.";
export const PREPARE_NEEDS_SIGN_IN = "Prepare with Main Agent needs you signed in to the Quelmaris CLI.";
export const PREPARE_NEEDS_AGENT = "Prepare with Main Agent needs this project's Main Agent terminal: open it in Projects & agents.";
export const PREPARE_WAITS_FOR_V4 = "Prepare with Main Agent waits for the V4 task that is running to finish.";
export const REVIEW_LOADED = "Agent request loaded for review. Generate uses the fields shown here.";
export const SENT_TO_AGENT =
  "Sent to the Main Agent. Use Refresh connections and agent requests after it has prepared the request.";
export const SUBMITTED = "Generation submitted to your provider. You can continue working while it processes.";
export const CHECK_JOB = "Check this job before retrying.";
export const HAS_JOB =
  "This request already has a job. Refresh it below, or choose New request to create another generation.";

const announceMediaUpdate = () => window.dispatchEvent(new CustomEvent(MEDIA_UPDATED_EVENT));

const KIND_LABELS: Record<MediaKind, string> = { image: "Image", video: "Video", audio: "Audio / music" };

function kindChoices(provider: string | undefined) {
  return providerKinds(provider).map((value) => ({ value, label: KIND_LABELS[value] }));
}

function JobCard({ job, busy, onRefresh }: { job: MediaJob; busy: boolean; onRefresh: (id: string) => void }) {
  const final = job.status === "completed" || job.status === "failed";
  const files = Array.isArray(job.files) ? job.files : [];
  return (
    <article className="media-job">
      <h4>
        {job.request.kind} · {job.request.model} — {statusLabel(job.status)}
      </h4>
      <p className="media-job-prompt">{job.request.prompt}</p>
      {job.providerId ? <p className="media-note">Provider job: {job.providerId}</p> : null}
      {job.message ? <p className="media-note">{job.message}</p> : null}
      {files.map((path, index) => (
        <MediaOutput key={`${index}:${path}`} id={job.request.id} index={index} path={path} />
      ))}
      {final ? null : (
        <button type="button" disabled={busy} onClick={() => onRefresh(job.request.id)}>
          Refresh job / retry download
        </button>
      )}
    </article>
  );
}

/** Connections, the request form, agent-prepared requests and the project's jobs. */
export function MediaTools({ initialPrompt }: { initialPrompt?: string }) {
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
  const generateWhy = busy || hasJob
    ? null
    : !project
      ? GENERATE_NEEDS_PROJECT
      : profiles.length === 0
        ? GENERATE_NEEDS_CONNECTION
        : !profile
          ? GENERATE_NEEDS_CHOICE
          : model.trim() === ""
            ? GENERATE_NEEDS_MODEL
            : prompt.trim() === ""
              ? GENERATE_NEEDS_PROMPT
              : null;
  // Once Generate could run, a greyed Prepare says what its agent still lacks.
  const prepareWhy =
    !ready || agentReady || !project
      ? null
      : project.preset === V4_PRESET_ID
        ? PREPARE_WAITS_FOR_V4
        : !authenticated
          ? PREPARE_NEEDS_SIGN_IN
          : PREPARE_NEEDS_AGENT;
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

  return (
    <section className="media-tools eco-panel" aria-label="Your media providers">
      <h2>Your media providers</h2>
      <p className="media-hint">
        Create media with your own provider account. Let the agent prepare a request, review the prompt and model
        options, then generate. Completed files and receipts are saved in this workspace for the agent to use.
      </p>
      <div className="media-actions">
        <button type="button" onClick={() => setSettingsOpen(true, "providers")}>
          Manage provider connections
        </button>
        <button type="button" disabled={busy} onClick={() => void run(load)}>
          Refresh connections and agent requests
        </button>
      </div>
      <div className="media-fields">
        <label>
          <span>Connection</span>
          <select
            value={profileId}
            onChange={(e) => {
              setProfileId(e.target.value);
              setKind("image");
            }}
          >
            <option value="">Choose a connection</option>
            {profiles.map((p) => (
              <option key={p.id} value={p.id}>
                {p.label} · {p.provider}
              </option>
            ))}
          </select>
        </label>
        <label>
          <span>Media type</span>
          <select value={kind} onChange={(e) => setKind(e.target.value)}>
            {kindChoices(provider).map((c) => (
              <option key={c.value} value={c.value}>
                {c.label}
              </option>
            ))}
          </select>
        </label>
        <label className="media-wide">
          <span>Model ID from your provider</span>
          <input
            value={model}
            placeholder={modelPlaceholder(provider)}
            list={catalogue.length ? ids.models : undefined}
            onChange={(e) => setModel(e.target.value)}
          />
        </label>
      </div>
      {catalogue.length ? (
        <datalist id={ids.models}>
          {catalogue.map((e) => (
            <option key={e.id} value={e.id} label={e.name} />
          ))}
        </datalist>
      ) : null}
      {listed?.catalogue.length ? (
        <div className="media-actions">
          <button type="button" disabled={busy || !profile} onClick={() => void browse()}>
            Browse available models
          </button>
        </div>
      ) : null}
      {pickers.length ? (
        <div className="media-fields">
          {pickers.map((p) => (
            <label key={p.key}>
              <span>{p.label}</span>
              <select value={formatValue(optionsText, p.key)} onChange={(e) => pickFormat(p.key, e.target.value)}>
                <option value="">Provider default</option>
                {p.values.map((v) => (
                  <option key={v} value={v}>
                    {v}
                  </option>
                ))}
              </select>
            </label>
          ))}
        </div>
      ) : null}
      <label className="media-stack" htmlFor={ids.prompt}>
        <span>Prompt / creative brief</span>
      </label>
      <textarea id={ids.prompt} rows={5} value={prompt} onChange={(e) => setPrompt(e.target.value)} />
      <details className="media-advanced">
        <summary>Advanced model options</summary>
        <label className="media-stack" htmlFor={ids.options}>
          <span>Model options (JSON)</span>
        </label>
        <textarea
          id={ids.options}
          rows={3}
          spellCheck={false}
          value={optionsText}
          onChange={(e) => setOptionsText(e.target.value)}
        />
      </details>
      <p className="media-hint">
        Use the chosen model's options for size, duration, references or audio settings. The provider validates
        model-specific requirements and charges your account for generation.
      </p>
      <div className="media-actions">
        <button
          type="button"
          disabled={!ready || !agentReady}
          aria-describedby={prepareWhy ? ids.prepareWhy : generateWhy ? ids.why : hasJob && !busy ? ids.hasJob : undefined}
          onClick={() => void prepare()}
        >
          Prepare with Main Agent
        </button>
        <button
          type="button"
          className="eco-primary"
          disabled={!ready}
          aria-describedby={generateWhy ? ids.why : hasJob && !busy ? ids.hasJob : undefined}
          onClick={() => void generate()}
        >
          {busy ? "Working…" : "Generate with my provider"}
        </button>
        <button
          type="button"
          disabled={busy}
          onClick={() => {
            setRequestId(randomId());
            setStatus(NEW_REQUEST_READY);
          }}
        >
          New request
        </button>
      </div>
      {generateWhy ? (
        <p className="media-note media-why" id={ids.why}>
          {generateWhy}
        </p>
      ) : null}
      {prepareWhy ? (
        <p className="media-note media-why" id={ids.prepareWhy}>
          {prepareWhy}
        </p>
      ) : null}
      {hasJob ? (
        <p className="media-note" id={ids.hasJob}>
          {HAS_JOB}
        </p>
      ) : null}
      {status ? (
        <p className="media-status" role="status">
          {status}
        </p>
      ) : null}
      {pending.map((r) => (
        <div key={r.id} className="media-agent-request">
          <span>
            Agent request · {r.kind} · {r.model}
          </span>
          <button type="button" disabled={busy} onClick={() => review(r)}>
            Review request
          </button>
        </div>
      ))}
      {jobs.map((job) => (
        <JobCard key={job.request.id} job={job} busy={busy} onRefresh={(id) => void refreshJob(id)} />
      ))}
    </section>
  );
}
