// The page-side publisher. It travels to the publication tab as source text and
// runs there in the console's isolated world, one step per call, with its JSON
// arguments only: every helper lives inside the one function. Its progress is a
// global of that world, so a reload (a new document, a new world) loses it and
// the next step stops the job instead of repeating work on a fresh page.

/* eslint-disable @typescript-eslint/no-explicit-any */
export async function publicationPage(action: string, job: any, extra: any, transport: boolean): Promise<any> {
  const g = globalThis as any;
  const platform: string = String(job?.payload?.platform ?? "");
  const media: any = Array.isArray(job?.payload?.media) ? job.payload.media[0] : undefined;
  const caption: string = String(job?.payload?.caption ?? "");
  const settings: any = job?.payload?.settings ?? {};
  const now = () => Date.now();
  const fail = (message: string): never => {
    throw { publicationError: message };
  };
  const norm = (s: unknown) => String(s ?? "").replace(/\r/g, "").replace(/\u00a0/g, " ").trim();
  const squash = (s: unknown) => String(s ?? "").replace(/\s+/g, " ").trim();
  // Native page input accepts only UUID-shaped markers.
  const marker = () => crypto.randomUUID();
  const viewportLimited = platform === "instagram" || platform === "facebook";

  const rendered = (el: Element | null): boolean => {
    if (!el || !el.isConnected) return false;
    if (el.closest('[aria-hidden="true"],[inert]')) return false;
    const cs = getComputedStyle(el);
    if (cs.visibility === "hidden" || cs.display === "none" || cs.opacity === "0") return false;
    for (let p: Element | null = el; p; p = p.parentElement) {
      const ps = getComputedStyle(p);
      if (ps.display === "none" || ps.opacity === "0") return false;
    }
    return Array.from(el.getClientRects()).some((r) => r.width > 0 && r.height > 0);
  };
  const inViewport = (el: Element) => {
    const r = el.getBoundingClientRect();
    return r.bottom > 0 && r.right > 0 && r.top < innerHeight && r.left < innerWidth;
  };
  const inViewportVertically = (el: Element) => {
    const r = el.getBoundingClientRect();
    return r.right > 0 && r.left < innerWidth;
  };
  const visible = (el: Element | null): boolean => !!el && rendered(el) && (!viewportLimited || inViewport(el));
  const enabled = (el: Element | null): boolean =>
    !!el && visible(el) && !(el as HTMLButtonElement).disabled && el.getAttribute("aria-disabled") !== "true";
  const labelOf = (el: Element): string => {
    const aria = el.getAttribute("aria-label");
    if (aria && aria.trim()) return squash(aria);
    const by = el.getAttribute("aria-labelledby");
    if (by) {
      const text = by
        .split(/\s+/)
        .map((id) => document.getElementById(id)?.textContent ?? "")
        .join(" ");
      if (text.trim()) return squash(text);
    }
    return squash(el.textContent);
  };
  const CONTROL = "button,[role=button],[role=link],ytcp-button,ytcp-icon-button,ytcp-button-shape,tp-yt-paper-icon-button";
  const controls = (labels: string[], root: ParentNode = document, verticalScroll = false): Element[] => {
    const wanted = new Set(labels.map(squash));
    const matched = Array.from(root.querySelectorAll(CONTROL)).filter((el) => {
      if (!wanted.has(labelOf(el))) return false;
      if (enabled(el)) return true;
      return (
        verticalScroll &&
        rendered(el) &&
        inViewportVertically(el) &&
        !(el as HTMLButtonElement).disabled &&
        el.getAttribute("aria-disabled") !== "true"
      );
    });
    return matched.filter((el) => !matched.some((o) => o !== el && el.contains(o)));
  };
  const click = (labels: string[], root: ParentNode = document): boolean => {
    const found = controls(labels, root);
    if (found.length !== 1) return false;
    (found[0] as HTMLElement).click();
    return true;
  };
  const draftRoot = (el: Element) => el.closest(".DraftEditor-root") ?? (el.querySelector(".DraftEditor-root") as Element | null);
  const read = (el: Element): string => {
    const draft = draftRoot(el);
    if (draft) {
      const blocks = Array.from(draft.querySelectorAll('[data-block="true"]'));
      if (blocks.length) return norm(blocks.map((b) => b.textContent ?? "").join("\n"));
    }
    if (el instanceof HTMLInputElement || el instanceof HTMLTextAreaElement) return norm(el.value);
    return norm((el as HTMLElement).innerText ?? el.textContent);
  };
  const fill = (field: Element | null, value: string) => {
    if (!field) fail("The platform text field is unavailable.");
    const el = field as HTMLElement;
    const text = norm(value);
    el.focus();
    if (el instanceof HTMLInputElement || el instanceof HTMLTextAreaElement) {
      const proto = el instanceof HTMLInputElement ? HTMLInputElement.prototype : HTMLTextAreaElement.prototype;
      Object.getOwnPropertyDescriptor(proto, "value")!.set!.call(el, text);
      el.dispatchEvent(new Event("input", { bubbles: true }));
      el.dispatchEvent(new Event("change", { bubbles: true }));
    } else if (draftRoot(el)) {
      document.execCommand("selectAll");
      el.dispatchEvent(new MouseEvent("mouseup", { bubbles: true }));
      const data = new DataTransfer();
      data.setData("text/plain", text);
      const taken = !el.dispatchEvent(new ClipboardEvent("paste", { clipboardData: data, bubbles: true, cancelable: true }));
      if (!taken) fail("The caption editor did not accept the approved text.");
      el.dispatchEvent(new Event("input", { bubbles: true }));
    } else {
      document.execCommand("selectAll");
      if (platform === "facebook") {
        document.execCommand("delete");
        text.split("\n").forEach((line, i) => {
          if (i) document.execCommand("insertLineBreak");
          if (line) document.execCommand("insertText", false, line);
        });
      } else document.execCommand("insertText", false, text);
      el.dispatchEvent(new Event("input", { bubbles: true }));
    }
    if (!el.isConnected || read(el) !== text) fail("The platform did not retain the exact approved text.");
  };
  const single = <T>(list: T[]): T | undefined => (list.length === 1 ? list[0] : undefined);
  const innermost = (list: Element[]) => list.filter((el) => !list.some((o) => o !== el && el.contains(o)));
  const dialogs = () => Array.from(document.querySelectorAll('[role="dialog"],dialog')).filter(visible);
  const panel = (): ParentNode | undefined => {
    if (platform === "instagram") {
      const ok = dialogs().filter(
        (d) =>
          !!d.querySelector('input[type="file"],textarea,[contenteditable="true"],video,canvas') ||
          controls(["Select from computer", "Vom Computer auswählen", "Vom Computer aus auswählen", "Dateien auswählen", "Next", "Weiter", "Share", "Teilen"], d).length > 0,
      );
      return single(innermost(ok));
    }
    if (platform === "facebook") {
      const ok = dialogs().filter(
        (d) =>
          Array.from(d.querySelectorAll('[contenteditable="true"][role="textbox"]')).some(visible) ||
          controls(["Next", "Weiter", "Post", "Posten", "Veröffentlichen", "Share", "Teilen", "Share now", "Jetzt teilen"], d).length > 0,
      );
      return single(innermost(ok));
    }
    return document;
  };
  const captionField = (): Element | undefined => {
    if (platform === "instagram" || platform === "facebook") {
      const p = panel();
      if (!p) return undefined;
      return Array.from(p.querySelectorAll('textarea,[contenteditable="true"][role="textbox"]')).find(visible);
    }
    if (platform === "twitter") return document.querySelector('[data-testid="tweetTextarea_0"]') ?? undefined;
    if (platform === "tiktok")
      return (
        Array.from(document.querySelectorAll('[contenteditable="true"][role="textbox"],.public-DraftEditor-content,.caption-editor [contenteditable="true"]')).find(rendered) ??
        undefined
      );
    if (platform === "youtube") return document.querySelector('#description-textarea [contenteditable="true"],#description-textarea #textbox') ?? undefined;
    return undefined;
  };
  const publishControl = (): Element | undefined => {
    if (platform === "youtube") return Array.from(document.querySelectorAll("#done-button")).find(enabled);
    if (platform === "twitter") return Array.from(document.querySelectorAll('[data-testid="tweetButton"]')).find(enabled);
    const p = panel();
    if (!p) return undefined;
    if (platform === "instagram") return single(controls(["Share", "Teilen"], p));
    const labels = ["Post", "Posten", "Veröffentlichen"];
    if (platform === "facebook" && state()?.facebookReviewEntered && controls(["Next", "Weiter"], p).length === 0)
      labels.push("Share", "Teilen", "Share now", "Jetzt teilen");
    return single(controls(labels, p));
  };
  const state = (): any => g.__quelmarisPublication;
  const links = () => Array.from(document.querySelectorAll("a[href]")).map((a) => (a as HTMLAnchorElement).href);
  const progressBelowMax = (root: ParentNode) =>
    Array.from(root.querySelectorAll('progress,[role="progressbar"]')).some((el) => {
      if (!visible(el)) return false;
      const value = Number(el instanceof HTMLProgressElement ? el.value : el.getAttribute("aria-valuenow"));
      const max = Number(el instanceof HTMLProgressElement ? el.max : (el.getAttribute("aria-valuemax") ?? 100));
      return Number.isFinite(value) && Number.isFinite(max) && value < max;
    });
  const fileInputs = (root: ParentNode) =>
    Array.from(root.querySelectorAll('input[type="file"]')).filter((el) => !(el as HTMLInputElement).disabled) as HTMLInputElement[];
  const candidates = (root: ParentNode) =>
    fileInputs(root).filter((input) => {
      const accept = (input.getAttribute("accept") ?? "").split(",").map((s) => s.trim().toLowerCase()).filter(Boolean);
      if (!accept.length || accept.includes("*")) return true;
      const mime = String(media?.mime ?? "").toLowerCase();
      return accept.some((a) => a === mime || a === mime.split("/")[0] + "/*" || a === ".mp4" || a === ".jpg");
    });

  const checkPage = () => {
    const hosts: Record<string, string[]> = {
      instagram: ["www.instagram.com"],
      facebook: ["www.facebook.com"],
      twitter: ["x.com"],
      tiktok: ["www.tiktok.com", "tiktok.com"],
      youtube: ["studio.youtube.com"],
    };
    if (location.protocol !== "https:" || !(hosts[platform] ?? []).includes(location.hostname)) fail("The publishing tab changed websites.");
    const loginPath = /(^|\/)(login|signin|challenge|checkpoint|two_factor)(\/|$|[._-])/i.test(location.pathname);
    const secret = Array.from(document.querySelectorAll('input[type="password"],input[autocomplete="one-time-code"]')).some(visible);
    if (loginPath || secret) fail("Complete the platform login or verification in this tab, then review the job in Ostrel.");
  };
  const tiktokEditorError = () =>
    platform === "tiktok" &&
    !captionField() &&
    controls(["Try again"]).length === 1 &&
    Array.from(document.querySelectorAll("body *")).some(
      (el) => visible(el) && el.children.length === 0 && /Something went wrong|Es ist etwas schiefgelaufen/.test(el.textContent ?? ""),
    );

  const diagnostics = () => {
    const s = state();
    const words = /post|share|teilen|next|weiter|upload|publish|veröffentlich|select|auswählen|create|erstellen|done|tweet/i;
    const all = Array.from(document.querySelectorAll(CONTROL));
    const distinct = (list: string[], cap: number) => Array.from(new Set(list.filter(Boolean))).slice(0, cap);
    const field = captionField();
    const record: any = {
      headings: Array.from(document.querySelectorAll('h1,h2,h3,[role="heading"]')).filter(visible).map((h) => squash(h.textContent).slice(0, 120)).slice(0, 5),
      path: location.pathname.slice(0, 200),
      editorError: tiktokEditorError(),
      viewport: { width: innerWidth, height: innerHeight },
      offscreenControls: all.filter((el) => rendered(el) && !inViewport(el)).map(labelOf).filter(Boolean).slice(0, 3),
      sections: distinct(Array.from(document.querySelectorAll("[data-testid],[data-e2e]")).map((el) => el.getAttribute("data-testid") ?? el.getAttribute("data-e2e") ?? ""), 20),
      controls: distinct(all.filter(visible).map(labelOf).filter((l) => l.length < 80 && words.test(l)), 12),
      nextControls: controls(["Next", "Weiter"], document, true).map(labelOf).slice(0, 6),
      mediaState: { uploaded: !!s?.uploaded, bytes: s?.bytes ?? 0 },
      transferMode: s?.transferMode ?? null,
      captionReadback:
        viewportLimited && field
          ? {
              text: read(field).slice(0, 700),
              length: read(field).length,
              tag: field.tagName.toLowerCase(),
              editor: draftRoot(field) ? "draft" : field instanceof HTMLTextAreaElement ? "textarea" : "editable",
              children: Array.from(field.children).map((c) => c.tagName.toLowerCase()).slice(0, 10),
            }
          : null,
      preparation: {
        disclosure: !!s?.disclosureSet,
        review: !!s?.facebookReviewEntered,
        captionPresent: !!field,
        captionSet: !!s?.captionSet,
        captionMatching: !!field && read(field) === norm(caption),
        publishEnabled: !!publishControl(),
        progress: progressBelowMax(document),
      },
      nextNavigation: platform === "facebook" ? (s?.facebookNextStages ?? []).map((x: any) => ({ attempts: x.attempts, at: x.at })) : null,
      confirmations: s?.clicked ? dialogs().map((d) => squash(d.textContent).slice(0, 200)).slice(0, 3) : [],
      alerts: Array.from(document.querySelectorAll('[role="alert"],[role="status"]')).filter(visible).map((a) => squash(a.textContent).slice(0, 200)).slice(0, 3),
      fileInputs: fileInputs(document)
        .map((i) => ({ accept: (i.getAttribute("accept") ?? "").slice(0, 80), multiple: i.multiple, files: i.files?.length ?? 0 }))
        .slice(0, 8),
      fields: Array.from(document.querySelectorAll('input[type="radio"],input[type="checkbox"],[role="radio"],[role="switch"],[role="checkbox"]'))
        .filter(rendered)
        .map((el) => ({
          name: (el.getAttribute("name") ?? labelOf(el)).slice(0, 80),
          checked: (el as HTMLInputElement).checked === true || el.getAttribute("aria-checked") === "true",
        }))
        .slice(0, 10),
    };
    const size = () => JSON.stringify(record).replace(/[^\x00-\x7f]/g, "······").length;
    for (const key of ["fileInputs", "alerts", "controls", "sections", "fields", "confirmations", "offscreenControls", "headings"])
      while (size() > 4200 && record[key].length) record[key].pop();
    return record;
  };

  const b64 = (text: string) => {
    const raw = atob(text);
    const out = new Uint8Array(raw.length);
    for (let i = 0; i < raw.length; i++) out[i] = raw.charCodeAt(i);
    return out;
  };
  const hex = (buf: ArrayBuffer) => Array.from(new Uint8Array(buf), (b) => b.toString(16).padStart(2, "0")).join("");

  const requireState = () => {
    const s = state();
    if (!s || s.id !== job?.id || s.sha !== job?.payload_sha256) fail("The page was reloaded during production. Inspect the platform before retrying.");
    return s;
  };
  const tiktokIntro = (s: any) => {
    if (platform !== "tiktok") return undefined;
    s.dismissedPrompts ??= [];
    const kinds: [string, string[]][] = [
      ["checks", ["Cancel", "Abbrechen"]],
      ["intro", ["Got it", "Verstanden"]],
    ];
    const shown = dialogs();
    for (const [kind, labels] of kinds) {
      if (s.dismissedPrompts.includes(kind)) continue;
      for (const d of shown)
        if (controls(labels, d).length === 1) {
          (controls(labels, d)[0] as HTMLElement).click();
          s.dismissedPrompts.push(kind);
          return { waiting: true, message: "Closing TikTok’s introductory setup." };
        }
    }
    return undefined;
  };

  const run = async (): Promise<any> => {
    checkPage();
    if (action !== "diagnostics" && tiktokEditorError())
      fail("TikTok could not load the video editor. Its page shows “Try again”. This job has stopped; nothing was published.");
    if (action === "diagnostics") return diagnostics();
    if (action === "accountMenu") {
      const menu = Array.from(
        document.querySelectorAll('button[aria-label*="account" i],button[aria-label*="avatar" i],#avatar-btn,[data-e2e="profile-icon"]'),
      ).find(visible);
      if (menu) (menu as HTMLElement).click();
      return { waiting: true };
    }
    if (action === "start") {
      const s = state();
      if (s && s.id !== job?.id && !s.completed) fail("Another post is already being prepared in this tab.");
      if (!s || s.id !== job?.id)
        g.__quelmarisPublication = {
          id: job?.id,
          sha: job?.payload_sha256,
          initialLinks: links(),
          started: now(),
          steps: 0,
          completed: false,
          composerOpened: false,
          input: null,
          transferMode: null,
          nativeMarker: null,
          nativeStarted: false,
          dropTarget: null,
          chunks: [],
          bytes: 0,
          transferredAt: null,
          uploaded: false,
          inputReconciled: false,
          captionSet: false,
          nativeCaptionStarted: false,
          nativeCaptionAttempts: 0,
          captionMarker: null,
          titleSet: false,
          disclosureSet: false,
          disclosureExpanded: false,
          attributesOpened: false,
          facebookDisclosureOpened: false,
          facebookDisclosureClosed: false,
          awaitingAiConfirmation: false,
          facebookReviewEntered: false,
          facebookUploadSettledAt: null,
          facebookNextStages: [],
          dismissedPrompts: [],
          ready: false,
          clicked: false,
          clickedAt: null,
          nativeNextEvidence: null,
        };
      return { started: true };
    }
    const known = ["composer", "mediaBegin", "nativeBegin", "nativeComplete", "mediaChunk", "mediaEnd", "mediaStatus", "prepare", "submit", "receipt"];
    if (!known.includes(action)) fail("Unsupported publication operation.");
    const s = requireState();
    s.steps++;
    if (action === "composer" || action === "prepare" || action === "mediaStatus") {
      const intro = tiktokIntro(s);
      if (intro) return intro;
    }

    if (action === "composer") {
      const p = panel();
      if (platform === "tiktok" && controls(["Discard", "Verwerfen"]).length > 0)
        fail("TikTok has an unfinished edit. Save it or choose Discard / Verwerfen in that tab, then retry this post in Ostrel. No new video was uploaded.");
      const open =
        platform === "instagram"
          ? !!p && (fileInputs(p).length > 0 || controls(["Select from computer", "Vom Computer auswählen", "Vom Computer aus auswählen", "Dateien auswählen"], p).length > 0)
          : platform === "facebook"
            ? dialogs().some((d) => Array.from(d.querySelectorAll('[contenteditable="true"]')).some(visible))
            : platform === "twitter"
              ? !!captionField()
              : fileInputs(document).length > 0;
      if (open) {
        s.composerOpened = true;
        return { ready: true };
      }
      if (platform === "instagram") {
        if (click(["Post", "Beitrag"])) return { waiting: true, message: "Waiting for Instagram’s Post option or upload window." };
        if (click(["Create", "New post", "Erstellen", "Neuer Beitrag"])) {
          s.createMenuOpened = true;
          return { waiting: true, message: "Waiting for Instagram’s Post option or upload window." };
        }
        if (s.createMenuOpened) return { waiting: true, message: "Waiting for Instagram’s Post option or upload window." };
      } else if (platform === "facebook") {
        if (click(["Photo/video", "Foto/Video"], p ?? document) && p) return { waiting: true, message: "Waiting for the platform composer." };
        const prompt = single(
          Array.from(document.querySelectorAll(CONTROL)).filter(
            (el) => enabled(el) && /^(What.s on your mind|Was machst du gerade|Was denkst du gerade)/.test(labelOf(el)),
          ),
        );
        if (prompt) (prompt as HTMLElement).click();
        else click(["Create post", "Beitrag erstellen"]);
      } else if (platform === "youtube") {
        const icon = Array.from(document.querySelectorAll("#upload-icon,ytcp-button#create-icon")).find(enabled);
        if (!click(["Upload videos", "Videos hochladen"]) && icon) (icon as HTMLElement).click();
        else if (!icon) click(["Create", "Erstellen"]);
      }
      return { waiting: true, message: "Waiting for the platform composer." };
    }

    if (action === "mediaBegin") {
      const p = panel();
      if (!p) fail("The active upload window is unavailable. No file was transferred.");
      const found = candidates(p!);
      if (transport && viewportLimited) {
        if (found.length !== 1) fail("A unique media upload field was not found inside the active composer.");
        if (s.nativeMarker || s.nativeStarted) fail("Native media selection was already started. Inspect the composer before retrying.");
        const mark = marker();
        if (platform === "instagram") {
          const chooser = controls(["Select from computer", "Vom Computer auswählen", "Vom Computer aus auswählen", "Dateien auswählen"], p);
          if (chooser.length !== 1) fail("Instagram’s Select from computer control is unavailable.");
          chooser[0].setAttribute("data-quelmaris-native-select", mark);
        }
        found[0].setAttribute("data-quelmaris-native-upload", mark);
        s.input = mark;
        s.nativeMarker = mark;
        s.transferMode = "native_file";
        return { ready: true, nativeTarget: mark };
      }
      const pick = (mode: string, el: Element) => {
        const mark = marker();
        el.setAttribute("data-quelmaris-upload-target", mark);
        s.transferMode = mode;
        if (mode === "drop") s.dropTarget = mark;
        else s.input = mark;
        s.chunks = [];
        s.bytes = 0;
        return { ready: true };
      };
      if (platform === "instagram" && found.length === 1) return pick("input", found[0]);
      if (platform === "instagram") {
        const prompt = single(controls(["Select from computer", "Vom Computer auswählen", "Vom Computer aus auswählen", "Dateien auswählen"], p));
        if (prompt) return pick("drop", prompt);
      }
      if (platform === "tiktok") {
        const container = Array.from(document.querySelectorAll('[data-e2e="select_video_container"],[data-e2e="upload_container"]')).find(visible);
        if (container && found.length !== 1) return pick("drop", container);
      }
      if (found.length === 1) return pick("input", found[0]);
      if (platform === "facebook" && click(["Photo/video", "Foto/Video"], p)) return { waiting: true };
      fail("A unique media upload field was not found. Leave the tab open for review.");
    }

    const marked = (mark: string | null, attr: string) => (mark ? document.querySelector(`[${attr}="${CSS.escape(mark)}"]`) : null);

    if (action === "nativeBegin" || action === "nativeComplete") {
      const input = marked(s.nativeMarker, "data-quelmaris-native-upload");
      if (!input || !input.isConnected || extra?.marker !== undefined && extra.marker !== s.nativeMarker) fail("The native upload field changed.");
      if (action === "nativeBegin") {
        s.nativeStarted = true;
        return { ready: true };
      }
      if (!s.nativeStarted) fail("Native media selection was not started.");
      input!.removeAttribute("data-quelmaris-native-upload");
      document.querySelector("[data-quelmaris-native-select]")?.removeAttribute("data-quelmaris-native-select");
      s.transferredAt = now();
      s.uploaded = true;
      return { transferred: true, accepted: false };
    }

    if (action === "mediaChunk") {
      const data = extra?.data;
      if (typeof data !== "string" || data.length > 750_000 || !/^[A-Za-z0-9+/]*={0,2}$/.test(data) || !media) fail("Invalid media transfer.");
      let bytes: Uint8Array;
      try {
        bytes = b64(data);
      } catch {
        return fail("Invalid media transfer.");
      }
      if (s.bytes + bytes.length > Number(media.size) || s.bytes + bytes.length > 52_428_800) fail("The media exceeds its approved size.");
      s.chunks.push(bytes);
      s.bytes += bytes.length;
      return { bytes: s.bytes };
    }

    if (action === "mediaEnd") {
      if (!media) fail("Invalid media transfer.");
      const target = s.transferMode === "drop" ? marked(s.dropTarget, "data-quelmaris-upload-target") : marked(s.input, "data-quelmaris-upload-target");
      if (s.bytes !== Number(media.size) || !target || !target.isConnected) fail("Media upload interrupted.");
      const blob = new Blob(s.chunks, { type: String(media.mime) });
      const digest = hex(await crypto.subtle.digest("SHA-256", await blob.arrayBuffer()));
      if (digest !== String(media.sha256).toLowerCase()) {
        s.chunks = [];
        s.bytes = 0;
        fail("The media integrity check failed.");
      }
      const file = new File([blob], String(media.name), { type: String(media.mime) });
      const data = new DataTransfer();
      data.items.add(file);
      if (s.transferMode === "drop") {
        const r = target!.getBoundingClientRect();
        const at = { clientX: r.left + r.width / 2, clientY: r.top + r.height / 2 };
        for (const type of ["dragenter", "dragover", "drop"])
          target!.dispatchEvent(new DragEvent(type, { bubbles: true, cancelable: true, dataTransfer: data, ...at }));
      } else {
        (target as HTMLInputElement).files = data.files;
        target!.dispatchEvent(new Event("input", { bubbles: true }));
        target!.dispatchEvent(new Event("change", { bubbles: true }));
      }
      s.chunks = [];
      s.transferredAt = now();
      s.uploaded = true;
      return { transferred: true, accepted: platform !== "instagram" && platform !== "tiktok" };
    }

    if (action === "mediaStatus") {
      if (!s.transferredAt) fail("No media handoff was made.");
      const since = now() - s.transferredAt;
      if (platform === "tiktok") {
        const prompt = controls(["Select video", "Video auswählen", "Choose video"]).length > 0;
        if (!prompt && captionField()) return { ready: true, accepted: true };
        if (prompt && since >= 30_000) fail("TikTok still shows Select video. The video has not been accepted.");
        return { waiting: true };
      }
      if (platform === "facebook") {
        const p = panel() ?? document;
        const removal = controls(["Remove photo", "Remove video", "Foto entfernen", "Video entfernen", "Remove", "Entfernen"], p).length > 0;
        const preview = Array.from(p.querySelectorAll("video,img[src^='blob:'],canvas")).some(visible);
        if (removal || preview) return { ready: true, accepted: true };
        return { waiting: true };
      }
      if (platform === "instagram") {
        const reels = dialogs().find((d) => /videos? (posts? )?(are|will be|is) (now )?shared as reels|als Reels/i.test(squash(d.textContent)));
        if (reels && click(["OK", "Ok"], reels)) return { waiting: true };
        const p = panel() ?? document;
        const prompt = controls(["Select from computer", "Vom Computer auswählen", "Vom Computer aus auswählen", "Dateien auswählen"], p).length > 0;
        const progress = !prompt
          ? false
          : !!Array.from(p.querySelectorAll('progress,[role="progressbar"]')).find(visible);
        if (!prompt && (Array.from(p.querySelectorAll("video,canvas,img[src^='blob:']")).some(visible) || captionField() || controls(["Next", "Weiter"], p).length))
          return { ready: true, accepted: true };
        if (prompt && s.transferMode === "native_file" && since >= 20_000 && !s.inputReconciled) {
          s.inputReconciled = true;
          const input = fileInputs(p)[0];
          const f = input?.files?.length === 1 ? input.files[0] : undefined;
          if (input && f && f.size === Number(media?.size) && f.type === String(media?.mime)) {
            input.dispatchEvent(new Event("input", { bubbles: true }));
            input.dispatchEvent(new Event("change", { bubbles: true }));
          }
        }
        if (prompt && !progress && since >= 120_000) fail("Instagram still shows Select from computer. The video has not been accepted.");
        return { waiting: true };
      }
      return { ready: true, accepted: true };
    }

    if (action === "prepare") {
      if (media && !s.uploaded) fail("The approved media has not been uploaded.");
      const field = captionField();
      // Instagram and TikTok show the caption field only after their own steps,
      // which come below; X has it from the start.
      if (!s.captionSet && !field && platform === "twitter") fail("The platform text field is unavailable.");
      if (!s.captionSet && field) {
        if (transport && (viewportLimited || platform === "tiktok")) {
          if (!s.nativeCaptionStarted) {
            s.nativeCaptionStarted = true;
            s.nativeCaptionAttempts = 1;
            s.captionMarker = marker();
            field.setAttribute("data-quelmaris-native-caption", s.captionMarker);
            return { waiting: true, nativeCaption: s.captionMarker };
          }
          if (read(field) === norm(caption)) {
            field.removeAttribute("data-quelmaris-native-caption");
            s.captionSet = true;
            return { waiting: true };
          }
          if (s.nativeCaptionAttempts < 2) {
            s.nativeCaptionAttempts++;
            field.setAttribute("data-quelmaris-native-caption", s.captionMarker);
            return { waiting: true, nativeCaption: s.captionMarker, message: "Replacing the incomplete caption after the editor settled." };
          }
          fail("The platform did not retain the exact approved caption after native text entry.");
        }
        fill(field, caption);
        s.captionSet = true;
        return { waiting: true };
      }
      if (platform === "youtube") {
        const radio = (names: string[]) =>
          Array.from(document.querySelectorAll("[name],[id]")).find(
            (el) => (names.includes(el.getAttribute("name") ?? "") || names.includes(el.id)) && (el.matches('[role="radio"],input[type="radio"],tp-yt-paper-radio-button')),
          ) as HTMLElement | undefined;
        const checked = (el: Element) => (el as HTMLInputElement).checked === true || el.getAttribute("aria-checked") === "true" || el.hasAttribute("checked");
        const choose = (names: string[], message?: string) => {
          const el = radio(names);
          if (el && !checked(el) && enabled(el)) {
            el.click();
            return message ? { waiting: true, message } : { waiting: true };
          }
          return undefined;
        };
        if (!s.titleSet && settings.title !== undefined) {
          const title = document.querySelector('#title-textarea [contenteditable="true"],#title-textarea #textbox');
          if (title) {
            fill(title, String(settings.title));
            s.titleSet = true;
            return { waiting: true };
          }
        }
        const audience = choose(
          settings.made_for_kids ? ["VIDEO_MADE_FOR_KIDS_MFK", "MADE_FOR_KIDS"] : ["VIDEO_MADE_FOR_KIDS_NOT_MFK", "NOT_MADE_FOR_KIDS"],
          "Confirming the audience setting.",
        );
        if (audience) return audience;
        if (!s.captionSet || !s.titleSet) return { waiting: true, message: "Waiting for YouTube’s video details form." };
        const paid = choose(
          settings.paid_promotion ? ["VIDEO_PAID_PRODUCT_PLACEMENT_NOTIFY"] : ["VIDEO_PAID_PRODUCT_PLACEMENT_NO"],
          "Confirming the paid-promotion setting.",
        );
        if (paid) return paid;
        if (!s.disclosureSet) {
          const synthetic = !!settings.synthetic_media;
          const headings = new Set(
            "ai use|ai usage|use of ai|verwendung von ki|ki-nutzung|altered content|altered or synthetic content|veränderte inhalte|geänderte inhalte|veränderte oder synthetische inhalte|contenu modifié".split("|"),
          );
          const radioLabel = (el: Element) => labelOf(el);
          const groups: { yes: HTMLElement; no: HTMLElement }[] = [];
          for (const h of Array.from(document.querySelectorAll("body *")).filter(
            (el) => el.children.length === 0 && visible(el) && headings.has(squash(el.textContent).toLowerCase().replace(/\s*[:*]$/, "")),
          )) {
            let up: Element | null = h;
            for (let i = 0; i < 7 && up; i++, up = up.parentElement) {
              const radios = Array.from(up.querySelectorAll('[role="radio"],input[type="radio"],tp-yt-paper-radio-button'));
              if (radios.length !== 2) continue;
              const yes = radios.find((r) => /^(Yes|Ja|Oui|Ja, es wurde KI verwendet)$/.test(radioLabel(r)));
              const no = radios.find((r) => /^(No|Nein|Non|Nein, es wurde keine KI verwendet)$/.test(radioLabel(r)));
              if (yes && no && !groups.some((g2) => g2.yes === yes)) groups.push({ yes: yes as HTMLElement, no: no as HTMLElement });
              break;
            }
          }
          let target: HTMLElement | undefined;
          if (groups.length === 1) target = synthetic ? groups[0].yes : groups[0].no;
          else
            target = radio(
              synthetic
                ? ["VIDEO_HAS_ALTERED_CONTENT_YES", "VIDEO_HAS_ALTERED_CONTENT", "HAS_ALTERED_CONTENT"]
                : ["VIDEO_HAS_ALTERED_CONTENT_NO", "VIDEO_HAS_NO_ALTERED_CONTENT", "NO_ALTERED_CONTENT"],
            );
          if (target && checked(target)) s.disclosureSet = true;
          else if (target) {
            target.click();
            return { waiting: true, message: "Confirming the generated-content setting." };
          } else if (!synthetic && publishControl()) s.disclosureSet = true;
          else if (!s.disclosureExpanded && click(["Show more", "Mehr anzeigen", "Show advanced settings", "Erweiterte Einstellungen anzeigen"])) {
            s.disclosureExpanded = true;
            return { waiting: true };
          } else if (!s.attributesOpened && click(["Attributes", "Attribute"])) {
            s.attributesOpened = true;
            return { waiting: true };
          } else return { waiting: true, message: "Waiting for the AI use / Verwendung von KI setting." };
        }
        const visibility = String(settings.visibility ?? "").toUpperCase();
        const vis = visibility ? radio([visibility]) : undefined;
        if (vis && !checked(vis)) {
          vis.click();
          return { waiting: true };
        }
        if (vis && checked(vis) && publishControl()) {
          s.ready = true;
          return { ready: true };
        }
        const next = Array.from(document.querySelectorAll("#next-button")).find(enabled);
        if (next) {
          (next as HTMLElement).click();
          return { waiting: true };
        }
        return { waiting: true, message: "Waiting for upload processing and required post settings." };
      }
      if (platform === "instagram" && !field) {
        if (click(["Next", "Weiter"], panel() ?? document)) return { waiting: true };
        return { waiting: true, message: "Waiting for Instagram to finish processing the uploaded media." };
      }
      if (platform === "tiktok" && !field) return { waiting: true, message: "Waiting for TikTok’s video details form." };
      const p = panel() ?? document;
      const checkedBox = (el: Element) => (el as HTMLInputElement).checked === true || el.getAttribute("aria-checked") === "true";
      const aiWords = ["AI-generated content", "AI-generated", "KI-generierte Inhalte", "Add AI label", "KI-Kennzeichnung hinzufügen", "KI-Label hinzufügen"];
      const aiToggle = (): Element | undefined => {
        if (platform === "tiktok") {
          const own = Array.from(document.querySelectorAll('[data-e2e="aigc_container"] [role="switch"],[data-e2e="aigc_container"] input[type="checkbox"]')).find(rendered);
          if (own) return own;
        }
        const boxes = Array.from(p.querySelectorAll('[role="switch"],[role="checkbox"],input[type="checkbox"]')).filter(rendered);
        const named = boxes.filter((b) => aiWords.some((w) => labelOf(b).includes(w) || squash(b.closest("label")?.textContent).includes(w)));
        if (named.length === 1) return named[0];
        const near = boxes.filter((b) => {
          let up: Element | null = b.parentElement;
          for (let i = 0; i < 5 && up; i++, up = up.parentElement)
            if (Array.from(up.querySelectorAll("*")).some((t) => t.children.length === 0 && aiWords.includes(squash(t.textContent)))) return true;
          return false;
        });
        return near.length === 1 ? near[0] : undefined;
      };
      if (settings.synthetic_media && ["instagram", "facebook", "tiktok"].includes(platform) && !s.disclosureSet) {
        if (platform === "facebook" && !s.facebookDisclosureOpened) {
          if (controls(["AI label on", "KI-Label ein"]).length === 1) {
            s.disclosureSet = true;
            s.facebookDisclosureClosed = true;
            return { waiting: true, message: "Facebook AI label is enabled." };
          }
          if (click(["AI label off", "KI-Label aus"])) {
            s.facebookDisclosureOpened = true;
            return { waiting: true, message: "Opening Facebook’s AI-label setting." };
          }
        }
        const toggle = aiToggle();
        if (toggle && checkedBox(toggle)) {
          s.disclosureSet = true;
          s.awaitingAiConfirmation = false;
        } else if (platform === "tiktok" && s.awaitingAiConfirmation) {
          const confirm = dialogs().find(
            (d) =>
              !!d.querySelector('img[src*="aigc" i],img[alt*="AI" i]') ||
              Array.from(d.querySelectorAll('h1,h2,h3,h4,[role="heading"]')).some((x) => /\b(AI|KI)\b.*(label|Label|Kennzeichnung)/.test(squash(x.textContent))),
          );
          if (confirm && click(["Turn on", "Enable", "Aktivieren", "Einschalten", "Kennzeichnung aktivieren"], confirm)) return { waiting: true, message: "Confirming TikTok’s AI label." };
          return { waiting: true, message: "Waiting for TikTok’s AI-label confirmation." };
        } else if (toggle && enabled(toggle)) {
          (toggle as HTMLElement).click();
          if (platform === "tiktok") s.awaitingAiConfirmation = true;
          return { waiting: true, message: "Confirming the generated-content label." };
        } else if (!s.attributesOpened) {
          s.attributesOpened = true;
          const section = platform === "tiktok" ? Array.from(document.querySelectorAll('[data-e2e="advanced_settings_container"] [aria-expanded="false"]')).find(enabled) : undefined;
          if (section) {
            (section as HTMLElement).click();
            return { waiting: true };
          }
          if (click(["Advanced settings", "Erweiterte Einstellungen", "More options", "Weitere Optionen", "Show more", "Mehr anzeigen"], p)) return { waiting: true };
          return { waiting: true, message: "Waiting for the generated-content label in the video details." };
        } else return { waiting: true, message: "Waiting for the generated-content label in the video details." };
      }
      if (platform === "facebook" && s.facebookDisclosureOpened && !s.facebookDisclosureClosed && s.disclosureSet) {
        if (click(["AI label on", "KI-Label ein"])) {
          s.facebookDisclosureClosed = true;
          return { waiting: true, message: "Closing Facebook’s AI-label settings." };
        }
        if (!field && click(["Back", "Zurück"])) {
          s.facebookDisclosureClosed = true;
          return { waiting: true, message: "Returning from Facebook’s AI-label settings." };
        }
      }
      if (platform === "facebook" && s.facebookDisclosureClosed && controls(["AI label off", "KI-Label aus"]).length > 0) fail("Facebook’s AI label changed before publication.");
      const verified = field ? read(field) === norm(caption) : platform === "facebook" && s.facebookReviewEntered;
      if (s.captionSet && verified && publishControl()) {
        const area = platform === "twitter" ? (document.querySelector('[data-testid="attachments"]') ?? document) : (panel() ?? document);
        if (media && progressBelowMax(area)) return { waiting: true, message: "Waiting for the media upload to finish." };
        s.ready = true;
        return { ready: true };
      }
      const nexts = platform === "facebook" && panel() ? controls(["Next", "Weiter"], p, true) : [];
      if (platform === "facebook" && s.captionSet && verified && (!settings.synthetic_media || s.disclosureSet) && nexts.length === 1) {
        if (progressBelowMax(p)) {
          s.facebookUploadSettledAt = null;
          return { waiting: true, message: "Waiting for Facebook’s upload processing before Next." };
        }
        const headingTexts = Array.from(p.querySelectorAll('h1,h2,h3,h4,[role="heading"]'))
          .filter(visible)
          .map((x) => squash(x.textContent))
          .filter((t) => t.length < 120)
          .slice(0, 6);
        const labels = Array.from(new Set(Array.from(p.querySelectorAll(CONTROL)).filter(visible).map(labelOf).filter((l) => l && l.length < 80)))
          .sort()
          .slice(0, 16);
        const key = JSON.stringify({ caption: !!field && visible(field), headings: headingTexts, controls: labels });
        if (s.facebookSettleKey !== key || !s.facebookUploadSettledAt) {
          s.facebookSettleKey = key;
          s.facebookUploadSettledAt = now();
          return { waiting: true, message: "Waiting for Facebook’s upload controls to settle." };
        }
        if (now() - s.facebookUploadSettledAt < 1000) return { waiting: true, message: "Waiting for Facebook’s upload controls to settle." };
        const stages: { key: string; attempts: number; at: number }[] = s.facebookNextStages;
        const seenAt = stages.findIndex((x) => x.key === key);
        if (seenAt >= 0 && seenAt !== stages.length - 1) fail("Facebook returned to an earlier publication screen.");
        if (seenAt < 0) {
          if (stages.length >= 4) fail("Facebook showed too many publication steps. Inspect its current screen before continuing.");
          stages.push({ key, attempts: 0, at: 0 });
        }
        const stage = stages[stages.length - 1];
        if (stage.attempts > 0 && now() - stage.at < 10_000) return { waiting: true, message: "Waiting for Facebook’s next screen." };
        if (stage.attempts >= 2) fail("Facebook did not advance after two Next attempts. Nothing was published.");
        stage.attempts++;
        stage.at = now();
        s.facebookReviewEntered = true;
        if (transport) {
          const mark = marker();
          nexts[0].setAttribute("data-quelmaris-native-next", mark);
          return { waiting: true, nativeNext: mark, message: "Reviewing Facebook’s final publication settings." };
        }
        (nexts[0] as HTMLElement).click();
        return { waiting: true };
      }
      if (platform === "instagram" && click(["Next", "Weiter"], panel() ?? document)) return { waiting: true };
      return { waiting: true, message: "Waiting for upload processing and required post settings." };
    }

    if (action === "submit") {
      if (extra?.permit !== true || !s.ready || s.clicked) fail("A unique publication permit is required.");
      const field = captionField();
      if (field && read(field) !== norm(caption)) fail("The caption changed after approval.");
      const control = publishControl();
      if (!control) fail("The final publish control is no longer available.");
      s.clicked = true;
      s.clickedAt = now();
      (control as HTMLElement).click();
      return { submitted: true };
    }

    // receipt
    if (!s.clicked) fail("Publication was not submitted from this job.");
    const announce =
      /^(your (post|reel|video|tweet) (has been |was )?(shared|published|posted|sent)|video ((ist |wurde )?veröffentlicht|published|uploaded)|published|post (published|uploaded)|(dein|deine|deinen) (beitrag|reel|video|post|tweet) (wurde |ist )?(geteilt|veröffentlicht|gesendet)|veröffentlicht)([.!\s]|$)/i;
    const editorFree = (el: Element) => !el.querySelector('input[type="file"],textarea,[contenteditable="true"]');
    const boxes = Array.from(
      document.querySelectorAll('[role="alert"],[role="dialog"],dialog,ytcp-video-share-dialog,[data-e2e="upload_success"]'),
    ).filter((el) => visible(el) && editorFree(el) && ((el as HTMLElement).innerText ?? "").split("\n").some((line) => announce.test(line.trim())));
    const forms: Record<string, RegExp> = {
      instagram: /^https:\/\/(www\.)?instagram\.com\/(p|reel)\/[A-Za-z0-9_-]+\/?$/,
      facebook: /^https:\/\/(www\.)?facebook\.com\/([^/]+\/posts\/[^/]+|reel\/\d+|[^/]+\/videos\/\d+|watch\/?\?v=\d+)\/?$/,
      twitter: /^https:\/\/(x|twitter)\.com\/[A-Za-z0-9_]+\/status\/\d+\/?$/,
      tiktok: /^https:\/\/(www\.)?tiktok\.com\/@[^/]+\/video\/\d+\/?$/,
      youtube: /^https:\/\/((www\.)?youtube\.com\/watch\?v=[A-Za-z0-9_-]{11}|youtu\.be\/[A-Za-z0-9_-]{11})/,
    };
    for (const box of boxes)
      for (const a of Array.from(box.querySelectorAll("a[href]")) as HTMLAnchorElement[]) {
        const url = platform === "youtube" ? a.href : a.href.split("?")[0].split("#")[0];
        if (!forms[platform]?.test(url)) continue;
        if (platform !== "youtube" && (s.initialLinks as string[]).some((l) => l === a.href || l.split("?")[0].split("#")[0] === url)) continue;
        s.completed = true;
        return { post_url: url, evidence: "composer_confirmation" };
      }
    if (viewportLimited) {
      const exact = /^(your reel has been shared|your post has been shared|dein reel wurde geteilt|dein beitrag wurde geteilt)[.!]?$/i;
      for (const d of dialogs().filter(editorFree))
        for (const el of [d, ...Array.from(d.querySelectorAll("*"))]) {
          const text = squash(el.textContent);
          if (exact.test(text)) {
            s.completed = true;
            return { published: true, confirmation: text, evidence: "composer_confirmation_text" };
          }
        }
    }
    return { waiting: true, message: "The platform has not returned a confirmed post link yet." };
  };

  try {
    return await run();
  } catch (e: any) {
    const message = String((e && typeof e === "object" && "publicationError" in e ? e.publicationError : e?.message) ?? "").slice(0, 340) || "The platform step failed.";
    if (transport) return { publicationError: message };
    throw new Error(message);
  }
}
