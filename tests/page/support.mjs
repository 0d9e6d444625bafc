// What the page tests share: arrayconv, a picture to mark, a static server, a screenshot's pixels.
import assert from 'node:assert/strict';
import { spawn, spawnSync } from 'node:child_process';
import { readFileSync } from 'node:fs';
import { createServer } from 'node:net';

const arrayconv = process.env.ARRAYCONV || 'arrayconv';

export function run(args, expect) {
  const r = spawnSync(arrayconv, args, { encoding: 'utf8', stdio: ['ignore', 'pipe', 'pipe'] });
  assert.equal(r.status, expect, r.stderr);
  return r;
}

// A picture of dark gray steps (no red or cyan in it), written by ImageMagick.
export function picture(path, width, height) {
  const r = spawnSync('convert', ['-size', `${width}x${height}`, 'gradient:#202020-#505050', '-type', 'TrueColor', path]);
  assert.equal(r.status, 0, String(r.stderr));
}

function freePort() {
  return new Promise((resolve) => {
    const s = createServer();
    s.listen(0, '127.0.0.1', () => {
      const port = s.address().port;
      s.close(() => resolve(port));
    });
  });
}

// `python3 -m http.server` over `folder` on 127.0.0.1, once it answers for `probe`.
export async function staticServer(folder, probe) {
  const port = await freePort();
  const server = spawn('/usr/bin/python3', ['-m', 'http.server', String(port), '--bind', '127.0.0.1', '--directory', folder],
    { stdio: 'ignore' });
  const origin = `http://127.0.0.1:${port}`;
  for (let i = 0; i < 100; ++i) {
    try {
      if ((await fetch(origin + probe)).ok) break;
    } catch (e) { /* not up yet */ }
    await new Promise((r) => setTimeout(r, 50));
  }
  return { origin, stop: () => server.kill() };
}

// The promise that `expression` gives on the page (window.review.ready, window.gallery.loaded()),
// awaited at most `seconds`: a hang ends as a failure that says what was awaited and what went
// wrong on the page meanwhile.
export async function settled(page, problems, expression, seconds = 30) {
  const waited = page.evaluate((e) => (0, eval)(e).then(() => true), expression);
  const timeout = new Promise((resolve) => setTimeout(() => resolve(false), seconds * 1000));
  if (!(await Promise.race([waited, timeout])))
    throw new Error(`${expression} still pending after ${seconds} s; the page's problems: ${JSON.stringify(problems)}`);
}

// A PNG's pixels, decoded by the browser itself: pixel(x, y) is [r, g, b], and
// pixel.count(colour, x, y, r) counts the pixels of that colour within r of (x, y).
async function decoded(browser, png) {
  const decoder = await browser.newPage();
  const data = await decoder.evaluate(async (b64) => {
    const img = new Image();
    img.src = 'data:image/png;base64,' + b64;
    await img.decode();
    const canvas = document.createElement('canvas');
    canvas.width = img.width;
    canvas.height = img.height;
    const context = canvas.getContext('2d');
    context.drawImage(img, 0, 0);
    // As base64: an array of millions of numbers takes WebDriver BiDi (Firefox) most of a minute.
    const rgba = context.getImageData(0, 0, img.width, img.height).data;
    let text = '';
    for (let i = 0; i < rgba.length; i += 0x8000) text += String.fromCharCode.apply(null, rgba.subarray(i, i + 0x8000));
    return { width: img.width, height: img.height, rgba: btoa(text) };
  }, png);
  await decoder.close();
  const bytes = Buffer.from(data.rgba, 'base64');
  const pixel = (x, y) => {
    const i = (Math.round(y) * data.width + Math.round(x)) * 4;
    return Array.from(bytes.subarray(i, i + 3));
  };
  pixel.count = (colour, x, y, r) => {
    let n = 0;
    for (let j = Math.max(0, Math.round(y - r)); j <= Math.min(data.height - 1, Math.round(y + r)); ++j)
      for (let i = Math.max(0, Math.round(x - r)); i <= Math.min(data.width - 1, Math.round(x + r)); ++i)
        if (pixel(i, j).every((v, c) => v === colour[c])) ++n;
    return n;
  };
  return pixel;
}

// The pixels of a screenshot of `page`.
export async function pixelsOf(browser, page) {
  return decoded(browser, await page.screenshot({ encoding: 'base64' }));
}

// The pixels of the PNG file at `path`.
export async function pixelsOfFile(browser, path) {
  return decoded(browser, readFileSync(path).toString('base64'));
}
