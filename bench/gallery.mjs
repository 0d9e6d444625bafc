// The gallery and the verdict export of one .zoom folder in Debian's chromium (headless, through
// puppeteer-core): the gallery ready from the navigation's start (RUNS fresh tabs), pages of 100 crops
// laid out and their tiles arrived, and the two exports of VERDICTS stored verdicts on index.html.
// Prints one JSON object; the CSV export goes to OUT.
//   node bench/gallery.mjs FOLDER.zoom VERDICTS RUNS OUT.csv
import { writeFileSync } from 'node:fs';
import { launch, openPage } from '../tests/page/browser.mjs';

const [folder, verdictCount, runCount, out] = process.argv.slice(2);
const verdicts = Number(verdictCount), runs = Number(runCount);
const median = (v) => { const s = [...v].sort((a, b) => a - b); return s.length % 2 ? s[(s.length - 1) / 2] : (s[s.length / 2 - 1] + s[s.length / 2]) / 2; };
const { browser, close } = await launch();
try {
  const ready = [], laidOut = [], arrived = [];
  let count = 0;
  for (let r = 0; r < runs; ++r) {
    const { page } = await openPage(browser, `file://${folder}/gallery.html`);
    ready.push(await page.evaluate(() => window.gallery.ready.then(() => performance.now())));
    count = await page.evaluate(() => window.gallery.count);
    // Pages spread over the whole gallery, each timed until laid out and until its tiles arrived.
    for (let i = 1; i <= 5; ++i) {
      const n = Math.floor((count / 100) * (r * 5 + i) / (runs * 5 + 1));
      const [a, b] = await page.evaluate((n) => {
        const t = performance.now();
        return window.gallery.page(n).then(() => {
          const shown = performance.now() - t;
          return window.gallery.loaded().then(() => [shown, performance.now() - t]);
        });
      }, n);
      laidOut.push(a);
      arrived.push(b);
    }
    await page.close();
  }

  // VERDICTS judged detections spread over the review, as the store keeps them, then both exports.
  const { page } = await openPage(browser, `file://${folder}/index.html`);
  await page.evaluate(() => window.review.ready);
  await page.evaluate((verdicts) => {
    const words = ['correct', 'wrong', 'unsure'], entries = {};
    const step = Math.max(1, Math.floor(window.review.count / verdicts));
    for (let i = 0; i < verdicts; ++i)
      entries[i * step] = { verdict: words[i % 3], note: i % 7 ? undefined : 'two, "maybe"', reviewer: 'Ann',
        time: new Date(Date.UTC(2027, 0, 4) + i * 1000).toISOString() };
    localStorage.setItem('centremark-review:' + window.reviewData.id, JSON.stringify({ version: 2, verdicts: entries }));
  }, verdicts);
  await page.reload({ waitUntil: 'load' });
  await page.evaluate(() => window.review.ready);
  const csvTimes = [], geoTimes = [];
  let csv = '';
  for (let r = 0; r < runs; ++r) {
    const [t, text] = await page.evaluate(() => { const t = performance.now(); const s = window.review.verdictsCSV(); return [performance.now() - t, s]; });
    csvTimes.push(t);
    csv = text;
    geoTimes.push(await page.evaluate(() => window.review.outlines().then(() => {
      const t = performance.now();
      window.review.verdictsGeoJSON();
      return performance.now() - t;
    })));
  }
  writeFileSync(out, csv);
  await page.close();
  console.log(JSON.stringify({
    count, ready: median(ready), readyMax: Math.max(...ready), page: median(laidOut), pageMax: Math.max(...laidOut),
    tiles: median(arrived), csv: median(csvTimes), geojson: median(geoTimes), rows: csv.split('\n').length - 2,
  }));
} finally {
  await close();
}
