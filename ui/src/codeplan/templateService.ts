// The page templates the engine knows: the built-in catalogue (ids, default
// variables and search tags, which steer matching), a short curated list for
// when nothing better is known, and the maker's template service, reached only
// through the native proxy.
import builtinCatalogue from "./builtinTemplates.json";
import { nativeCommands, type Invoke } from "./bridge";
export { templateServiceUrl } from "./serviceUrls";

export interface BuiltinTemplate {
  category: string;
  variables: string[];
  tags: string[];
}

/** Keyed by id, in catalogue order: the first template whose tag fits a request wins. */
export const builtinTemplates: Readonly<Record<string, BuiltinTemplate>> = builtinCatalogue;

export const BUILTIN_TEMPLATE_TOTAL = 188;

export function templateVariables(id: string): string[] {
  const entry = Object.prototype.hasOwnProperty.call(builtinTemplates, id) ? builtinTemplates[id] : undefined;
  return entry ? [...entry.variables] : ["TITLE", "COMPANY_NAME", "TAGLINE"];
}

export interface CatalogTemplate {
  id: string;
  category: string;
  name: string;
  variables: string[];
  useWhen: string[];
}

export interface CatalogGroup {
  category: string;
  label: string;
  count: number;
  templates: CatalogTemplate[];
}

export interface TemplateCatalog {
  catalog: CatalogGroup[];
  totalTemplates: number;
  source: "live" | "static";
}

const t = (id: string, category: string, name: string, variables: string[], useWhen: string[]): CatalogTemplate => ({
  id,
  category,
  name,
  variables,
  useWhen,
});

export const curatedTemplateGroups: readonly CatalogGroup[] = [
  {
    category: "forms",
    label: "Auth & Forms",
    count: 21,
    templates: [
      t("auth-login-signup", "forms", "Auth Login / Signup", ["TITLE", "COMPANY_NAME", "TAGLINE", "CTA_PRIMARY", "CTA_SECONDARY"], ["login", "signup", "oauth", "auth", "session"]),
      t("contact-form-floating-modern", "forms", "Contact Form", ["TITLE", "COMPANY_NAME", "EMAIL", "PHONE"], ["contact", "lead", "form"]),
    ],
  },
  {
    category: "dashboards",
    label: "DB / Admin CRUD",
    count: 4,
    templates: [
      t("modern-clean", "dashboards", "Modern Clean Dashboard", ["TITLE", "METRIC_1_VALUE", "METRIC_2_VALUE", "METRIC_3_VALUE"], ["dashboard", "admin", "crud", "analytics"]),
      t("professional-business", "dashboards", "Executive Dashboard", ["TITLE", "COMPANY_NAME", "YEAR"], ["kpi", "executive", "reporting"]),
      t("celestial-command-dashboard", "dashboards", "Celestial Command Dashboard", ["TITLE", "HERO_TITLE", "HERO_SUBTITLE"], ["cyber", "command", "ops"]),
    ],
  },
  {
    category: "blogs",
    label: "API Docs & Content",
    count: 13,
    templates: [
      t("api-docs-developer", "blogs", "API Developer Docs Velm", ["TITLE", "COMPANY_NAME", "DESCRIPTION"], ["api", "developer", "docs", "openapi", "rest"]),
    ],
  },
  {
    category: "ecommerce",
    label: "Commerce / Stripe-style",
    count: 17,
    templates: [
      t("aether-marketplace", "ecommerce", "Aether Marketplace", ["TITLE", "COMPANY_NAME", "CTA_TEXT", "HERO_TITLE"], ["shop", "store", "products", "marketplace"]),
      t("product-grid-shop-cyber", "ecommerce", "Product Grid Shop Cyber", ["TITLE", "BRAND_NAME", "CTA_PRIMARY"], ["product grid", "catalog", "ecommerce"]),
      t("sales-funnel-modern-clean", "funnels", "Sales Funnel / Checkout", ["TITLE", "COMPANY_NAME", "CTA_TEXT"], ["checkout", "billing", "stripe", "payment", "subscription", "funnel"]),
    ],
  },
  {
    category: "landing-pages",
    label: "Greenfield Landing / SaaS",
    count: 31,
    templates: [
      t("saas-startup-hero", "landing-pages", "SaaS Startup Hero", ["TITLE", "TAGLINE", "HERO_TITLE", "HERO_SUBTITLE", "CTA_PRIMARY", "CTA_SECONDARY"], ["saas", "startup", "landing", "hero", "new project"]),
      t("hello-world-minimal", "landing-pages", "Hello World Minimal", ["TITLE", "TAGLINE", "DESCRIPTION"], ["minimal", "starter", "blank", "greenfield"]),
    ],
  },
];

export const LIVE_CATEGORY_LABELS: Readonly<Record<string, string>> = {
  forms: "Auth & Forms",
  dashboards: "DB / Admin CRUD",
  blogs: "API Docs & Content",
  ecommerce: "Commerce / Stripe-style",
  funnels: "Commerce / Stripe-style",
  "landing-pages": "Greenfield Landing / SaaS",
  business: "Business / Funnels",
};

export const LIVE_CATEGORIES = ["forms", "dashboards", "blogs", "ecommerce", "funnels", "landing-pages"] as const;
const PER_CATEGORY = 6;

export function staticTemplateCatalog(): TemplateCatalog {
  return { catalog: structuredClone(curatedTemplateGroups) as CatalogGroup[], totalTemplates: BUILTIN_TEMPLATE_TOTAL, source: "static" };
}

type JsonRecord = Record<string, unknown>;
const isRecord = (v: unknown): v is JsonRecord => typeof v === "object" && v !== null && !Array.isArray(v);

/** The service's own words for a failed reply: its error, message or detail, else the start of the page it sent. */
export function serviceErrorText(body: string): string | null {
  try {
    const parsed: unknown = JSON.parse(body);
    if (isRecord(parsed)) {
      for (const key of ["error", "message", "detail"]) {
        const value = parsed[key];
        if (typeof value === "string" && value !== "") return value;
      }
    }
    return null;
  } catch {
    const text = body.trim().slice(0, 240);
    return text === "" ? null : text;
  }
}

async function postVision(invoke: Invoke, url: string, token: string | null, vision: string, failure: string): Promise<JsonRecord> {
  const reply = await nativeCommands(invoke).httpProxy("POST", url, token, JSON.stringify({ vision }));
  if (!reply.ok) throw serviceErrorText(reply.body) ?? `${failure} (${reply.status})`;
  const parsed: unknown = JSON.parse(reply.body);
  return parsed as JsonRecord;
}

/** The service's best template for a free-text vision, with its HTML. */
export function matchTemplate(invoke: Invoke, baseUrl: string, token: string | null, vision: string) {
  return postVision(invoke, `${baseUrl}/match`, token, vision, "Template service error");
}

/** The files the service proposes for a vision. */
export function scaffoldTemplate(invoke: Invoke, baseUrl: string, token: string | null, vision: string) {
  return postVision(invoke, `${baseUrl}/scaffold`, token, vision, "Template scaffold error");
}

function curatedUseWhen(id: string): string[] | null {
  for (const group of curatedTemplateGroups) {
    for (const template of group.templates) if (template.id === id && template.useWhen.length > 0) return [...template.useWhen];
  }
  return null;
}

function useWhenOf(id: string, tags: unknown, description: unknown): string[] {
  const curated = curatedUseWhen(id);
  if (curated) return curated;
  const words: string[] = [];
  const add = (w: string) => {
    if (words.length < 8 && w !== "" && !words.includes(w)) words.push(w);
  };
  if (Array.isArray(tags)) for (const tag of tags) if (typeof tag === "string") add(tag.toLowerCase());
  if (typeof description === "string") {
    for (const w of description.toLowerCase().split(/[^a-z0-9_]+/)) if (w.length > 3) add(w);
  }
  return words;
}

const numberOr = (...values: unknown[]) => values.find((v): v is number => typeof v === "number" && Number.isFinite(v));

/**
 * The live catalogue as the tools panel shows it, or the static one when the
 * service cannot give both its statistics and its list. Never fails.
 */
export async function loadTemplateCatalog(invoke: Invoke, baseUrl: string, token: string | null): Promise<TemplateCatalog> {
  try {
    const proxy = nativeCommands(invoke).httpProxy;
    const [statsReply, listReply] = await Promise.all([
      proxy("GET", `${baseUrl}/stats`, token),
      proxy("GET", `${baseUrl}/templates`, token),
    ]);
    if (!statsReply.ok || !listReply.ok) return staticTemplateCatalog();
    const statsBody: unknown = JSON.parse(statsReply.body);
    const listBody: unknown = JSON.parse(listReply.body);
    const stats = isRecord(statsBody) && isRecord(statsBody.stats) ? statsBody.stats : {};
    const counts = isRecord(stats.byCategory) ? stats.byCategory : isRecord(stats.categories) ? stats.categories : {};
    const listed = isRecord(listBody) && Array.isArray(listBody.templates) ? listBody.templates : [];
    const kept = new Map<string, CatalogTemplate[]>(LIVE_CATEGORIES.map((c) => [c, []]));
    for (const item of listed) {
      if (!isRecord(item) || typeof item.id !== "string") continue;
      const category = typeof item.category === "string" && item.category !== "" ? item.category : "landing-pages";
      const bucket = kept.get(category);
      if (!bucket || bucket.length >= PER_CATEGORY) continue;
      const id = item.id;
      const rawName = typeof item.name === "string" && item.name !== "" ? item.name : id;
      bucket.push({
        id,
        category,
        name: rawName.split("{{TITLE}}").join(id),
        variables: templateVariables(id),
        useWhen: useWhenOf(id, item.tags, item.description),
      });
    }
    const catalog: CatalogGroup[] = [];
    for (const category of LIVE_CATEGORIES) {
      const templates = kept.get(category)!;
      if (templates.length === 0) continue;
      const count = numberOr(counts[category]) ?? templates.length;
      catalog.push({ category, label: LIVE_CATEGORY_LABELS[category], count, templates });
    }
    if (catalog.length === 0) return staticTemplateCatalog();
    const totalTemplates =
      numberOr(stats.total, stats.totalTemplates, isRecord(listBody) ? listBody.count : undefined) ?? listed.length;
    return { catalog, totalTemplates, source: "live" };
  } catch {
    return staticTemplateCatalog();
  }
}
