// The main window's view of the campaign worker: the workflow in three steps,
// the worker's state as the status summary reports it, and the way into the
// social console where the real work happens.
import { useState } from "react";
import { EcoCard, EcoPage, EcoPageHeading, EcoStatus } from "../widgets/Eco";
import { ecosystemOpen, openSocialConsole } from "../shell/commands";
import type { ShellApi } from "../shell/ShellContext";
import type { SocialStatus } from "../types/records";
import { shownName } from "../lib/text";
import "./campaigns.css";

interface SocialAccount {
  platform?: unknown;
  account_id?: unknown;
  identity?: unknown;
  display_name?: unknown;
}

const text = (v: unknown) => (typeof v === "string" ? v : "");

export function workerChip(status: SocialStatus | null): "enabled" | "paused" | "windows_required" {
  if (status?.supported !== true) return "windows_required";
  return status.enabled === true ? "enabled" : "paused";
}

export function accountTags(status: SocialStatus | null): { key: string; label: string }[] {
  const accounts = Array.isArray(status?.accounts) ? (status.accounts as SocialAccount[]) : [];
  return accounts
    .filter((a) => typeof a === "object" && a !== null)
    .map((a, i) => ({
      key: text(a.account_id) || String(i),
      // Names the accounts' own pages gave, none of them written by the app.
      label: shownName(text(a.platform) + " · " + (text(a.display_name) || text(a.identity))),
    }));
}

function workerLine(status: SocialStatus | null): string | null {
  const worker = status?.worker as { message?: unknown; at?: unknown } | null | undefined;
  if (!worker || typeof worker !== "object") return null;
  const at = typeof worker.at === "number" && Number.isFinite(worker.at) ? new Date(worker.at).toLocaleString() : "";
  return shownName(text(worker.message)) + " · " + at;
}

const cards = [
  {
    icon: "01",
    title: "Plan your week",
    text: "Set the brand, audience and channels. Build a varied plan with captions and media for each platform.",
    label: "Open campaign planning",
    run: () => ecosystemOpen("campaign"),
  },
  {
    icon: "02",
    title: "Review content & schedule",
    text: "Review the real assets and platform captions. Approve dates and the intended publishing accounts.",
    label: "Open Content Board",
    run: () => ecosystemOpen("content-board"),
  },
  {
    icon: "03",
    title: "Run on this computer",
    text: "Connect your social accounts and enable approved jobs. Your run/pause choice survives an app restart.",
    label: "Manage local publishing",
    run: () => openSocialConsole(),
  },
];

export function CampaignsPage({ navigate, runBusy, socialStatus }: Pick<ShellApi, "navigate" | "runBusy" | "socialStatus">) {
  const supported = socialStatus?.supported === true;
  const tags = accountTags(socialStatus);
  const line = workerLine(socialStatus);
  return (
    <EcoPage className="campaigns-page">
      <EcoPageHeading
        eyebrow="PLAN ONCE. FOLLOW EVERY POST."
        title="Your campaigns"
        description="Ostrel owns your calendar and approved content. Drelvaunt brings execution to your computer."
      />
      <div className="eco-grid three campaigns-cards">
        {cards.map((c) => (
          <EcoCard key={c.icon} icon={c.icon} title={c.title} text={c.text} label={c.label} onClick={() => void runBusy(c.run)} />
        ))}
      </div>
      <section className="eco-panel campaigns-worker" aria-label="Local publishing worker">
        <div className="campaigns-worker-head">
          <h2>Local publishing worker</h2>
          <EcoStatus value={workerChip(socialStatus)} />
        </div>
        <p>
          {supported
            ? "Closing the worker console keeps publishing available. When the worker is enabled, closing the main window minimizes Drelvaunt to the system tray. Keep this computer online. Quitting Drelvaunt or putting the computer to sleep stops local execution."
            : "Native publishing is available in the Windows application. Use Ostrel with Brisane on this system."}
        </p>
        {line !== null ? <p className="eco-muted campaigns-worker-line">{line}</p> : null}
        {tags.length > 0 ? (
          <ul className="eco-chips campaigns-tags" aria-label="Connected accounts">
            {tags.map((t) => (
              <li key={t.key} className="campaigns-tag">
                {t.label}
              </li>
            ))}
          </ul>
        ) : (
          <p className="eco-muted">No social accounts connected to this application yet.</p>
        )}
        <div className="campaigns-actions">
          <button type="button" className="eco-primary" onClick={() => void runBusy(() => openSocialConsole())}>
            Connect accounts &amp; manage worker
          </button>
          <button type="button" onClick={() => navigate("activity")}>
            View publication receipts
          </button>
        </div>
      </section>
      <section className="eco-panel">
        <h2>A dedicated channel, a consistent identity</h2>
        <p>
          For a YouTube channel, define its niche, style and audience in your campaign brief. Use Creative for the production plan and assets,
          then review title, audience settings and publication in Ostrel. Verify the connected channel before enabling its schedule.
        </p>
      </section>
    </EcoPage>
  );
}

/** The tools panel's Social tab: what the worker is for, and the door to its console. */
export function SocialToolTab() {
  const [failure, setFailure] = useState<string | null>(null);
  const open = async () => {
    setFailure(null);
    try {
      await openSocialConsole();
    } catch (reason) {
      setFailure(reason instanceof Error ? reason.message : String(reason));
    }
  };
  return (
    <div className="social-tool-tab">
      <h3>Content automation</h3>
      <p>Build your content calendar, create platform captions and branded media, then run the approved schedule through your connected accounts.</p>
      <button type="button" onClick={() => void open()}>
        Open social automation
      </button>
      {failure !== null ? <p role="alert">{failure}</p> : null}
      <p>
        Sign in to Ostrel and connect the intended profile or channel in the local console. Ostrel applies your subscription and approval settings.
        Keep Drelvaunt and your computer online while scheduled jobs run.
      </p>
    </div>
  );
}
