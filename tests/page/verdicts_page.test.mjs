// Verdicts and the gallery in Debian's chromium (or firefox-esr: BROWSER=firefox), from file://
// and from a static server: the keys, the reviewer and the time, the panel's count, the marks of the
// verdicts on the picture at every zoom, the two exports, flags of the page before verdicts read
// as verdicts, the gallery's crops cut where their detections are, the verdicts shared by both
// pages, storage the browser refuses, a million detections in the gallery, 10,000 verdicts exported and
// merged, and the outlines that the GeoJSON export gives back.
//   ARRAYCONV=build/arrayconv [BROWSER=firefox] node --test tests/page/verdicts_page.test.mjs
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import { mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { after, before, describe, test } from 'node:test';
import { launch, openPage } from './browser.mjs';
import { picture, pixelsOf, run, settled, staticServer } from './support.mjs';

const work = mkdtempSync(join(tmpdir(), 'verdicts-page-'));
const VIEWPORT = { width: 1000, height: 700 };
const RED = [255, 0, 0], CYAN = [0, 255, 255];
const GREEN = [0x39, 0xff, 0x14], MAGENTA = [0xff, 0x00, 0xff];
let browser, closeBrowser, stopServer, origin;

// Where detection K's centre pixel is on the screen now.
function onScreen(page, k) {
  return page.evaluate((k) => {
    const item = window.review.viewer.world.getItemAt(0);
    const d = window.reviewDetections;
    const bytes = Uint8Array.from(atob(d.column), (c) => c.charCodeAt(0));
    const rows = Uint8Array.from(atob(d.row), (c) => c.charCodeAt(0));
    const column = new Int32Array(bytes.buffer)[k], row = new Int32Array(rows.buffer)[k];
    const p = item.imageToViewerElementCoordinates(new OpenSeadragon.Point(column + 0.5, row + 0.5));
    const box = document.getElementById('viewer').getBoundingClientRect();
    return { x: p.x + box.left, y: p.y + box.top };
  }, k);
}

const detections = [
  { x: 40.5, y: 40.5, angle: 0, cls: 'Tumor' },
  { x: 150.5, y: 100.5, angle: 90, cls: 'Stroma' },
  { x: 250.5, y: 160.5, angle: 0, cls: 'Tumor' },
  { x: 400, y: 10, angle: 0, cls: 'Tumor' },  // outside
  { x: 90.5, y: 150.5, angle: 0, cls: 'Immune, "cells"' },
];

before(async () => {
  picture(join(work, 'picture.png'), 300, 200);
  const field = (s) => (/[",]/.test(s) ? '"' + s.replace(/"/g, '""') + '"' : s);
  writeFileSync(join(work, 'table.csv'), 'x,y,angle,class\n' + detections.map((d) => `${d.x},${d.y},${d.angle},${field(d.cls)}`).join('\n') + '\n');
  run(['mark', join(work, 'picture.png'), join(work, 'table.csv'), join(work, 'review.zoom'), '-L', '10', '--tile-format', 'png', '--class', 'class'], 3);
  ({ browser, close: closeBrowser } = await launch());
  ({ origin, stop: stopServer } = await staticServer(work, '/review.zoom/gallery.html'));
});

after(async () => {
  if (stopServer) stopServer();
  if (closeBrowser) await closeBrowser();
  rmSync(work, { recursive: true, force: true });
});

const base = (where) => (where === 'file' ? `file://${work}/review.zoom/` : `${origin}/review.zoom/`);
const ISO = /^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d+)?Z$/;

for (const where of ['file', 'http']) {
  describe(`verdicts from ${where}`, () => {

    test('keys give verdicts, classes and the next unreviewed; both exports; marks of the verdicts at every zoom', async () => {
      const { page, problems } = await openPage(browser, base(where) + 'index.html', VIEWPORT.width, VIEWPORT.height);
      await settled(page, problems, 'window.review.ready');
      await page.evaluate(() => localStorage.clear());
      await page.reload({ waitUntil: 'load' });
      await settled(page, problems, 'window.review.ready');
      assert.deepEqual(await page.evaluate(() => window.review.progress()), { reviewed: 0, count: 4 });
      assert.deepEqual(await page.evaluate(() => window.review.classes().map((c) => [c.name, c.count])),
        [['Tumor', 3], ['Stroma', 1], ['Immune, "cells"', 1]]);
      await page.evaluate(() => window.review.setReviewer('Ann O\'Neil, MD'));

      // ] from nothing selected goes to the first unreviewed; c judges it; ] moves on.
      await page.keyboard.press(']');
      assert.equal(await page.evaluate(() => window.review.selected()), 0);
      await page.keyboard.press('c');
      await page.keyboard.press(']');
      assert.equal(await page.evaluate(() => window.review.selected()), 1);
      await page.keyboard.press('w');
      await page.keyboard.press('1');  // the first class: Tumor
      await page.keyboard.press(']');
      assert.equal(await page.evaluate(() => window.review.selected()), 2, 'the detection outside is passed over');
      await page.keyboard.press('u');
      await page.keyboard.press('x');  // cleared again
      assert.equal(await page.evaluate(() => window.review.verdict(2)), null);
      await page.evaluate(() => window.review.note(1, 'two nuclei, "maybe"\nsplit'));
      assert.deepEqual(await page.evaluate(() => window.review.progress()), { reviewed: 2, count: 4 });
      assert.match(await page.evaluate(() => document.getElementById('progress').textContent), /^2 of 4 reviewed$/);
      assert.equal(await page.evaluate(() => window.review.nextUnreviewed()), 4, 'the next after the one selected');
      await page.keyboard.press('[');
      assert.equal(await page.evaluate(() => window.review.selected()), 2);
      await page.evaluate(() => { window.review.flag(2, 'unsure'); window.review.flag(4, 'correct'); });
      assert.equal(await page.evaluate(() => window.review.nextUnreviewed()), -1);
      assert.match(await page.evaluate(() => { try { window.review.flag(0, 'maybe'); } catch (e) { return e.message; } return ''; }), /correct, wrong, unsure or null/);

      const csv = await page.evaluate(() => window.review.verdictsCSV());
      const id = await page.evaluate(() => window.reviewData.id);
      const lines = csv.split('\n');
      assert.equal(lines[0], 'index,x,y,angle,class,verdict,new_class,note,reviewer,time,review');
      const times = [];
      const rows = csv.replace(/,(\d{4}-[^,]*Z),/g, (m, t) => { times.push(t); return ',TIME,'; });
      for (const t of times) assert.match(t, ISO);
      assert.equal(rows,
        'index,x,y,angle,class,verdict,new_class,note,reviewer,time,review\n' +
        `0,40.5,40.5,0,Tumor,correct,,,"Ann O'Neil, MD",TIME,${id}\n` +
        `1,150.5,100.5,90,Stroma,wrong,Tumor,"two nuclei, ""maybe""\nsplit","Ann O'Neil, MD",TIME,${id}\n` +
        `2,250.5,160.5,0,Tumor,unsure,,,"Ann O'Neil, MD",TIME,${id}\n` +
        `4,90.5,150.5,0,"Immune, ""cells""",correct,,,"Ann O'Neil, MD",TIME,${id}\n`);

      const geo = JSON.parse(await page.evaluate(() => window.review.verdictsGeoJSON()));
      assert.equal(geo.type, 'FeatureCollection');
      assert.equal(geo.features.length, 4);
      const f1 = geo.features[1];
      assert.deepEqual(f1.geometry, { type: 'Point', coordinates: [150.5, 100.5] });
      assert.equal(f1.properties.objectType, 'detection');
      assert.equal(f1.properties.classification.name, 'Tumor', 'the new class');
      assert.equal(f1.properties.verdict, 'wrong');
      assert.equal(f1.properties.note, 'two nuclei, "maybe"\nsplit');
      assert.equal(f1.properties.reviewer, 'Ann O\'Neil, MD');
      assert.match(f1.properties.time, ISO);

      // The verdicts' marks: a green ring at 0, a magenta square at 1, at home and at full resolution.
      await page.evaluate(() => window.review.viewer.viewport.goHome(true));
      await settled(page, problems, 'window.review.loaded()');
      await new Promise((r) => setTimeout(r, 100));
      let pixel = await pixelsOf(browser, page);
      for (const [k, colour] of [[0, GREEN], [1, MAGENTA]]) {
        const at = await onScreen(page, k);
        assert.ok(pixel.count(colour, at.x, at.y, 14) >= 20, `home: the verdict of ${k} around ${JSON.stringify(at)}`);
      }
      await page.evaluate(() => window.review.goTo(1));
      await settled(page, problems, 'window.review.loaded()');
      await new Promise((r) => setTimeout(r, 100));
      pixel = await pixelsOf(browser, page);
      const at = await onScreen(page, 1);
      assert.ok(pixel.count(MAGENTA, at.x, at.y, 14) >= 20, 'at full resolution: the square of 1');
      const scale = await page.evaluate(() => {
        const item = window.review.viewer.world.getItemAt(0);
        return item.imageToViewerElementCoordinates(new OpenSeadragon.Point(1, 0)).x - item.imageToViewerElementCoordinates(new OpenSeadragon.Point(0, 0)).x;
      });
      // A pixel of the axis above the centre, off the square's edge (9 screen pixels out).
      const d = [2, 3, 4, 5, 6, 7, 8].find((d) => d * scale < 6 || d * scale > 12);
      assert.deepEqual(pixel(at.x, at.y - d * scale), CYAN, 'the mark itself unchanged beneath');
      if (where === 'file') await page.screenshot({ path: join(process.env.SCREENSHOTS || work, 'verdicts.png') });

      // Kept across a reload.
      await page.reload({ waitUntil: 'load' });
      await settled(page, problems, 'window.review.ready');
      assert.equal(await page.evaluate(() => window.review.verdictsCSV()), csv);
      assert.deepEqual(problems, []);
      await page.close();
    });

    test('the gallery: crops where their detections are, sorting, verdicts shared with the picture page', async () => {
      const { page: index, problems: indexProblems } = await openPage(browser, base(where) + 'index.html', VIEWPORT.width, VIEWPORT.height);
      await settled(index, indexProblems, 'window.review.ready');
      // Flags as the page before verdicts kept them: read as verdicts.
      await index.evaluate(() => localStorage.setItem('centremark-review:' + window.reviewData.id, JSON.stringify({ 0: 'wrong', 2: 'correct' })));
      await index.reload({ waitUntil: 'load' });
      await settled(index, indexProblems, 'window.review.ready');
      assert.deepEqual(await index.evaluate(() => [window.review.verdict(0), window.review.verdict(1), window.review.verdict(2)]), ['wrong', null, 'correct']);

      const { page, problems } = await openPage(browser, base(where) + 'gallery.html', VIEWPORT.width, VIEWPORT.height);
      await settled(page, problems, 'window.gallery.ready');
      await settled(page, problems, 'window.gallery.loaded()');
      assert.equal(await page.evaluate(() => window.gallery.count), 4);
      assert.deepEqual(await page.evaluate(() => window.gallery.shown()), [0, 1, 2, 4]);
      assert.equal(await page.evaluate(() => window.gallery.verdict(0)), 'wrong');

      // Each crop holds its own cross at its centre: the axis along the rows at 0, along the columns at 1.
      const pixel = await pixelsOf(browser, page);
      for (const [k, angle] of [[0, 0], [1, 90], [4, 0]]) {
        const box = await page.evaluate((k) => {
          const r = document.querySelector(`.cell[data-k="${k}"] .crop`).getBoundingClientRect();
          return { x: r.left, y: r.top };
        }, k);
        const c = (dx, dy) => pixel(box.x + 64 + dx, box.y + 64 + dy);  // one CSS pixel a picture pixel
        const axis = angle === 0 ? [[5, 0], [-8, 0]] : [[0, 5], [0, -8]], bar = angle === 0 ? [[0, 5], [0, -8]] : [[5, 0], [-8, 0]];
        for (const [dx, dy] of axis) assert.deepEqual(c(dx, dy), CYAN, `crop ${k}: axis at ${dx},${dy}`);
        for (const [dx, dy] of bar) assert.deepEqual(c(dx, dy), RED, `crop ${k}: bar at ${dx},${dy}`);
      }

      // A click selects, a key judges; the picture page hears of it.
      const cell = await page.$('.cell[data-k="1"]');
      await cell.click();
      await page.keyboard.press('u');
      assert.equal(await page.evaluate(() => window.gallery.verdict(1)), 'unsure');
      for (let i = 0; i < 50 && (await index.evaluate(() => window.review.verdict(1))) !== 'unsure'; ++i)
        await new Promise((r) => setTimeout(r, 20));
      assert.equal(await index.evaluate(() => window.review.verdict(1)), 'unsure');
      await index.evaluate(() => window.review.flag(4, 'correct'));
      await page.reload({ waitUntil: 'load' });
      await settled(page, problems, 'window.gallery.ready');
      assert.equal(await page.evaluate(() => window.gallery.verdict(4)), 'correct');

      await page.evaluate(() => window.gallery.sortBy('verdict'));  // the unreviewed first, then unsure, wrong, correct
      assert.deepEqual(await page.evaluate(() => window.gallery.shown()), [1, 0, 2, 4]);
      await page.evaluate(() => window.gallery.sortBy('class'));
      assert.deepEqual(await page.evaluate(() => window.gallery.shown()), [4, 1, 0, 2]);
      await page.evaluate(() => window.gallery.sortBy('index'));
      assert.match(await page.evaluate(() => { try { window.gallery.sortBy('size'); } catch (e) { return e.message; } return ''; }), /index, class, verdict or status/);

      // A double click opens the picture page at it.
      const second = await page.$('.cell[data-k="2"]');
      await Promise.all([page.waitForNavigation({ waitUntil: 'load' }), second.click({ count: 2 })]);
      assert.match(page.url(), /index\.html#d=2$/);
      await settled(page, problems, 'window.review.ready');
      assert.equal(await page.evaluate(() => window.review.selected()), 2);
      if (where === 'file') {
        await page.goto(base(where) + 'gallery.html', { waitUntil: 'load' });
        await settled(page, problems, 'window.gallery.loaded()');
        await page.screenshot({ path: join(process.env.SCREENSHOTS || work, 'gallery.png') });
      }
      assert.deepEqual(problems, []);
      assert.deepEqual(indexProblems, []);
      await page.close();
      await index.close();
    });

    test('storage the browser refuses is said on the page; the export still works', async () => {
      const page = await browser.newPage();
      await page.setViewport(VIEWPORT);
      await page.evaluateOnNewDocument(() => {
        Storage.prototype.setItem = function () { throw new Error('the quota is 0'); };
        Storage.prototype.getItem = function () { throw new Error('the quota is 0'); };
      });
      await page.goto(base(where) + 'index.html', { waitUntil: 'load' });
      await settled(page, [], 'window.review.ready');
      await page.evaluate(() => window.review.flag(0, 'wrong'));
      assert.match(await page.evaluate(() => document.getElementById('storage').textContent), /verdicts will not be kept, and the export still works|they will be lost with this page; the export still works/);
      assert.match(await page.evaluate(() => window.review.verdictsCSV()), /\n0,40\.5,40\.5,0,Tumor,wrong,/);
      await page.close();
    });
  });
}

// Its speed is measured by bench/gallery.sh (make bench); here only a bound no working page comes near.
test('a million detections in the gallery: ready, and a page of them turned', async () => {
  picture(join(work, 'large.png'), 3000, 2000);
  let csv = 'x,y,angle\n';
  for (let k = 0; k < 1000000; ++k) csv += `${(k * 7919) % 3000}.5,${(k * 104729) % 2000}.5,${k % 360}\n`;
  writeFileSync(join(work, 'large.csv'), csv);
  run(['mark', join(work, 'large.png'), join(work, 'large.csv'), join(work, 'large.zoom'), '-L', '3'], 0);
  const { page, problems } = await openPage(browser, `file://${work}/large.zoom/gallery.html`, VIEWPORT.width, VIEWPORT.height);
  const at = await page.evaluate(() => window.gallery.ready.then(() => performance.now()));
  assert.ok(at < 20000, `ready ${at} ms after the navigation started`);
  assert.equal(await page.evaluate(() => window.gallery.count), 1000000);
  const took = await page.evaluate(() => { const t = performance.now(); return window.gallery.page(5000).then(() => performance.now() - t); });
  assert.ok(took < 5000, `a page in ${took} ms`);
  assert.equal((await page.evaluate(() => window.gallery.shown()))[0], 500000);
  assert.deepEqual(problems, []);
  await page.close();
});

// A reviewer's 10,000 verdicts as the store keeps them: every detection judged by `share` of them,
// agreeing with `base` (where given) `agree` of the time; notes that need quoting among them.
function judgements(seed, reviewer, count, share, base = null, agree = 0) {
  let s = seed;
  const random = () => ((s = (s * 1103515245 + 12345) % 2147483648) / 2147483648);
  const words = ['correct', 'wrong', 'unsure'], notes = ['', 'fine', 'two, "maybe"', 'split\nin two', 'a "b" c'];
  const verdicts = {};
  for (let k = 0; k < count; ++k) {
    if (random() >= share) continue;
    const e = { verdict: base && base[k] && random() < agree ? base[k].verdict : words[Math.floor(random() * 3)] };
    const note = notes[Math.floor(random() * notes.length)];
    if (note) e.note = note;
    if (random() < 0.2) e.new_class = 'B';
    e.reviewer = reviewer;
    e.time = new Date(Date.UTC(2027, 0, 4, 9) + k * 1000).toISOString();
    verdicts[k] = e;
  }
  return verdicts;
}

test('10,000 verdicts exported, merged alone byte for byte, and with a second reviewer at scikit-learn\'s kappa', async () => {
  const count = 10000;
  picture(join(work, 'many.png'), 1000, 1000);
  let table = 'x,y,angle,class\n';
  for (let k = 0; k < count; ++k) table += `${(k % 100) * 10 + 5.5},${Math.floor(k / 100) * 10 + 5.5},${k % 180},${k % 2 ? 'A' : 'B'}\n`;
  writeFileSync(join(work, 'many.csv'), table);
  run(['mark', join(work, 'many.png'), join(work, 'many.csv'), join(work, 'many.zoom'), '-L', '3', '--class', 'class'], 0);
  const { page, problems } = await openPage(browser, `file://${work}/many.zoom/index.html`, VIEWPORT.width, VIEWPORT.height);
  await settled(page, problems, 'window.review.ready');
  const ann = judgements(7, 'Ann', count, 1);
  const bob = judgements(8, 'Bob', count, 0.9, ann, 0.7);
  // The stored verdicts of one reviewer, and three more given through the page; its CSV export.
  const exported = async (verdicts, name, extra) => {
    await page.evaluate((verdicts) => localStorage.setItem('centremark-review:' + window.reviewData.id,
      JSON.stringify({ version: 2, verdicts })), verdicts);
    await page.reload({ waitUntil: 'load' });
    await settled(page, problems, 'window.review.ready');
    await page.evaluate((name, extra) => {
      window.review.setReviewer(name);
      for (const [k, v] of extra) window.review.flag(k, v);
    }, name, extra);
    const csv = await page.evaluate(() => window.review.verdictsCSV());
    writeFileSync(join(work, name + '.csv'), csv);
    return csv;
  };
  const annCSV = await exported(ann, 'Ann', [[0, 'wrong'], [5000, 'unsure'], [9999, 'correct']]);
  await exported(bob, 'Bob', [[1, 'correct']]);
  assert.equal(annCSV.match(/^\d+,\d/gm).length, count, 'a row a detection');
  assert.deepEqual(problems, []);
  await page.close();

  run(['verdicts', join(work, 'Ann.csv'), '-o', join(work, 'alone.csv')], 0);
  assert.ok(readFileSync(join(work, 'alone.csv')).equals(readFileSync(join(work, 'Ann.csv'))), 'merged alone: the same bytes');

  const both = run(['verdicts', join(work, 'Ann.csv'), join(work, 'Bob.csv'), '-o', join(work, 'both.csv')], 0);
  const sklearn = spawnSync('/usr/bin/python3', ['-c', `
import csv, sys
from sklearn.metrics import cohen_kappa_score
a, b = ({r["index"]: r["verdict"] for r in csv.DictReader(open(p, newline="")) if r["verdict"]} for p in sys.argv[1:])
common = sorted(set(a) & set(b), key=int)
print("Cohen's kappa %.3f over %d detections" % (cohen_kappa_score([a[k] for k in common], [b[k] for k in common]), len(common)))
`, join(work, 'Ann.csv'), join(work, 'Bob.csv')], { encoding: 'utf8' });
  assert.equal(sklearn.status, 0, sklearn.stderr);
  assert.equal(both.stdout, sklearn.stdout);
  assert.match(both.stdout, /^Cohen's kappa 0\.[3-7]\d\d over 9\d\d\d detections\n$/);
});

// The exported features through shapely: valid geometries whose centroids lie within a pixel of the
// report's x, y; with a label image, each object's the union of its pixels' squares.
function shapely(geojson, report, labels = '') {
  const check = spawnSync('/usr/bin/python3', ['-c', `
import csv, json, sys
import numpy as np
from PIL import Image
from shapely.geometry import Point, box, shape
from shapely.ops import unary_union
features = json.load(open(sys.argv[1]))["features"]
report = list(csv.DictReader(open(sys.argv[2], newline="")))
labels = np.asarray(Image.open(sys.argv[3])) if sys.argv[3] else None
for f in features:
    g, k = shape(f["geometry"]), f["properties"]["index"]
    assert g.is_valid, (k, g.wkt)
    d = g.centroid.distance(Point(float(report[k]["x"]), float(report[k]["y"])))
    assert d < 1, (k, g.centroid.wkt, report[k]["x"], report[k]["y"])
    if labels is not None:
        rows, columns = np.nonzero(labels == np.unique(labels[labels > 0])[k])
        pixels = unary_union([box(x, y, x + 1, y + 1) for x, y in zip(columns, rows)])
        assert g.symmetric_difference(pixels).area == 0, (k, g.wkt)
print(len(features))
`, geojson, report, labels], { encoding: 'utf8' });
  assert.equal(check.status, 0, check.stderr);
  return check.stdout;
}

test('the GeoJSON export gives back the outlines as the file has them, valid, about the report\'s centres', async () => {
  const square = (x0, y0, x1, y1) => [[x0, y0], [x1, y0], [x1, y1], [x0, y1], [x0, y0]];
  const features = [
    { type: 'Polygon', coordinates: [square(20, 20, 80, 80), square(40, 40, 50, 50).reverse()], cls: 'Tumor' },
    { type: 'MultiPolygon', coordinates: [[square(100, 20, 120, 40)], [square(130.5, 20.25, 160.75, 60)]], cls: 'Stroma' },
    { type: 'Point', coordinates: [150.5, 120.5], cls: 'Tumor' },
    { type: 'Polygon', coordinates: [[[200.25, 100.5], [240.125, 110], [250.5, 150.75], [215, 170.5], [195.5, 140], [200.25, 100.5]]], cls: 'Tumor' },
  ];
  const geo = {
    type: 'FeatureCollection',
    features: features.map((f) => ({ type: 'Feature', geometry: { type: f.type, coordinates: f.coordinates },
      properties: { objectType: 'detection', classification: { name: f.cls } } })),
  };
  writeFileSync(join(work, 'shapes.geojson'), JSON.stringify(geo));
  run(['mark', join(work, 'picture.png'), join(work, 'shapes.geojson'), join(work, 'shapes.zoom'), '--outlines',
    '--report', join(work, 'shapes-report.csv'), '--tile-format', 'png'], 0);
  const { page, problems } = await openPage(browser, `file://${work}/shapes.zoom/index.html`, VIEWPORT.width, VIEWPORT.height);
  await settled(page, problems, 'window.review.ready');
  await page.evaluate(() => { for (let k = 0; k < 4; ++k) window.review.flag(k, 'correct'); window.review.setClass(0, 'Stroma'); });
  assert.equal(await page.evaluate(() => window.reviewOutlines === undefined && !document.querySelector('script[src="outlines.js"]')), true,
    'the outlines are not loaded before the export asks for them');
  assert.match(await page.evaluate(() => { try { window.review.verdictsGeoJSON(); } catch (e) { return e.message; } return ''; }), /outlines\(\) first/);
  await page.evaluate(() => window.review.outlines());
  const exported = await page.evaluate(() => window.review.verdictsGeoJSON());
  writeFileSync(join(work, 'shapes-verdicts.geojson'), exported);
  const back = JSON.parse(exported).features;
  assert.deepEqual(back.map((f) => f.geometry), features.map((f) => f.type === 'Point' ? { type: 'Point', coordinates: f.coordinates }
    : { type: f.type, coordinates: f.coordinates }), 'the geometries as given');
  assert.equal(back[0].properties.classification.name, 'Stroma');
  assert.deepEqual(problems, []);
  await page.close();

  assert.equal(shapely(join(work, 'shapes-verdicts.geojson'), join(work, 'shapes-report.csv')), '4\n');
});

test('a label image\'s objects are exported as the outlines of their pixels: holes, parts that touch at a corner', async () => {
  // Objects: a ring; two pixels touching at a corner; a square whose hole meets the outside at a
  // corner; two squares at a corner; a frame with an island of its own inside; one at the corner;
  // two labels scattered at random.
  const made = spawnSync('/usr/bin/python3', ['-c', `
import sys
import numpy as np
from PIL import Image
L = np.zeros((200, 300), np.uint8)
L[5:15, 5:15] = 1; L[8:12, 8:12] = 0
L[20, 20] = 2; L[21, 21] = 2
L[30:34, 30:34] = 3; L[32, 32] = 0; L[33, 33] = 0
L[40:44, 40:44] = 4; L[44:48, 44:48] = 4
L[0:50, 150:170] = 5; L[5:45, 155:165] = 0; L[20:30, 158:162] = 5
L[190:200, 290:300] = 6
rng = np.random.default_rng(3)
L[100:120, 0:30] = np.where(rng.random((20, 30)) < 0.5, 7, 8) * (rng.random((20, 30)) < 0.6)
Image.fromarray(L).save(sys.argv[1])
`, join(work, 'labels.png')], { encoding: 'utf8' });
  assert.equal(made.status, 0, made.stderr);
  run(['mark', join(work, 'picture.png'), '--labels', join(work, 'labels.png'), join(work, 'labels.zoom'), '--outlines',
    '--report', join(work, 'labels-report.csv'), '--tile-format', 'png'], 0);
  const { page, problems } = await openPage(browser, `file://${work}/labels.zoom/index.html`, VIEWPORT.width, VIEWPORT.height);
  await settled(page, problems, 'window.review.ready');
  await page.evaluate(() => { for (let k = 0; k < window.review.count; ++k) window.review.flag(k, 'wrong'); });
  await page.evaluate(() => window.review.outlines());
  const exported = await page.evaluate(() => window.review.verdictsGeoJSON());
  writeFileSync(join(work, 'labels-verdicts.geojson'), exported);
  assert.deepEqual(JSON.parse(exported).features.map((f) => f.geometry.type),
    ['Polygon', 'MultiPolygon', 'Polygon', 'MultiPolygon', 'MultiPolygon', 'Polygon', 'MultiPolygon', 'MultiPolygon']);
  assert.deepEqual(problems, []);
  await page.close();
  assert.equal(shapely(join(work, 'labels-verdicts.geojson'), join(work, 'labels-report.csv'), join(work, 'labels.png')), '8\n');
});
