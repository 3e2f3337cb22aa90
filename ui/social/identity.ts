// Reading which account is signed in, from the platform's own page. The two
// page functions travel to the publication window as source text and run in
// its isolated world with their JSON arguments only: nothing outside their
// bodies is reachable there, so every helper lives inside them.

export type Platform = "tiktok" | "instagram" | "facebook" | "twitter" | "youtube";

export const HOSTS: Readonly<Record<string, Platform>> = {
  "x.com": "twitter",
  "tiktok.com": "tiktok",
  "www.tiktok.com": "tiktok",
  "facebook.com": "facebook",
  "www.facebook.com": "facebook",
  "m.facebook.com": "facebook",
  "web.facebook.com": "facebook",
  "instagram.com": "instagram",
  "www.instagram.com": "instagram",
  "www.youtube.com": "youtube",
  "studio.youtube.com": "youtube",
};

export const HOMES: Readonly<Record<Platform, string>> = {
  tiktok: "https://www.tiktok.com/",
  instagram: "https://www.instagram.com/",
  facebook: "https://www.facebook.com/",
  twitter: "https://x.com/home",
  youtube: "https://www.youtube.com/",
};

export interface Diagnostic {
  host: string;
  language: string;
  code: string;
  navigation_candidates: number;
  viewer_record: boolean;
  navigation_layout?: { homeLinks: number; secondaryLinks: number; profileLabels: number; avatarLinks: number; boxedLinks: number };
}

export interface Inspection {
  platform: string;
  identity: string | null;
  source: string | null;
  display_name?: string;
  identity_kind?: string;
  diagnostic?: Diagnostic;
}

export function inspectAccount(platform: string, withDiagnostics: boolean): Inspection {
  const hostsOf: Record<string, string[]> = {
    tiktok: ["tiktok.com", "www.tiktok.com"],
    instagram: ["instagram.com", "www.instagram.com"],
    facebook: ["facebook.com", "www.facebook.com", "m.facebook.com", "web.facebook.com"],
    twitter: ["x.com"],
    youtube: ["www.youtube.com", "studio.youtube.com"],
  };
  const reserved = new Set(
    "accounts explore reels reel home login direct stories notifications settings privacy help about legal p tv search create friends groups watch marketplace gaming events pages me profile.php photo.php".split(
      " ",
    ),
  );
  const same = (a: string | null | undefined, list: string[]) =>
    !!a && list.some((l) => l.toLowerCase() === a.trim().toLowerCase());
  const hosts = hostsOf[platform] ?? [];
  const host = location.hostname.toLowerCase();
  const diagnostic: Diagnostic = {
    host,
    language: (document.documentElement.lang || "").slice(0, 20),
    code: "ACCOUNT_CONTROL_NOT_FOUND",
    navigation_candidates: 0,
    viewer_record: false,
  };
  const result: Inspection = { platform, identity: null, source: null };
  const finish = (): Inspection => {
    if (result.identity !== null && result.identity.length > 150) {
      result.identity = null;
      result.source = null;
    }
    if (result.identity !== null) diagnostic.code = "ACCOUNT_DETECTED";
    if (withDiagnostics) result.diagnostic = diagnostic;
    return result;
  };

  const visible = (el: Element | null): boolean => {
    if (!el || el.getClientRects().length === 0) return false;
    const style = getComputedStyle(el);
    if (style.visibility === "hidden" || style.display === "none" || style.opacity === "0") return false;
    const box = el.getBoundingClientRect();
    return box.width > 0 && box.height > 0;
  };
  const profilePath = (href: string | null): string | null => {
    if (!href) return null;
    let url: URL;
    try {
      url = new URL(href, location.href);
    } catch {
      return null;
    }
    if (url.protocol !== "https:" || !hosts.includes(url.hostname.toLowerCase())) return null;
    if (platform === "facebook" && url.pathname === "/profile.php") {
      const id = url.searchParams.get("id") ?? "";
      return /^\d+$/.test(id) ? "profile:" + id : null;
    }
    const m = /^\/(@?[A-Za-z0-9._-]+)\/?$/.exec(url.pathname);
    if (!m) return null;
    return reserved.has(m[1].toLowerCase()) ? null : m[1];
  };
  const pathOf = (a: Element) => {
    try {
      return new URL(a.getAttribute("href") ?? "", location.href).pathname;
    } catch {
      return "";
    }
  };
  const links = (root: ParentNode = document) => [...root.querySelectorAll("a[href]")] as HTMLAnchorElement[];
  const isLandmark = (el: Element) => el.tagName === "NAV" || el.getAttribute("role") === "navigation";
  const inLandmark = (el: Element) => !!el.closest('nav, [role="navigation"]');
  const decide = (candidates: Set<string>, source: string): boolean => {
    diagnostic.navigation_candidates = candidates.size;
    if (candidates.size > 1) {
      diagnostic.code = "AMBIGUOUS_ACCOUNT_CONTROL";
      return true;
    }
    if (candidates.size === 1) {
      result.identity = [...candidates][0];
      result.source = source;
      return true;
    }
    return false;
  };

  if (!hosts.includes(host)) {
    diagnostic.code = "WRONG_SITE";
    return finish();
  }

  // Login and verification screens.
  const path = location.pathname;
  const strict = platform === "facebook" || platform === "instagram";
  const loginPath =
    /(^|\/)(login(\.php)?|signin|challenge|checkpoint|two_factor|two_step_verification|recover)(\/|$)/i.test(path) ||
    /\/accounts\/password(\/|$)/i.test(path);
  const passwords = [...document.querySelectorAll('input[type="password"]')];
  const codes = strict
    ? [
        ...document.querySelectorAll(
          'input[autocomplete="one-time-code"], input[name="approvals_code"], input[id="approvals_code"], input[name="security_code"], input[name="securityCode"]',
        ),
      ]
    : [];
  if (loginPath || passwords.some((p) => !strict || visible(p)) || codes.some(visible)) {
    diagnostic.code = "LOGIN_OR_VERIFICATION_SCREEN";
    return finish();
  }

  if (platform === "instagram") {
    const profileWords = ["Profile", "Profil", "Perfil", "Profilo", "Profiel"];
    const visibleLinks = links().filter(visible);
    const home = visibleLinks.filter((a) => pathOf(a) === "/");
    const secondary = visibleLinks.filter((a) => /^\/(direct|explore|reels)(\/|$)/.test(pathOf(a)));
    const labelled = (a: Element) =>
      same(a.getAttribute("aria-label"), profileWords) ||
      same(a.textContent, profileWords) ||
      [...a.querySelectorAll("[aria-label]")].some((e) => same(e.getAttribute("aria-label"), profileWords));
    const profileLinks = visibleLinks.filter(
      (a) => profilePath(a.getAttribute("href")) !== null && (a.querySelector("img, svg") || a.hasAttribute("aria-label")),
    );
    const centre = (r: DOMRect) => r.top + r.height / 2;
    const aligned = (a: Element, others: Element[]) => {
      const r = a.getBoundingClientRect();
      return others.some((o) => {
        const q = o.getBoundingClientRect();
        return Math.abs(q.left - r.left) <= 24 || Math.abs(centre(q) - centre(r)) <= 16;
      });
    };
    let boxed = 0;
    const candidates = new Set<string>();
    for (const a of profileLinks) {
      let inNav = false;
      for (let el = a.parentElement; el && !inNav; el = el.parentElement) {
        if (!visible(el)) continue;
        const holdsHome = home.some((h) => el!.contains(h) && h !== a);
        const holdsSecondary = secondary.some((s) => el!.contains(s));
        if (!holdsHome || !holdsSecondary) continue;
        const box = el.getBoundingClientRect();
        if (isLandmark(el) || (box.width < 450 && box.height < 180)) {
          inNav = true;
          boxed++;
        }
        break;
      }
      if (!inNav && aligned(a, home) && aligned(a, secondary) && (labelled(a) || !a.closest('main, [role="main"]')))
        inNav = true;
      if (!inNav && inLandmark(a) && labelled(a)) inNav = true;
      if (inNav) candidates.add(profilePath(a.getAttribute("href"))!);
    }
    diagnostic.navigation_layout = {
      homeLinks: home.length,
      secondaryLinks: secondary.length,
      profileLabels: visibleLinks.filter(labelled).length,
      avatarLinks: profileLinks.filter((a) => a.querySelector("img")).length,
      boxedLinks: boxed,
    };
    if (decide(candidates, "account_navigation")) return finish();
    if (/^\/accounts\/edit(\/|$)/.test(path)) {
      const field = [...document.querySelectorAll('input[name="username"], input#pepUsername')].find(visible) as
        | HTMLInputElement
        | undefined;
      if (field && /^[A-Za-z0-9._]{1,30}$/.test(field.value)) {
        result.identity = field.value;
        result.source = "own_account_settings";
        return finish();
      }
    }
    diagnostic.code = "INSTAGRAM_NAVIGATION_NOT_FOUND";
    return finish();
  }

  if (platform === "facebook") {
    const marker = '"CurrentUserInitialData",[],';
    let budget = 8_000_000;
    const records: unknown[] = [];
    for (const script of document.querySelectorAll('script[type="application/json"][data-sjs]')) {
      if (budget <= 0) break;
      const text = (script.textContent ?? "").slice(0, budget);
      budget -= text.length;
      for (let at = text.indexOf(marker); at !== -1; at = text.indexOf(marker, at + marker.length)) {
        const start = at + marker.length;
        if (text[start] !== "{") continue;
        let depth = 0;
        let inString = false;
        let end = -1;
        for (let i = start; i < text.length && i - start < 16_000; i++) {
          const c = text[i];
          if (inString) {
            if (c === "\\") i++;
            else if (c === '"') inString = false;
          } else if (c === '"') inString = true;
          else if (c === "{") depth++;
          else if (c === "}" && --depth === 0) {
            end = i + 1;
            break;
          }
        }
        if (end === -1) continue;
        try {
          records.push(JSON.parse(text.slice(start, end)));
        } catch {
          // A record that does not parse is no viewer.
        }
      }
    }
    if (records.length > 0) {
      diagnostic.viewer_record = true;
      const digits = (v: unknown) => (typeof v === "string" || typeof v === "number" ? String(v) : "");
      const idOk = (v: string) => /^[1-9]\d{4,30}$/.test(v);
      let switchUnverified = false;
      const accepted = new Map<string, { name: string; kind: string }>();
      for (const r of records) {
        if (!r || typeof r !== "object" || Array.isArray(r)) continue;
        const rec = r as Record<string, unknown>;
        const user = digits(rec.USER_ID);
        const account = rec.ACCOUNT_ID === undefined || rec.ACCOUNT_ID === null ? user : digits(rec.ACCOUNT_ID);
        if (!idOk(user) || !idOk(account) || rec.IS_MESSENGER_CALL_GUEST_USER === true) continue;
        const name = rec.NAME;
        if (name !== undefined && name !== null && (typeof name !== "string" || name.length > 150 || /[\u0000-\u001f\u007f]/.test(name)))
          continue;
        const switched = account !== user;
        if (switched && (typeof name !== "string" || name === "")) {
          switchUnverified = true;
          continue;
        }
        accepted.set("profile:" + user, { name: typeof name === "string" ? name : "", kind: switched ? "switched_profile" : "profile" });
      }
      diagnostic.navigation_candidates = accepted.size;
      if (accepted.size === 1) {
        const [[identity, viewer]] = [...accepted];
        result.identity = identity;
        result.source = "current_viewer_record";
        result.display_name = viewer.name;
        result.identity_kind = viewer.kind;
        return finish();
      }
      diagnostic.code =
        accepted.size > 1 ? "AMBIGUOUS_ACCOUNT_CONTROL" : switchUnverified ? "FACEBOOK_SWITCH_UNVERIFIED" : "FACEBOOK_VIEWER_UNVERIFIED";
      return finish();
    }
    const own = [
      "Your profile", "See your profile", "Dein Profil", "Dein Profil ansehen", "Dein Profil anzeigen", "Voir votre profil",
      "Votre profil", "Tu perfil", "Ver tu perfil", "Il tuo profilo", "Je profiel",
    ];
    const button = [
      "Your profile", "Account", "Dein Profil", "Konto", "Votre profil", "Compte", "Tu perfil", "Cuenta", "Il tuo profilo", "Je profiel",
    ];
    const ownLinks = new Set<string>();
    for (const a of links()) {
      if (!same(a.getAttribute("aria-label"), own) && !same(a.getAttribute("title"), own)) continue;
      const p = profilePath(a.getAttribute("href"));
      if (p) ownLinks.add(p);
    }
    if (decide(ownLinks, "account_navigation")) return finish();
    const expanded = [...document.querySelectorAll('[aria-expanded="true"]')].some((b) => same(b.getAttribute("aria-label"), button));
    if (expanded) {
      const menuLinks = new Set<string>();
      for (const menu of document.querySelectorAll('[role="menu"], [role="dialog"]')) {
        if (!visible(menu)) continue;
        for (const a of links(menu)) {
          const p = profilePath(a.getAttribute("href"));
          if (p) menuLinks.add(p);
        }
      }
      if (decide(menuLinks, "own_account_menu")) return finish();
    }
    diagnostic.code = "FACEBOOK_ACCOUNT_MENU_NOT_FOUND";
    return finish();
  }

  if (platform === "youtube") {
    const handles = new Set<string>();
    const collect = (root: Element) => {
      const text = (root as HTMLElement).innerText ?? root.textContent ?? "";
      for (const line of text.split("\n")) {
        const t = line.trim();
        if (/^@[^\s/@?#]{1,100}$/.test(t)) handles.add(t);
      }
      for (const el of root.querySelectorAll("*")) {
        const t = (el.textContent ?? "").trim();
        if (/^@[^\s/@?#]{1,100}$/.test(t)) handles.add(t);
      }
    };
    for (const el of document.querySelectorAll("ytd-active-account-header-renderer, ytd-multi-page-menu-renderer")) {
      if (visible(el)) collect(el);
    }
    if (host === "studio.youtube.com") {
      const signOut = ["Sign out", "Abmelden", "Se déconnecter"];
      const account = ["Switch account", "Konto wechseln", "Your channel", "Mein Kanal", "Dein Kanal"];
      for (const menu of document.querySelectorAll('[role="menu"], tp-yt-iron-dropdown, ytcp-popup-container')) {
        if (!visible(menu)) continue;
        const texts = [...menu.querySelectorAll("*")].map((e) => (e.textContent ?? "").trim());
        if (texts.some((t) => same(t, signOut)) && texts.some((t) => same(t, account))) collect(menu);
      }
    }
    decide(handles, "active_account_menu");
    return finish();
  }

  if (platform === "tiktok") {
    if (/^\/tiktokstudio(\/|$)/.test(path)) {
      const studio = new Set<string>();
      for (const a of document.querySelectorAll('header [role="menuitem"] a[href], header a[role="menuitem"][href]')) {
        const p = profilePath(a.getAttribute("href"));
        if (p && /^@[A-Za-z0-9._]{1,30}$/.test(p)) studio.add(p);
      }
      if (decide(studio, "studio_account_menu")) return finish();
    }
    const nav = new Set<string>();
    for (const a of links()) {
      if (!inLandmark(a)) continue;
      const p = profilePath(a.getAttribute("href"));
      if (p && /^@[A-Za-z0-9._]{1,30}$/.test(p)) nav.add(p);
    }
    decide(nav, "account_navigation");
    return finish();
  }

  if (platform === "twitter") {
    const found = new Set<string>();
    for (const a of document.querySelectorAll('a[data-testid="AppTabBar_Profile_Link"]')) {
      const p = profilePath(a.getAttribute("href"));
      if (p) found.add(p);
    }
    for (const field of document.querySelectorAll('[data-testid^="tweetTextarea_"]')) {
      if (field.closest("article")) continue;
      let avatars: Element[] = [];
      for (let el = field.parentElement; el; el = el.parentElement) {
        avatars = [...el.querySelectorAll('[data-testid^="UserAvatar-Container-"]')].filter(visible);
        if (avatars.length > 0) break;
      }
      if (avatars.length !== 1) continue;
      const marker = avatars[0].getAttribute("data-testid")!.slice("UserAvatar-Container-".length);
      if (!/^[A-Za-z0-9_]{1,15}$/.test(marker)) continue;
      const link = avatars[0].querySelector("a[href]");
      const p = link ? profilePath(link.getAttribute("href")) : null;
      if (p && p.toLowerCase() === marker.toLowerCase()) found.add(p);
    }
    // The same account reached from both places is one candidate.
    const folded = new Map<string, string>();
    for (const f of found) if (!folded.has(f.toLowerCase())) folded.set(f.toLowerCase(), f);
    decide(new Set(folded.values()), "account_navigation_or_composer");
    return finish();
  }

  return finish();
}

export function accountMenuControl(platform: string, action: "open" | "close" | "diagnostics"): Record<string, unknown> {
  const hostsOf: Record<string, string[]> = {
    tiktok: ["tiktok.com", "www.tiktok.com"],
    youtube: ["www.youtube.com", "studio.youtube.com"],
  };
  const hosts = hostsOf[platform];
  if (!hosts || location.protocol !== "https:" || !hosts.includes(location.hostname.toLowerCase())) return { opened: false };
  const visible = (el: Element | null): boolean => {
    if (!el || el.getClientRects().length === 0) return false;
    const style = getComputedStyle(el);
    if (style.visibility === "hidden" || style.display === "none" || style.opacity === "0") return false;
    const box = el.getBoundingClientRect();
    return box.width > 0 && box.height > 0;
  };
  const menuSelector =
    platform === "youtube"
      ? 'ytd-multi-page-menu-renderer, tp-yt-iron-dropdown [role="menu"], ytcp-popup-container [role="menu"]'
      : '[data-e2e="profile-popover"], header [role="menu"]';
  const avatarSelector =
    platform === "youtube"
      ? 'button#avatar-btn, button[aria-label="Account menu" i], button[aria-label="Kontomenü" i], ytcp-topbar-logo ~ * #avatar-btn'
      : '[data-e2e="profile-icon"], header [data-e2e="nav-profile-avatar"]';
  const menuVisible = () => [...document.querySelectorAll(menuSelector)].some(visible);
  const avatars = () => {
    const all = [...document.querySelectorAll(avatarSelector)].filter(visible);
    return all.filter((el) => !all.some((other) => other !== el && other.contains(el)));
  };
  const flags = globalThis as unknown as { __quelmarisAccountMenuOpened?: boolean };
  if (action === "diagnostics") return { menu_visible: menuVisible(), avatar_controls: avatars().length };
  if (action === "close") {
    if (flags.__quelmarisAccountMenuOpened) {
      for (const type of ["keydown", "keyup"])
        document.dispatchEvent(new KeyboardEvent(type, { key: "Escape", code: "Escape", keyCode: 27, bubbles: true }));
    }
    flags.__quelmarisAccountMenuOpened = false;
    return { closed: true };
  }
  if (menuVisible()) return { opened: false, visible: true };
  const found = avatars();
  if (found.length !== 1) return { opened: false };
  (found[0] as HTMLElement).click();
  flags.__quelmarisAccountMenuOpened = true;
  return { opened: true };
}

interface Scripting {
  executeScript(o: { target: { tabId: number }; func: (...a: never[]) => unknown; args?: unknown[] }): Promise<{ result: unknown }[]>;
}

export async function inspect(scripting: Scripting, tabId: number, platform: string): Promise<Inspection | undefined> {
  const [first] = await scripting.executeScript({ target: { tabId }, func: inspectAccount as (...a: never[]) => unknown, args: [platform, true] });
  return first?.result as Inspection | undefined;
}

export async function accountMenu(scripting: Scripting, tabId: number, platform: string, action: "open" | "close" | "diagnostics") {
  const [first] = await scripting.executeScript({ target: { tabId }, func: accountMenuControl as (...a: never[]) => unknown, args: [platform, action] });
  return first?.result as Record<string, unknown> | undefined;
}
