import "./ecosystem.css";
import { EcoPage, EcoPageHeading, EcoStatus } from "../widgets/Eco";
import { ecosystemOpen, mediaRefresh } from "../shell/commands";
import { MediaOutput } from "../media/MediaOutput";
import type { ShellApi } from "../shell/ShellContext";
import type { JsonObject } from "../types/records";
import { shownName } from "../lib/text";

/** Where the Assistant page looks for the conversation to select when it opens. */
export const ASSISTANT_SELECTION_KEY = "drelvaunt-assistant-selection";

const text = (value: unknown) => (typeof value === "string" ? value : value == null ? "" : String(value));
// Everything this page shows comes from files, project folders and remote services, none of it
// written by the app: shown, its hidden characters are written out. Ids, paths and statuses used
// as data keep their own text.
const shown = (value: unknown) => shownName(text(value));

/** A time in milliseconds since the epoch as local date and time; nothing for 0 or no time. */
export function localTime(value: unknown): string {
  const ms = Number(value);
  if (!Number.isFinite(ms) || ms <= 0) return "";
  return new Date(ms).toLocaleString();
}

function MediaJob({ job, shell }: { job: JsonObject; shell: ShellApi }) {
  const request = (job.request ?? {}) as JsonObject;
  const id = text(request.id);
  const status = text(job.status);
  const files = Array.isArray(job.files) ? job.files : [];
  const message = text(job.message);
  return (
    <article className="eco-activity-item">
      <div className="eco-section-heading">
        <h3>{shown(request.model)}</h3>
        <EcoStatus value={status} />
      </div>
      <p>{shown(request.prompt)}</p>
      <small>
        {shown(request.kind)} · Provider-funded · {shown(job.workspace)}
      </small>
      {message ? <p role="status">{shownName(message)}</p> : null}
      <code>{shownName(text(job.providerId) || id)}</code>
      {files.map((file, index) => (
        <MediaOutput key={`${index}:${text(file)}`} id={id} index={index} path={text(file)} />
      ))}
      {status !== "completed" && status !== "failed" ? (
        <div className="eco-actions">
          <button
            type="button"
            disabled={shell.busy}
            onClick={() =>
              void shell.runBusy(async () => {
                await mediaRefresh(id);
                await shell.refreshActivity();
              })
            }
          >
            Check provider / recover download
          </button>
        </div>
      ) : null}
    </article>
  );
}

export function ActivityPage({ shell }: { shell: ShellApi }) {
  const activity = shell.activitySnapshot;
  const workspace = shell.activeWorkspace;
  const assistant = (activity?.assistant ?? null) as (JsonObject & { conversations?: JsonObject[] }) | null;
  const allConversations = Array.isArray(assistant?.conversations) ? assistant.conversations : [];
  const conversations =
    shell.activityFilter === "project"
      ? allConversations.filter((c) => workspace != null && c?.workspaceId === workspace.id)
      : allConversations;
  const history = Array.isArray(shell.socialStatus?.history) ? shell.socialStatus.history : [];
  const assistantError = text(assistant?.error);

  const openConversation = (id: string) => {
    sessionStorage.setItem(ASSISTANT_SELECTION_KEY, id);
    shell.navigate("assistant");
  };

  return (
    <EcoPage className="eco-activity-page">
      <EcoPageHeading
        eyebrow="REAL JOBS. TRACEABLE RESULTS."
        title="Activity & recovery"
        description="Follow local agent runs, provider jobs and publication receipts. Interrupted work remains visible."
      />
      <div className="eco-actions eco-activity-actions">
        <select
          aria-label="Activity project filter"
          value={shell.activityFilter}
          onChange={(e) => shell.setActivityFilter(e.target.value === "project" ? "project" : "all")}
        >
          <option value="all">All projects</option>
          <option value="project" disabled={!workspace}>
            Current project
          </option>
        </select>
        <button type="button" disabled={shell.busy} onClick={() => void shell.runBusy(() => shell.refreshActivity())}>
          Refresh activity
        </button>
      </div>

      <section className="eco-panel" aria-labelledby="activity-media">
        <h2 id="activity-media">Media generation</h2>
        {shell.filteredMedia.length === 0 ? (
          <p>No media jobs in this view. Start a generation on the Create page.</p>
        ) : (
          shell.filteredMedia.map((job, index) => (
            <MediaJob key={text(job.request?.id) || `job-${index}`} job={job} shell={shell} />
          ))
        )}
      </section>

      <section className="eco-panel" aria-labelledby="activity-assistant">
        <h2 id="activity-assistant">Assistant conversations</h2>
        {assistantError ? <p role="status">{shownName(assistantError)}</p> : null}
        {allConversations.length === 0 ? <p>Assistant responses and interruptions will appear here.</p> : null}
        {conversations.map((c) => (
          <article className="eco-activity-item" key={text(c.id)}>
            <div className="eco-section-heading">
              <h3>{shown(c.title)}</h3>
              <EcoStatus value={text(c.status)} />
            </div>
            <p>{shown(c.summary)}</p>
            <small>
              {localTime(c.updatedAt)} · {c.route === "ostrel" ? "Ostrel" : "Your text provider"}
            </small>
            <div className="eco-actions">
              <button type="button" onClick={() => openConversation(text(c.id))}>
                Open conversation
              </button>
            </div>
          </article>
        ))}
      </section>

      <section className="eco-panel" aria-labelledby="activity-runs">
        <h2 id="activity-runs">Agent runs</h2>
        {shell.filteredRuns.length === 0 ? (
          <p>Agent execution receipts will appear here when your next run starts.</p>
        ) : (
          shell.filteredRuns.map((run, index) => (
            <article className="eco-activity-item" key={text(run.id) || `run-${index}`}>
              <div className="eco-section-heading">
                <h3>{shown(run.title)}</h3>
                <EcoStatus value={text(run.status)} />
              </div>
              <small>
                {shown(run.workspace)} · {localTime(run.updatedAt)}
              </small>
              <p>{shown(run.summary)}</p>
            </article>
          ))
        )}
      </section>

      <section className="eco-panel" aria-labelledby="activity-social">
        <h2 id="activity-social">Social publications</h2>
        {history.length === 0 ? (
          <p>No publication receipts on this device yet.</p>
        ) : (
          history.map((receipt, index) => (
            <article className="eco-activity-item" key={text(receipt.id) || `receipt-${index}`}>
              <div className="eco-section-heading">
                <h3>{shown(receipt.platform) || "Social publication"}</h3>
                <EcoStatus value={text(receipt.status)} />
              </div>
              <p>{shown(receipt.caption) || shown(receipt.message) || "Open Ostrel to inspect the complete job."}</p>
              <div className="eco-actions">
                <button
                  type="button"
                  disabled={shell.busy}
                  onClick={() => void shell.runBusy(() => ecosystemOpen("content-board"))}
                >
                  Review in Content Board
                </button>
              </div>
              {text(receipt.url) ? <p className="eco-receipt-url">Receipt: {shown(receipt.url)}</p> : null}
            </article>
          ))
        )}
      </section>
    </EcoPage>
  );
}
