// The review's gallery: a crop of the full-resolution picture around each detection, its marks
// over it, 100 a page, to judge many at a glance. The crops are cut by placing the picture's and
// the marks' tiles inside a clipped box (a page from file:// may show the tiles, not read them).
// The verdicts are index.html's (store.js).
//
// Script interface (window.gallery), for tests and users:
//   gallery.ready          a promise, resolved once the first page is laid out
//   gallery.count          the detections in the gallery (those inside the picture)
//   gallery.shown()        the Ks of the page shown, in order
//   gallery.page(n)        shows page N (from 0): a promise, resolved once it is laid out
//   gallery.loaded()       a promise, resolved when every tile of the page shown has arrived
//   gallery.verdict(k)     detection K's verdict, or null
//   gallery.flag(k, v)     'correct', 'wrong', 'unsure', or null to clear
//   gallery.sortBy(field)  'index', 'class', 'verdict' or 'status': shows page 0 in that order (a promise)
(function () {
  'use strict';
  const data = window.reviewData;
  const store = window.openReviewStore(data, window.reviewDetections);
  const det = store.det, column = store.column, row = store.row;
  const $ = (id) => document.getElementById(id);
  const CROP = 128, PER_PAGE = 100;

  const image = data.picture.Image;
  const width = Number(image.Size.Width), height = Number(image.Size.Height);
  const tileSize = Number(image.TileSize), overlap = Number(image.Overlap);
  const level = Math.ceil(Math.log2(Math.max(width, height)));  // Deep Zoom's full resolution
  const marksTiles = new Set();
  const list = data.marksTiles[level] || [];
  for (let i = 0; i < list.length; i += 2) marksTiles.add(list[i] + '_' + list[i + 1]);

  // The detections inside the picture, in the order asked.
  const inside = new Uint32Array(det.count - det.outside.length - (det.filtered || []).length);
  for (let k = 0, n = 0; k < det.count; ++k) if (!store.outside[k]) inside[n++] = k;
  let order = inside;
  let sortField = 'index';
  let current = 0;
  let selected = -1;

  const VERDICT_RANK = { '': 0, unsure: 1, wrong: 2, correct: 3 };
  const STATUS_RANK = { fp: 0, fn: 1, tp: 2 };
  function keyOf(field) {
    if (field === 'index') return null;
    if (field === 'class') return (k) => store.className(k);
    if (field === 'verdict') return (k) => VERDICT_RANK[store.verdict(k) || ''];
    if (field === 'status') return (k) => { const s = store.status(k); return s in STATUS_RANK ? STATUS_RANK[s] : 3; };
    throw new Error('a gallery is sorted by index, class, verdict or status');
  }
  function sortBy(field) {
    const key = keyOf(field);
    sortField = field;
    $('sort').value = field;
    if (!key) order = inside;
    else {
      const keys = new Array(inside.length);
      for (let i = 0; i < inside.length; ++i) keys[i] = key(inside[i]);
      const at = Array.from(inside.keys());
      at.sort((a, b) => (keys[a] < keys[b] ? -1 : keys[a] > keys[b] ? 1 : inside[a] - inside[b]));
      order = Uint32Array.from(at, (i) => inside[i]);
    }
    return page(0);
  }

  const pages = () => Math.max(1, Math.ceil(order.length / PER_PAGE));

  // The tiles of full resolution that a crop around K overlaps, placed in its box.
  function crop(k) {
    const box = document.createElement('div');
    box.className = 'crop';
    const left = column[k] - CROP / 2, top = row[k] - CROP / 2;
    const first = { x: Math.max(0, Math.floor(left / tileSize)), y: Math.max(0, Math.floor(top / tileSize)) };
    const last = { x: Math.floor(Math.min(width - 1, left + CROP - 1) / tileSize), y: Math.floor(Math.min(height - 1, top + CROP - 1) / tileSize) };
    for (let ty = first.y; ty <= last.y; ++ty) {
      for (let tx = first.x; tx <= last.x; ++tx) {
        const x = tx * tileSize - (tx > 0 ? overlap : 0) - left, y = ty * tileSize - (ty > 0 ? overlap : 0) - top;
        const layers = [image.Url + level + '/' + tx + '_' + ty + '.' + image.Format];
        if (marksTiles.has(tx + '_' + ty)) layers.push(data.marks.Image.Url + level + '/' + tx + '_' + ty + '.' + data.marks.Image.Format);
        for (const src of layers) {
          const img = document.createElement('img');
          img.src = src;
          img.style.left = x + 'px';
          img.style.top = y + 'px';
          img.draggable = false;
          box.appendChild(img);
        }
      }
    }
    return box;
  }

  function caption(k) {
    const v = store.verdict(k), e = store.entry(k), s = store.status(k);
    return k + (store.className(k) ? ' ' + store.className(k) : '') + (s === 'tp' || s === 'fp' || s === 'fn' ? ' ' + s.toUpperCase() : '') +
      (v ? ' · ' + v : '') + (e.new_class ? ' → ' + e.new_class : '');
  }

  const cells = new Map();  // K -> its cell on the page shown
  function paint(k) {
    const cell = cells.get(k);
    if (!cell) return;
    const v = store.verdict(k);
    cell.style.borderColor = v ? store.VERDICT_COLOURS[v] : '';
    cell.classList.toggle('selected', k === selected);
    cell.querySelector('.caption').textContent = caption(k);
  }

  function page(n) {
    n = Math.max(0, Math.min(pages() - 1, Math.floor(Number(n)) || 0));
    current = n;
    const grid = $('grid');
    grid.textContent = '';
    cells.clear();
    const fragment = document.createDocumentFragment();
    for (const k of order.subarray(n * PER_PAGE, (n + 1) * PER_PAGE)) {
      const cell = document.createElement('figure');
      cell.className = 'cell';
      cell.dataset.k = k;
      cell.appendChild(crop(k));
      const label = document.createElement('figcaption');
      label.className = 'caption';
      cell.appendChild(label);
      fragment.appendChild(cell);
      cells.set(k, cell);
    }
    grid.appendChild(fragment);
    for (const k of cells.keys()) paint(k);
    $('page-of').textContent = 'Page ' + (n + 1) + ' of ' + pages();
    history.replaceState(null, '', '#p=' + n + (sortField === 'index' ? '' : '&sort=' + sortField));
    return new Promise((resolve) => requestAnimationFrame(() => resolve(n)));
  }

  function loaded() {
    return new Promise((resolve) => {
      const check = () => {
        const images = Array.from($('grid').querySelectorAll('img'));
        if (images.every((img) => img.complete)) resolve();
        else setTimeout(check, 20);
      };
      check();
    });
  }

  function select(k) {
    const before = selected;
    selected = k;
    paint(before);
    paint(k);
  }

  function showProgress() {
    const p = store.progress();
    $('progress').textContent = p.reviewed + ' of ' + p.count + ' reviewed';
    $('storage').textContent = store.storageProblem();
  }
  store.onChange((k) => {
    showProgress();
    if (k < 0) for (const c of cells.keys()) paint(c);
    else paint(k);
  });

  function judge(verdict) {
    if (selected >= 0) store.flag(selected, verdict);
  }
  // n / p move the selection through the page shown.
  function move(direction) {
    const shown = Array.from(cells.keys());
    if (!shown.length) return;
    const at = shown.indexOf(selected);
    select(shown[at < 0 ? 0 : Math.max(0, Math.min(shown.length - 1, at + direction))]);
  }
  const keys = {
    c: () => judge('correct'),
    w: () => judge('wrong'),
    u: () => judge('unsure'),
    x: () => judge(null),
    n: () => move(1),
    p: () => move(-1),
    ArrowRight: () => page(current + 1),
    ArrowLeft: () => page(current - 1),
  };
  for (let i = 1; i <= 9; ++i) {
    keys[String(i)] = () => {
      const classes = store.classes();
      if (selected >= 0 && i <= classes.length) store.setClass(selected, classes[i - 1].name);
    };
  }
  window.addEventListener('keydown', (event) => {
    if (event.target && /^(INPUT|TEXTAREA|SELECT)$/.test(event.target.tagName)) return;
    if (event.ctrlKey || event.metaKey || event.altKey) return;
    const action = keys[event.key];
    if (!action) return;
    event.preventDefault();
    action();
  });

  $('grid').addEventListener('click', (event) => {
    const cell = event.target.closest('.cell');
    if (cell) select(Number(cell.dataset.k));
  });
  $('grid').addEventListener('dblclick', (event) => {
    const cell = event.target.closest('.cell');
    if (cell) location.href = 'index.html#d=' + cell.dataset.k;
  });
  $('sort').addEventListener('change', (e) => sortBy(e.target.value));
  $('previous-page').addEventListener('click', () => page(current - 1));
  $('next-page').addEventListener('click', () => page(current + 1));
  $('title').textContent = data.title;
  document.title = data.title + ' (gallery)';
  if (!det.kindNames) $('sort').querySelector('[value=status]').remove();  // no comparison
  showProgress();

  const asked = /^#p=(\d+)(?:&sort=(\w+))?$/.exec(location.hash);
  const ready = asked && asked[2] ? sortBy(asked[2]).then(() => page(Number(asked[1]))) : page(asked ? Number(asked[1]) : 0);

  window.gallery = {
    ready: ready.then(() => undefined),
    count: inside.length,
    shown: () => Array.from(cells.keys()),
    page,
    loaded,
    verdict: store.verdict,
    flag: (k, v) => store.flag(k, v),
    sortBy,
  };
})();
