// Entry of the social console's module script. Nothing runs before the two
// start-up reads succeed; when either fails the page stays empty.
import { createBridge, type Call } from "./bridge";

interface ShellBridge {
  invoke(cmd: string, args?: Record<string, unknown>): Promise<unknown>;
}

const shell = (window as unknown as { __QD__?: ShellBridge }).__QD__;
const call: Call = (command, args) =>
  shell ? shell.invoke(command, args) : Promise.reject("The Drelvaunt shell is not available in this page.");

export const bridge = createBridge(call, { pageUrl: location.href });

void bridge.start().then((started) => {
  if (!started) return;
  const root = document.getElementById("console");
  if (!root) return;
  const heading = document.createElement("h1");
  heading.textContent = "Social console";
  root.replaceChildren(heading);
});

export { HOSTS, HOMES, inspectAccount, accountMenuControl, inspect, accountMenu } from "./identity";
export { createNativeInput } from "./nativeUpload";
export { publicationPage } from "./publisher";
