// The media records as the native side sends them. Only the members the
// panels read are typed; `options` and `result` stay opaque.

export type MediaKind = "image" | "video" | "audio";

export interface MediaRequest {
  id: string;
  profileId: string;
  kind: string;
  model: string;
  prompt: string;
  options: unknown;
}

export interface MediaJob {
  request: MediaRequest;
  workspace: string;
  status: string;
  providerId: string | null;
  pollUrl: string | null;
  resultUrl: string | null;
  files: string[];
  message: string | null;
  result: unknown;
}

export interface Profile {
  id: string;
  label: string;
  provider: string;
  baseUrl: string;
}

export interface MediaOutputInfo {
  path: string;
  kind: MediaKind;
  bytes: number;
  publishable: boolean;
}

export interface ModelCatalogEntry {
  id: string;
  name: string;
  parameters: unknown;
  durations: unknown;
  resolutions: unknown;
  aspectRatios: unknown;
  pricing: unknown;
}
