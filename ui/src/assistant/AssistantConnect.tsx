import { byokMissing, missingSentence } from "./byok";
import type { AssistantPageModel } from "./useAssistantPage";

/** Sign-in to Ostrel, for a conversation that runs there while it is not connected. */
export function OstrelConnect({ page }: { page: AssistantPageModel }) {
  const { ids, signIn, email, setEmail, password, setPassword, busy } = page;
  return (
    <section className="eco-panel assistant-connect" aria-labelledby={`${ids.email}-title`}>
      <h2 id={`${ids.email}-title`}>Connect Ostrel</h2>
      <p>
        Use your Ostrel account. Its subscription, model access and existing automation permissions apply. Your
        session is stored in this computer’s credential vault.
      </p>
      <form
        onSubmit={(e) => {
          e.preventDefault();
          void signIn();
        }}
      >
        <label htmlFor={ids.email}>Email</label>
        <input
          id={ids.email}
          type="email"
          autoComplete="username"
          required
          value={email}
          onChange={(e) => setEmail(e.target.value)}
        />
        <label htmlFor={ids.password}>Password</label>
        <input
          id={ids.password}
          type="password"
          autoComplete="current-password"
          required
          value={password}
          onChange={(e) => setPassword(e.target.value)}
        />
        <button type="submit" className="eco-primary" disabled={busy}>
          {busy ? "Connecting…" : "Connect Ostrel"}
        </button>
      </form>
    </section>
  );
}

/** What the own-key route still needs, for a conversation that runs with the user's provider. */
export function ByokConnect({ page }: { page: AssistantPageModel }) {
  const { byokText, setSettingsOpen } = page;
  return (
    <section className="eco-panel assistant-connect">
      <h2>Connect your text provider</h2>
      <p>
        Choose your text model and key in Settings. Your provider bills this conversation. Media uses the separate
        media-provider connections.
      </p>
      {byokText && byokMissing(byokText).length > 0 ? (
        <p className="assistant-missing">{missingSentence(byokMissing(byokText))}</p>
      ) : null}
      <button type="button" onClick={() => setSettingsOpen(true, "providers")}>
        Set up provider key
      </button>
    </section>
  );
}
