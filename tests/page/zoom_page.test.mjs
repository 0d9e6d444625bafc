// The zoomable review's page in Debian's chromium (or firefox-esr: BROWSER=firefox), from file://
// and from a static web server on
// 127.0.0.1: the cross at the screen pixels it belongs to at home and at detection K, the marks
// hidden by m, verdicts kept across a reload and given back as CSV, and a million detections ready
// within 2 s.
//   ARRAYCONV=build/arrayconv [BROWSER=firefox] node --test tests/page/zoom_page.test.mjs
import assert from 'node:assert/strict';
import { mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { after, before, describe, test } from 'node:test';
import { launch, openPage } from './browser.mjs';
import { picture, pixelsOf, run, settled, staticServer } from './support.mjs';

const work = mkdtempSync(join(tmpdir(), 'review-page-'));
const RED = [255, 0, 0], CYAN = [0, 255, 255];
const VIEWPORT = { width: 1000, height: 700 };
let browser, closeBrowser, stopServer, origin;

// Screen pixels a picture pixel a side, and where picture pixel (0, 0)'s corner lies.
async function placement(page) {
  return page.evaluate(() => {
    const item = window.review.viewer.world.getItemAt(0);
    const corner = item.imageToViewerElementCoordinates(new OpenSeadragon.Point(0, 0));
    const far = item.imageToViewerElementCoordinates(new OpenSeadragon.Point(1000, 0));
    return { x: corner.x, y: corner.y, scale: (far.x - corner.x) / 1000 };
  });
}

// The cross of a detection at angle 0 (the axis line along the rows) or 90 (along the columns):
// the axis line over the bar that it runs along, the other bar red.
function assertCross(pixel, at, scale, angle, label) {
  const screen = (dx, dy) => pixel(at.x + (dx + 0.5) * scale, at.y + (dy + 0.5) * scale);
  // Inside the ring 4 picture pixels out (5 can touch its anti-aliased inner edge), and beyond it.
  const along = angle === 0 ? [[4, 0], [-9, 0]] : [[0, -4], [0, 9]];
  const bar = angle === 0 ? [[0, -4], [0, 9]] : [[-4, 0], [9, 0]];
  for (const [dx, dy] of along) assert.deepEqual(screen(dx, dy), CYAN, `${label}: axis at ${dx},${dy}`);
  for (const [dx, dy] of bar) assert.deepEqual(screen(dx, dy), RED, `${label}: bar at ${dx},${dy}`);
  const beside = screen(2, 2);  // inside the selection ring
  assert.ok(beside[0] < 100 && beside[0] === beside[1], `${label}: the picture beside the cross is ${beside}`);
}

const detections = [
  { x: 60.5, y: 50.3, angle: 0 },  // 50.3 is no float32: the page gives it back as the report does
  { x: 200.5, y: 120.5, angle: 90 },
  { x: 400, y: 10, angle: 0 },  // outside
];
let report;

before(async () => {
  picture(join(work, 'picture.png'), 300, 200);
  writeFileSync(join(work, 'table.csv'), 'x,y,angle\n' + detections.map((d) => `${d.x},${d.y},${d.angle}`).join('\n') + '\n');
  run(['mark', join(work, 'picture.png'), join(work, 'table.csv'), join(work, 'review.zoom'), '-L', '12',
    '--report', join(work, 'report.csv')], 3);
  report = readFileSync(join(work, 'report.csv'), 'utf8').trim().split('\n').slice(1).map((l) => l.split(','));
  ({ browser, close: closeBrowser } = await launch());
  ({ origin, stop: stopServer } = await staticServer(work, '/review.zoom/index.html'));
});

after(async () => {
  if (stopServer) stopServer();
  if (closeBrowser) await closeBrowser();
  rmSync(work, { recursive: true, force: true });
});

for (const where of ['file', 'http']) {
  describe(`the page from ${where}`, () => {
    const url = (hash = '') => (where === 'file' ? `file://${work}/review.zoom/index.html` : `${origin}/review.zoom/index.html`) + hash;

    test('the crosses at home and at detection K, the marks hidden by m', async () => {
      const { page, problems } = await openPage(browser, url(), VIEWPORT.width, VIEWPORT.height);
      await settled(page, problems, 'window.review.ready');
      await settled(page, problems, 'window.review.loaded()');
      assert.equal(await page.evaluate(() => window.review.count), 3);
      // Home: the picture fitted into the viewer, centred.
      const viewer = await page.evaluate(() => { const r = document.getElementById('viewer').getBoundingClientRect(); return { w: r.width, h: r.height }; });
      const scale = Math.min(viewer.w / 300, viewer.h / 200);
      const home = { x: (viewer.w - 300 * scale) / 2, y: (viewer.h - 200 * scale) / 2 };
      let pixel = await pixelsOf(browser, page);
      for (const k of [0, 1]) {
        const at = { x: home.x + Number(report[k][4]) * scale, y: home.y + Number(report[k][5]) * scale };
        assertCross(pixel, at, scale, detections[k].angle, `home, detection ${k}`);
      }

      // Detection 1 in the middle of the viewer.
      const started = Date.now();
      await page.evaluate(() => window.review.goTo(1));
      assert.ok(Date.now() - started < 100 + 50, 'goTo resolves within 100 ms');
      assert.equal(await page.evaluate(() => location.hash), '#d=1');
      await settled(page, problems, 'window.review.loaded()');
      const p = await placement(page);
      const centre = { x: viewer.w / 2, y: viewer.h / 2 };
      const cross = { x: p.x + Number(report[1][4]) * p.scale, y: p.y + Number(report[1][5]) * p.scale };
      assert.ok(Math.abs(cross.x + p.scale / 2 - centre.x) <= p.scale && Math.abs(cross.y + p.scale / 2 - centre.y) <= p.scale,
        `detection 1 at ${JSON.stringify(cross)}, not the centre`);
      pixel = await pixelsOf(browser, page);
      assertCross(pixel, cross, p.scale, 90, 'at detection 1');

      await page.keyboard.press('m');
      assert.equal(await page.evaluate(() => window.review.marksVisible()), false);
      await new Promise((r) => setTimeout(r, 100));
      pixel = await pixelsOf(browser, page);
      const hidden = pixel(cross.x + 0.5 * p.scale, cross.y - 4.5 * p.scale);
      assert.ok(hidden[0] < 100 && hidden[0] === hidden[1] && hidden[1] === hidden[2], `m leaves ${hidden}`);
      await page.keyboard.press('m');
      await new Promise((r) => setTimeout(r, 100));
      assert.deepEqual((await pixelsOf(browser, page))(cross.x + 0.5 * p.scale, cross.y - 4.5 * p.scale), CYAN);
      if (where === 'file') await page.screenshot({ path: join(process.env.SCREENSHOTS || work, 'at-detection-1.png') });
      assert.deepEqual(problems, []);
      await page.close();
    });

    test('#d=K opens at detection K; flags survive a reload and come back as CSV', async () => {
      const { page, problems } = await openPage(browser, url('#d=0'), VIEWPORT.width, VIEWPORT.height);
      await settled(page, problems, 'window.review.ready');
      assert.equal(await page.evaluate(() => window.review.selected()), 0);
      await settled(page, problems, 'window.review.loaded()');
      const p = await placement(page);
      const viewer = await page.evaluate(() => { const r = document.getElementById('viewer').getBoundingClientRect(); return { w: r.width, h: r.height }; });
      const cross = { x: p.x + Number(report[0][4]) * p.scale, y: p.y + Number(report[0][5]) * p.scale };
      assert.ok(Math.abs(cross.x - viewer.w / 2) <= 2 * p.scale && Math.abs(cross.y - viewer.h / 2) <= 2 * p.scale);
      assertCross(await pixelsOf(browser, page), cross, p.scale, 0, '#d=0');

      // A click beside detection 0 selects it; w flags it wrong. Detection 1 by n, flagged correct.
      await page.evaluate(() => window.review.goTo(1));
      await page.mouse.click(cross.x + 3 * p.scale, cross.y + 2 * p.scale);  // where detection 0 was: now elsewhere
      const clicked = await page.evaluate(() => window.review.selected());
      assert.equal(clicked, 1, 'the click selects the detection nearest to it');
      await page.keyboard.press('p');
      assert.equal(await page.evaluate(() => window.review.selected()), 0);
      await page.keyboard.press('w');
      await page.keyboard.press('n');
      assert.equal(await page.evaluate(() => window.review.selected()), 1);
      await page.keyboard.press('c');
      await page.evaluate(() => window.review.flag(2, 'wrong'));
      await page.reload({ waitUntil: 'load' });
      await settled(page, problems, 'window.review.ready');
      const csv = await page.evaluate(() => window.review.verdictsCSV());
      const id = await page.evaluate(() => window.reviewData.id);
      assert.equal(csv.replace(/,\d{4}-\d\d-\d\dT[\d:.]+Z,/g, ',TIME,'), 'index,x,y,angle,class,verdict,new_class,note,reviewer,time,review\n' +
        `0,60.5,50.3,0,,wrong,,,,TIME,${id}\n1,200.5,120.5,90,,correct,,,,TIME,${id}\n2,400,10,0,,wrong,,,,TIME,${id}\n`);
      await page.evaluate(() => window.review.flag(2, null));
      assert.ok(!(await page.evaluate(() => window.review.verdictsCSV())).includes('\n2,'));
      const outside = await page.evaluate(() => document.getElementById('outside').textContent);
      assert.match(outside, /1 detection outside the picture/);
      assert.match(outside, /x 400, y 10/);
      assert.deepEqual(problems, []);
      await page.close();
    });
  });
}

test('a million detections are ready within 2 s', async () => {
  picture(join(work, 'large.png'), 3000, 2000);
  let csv = 'x,y,angle\n';
  for (let k = 0; k < 1000000; ++k) csv += `${(k * 7919) % 3000}.5,${(k * 104729) % 2000}.5,${k % 360}\n`;
  writeFileSync(join(work, 'large.csv'), csv);
  run(['mark', join(work, 'large.png'), join(work, 'large.csv'), join(work, 'large.zoom'), '-L', '3'], 0);
  const { page, problems } = await openPage(browser, `file://${work}/large.zoom/index.html#d=999999`, VIEWPORT.width, VIEWPORT.height);
  const at = await page.evaluate(() => window.review.ready.then(() => performance.now()));
  assert.ok(at < 2000, `ready ${at} ms after the navigation started`);
  assert.equal(await page.evaluate(() => window.review.count), 1000000);
  assert.equal(await page.evaluate(() => window.review.selected()), 999999);
  assert.deepEqual(problems, []);
  await page.close();
});
