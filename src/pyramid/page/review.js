// The zoomable review's page: the picture and its marks as two Deep Zoom pyramids on
// OpenSeadragon, the detections and the verdicts from store.js.
//
// Script interface (window.review), for tests and users:
//   review.ready                  a promise, resolved once the picture is open and #d=K is applied
//   review.count                  the number of detections (report order, K from 0)
//   review.goTo(k)                selects detection K and centres it at full resolution (a promise)
//   review.flag(k, verdict)       'correct', 'wrong', 'unsure', or null to clear
//   review.verdict(k)             detection K's verdict, or null
//   review.setClass(k, name)      a new class for detection K (one of classes()), or null to clear
//   review.note(k, text)          a note on detection K ('' or null clears it)
//   review.setReviewer(name)      the name kept with the verdicts given from now on
//   review.progress()             { reviewed, count }: the detections inside the picture with a verdict
//   review.nextUnreviewed()       goes to the next detection without a verdict: a promise of K, -1 if none
//   review.verdictsCSV()          index,x,y,angle,class,verdict,new_class,note,reviewer,time,review
//   review.verdictsGeoJSON()      the judged detections as a FeatureCollection that QuPath imports
//   review.outlines()             a promise, resolved once the detections' outlines are loaded for
//                                 the GeoJSON export (at once where they have none); needed before it
//   review.classes()              [{ name, colour, count }]
//   review.detection(k)           { x, y, angle, class, status }
//   review.setClassVisible(n, b)  shows or hides a class's marks (or a comparison's tp, fp, fn)
//   review.mode()                 'density' or 'marks': what the view shows now
//   review.setMarksVisible(bool)  shows or hides the marks layer
//   review.marksVisible()         whether it shows
//   review.selected()             the selected detection's K, or -1
//   review.loaded()               a promise, resolved when every tile in view has arrived
//   review.viewer                 the OpenSeadragon viewer
(function () {
  'use strict';
  const data = window.reviewData;
  const store = window.openReviewStore(data, window.reviewDetections);
  const det = store.det, column = store.column, row = store.row, outside = store.outside;
  const { x, y, angle, className } = store;
  const $ = (id) => document.getElementById(id);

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
    // Tiles with transparency on whole pixels once the view is at rest: at a fraction, Firefox
    // blends the edge pixels a tile shares with its neighbour (overlap) with what lies under them.
    subPixelRoundingForTransparency: OpenSeadragon.SUBPIXEL_ROUNDING_OCCURRENCES.ONLY_AT_REST,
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
    const e = store.entry(k);
    return 'Detection ' + k + ': x ' + x(k) + ', y ' + y(k) + (Number.isNaN(store.angles[k]) ? '' : ', angle ' + angle(k)) +
      '\npixel (' + column[k] + ', ' + row[k] + ')' + (outside[k] === 1 ? ', outside the picture' : outside[k] === 2 ? ', filtered out (not drawn)' : '') +
      (className(k) ? '\nclass ' + className(k) : '') +
      (e.verdict ? '\nverdict ' + e.verdict : '') + (e.new_class ? '\nnew class ' + e.new_class : '') +
      (e.reviewer || e.time ? '\nby ' + (e.reviewer || 'nobody named') + (e.time ? ' at ' + e.time : '') : '');
  }

  function showSelection() {
    $('selection').textContent = describe(selected);
    $('note').disabled = selected < 0;
    $('note').value = selected >= 0 ? store.entry(selected).note || '' : '';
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

  // Full resolution on whole device pixels: a picture pixel a device pixel (or more, never less),
  // its corners on the canvas's pixel grid. The zoom that imageToViewportZoom(1) gives lies a hair
  // under it, and Firefox samples an image drawn even a hair smaller smoothly, whatever
  // imageSmoothingEnabled says: every mark's pixels came out blended with their neighbours.
  function fullResolution(centre) {
    const viewport = viewer.viewport, ratio = OpenSeadragon.pixelDensityRatio || 1;
    viewport.panTo(centre, true);
    viewport.zoomTo(picture().imageToViewportZoom(Math.max(1, 1 / ratio) * (1 + 1e-9)), null, true);
    viewport.applyConstraints(true);
    viewport.panTo(centre, true);
    const corner = picture().imageToViewerElementCoordinates(new OpenSeadragon.Point(0, 0)).times(ratio);
    const off = new OpenSeadragon.Point(corner.x - Math.round(corner.x), corner.y - Math.round(corner.y)).divide(ratio);
    viewport.panBy(viewport.deltaPointsFromPixels(off), true);
  }

  function goTo(k) {
    k = Number(k);
    if (!store.validIndex(k)) return Promise.reject(new Error('no detection ' + k));
    select(k);
    if (!outside[k]) fullResolution(centreOf(k));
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

  // The next FP or FN of a comparison.
  function stepKind(kind) {
    const k = overview.nextOfKind(selected, kind);
    return k < 0 ? Promise.resolve(-1) : goTo(k);
  }

  function stepUnreviewed(direction) {
    const k = store.unreviewedAfter(selected, direction);
    return k < 0 ? Promise.resolve(-1) : goTo(k);
  }

  // The verdicts on the picture: a symbol of a few screen pixels at each judged detection, the
  // same size at every zoom, drawn over the tiles.
  const verdictLayer = window.canvasLayer(viewer, 'verdict-layer');
  let drawPending = false;
  function drawLayers() {
    drawPending = false;
    overview.draw(marksShown);
    drawVerdicts();
  }
  function drawVerdicts() {
    const item = picture();
    const { g, w, h } = verdictLayer.clear();
    if (!item) return;
    g.lineWidth = 2;
    for (const k of store.judgedInside()) {
      const v = store.verdict(k);
      if (!v) continue;
      const p = item.imageToViewerElementCoordinates(new OpenSeadragon.Point(column[k] + 0.5, row[k] + 0.5));
      if (p.x < -20 || p.y < -20 || p.x > w + 20 || p.y > h + 20) continue;
      g.strokeStyle = store.VERDICT_COLOURS[v];
      g.beginPath();
      if (v === 'correct') g.arc(p.x, p.y, 9, 0, 2 * Math.PI);
      else if (v === 'wrong') g.rect(p.x - 9, p.y - 9, 18, 18);
      else g.moveTo(p.x, p.y - 11), g.lineTo(p.x + 11, p.y), g.lineTo(p.x, p.y + 11), g.lineTo(p.x - 11, p.y), g.closePath();
      g.stroke();
    }
  }
  function redraw() {
    if (!drawPending) drawPending = true, requestAnimationFrame(drawLayers);
  }
  viewer.addHandler('update-viewport', redraw);
  viewer.addHandler('resize', redraw);

  function showProgress() {
    const p = store.progress();
    $('progress').textContent = p.reviewed + ' of ' + p.count + ' reviewed';
    $('storage').textContent = store.storageProblem();
    $('reviewer').value = store.reviewer();
  }
  store.onChange((k) => {
    showProgress();
    if (k === selected || k < 0) showSelection();
    redraw();
  });

  // A verdict given by a key or a button: asks for the reviewer's name beside it until one is given
  // (without taking the keys' focus, which would swallow the next verdicts).
  function judge(verdict) {
    if (selected < 0) return;
    if (!store.reviewer()) {
      $('reviewer-ask').textContent = 'Your name, kept with your verdicts:';
      $('reviewer-ask').className = 'warning';
    }
    store.flag(selected, verdict);
  }
  function newClass(i) {
    const list = store.classes();
    if (selected >= 0 && i < list.length) store.setClass(selected, list[i].name);
  }

  // The marks tiles show where the user wants the marks, the view is not the density map and no
  // class is hidden (the overview draws the shown ones then).
  let tilesShown = true;
  function applyMarks() {
    if (marks()) marks().setOpacity(marksShown && tilesShown ? opacity : 0);
  }
  function setMarksVisible(visible) {
    marksShown = !!visible;
    applyMarks();
    redraw();
    $('toggle-marks').textContent = marksShown ? 'Hide marks' : 'Show marks';
  }
  const overview = window.openOverview(viewer, store, data, window.reviewDensity, {
    setTilesShown: (b) => { if (b !== tilesShown) { tilesShown = b; applyMarks(); } },
    barColour: (data.colours || {}).bar || '#ff0000',
    axisColour: (data.colours || {}).axis || '#00ffff',
  });
  overview.onRedraw(() => redraw());

  // The detection nearest to picture point (x, y) whose mark reaches within a few screen pixels of
  // it (the mark's half-length out from its centre, and 4 screen pixels more), else -1.
  function nearest(x, y, scale) {
    const reach = Math.max(data.halfLength || 12, 0) + 4 / scale;
    let best = -1, bestDistance = reach * reach;
    for (let k = 0; k < det.count; ++k) {
      if (outside[k] || !overview.shown(k)) continue;
      const dx = column[k] + 0.5 - x, dy = row[k] + 0.5 - y, d = dx * dx + dy * dy;
      if (d <= bestDistance) { bestDistance = d; best = k; }
    }
    return best;
  }

  function loaded() {
    return new Promise((resolve) => {
      const check = () => {
        // A hidden layer loads no tiles: only what shows is waited for.
        const items = [picture(), marks()].filter((item, i) => i === 0 || !item || item.getOpacity() > 0);
        if (items.every((item) => item && item.getFullyLoaded())) resolve();
        else setTimeout(check, 20);
      };
      check();
    });
  }

  function fromHash() {
    const m = /^#d=(\d+)$/.exec(location.hash);
    return m && store.validIndex(Number(m[1])) ? goTo(Number(m[1])) : Promise.resolve(-1);
  }

  // Keys of the review before OpenSeadragon's own (w would pan, c would do nothing).
  const keys = {
    m: () => setMarksVisible(!marksShown),
    n: () => step(1),
    p: () => step(-1),
    c: () => judge('correct'),
    w: () => judge('wrong'),
    u: () => judge('unsure'),
    x: () => judge(null),
    ']': () => stepUnreviewed(1),
    f: () => stepKind('fp'),
    g: () => stepKind('fn'),
    '[': () => stepUnreviewed(-1),
  };
  for (let i = 1; i <= 9; ++i) keys[String(i)] = () => newClass(i - 1);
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
  $('next-unreviewed').addEventListener('click', () => stepUnreviewed(1));
  $('jump').addEventListener('submit', (e) => {
    e.preventDefault();
    goTo(Number($('jump-to').value)).catch(() => { $('selection').textContent = 'There is no detection ' + $('jump-to').value + '.'; });
  });
  for (const v of ['correct', 'wrong', 'unsure']) $('verdict-' + v).addEventListener('click', () => judge(v));
  $('verdict-clear').addEventListener('click', () => judge(null));
  $('note').addEventListener('change', (e) => { if (selected >= 0) store.note(selected, e.target.value); });
  $('reviewer').addEventListener('change', (e) => {
    store.setReviewer(e.target.value.trim());
    $('reviewer-ask').textContent = 'Reviewer:';
    $('reviewer-ask').className = '';
  });
  $('download').addEventListener('click', () => store.download(store.verdictsCSV(), 'verdicts-' + data.id + '.csv', 'text/csv'));
  $('download-geojson').addEventListener('click', () => store.outlines().then(
    () => store.download(store.verdictsGeoJSON(), 'verdicts-' + data.id + '.geojson', 'application/geo+json'),
    (e) => { $('selection').textContent = 'The GeoJSON export needs the outlines: ' + e.message + '.'; }));
  window.addEventListener('hashchange', fromHash);

  const classList = store.classes();
  $('class-keys').textContent = classList.length
    ? 'New class: ' + classList.slice(0, 9).map((c, i) => (i + 1) + ' ' + c.name).join(', ') : '';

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
  showProgress();
  showSelection();

  viewer.addHandler('canvas-click', (event) => {
    if (!event.quick) return;
    event.preventDefaultAction = true;
    const p = picture().viewerElementToImageCoordinates(event.position);
    select(nearest(p.x, p.y, overview.scaleNow()));
  });
  viewer.addHandler('open', () => {
    setMarksVisible(marksShown);
    fromHash().then(() => resolveReady());
  });

  window.review = {
    ready,
    count: det.count,
    goTo,
    flag: (k, v) => store.flag(k, v),
    verdict: store.verdict,
    setClass: store.setClass,
    note: store.note,
    setReviewer: store.setReviewer,
    progress: store.progress,
    nextUnreviewed: () => stepUnreviewed(1),
    verdictsCSV: store.verdictsCSV,
    verdictsGeoJSON: store.verdictsGeoJSON,
    outlines: store.outlines,
    classes: store.classes,
    setClassVisible: (name, visible) => { overview.setClassVisible(name, visible); },
    mode: () => overview.mode(),
    detection: (k) => {
      k = store.checkIndex(k);
      return { x: store.xs[k], y: store.ys[k], angle: store.angles[k], class: className(k) || null, status: store.status(k) };
    },
    setMarksVisible,
    marksVisible: () => marksShown,
    selected: () => selected,
    loaded,
    viewer,
  };
})();
