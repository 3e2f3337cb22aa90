// Shared set-up of the media tests: a store with a project and a fake native side.
import { createPageStore } from "../app/store";
import { render } from "@testing-library/react";
import type { ReactNode } from "react";
import { AppStoreProvider } from "../shell/store";
import { installBridge, type CommandHandler } from "../test/bridge";
import { authOk, workspace } from "../test/fixtures";
import type { WorkspaceDefinition } from "../types/records";
import type { MediaJob, MediaRequest, Profile } from "./types";
import { AppParts } from "../test/parts";

export const profileA: Profile = { id: "11111111-1111-4111-8111-111111111111", label: "Studio", provider: "openrouter", baseUrl: "https://openrouter.example/api/v1" };
export const profileFal: Profile = { id: "22222222-2222-4222-8222-222222222222", label: "Fal", provider: "fal", baseUrl: "https://queue.fal.example" };

export function mediaRequest(id: string, overrides: Partial<MediaRequest> = {}): MediaRequest {
  return { id, profileId: profileA.id, kind: "image", model: "m/1", prompt: "a fox", options: {}, ...overrides };
}

export function job(id: string, status: string, overrides: Partial<MediaJob> = {}): MediaJob {
  return {
    request: mediaRequest(id),
    workspace: "/home/u/alpha",
    status,
    providerId: null,
    pollUrl: null,
    resultUrl: null,
    files: [],
    message: null,
    result: null,
    ...overrides,
  };
}

export interface MediaSetup {
  workspaces?: WorkspaceDefinition[];
  active?: string | null;
  authenticated?: boolean;
  mainAgentPtyId?: string | null;
  handlers?: Record<string, CommandHandler>;
}

export function renderWithStore(ui: ReactNode, setup: MediaSetup = {}) {
  const bridge = installBridge({
    media_profiles: () => [profileA, profileFal],
    media_jobs: () => [],
    media_requests: () => [],
    ...setup.handlers,
  });
  const store = createPageStore();
  const workspaces = setup.workspaces ?? [workspace("w1", "alpha"), workspace("w2", "beta")];
  store.setState({
    workspaces,
    activeWorkspaceId: setup.active === undefined ? workspaces[0]?.id ?? null : setup.active,
    auth: { ...authOk, authenticated: setup.authenticated ?? true },
    mainAgentPtyId: setup.mainAgentPtyId === undefined ? "pty-main" : setup.mainAgentPtyId,
    loading: false,
    bootstrapped: true,
  });
  const view = render(<AppParts><AppStoreProvider store={store}>{ui}</AppStoreProvider></AppParts>);
  return { ...view, store, bridge };
}
