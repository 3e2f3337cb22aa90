import { useEffect, useId, useState } from "react";
import { mediaConnect, mediaDisconnect, mediaProfiles } from "../shell/commands";
import { failureText } from "../shell/store";
import { busyAction } from "../shell/busyAction";
import { OPENAI_API_BASE } from "./buildSettings";
import { mediaProvider, mediaProviders } from "./providers";
import { keyPasteHandler } from "../widgets/keyPaste";
import type { Profile } from "./types";
import "./media.css";

export const CONNECTION_SAVED = "Connection saved. Choose its model in Creative → Your media providers.";
export const CONNECTION_REMOVED = "Connection and stored key removed. Existing provider jobs are not cancelled.";
export const ADD_NEEDS_NAME_AND_KEY = "Add media connection needs a connection name and the provider API key.";
export const ADD_NEEDS_NAME = "Add media connection needs a connection name.";
export const ADD_NEEDS_KEY = "Add media connection needs the provider API key.";

export const providerChoices = mediaProviders.map(({ value, label }) => ({ value, label }));

/** The Settings block where media provider connections are added and removed. */
export function ProviderConnections({ hidden }: { hidden: boolean }) {
  const [profiles, setProfiles] = useState<Profile[]>([]);
  const [name, setName] = useState("");
  const [provider, setProvider] = useState(mediaProviders[0].value);
  const [baseUrl, setBaseUrl] = useState(OPENAI_API_BASE);
  const [apiKey, setApiKey] = useState("");
  const [busy, setBusy] = useState(false);
  const [status, setStatus] = useState("");
  const headingId = useId();
  const whyId = useId();

  const reload = async () => setProfiles((await mediaProfiles()) as unknown as Profile[]);

  useEffect(() => {
    reload().catch((reason) => setStatus(failureText(reason)));
  }, []);

  const run = (action: () => Promise<void>) => busyAction(action, setBusy, setStatus);

  const add = () =>
    run(async () => {
      await mediaConnect(name, provider, baseUrl, apiKey);
      setName("");
      setApiKey("");
      await reload();
      setStatus(CONNECTION_SAVED);
    });

  const remove = (id: string) =>
    run(async () => {
      await mediaDisconnect(id);
      await reload();
      setStatus(CONNECTION_REMOVED);
    });

  // A greyed Add says why beside it, as the other greyed actions do.
  const missingName = name.trim() === "";
  const missingKey = apiKey.trim() === "";
  const addWhy = busy
    ? null
    : missingName && missingKey
      ? ADD_NEEDS_NAME_AND_KEY
      : missingName
        ? ADD_NEEDS_NAME
        : missingKey
          ? ADD_NEEDS_KEY
          : null;

  return (
    <section className="settings-section provider-connections" hidden={hidden} aria-label="Media provider connections">
      <h3 id={headingId}>Media providers — your accounts and keys</h3>
      <p className="settings-hint">
        Connect the providers you use. Keys stay in your operating system's credential vault. Generations use your
        provider account and its pricing. Provider and model availability depend on that account.
      </p>
      {profiles.length ? (
        <ul className="provider-list">
          {profiles.map((p) => (
            <li key={p.id}>
              <div>
                <strong>
                  {p.label} · {p.provider}
                </strong>
                <small className="provider-url">{p.baseUrl}</small>
              </div>
              <button type="button" className="settings-btn" disabled={busy} onClick={() => void remove(p.id)}>
                Remove connection
              </button>
            </li>
          ))}
        </ul>
      ) : null}
      <label className="settings-row settings-row--stack">
        <span>Connection name</span>
        <input value={name} maxLength={100} placeholder="My studio account" onChange={(e) => setName(e.target.value)} />
      </label>
      <label className="settings-row settings-row--stack">
        <span>Provider</span>
        <select value={provider} onChange={(e) => setProvider(e.target.value)}>
          {providerChoices.map((c) => (
            <option key={c.value} value={c.value}>
              {c.label}
            </option>
          ))}
        </select>
      </label>
      {mediaProvider(provider)?.typedBase ? (
        <label className="settings-row settings-row--stack">
          <span>HTTPS API base URL</span>
          <input value={baseUrl} placeholder={OPENAI_API_BASE} onChange={(e) => setBaseUrl(e.target.value)} />
        </label>
      ) : null}
      <label className="settings-row settings-row--stack">
        <span>Provider API key</span>
        <input
          type="password"
          autoComplete="off"
          value={apiKey}
          onChange={(e) => setApiKey(e.target.value)}
          // The text goes in as pasted, breaks and all, so that the native check refuses it.
          onPaste={keyPasteHandler(setApiKey)}
        />
      </label>
      <div className="settings-actions">
        <button
          type="button"
          className="settings-btn"
          disabled={busy || missingName || missingKey}
          aria-describedby={addWhy ? whyId : undefined}
          onClick={() => void add()}
        >
          {busy ? "Saving…" : "Add media connection"}
        </button>
      </div>
      {addWhy ? (
        <p className="settings-hint" id={whyId}>
          {addWhy}
        </p>
      ) : null}
      {status ? (
        <p className="settings-hint" role="status">
          {status}
        </p>
      ) : null}
    </section>
  );
}
