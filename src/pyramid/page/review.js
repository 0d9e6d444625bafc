// The zoomable review's page: the picture and its marks as two Deep Zoom pyramids on
// OpenSeadragon, the detections from detections.js, flags kept in the browser's local storage.
//
// Script interface (window.review), for tests and users:
//   review.ready                  a promise, resolved once the picture is open and #d=K is applied
//   review.count                  the number of detections (report order, K from 0)
//   review.goTo(k)                selects detection K and centres it at full resolution (a promise)
//   review.flag(k, verdict)       'wrong', 'correct', or null to clear
//   review.verdictsCSV()          the flags as CSV: index,x,y,angle,verdict
//   review.setMarksVisible(bool)  shows or hides the marks layer
//   review.marksVisible()         whether it shows
//   review.selected()             the selected detection's K, or -1
//   review.loaded()               a promise, resolved when every tile in view has arrived
//   review.viewer                 the OpenSeadragon viewer
(function () {
  'use strict';
  const data = window.reviewData;
  const det = window.reviewDetections;
  const storageKey = 'centremark-review:' + data.id;
  const $ = (id) => document.getElementById(id);

  // Each column: base64 of 4 little-endian bytes a detection.
  function bytesOf(base64) {
    if (Uint8Array.fromBase64) return Uint8Array.fromBase64(base64);
    const text = atob(base64), bytes = new Uint8Array(text.length);
    for (let i = 0; i < text.length; ++i) bytes[i] = text.charCodeAt(i);
    return bytes;
  }
  const littleEndian = new Uint8Array(new Uint32Array([1]).buffer)[0] === 1;
  function columnOf(base64, Type) {
    const bytes = bytesOf(base64);
    if (!littleEndian) {
      for (let i = 0; i < bytes.length; i += 4) {
        [bytes[i], bytes[i + 3]] = [bytes[i + 3], bytes[i]];
        [bytes[i + 1], bytes[i + 2]] = [bytes[i + 2], bytes[i + 1]];
      }
    }
    return new Type(bytes.buffer, bytes.byteOffset, bytes.length / 4);
  }
  const xs = columnOf(det.x, Float32Array), ys = columnOf(det.y, Float32Array);
  const angles = columnOf(det.angle, Float32Array);
  const column = columnOf(det.column, Int32Array), row = columnOf(det.row, Int32Array);
  // A float32 as the report writes it: the shortest decimal that reads back as the same float.
  function decimal(v) {
    if (Number.isNaN(v)) return 'nan';  // as the report writes it: a table without angles
    for (let digits = 1; digits < 10; ++digits) {
      const text = String(Number(v.toPrecision(digits)));
      if (Math.fround(Number(text)) === v) return text;
    }
    return String(v);
  }
  const x = (k) => decimal(xs[k]), y = (k) => decimal(ys[k]), angle = (k) => decimal(angles[k]);
  // Optional columns: a class a detection.
  const classes = det.class ? columnOf(det.class, Int32Array) : null;
  const className = (k) => (classes && classes[k] > 0 ? det.classNames[classes[k] - 1] : '');
  const outside = new Uint8Array(det.count);
  for (const k of det.outside) outside[k] = 1;

  let flags = {};
  try {
    flags = JSON.parse(localStorage.getItem(storageKey) || '{}') || {};
  } catch (e) {
    flags = {};
  }

  let resolveReady;
  const ready = new Promise((resolve) => { resolveReady = resolve; });
  let selected = -1;
  let marksShown = true;
  let opacity = 1;

  function source(descriptor, exists) {
    const image = descriptor.Image;
    const s = new OpenSeadragon.DziTileSource({
      width: Number(image.Size.Width),
      height: Number(image.Size.Height),
      tileSize: Number(image.TileSize),
      tileOverlap: Number(image.Overlap),
      tilesUrl: image.Url,
      fileFormat: image.Format,
    });
    if (exists) {
      const base = s.tileExists.bind(s);
      s.tileExists = (level, x, y) => base(level, x, y) && exists(level, x, y);
    }
    return s;
  }

  // The marks tiles that were written; the page asks for no other.
  const marksTiles = new Set();
  for (const level of Object.keys(data.marksTiles)) {
    const list = data.marksTiles[level];
    for (let i = 0; i < list.length; i += 2) marksTiles.add(level + '/' + list[i] + '_' + list[i + 1]);
  }

  const viewer = OpenSeadragon({
    id: 'viewer',
    prefixUrl: 'openseadragon/images/',
    drawer: 'canvas',  // the WebGL drawer cannot use pictures from file://
    showNavigator: true,
    navigatorPosition: 'BOTTOM_RIGHT',
    crossOriginPolicy: false,
    maxZoomPixelRatio: 8,
    imageSmoothingEnabled: false,
    gestureSettingsMouse: { clickToZoom: false },
    tileSources: [
      source(data.picture, null),
      { tileSource: source(data.marks, (level, x, y) => marksTiles.has(level + '/' + x + '_' + y)) },
    ],
  });

  const picture = () => viewer.world.getItemAt(0);
  const marks = () => viewer.world.getItemAt(1);

  const ring = document.createElement('div');
  ring.className = 'selected-ring';
  ring.style.width = ring.style.height = '28px';

  function centreOf(k) {
    return picture().imageToViewportCoordinates(column[k] + 0.5, row[k] + 0.5);
  }

  function describe(k) {
    if (k < 0) return 'Click near a detection to select it.';
    const verdict = flags[k] ? '\nflagged ' + flags[k] : '';
    return 'Detection ' + k + ': x ' + x(k) + ', y ' + y(k) + (Number.isNaN(angles[k]) ? '' : ', angle ' + angle(k)) +
      '\npixel (' + column[k] + ', ' + row[k] + ')' + (outside[k] ? ', outside the picture' : '') +
      (className(k) ? '\nclass ' + className(k) : '') + verdict;
  }

  function showSelection() {
    $('selection').textContent = describe(selected);
    if (selected >= 0 && !outside[selected]) {
      if (viewer.getOverlayById(ring)) viewer.updateOverlay(ring, centreOf(selected), OpenSeadragon.Placement.CENTER);
      else viewer.addOverlay({ element: ring, location: centreOf(selected), placement: OpenSeadragon.Placement.CENTER });
    } else if (viewer.getOverlayById(ring)) {
      viewer.removeOverlay(ring);
    }
  }

  function select(k) {
    selected = k;
    showSelection();
  }

  function validIndex(k) {
    return Number.isInteger(k) && k >= 0 && k < det.count;
  }

  function goTo(k) {
    k = Number(k);
    if (!validIndex(k)) return Promise.reject(new Error('no detection ' + k));
    select(k);
    if (!outside[k]) {
      viewer.viewport.panTo(centreOf(k), true);
      viewer.viewport.zoomTo(picture().imageToViewportZoom(1), null, true);
      viewer.viewport.applyConstraints(true);
      viewer.viewport.panTo(centreOf(k), true);
    }
    history.replaceState(null, '', '#d=' + k);
    return new Promise((resolve) => requestAnimationFrame(() => resolve(k)));
  }

  // The next or previous detection inside the picture, in report order.
  function step(direction) {
    for (let k = selected + direction, n = 0; n < det.count; k += direction, ++n) {
      if (k < 0) k = det.count - 1;
      if (k >= det.count) k = 0;
      if (!outside[k]) return goTo(k);
    }
    return Promise.resolve(selected);
  }

  function saveFlags() {
    try {
      localStorage.setItem(storageKey, JSON.stringify(flags));
    } catch (e) {
      $('flag-count').textContent = 'The flags cannot be kept: ' + e.message;
      return;
    }
    showFlagCount();
  }

  function showFlagCount() {
    const n = Object.keys(flags).length;
    $('flag-count').textContent = n ? n + (n === 1 ? ' detection flagged' : ' detections flagged') : '';
  }

  function flag(k, verdict) {
    k = Number(k);
    if (!validIndex(k)) throw new Error('no detection ' + k);
    if (verdict !== null && verdict !== 'wrong' && verdict !== 'correct') throw new Error('a verdict is wrong, correct or null');
    if (verdict === null) delete flags[k];
    else flags[k] = verdict;
    saveFlags();
    if (k === selected) showSelection();
  }

  function verdictsCSV() {
    const keys = Object.keys(flags).map(Number).filter(validIndex).sort((a, b) => a - b);
    let csv = 'index,x,y,angle,verdict\n';
    for (const k of keys) csv += k + ',' + x(k) + ',' + y(k) + ',' + angle(k) + ',' + flags[k] + '\n';
    return csv;
  }

  function setMarksVisible(visible) {
    marksShown = !!visible;
    if (marks()) marks().setOpacity(marksShown ? opacity : 0);
    $('toggle-marks').textContent = marksShown ? 'Hide marks' : 'Show marks';
  }

  function nearest(x, y) {
    let best = -1, bestDistance = Infinity;
    for (let k = 0; k < det.count; ++k) {
      if (outside[k]) continue;
      const dx = column[k] + 0.5 - x, dy = row[k] + 0.5 - y, d = dx * dx + dy * dy;
      if (d < bestDistance) { bestDistance = d; best = k; }
    }
    return best;
  }

  function loaded() {
    return new Promise((resolve) => {
      const check = () => {
        const items = [picture(), marks()];
        if (items.every((item) => item && item.getFullyLoaded())) resolve();
        else setTimeout(check, 20);
      };
      check();
    });
  }

  function download() {
    const blob = new Blob([verdictsCSV()], { type: 'text/csv' });
    const a = document.createElement('a');
    a.href = URL.createObjectURL(blob);
    a.download = 'flags-' + data.id + '.csv';
    document.body.appendChild(a);
    a.click();
    a.remove();
    setTimeout(() => URL.revokeObjectURL(a.href), 1000);
  }

  function fromHash() {
    const m = /^#d=(\d+)$/.exec(location.hash);
    return m && validIndex(Number(m[1])) ? goTo(Number(m[1])) : Promise.resolve(-1);
  }

  // Keys of the review before OpenSeadragon's own (w would pan, c would do nothing).
  const keys = {
    m: () => setMarksVisible(!marksShown),
    n: () => step(1),
    p: () => step(-1),
    w: () => selected >= 0 && flag(selected, 'wrong'),
    c: () => selected >= 0 && flag(selected, 'correct'),
  };
  function onKey(event) {
    if (event.target && /^(INPUT|TEXTAREA|SELECT)$/.test(event.target.tagName)) return;
    if (event.ctrlKey || event.metaKey || event.altKey) return;
    const action = keys[event.key];
    if (!action) return;
    event.stopPropagation();
    event.preventDefault();
    if (event.type === 'keydown') action();
  }
  window.addEventListener('keydown', onKey, true);
  window.addEventListener('keypress', onKey, true);

  $('title').textContent = data.title;
  document.title = data.title + ' (review)';
  $('toggle-marks').addEventListener('click', () => setMarksVisible(!marksShown));
  $('opacity').addEventListener('input', (e) => {
    opacity = Number(e.target.value);
    setMarksVisible(marksShown);
  });
  $('next').addEventListener('click', () => step(1));
  $('previous').addEventListener('click', () => step(-1));
  $('jump').addEventListener('submit', (e) => {
    e.preventDefault();
    goTo(Number($('jump-to').value)).catch(() => { $('selection').textContent = 'There is no detection ' + $('jump-to').value + '.'; });
  });
  $('flag-wrong').addEventListener('click', () => keys.w());
  $('flag-correct').addEventListener('click', () => keys.c());
  $('download').addEventListener('click', download);
  window.addEventListener('hashchange', fromHash);

  const summary = $('outside').querySelector('summary');
  summary.textContent = det.outside.length + (det.outside.length === 1 ? ' detection' : ' detections') + ' outside the picture';
  const shown = Math.min(det.outside.length, 1000);
  const items = [];
  for (let i = 0; i < shown; ++i) {
    const k = det.outside[i];
    items.push('<li value="' + k + '">x ' + x(k) + ', y ' + y(k) + '</li>');
  }
  if (det.outside.length > shown) items.push('<li>and ' + (det.outside.length - shown) + ' more (see the report)</li>');
  $('outside-list').innerHTML = items.join('');
  showFlagCount();

  viewer.addHandler('canvas-click', (event) => {
    if (!event.quick) return;
    event.preventDefaultAction = true;
    const p = picture().viewerElementToImageCoordinates(event.position);
    select(nearest(p.x, p.y));
  });
  viewer.addHandler('open', () => {
    setMarksVisible(marksShown);
    fromHash().then(() => resolveReady());
  });

  window.review = {
    ready,
    count: det.count,
    goTo,
    flag,
    verdictsCSV,
    setMarksVisible,
    marksVisible: () => marksShown,
    selected: () => selected,
    loaded,
    viewer,
  };
})();
