// How values are shown to people: the rule of src/core/format.h and the
// display rules of src/core/display.h (the opening metric, metric order,
// folded spike alerts, the system panel), written again for the pages and
// held to the same cases (tests/core/display_cases.json). Pure functions.
const ZShow = (() => {
  const PLAIN_DIGITS = 4, UNIT_DIGITS = 3;
  // The shortest decimal form that reads back to a (finite, > 0): digits d
  // (no trailing zeros) and exponent e, a = d[0].d[1]... x 10^e.
  function shortest(a) {
    const [m, e] = a.toExponential().split("e");
    let d = m.replace(".", "");
    while (d.length > 1 && d.endsWith("0")) d = d.slice(0, -1);
    return {d, e: Number(e)};
  }
  // x rounded to p (>= 1) significant digits, half away from zero.
  function roundTo(x, p) {
    const n = Math.max(p, 1);
    let d = x.d, e = x.e;
    if (d.length > n) {
      const up = d[n] >= "5";
      const ds = d.slice(0, n).split("");
      if (up) {
        let i = n;
        while (i > 0 && ds[i - 1] === "9") ds[--i] = "0";
        if (i === 0) { ds.unshift("1"); ds.length = n; e++; } else ds[i - 1] = String(Number(ds[i - 1]) + 1);
      }
      d = ds.join("");
    }
    while (d.length > 1 && d.endsWith("0")) d = d.slice(0, -1);
    return {d, e};
  }
  function fixedText(x) {
    if (x.e >= 0) {
      const whole = x.e + 1;
      let out = x.d.slice(0, whole);
      if (out.length < whole) out += "0".repeat(whole - out.length);
      if (x.d.length > whole) out += "." + x.d.slice(whole);
      return out;
    }
    return "0." + "0".repeat(-x.e - 1) + x.d;
  }
  function expText(x) {
    let out = x.d[0];
    if (x.d.length > 1) out += "." + x.d.slice(1);
    const a = Math.abs(x.e);
    return out + (x.e < 0 ? "e-" : "e+") + (a < 10 ? "0" : "") + a;
  }
  const fixedRange = (e) => e >= -3 && e <= 5;
  function plain(v, digits, forceSci) {
    if (Number.isNaN(v)) return {text: "NaN", sci: false};
    if (v === Infinity) return {text: "inf", sci: false};
    if (v === -Infinity) return {text: "-inf", sci: false};
    if (v === 0) return {text: "0", sci: false};
    const sign = v < 0 ? "-" : "";
    const x = shortest(Math.abs(v));
    if (!forceSci) {
      const f = roundTo(x, Math.max(digits, x.e + 1));
      if (fixedRange(f.e)) return {text: sign + fixedText(f), sci: false};
    }
    return {text: sign + expText(roundTo(x, digits)), sci: true};
  }
  const POW = [1, 1e3, 1e6, 1e9, 1e12, 1e15, 1e18], PREFIX = ["", "k", "M", "G", "T", "P", "E"], LAST = 6;
  function prefixOf(a) {
    let k = LAST;
    while (k > 0 && !(a >= POW[k])) k--;
    return k;
  }
  function suffix(unit, k) {
    if (unit === "bytes") return " " + PREFIX[k] + "B";
    if (unit === "bytes/s") return " " + PREFIX[k] + "B/s";
    if (unit === "/s") return PREFIX[k] + "/s";
    return "";
  }
  function withPrefix(v, unit) {
    if (!Number.isFinite(v)) return plain(v, UNIT_DIGITS).text;
    if (v === 0) return "0" + suffix(unit, 0);
    const sign = v < 0 ? "-" : "";
    const a = Math.abs(v);
    let k = prefixOf(a);
    let text = plain(a / POW[k], UNIT_DIGITS).text;
    if (text === "1000" && k < LAST) { k++; text = plain(a / POW[k], UNIT_DIGITS).text; }
    return sign + text + suffix(unit, k);
  }
  const two = (n) => (n < 10 ? "0" : "") + n;
  function duration(secs) {
    if (!Number.isFinite(secs)) return plain(secs, UNIT_DIGITS).text;
    if (secs === 0) return "0s";
    const sign = secs < 0 ? "-" : "";
    const a = Math.abs(secs);
    if (a < 1e-3) return sign + plain(a * 1e6, UNIT_DIGITS).text + "µs";
    if (a < 1) { const ms = plain(a * 1e3, UNIT_DIGITS).text; if (ms !== "1000") return sign + ms + "ms"; }
    if (a < 60) { const t = plain(a, UNIT_DIGITS).text; if (t !== "60") return sign + t + "s"; }
    if (a < 3600) { const r = Math.round(a); if (r < 3600) return sign + Math.floor(r / 60) + "m " + two(r % 60) + "s"; }
    if (a < 86400) { const m = Math.round(a / 60); if (m < 1440) return sign + Math.floor(m / 60) + "h " + two(m % 60) + "m"; }
    const hours = Math.round(a / 3600);
    if (!(hours < 1e15)) return sign + plain(a / 86400, UNIT_DIGITS).text + "d";
    return sign + Math.floor(hours / 24) + "d " + two(hours % 24) + "h";
  }
  // The unit of a metric from the end of its last "/" part (see unit_of).
  function unitOf(name) {
    const part = String(name).slice(String(name).lastIndexOf("/") + 1).replace(/[A-Z]/g, (c) => c.toLowerCase());
    const is = (w) => part === w || (part.endsWith(w) && part.length > w.length && part[part.length - w.length - 1] === "_");
    if (is("bytes_per_sec") || is("bytes_per_s")) return "bytes/s";
    if (is("bytes")) return "bytes";
    if (part.endsWith("_per_sec") || part.endsWith("_per_s") || part.endsWith("_per_second")) return "/s";
    if (is("percent") || is("pct")) return "%";
    if (is("secs") || is("sec") || is("seconds")) return "secs";
    if (part.endsWith("temp_c") || is("celsius")) return "°C";
    if (part.endsWith("power_w") || is("watts")) return "W";
    return "";
  }
  function value(v, unit) {
    v = typeof v === "number" ? v : NaN;
    switch (unit) {
      case "bytes": case "bytes/s": case "/s": return withPrefix(v, unit);
      case "%": return plain(v, UNIT_DIGITS).text + (Number.isFinite(v) ? "%" : "");
      case "secs": return duration(v);
      case "°C": return plain(v, UNIT_DIGITS).text + (Number.isFinite(v) ? "°C" : "");
      case "W": return plain(v, UNIT_DIGITS).text + (Number.isFinite(v) ? " W" : "");
      default: return plain(v, PLAIN_DIGITS).text;
    }
  }
  const metric = (name, v) => value(v, unitOf(name));
  // Values shown one under another, each in its unit (units[i], or one
  // unit for all), the plain ones in one notation.
  function column(values, units) {
    const u = (i) => (Array.isArray(units) ? units[i] : units);
    const out = values.map((v, i) => value(v, u(i)));
    const sci = values.some((v, i) => u(i) === "" && plain(v, PLAIN_DIGITS).sci);
    if (sci) values.forEach((v, i) => { if (u(i) === "" && Number.isFinite(v) && v !== 0) out[i] = plain(v, PLAIN_DIGITS, true).text; });
    return out;
  }
  // About count round values from lo to hi (see axis_ticks).
  function axisTicks(lo, hi, count) {
    if (!Number.isFinite(lo) || !Number.isFinite(hi)) return [];
    if (!(hi > lo)) return [lo];
    const raw = (hi - lo) / Math.max(count, 1);
    if (!(raw > 0) || !Number.isFinite(raw)) return [lo];
    const mag = Number("1e" + shortest(raw).e);
    const norm = raw / mag;
    const unit = (norm < 1.5 ? 1 : norm < 3 ? 2 : norm < 7 ? 5 : 10) * mag;
    const k0 = Math.ceil(lo / unit - 1e-9), k1 = Math.floor(hi / unit + 1e-9);
    const out = [];
    for (let k = k0; k <= k1 && out.length < 1000; k++) { const t = k * unit; out.push(Math.abs(t) < unit * 1e-9 ? 0 : t); }
    return out;
  }
  function plainTicks(ts) {
    let step = 0, most = 0;
    ts.forEach((t, i) => {
      if (Number.isFinite(t)) most = Math.max(most, Math.abs(t));
      if (i > 0) { const d = t - ts[i - 1]; if (d > 0 && Number.isFinite(d) && (step === 0 || d < step)) step = d; }
    });
    if (step === 0) step = most > 0 ? most : 1;
    const s = roundTo(shortest(step), 2);
    const lastPlace = s.e - s.d.length + 1;
    let sci = false;
    if (most > 0) { const m = shortest(most); sci = !fixedRange(roundTo(m, Math.max(1, m.e - lastPlace + 1)).e); }
    return ts.map((t) => {
      if (!Number.isFinite(t)) return plain(t, PLAIN_DIGITS).text;
      if (Math.abs(t) < step * 1e-6) return "0";
      const x = shortest(Math.abs(t));
      const r = roundTo(x, Math.max(1, x.e - lastPlace + 1));
      return (t < 0 ? "-" : "") + (sci ? expText(r) : fixedText(r));
    });
  }
  // Labels of ascending ticks in a unit (see format_ticks).
  function tickLabels(ts, unit) {
    if (ts.length === 0) return [];
    if (unit === "bytes" || unit === "bytes/s" || unit === "/s") {
      let most = 0;
      for (const t of ts) if (Number.isFinite(t)) most = Math.max(most, Math.abs(t));
      const k = prefixOf(most);
      return plainTicks(ts.map((t) => t / POW[k])).map((x) => x + suffix(unit, k));
    }
    if (unit === "secs") return ts.map(duration);
    const tail = unit === "%" ? "%" : unit === "°C" ? "°C" : unit === "W" ? " W" : "";
    return plainTicks(ts).map((x) => x + tail);
  }

  const isSystem = (name) => String(name).startsWith("sys/");
  const groupOf = (name) => { const i = String(name).indexOf("/"); return i < 0 ? "" : String(name).slice(0, i + 1); };
  // The metric a view opens on, as an index into names (see default_metric).
  function defaultMetric(names) {
    let training = null, any = null;
    for (let i = 0; i < names.length; i++) {
      if (any === null) any = i;
      if (!isSystem(names[i])) {
        if (/loss/i.test(names[i])) return i;
        if (training === null) training = i;
      }
    }
    return training !== null ? training : any;
  }
  // The order metrics are shown in, as indices (see display_order).
  function displayOrder(names) {
    const groups = new Map();
    const rank = names.map((n) => {
      if (isSystem(n)) return Infinity;
      const g = groupOf(n);
      if (!groups.has(g)) groups.set(g, groups.size);
      return groups.get(g);
    });
    return names.map((_, i) => i).sort((a, b) => rank[a] - rank[b] || a - b);
  }
  // Spike alerts of one metric less than FOLD_STEPS apart are one line
  // (see fold_spikes): [{newest, count, first}], oldest first.
  const FOLD_STEPS = 100;
  function spikedMetric(a) {
    const m = String(a.message), at = m.lastIndexOf(" spiked at step ");
    if (at <= 0 || typeof a.step !== "number") return null;
    return m.slice(0, at);
  }
  function foldSpikes(alerts) {
    const lines = [], open = new Map();
    alerts.forEach((a, i) => {
      const m = spikedMetric(a);
      if (m !== null) {
        const o = open.get(m);
        if (o && Math.abs(a.step - o.last) < FOLD_STEPS) {
          const moved = Object.assign({}, lines[o.line], {newest: i, count: lines[o.line].count + 1});
          lines[o.line].gone = true;
          lines.push(moved);
          open.set(m, {line: lines.length - 1, last: a.step});
          return;
        }
        open.set(m, {line: lines.length, last: a.step});
      }
      lines.push({newest: i, count: 1, first: typeof a.step === "number" ? a.step : null});
    });
    return lines.filter((l) => !l.gone).map(({newest, count, first}) => ({newest, count, first}));
  }
  function foldedText(alerts, line) {
    let text = String(alerts[line.newest].message);
    if (line.count > 1) text += " (\u00d7" + line.count + (line.first !== null ? " since step " + line.first : "") + ")";
    return text;
  }
  // The compact system panel from [[name, latest]...] (see system_panel).
  function systemPanel(latest) {
    const v = new Map(latest);
    const out = [];
    const one = (label, name) => { if (v.has(name)) out.push([label, metric(name, v.get(name))]); };
    one("cpu", "sys/cpu_percent");
    one("rss", "sys/rss_bytes");
    one("host", "sys/host_mem_used_bytes");
    const gpus = new Map();
    for (const [name] of latest) {
      const g = /^sys\/gpu([0-9]+)\//.exec(name);
      if (!g || gpus.has(Number(g[1]))) continue;
      const base = g[0], parts = [];
      if (v.has(base + "util_percent")) parts.push(metric(base + "util_percent", v.get(base + "util_percent")));
      const used = base + "mem_used_bytes", total = base + "mem_total_bytes";
      if (v.has(used) && v.has(total)) {
        const u = metric(used, v.get(used)), t = metric(total, v.get(total));
        const us = u.lastIndexOf(" "), ts = t.lastIndexOf(" ");
        parts.push(us >= 0 && ts >= 0 && u.slice(us) === t.slice(ts) ? u.slice(0, us) + "/" + t : u + "/" + t);
      } else if (v.has(used)) parts.push(metric(used, v.get(used)));
      if (v.has(base + "temp_c")) parts.push(metric(base + "temp_c", v.get(base + "temp_c")));
      if (parts.length) gpus.set(Number(g[1]), parts.join(" "));
    }
    for (const i of Array.from(gpus.keys()).sort((a, b) => a - b)) out.push(["gpu" + i, gpus.get(i)]);
    return out;
  }

  return {unitOf, value, metric, duration, column, axisTicks, tickLabels, isSystem, groupOf, defaultMetric,
          displayOrder, foldSpikes, foldedText, systemPanel};
})();

// Drawing shared by both dashboard pages (inlined into each at build time):
// number and step formats, axis ticks, smoothing, thinning a series to the
// canvas's pixel columns, and one chart drawn with axes, markers and lines.
const ZChart = (() => {
  const WARM_GRAY = "#6b6560", PANEL = "#221e1a", CREAM_MARK = "rgba(245, 240, 232, 0.8)";
  const TINTS = {
    EVAL: "rgba(217, 154, 74, 0.10)",
    TEST: "rgba(196, 113, 74, 0.12)",
    WARMUP: "rgba(107, 101, 96, 0.12)",
    CHECKPOINT: "rgba(107, 101, 96, 0.18)",
  };
  const isNum = (v) => typeof v === "number" && Number.isFinite(v);

  // 0.000123 -> 1.23e-4, 12345 -> 1.23e+4, 0.5 -> 0.5, 1.25 -> 1.25
  function short(v) {
    if (!isNum(v)) return "NaN";
    if (v === 0) return "0";
    const a = Math.abs(v);
    if (a >= 1e5 || a < 1e-3) return v.toExponential(2).replace(/\.?0+e/, "e");
    return String(Number(v.toPrecision(4)));
  }
  // 950 -> 950, 12500 -> 12.5k, 3000000 -> 3M
  function step(s) {
    const a = Math.abs(s);
    if (a < 1000) return String(Math.round(s));
    if (a < 1e6) return Number((s / 1e3).toPrecision(3)) + "k";
    if (a < 1e9) return Number((s / 1e6).toPrecision(3)) + "M";
    return Number((s / 1e9).toPrecision(3)) + "G";
  }
  const two = (n) => (n < 10 ? "0" : "") + n;
  function clock(secs) {
    const d = new Date(secs * 1000);
    return two(d.getHours()) + ":" + two(d.getMinutes()) + ":" + two(d.getSeconds());
  }
  function since(secs) {
    const s = Math.max(0, Math.round(secs));
    if (s < 60) return s + "s";
    if (s < 3600) return Math.floor(s / 60) + "m" + two(s % 60) + "s";
    return Math.floor(s / 3600) + "h" + two(Math.floor((s % 3600) / 60)) + "m";
  }

  // About `count` round values covering [lo, hi].
  function ticks(lo, hi, count) {
    if (!(hi > lo)) return [lo];
    const raw = (hi - lo) / count;
    const mag = Math.pow(10, Math.floor(Math.log10(raw)));
    const norm = raw / mag;
    const unit = (norm < 1.5 ? 1 : norm < 3 ? 2 : norm < 7 ? 5 : 10) * mag;
    const out = [];
    for (let t = Math.ceil(lo / unit) * unit; t <= hi + unit * 1e-9; t += unit) out.push(Math.abs(t) < unit * 1e-9 ? 0 : t);
    return out;
  }
  // Round spans of time for a time axis, in seconds.
  const TIME_UNITS = [1, 2, 5, 10, 15, 30, 60, 120, 300, 600, 900, 1800, 3600, 7200, 10800, 21600, 43200, 86400];
  function timeTicks(lo, hi, count) {
    const raw = (hi - lo) / count;
    const unit = TIME_UNITS.find((u) => u >= raw) || Math.ceil(raw / 86400) * 86400;
    const out = [];
    for (let t = Math.ceil(lo / unit) * unit; t <= hi; t += unit) out.push(t);
    return out;
  }

  // Exponential moving average with weight `alpha` on the past, debiased so
  // the first values are not pulled towards zero; non-finite values are
  // passed through and do not enter the average.
  function ema(values, len, alpha, into, from) {
    const out = into || [];
    let s = from ? from.s : 0, k = from ? from.k : 0;
    for (let i = from ? from.i : 0; i < len; i++) {
      const v = values[i];
      if (!isNum(v)) { out[i] = v; continue; }
      s = alpha * s + (1 - alpha) * v;
      k++;
      out[i] = s / (1 - Math.pow(alpha, k));
    }
    return {values: out, s, k, i: len};
  }

  // First index with steps[i] >= s (steps nearly always ascend).
  function lowerBound(steps, len, s) {
    let lo = 0, hi = len;
    while (lo < hi) { const mid = (lo + hi) >> 1; if (steps[mid] < s) lo = mid + 1; else hi = mid; }
    return lo;
  }
  // The index of the point nearest to step s, or -1.
  function nearest(steps, len, s) {
    if (len === 0) return -1;
    const i = lowerBound(steps, len, s);
    if (i >= len) return len - 1;
    if (i > 0 && s - steps[i - 1] < steps[i] - s) return i - 1;
    return i;
  }

  // The points of one series worth drawing in [x0, x1] across `cols` pixel
  // columns: all of them when few, else per column the first, lowest,
  // highest and last value (in their order), so spikes survive. Non-finite
  // values (and, on a log scale, values <= 0) are left out; the steps of
  // non-finite ones come back in `odd` so they can be marked. A segment
  // that crosses x0 or x1 is cut there: the point where it meets the edge
  // is added, so a line runs to the window's edges.
  function thin(steps, values, len, x0, x1, cols, log) {
    const i0 = lowerBound(steps, len, x0);
    let i1 = lowerBound(steps, len, x1 + 1e-9);
    if (i1 < len && steps[i1] === x1) i1++;
    const drawable = (i) => (isNum(values[i]) && (!log || values[i] > 0) ? (log ? Math.log10(values[i]) : values[i]) : null);
    // Where the segment from point a to point b meets step x, or null.
    const edge = (a, b, x) => {
      if (a < 0 || b >= len || !(steps[a] < x && x < steps[b])) return null;
      const va = drawable(a), vb = drawable(b);
      return va === null || vb === null ? null : va + ((x - steps[a]) / (steps[b] - steps[a])) * (vb - va);
    };
    const head = edge(i0 - 1, i0, x0), tail = edge(i1 - 1, i1, x1);
    const out = thinInside(steps, values, len, x0, x1, cols, log, i0, i1);
    if (head !== null) { out.xs.unshift(x0); out.vs.unshift(head); }
    if (tail !== null) { out.xs.push(x1); out.vs.push(tail); }
    return out;
  }
  function thinInside(steps, values, len, x0, x1, cols, log, i0, i1) {
    const xs = [], vs = [], odd = [];
    let dropped = 0;
    const value = (i) => {
      const v = values[i];
      if (!isNum(v)) { odd.push(steps[i]); return null; }
      if (log) { if (v <= 0) { dropped++; return null; } return Math.log10(v); }
      return v;
    };
    if (i1 - i0 <= 4 * cols) {
      for (let i = i0; i < i1; i++) { const v = value(i); if (v !== null) { xs.push(steps[i]); vs.push(v); } }
      return {xs, vs, odd, dropped};
    }
    const span = (x1 - x0) || 1;
    let col = -1, fi = -1, fv = 0, lo = -1, lv = 0, hi = -1, hv = 0, la = -1, lav = 0;
    const flush = () => {
      if (fi < 0) return;
      const pts = [[fi, fv], [lo, lv], [hi, hv], [la, lav]].sort((a, b) => a[0] - b[0]);
      let prev = -1;
      for (const [i, v] of pts) if (i !== prev) { xs.push(steps[i]); vs.push(v); prev = i; }
    };
    for (let i = i0; i < i1; i++) {
      const c = Math.floor(((steps[i] - x0) / span) * cols);
      if (c !== col) { flush(); col = c; fi = -1; }
      const v = value(i);
      if (v === null) continue;
      if (fi < 0) { fi = lo = hi = la = i; fv = lv = hv = lav = v; continue; }
      if (v < lv) { lo = i; lv = v; }
      if (v > hv) { hi = i; hv = v; }
      la = i; lav = v;
    }
    flush();
    return {xs, vs, odd, dropped};
  }

  // Draws one chart on `ctx` (w x h, margin pad):
  //   lines: [{steps, values, len, colour, width, dash, alpha, dot}] in
  //          drawing order; `dot` marks the last value with a filled dot;
  //   x0, x1: the step range; log: a log10 value scale;
  //   pos(step): where a step lies on the x axis (its step, or a time);
  //   axis: "step", "wall" or "relative" (labels), or "value" (pos gives
  //   another metric's values), origin: time of start;
  //   phases, checkpoints: markers; name: the metric's (its unit labels
  //   the value axis).
  // Returns the mapping for hover and zoom, or null when nothing is drawn.
  function draw(ctx, w, h, pad, o) {
    ctx.clearRect(0, 0, w, h);
    const cols = Math.max(16, Math.round(w - 2 * pad));
    const thinned = [];
    let min = Infinity, max = -Infinity, dropped = 0;
    for (const line of o.lines) {
      if (!line || line.len === 0) { thinned.push(null); continue; }
      const t = thin(line.steps, line.values, line.len, o.x0, o.x1, cols, o.log);
      thinned.push(t);
      if (!line.noScale) for (const v of t.vs) { if (v < min) min = v; if (v > max) max = v; }
      if (!line.noScale) dropped += t.dropped;
    }
    if (min > max) return {dropped, empty: true};
    const vspan = max - min || 1;
    const p0 = o.pos(o.x0), p1 = o.pos(o.x1);
    const pspan = p1 - p0 || 1;
    const X = (s) => pad + ((o.pos(s) - p0) / pspan) * (w - 2 * pad);
    const Y = (v) => h - pad - ((v - min) / vspan) * (h - 2 * pad);

    ctx.save();
    const phases = o.phases || [];
    for (let i = 0; i < phases.length; i++) {
      const p = phases[i];
      const tint = TINTS[p.phase];
      if (!tint) continue;
      const from = Math.max(o.x0, p.step);
      const to = i + 1 < phases.length ? phases[i + 1].step : o.x1;
      if (to < o.x0 || from > o.x1) continue;
      ctx.fillStyle = tint;
      ctx.fillRect(X(from), pad, X(Math.min(to, o.x1)) - X(from), h - 2 * pad);
    }
    ctx.setLineDash([3, 3]);
    ctx.strokeStyle = "rgba(245, 240, 232, 0.35)";
    ctx.lineWidth = 1;
    ctx.beginPath();
    for (const c of o.checkpoints || []) {
      if (c >= o.x0 && c <= o.x1) { ctx.moveTo(X(c), pad); ctx.lineTo(X(c), h - pad); }
    }
    ctx.stroke();
    ctx.setLineDash([]);

    // Gridlines and tick labels.
    ctx.font = "11px monospace";
    const yt = o.log ? ticks(min, max, Math.max(2, Math.round(h / 60))).filter((t) => Number.isInteger(t) || max - min < 2)
                     : ZShow.axisTicks(min, max, Math.max(2, Math.round(h / 60)));
    // Round values in the metric's unit, one notation for the axis.
    const unit = ZShow.unitOf(o.name || "");
    const ylabels = o.log ? yt.map((t) => ZShow.value(Math.pow(10, t), unit)) : ZShow.tickLabels(yt, unit);
    ctx.globalAlpha = 0.4;
    ctx.strokeStyle = WARM_GRAY;
    ctx.beginPath();
    for (const t of yt) { ctx.moveTo(pad, Y(t)); ctx.lineTo(w - pad, Y(t)); }
    ctx.stroke();
    ctx.globalAlpha = 1;
    const label = (text, x, base) => {
      ctx.fillStyle = PANEL;
      ctx.fillRect(x - 1, base - 9, ctx.measureText(text).width + 4, 12);
      ctx.fillStyle = WARM_GRAY;
      ctx.fillText(text, x, base);
    };
    yt.forEach((t, k) => {
      const y = Y(t);
      if (y < pad - 1 || y > h - pad + 1) return;
      label(ylabels[k], 3, Math.min(h - pad - 2, Math.max(pad + 9, y + 4)));
    });
    const xcount = Math.max(2, Math.round(w / 110));
    let xt;
    if (o.axis === "step") xt = ticks(o.x0, o.x1, xcount).filter(Number.isInteger).map((s) => [X(s), step(s)]);
    else if (o.axis === "value") {
      const scale = (p1 - p0) || 1;
      xt = ticks(p0, p1, xcount).map((v) => [pad + ((v - p0) / scale) * (w - 2 * pad), short(v)]);
    } else {
      const origin = o.axis === "relative" ? o.origin || 0 : 0;
      const scale = (p1 - p0) || 1;
      xt = timeTicks(p0 - origin, p1 - origin, xcount).map((t) => [
        pad + ((t + origin - p0) / scale) * (w - 2 * pad), o.axis === "wall" ? clock(t) : since(t)]);
    }
    for (const [x, text] of xt) {
      if (x < pad - 1 || x > w - pad + 1) continue;
      ctx.fillStyle = WARM_GRAY;
      ctx.globalAlpha = 0.6;
      ctx.fillRect(x, h - pad, 1, 3);
      ctx.globalAlpha = 1;
      const tw = ctx.measureText(text).width;
      ctx.fillText(text, Math.min(w - tw - 2, Math.max(2, x - tw / 2)), h - pad + 13);
    }

    o.lines.forEach((line, k) => {
      const t = thinned[k];
      if (!t || t.xs.length === 0) return;
      ctx.save();
      ctx.strokeStyle = line.colour;
      ctx.lineWidth = line.width || 1.5;
      if (line.dash) ctx.setLineDash(line.dash);
      if (line.alpha !== undefined) ctx.globalAlpha = line.alpha;
      ctx.beginPath();
      for (let i = 0; i < t.xs.length; i++) {
        const x = X(t.xs[i]), y = Y(t.vs[i]);
        if (i) ctx.lineTo(x, y); else ctx.moveTo(x, y);
      }
      ctx.stroke();
      if (line.dot) {
        const lastV = line.values[line.len - 1];
        const lastS = line.steps[line.len - 1];
        if (isNum(lastV) && lastS <= o.x1 && lastS >= o.x0 && (!o.log || lastV > 0)) {
          ctx.fillStyle = line.colour;
          ctx.beginPath();
          ctx.arc(X(lastS), Y(o.log ? Math.log10(lastV) : lastV), 3, 0, 2 * Math.PI);
          ctx.fill();
        }
      }
      // Non-finite values: a short mark at the top edge, so a NaN is seen.
      if (t.odd.length && !line.noScale) {
        ctx.setLineDash([]);
        ctx.globalAlpha = 1;
        ctx.strokeStyle = CREAM_MARK;
        ctx.lineWidth = 1;
        ctx.beginPath();
        for (const s of t.odd) { ctx.moveTo(X(s), pad - 6); ctx.lineTo(X(s), pad); }
        ctx.stroke();
      }
      ctx.restore();
    });
    ctx.restore();
    const pOf = (x) => p0 + ((x - pad) / (w - 2 * pad)) * pspan;
    return {X, Y, min, max, log: o.log, dropped, pad, w, h, pOf};
  }

  // Saves text or a blob as a file download.
  function download(name, data, type) {
    const blob = data instanceof Blob ? data : new Blob([data], {type});
    const url = URL.createObjectURL(blob);
    const a = document.createElement("a");
    a.href = url;
    a.download = name;
    document.body.appendChild(a);
    a.click();
    a.remove();
    setTimeout(() => URL.revokeObjectURL(url), 60000);
  }
  const fileName = (label, ext) => String(label).replace(/[^A-Za-z0-9._-]+/g, "_") + "." + ext;
  // A value as a CSV field: numbers as JavaScript writes them, nothing for
  // a missing value.
  const csvNumber = (v) => (v === null || v === undefined ? "" : isNum(v) ? String(v) : "NaN");
  const csvText = (t) => (/[",\n]/.test(t) ? '"' + t.replace(/"/g, '""') + '"' : t);

  // Draws the crosshair at step s on an overlay canvas for the mapping `m`.
  function crosshair(ctx, m, s, sel) {
    ctx.clearRect(0, 0, ctx.canvas.width, ctx.canvas.height);
    if (!m || m.empty) return;
    if (sel) {
      ctx.fillStyle = "rgba(245, 240, 232, 0.12)";
      ctx.fillRect(Math.min(sel[0], sel[1]), m.pad, Math.abs(sel[1] - sel[0]), m.h - 2 * m.pad);
    }
    if (s === null || s === undefined) return;
    const x = m.X(s);
    if (x < m.pad - 0.5 || x > m.w - m.pad + 0.5) return;
    ctx.strokeStyle = "rgba(245, 240, 232, 0.6)";
    ctx.lineWidth = 1;
    ctx.beginPath();
    ctx.moveTo(Math.round(x) + 0.5, m.pad);
    ctx.lineTo(Math.round(x) + 0.5, m.h - m.pad);
    ctx.stroke();
  }

  // The step under pixel x of a chart (the inverse of its x mapping, found
  // by bisection so it works for time axes too).
  function stepAt(m, x0, x1, x) {
    let lo = x0, hi = x1;
    for (let i = 0; i < 60 && hi - lo > 0.5; i++) {
      const mid = (lo + hi) / 2;
      if (m.X(mid) < x) lo = mid; else hi = mid;
    }
    return Math.round((lo + hi) / 2);
  }

  // Piecewise-linear time of a step from marks [[step, secs]...] sorted by
  // step; null without two marks.
  function timeline(marks) {
    if (marks.length < 2) return null;
    const steps = marks.map((m) => m[0]);
    return (s) => {
      let i = lowerBound(steps, marks.length, s);
      if (i <= 0) i = 1;
      if (i >= marks.length) i = marks.length - 1;
      const [s0, t0] = marks[i - 1], [s1, t1] = marks[i];
      return s1 === s0 ? t1 : t0 + ((s - s0) / (s1 - s0)) * (t1 - t0);
    };
  }

  return {isNum, short, step, clock, since, ticks, ema, lowerBound, nearest, thin, draw, download, fileName,
          csvNumber, csvText, crosshair, stepAt, timeline};
})();
