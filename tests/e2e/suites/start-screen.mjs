// The start screen in the real web view: what the frame draws is there when the frame is drawn.
import { assertEqual } from '../harness.mjs';
import { showShell } from '../pages.mjs';

export const tests = [
  {
    name: 'start screen: the frame\'s logos are one loaded picture, not one load each',
    async run({ session }) {
      await showShell(session);
      // Each logo on the start screen (the rail's, the Home page's) once it has loaded, and a
      // further picture of the same address made now: a page that keeps what it loaded has it at
      // once, where one that keeps nothing loads and decodes it again, as it did for each logo, and
      // draws it a frame after the rest.
      const seen = await session.waitFor(`const logos = [...document.querySelectorAll('img.quelmaris-logo')];
        if (logos.length < 2 || !logos.every((i) => i.complete && i.naturalWidth > 0)) return null;
        const again = new Image();
        again.src = logos[0].src;
        return { logos: logos.length, sameAddress: logos.every((i) => i.src === logos[0].src), againAtOnce: again.complete && again.naturalWidth > 0 };`, 15000);
      assertEqual(seen, { logos: 2, sameAddress: true, againAtOnce: true }, 'the start screen\'s logos');
    },
  },
];
