// Every style sheet of the front end comes with the first screen, in the order the pages had them
// when they all loaded with it: the pages that load later then look as they did, for no rule of
// theirs moves after the application's own. The sheets are small; the scripts are what load late.
// The library bundles' own sheets are linked ahead of these by the build (vite.config.ts).
import "../widgets/markdown.css";
import "../shell/shell.css";
import "../widgets/eco.css";
import "../widgets/confirm-dialog.css";
import "../home/home.css";
import "../media/media.css";
import "../assistant/assistant.css";
import "../terminal/terminal.css";
import "../deck/deck.css";
import "../campaigns/campaigns.css";
import "../ecosystem/ecosystem.css";
import "../settings/settings.css";
import "../services/services.css";
import "../codeplan/views/views.css";
import "../styles/app.css";
