import { statusLabel } from "../widgets/Eco";
import { MediaOutput } from "./MediaOutput";
import type { MediaJob } from "./types";

export function JobCard({ job, busy, onRefresh }: { job: MediaJob; busy: boolean; onRefresh: (id: string) => void }) {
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
