// The campaign worker's console. It talks to the native side only through the
// application command `social_host`; until the worker lands it shows its name.
const host = document.getElementById("console");
if (host) {
  const heading = document.createElement("h1");
  heading.textContent = "Social console";
  host.replaceChildren(heading);
}
