// The idle benches' engine settings, the same for the app and the browser.
import fs from 'node:fs';
import path from 'node:path';

// The same settings for both: no composited layers, no blinking cursor, no overlay scroll bars.
export function sameSettings(env, home) {
  const gtk = path.join(home, '.config/gtk-3.0');
  fs.mkdirSync(gtk, { recursive: true });
  fs.writeFileSync(path.join(gtk, 'settings.ini'), '[Settings]\ngtk-cursor-blink=false\ngtk-overlay-scrolling=false\n');
  env.WEBKIT_DISABLE_COMPOSITING_MODE = '1';
}
