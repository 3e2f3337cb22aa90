import { useSyncExternalStore } from "react";
import { healthServices, healthSession, stateLabels, type HealthResult } from "./health";
import "./services.css";

const hints: Partial<Record<HealthResult["state"], string>> = {
  protected: "This server requires access. Verify the relevant account connection; this check cannot confirm your permissions.",
  unhealthy: "Check your network and retry. If it continues, export a support file below.",
};

function statusLine(running: boolean, checkedAt: string | null) {
  if (running) return "Checking services…";
  if (checkedAt) return `Last checked: ${new Date(checkedAt).toLocaleString()}`;
  return "No checks run in this session.";
}

/** Reachability of the maker's services: one unauthenticated request each. */
export function ServiceHealthView() {
  const { running, results, checkedAt } = useSyncExternalStore(healthSession.subscribe, healthSession.get);
  const services = healthServices();
  return (
    <div className="service-health">
      <p className="settings-hint">
        These checks test server reachability. They do not verify your sign-in, subscription, provider keys or a completed task.
      </p>
      <div className="settings-actions">
        <button type="button" className="settings-btn" disabled={running} onClick={() => void healthSession.run(services)}>
          {running ? "Checking connections…" : "Check service connections"}
        </button>
      </div>
      <p className="settings-status" role="status" aria-live="polite" aria-atomic="true">
        {statusLine(running, checkedAt)}
      </p>
      <ul className="service-health__list">
        {services.map((service) => {
          const result = results?.find((r) => r.id === service.id);
          const hint = result ? hints[result.state] : undefined;
          return (
            <li key={service.id} className={`service-health__row is-${result?.state ?? "unchecked"}`} data-service={service.id}>
              <div className="service-health__head">
                <strong>{service.name}</strong>
                <span className="service-health__state">{result ? stateLabels[result.state] : "Not checked yet"}</span>
              </div>
              {result ? <p className="service-health__detail">{result.detail}</p> : null}
              {hint ? <p className="service-health__hint">{hint}</p> : null}
              <details>
                <summary>Technical details for {service.name}</summary>
                <code className="service-health__url">{service.url}</code>
                <div>{`${service.apiVersion} · ${service.authScope}`}</div>
                {result ? (
                  <div>{`${result.status === undefined ? "Network error" : `HTTP ${result.status}`} · ${result.latencyMs} ms`}</div>
                ) : null}
              </details>
            </li>
          );
        })}
      </ul>
    </div>
  );
}

/** The Settings dialog's "Service connectivity" block. */
export function ServiceHealth({ hidden }: { hidden: boolean }) {
  return (
    <section className="settings-section" hidden={hidden} aria-labelledby="service-health-title">
      <h3 id="service-health-title">Service connectivity</h3>
      <ServiceHealthView />
    </section>
  );
}
