// What the tools panel's "skyrel" and "templates" tabs do when a button is
// pressed, without the views: each action answers the Markdown the shared
// result view shows, or fails with the line the tab shows in red.
import { type Invoke, pageInvoke } from "./bridge";
import { skyrelServiceUrl, templateServiceUrl } from "./serviceUrls";
import { browserCompatibilityRequest, renderServiceResult, scanWebSources, skyrelExecute, skyrelPreflight, skyrelProcess } from "./skyrel";
import { matchTemplate } from "./templateService";

export const LOGIN_REQUIRED = "Login required. Run quelmaris login in the Main Agent terminal.";
export const NO_TOKEN = "No auth token in CLI config.";
export const NO_WORKSPACE = "Open a workspace before running browser compatibility.";
export const NO_WEB_SOURCES = "No supported web source files found in the workspace.";

export interface ServiceTabEnv {
  auth: { authenticated: boolean; hasToken: boolean };
  getAuthToken: () => Promise<string | null>;
  settings: { skyrelUrl?: string | null; templateUrl?: string | null };
  /** The active workspace's project folder, when there is one. */
  workspaceRoot: string | null;
  invoke?: Invoke;
}

async function signedInToken(env: ServiceTabEnv): Promise<string> {
  if (!env.auth.authenticated || !env.auth.hasToken) throw LOGIN_REQUIRED;
  const token = await env.getAuthToken();
  if (!token) throw NO_TOKEN;
  return token;
}

/** "Preflight" routes the request, "Run Sky-Rel" runs it. */
export async function runSkyrelTab(env: ServiceTabEnv, mode: "preflight" | "process", request: string): Promise<string> {
  const token = await signedInToken(env);
  const call = mode === "preflight" ? skyrelPreflight : skyrelProcess;
  const reply = await call(env.invoke ?? pageInvoke, skyrelServiceUrl(env.settings.skyrelUrl), token, request, env.workspaceRoot);
  return renderServiceResult(reply);
}

/** "Check Chromium / Firefox / WebKit": the project's web sources to the compatibility module. */
export async function checkBrowserCompatibility(env: ServiceTabEnv): Promise<string> {
  if (!env.workspaceRoot) throw NO_WORKSPACE;
  const token = await signedInToken(env);
  const invoke = env.invoke ?? pageInvoke;
  const files = await scanWebSources(invoke, env.workspaceRoot);
  if (files.length === 0) throw NO_WEB_SOURCES;
  const request = browserCompatibilityRequest(files);
  const reply = await skyrelExecute(invoke, skyrelServiceUrl(env.settings.skyrelUrl), token, request.module, request.payload, request.context);
  return renderServiceResult(reply);
}

/** "Match template": signed in or not; the token goes along only when the account has one. */
export async function matchTemplateTab(env: ServiceTabEnv, request: string): Promise<string> {
  const token = env.auth.hasToken ? await env.getAuthToken() : null;
  const reply = await matchTemplate(env.invoke ?? pageInvoke, templateServiceUrl(env.settings.templateUrl), token, request);
  return renderServiceResult(reply);
}
