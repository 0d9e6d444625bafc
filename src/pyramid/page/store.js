// What the review's two pages (index.html, gallery.html) share: the detections of detections.js
// and the reviewer's verdicts, kept in the browser's local storage under the review's id. Both
// pages of one folder reach the same storage from file:// (in Chromium and Firefox) and from a
// server, and each hears of the other's changes through the storage event.
//
// A verdict entry: { verdict: 'correct' | 'wrong' | 'unsure' | undefined, new_class, note,
// reviewer, time (ISO 8601, UTC) }. The page before verdicts kept { K: 'wrong' | 'correct' };
// such flags are read as verdicts.
window.openReviewStore = function (data, det) {
  'use strict';
  const storageKey = 'centremark-review:' + data.id;
  const reviewerKey = 'centremark-reviewer';
  const VERDICTS = ['correct', 'wrong', 'unsure'];
  // Drawn by the pages only, never burned in: colours that no mark, outline or palette uses.
  const VERDICT_COLOURS = { correct: '#39ff14', wrong: '#ff00ff', unsure: '#b0b0ff' };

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
  const classOf = det.class ? columnOf(det.class, Int32Array) : null;
  const className = (k) => (classOf && classOf[k] > 0 ? det.classNames[classOf[k] - 1] : '');
  // Not on the picture: outside it, or filtered out (or invalid; listed apart from the outside).
  const outside = new Uint8Array(det.count);
  for (const k of det.outside) outside[k] = 1;
  for (const k of det.filtered || []) outside[k] = 2;
  // A comparison's kind of each detection (kindNames: tp, fp, fn; 0 for none), else marked or outside.
  const kindOf = det.kind && det.kindNames ? columnOf(det.kind, Int32Array) : null;
  const status = (k) => (kindOf && kindOf[k] > 0 ? det.kindNames[kindOf[k] - 1] : ['marked', 'outside', 'filtered'][outside[k]]);

  // The classes with their detections' counts, in the order of classNames.
  let classList = null;
  function classes() {
    if (!classList) {
      const names = det.classNames || [];
      const counts = new Array(names.length).fill(0);
      if (classOf) for (let k = 0; k < det.count; ++k) if (classOf[k] > 0) ++counts[classOf[k] - 1];
      classList = names.map((name, i) => ({ name, colour: (data.classColours || [])[i] || null, count: counts[i] }));
    }
    return classList.map((c) => Object.assign({}, c));
  }

  function validIndex(k) {
    return Number.isInteger(k) && k >= 0 && k < det.count;
  }
  function checkIndex(k) {
    k = Number(k);
    if (!validIndex(k)) throw new Error('no detection ' + k);
    return k;
  }

  // The entries, and whether the storage keeps them.
  let entries = {};
  let storageProblem = '';
  function parse(text) {
    const stored = JSON.parse(text || '{}') || {};
    if (stored.version === 2) return stored.verdicts || {};
    const read = {};  // flags of the page before verdicts
    for (const k of Object.keys(stored))
      if (VERDICTS.includes(stored[k])) read[k] = { verdict: stored[k] };
    return read;
  }
  function load() {
    try {
      entries = parse(localStorage.getItem(storageKey));
    } catch (e) {
      storageProblem = storageProblem || 'The browser keeps nothing for this page (' + e.message + '): verdicts will not be kept, and the export still works.';
    }
  }
  load();
  let reviewer = '';
  try {
    reviewer = localStorage.getItem(reviewerKey) || '';
  } catch (e) { /* said by load */ }

  const listeners = [];
  function changed(k) {
    for (const f of listeners) f(k);
  }
  window.addEventListener('storage', (event) => {
    if (event.key === storageKey) {
      load();
      changed(-1);
    }
  });
  function save(k) {
    try {
      localStorage.setItem(storageKey, JSON.stringify({ version: 2, verdicts: entries }));
    } catch (e) {
      storageProblem = 'The browser refuses to keep the verdicts (' + e.message + '): they will be lost with this page; the export still works.';
    }
    changed(k);
  }

  // Changes the entry of K by `change`; an entry with nothing left in it is dropped.
  function update(k, change) {
    k = checkIndex(k);
    const e = Object.assign({}, entries[k]);
    change(e);
    for (const key of Object.keys(e)) if (e[key] === undefined || e[key] === '') delete e[key];
    if (e.verdict === undefined && e.new_class === undefined && e.note === undefined) delete entries[k];
    else {
      e.reviewer = reviewer;
      e.time = new Date().toISOString();
      entries[k] = e;
    }
    save(k);
  }

  function flag(k, verdict) {
    if (verdict !== null && !VERDICTS.includes(verdict)) throw new Error('a verdict is correct, wrong, unsure or null');
    update(k, (e) => { e.verdict = verdict === null ? undefined : verdict; });
  }
  function setClass(k, name) {
    if (name !== null && name !== '' && !classes().some((c) => c.name === name)) throw new Error('no class ' + name);
    update(k, (e) => { e.new_class = name === null ? undefined : name; });
  }
  function note(k, text) {
    update(k, (e) => { e.note = text === null ? undefined : String(text); });
  }
  function verdict(k) {
    const e = entries[checkIndex(k)];
    return e && e.verdict ? e.verdict : null;
  }
  function entry(k) {
    return Object.assign({}, entries[checkIndex(k)]);
  }
  function setReviewer(name) {
    reviewer = String(name || '');
    try {
      localStorage.setItem(reviewerKey, reviewer);
    } catch (e) { /* said by save */ }
    changed(-1);
  }

  const judgeable = det.count - det.outside.length - (det.filtered || []).length;
  function progress() {
    let reviewed = 0;
    for (const k of Object.keys(entries)) if (entries[k].verdict && validIndex(Number(k)) && !outside[k]) ++reviewed;
    return { reviewed, count: judgeable };
  }
  // The next detection after `from` (before, for a `direction` of -1), in report order and round,
  // that is inside the picture and has no verdict; -1 where none.
  function unreviewedAfter(from, direction) {
    for (let n = 0, k = from; n < det.count; ++n) {
      k += direction;
      if (k < 0) k = det.count - 1;
      if (k >= det.count) k = 0;
      if (!outside[k] && !(entries[k] && entries[k].verdict)) return k;
    }
    return -1;
  }

  function judged() {
    return Object.keys(entries).map(Number).filter(validIndex).sort((a, b) => a - b);
  }
  function judgedInside() {
    return Object.keys(entries).map(Number).filter((k) => validIndex(k) && !outside[k]);
  }
  // RFC 4180: quoted where a field holds a comma, a quote or a line break.
  function field(s) {
    s = s === undefined || s === null ? '' : String(s);
    return /[",\r\n]/.test(s) ? '"' + s.replace(/"/g, '""') + '"' : s;
  }
  const x = (k) => decimal(xs[k]), y = (k) => decimal(ys[k]), angle = (k) => decimal(angles[k]);
  function verdictsCSV() {
    let csv = 'index,x,y,angle,class,verdict,new_class,note,reviewer,time,review\n';
    for (const k of judged()) {
      const e = entries[k];
      csv += [k, x(k), y(k), angle(k), field(className(k)), e.verdict || '', field(e.new_class), field(e.note),
        field(e.reviewer), field(e.time), field(data.id)].join(',') + '\n';
    }
    return csv;
  }
  function rgbOf(hex) {
    const m = /^#([0-9a-f]{2})([0-9a-f]{2})([0-9a-f]{2})$/i.exec(hex || '');
    return m ? [parseInt(m[1], 16), parseInt(m[2], 16), parseInt(m[3], 16)] : null;
  }
  // The detections' outlines (outlines.js, where they have any), loaded when first asked for: the
  // export alone needs them. outlineAt[k] is where detection K's words begin.
  let outlineWords = null, outlineAt = null, outlinesLoading = null;
  function outlines() {
    if (!det.outlines) return Promise.resolve();
    if (!outlinesLoading) {
      outlinesLoading = new Promise((resolve, reject) => {
        const script = document.createElement('script');
        script.src = det.outlines;
        script.onerror = () => reject(new Error(det.outlines + ' could not be loaded'));
        script.onload = () => {
          const words = columnOf(window.reviewOutlines, Uint32Array);
          delete window.reviewOutlines;
          const at = new Float64Array(det.count + 1);
          let w = 0;
          for (let k = 0; k < det.count; ++k) {
            at[k] = w;
            let rings = words[w++];
            while (rings-- > 0) w += 2 + 2 * words[w];
          }
          at[det.count] = w;
          outlineWords = { words, floats: new Float32Array(words.buffer, words.byteOffset, words.length) };
          outlineAt = at;
          resolve();
        };
        document.head.appendChild(script);
      });
    }
    return outlinesLoading;
  }
  // Detection K's geometry: its outline, a Polygon or a MultiPolygon, or else a Point at its centre.
  function geometry(k) {
    const point = { type: 'Point', coordinates: [Number(decimal(xs[k])), Number(decimal(ys[k]))] };
    if (!outlineWords) return point;
    const { words, floats } = outlineWords;
    let w = outlineAt[k];
    const polygons = [];
    for (let rings = words[w++]; rings > 0; --rings) {
      const n = words[w], hole = words[w + 1] === 1;
      w += 2;
      const ring = [];
      for (let i = 0; i < n; ++i, w += 2) ring.push([Number(decimal(floats[w])), Number(decimal(floats[w + 1]))]);
      if (hole && polygons.length) polygons[polygons.length - 1].push(ring);
      else polygons.push([ring]);
    }
    if (!polygons.length) return point;
    return polygons.length === 1 ? { type: 'Polygon', coordinates: polygons[0] } : { type: 'MultiPolygon', coordinates: polygons };
  }
  // A FeatureCollection as QuPath imports it: each judged detection's outline (or, without one, a
  // Point at its centre), in the picture's pixels, its class (the new one where given) and the
  // verdict among its properties. Where the detections have outlines, outlines() first.
  function verdictsGeoJSON() {
    if (det.outlines && !outlineWords) throw new Error('the outlines are not loaded yet: await review.outlines() first');
    const colours = {};
    for (const c of classes()) colours[c.name] = rgbOf(c.colour);
    const features = [];
    for (const k of judged()) {
      const e = entries[k];
      const name = e.new_class || className(k);
      const properties = { objectType: 'detection', index: k };
      if (name) {
        properties.classification = { name };
        if (colours[name]) properties.classification.color = colours[name];
      }
      for (const key of ['verdict', 'note', 'reviewer', 'time']) if (e[key] !== undefined) properties[key] = e[key];
      features.push({ type: 'Feature', geometry: geometry(k), properties });
    }
    return JSON.stringify({ type: 'FeatureCollection', features }, null, 1);
  }

  function download(text, name, type) {
    const blob = new Blob([text], { type });
    const a = document.createElement('a');
    a.href = URL.createObjectURL(blob);
    a.download = name;
    document.body.appendChild(a);
    a.click();
    a.remove();
    setTimeout(() => URL.revokeObjectURL(a.href), 1000);
  }

  return {
    count: det.count, det, columnOf, xs, ys, angles, column, row, outside, decimal, x, y, angle, className, classOf, status,
    classes, validIndex, checkIndex, flag, setClass, note, verdict, entry, setReviewer,
    reviewer: () => reviewer, storageProblem: () => storageProblem, progress, unreviewedAfter, judgedInside,
    verdictsCSV, verdictsGeoJSON, outlines, download, onChange: (f) => listeners.push(f), VERDICTS, VERDICT_COLOURS,
  };
};

// A canvas of the page's own over the viewer's tiles (class `name` places it), in screen pixels:
// clear() sizes it to the viewer and gives its context, cleared, with the viewer's size.
window.canvasLayer = function (viewer, name) {
  'use strict';
  const canvas = document.createElement('canvas');
  canvas.className = name;
  viewer.canvas.appendChild(canvas);
  return {
    clear() {
      const w = viewer.canvas.clientWidth, h = viewer.canvas.clientHeight, ratio = window.devicePixelRatio || 1;
      if (canvas.width !== Math.round(w * ratio) || canvas.height !== Math.round(h * ratio)) {
        canvas.width = Math.round(w * ratio);
        canvas.height = Math.round(h * ratio);
      }
      const g = canvas.getContext('2d');
      g.setTransform(ratio, 0, 0, ratio, 0, 0);
      g.clearRect(0, 0, w, h);
      return { g, w, h };
    },
  };
};
