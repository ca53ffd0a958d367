// A unit's inputs and outputs over a range as lanes of 0/1 steps (uPlot),
// with the unit's state changes marked: spans while it was not online are
// shaded, each change is a line.
"use strict";

const LANE_PX = 26;               // the height of one channel's lane
const LANE_GAP = 0.35;            // between lanes, in lane heights
const STATE_COLOURS = { online: "rgba(22, 163, 74, .9)", offline: "rgba(185, 28, 28, .9)" };
const STATE_SHADE = { offline: "rgba(185, 28, 28, .12)" };
const OTHER_COLOUR = "rgba(180, 83, 9, .9)";
const OTHER_SHADE = "rgba(180, 83, 9, .12)";

// The lanes of a unit as it is now: every input, then every output.
function unitLanes(u) {
  return [...u.inputs.map((v, i) => ({ kind: "input", channel: i, label: `IN${i}`, now: v })),
          ...u.outputs.map((v, i) => ({ kind: "output", channel: i, label: `OUT${i}`, now: v }))];
}

// The lanes' values over [from, to] (ms) from events oldest first: x in
// seconds, one array per lane (null where the value is not known). A lane's
// value before its first change in the range is the opposite of that change
// (a change to 1 was 0 before), unknown before a first value seen; a lane
// without events in the range kept its present value all along.
function laneData(events, lanes, from, to) {
  const index = new Map(lanes.map((l, k) => [l.kind + l.channel, k]));
  const start = lanes.map((l) => {
    const own = events.filter((e) => e.kind === l.kind && e.channel === l.channel);
    const before = own.filter((e) => e.t_ms <= from).pop();
    if (before) return before.value;
    const first = own.find((e) => e.t_ms <= to);
    if (!first) return l.now === undefined ? null : l.now;
    return first.initial ? null : 1 - first.value;
  });
  const xs = [from / 1000];
  const ys = lanes.map((l, k) => [start[k]]);
  const value = start.slice();
  let changes = 0;
  for (const e of events) {
    const k = index.get(e.kind + e.channel);
    if (k === undefined || e.t_ms <= from || e.t_ms > to) continue;
    changes++;
    value[k] = e.value;
    const x = e.t_ms / 1000;
    if (xs[xs.length - 1] === x) ys.forEach((y, j) => { y[y.length - 1] = value[j]; });
    else { xs.push(x); ys.forEach((y, j) => y.push(value[j])); }
  }
  xs.push(to / 1000);
  ys.forEach((y, j) => y.push(value[j]));
  return { xs, ys, ends: value, changes };
}

// Where a lane's 0 and 1 lie on the y scale: the first lane at the top.
function laneBase(k, n) { return (n - 1 - k) * (1 + LANE_GAP); }

function laneValues(data, lanes) {
  const n = lanes.length;
  return [data.xs, ...data.ys.map((y, k) => y.map((v) => (v === null ? null : laneBase(k, n) + v * 0.8)))];
}

// The state spans in the range: [{from, to, state}] in seconds.
function stateSpans(states, from, to) {
  const spans = [];
  let current = null;
  for (const s of states) {
    if (s.t_ms <= from) { current = s.state; continue; }
    if (s.t_ms > to) break;
    if (spans.length) spans[spans.length - 1].to = s.t_ms / 1000;
    else if (current) spans.push({ from: from / 1000, to: s.t_ms / 1000, state: current, edge: false });
    spans.push({ from: s.t_ms / 1000, to: to / 1000, state: s.state, edge: true });
  }
  if (!spans.length && current) spans.push({ from: from / 1000, to: to / 1000, state: current, edge: false });
  return spans;
}

function drawStates(u, spans) {
  const ctx = u.ctx;
  const { top, height } = u.bbox;
  ctx.save();
  for (const s of spans) {
    const x0 = u.valToPos(s.from, "x", true), x1 = u.valToPos(s.to, "x", true);
    if (s.state !== "online") {
      ctx.fillStyle = STATE_SHADE[s.state] || OTHER_SHADE;
      ctx.fillRect(x0, top, Math.max(1, x1 - x0), height);
    }
    if (s.edge) {
      ctx.fillStyle = STATE_COLOURS[s.state] || OTHER_COLOUR;
      ctx.fillRect(Math.round(x0) - 1, top, 2 * devicePixelRatio, height);
    }
  }
  ctx.restore();
}

// A timeline in the container: update() gives it the events (oldest first),
// the lanes and the range; it follows the container's width.
class Timeline {
  constructor(container) {
    this.container = container;
    this.plot = null;
    this.shape = "";
    this.spans = [];
  }

  update(events, states, lanes, from, to) {
    const data = laneData(events, lanes, from, to);
    this.spans = stateSpans(states, from, to);
    const width = this.container.clientWidth;
    // Read by assistive technology and the tests: what each lane shows at the end.
    this.container.setAttribute("aria-label", "Timeline: " + lanes.map((l, k) =>
      `${l.label} ${data.ends[k] === null ? "unknown" : data.ends[k] ? "on" : "off"}`).join(", "));
    // Every change drawn, also those of one read (they share one step).
    this.container.dataset.changes = String(data.changes);
    this.container.dataset.states = String(this.spans.filter((s) => s.edge).length);
    if (typeof window.uPlot !== "function" || !width) return;
    const shape = lanes.map((l) => l.label).join(" ");
    const height = Math.max(2, lanes.length) * LANE_PX + 40;
    if (this.plot && this.shape !== shape) this.destroy();
    if (!this.plot) {
      this.shape = shape;
      const n = lanes.length;
      const steps = uPlot.paths.stepped({ align: 1 });
      this.plot = new uPlot({
        width, height, legend: { show: false }, cursor: { y: false },
        scales: { x: { time: true }, y: { range: [-LANE_GAP, Math.max(1, laneBase(0, n) + 1)] } },
        series: [{}, ...lanes.map((l) => ({ label: l.label, width: 2, paths: steps, points: { show: false },
                                            stroke: l.kind === "input" ? "#15803d" : "#1d4ed8" }))],
        axes: [{ space: 90 }, { size: 56, grid: { show: false }, splits: () => lanes.map((l, k) => laneBase(k, n) + 0.4),
                     values: () => lanes.map((l) => l.label) }],
        hooks: { drawClear: [(u) => drawStates(u, this.spans)] },
      }, laneValues(data, lanes), this.container);
    } else {
      if (this.plot.width !== width) this.plot.setSize({ width, height });
      this.plot.setData(laneValues(data, lanes));
    }
  }

  resize() {
    const width = this.container.clientWidth;
    if (this.plot && width && this.plot.width !== width) this.plot.setSize({ width, height: this.plot.height });
  }

  destroy() {
    if (this.plot) this.plot.destroy();
    this.plot = null;
    this.container.replaceChildren();
  }
}
