import { randomId } from "../lib/uuid";
import { formatValue } from "./requests";
import { modelPlaceholder, providerKinds } from "./providers";
import type { MediaKind } from "./types";
import { HAS_JOB, NEW_REQUEST_READY } from "./mediaGates";
import { JobCard } from "./JobCard";
import { useMediaTools } from "./useMediaTools";
import "./media.css";

export {
  CHECK_JOB,
  GENERATE_NEEDS_CHOICE,
  GENERATE_NEEDS_CONNECTION,
  GENERATE_NEEDS_MODEL,
  GENERATE_NEEDS_PROJECT,
  GENERATE_NEEDS_PROMPT,
  HAS_JOB,
  NEW_REQUEST_READY,
  PREPARE_NEEDS_AGENT,
  PREPARE_NEEDS_SIGN_IN,
  PREPARE_WAITS_FOR_V4,
  REVIEW_LOADED,
  SENT_TO_AGENT,
  SUBMITTED,
} from "./mediaGates";

const KIND_LABELS: Record<MediaKind, string> = { image: "Image", video: "Video", audio: "Audio / music" };

function kindChoices(provider: string | undefined) {
  return providerKinds(provider).map((value) => ({ value, label: KIND_LABELS[value] }));
}

/** Connections, the request form, agent-prepared requests and the project's jobs. */
export function MediaTools({ initialPrompt }: { initialPrompt?: string }) {
  const {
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
    generateWhy,
    prepareWhy,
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
  } = useMediaTools(initialPrompt);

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
