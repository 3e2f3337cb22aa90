import { EcoCard, EcoPage, EcoStatus } from "../widgets/Eco";
import { QuelmarisLogo } from "../widgets/QuelmarisLogo";
import { useAppStore } from "../shell/store";
import type { PageId } from "../shell/navigation";
import type { HomePageProps } from "../shell/contributions";
import type { EcosystemReadiness, EcosystemWallet, MediaProfile } from "../types/records";
import "./home.css";

/** The credit balance in the user's number format, at most three decimals; a dash when unknown. */
export function formatCredits(wallet: EcosystemWallet | null, locale?: string): string {
  const raw = wallet?.balance?.balance;
  if (raw === undefined || raw === null || raw === "") return "—";
  const value = Number(raw);
  if (!Number.isFinite(value)) return "—";
  return new Intl.NumberFormat(locale, { maximumFractionDigits: 3 }).format(value);
}

export function readinessChips(
  signedIn: boolean,
  readiness: EcosystemReadiness | null,
  mediaProfiles: MediaProfile[],
): [string, string, string] {
  const runtime = !readiness
    ? "checking_runtime"
    : typeof readiness.cliVersion === "string" && readiness.cliVersion !== ""
      ? "runtime_installed"
      : "runtime_setup_needed";
  return [
    signedIn ? "account_signed_in" : "sign_in_required",
    runtime,
    mediaProfiles.length > 0 ? "provider_keys_saved" : "connect_media_provider",
  ];
}

export function HomePage(props: HomePageProps) {
  const { navigate, signedIn } = props;
  const projects = useAppStore((s) => s.workspaces.length);
  const metrics: Array<{ label: string; value: string | number; caption: string; to: PageId }> = [
    { label: "YOUR PROJECTS", value: projects, caption: "Local workspaces", to: "agents" },
    { label: "IN PROGRESS", value: props.inProgressCount, caption: "Agent, media and publishing jobs", to: "activity" },
    { label: "NEEDS YOUR ATTENTION", value: props.attentionCount, caption: "Review before continuing", to: "activity" },
    {
      label: "QUELMARIS CREDITS",
      value: formatCredits(props.walletSnapshot),
      caption: signedIn ? "View wallet & funding" : "Sign in to view your balance",
      to: "account",
    },
  ];
  const cards: Array<{ icon: string; title: string; text: string; label: string; to: PageId }> = [
    {
      icon: "⌘",
      title: "Build with your agents",
      text: "Open a local project, work with V3 or V4 and follow each tool and result.",
      label: "Open projects",
      to: "agents",
    },
    {
      icon: "✧",
      title: "Create something worth sharing",
      text: "Plan a film, refine a creative brief or generate media with your own provider.",
      label: "Start creating",
      to: "creative",
    },
    {
      icon: "▦",
      title: "Turn a plan into a campaign",
      text: "Create platform-specific content in Ostrel, then run approved posts locally.",
      label: "Open campaigns",
      to: "campaigns",
    },
  ];
  return (
    <EcoPage>
      <section className="eco-hero">
        <div>
          <p className="eco-eyebrow">IDEAS. CREATION. ACTION.</p>
          <h1>
            Your ecosystem.
            <br />
            <em>Working here.</em>
          </h1>
          <p>Create with your agents, manage your projects and run approved campaigns from your own computer.</p>
          <div className="eco-actions">
            <button type="button" className="eco-primary" onClick={() => navigate("assistant")}>
              Open Assistant <span>↗</span>
            </button>
            <button type="button" onClick={() => navigate("ecosystem")}>
              Explore your ecosystem
            </button>
          </div>
        </div>
        <div className="eco-orbit">
          <div className="eco-orbit-center">
            <QuelmarisLogo size={72} />
            <strong>DRELVAUNT</strong>
            <small>LOCAL EXECUTION</small>
          </div>
          <span className="eco-orbit-node n1">⌘ Agents</span>
          <span className="eco-orbit-node n2">✧ Creative</span>
          <span className="eco-orbit-node n3">▦ Campaigns</span>
          <span className="eco-orbit-node n4">◎ Your accounts</span>
        </div>
      </section>
      <div className="eco-metrics">
        {metrics.map((m) => (
          <button key={m.label} type="button" onClick={() => navigate(m.to)}>
            <small>{m.label}</small>
            <strong>{m.value}</strong>
            <span>{m.caption}</span>
          </button>
        ))}
      </div>
      <div className="eco-section-heading">
        <h2>What would you like to work on?</h2>
        <span>Choose your next step</span>
      </div>
      <div className="eco-grid three">
        {cards.map((c) => (
          <EcoCard key={c.title} icon={c.icon} title={c.title} text={c.text} label={c.label} onClick={() => navigate(c.to)} />
        ))}
      </div>
      <section className="eco-panel eco-readiness">
        <div>
          <h2>Ready when you are</h2>
          <p>Connect the tools and accounts your work needs.</p>
        </div>
        <div className="eco-chips">
          {readinessChips(signedIn, props.readinessSnapshot, props.mediaProfiles).map((value) => (
            <EcoStatus key={value} value={value} />
          ))}
        </div>
        <button type="button" onClick={() => navigate("account")}>
          Review connections →
        </button>
      </section>
    </EcoPage>
  );
}
