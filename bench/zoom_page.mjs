// Times a .zoom review's page in Debian's chromium (or firefox-esr: BROWSER=firefox) from file://:
// when review.ready resolved (ms after the navigation started), when the density map was first on
// the screen and when every tile in view had arrived (ms after ready), and what review.mode() said
// at home. RUNS fresh pages; with SCREENSHOT, the home view of the last one is written there.
//
//   node bench/zoom_page.mjs INDEX.html RUNS [SCREENSHOT]    a line "ready density loaded mode" a run
import { launch, openPage } from '../tests/page/browser.mjs';

const [url, runs = '3', screenshot] = process.argv.slice(2);
const { browser, close } = await launch();
try {
  for (let run = 0; run < Number(runs); ++run) {
    const page = await browser.newPage();
    await page.setViewport({ width: 1000, height: 700 });
    // Caught as the page sets it, so that a ready that resolves before the page's load is timed too.
    await page.evaluateOnNewDocument(() => {
      const times = (window.benchTimes = {});
      const drawn = () => {
        const c = document.querySelector('canvas.overview-layer');
        if (!c || !c.width) return false;
        const alpha = c.getContext('2d').getImageData(0, 0, c.width, c.height).data;
        for (let i = 3; i < alpha.length; i += 4) if (alpha[i]) return true;
        return false;
      };
      let review;
      Object.defineProperty(window, 'review', {
        configurable: true,
        get: () => review,
        set: (r) => {
          review = r;
          r.ready.then(() => {
            times.ready = performance.now();
            times.mode = r.mode();
            const watch = () => {
              if (drawn()) times.density = performance.now() - times.ready;
              else if (performance.now() - times.ready < 30000) requestAnimationFrame(watch);
            };
            watch();
            r.loaded().then(() => { times.loaded = performance.now() - times.ready; });
          });
        },
      });
    });
    await page.goto(url.includes('://') ? url : 'file://' + url, { waitUntil: 'load' });
    await page.waitForFunction(() => window.benchTimes.loaded !== undefined &&
      (window.benchTimes.density !== undefined || window.benchTimes.mode !== 'density'), { timeout: 120000, polling: 50 });
    const t = await page.evaluate(() => window.benchTimes);
    const ms = (v) => (v === undefined ? '-' : v.toFixed(0));
    console.log(`${ms(t.ready)} ${ms(t.density)} ${ms(t.loaded)} ${t.mode}`);
    if (screenshot && run === Number(runs) - 1) await page.screenshot({ path: screenshot });
    await page.close();
  }
} finally {
  await close();
}
