// The page's legend and overview in Debian's chromium (or firefox-esr: BROWSER=firefox), from
// file:// and from a static server: the density map at home with counts equal to the report's,
// the marks back when zoomed in, a class hidden from both, a click far from every mark selecting
// none, filtered detections apart from those outside, reviews without detections or with more
// classes than colours, and a comparison's TP, FP and FN: counted as the report, f and g, FP hidden,
// and at full resolution the screen the review pixel for pixel.
//   ARRAYCONV=build/arrayconv [BROWSER=firefox] node --test tests/page/overview_page.test.mjs
import assert from 'node:assert/strict';
import { mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { after, before, describe, test } from 'node:test';
import { launch, openPage } from './browser.mjs';
import { picture, pixelsOf, pixelsOfFile, run, settled, staticServer } from './support.mjs';

const work = mkdtempSync(join(tmpdir(), 'overview-page-'));
const VIEWPORT = { width: 1000, height: 700 };
const CYAN = [0, 255, 255];
const WIDTH = 4000, HEIGHT = 3000;
let browser, closeBrowser, stopServer, origin, report, legendLines;

// Three classes in clusters of their own (A top left, B the middle, C bottom right), and a few
// rows that --where leaves out.
const rows = [];
for (let i = 0; i < 3000; ++i) {
  const cls = ['A', 'B', 'C'][i % 3];
  const cx = { A: 600, B: 2000, C: 3300 }[cls], cy = { A: 500, B: 1500, C: 2500 }[cls];
  rows.push({ x: cx + ((i * 7919) % 400) - 200 + 0.5, y: cy + ((i * 104729) % 400) - 200 + 0.5, angle: i % 180, cls, keep: 'yes' });
}
rows.push({ x: 3500.5, y: 400.5, angle: 0, cls: 'B', keep: 'no' });
rows.push({ x: 5000, y: 10, angle: 0, cls: 'A', keep: 'yes' });  // outside

before(async () => {
  picture(join(work, 'picture.png'), WIDTH, HEIGHT);
  writeFileSync(join(work, 'table.csv'), 'x,y,angle,class,keep\n' + rows.map((r) => `${r.x},${r.y},${r.angle},${r.cls},${r.keep}`).join('\n') + '\n');
  const r = run(['mark', join(work, 'picture.png'), join(work, 'table.csv'), join(work, 'review.zoom'), '-L', '2',
    '--class', 'class', '--colour-by', 'class', '--where', 'keep=yes', '--tile-format', 'png',
    '--report', join(work, 'report.csv')], 3);
  legendLines = r.stderr;
  report = readFileSync(join(work, 'report.csv'), 'utf8').trim().split('\n').slice(1).map((l) => l.split(','));
  ({ browser, close: closeBrowser } = await launch());
  ({ origin, stop: stopServer } = await staticServer(work, '/review.zoom/index.html'));
});

after(async () => {
  if (stopServer) stopServer();
  if (closeBrowser) await closeBrowser();
  rmSync(work, { recursive: true, force: true });
});

const base = (where) => (where === 'file' ? `file://${work}/` : `${origin}/`);

for (const where of ['file', 'http']) {
  describe(`the overview from ${where}`, () => {
    test('density at home with the report\'s counts, marks when zoomed in, a class hidden from both', async () => {
      const { page, problems } = await openPage(browser, base(where) + 'review.zoom/index.html', VIEWPORT.width, VIEWPORT.height);
      await settled(page, problems, 'window.review.ready');
      await settled(page, problems, 'window.review.loaded()');
      assert.equal(await page.evaluate(() => window.review.mode()), 'density');

      // The counts: a cell's are the report's marked detections in it; the classes' layers add up.
      const density = await page.evaluate(() => {
        const d = window.reviewDensity, of = (b) => Array.from(new Uint32Array(Uint8Array.from(atob(b), (c) => c.charCodeAt(0)).buffer));
        return { cell: d.cell, columns: d.columns, rows: d.rows, total: of(d.total), classes: d.classes.map(of) };
      });
      assert.equal(density.cell, 16);  // 4000 / 256 rounded up to a power of two
      const expected = new Array(density.columns * density.rows).fill(0);
      const marked = report.filter((r) => r[6] === 'marked');
      for (const r of marked) ++expected[Math.floor(Number(r[5]) / density.cell) * density.columns + Math.floor(Number(r[4]) / density.cell)];
      assert.deepEqual(density.total, expected);
      assert.equal(density.total.reduce((a, b) => a + b, 0), 3000);
      const summed = density.total.map((_, i) => density.classes.reduce((a, layer) => a + layer[i], 0));
      assert.deepEqual(summed, density.total);

      // On the screen: the map's colours over B's cluster, the picture's gray where there is none.
      const where_ = async (x, y) => page.evaluate(([x, y]) => {
        const p = window.review.viewer.world.getItemAt(0).imageToViewerElementCoordinates(new OpenSeadragon.Point(x, y));
        return { x: p.x, y: p.y };
      }, [x, y]);
      let pixel = await pixelsOf(browser, page);
      const cluster = await where_(2000, 1500), empty = await where_(2000, 400);
      const c = pixel(cluster.x, cluster.y), e = pixel(empty.x, empty.y);
      assert.ok(!(c[0] === c[1] && c[1] === c[2]), `the density map over the cluster: ${c}`);
      assert.ok(e[0] === e[1] && e[1] === e[2], `the picture where there are no detections: ${e}`);
      if (where === 'file') await page.screenshot({ path: join(process.env.SCREENSHOTS || work, 'density.png') });

      // The legend: the classes with the colours --colour-by class named, and their counts.
      const classes = await page.evaluate(() => window.review.classes());
      for (const cls of classes) {
        const said = new RegExp(`class "${cls.name}": (\\d+) detections?, (#[0-9a-f]{6})`).exec(legendLines);
        assert.ok(said, `${cls.name} in ${legendLines}`);
        assert.equal(cls.colour, said[2]);
      }
      assert.deepEqual(classes.map((c) => [c.name, c.count]), [['A', 1001], ['B', 1001], ['C', 1000]]);
      assert.match(await page.evaluate(() => document.getElementById('legend').textContent), /A \(1001\)/);

      // Hiding B: gone from the map.
      await page.evaluate(() => window.review.setClassVisible('B', false));
      await new Promise((r) => setTimeout(r, 100));
      pixel = await pixelsOf(browser, page);
      const hidden = pixel(cluster.x, cluster.y);
      assert.ok(hidden[0] === hidden[1] && hidden[1] === hidden[2], `B hidden: ${hidden}`);

      // Zoomed in on an A: the marks, not the map; with B hidden the page draws A's crosses itself.
      const a = marked.find((r) => r[10] === 'A'), b = marked.find((r) => r[10] === 'B');
      await page.evaluate((k) => window.review.goTo(k), Number(a[0]));
      await settled(page, problems, 'window.review.loaded()');
      assert.equal(await page.evaluate(() => window.review.mode()), 'marks');
      await page.evaluate(() => window.review.setClassVisible('B', true));
      await new Promise((r) => setTimeout(r, 100));
      const centre = await where_(Number(a[4]) + 0.5, Number(a[5]) + 0.5);
      pixel = await pixelsOf(browser, page);
      assert.ok(pixel.count(CYAN, centre.x, centre.y, 12) > 0, 'the tiles\' axis at A');
      await page.evaluate(() => window.review.setClassVisible('A', false));
      await new Promise((r) => setTimeout(r, 100));
      pixel = await pixelsOf(browser, page);
      assert.equal(pixel.count(CYAN, centre.x, centre.y, 4), 0, 'A hidden at full resolution');
      await page.evaluate((k) => window.review.goTo(k), Number(b[0]));
      await settled(page, problems, 'window.review.loaded()');
      await new Promise((r) => setTimeout(r, 100));
      const bAt = await where_(Number(b[4]) + 0.5, Number(b[5]) + 0.5);
      pixel = await pixelsOf(browser, page);
      assert.ok(pixel.count(CYAN, bAt.x, bAt.y, 12) > 0, 'B drawn by the page while A is hidden');
      await page.evaluate(() => window.review.setClassVisible('A', true));

      // A click far from every mark selects none.
      await page.evaluate(() => window.review.viewer.viewport.goHome(true));
      const home = await where_(2000, 80);
      await page.mouse.click(home.x, home.y);
      assert.equal(await page.evaluate(() => window.review.selected()), -1);
      assert.deepEqual(problems, []);
      await page.close();
    });

    test('filtered detections are not listed as outside the picture', async () => {
      const { page, problems } = await openPage(browser, base(where) + 'review.zoom/index.html', VIEWPORT.width, VIEWPORT.height);
      await settled(page, problems, 'window.review.ready');
      const filtered = report.findIndex((r) => r[6] === 'filtered'), outside = report.findIndex((r) => r[6] === 'outside');
      assert.equal(await page.evaluate((k) => window.review.detection(k).status, filtered), 'filtered');
      assert.equal(await page.evaluate((k) => window.review.detection(k).status, outside), 'outside');
      assert.match(await page.evaluate(() => document.getElementById('outside').textContent), /^1 detection outside the picture/);
      assert.deepEqual(problems, []);
      await page.close();
    });
  });
}

test('no detections, and more classes than colours: the page says so and never throws', async () => {
  picture(join(work, 'small.png'), 300, 200);
  writeFileSync(join(work, 'empty.csv'), 'x,y,angle\n');
  run(['mark', join(work, 'small.png'), join(work, 'empty.csv'), join(work, 'empty.zoom')], 0);
  let table = 'x,y,angle,class\n';
  for (let i = 0; i < 60; ++i) table += `${10 + (i % 10) * 28}.5,${10 + Math.floor(i / 10) * 30}.5,0,class ${i}\n`;
  writeFileSync(join(work, 'many.csv'), table);
  run(['mark', join(work, 'small.png'), join(work, 'many.csv'), join(work, 'many.zoom'), '--class', 'class', '--colour-by', 'class'], 0);
  for (const [name, check] of [
    ['empty', async (page) => {
      assert.equal(await page.evaluate(() => window.review.count), 0);
      assert.deepEqual(await page.evaluate(() => window.review.classes()), []);
      assert.equal(await page.evaluate(() => window.review.mode()), 'marks');
      await page.keyboard.press('f');
      await page.keyboard.press(']');
      assert.equal(await page.evaluate(() => window.review.selected()), -1);
    }],
    ['many', async (page) => {
      assert.equal((await page.evaluate(() => window.review.classes())).length, 60);
      assert.match(await page.evaluate(() => document.getElementById('legend').textContent), /share a colour/);
    }],
  ]) {
    const { page, problems } = await openPage(browser, `file://${work}/${name}.zoom/index.html`, VIEWPORT.width, VIEWPORT.height);
    await settled(page, problems, 'window.review.ready');
    await check(page);
    assert.deepEqual(problems, [], name);
    await page.close();
  }
});

// A comparison: TPs top left, FPs in the middle, FNs bottom right, each in a grid of their own.
test('a comparison: TP, FP and FN counted as the report, f and g to the next FP and FN, FP hidden from the map and the tiles', async () => {
  const at = (cx, cy, n) => Array.from({ length: n }, (_, i) => [cx + (i % 20) * 16 - 152 + 0.5, cy + Math.floor(i / 20) * 16 - 72 + 0.5]);
  const tp = at(600, 500, 200), fp = at(2000, 1500, 120), fn = at(3300, 2500, 80);
  // The predictions' FPs and TPs interleaved, so that the next FP is not the next row.
  const predictions = [];
  for (let i = 0; i < tp.length; ++i) {
    predictions.push(tp[i]);
    if (i < fp.length) predictions.push(fp[i]);
  }
  writeFileSync(join(work, 'predicted.csv'), 'x,y,angle\n' + predictions.map(([x, y], i) => `${x},${y},${i % 180}`).join('\n') + '\n');
  writeFileSync(join(work, 'truth.csv'), 'x,y\n' + tp.concat(fn).map(([x, y]) => `${x + 1},${y - 1}`).join('\n') + '\n');
  run(['mark', join(work, 'picture.png'), join(work, 'predicted.csv'), join(work, 'compared.zoom'), '-L', '2',
    '--truth', join(work, 'truth.csv'), '--match-distance', '4', '--tile-format', 'png',
    '--report', join(work, 'compared.csv')], 0);
  const rows = readFileSync(join(work, 'compared.csv'), 'utf8').trim().split('\n').slice(1).map((l) => l.split(','));
  const counts = { tp: 0, fp: 0, fn: 0 };
  for (const r of rows) ++counts[r[6]];
  assert.deepEqual(counts, { tp: 200, fp: 120, fn: 80 });
  const ofKind = (kind) => rows.filter((r) => r[6] === kind).map((r) => Number(r[0]));

  const { page, problems } = await openPage(browser, `file://${work}/compared.zoom/index.html`, VIEWPORT.width, VIEWPORT.height);
  await settled(page, problems, 'window.review.ready');
  await settled(page, problems, 'window.review.loaded()');
  assert.equal(await page.evaluate(() => window.review.mode()), 'density');
  const legend = await page.evaluate(() => document.getElementById('legend').textContent);
  for (const [kind, n] of Object.entries(counts)) assert.match(legend, new RegExp(`${kind.toUpperCase()} \\(${n}\\)`), legend);
  const kindColour = await page.evaluate(() => window.reviewData.kindColours);
  const rgbOf = (hex) => [1, 3, 5].map((i) => parseInt(hex.slice(i, i + 2), 16));

  // f: the first FP after the selection, then the next; g: the next FN.
  const fps = ofKind('fp'), fns = ofKind('fn');
  const key = async (k) => { await page.keyboard.press(k); await new Promise((r) => setTimeout(r, 50)); return page.evaluate(() => window.review.selected()); };
  assert.equal(await key('f'), fps[0]);
  assert.equal(await key('f'), fps[1]);
  assert.equal(await key('g'), fns[0]);
  assert.equal(await key('g'), fns[1]);
  assert.equal(await page.evaluate((k) => window.review.detection(k).status, fns[1]), 'fn');
  assert.equal(await key('f'), fps[0]);  // round, past the FNs at the end

  // Hiding FP: gone from the map over the middle, the TPs' cluster still there.
  const screenAt = (x, y) => page.evaluate(([x, y]) => {
    const p = window.review.viewer.world.getItemAt(0).imageToViewerElementCoordinates(new OpenSeadragon.Point(x, y));
    return { x: p.x, y: p.y };
  }, [x, y]);
  const gray = (c) => c[0] === c[1] && c[1] === c[2];
  await page.evaluate(() => window.review.viewer.viewport.goHome(true));
  await settled(page, problems, 'window.review.loaded()');
  const middle = await screenAt(2000, 1500), left = await screenAt(600, 500);
  let pixel = await pixelsOf(browser, page);
  assert.ok(!gray(pixel(middle.x, middle.y)) && !gray(pixel(left.x, left.y)), 'the map over both clusters');
  await page.evaluate(() => window.review.setClassVisible('fp', false));
  await new Promise((r) => setTimeout(r, 100));
  pixel = await pixelsOf(browser, page);
  assert.ok(gray(pixel(middle.x, middle.y)), `FP hidden from the map: ${pixel(middle.x, middle.y)}`);
  assert.ok(!gray(pixel(left.x, left.y)), 'the TPs still in the map');
  assert.match(await page.evaluate(() => document.getElementById('legend').textContent), /FP \(120\)/);

  // At full resolution: no FP colour at an FP while FP is hidden; the TP beside it in its own colour.
  const fpRow = rows[fps[0]], tpRow = rows[fps[0] - 1];
  assert.equal(tpRow[6], 'tp');
  for (const [row, kind, seen] of [[fpRow, 'fp', 0], [tpRow, 'tp', 1]]) {
    await page.evaluate((k) => window.review.goTo(k), Number(row[0]));
    await settled(page, problems, 'window.review.loaded()');
    await new Promise((r) => setTimeout(r, 100));
    const c = await screenAt(Number(row[4]) + 0.5, Number(row[5]) + 0.5);
    pixel = await pixelsOf(browser, page);
    const n = pixel.count(rgbOf(kindColour[kind]), c.x, c.y, 6);
    assert.ok(seen ? n > 0 : n === 0, `${kind} colour at ${kind} ${row[0]} while FP is hidden: ${n} pixels`);
  }
  await page.evaluate(() => window.review.setClassVisible('fp', true));
  await new Promise((r) => setTimeout(r, 100));  // the tiles shown again at the next frame
  await page.evaluate((k) => window.review.goTo(k), Number(fpRow[0]));
  await settled(page, problems, 'window.review.loaded()');
  await new Promise((r) => setTimeout(r, 100));
  const c = await screenAt(Number(fpRow[4]) + 0.5, Number(fpRow[5]) + 0.5);
  pixel = await pixelsOf(browser, page);
  assert.ok(pixel.count(rgbOf(kindColour.fp), c.x, c.y, 6) > 0, 'the FP\'s tiles back');

  // At full resolution the screen is the review, pixel for pixel: around the FP, each screen pixel
  // has the colour of the review's pixel under it (the selection ring aside).
  run(['mark', join(work, 'picture.png'), join(work, 'predicted.csv'), join(work, 'compared.png'), '-L', '2',
    '--truth', join(work, 'truth.csv'), '--match-distance', '4'], 0);
  const review = await pixelsOfFile(browser, join(work, 'compared.png'));
  const view = await page.evaluate(() => {
    const item = window.review.viewer.world.getItemAt(0);
    const o = item.imageToViewerElementCoordinates(new OpenSeadragon.Point(0, 0));
    return { x: o.x, y: o.y, scale: item.imageToViewerElementCoordinates(new OpenSeadragon.Point(1000, 0)).minus(o).x / 1000 };
  });
  assert.ok(Math.abs(view.scale - 1) < 1e-6, `full resolution: ${view.scale} screen pixels a picture pixel`);
  const differ = [];
  for (let sy = Math.round(c.y) - 60; sy < Math.round(c.y) + 60; ++sy)
    for (let sx = Math.round(c.x) - 60; sx < Math.round(c.x) + 60; ++sx) {
      const r = Math.hypot(sx + 0.5 - c.x, sy + 0.5 - c.y);
      if (r > 9 && r < 19) continue;  // the ring
      const got = pixel(sx, sy), want = review(Math.floor(sx + 0.5 - view.x), Math.floor(sy + 0.5 - view.y));
      if (got.some((v, ch) => v !== want[ch])) differ.push(`${sx},${sy}: ${got} for ${want}`);
    }
  assert.deepEqual(differ.slice(0, 5), [], `${differ.length} screen pixels differ from the review`);
  assert.deepEqual(problems, []);
  await page.close();
});
