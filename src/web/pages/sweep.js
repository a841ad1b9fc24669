// The project page's view of a sweep (inlined into it at build time): which
// config keys differ, runs grouped by config values with the mean and
// spread of a metric at each x, and the two sweep charts (parallel
// coordinates with brushes, and a metric against one config key).
const ZSweep = (() => {
  const isNum = (v) => typeof v === "number" && Number.isFinite(v);
  const numeric = (text) => text !== "" && text !== "—" && Number.isFinite(Number(text));
  const byText = (a, b) => String(a).localeCompare(String(b), undefined, {numeric: true});
  // Values sorted as numbers when they all are, else as text.
  function sortValues(values) {
    const all = values.every(numeric);
    return values.slice().sort(all ? (a, b) => Number(a) - Number(b) : byText);
  }

  // The config keys of `runs` (valueOf(run, key) -> text, "—" when absent):
  // those with more than one value, then those with one.
  function configColumns(runs, keys, valueOf) {
    const differ = [], same = [];
    for (const k of keys) {
      const seen = new Set();
      for (const r of runs) { seen.add(valueOf(r, k)); if (seen.size > 1) break; }
      (seen.size > 1 ? differ : same).push(k);
    }
    return {differ, same};
  }

  // Whether a key's values are best seen on a log scale: a learning rate,
  // weight decay or the like, all positive, spanning at least a factor 10.
  const LOG_KEY = /(^|[._\-])(lr|learning[._\-]?rate|eta|wd|weight[._\-]?decay|decay|eps|epsilon|alpha|beta|lambda|l1|l2|reg|temperature|tau|dropout_rate|clip|init_scale|std)$/i;
  function logScaled(key, values) {
    if (!LOG_KEY.test(String(key))) return false;
    const nums = values.filter(numeric).map(Number);
    if (nums.length < 2 || nums.length !== values.length || nums.some((v) => !(v > 0))) return false;
    return Math.max(...nums) / Math.min(...nums) >= 10;
  }

  // Runs in groups by partsOf(run) (a list of value texts), in the order of
  // their values (numbers as numbers), each named by keyOf(parts).
  function groupRuns(runs, keyOf, partsOf) {
    const at = new Map();
    for (const r of runs) {
      const parts = partsOf(r), k = keyOf(parts);
      if (!at.has(k)) at.set(k, {key: k, parts, members: []});
      at.get(k).members.push(r);
    }
    const order = (a, b) => {
      for (let i = 0; i < Math.min(a.parts.length, b.parts.length); i++) {
        const x = a.parts[i], y = b.parts[i];
        const d = numeric(x) && numeric(y) ? Number(x) - Number(y) : byText(x, y);
        if (d) return d;
      }
      return byText(a.key, b.key);
    };
    return Array.from(at.values()).sort(order).map(({key, members}) => ({key, members}));
  }

  // The finite points of a series {steps, values, len}, in step order;
  // kept on the series for the next time.
  function finitePoints(s) {
    if (s.finite && s.finite.len === s.len) return s.finite;
    const xs = [], vs = [];
    for (let i = 0; i < s.len; i++) if (isNum(s.values[i]) && isNum(s.steps[i])) { xs.push(s.steps[i]); vs.push(s.values[i]); }
    s.finite = {xs, vs, len: s.len};
    return s.finite;
  }
  const sameSteps = (a, b) => {
    if (a === b) return true;
    if (a.length !== b.length) return false;
    for (let i = 0; i < a.length; i++) if (a[i] !== b[i]) return false;
    return true;
  };

  // The mean, sample standard deviation (n - 1; 0 for one run), lowest and
  // highest value over `series` ([{steps, values, len}]) at each x where
  // all of them have values: the steps any of them has in the range they
  // share, or, past `maxPoints` such steps, as many evenly spaced as the
  // longest of them has points (at most `maxPoints`). A
  // series is read between its points as the straight line a chart draws.
  // Non-finite values are passed over. Returns {xs, mean, std, min, max,
  // n, from, to, first, last, unequal}: [from, to] the shared range,
  // [first, last] the widest; unequal when they differ.
  function aggregate(series, maxPoints) {
    const pts = series.map(finitePoints).filter((p) => p.xs.length > 0);
    const out = {xs: [], mean: [], std: [], min: [], max: [], n: pts.length, from: null, to: null,
                 first: null, last: null, unequal: false};
    if (pts.length === 0) return out;
    let from = -Infinity, to = Infinity, first = Infinity, last = -Infinity;
    for (const p of pts) {
      const a = p.xs[0], b = p.xs[p.xs.length - 1];
      if (a > from) from = a;
      if (b < to) to = b;
      if (a < first) first = a;
      if (b > last) last = b;
    }
    Object.assign(out, {from, to, first, last, unequal: from !== first || to !== last});
    if (from > to) return out;  // no step that all of them reach
    // The distinct step lists (runs of a sweep mostly share theirs); the
    // steps of all of them only while that stays short.
    const distinct = [];
    let total = 0;
    for (const p of pts) {
      if (total > 4 * maxPoints) break;
      if (distinct.some((d) => sameSteps(d, p.xs))) continue;
      distinct.push(p.xs);
      total += p.xs.length;
    }
    let grid = [];
    if (total <= 4 * maxPoints) {
      const all = new Float64Array(total);
      let k = 0;
      for (const xs of distinct) for (const x of xs) if (x >= from && x <= to) all[k++] = x;
      const sorted = all.subarray(0, k).sort();
      for (let i = 0; i < sorted.length; i++) if (i === 0 || sorted[i] !== sorted[i - 1]) grid.push(sorted[i]);
    }
    if (grid.length > maxPoints || total > 4 * maxPoints) {
      let longest = 2;
      for (const p of pts) if (p.xs.length > longest) longest = p.xs.length;
      const count = Math.min(maxPoints, longest);
      const g = [];
      for (let i = 0; i < count; i++) g.push(from + ((to - from) * i) / (count - 1));
      grid = g;
    }
    const m = grid.length, n = pts.length;
    const sum = new Float64Array(m), sq = new Float64Array(m);
    const lo = new Float64Array(m).fill(Infinity), hi = new Float64Array(m).fill(-Infinity);
    for (const p of pts) {
      let j = 0;
      const len = p.xs.length;
      for (let i = 0; i < m; i++) {
        const x = grid[i];
        while (j + 1 < len && p.xs[j + 1] <= x) j++;
        let v = p.vs[j];
        if (p.xs[j] !== x && j + 1 < len) {
          const x0 = p.xs[j], x1 = p.xs[j + 1];
          v = p.vs[j] + ((x - x0) / (x1 - x0)) * (p.vs[j + 1] - p.vs[j]);
        }
        sum[i] += v;
        sq[i] += v * v;
        if (v < lo[i]) lo[i] = v;
        if (v > hi[i]) hi[i] = v;
      }
    }
    for (let i = 0; i < m; i++) {
      const mean = sum[i] / n;
      out.xs.push(grid[i]);
      out.mean.push(mean);
      out.std.push(n > 1 ? Math.sqrt(Math.max(0, (sq[i] - n * mean * mean) / (n - 1))) : 0);
      out.min.push(lo[i]);
      out.max.push(hi[i]);
    }
    return out;
  }

  // At most `n` of an axis's tick values, evenly picked, first and last kept.
  function fewTicks(ticks, n) {
    if (ticks.length <= n) return ticks;
    const out = [];
    for (let i = 0; i < n; i++) out.push(ticks[Math.round((i * (ticks.length - 1)) / (n - 1))]);
    return out;
  }

  // ------------------------------------------------------ parallel axes
  // One axis per key: values (text per run) placed in [0, 1] bottom to
  // top, numerically (log10 when logScaled) or as evenly spaced categories.
  function makeAxis(key, texts, log) {
    const present = texts.filter((t) => t !== null && t !== undefined && t !== "—");
    const uniq = sortValues(Array.from(new Set(present)));
    if (uniq.length > 0 && uniq.every(numeric)) {
      const f = (t) => (log ? Math.log10(Number(t)) : Number(t));
      const vs = uniq.map(f);
      const lo = Math.min(...vs), hi = Math.max(...vs);
      return {key, kind: "num", log, lo, hi, ticks: uniq.length <= 8 ? uniq : [uniq[0], uniq[uniq.length - 1]],
              pos: (t) => (t === null || t === undefined || !numeric(t) ? null : hi > lo ? (f(t) - lo) / (hi - lo) : 0.5),
              value: (p) => { const v = lo + p * (hi - lo); return log ? Math.pow(10, v) : v; }};
    }
    const place = new Map(uniq.map((u, i) => [u, uniq.length > 1 ? i / (uniq.length - 1) : 0.5]));
    return {key, kind: "cat", ticks: uniq, pos: (t) => (place.has(t) ? place.get(t) : null)};
  }

  // Draws the parallel coordinates of `rows` ([{texts: [per axis], colour,
  // dim}]) on ctx; `brushes`: per axis null or [p0, p1] in [0, 1]. Returns
  // the layout: [{key, x, top, bottom}] in canvas units.
  function drawParallel(ctx, w, h, axes, rows, brushes, fmt) {
    ctx.clearRect(0, 0, w, h);
    const padX = 60, top = 22, bottom = h - 28;
    const n = axes.length;
    const xOf = (i) => (n > 1 ? padX + (i * (w - 2 * padX)) / (n - 1) : w / 2);
    const yOf = (p) => bottom - p * (bottom - top);
    const layout = axes.map((a, i) => ({key: a.key, x: xOf(i), top, bottom}));
    ctx.save();
    ctx.lineWidth = 1.2;
    for (const dimPass of [true, false]) {
      for (const r of rows) {
        if (r.dim !== dimPass) continue;
        ctx.strokeStyle = r.colour;
        ctx.globalAlpha = r.dim ? 0.12 : 0.85;
        ctx.beginPath();
        let on = false;
        axes.forEach((a, i) => {
          const p = a.pos(r.texts[i]);
          if (p === null) { on = false; return; }
          if (on) ctx.lineTo(xOf(i), yOf(p)); else ctx.moveTo(xOf(i), yOf(p));
          on = true;
        });
        ctx.stroke();
      }
    }
    ctx.globalAlpha = 1;
    ctx.font = "11px monospace";
    axes.forEach((a, i) => {
      const x = xOf(i);
      ctx.strokeStyle = "#6b6560";
      ctx.beginPath();
      ctx.moveTo(x + 0.5, top);
      ctx.lineTo(x + 0.5, bottom);
      ctx.stroke();
      const b = brushes[i];
      if (b) {
        ctx.fillStyle = "rgba(245, 240, 232, 0.22)";
        ctx.fillRect(x - 7, yOf(Math.max(b[0], b[1])), 14, Math.abs(yOf(b[0]) - yOf(b[1])));
      }
      ctx.fillStyle = "#f5f0e8";
      const title = (a.title || a.key) + (a.log ? " (log)" : "");
      const tw = ctx.measureText(title).width;
      ctx.fillText(title, Math.min(w - tw - 2, Math.max(2, x - tw / 2)), 12);
      ctx.fillStyle = "#6b6560";
      for (const t of fewTicks(a.ticks, 10)) {
        const p = a.pos(t);
        if (p === null) continue;
        const text = fmt(t);
        ctx.fillText(text, x + 4, Math.min(bottom + 12, Math.max(top + 9, yOf(p) + 4)));
      }
    });
    ctx.restore();
    return layout;
  }

  // A scatter of points [{x: text, y: number, colour, dim}] with x on
  // `axis` (makeAxis) and y linear; returns its mapping.
  function drawScatter(ctx, w, h, axis, points, fmt, yTitle) {
    ctx.clearRect(0, 0, w, h);
    const pad = 40, top = 18, bottom = h - 26;
    const ys = points.map((p) => p.y).filter(isNum);
    ctx.save();
    ctx.font = "11px monospace";
    ctx.fillStyle = "#f5f0e8";
    ctx.fillText(yTitle, 4, 11);
    if (ys.length === 0 || !axis) { ctx.restore(); return null; }
    let lo = Math.min(...ys), hi = Math.max(...ys);
    if (!(hi > lo)) { lo -= 0.5; hi += 0.5; }
    const X = (p) => pad + p * (w - 2 * pad);
    const Y = (v) => bottom - ((v - lo) / (hi - lo)) * (bottom - top);
    ctx.strokeStyle = "#6b6560";
    ctx.beginPath();
    ctx.moveTo(pad, top);
    ctx.lineTo(pad, bottom);
    ctx.lineTo(w - pad, bottom);
    ctx.stroke();
    ctx.fillStyle = "#6b6560";
    for (const t of [lo, (lo + hi) / 2, hi]) ctx.fillText(fmt(t), 2, Math.max(top + 9, Y(t) + 4));
    for (const t of fewTicks(axis.ticks, 8)) {
      const p = axis.pos(t);
      if (p === null) continue;
      const text = fmt(t), tw = ctx.measureText(text).width;
      ctx.fillText(text, Math.min(w - tw - 2, Math.max(2, X(p) - tw / 2)), bottom + 13);
    }
    const title = axis.key + (axis.log ? " (log)" : "");
    ctx.fillText(title, w - pad - ctx.measureText(title).width, bottom + 24 > h ? h - 2 : bottom + 24);
    for (const dimPass of [true, false]) {
      for (const p of points) {
        const px = axis.pos(p.x);
        if (p.dim !== dimPass || px === null || !isNum(p.y)) continue;
        ctx.globalAlpha = p.dim ? 0.2 : 0.9;
        ctx.fillStyle = p.colour;
        ctx.beginPath();
        ctx.arc(X(px), Y(p.y), 3.5, 0, 2 * Math.PI);
        ctx.fill();
      }
    }
    ctx.restore();
    return {X, Y, lo, hi};
  }

  return {configColumns, logScaled, groupRuns, aggregate, makeAxis, drawParallel, drawScatter, sortValues, numeric};
})();
