// What the panels know of each media provider, one entry each. The native side has the same
// providers under the same ids in its adapter table; everything the panels show or offer per
// provider is read from here.
import type { MediaKind } from "./types";

export interface MediaProvider {
  /** The adapter id a connection stores as its `provider`. */
  value: string;
  /** Its choice in the Settings list of providers. */
  label: string;
  /** The kinds it makes, in the order the media tools offer them. */
  kinds: readonly MediaKind[];
  /** The Model ID field's placeholder for its connections. */
  modelPlaceholder: string;
  /** Whether its connection asks for the HTTPS API base (the others have a fixed one). */
  typedBase: boolean;
  /** The kinds whose public model list "Browse available models" fetches. */
  catalogue: readonly MediaKind[];
  /** The kinds whose model list says which formats a model takes, offered as pickers. */
  formatPickers: readonly MediaKind[];
}

const EXACT_MODEL_ID = "Exact model ID";

/** In the order Settings lists them; the first is the form's initial choice. */
export const mediaProviders: readonly MediaProvider[] = [
  {
    value: "openrouter",
    label: "OpenRouter — images and video",
    kinds: ["image", "video"],
    modelPlaceholder: EXACT_MODEL_ID,
    typedBase: false,
    catalogue: ["image", "video"],
    formatPickers: ["video"],
  },
  {
    value: "openai-compatible",
    label: "OpenAI / compatible Images API",
    kinds: ["image"],
    modelPlaceholder: EXACT_MODEL_ID,
    typedBase: true,
    catalogue: [],
    formatPickers: [],
  },
  {
    value: "fal",
    label: "fal — image, video and audio models",
    kinds: ["image", "video", "audio"],
    modelPlaceholder: "fal-ai/flux/schnell",
    typedBase: false,
    catalogue: [],
    formatPickers: [],
  },
  {
    value: "replicate",
    label: "Replicate — image, video and audio models",
    kinds: ["image", "video", "audio"],
    modelPlaceholder: "owner/model",
    typedBase: false,
    catalogue: [],
    formatPickers: [],
  },
];

/** The provider of that adapter id; none for an id the panels do not know. */
export function mediaProvider(value: string | undefined): MediaProvider | undefined {
  return mediaProviders.find((p) => p.value === value);
}

// Before a connection is chosen (or for one whose adapter is unknown here) the tools offer the
// kinds most connections make; the native side refuses what the connection cannot.
const UNCHOSEN_KINDS: readonly MediaKind[] = ["image", "video"];

export function providerKinds(value: string | undefined): readonly MediaKind[] {
  return mediaProvider(value)?.kinds ?? UNCHOSEN_KINDS;
}

export function modelPlaceholder(value: string | undefined): string {
  return mediaProvider(value)?.modelPlaceholder ?? EXACT_MODEL_ID;
}
