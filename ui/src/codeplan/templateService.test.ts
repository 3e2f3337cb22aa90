// @vitest-environment node
import { afterEach, describe, expect, it } from "vitest";
import {
  builtinTemplates,
  curatedTemplateGroups,
  loadTemplateCatalog,
  matchTemplate,
  scaffoldTemplate,
  serviceErrorText,
  templateVariables,
} from "./templateService";
import { fakeNative, json, type FakeNative, type ProxyHandler } from "./testing/fakeNative";

const IDS = `hello-world-minimal, restaurant-booking, html5-canvas-game-starter, legal-firm-professional, medical-clinic, real-estate-listing, api-docs-developer, auth-login-signup, waitlist-coming-soon, saas-startup-hero, mobile-app-landing, company-newsroom, creative-portfolio-blog, developer-devlog, enterprise-knowledge-base, industry-insights-velm, minimalist-editorial-digest, modern-blog-magazine, nebula-thoughtstream, personal-memoir-blog, quantum-blog-orbital, stellar-synthesis-journal, technical-release-changelog, chatbot-burgermenu-futuristic-cyber, chatbot-burgermenu-modern-clean, chatbot-burgermenu-professional-business, chatbot-fullscreen-futuristic-cyber, chatbot-fullscreen-modern-clean, chatbot-fullscreen-professional-business, chatbot-futuristic-cyber, chatbot-modern-clean, chatbot-professional-business, chatbot-sidebar-futuristic-cyber, chatbot-sidebar-modern-clean, chatbot-sidebar-professional-business, command-palette-dev-business, comprehensive-business-corporate, dock-nav-macos-business, funnel-leadmagnet-futuristic-cyber, funnel-leadmagnet-modern-clean, funnel-leadmagnet-professional-business, funnel-vsl-futuristic-cyber, funnel-vsl-modern-clean, funnel-vsl-professional-business, funnel-webinar-futuristic-cyber, funnel-webinar-modern-clean, funnel-webinar-professional-business, linktree-futuristic-cyber, linktree-modern-clean, linktree-professional-business, nebula-enterprise, profile-futuristic-cyber, profile-modern-clean, profile-professional-business, radial-nav-quantum-business, sales-funnel-futuristic-cyber, sales-funnel-modern-clean, sales-funnel-professional-business, side-rail-nav-business, charity-gala-event, donation-focused-modern, floating-orb-charity-impact, fundraising-campaign, impact-showcase, volunteer-signup, quantum-chat-orbital, celestial-command-dashboard, futuristic-cyber, modern-clean, professional-business, aether-marketplace, product-comparison-business, product-comparison-cyber, product-comparison-modern, product-comparison-table, product-grid-shop-business, product-grid-shop-cyber, product-grid-shop, product-magazine-editorial-business, product-magazine-editorial-cyber, product-magazine-editorial, product-page-futuristic-cyber, product-page-minimal-single-column-business, product-page-minimal-single-column-cyber, product-page-minimal-single-column, product-page-modern-clean, product-page-professional-business, appointment-scheduler-modern, contact-form-floating-business, contact-form-floating-cyber, contact-form-floating-modern, contact-form-futuristic-cyber, contact-form-inline-business, contact-form-inline-cyber, contact-form-inline-modern, contact-form-modern-clean, contact-form-multistep-business, contact-form-multistep-cyber, contact-form-multistep-modern, contact-form-professional-business, detailed-inquiry-comprehensive, event-registration-premium, multi-step-contact-wizard, restaurant-booking-elegant, service-request-professional, simple-contact-minimal, support-ticket-helpdesk, helix-business-funnel, gallery-fullscreen-business, gallery-fullscreen-cyber, gallery-fullscreen-modern, gallery-futuristic-cyber, gallery-masonry-business, gallery-masonry-cyber, gallery-masonry-modern, gallery-modern-clean, gallery-professional-business, gallery-slider-business, gallery-slider-cyber, gallery-slider-modern, landing-futuristic-cyber, landing-modern-clean, landing-professional-business, leaderboard-futuristic-cyber, leaderboard-modern-clean, leaderboard-professional-business, nebula-arena-launchpad, portal-blocks-futuristic-cyber, portal-blocks-modern-clean, portal-blocks-professional-business, portal-doom-futuristic-cyber, portal-doom-modern-clean, portal-doom-professional-business, portal-dungeon-futuristic-cyber, portal-dungeon-modern-clean, portal-dungeon-professional-business, portal-jumprun-futuristic-cyber, portal-jumprun-modern-clean, portal-jumprun-professional-business, portal-memory-futuristic-cyber, portal-memory-modern-clean, portal-memory-professional-business, portal-risk-futuristic-cyber, portal-risk-modern-clean, portal-risk-professional-business, portal-snake-futuristic-cyber, portal-snake-game-modern-clean, portal-snake-professional-business, portal-spaceinvaders-futuristic-cyber, portal-spaceinvaders-modern-clean, portal-spaceinvaders-professional-business, about-team-showcase, ai-ops-services, culture-playbook-about, enterprise-boardroom-hero, futuristic-cyber-landing-pages, gradient-orbit-hero, holo-stats-hero, hospitality-testimonials, leadership-lattice-about, luminary-orbit-landing, mission-timeline-about, modern-clean-landing-pages, modern-minimalist-hero, modular-pricing-services, nebula-about-crew, nebula-hero-interface, nebula-light-hero, nebula-services-orbit, productized-services-tiles, professional-business-landing-pages, quick-service-menu, reservation-booking-landing, restaurant-menu-elegant, services-grid-layout, split-screen-hero, tasting-menu-experience, video-background-hero, memory-book-tribute, private-family-website, futuristic-cyber-pricing, harmonic-pricing-suites, modern-clean-pricing, professional-business-pricing, constellation-network, social-media-platform, business-modern-professional, business-modern-clean`.split(", ");

describe("the built-in catalogue", () => {
  it("holds the 188 ids in catalogue order", () => {
    expect(Object.keys(builtinTemplates)).toEqual(IDS);
  });

  it("has the category counts", () => {
    const counts: Record<string, number> = {};
    for (const e of Object.values(builtinTemplates)) counts[e.category] = (counts[e.category] ?? 0) + 1;
    expect(counts).toEqual({
      gaming: 32, "landing-pages": 31, forms: 21, ecommerce: 17, funnels: 14, blogs: 13, chatbots: 13, galleries: 12,
      business: 11, charity: 6, dashboards: 4, pricing: 4, linktree: 3, profile: 3, social: 2, memorial: 1, personal: 1,
    });
  });

  it("keeps the first rows as listed", () => {
    expect(builtinTemplates["hello-world-minimal"]).toEqual({
      category: "landing-pages",
      variables: ["COMPANY_NAME", "TITLE"],
      tags: ["hello-world", "hello", "world", "html5", "popup", "alert", "minimal", "simple", "demo", "single-page", "toast"],
    });
    expect(builtinTemplates["mobile-app-landing"]).toEqual({
      category: "landing-pages",
      variables: ["COMPANY_NAME", "DESCRIPTION", "TAGLINE", "TITLE"],
      tags: ["mobile-app", "app-store", "download", "launch", "saas", "features", "ios", "android"],
    });
    expect(builtinTemplates["real-estate-listing"].tags).toContain("home");
  });

  it.each(Object.entries(builtinTemplates))("%s has 2-65 variables with COMPANY_NAME and TITLE and 6-11 lower-case tags", (_id, e) => {
    expect(e.variables.length).toBeGreaterThanOrEqual(2);
    expect(e.variables.length).toBeLessThanOrEqual(65);
    expect(e.variables).toEqual(expect.arrayContaining(["COMPANY_NAME", "TITLE"]));
    expect(new Set(e.variables).size).toBe(e.variables.length);
    expect(e.tags.length).toBeGreaterThanOrEqual(6);
    expect(e.tags.length).toBeLessThanOrEqual(11);
    for (const tag of e.tags) expect(tag).toBe(tag.toLowerCase());
  });

  it("knows every curated template id", () => {
    for (const group of curatedTemplateGroups) for (const t of group.templates) expect(IDS, t.id).toContain(t.id);
    expect(curatedTemplateGroups.map((g) => [g.category, g.label, g.count, g.templates.length])).toEqual([
      ["forms", "Auth & Forms", 21, 2],
      ["dashboards", "DB / Admin CRUD", 4, 3],
      ["blogs", "API Docs & Content", 13, 1],
      ["ecommerce", "Commerce / Stripe-style", 17, 3],
      ["landing-pages", "Greenfield Landing / SaaS", 31, 2],
    ]);
  });

  it("gives the variables of an id, or the defaults for an unknown one", () => {
    expect(templateVariables("restaurant-booking")).toEqual(["COMPANY_NAME", "TAGLINE", "TITLE"]);
    expect(templateVariables("no-such-template")).toEqual(["TITLE", "COMPANY_NAME", "TAGLINE"]);
    expect(templateVariables("constructor")).toEqual(["TITLE", "COMPANY_NAME", "TAGLINE"]);
  });
});

describe("template service client", () => {
  let native: FakeNative | null = null;
  afterEach(() => native?.cleanup());
  const base = "https://tarsk.quelmaris.example/api/template-service";
  const withProxy = (proxy: ProxyHandler) => (native = fakeNative({ proxy }));

  const live = (templates: unknown[], stats: unknown = { stats: { byCategory: {}, total: 40 } }): ProxyHandler =>
    ({ url }) => (url.endsWith("/stats") ? json(200, stats) : json(200, { templates, count: templates.length }));

  it("shows at most six templates of a live category and hides categories it does not show", async () => {
    const forms = Array.from({ length: 10 }, (_, i) => ({ id: `form-${i}`, name: `Form ${i}`, category: "forms", tags: ["Form"] }));
    const n = withProxy(live([...forms, { id: "biz", name: "Biz", category: "business" }, { id: "plain", name: "Plain" }]));
    const catalog = await loadTemplateCatalog(n.invoke, base, null);
    expect(catalog.source).toBe("live");
    expect(catalog.totalTemplates).toBe(40);
    expect(catalog.catalog.map((g) => [g.category, g.label, g.count, g.templates.map((t) => t.id)])).toEqual([
      ["forms", "Auth & Forms", 6, forms.slice(0, 6).map((f) => f.id)],
      ["landing-pages", "Greenfield Landing / SaaS", 1, ["plain"]],
    ]);
    expect(n.proxyCalls.map((c) => [c.method, c.url, c.token, c.body])).toEqual([
      ["GET", `${base}/stats`, null, null],
      ["GET", `${base}/templates`, null, null],
    ]);
  });

  it("names a template by its id in place of the title placeholder, with curated or derived phrases", async () => {
    const n = withProxy(
      live(
        [
          { id: "x", name: "{{TITLE}} Starter", category: "forms", tags: ["Alpha", "beta", "alpha"], description: "Sign up for the best newsletter ever" },
          { id: "auth-login-signup", category: "forms", tags: ["zzz"] },
        ],
        { stats: { categories: { forms: 21 }, totalTemplates: 99 } },
      ),
    );
    const [group] = (await loadTemplateCatalog(n.invoke, base, "tok")).catalog;
    expect(group.count).toBe(21);
    expect(group.templates[0]).toEqual({
      id: "x",
      category: "forms",
      name: "x Starter",
      variables: ["TITLE", "COMPANY_NAME", "TAGLINE"],
      useWhen: ["alpha", "beta", "sign", "best", "newsletter", "ever"],
    });
    expect(group.templates[1].name).toBe("auth-login-signup");
    expect(group.templates[1].useWhen).toEqual(["login", "signup", "oauth", "auth", "session"]);
    expect(n.proxyCalls.every((c) => c.token === "tok")).toBe(true);
  });

  const failures: [string, ProxyHandler][] = [
    ["statistics not ok", ({ url }) => (url.endsWith("/stats") ? json(500, {}) : json(200, { templates: [] }))],
    ["a list that is not JSON", ({ url }) => (url.endsWith("/stats") ? json(200, { stats: {} }) : json(200, "<html>"))],
    ["no template in a shown category", live([{ id: "biz", category: "business" }])],
    ["a transport failure", () => Promise.reject("Request failed: timed out")],
  ];
  it.each(failures)("falls back to the static catalogue on %s", async (_name, proxy) => {
    const n = withProxy(proxy);
    const catalog = await loadTemplateCatalog(n.invoke, base, null);
    expect(catalog).toEqual({ catalog: curatedTemplateGroups, totalTemplates: 188, source: "static" });
  });

  it("matches a vision, sending the token only when there is one", async () => {
    const n = withProxy(() => json(200, { success: true, html: "<p>hi</p>", template: { id: "a" } }));
    await expect(matchTemplate(n.invoke, base, "", "a shop")).resolves.toEqual({ success: true, html: "<p>hi</p>", template: { id: "a" } });
    await scaffoldTemplate(n.invoke, base, "tok", "a shop");
    expect(n.proxyCalls).toEqual([
      { method: "POST", url: `${base}/match`, token: null, body: '{"vision":"a shop"}' },
      { method: "POST", url: `${base}/scaffold`, token: "tok", body: '{"vision":"a shop"}' },
    ]);
  });

  const page = `<!doctype html>\n<html><head><title>503 Service Unavailable</title></head><body>${"x".repeat(400)}</body></html>`;
  const errors: [string, number, string, string, string][] = [
    ["a JSON detail", 503, '{"detail":"down"}', "down", "down"],
    ["a JSON error before message", 400, '{"message":"m","error":"e"}', "e", "e"],
    ["an HTML page", 503, `  ${page}  `, page.slice(0, 240), page.slice(0, 240)],
    ["an empty body", 502, "", "Template service error (502)", "Template scaffold error (502)"],
    ["JSON without a text", 500, '{"error":{"code":1}}', "Template service error (500)", "Template scaffold error (500)"],
  ];
  it.each(errors)("fails with the service's words on %s", async (_name, status, body, matchText, scaffoldText) => {
    const n = withProxy(() => ({ ok: false, status, body }));
    await expect(matchTemplate(n.invoke, base, null, "v")).rejects.toBe(matchText);
    await expect(scaffoldTemplate(n.invoke, base, null, "v")).rejects.toBe(scaffoldText);
  });

  it("fails with the parser's message on an ok reply that is not JSON", async () => {
    const n = withProxy(() => json(200, "not json"));
    await expect(matchTemplate(n.invoke, base, null, "v")).rejects.toThrow(SyntaxError);
  });

  it("reads the error text of a body", () => {
    expect(serviceErrorText('{"detail":"down"}')).toBe("down");
    expect(serviceErrorText("   ")).toBeNull();
    expect(serviceErrorText("[1]")).toBeNull();
  });
});
