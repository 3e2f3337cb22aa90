import { EcoCard, EcoPage, EcoPageHeading } from "../widgets/Eco";
import { ecosystemOpen } from "../shell/commands";
import type { ShellApi } from "../shell/ShellContext";

/** The services a card can open; the other service ids are opened from their own pages. */
export const appCards: ReadonlyArray<{ id: string; icon: string; title: string; text: string }> = [
  { id: "ostrel", icon: "▦", title: "Quelmaris Ostrel", text: "Plan content, manage campaigns and follow automation." },
  { id: "music", icon: "♫", title: "Quelmaris Music AI", text: "Create music and develop the sound of your next production." },
  { id: "tarsk", icon: "⌘", title: "Quelmaris Tarsk", text: "Access your coding services, subscription and cloud tools." },
  { id: "velm", icon: "◎", title: "User Velm", text: "Manage your ecosystem account, credits and subscriptions." },
  { id: "fenmoor", icon: "◇", title: "Quelmaris Fenmoor", text: "Connect with the fenmoor and share your project work." },
  { id: "downloads", icon: "↓", title: "Apps & extensions", text: "Find Lunet Browser and the supported ecosystem applications." },
];

export function AppsPage({ runBusy }: Pick<ShellApi, "runBusy">) {
  return (
    <EcoPage className="eco-apps-page">
      <EcoPageHeading
        eyebrow="ONE CONNECTED WORKSPACE"
        title="Your apps"
        description="Open the services behind your work. Each service keeps its own account permissions and execution records."
      />
      <div className="eco-grid three">
        {appCards.map((card) => (
          <EcoCard
            key={card.id}
            icon={card.icon}
            title={card.title}
            text={card.text}
            label={`Open ${card.title}`}
            onClick={() => void runBusy(() => ecosystemOpen(card.id))}
          />
        ))}
      </div>
    </EcoPage>
  );
}
