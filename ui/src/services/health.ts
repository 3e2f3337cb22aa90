import { quelmarisHttpProxy } from "../shell/commands";
import { failureText } from "../shell/store";
import { serviceOrigins } from "../lib/origins";

export interface HealthService {
  id: string;
  name: string;
  url: string;
  authScope: string;
  apiVersion: string;
}

export type HealthState = "healthy" | "protected" | "unhealthy";

export interface HealthResult extends HealthService {
  state: HealthState;
  status?: number;
  latencyMs: number;
  detail: string;
}

export function healthServices(origins = serviceOrigins): HealthService[] {
  return [
    { id: "tarsk", name: "Tarsk account", url: `${origins.tarsk}/api/user/subscription`, authScope: "tarsk:account", apiVersion: "v1" },
    { id: "ostrel", name: "Ostrel Assistant", url: `${origins.ostrel}/health`, authScope: "public health", apiVersion: "v1" },
    { id: "skyrel", name: "Sky-Rel", url: `${origins.skyrel}/health`, authScope: "public health", apiVersion: "0.4" },
    {
      id: "templates",
      name: "Template Service",
      url: `${origins.tarsk}/api/template-service/stats`,
      authScope: "tarsk:templates",
      apiVersion: "v1",
    },
    { id: "fenmoor", name: "Fenmoor repositories", url: `${origins.fenmoor}/api/repo/my-repos`, authScope: "fenmoor:repo", apiVersion: "v1" },
    {
      id: "updates",
      name: "Drelvaunt updates",
      url: `https://${origins.releaseHost}/downloads/drelvaunt-manifest.json`,
      authScope: "public release",
      apiVersion: "manifest-v1",
    },
  ];
}

export const stateLabels: Record<HealthState, string> = {
  healthy: "Server reachable",
  protected: "Access not verified",
  unhealthy: "Connection issue",
};

export function classifyStatus(status: number): { state: HealthState; detail: string } {
  if (status >= 200 && status <= 299) return { state: "healthy", detail: "Server responded. Feature execution has not been tested." };
  if (status === 401 || status === 403) {
    return { state: "protected", detail: "Server responded but denied this check. Account access is not verified." };
  }
  return { state: "unhealthy", detail: `Unexpected HTTP ${status}` };
}

/** One unauthenticated GET; a transport failure is a result too, never a rejection. */
export async function checkService(service: HealthService): Promise<HealthResult> {
  const started = performance.now();
  try {
    const reply = await quelmarisHttpProxy("GET", service.url, null, null);
    const latencyMs = Math.round(performance.now() - started);
    return { ...service, ...classifyStatus(reply.status), status: reply.status, latencyMs };
  } catch (reason) {
    return { ...service, state: "unhealthy", latencyMs: Math.round(performance.now() - started), detail: failureText(reason) };
  }
}

export interface HealthSnapshot {
  running: boolean;
  results: HealthResult[] | null;
  /** ISO 8601 time of the last completed check. */
  checkedAt: string | null;
}

// The last check lives with the page, not with the view, so that closing and
// reopening the tab or the Settings dialog shows it again; a reload clears it.
let snapshot: HealthSnapshot = { running: false, results: null, checkedAt: null };
const listeners = new Set<() => void>();
let running: Promise<void> | null = null;

function publish(next: HealthSnapshot) {
  snapshot = next;
  for (const l of listeners) l();
}

export const healthSession = {
  get: (): HealthSnapshot => snapshot,
  subscribe(listener: () => void) {
    listeners.add(listener);
    return () => void listeners.delete(listener);
  },
  /** Starts every check at once; a second call while one runs joins it. */
  run(services = healthServices()): Promise<void> {
    if (running) return running;
    publish({ ...snapshot, running: true });
    running = Promise.all(services.map(checkService)).then((results) => {
      running = null;
      publish({ running: false, results, checkedAt: new Date().toISOString() });
    });
    return running;
  },
  /** Back to a page that has run no check. */
  reset() {
    running = null;
    publish({ running: false, results: null, checkedAt: null });
  },
};
