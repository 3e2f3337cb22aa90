import "./ecosystem.css";
import { confirmAction } from "../shell/api";
import { ecosystemDisconnect, ecosystemOpen, ecosystemQuit, ecosystemSignIn } from "../shell/commands";
import { useAppStore } from "../shell/store";
import type { ShellApi } from "../shell/ShellContext";
import type { EcosystemWallet, JsonObject } from "../types/records";
import { signedOutAccount } from "./loaders";

export const QUIT_QUESTION =
  "Quit Drelvaunt? Local agent processes and campaign execution will stop. Provider jobs may continue remotely.";

const text = (value: unknown) => (typeof value === "string" ? value : value == null ? "" : String(value));

/** The wallet's balance object, or null when the wallet has none. */
function balanceOf(wallet: EcosystemWallet | null): JsonObject | null {
  const balance = wallet?.balance;
  return balance && typeof balance === "object" && !Array.isArray(balance) ? (balance as JsonObject) : null;
}

// The page's languages rather than the engine's default, which can differ from them; a tag the
// engine cannot read (the web view reports "c" under the C locale) would make formatting throw.
function pageLanguages(): string[] | undefined {
  const tags = typeof navigator !== "undefined" ? [...(navigator.languages ?? [])] : [];
  const valid = tags.filter((tag) => {
    try {
      return Intl.NumberFormat.supportedLocalesOf(tag).length > 0;
    } catch {
      return false;
    }
  });
  return valid.length > 0 ? valid : undefined;
}

/** The balance with the locale's digit grouping; "—" without one. */
export function balanceText(balance: JsonObject | null): string {
  if (!balance) return "—";
  const value = Number(balance.balance);
  return Number.isFinite(value) ? value.toLocaleString(pageLanguages()) : "—";
}

export function amountText(amount: unknown): string {
  const value = Number(amount);
  return `${value > 0 ? "+" : ""}${text(amount)} credits`;
}

function transactionsOf(wallet: EcosystemWallet): JsonObject[] {
  const history = wallet.history as JsonObject | undefined;
  const list = history && typeof history === "object" ? history.transactions : undefined;
  return Array.isArray(list) ? (list as JsonObject[]) : [];
}

function codingAgentsFact(shell: ShellApi): string {
  const readiness = shell.readinessSnapshot;
  if (!readiness) return "Checking runtime…";
  if (readiness.cliVersion) return `Runtime installed: ${readiness.cliVersion}. Agent account access is checked separately.`;
  return "Install the coding runtime in Updates.";
}

function mediaFact(count: number): string {
  if (count < 1) return "Add a provider key to generate media with your own account.";
  return `${count} saved connection${count === 1 ? "" : "s"}. Model access depends on your provider account.`;
}

function publishingFact(shell: ShellApi): string {
  const social = shell.socialStatus;
  if (!social) return "Checking availability…";
  if (social.supported === false) return "Use Ostrel with Brisane on this device.";
  if (social.enabled === true && social.running === true) return "Worker enabled. Review connected channels in Campaigns.";
  return "Worker paused. Manage local publishing in Campaigns when you are ready.";
}

export function AccountPanels({ shell }: { shell: ShellApi }) {
  const auth = useAppStore((s) => s.auth);
  const setSettingsOpen = useAppStore((s) => s.setSettingsOpen);
  const account = shell.accountSnapshot;
  const velm = account.authenticated === true;
  const wallet = shell.walletSnapshot;
  const balance = balanceOf(wallet);
  const agentLine = auth.authenticated
    ? `${text(auth.email)} (${text(auth.plan) || "Connected"})`
    : "Not connected";
  const showTransactions = wallet != null && wallet.historyAvailable !== false;
  const transactions = wallet ? transactionsOf(wallet) : [];

  const disconnect = () =>
    shell.runBusy(async () => {
      await ecosystemDisconnect();
      shell.dropWalletRequests();
      shell.setSnapshots({ accountSnapshot: signedOutAccount(), walletSnapshot: null });
    });

  const quit = async () => {
    if (await confirmAction(QUIT_QUESTION)) await ecosystemQuit();
  };

  return (
    <>
      <div className="eco-grid two eco-account-panels">
        <section className="eco-panel" aria-labelledby="account-heading">
          <h2 id="account-heading">Quelmaris account</h2>
          <p>
            <strong>{shell.accountLabel || "Not signed in"}</strong>
          </p>
          <p>Your Velm account connects the ecosystem. Each service checks its own subscription and permissions.</p>
          <p className="eco-small">
            Velm plan: {text(account.plan) || "Not connected"} · Tarsk agent: {agentLine}
          </p>
          <div className="eco-actions">
            <button
              type="button"
              className="eco-primary"
              disabled={shell.busy}
              onClick={() => void shell.runBusy(() => ecosystemSignIn())}
            >
              {velm ? "Reconnect Velm account" : "Sign in to Quelmaris"}
            </button>
            <button type="button" disabled={shell.busy} onClick={() => void shell.runBusy(() => shell.refreshEcosystemAccount())}>
              Verify session
            </button>
            {velm ? (
              <button type="button" disabled={shell.busy} onClick={() => void disconnect()}>
                Disconnect Velm account
              </button>
            ) : null}
            <button type="button" onClick={() => setSettingsOpen(true, "account")}>
              Configure Tarsk agent access
            </button>
          </div>
        </section>
        <section className="eco-panel" aria-labelledby="credits-heading">
          <h2 id="credits-heading">Quelmaris Credits</h2>
          <p className="eco-balance">{balanceText(balance)}</p>
          <p className="eco-small">
            {balance
              ? `${text(balance.purchasedBalance)} purchased · ${text(balance.subscriptionBalance)} subscription credits`
              : "Sign in and refresh to read your monetary wallet."}
          </p>
          {shell.walletError ? <p role="alert">{shell.walletError}</p> : null}
          <div className="eco-actions">
            <button type="button" disabled={shell.busy} onClick={() => void shell.runBusy(() => shell.refreshWallet())}>
              Refresh wallet
            </button>
            <button type="button" disabled={shell.busy} onClick={() => void shell.runBusy(() => ecosystemOpen("credits"))}>
              Manage credits
            </button>
          </div>
        </section>
      </div>

      <section className="eco-panel" aria-labelledby="funding-heading">
        <h2 id="funding-heading">Choose how your work is funded</h2>
        <div className="eco-grid three eco-funding">
          <div>
            <h3>Quelmaris cloud</h3>
            <p>Your service entitlement and Quelmaris Credits apply. Review the service's quote before starting paid work.</p>
          </div>
          <div>
            <h3>Your provider account</h3>
            <p>Media BYOK uses the selected provider's pricing and balance. Its charges are separate from Quelmaris Credits.</p>
          </div>
          <div>
            <h3>Local execution</h3>
            <p>Uses your computer and installed tools. Local agents may still call a cloud model depending on your selected provider.</p>
          </div>
        </div>
      </section>

      <section className="eco-panel" aria-labelledby="connections-heading">
        <div className="eco-section-heading">
          <h2 id="connections-heading">Connections for your work</h2>
          <button type="button" disabled={shell.busy} onClick={() => void shell.runBusy(() => shell.refreshConnections())}>
            Refresh connections
          </button>
        </div>
        <dl className="eco-facts">
          <div>
            <dt>Coding agents</dt>
            <dd>{codingAgentsFact(shell)}</dd>
          </div>
          <div>
            <dt>Media providers</dt>
            <dd>{mediaFact(shell.mediaProfiles.length)}</dd>
          </div>
          <div>
            <dt>Local publishing</dt>
            <dd>{publishingFact(shell)}</dd>
          </div>
        </dl>
        <div className="eco-actions">
          <button type="button" onClick={() => setSettingsOpen(true, "providers")}>
            Connect a media provider
          </button>
          <button type="button" onClick={() => shell.navigate("campaigns")}>
            Manage publishing
          </button>
          <button type="button" onClick={() => setSettingsOpen(true, "advanced")}>
            Advanced settings &amp; diagnostics
          </button>
        </div>
      </section>

      {showTransactions ? (
        <section className="eco-panel" aria-labelledby="transactions-heading">
          <h2 id="transactions-heading">Recent monetary transactions</h2>
          {transactions.length === 0 ? (
            <p>No monetary transactions returned for this account.</p>
          ) : (
            <ul className="eco-transactions">
              {transactions.map((t, index) => (
                <li key={text(t.id) || `t-${index}`}>
                  <div>
                    <strong>{text(t.description)}</strong>
                    <small>{text(t.created_at)}</small>
                  </div>
                  <span>{amountText(t.amount)}</span>
                </li>
              ))}
            </ul>
          )}
        </section>
      ) : null}

      <div className="eco-actions eco-quit">
        <button type="button" onClick={() => void quit()}>
          Quit Drelvaunt
        </button>
      </div>
    </>
  );
}
