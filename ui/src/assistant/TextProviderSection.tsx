import { useEffect, useId, useState } from "react";
import { getByokStatus, setByokConfig } from "../shell/commands";
import { failureText } from "../shell/store";
import type { ByokTextStatus } from "./types";

export const SAVED = "BYOK settings saved.";
export const KEY_REMOVED = "API key removed.";
/** The core's refusal of a key with a line break inside, given here before the call. */
export const KEY_INVALID = "Enter a valid API key";
/**
 * The Assistant's own-key route needs a stored key, a base URL and a model. The
 * fields' placeholders are samples, not values: a save that would leave the URL
 * or the model empty is refused here, so that the card never says "saved" while
 * the route stays unusable.
 */
export const URL_MISSING = "Enter the provider's base URL (the address ending in /v1).";
export const MODEL_MISSING = "Enter the model name your provider should use, for example gpt-4o-mini.";

export function missingForSave(baseUrl: string, model: string): string | null {
  if (!baseUrl.trim()) return URL_MISSING;
  if (!model.trim()) return MODEL_MISSING;
  return null;
}

const LINE_BREAKS_AT_ENDS = /^[\r\n]+|[\r\n]+$/g;

/**
 * The text provider of the Assistant's own-key route and the V4 agent. The
 * block lives only while the Settings dialog is open, so every opening reads
 * the status afresh and a typed key never outlives the dialog.
 */
export function TextProviderSection({ hidden }: { hidden: boolean }) {
  const [status, setStatus] = useState<ByokTextStatus | null>(null);
  const [apiKey, setApiKey] = useState("");
  const [baseUrl, setBaseUrl] = useState("");
  const [model, setModel] = useState("");
  const [saving, setSaving] = useState(false);
  const [message, setMessage] = useState<string | null>(null);
  const ids = { key: useId(), url: useId(), model: useId() };

  useEffect(() => {
    let current = true;
    getByokStatus().then(
      (value) => {
        if (!current) return;
        const s = value as unknown as ByokTextStatus;
        setStatus(s);
        setBaseUrl(s.baseUrl ?? "");
        setModel(s.model ?? "");
      },
      (reason) => current && setMessage(failureText(reason)),
    );
    return () => {
      current = false;
    };
  }, []);

  const save = async (clearApiKey: boolean) => {
    // A removal ignores the key field, so only a save refuses what could never be sent.
    if (!clearApiKey && /[\r\n\0]/.test(apiKey.trim())) {
      setMessage(`Failed to save: ${KEY_INVALID}`);
      return;
    }
    const missing = clearApiKey ? null : missingForSave(baseUrl, model);
    if (missing) {
      setMessage(`Failed to save: ${missing}`);
      return;
    }
    setSaving(true);
    setMessage(null);
    try {
      const next = (await setByokConfig({ apiKey: apiKey.trim() || null, baseUrl, model, clearApiKey })) as unknown as ByokTextStatus;
      setStatus(next);
      if (!clearApiKey) setApiKey("");
      setMessage(clearApiKey ? KEY_REMOVED : SAVED);
    } catch (reason) {
      setMessage(`Failed to save: ${failureText(reason)}`);
    } finally {
      setSaving(false);
    }
  };

  const hasKey = status?.hasApiKey === true;
  return (
    <section className="settings-section" hidden={hidden}>
      <h3>Text model provider (BYOK)</h3>
      <p className="settings-hint">
        Choose an OpenAI-compatible text provider for the V4 BYOK agent. Keys are stored in your operating system's
        credential vault. Only provider URL and model are saved in the shared config. Restart the Main Agent after
        saving. Media providers are configured separately below.
      </p>
      <div className="settings-row settings-row--stack">
        <label htmlFor={ids.key}>API Key {hasKey ? "(currently set — leave blank to keep it)" : "(not set)"}</label>
        <input
          id={ids.key}
          type="password"
          autoComplete="off"
          value={apiKey}
          placeholder={hasKey ? "Leave blank to keep the stored key" : "sk-…"}
          onChange={(e) => setApiKey(e.target.value)}
          onPaste={(e) => {
            // A one-line field drops pasted line breaks, which would join two pasted lines into
            // one wrong key: breaks at the ends are trimmed, inner ones kept so the save refuses them.
            const text = e.clipboardData.getData("text");
            if (!/[\r\n]/.test(text)) return;
            e.preventDefault();
            const field = e.currentTarget;
            const start = field.selectionStart ?? field.value.length;
            const end = field.selectionEnd ?? start;
            setApiKey(field.value.slice(0, start) + text.replace(LINE_BREAKS_AT_ENDS, "") + field.value.slice(end));
          }}
        />
      </div>
      <div className="settings-row settings-row--stack">
        <label htmlFor={ids.url}>Base URL</label>
        <input
          id={ids.url}
          type="text"
          value={baseUrl}
          placeholder="https://api.provider.example/v1"
          onChange={(e) => setBaseUrl(e.target.value)}
        />
      </div>
      <div className="settings-row settings-row--stack">
        <label htmlFor={ids.model}>Model</label>
        <input id={ids.model} type="text" value={model} placeholder="gpt-4o-mini" onChange={(e) => setModel(e.target.value)} />
      </div>
      <div className="settings-actions">
        <button type="button" className="settings-btn settings-btn--primary" disabled={saving} onClick={() => void save(false)}>
          {saving ? "Saving…" : "Save BYOK settings"}
        </button>
        {hasKey ? (
          <button type="button" className="settings-btn" disabled={saving} onClick={() => void save(true)}>
            Remove stored key
          </button>
        ) : null}
      </div>
      {message ? (
        <p className="settings-hint" role="status">
          {message}
        </p>
      ) : null}
    </section>
  );
}
