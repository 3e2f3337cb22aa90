// Entry of the social console's module script. Nothing runs before the two
// start-up reads succeed; when either fails the page stays empty.
import { createBridge, type Call } from "./bridge";
import { createConsolePage } from "./page";
import { createWorker, type TabInfo } from "./worker";
import { createConnect } from "./connect";
import { createNativeInput } from "./nativeUpload";
import { createPublicationRun } from "./publication";

interface ShellBridge {
  invoke(cmd: string, args?: Record<string, unknown>): Promise<unknown>;
}

const shell = (window as unknown as { __QD__?: ShellBridge }).__QD__;
const call: Call = (command, args) =>
  shell ? shell.invoke(command, args) : Promise.reject("The Drelvaunt shell is not available in this page.");

export const bridge = createBridge(call, { pageUrl: location.href });

// The Ostrel origin is written into the packed script by the build.
declare const __QD_OSTREL_BASE__: string;
export const BASE = typeof __QD_OSTREL_BASE__ === "string" ? __QD_OSTREL_BASE__ : "https://ostrel.example";

// The run reports through the worker's device call, and the worker sequences the run.
const publication = createPublicationRun({ bridge, base: BASE, api: (path, data) => worker.api(path, data), native: createNativeInput(bridge) });
export const worker = createWorker({ bridge, base: BASE, runner: publication });

void bridge.start().then((started) => {
  if (!started) return;
  const connect = createConnect(bridge, worker);
  void createConsolePage({
    doc: document,
    bridge,
    worker,
    base: BASE,
    connect: async (tabId) => connect((await bridge.chrome.tabs.get(tabId)) as TabInfo),
  }).begin();
});

export { HOSTS, HOMES, inspectAccount, accountMenuControl, inspect, accountMenu } from "./identity";
export { createNativeInput } from "./nativeUpload";
export { createPublicationRun } from "./publication";
export { publicationPage } from "./publisher";
