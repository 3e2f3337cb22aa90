// Fixture pages follow the account of each site that the identity rules were
// written from, not the live sites.
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { startHarness, type Harness } from "./harness";

let h: Harness;
beforeAll(async () => {
  h = await startHarness();
});
afterAll(async () => {
  await h?.close();
});

const doc = (body: string, lang = "en") =>
  `<!doctype html><html lang="${lang}"><head><style>body{margin:0;font:14px sans-serif} a{display:block;height:24px}</style></head><body>${body}</body></html>`;

const igSidebar = (profile: string) => `
  <div style="position:fixed;left:0;top:0;width:240px;height:700px">
    <a href="/" aria-label="Home"><svg width="24" height="24"></svg>Home</a>
    <a href="/explore/">Explore</a>
    <a href="/reels/">Reels</a>
    <a href="/direct/inbox/">Messages</a>
    ${profile}
  </div>`;
const igFeed = `<main style="margin-left:400px;padding-top:500px"><article><a href="/bob.feed/"><img alt="bob" width="32" height="32">bob.feed</a></article></main>`;

const fbRecord = (record: object) =>
  `<script type="application/json" data-sjs>{"require":[["ScheduledServerJS","handle",null,[{"__bbox":{"define":[["CurrentUserInitialData",[],${JSON.stringify(record)},270]]}}]]]}</script>`;

const inspect = (tabId: number, platform: string) =>
  h.inConsole<any>("return await mod.inspect(mod.bridge.chrome.scripting, arg[0], arg[1]);", [tabId, platform]);

interface Case {
  name: string;
  url: string;
  platform: string;
  html: string;
  expected: Record<string, unknown>;
  code: string;
}

const cases: Case[] = [
  {
    name: "Instagram: the sidebar's labelled profile link aligned with Home, not the feed's author",
    url: "https://www.instagram.com/",
    platform: "instagram",
    html: doc(igSidebar('<a href="/alice.dev/"><img alt="" width="24" height="24">Profile</a>') + igFeed),
    expected: { identity: "alice.dev", source: "account_navigation" },
    code: "ACCOUNT_DETECTED",
  },
  {
    name: "Instagram: a small navigation box holding Home, Explore and the avatar",
    url: "https://instagram.com/",
    platform: "instagram",
    html: doc(`<div style="width:300px;height:40px;display:flex"><a href="/" style="width:40px">H</a><a href="/explore/" style="width:40px">E</a><a href="/alice_2/" style="width:40px"><img alt="" width="24" height="24"></a></div>`),
    expected: { identity: "alice_2", source: "account_navigation" },
    code: "ACCOUNT_DETECTED",
  },
  {
    name: "Instagram: two profiles in the navigation",
    url: "https://www.instagram.com/",
    platform: "instagram",
    html: doc(`<nav><a href="/">Home</a><a href="/explore/">Explore</a><a href="/alice/"><img alt="" width="24" height="24"></a><a href="/mallory/"><img alt="" width="24" height="24"></a></nav>`),
    expected: { identity: null, source: null },
    code: "AMBIGUOUS_ACCOUNT_CONTROL",
  },
  {
    name: "Instagram: a reserved segment is never an identity",
    url: "https://www.instagram.com/",
    platform: "instagram",
    html: doc(`<nav><a href="/">Home</a><a href="/reels/">Reels</a><a href="/Explore/" aria-label="Profile"><img alt="" width="24" height="24"></a></nav>`),
    expected: { identity: null, source: null },
    code: "INSTAGRAM_NAVIGATION_NOT_FOUND",
  },
  {
    name: "Instagram: the edit-profile page's user-name field",
    url: "https://www.instagram.com/accounts/edit/",
    platform: "instagram",
    html: doc(`<form><label>Username <input name="username" value="alice.dev"></label></form>`),
    expected: { identity: "alice.dev", source: "own_account_settings" },
    code: "ACCOUNT_DETECTED",
  },
  {
    name: "Instagram: /accounts/password/ is a login screen whatever it shows",
    url: "https://www.instagram.com/accounts/password/reset/",
    platform: "instagram",
    html: doc(igSidebar('<a href="/alice.dev/"><img alt="" width="24" height="24">Profile</a>')),
    expected: { identity: null, source: null },
    code: "LOGIN_OR_VERIFICATION_SCREEN",
  },
  {
    name: "Instagram: a visible one-time-code field",
    url: "https://www.instagram.com/",
    platform: "instagram",
    html: doc(`<input autocomplete="one-time-code">`),
    expected: { identity: null },
    code: "LOGIN_OR_VERIFICATION_SCREEN",
  },
  {
    name: "Instagram: a hidden password field is no login screen",
    url: "https://www.instagram.com/",
    platform: "instagram",
    html: doc(`<input type="password" style="display:none">` + igSidebar('<a href="/alice.dev/"><img alt="" width="24" height="24">Profile</a>')),
    expected: { identity: "alice.dev" },
    code: "ACCOUNT_DETECTED",
  },
  {
    name: "Instagram's rules on another platform's host",
    url: "https://www.facebook.com/wrong",
    platform: "instagram",
    html: doc(igSidebar('<a href="/alice.dev/"><img alt="" width="24" height="24">Profile</a>')),
    expected: { identity: null },
    code: "WRONG_SITE",
  },
  {
    name: "Facebook: the viewer record",
    url: "https://www.facebook.com/",
    platform: "facebook",
    html: doc(fbRecord({ ACCOUNT_ID: "100012345678", USER_ID: "100012345678", NAME: "Alice Example", SHORT_NAME: "Alice" })),
    expected: { identity: "profile:100012345678", source: "current_viewer_record", display_name: "Alice Example", identity_kind: "profile" },
    code: "ACCOUNT_DETECTED",
  },
  {
    name: "Facebook: a switched profile with its name",
    url: "https://web.facebook.com/",
    platform: "facebook",
    html: doc(fbRecord({ ACCOUNT_ID: "100012345678", USER_ID: "61550000000001", NAME: "Alice's Bakery" })),
    expected: { identity: "profile:61550000000001", identity_kind: "switched_profile", display_name: "Alice's Bakery" },
    code: "ACCOUNT_DETECTED",
  },
  {
    name: "Facebook: a switched profile without a name is refused",
    url: "https://www.facebook.com/",
    platform: "facebook",
    html: doc(fbRecord({ ACCOUNT_ID: "100012345678", USER_ID: "61550000000001" }) + '<a href="/alice" aria-label="Your profile">me</a>'),
    expected: { identity: null, source: null },
    code: "FACEBOOK_SWITCH_UNVERIFIED",
  },
  {
    name: "Facebook: a guest record is refused",
    url: "https://www.facebook.com/",
    platform: "facebook",
    html: doc(fbRecord({ USER_ID: "100012345678", NAME: "Guest", IS_MESSENGER_CALL_GUEST_USER: true })),
    expected: { identity: null },
    code: "FACEBOOK_VIEWER_UNVERIFIED",
  },
  {
    name: "Facebook: without records, the own-profile link",
    url: "https://www.facebook.com/",
    platform: "facebook",
    html: doc('<a href="https://www.facebook.com/profile.php?id=100099" title="Voir votre profil">Alice</a>', "fr"),
    expected: { identity: "profile:100099", source: "account_navigation" },
    code: "ACCOUNT_DETECTED",
  },
  {
    name: "Facebook: without records, a link in the menu of the expanded account button",
    url: "https://m.facebook.com/",
    platform: "facebook",
    html: doc('<button aria-label="Konto" aria-expanded="true">A</button><div role="menu"><a href="/alice.example">Alice</a><a href="/settings">Settings</a></div>', "de"),
    expected: { identity: "alice.example", source: "own_account_menu" },
    code: "ACCOUNT_DETECTED",
  },
  {
    name: "YouTube: the active account header's handle",
    url: "https://www.youtube.com/",
    platform: "youtube",
    html: doc('<ytd-active-account-header-renderer style="display:block"><div>Alice</div><div>@alice-channel</div><a href="/channel/x">View your channel</a></ytd-active-account-header-renderer><div>@someone-else</div>'),
    expected: { identity: "@alice-channel", source: "active_account_menu" },
    code: "ACCOUNT_DETECTED",
  },
  {
    name: "YouTube studio: an open menu with Sign out and Switch account",
    url: "https://studio.youtube.com/channel/UC1",
    platform: "youtube",
    html: doc('<div role="menu"><div>Alice</div><div>@alice-studio</div><div>Switch account</div><div>Sign out</div></div><div role="menu"><div>@not-a-menu</div></div>'),
    expected: { identity: "@alice-studio", source: "active_account_menu" },
    code: "ACCOUNT_DETECTED",
  },
  {
    name: "TikTok studio: the header menu's profile link",
    url: "https://www.tiktok.com/tiktokstudio/content",
    platform: "tiktok",
    html: doc('<header><div role="menuitem"><a href="/@alice_tt">View profile</a></div></header><nav><a href="/@other">Other</a></nav>'),
    expected: { identity: "@alice_tt", source: "studio_account_menu" },
    code: "ACCOUNT_DETECTED",
  },
  {
    name: "TikTok: the navigation's profile link",
    url: "https://www.tiktok.com/foryou",
    platform: "tiktok",
    html: doc('<nav><a href="/foryou">For You</a><a href="/@alice.tt">Profile</a></nav><main><a href="/@creator">creator</a></main>'),
    expected: { identity: "@alice.tt", source: "account_navigation" },
    code: "ACCOUNT_DETECTED",
  },
  {
    name: "X: the tab bar and the composer's avatar agree",
    url: "https://x.com/home",
    platform: "twitter",
    html: doc(`<nav role="navigation"><a data-testid="AppTabBar_Profile_Link" href="/Alice_X">Profile</a></nav>
      <div><div data-testid="UserAvatar-Container-alice_x" style="width:40px;height:40px"><a href="/alice_x">a</a></div><div data-testid="tweetTextarea_0" contenteditable="true">x</div></div>
      <article><div><div data-testid="UserAvatar-Container-bob" style="width:40px;height:40px"><a href="/bob">b</a></div><div data-testid="tweetTextarea_0">reply</div></div></article>`),
    expected: { identity: "Alice_X", source: "account_navigation_or_composer" },
    code: "ACCOUNT_DETECTED",
  },
  {
    name: "X: a composer avatar whose marker is another account",
    url: "https://x.com/home",
    platform: "twitter",
    html: doc(`<div><div data-testid="UserAvatar-Container-bob" style="width:40px;height:40px"><a href="/alice_x">a</a></div><div data-testid="tweetTextarea_0" contenteditable="true">x</div></div>`),
    expected: { identity: null },
    code: "ACCOUNT_CONTROL_NOT_FOUND",
  },
];

describe("account identity in the page", () => {
  it.each(cases)("$name", async ({ url, platform, html, expected, code }) => {
    const tabId = await h.openTab(url, html);
    const got = await inspect(tabId, platform);
    expect(got).toMatchObject({ platform, ...expected });
    expect(got.diagnostic.code).toBe(code);
    expect(got.diagnostic.host).toBe(new URL(url).hostname);
    await h.tab(tabId).page.close();
  });

  it("describes Instagram's navigation layout and the page language", async () => {
    const tabId = await h.openTab(
      "https://www.instagram.com/",
      doc(igSidebar('<a href="/alice.dev/"><img alt="" width="24" height="24">Profil</a>') + igFeed, "de-DE-x-some-long-private-tag"),
    );
    const got = await inspect(tabId, "instagram");
    expect(got.diagnostic).toEqual({
      host: "www.instagram.com",
      language: "de-DE-x-some-long-pr",
      code: "ACCOUNT_DETECTED",
      navigation_candidates: 1,
      viewer_record: false,
      navigation_layout: { homeLinks: 1, secondaryLinks: 3, profileLabels: 1, avatarLinks: 2, boxedLinks: 0 },
    });
  });
});

describe("account menu control", () => {
  const tiktokPage = doc(`
    <header style="display:flex;justify-content:flex-end"><button data-e2e="profile-icon" aria-label="Profile"><img alt="" width="32" height="32"></button></header>
    <div data-e2e="profile-popover" hidden><a href="/@alice_tt">View profile</a></div>
    <script>
      window.clicks = 0; window.escapes = 0;
      document.querySelector('[data-e2e="profile-icon"]').addEventListener("click", () => { window.clicks++; document.querySelector('[data-e2e="profile-popover"]').hidden = false; });
      document.addEventListener("keydown", (e) => { if (e.key === "Escape") { window.escapes++; document.querySelector('[data-e2e="profile-popover"]').hidden = true; } });
    </script>`);

  it("opens the menu once and closes it", async () => {
    const tabId = await h.openTab("https://www.tiktok.com/foryou", tiktokPage);
    const menu = (action: string) =>
      h.inConsole<any>("return await mod.accountMenu(mod.bridge.chrome.scripting, arg[0], 'tiktok', arg[1]);", [tabId, action]);
    expect(await menu("diagnostics")).toEqual({ menu_visible: false, avatar_controls: 1 });
    expect(await menu("open")).toEqual({ opened: true });
    expect(await menu("open")).toEqual({ opened: false, visible: true });
    expect(await menu("diagnostics")).toEqual({ menu_visible: true, avatar_controls: 1 });
    expect(await menu("close")).toEqual({ closed: true });
    expect(await menu("close")).toEqual({ closed: true });
    const page = h.tab(tabId).page;
    expect(await page.evaluate(() => [(window as any).clicks, (window as any).escapes])).toEqual([1, 1]);
    expect(await menu("diagnostics")).toEqual({ menu_visible: false, avatar_controls: 1 });
  });

  it("answers not opened for other platforms and when no single avatar is found", async () => {
    const ig = await h.openTab("https://www.instagram.com/", tiktokPage);
    expect(await h.inConsole("return await mod.accountMenu(mod.bridge.chrome.scripting, arg, 'instagram', 'open');", ig)).toEqual({ opened: false });
    const two = await h.openTab(
      "https://www.youtube.com/",
      doc('<button id="avatar-btn">A</button><button aria-label="Account menu">B</button>'),
    );
    expect(await h.inConsole("return await mod.accountMenu(mod.bridge.chrome.scripting, arg, 'youtube', 'open');", two)).toEqual({ opened: false });
  });
});
