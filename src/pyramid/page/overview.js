// The review page's legend and its overview: the classes (and a comparison's TP, FP, FN) with
// their colours and counts, a checkbox each; and, below the zoom at which a mark would be under
// about 2 screen pixels, a density map of the detections in place of the marks, from the counts
// that density.js holds (exact: a cell's value is its detections; the cells add up to the total).
//
// Hiding a class or a kind hides it from the density map and, at every zoom, takes the marks
// tiles away: the page then draws the shown detections' crosses itself, in their colours (it
// cannot recolour tiles from file://). With every class and kind shown, the marks are the review's
// own tiles, pixel for pixel.
window.openOverview = function (viewer, store, data, density, layers) {
  'use strict';
  const det = store.det;
  const $ = (id) => document.getElementById(id);
  const halfLength = Number(data.halfLength) || 12;
  const KIND_NAMES = { tp: 'TP', fp: 'FP', fn: 'FN' };

  // Viridis, colour-blind-safe and sequential (a polynomial fit of matplotlib's map).
  function viridis(t) {
    const c = [
      [0.2777273272234177, 0.005407344544966578, 0.3340998053353061],
      [0.1050930431085774, 1.404613529898575, 1.384590162594685],
      [-0.3308618287255563, 0.214847559468213, 0.09509516302823659],
      [-4.634230498983486, -5.799100973351585, -19.33244095627987],
      [6.228269936347081, 14.17993336680509, 56.69055260068105],
      [4.776384997670288, -13.74514537774601, -65.35303263337234],
      [-5.435455855934631, 4.645852612178535, 26.3124352495832],
    ];
    const rgb = [0, 0, 0];
    for (let ch = 0; ch < 3; ++ch) {
      let v = 0;
      for (let i = c.length - 1; i >= 0; --i) v = v * t + c[i][ch];
      rgb[ch] = Math.max(0, Math.min(255, Math.round(v * 255)));
    }
    return rgb;
  }

  function countsOf(base64) {
    return base64 ? store.columnOf(base64, Uint32Array) : null;
  }
  const grid = density ? {
    cell: density.cell, columns: density.columns, rows: density.rows,
    total: countsOf(density.total),
    classes: (density.classes || []).map(countsOf),  // by class number, from 1; [0]: no class
    kinds: (density.kinds || []).map(countsOf),      // tp, fp, fn
  } : null;

  // What is shown: every class and kind at first.
  const classes = store.classes();
  const kinds = det.kindNames ? det.kindNames.slice() : [];
  const hiddenClasses = new Set(), hiddenKinds = new Set();
  const kindCounts = {};
  for (const kind of kinds) kindCounts[kind] = 0;
  if (kinds.length) for (let k = 0; k < det.count; ++k) { const s = store.status(k); if (s in kindCounts) ++kindCounts[s]; }
  const filtering = () => hiddenClasses.size > 0 || hiddenKinds.size > 0;
  function shown(k) {
    const name = store.className(k);
    if (name && hiddenClasses.has(name)) return false;
    const s = store.status(k);
    return !(s in kindCounts && hiddenKinds.has(s));
  }

  // The density of what is shown: the total where nothing is hidden, else the sum of the layers
  // of what is shown (per kind in a comparison, else per class).
  function shownCounts() {
    if (!filtering()) return grid.total;
    const sum = new Uint32Array(grid.columns * grid.rows);
    const add = (counts) => { if (counts) for (let i = 0; i < sum.length; ++i) sum[i] += counts[i]; };
    if (kinds.length && grid.kinds.length) {
      kinds.forEach((kind, i) => { if (!hiddenKinds.has(kind)) add(grid.kinds[i]); });
    } else if (grid.classes.length) {
      add(grid.classes[0]);
      classes.forEach((c, i) => { if (!hiddenClasses.has(c.name)) add(grid.classes[i + 1]); });
    } else {
      return grid.total;
    }
    return sum;
  }

  const map = document.createElement('canvas');  // a pixel a cell
  let mapMax = 0;
  function paintMap() {
    if (!grid) return;
    const counts = shownCounts();
    map.width = grid.columns;
    map.height = grid.rows;
    const g = map.getContext('2d');
    const image = g.createImageData(grid.columns, grid.rows);
    mapMax = 0;
    for (let i = 0; i < counts.length; ++i) mapMax = Math.max(mapMax, counts[i]);
    for (let i = 0; i < counts.length; ++i) {
      if (!counts[i]) continue;  // no detection: the picture shows through
      const [r, gr, b] = viridis(mapMax > 1 ? Math.sqrt((counts[i] - 1) / (mapMax - 1)) : 1);
      image.data.set([r, gr, b, 200], i * 4);
    }
    g.putImageData(image, 0, 0);
    showScale();
  }

  function showScale() {
    const scale = $('density-scale');
    if (!grid) { scale.textContent = ''; return; }
    const stops = [0, 0.25, 0.5, 0.75, 1].map((t) => 'rgb(' + viridis(t).join(',') + ') ' + (t * 100) + '%').join(', ');
    scale.innerHTML = '';
    const bar = document.createElement('div');
    bar.className = 'density-bar';
    bar.style.background = 'linear-gradient(to right, ' + stops + ')';
    const words = document.createElement('div');
    words.className = 'density-words';
    words.textContent = 'Detections a cell of ' + grid.cell + ' x ' + grid.cell + ' pixels: 1 to ' + mapMax + ' (square root scale)';
    scale.append(bar, words);
  }

  // Screen pixels a picture pixel a side now.
  function scaleNow() {
    const item = viewer.world.getItemAt(0);
    if (!item) return 1;
    return item.imageToViewerElementCoordinates(new OpenSeadragon.Point(1, 0)).x -
      item.imageToViewerElementCoordinates(new OpenSeadragon.Point(0, 0)).x;
  }
  function mode() {
    return grid && (2 * halfLength + 1) * scaleNow() < 2 ? 'density' : 'marks';
  }

  // Draws the map, or the shown detections' crosses where a filter took the tiles away, into the
  // page's own layer, under the verdicts.
  const layer = window.canvasLayer(viewer, 'overview-layer');
  function draw(marksWanted) {
    const item = viewer.world.getItemAt(0);
    const { g, w, h } = layer.clear();
    const m = mode();
    layers.setTilesShown(m === 'marks' && !filtering() && marksWanted);
    $('mode').textContent = m === 'density' ? 'Zoomed out: the density of the detections (zoom in for the marks).' : '';
    if (!item) return;
    const origin = item.imageToViewerElementCoordinates(new OpenSeadragon.Point(0, 0));
    const scale = scaleNow();
    if (m === 'density') {
      g.imageSmoothingEnabled = false;
      g.drawImage(map, origin.x, origin.y, grid.columns * grid.cell * scale, grid.rows * grid.cell * scale);
      return;
    }
    if (!filtering() || !marksWanted) return;
    const colours = {};
    for (const c of classes) colours[c.name] = c.colour;
    const kindColours = data.kindColours || {};
    // Each cross a pixel at a time, in whole picture pixels: the bar across, the axis along the angle.
    const reach = halfLength * scale;
    // On whole screen pixels, which keep the colours exact.
    const dot = (px, py) => {
      const x0 = Math.round(origin.x + px * scale), y0 = Math.round(origin.y + py * scale);
      g.fillRect(x0, y0, Math.max(1, Math.round(origin.x + (px + 1) * scale) - x0), Math.max(1, Math.round(origin.y + (py + 1) * scale) - y0));
    };
    for (let k = 0; k < det.count; ++k) {
      if (store.outside[k] || !shown(k)) continue;
      const cx = store.column[k], cy = store.row[k];
      const x = origin.x + (cx + 0.5) * scale, y = origin.y + (cy + 0.5) * scale;
      if (x < -reach || y < -reach || x > w + reach || y > h + reach) continue;
      const angled = !Number.isNaN(store.angles[k]);
      const a = angled ? store.angles[k] * Math.PI / 180 : 0;
      const ux = Math.cos(a), uy = -Math.sin(a);
      // A comparison's kind colours win over class colours, as in the tiles.
      g.fillStyle = kindColours[store.status(k)] || colours[store.className(k)] || layers.barColour;
      for (let t = -halfLength; t <= halfLength; ++t) dot(cx + Math.round(-uy * t), cy + Math.round(ux * t));
      if (!angled) continue;
      g.fillStyle = layers.axisColour;
      for (let t = -halfLength; t <= halfLength; ++t) dot(cx + Math.round(ux * t), cy + Math.round(uy * t));
    }
  }

  function legend() {
    const list = $('legend-list');
    list.innerHTML = '';
    const entry = (name, label, colour, count, hidden, toggle) => {
      const li = document.createElement('li');
      const box = document.createElement('input');
      box.type = 'checkbox';
      box.checked = !hidden;
      box.dataset.name = name;
      box.addEventListener('change', () => toggle(box.checked));
      const swatch = document.createElement('span');
      swatch.className = 'swatch';
      if (colour) swatch.style.background = colour;
      const text = document.createElement('span');
      text.textContent = label + ' (' + count + ')';
      li.append(box, swatch, text);
      list.appendChild(li);
    };
    for (const kind of kinds)
      entry(kind, KIND_NAMES[kind] || kind, (data.kindColours || {})[kind], kindCounts[kind], hiddenKinds.has(kind),
        (on) => setKindVisible(kind, on));
    const listed = classes.slice(0, 200);
    for (const c of listed)
      entry(c.name, c.name, c.colour, c.count, hiddenClasses.has(c.name), (on) => setClassVisible(c.name, on));
    const shared = new Set(classes.map((c) => c.colour)).size < classes.length;
    $('legend-note').textContent = (classes.length > listed.length ? 'and ' + (classes.length - listed.length) + ' more classes. ' : '') +
      (shared ? 'Some classes share a colour: there are more classes than colours.' : '');
  }

  // A class by its name; a comparison's kinds by theirs too (tp, fp, fn, in either case).
  function setClassVisible(name, visible) {
    if (!classes.some((c) => c.name === name) && String(name).toLowerCase() in kindCounts)
      return setKindVisible(String(name).toLowerCase(), visible);
    if (!classes.some((c) => c.name === name)) throw new Error('no class ' + name);
    if (visible) hiddenClasses.delete(name);
    else hiddenClasses.add(name);
    changed();
  }
  function setKindVisible(kind, visible) {
    if (!(kind in kindCounts)) throw new Error('no kind ' + kind);
    if (visible) hiddenKinds.delete(kind);
    else hiddenKinds.add(kind);
    changed();
  }
  let redraw = () => {};
  function changed() {
    paintMap();
    legend();
    redraw();
  }

  // The next detection after `from` in report order, round, of kind `kind`; -1 where none.
  function nextOfKind(from, kind) {
    for (let n = 0, k = from; n < det.count; ++n) {
      k = (k + 1) % det.count;
      if (store.status(k) === kind) return k;
    }
    return -1;
  }

  paintMap();
  legend();
  return {
    mode, scaleNow, draw, shown, setClassVisible, setKindVisible, nextOfKind, kindCounts,
    onRedraw: (f) => { redraw = f; },
  };
};
