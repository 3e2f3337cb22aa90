// Provider endpoints the front end shows, fixed when the front end is built.
declare const __QD_OPENAI_API_BASE__: string | undefined;

/** Default and placeholder of an OpenAI-compatible connection's API base. */
export const OPENAI_API_BASE: string =
  typeof __QD_OPENAI_API_BASE__ === "string" && __QD_OPENAI_API_BASE__ !== ""
    ? __QD_OPENAI_API_BASE__
    : "https://api.openai.example/v1";
