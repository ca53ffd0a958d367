// A unit's history, opened from its card: the timeline of its inputs and
// outputs, its count plot, CSV downloads and the commands sent to it, read
// from the gateway's history routes. One panel at a time, right below the
// unit's card; the page's events (/api/events) extend its timeline as they
// come, the plot and the commands are read again every REFRESH_MS.
"use strict";

const RANGES = [["1h", "1 h", 3600000], ["24h", "24 h", 86400000], ["7d", "7 d", 7 * 86400000]];
const STEPS_S = [1, 5, 10, 15, 30, 60, 120, 300, 600, 900, 1800, 3600, 7200, 21600, 86400];
const PLOT_POINTS = 300;          // a count plot has at most this many steps
const EVENT_LIMIT = 5000;         // the newest events drawn; the CSV has every one
const CSV_LIMIT = 100000;         // the most the events route gives
const AUDIT_LIMIT = 200;
const CHANGE_LINES = 100;         // the list under the timeline: the newest changes
const COUNT_HEIGHT = 160;
const SLIDE_MS = 5000;            // the timeline's range follows the clock
const REFRESH_MS = 15000;
const LIVE_KEEP_MS = 60000;       // events seen live are kept while the store may not have them

let panel = null;
let clockOffset = 0;

// The gateway's clock as the page knows it: a unit's last read on the
// gateway's clock against when the page saw it. Ranges asked for and events
// seen live then agree with the gateway's times on a tablet whose clock is off.
function noteGatewayClock(u) {
  const t = Date.parse(u.last_read);
  if (!Number.isNaN(t) && typeof u.age_ms === "number") clockOffset = t + u.age_ms - Date.now();
}

function gatewayNow() { return Date.now() + clockOffset; }

// The shortest step from STEPS_S that keeps a plot of spanMs within PLOT_POINTS.
function countStep(spanMs) {
  const want = spanMs / 1000 / PLOT_POINTS;
  return (STEPS_S.find((s) => s >= want) || STEPS_S[STEPS_S.length - 1]) * 1000;
}

function unitRoute(name, what) { return `/api/units/${encodeURIComponent(name)}/${what}`; }
function withQuery(path, params) { return path + "?" + new URLSearchParams(params).toString(); }
function fileName(...parts) { return parts.join("-").replace(/[^\w.-]+/g, "_") + ".csv"; }
// A CSV file's time stamp: the time in UTC, to the second.
function fileStamp(ms) { return new Date(ms).toISOString().slice(0, 19); }
// Points a CSV link at url, saved under the name made of nameParts.
function setCsvLink(a, url, ...nameParts) { a.href = url; a.setAttribute("download", fileName(...nameParts)); }

function when(ms, long) {
  const t = new Date(ms);
  return long ? t.toLocaleString([], { month: "short", day: "numeric", hour: "2-digit", minute: "2-digit", second: "2-digit" })
              : t.toLocaleTimeString();
}

// Whether the open panel's range is longer than a day: its times then carry the date.
function spansDays() { return panel.span > 86400000; }

// Why a history route gave nothing, in words: off, not kept, or failed.
function historyProblem(r) {
  if (r.status === 404 || r.status === 503) return "No history: " + reason(r.body) + ".";
  return "The history could not be read: " + reason(r.body) + ".";
}

// ---- the commands sent to units (the audit) ----------------------------------
function who(c) {
  const parts = [c.client, c.side === "mqtt" ? c.topic : null,
                 c.side === "modbus" && c.modbus_unit !== null && c.modbus_unit !== undefined ? `unit id ${c.modbus_unit}` : null];
  return parts.filter((x) => x !== null && x !== undefined && x !== "").join(" · ") || "—";
}

function outcome(c) {
  const extra = [c.message, c.code ? `error ${c.code}` : ""].filter(Boolean).join(", ");
  return c.outcome + (extra ? ` (${extra})` : "");
}

function auditRows(commands, withUnit, long) {
  return commands.map((c) => h("tr", { class: c.outcome === "done" ? null : "bad", "data-side": c.side },
    h("td", {}, h("time", { datetime: c.asked }, when(c.asked_ms, long))),
    withUnit ? h("td", {}, c.unit) : null,
    h("td", {}, c.side), h("td", {}, who(c)), h("td", {}, c.command), h("td", {}, outcome(c))));
}

function auditTable(withUnit) {
  const head = ["When", ...(withUnit ? ["Unit"] : []), "Side", "Who", "What", "Outcome"];
  const body = h("tbody");
  return { table: h("table", { class: "audit" }, h("thead", {}, h("tr", {}, head.map((t) => h("th", { scope: "col" }, t)))), body),
           body };
}

// Reads the commands into a table; the note says when there are none or too many.
async function loadAudit(params, view, withUnit, long, current) {
  const r = await api("GET", withQuery("/api/audit", { ...params, limit: AUDIT_LIMIT }));
  if (!current()) return;
  if (!r.ok) { view.note.textContent = historyProblem(r); view.body.replaceChildren(); return; }
  const list = r.body.commands;
  view.body.replaceChildren(...auditRows(list, withUnit, long));
  view.note.textContent = !list.length ? "No commands in this range."
    : r.body.more ? `The newest ${list.length} commands; the CSV has every one.` : "";
}

// ---- the panel ---------------------------------------------------------------------
// The counters a model has: the pulse count, then each channel's.
function countsOf(u) {
  const caps = u.caps || {};
  return [...(caps.pulse_count ? ["pulse"] : []),
          ...Array.from({ length: caps.channel_counts || 0 }, (_, i) => String(i))];
}

function makePanel(name) {
  const p = {
    ranges: h("div", { class: "ranges", role: "group", "aria-label": "Range" },
              RANGES.map(([key, label]) => h("button", { type: "button", class: "secondary", "data-range": key,
                                                        onclick: () => setRange(key) }, label))),
    note: h("p", { class: "history-note", role: "status" }),
    views: h("div", { class: "history-views" }),
    more: h("p", { class: "hint" }),
    timeline: h("div", { class: "timeline", role: "img" }),
    changes: h("ol", { class: "changes" }),
    counts: h("div", { class: "history-counts" }),
    counter: h("select", { "aria-label": "Counter", onchange: () => loadCounts() }),
    countNote: h("p", { class: "hint" }),
    countPlot: h("div", { class: "plot", role: "img" }),
    csv: h("p", { class: "downloads" }),
    auditNote: h("p", { class: "hint" }),
    audit: auditTable(false),
  };
  p.links = { events: h("a", { "data-csv": "events" }, "events"), counts: h("a", { "data-csv": "counts" }, "counts"),
              audit: h("a", { "data-csv": "audit" }, "commands") };
  p.csv.append("Download CSV: ", p.links.events, " · ", p.links.counts, " · ", p.links.audit);
  p.counts.append(h("h3", {}, "Pulses ", p.counter), countKey("total", "per minute"), p.countPlot, p.countNote);
  p.views.append(h("h3", {}, "Inputs and outputs"), p.more, p.timeline,
                 h("details", { open: true }, h("summary", {}, "Changes, newest first"), p.changes),
                 p.counts, p.csv, h("h3", {}, "Commands"), p.auditNote, h("div", { class: "scroll" }, p.audit.table));
  // Not part of the cards' live region: its lists are read when asked for.
  const el = h("section", { class: "history", "data-history": name, "aria-label": "history of " + name,
                            "aria-live": "off" },
               h("div", { class: "history-head" }, h("h2", {}, "History of ", h("span", {}, name)), p.ranges,
                 h("button", { type: "button", class: "secondary close", "aria-label": "Close the history",
                               onclick: () => closeHistory() }, "×")),
               p.note, p.views);
  return { el, p };
}

function openHistory(name) {
  const entry = units.get(name);
  if (!entry) return;
  if (panel && panel.name === name) { closeHistory(); return; }
  closeHistory();
  const { el, p } = makePanel(name);
  panel = { name, el, p, span: RANGES[0][2], range: RANGES[0][0], seq: 0, events: null, live: [], more: false,
            timeline: new Timeline(p.timeline), plot: null, points: null, drawn: 0 };
  entry.el.after(el);
  entry.parts.history.setAttribute("aria-expanded", "true");
  const counters = countsOf(entry.data);
  p.counts.hidden = !counters.length;
  p.links.counts.hidden = !counters.length;
  p.counter.hidden = counters.length < 2;
  p.counter.replaceChildren(...counters.map((c) => h("option", { value: c }, c === "pulse" ? "pulse count" : `channel ${c}`)));
  panel.resized = new ResizeObserver(() => { panel.timeline.resize(); drawCounts(); });
  panel.resized.observe(p.views);
  panel.timer = setInterval(tick, 1000);
  setRange(RANGES[0][0]);
  el.scrollIntoView({ block: "nearest" });
}

function closeHistory() {
  if (!panel) return;
  clearInterval(panel.timer);
  panel.resized.disconnect();
  panel.timeline.destroy();
  if (panel.plot) panel.plot.destroy();
  panel.el.remove();
  const entry = units.get(panel.name);
  if (entry) entry.parts.history.setAttribute("aria-expanded", "false");
  panel = null;
}

function setRange(key) {
  const [, , span] = RANGES.find((r) => r[0] === key);
  panel.range = key;
  panel.span = span;
  panel.p.ranges.querySelectorAll("button").forEach((b) => b.setAttribute("aria-pressed", String(b.dataset.range === key)));
  load();
}

// Reads the range anew; an answer to an earlier range is dropped.
async function load() {
  const seq = ++panel.seq, name = panel.name, to = gatewayNow(), from = to - panel.span;
  const current = () => panel && panel.seq === seq;
  if (panel.failedAt) panel.failedAt = gatewayNow();
  else panel.p.note.textContent = "Reading the history…";
  const r = await api("GET", withQuery(unitRoute(name, "events"), { from, to, limit: EVENT_LIMIT }));
  if (!current()) return;
  panel.p.views.hidden = !r.ok;
  // Tried again every REFRESH_MS: a busy or unreadable file may come back.
  panel.failedAt = r.ok ? 0 : gatewayNow();
  if (!r.ok) { panel.events = null; panel.p.note.textContent = historyProblem(r); return; }
  panel.p.note.textContent = "";
  // Newest first from the gateway; the events seen live that it does not
  // have yet (not written when it was asked, or since) are kept.
  const stored = r.body.events.slice().reverse();
  panel.live = panel.live.filter((e) => e.t_ms >= to - LIVE_KEEP_MS && !stored.some((s) => sameEvent(s, e)));
  panel.events = stored.concat(panel.live).sort((a, b) => a.t_ms - b.t_ms);
  panel.more = r.body.more;
  drawEvents(true);
  loadCounts();
  reloadAudit();
}

// The same change seen live and stored: a state's time is the page's guess.
function sameEvent(a, b) {
  return a.kind === b.kind && a.channel === b.channel && a.value === b.value && a.state === b.state &&
         Math.abs(a.t_ms - b.t_ms) <= (a.kind === "state" ? 2000 : 0);
}

function inView(e) { return e.kind === "input" || e.kind === "output" || e.kind === "state"; }

function changeText(e) {
  if (e.kind === "state") return `state ${e.state}` + (e.text ? ` — ${e.text}` : "") + (e.code ? ` (error ${e.code})` : "");
  return `${e.kind === "input" ? "IN" : "OUT"}${e.channel} ${e.value ? "on" : "off"}` + (e.initial ? " (first value seen)" : "");
}

// Draws the timeline over the range up to now; `changed`: the events are new, so the list is made again.
function drawEvents(changed) {
  if (!panel || !panel.events) return;
  const entry = units.get(panel.name);
  const now = gatewayNow();
  let from = now - panel.span;
  const shown = panel.events.filter((e) => e.t_ms > from && inView(e));
  // With only the newest events read, the timeline starts at the oldest of them.
  if (panel.more && panel.events.length) from = Math.max(from, panel.events[0].t_ms - 1);
  const io = panel.events.filter((e) => e.kind === "input" || e.kind === "output");
  const states = panel.events.filter((e) => e.kind === "state");
  panel.timeline.update(io, states, unitLanes(entry.data), from, now);
  panel.p.more.textContent = panel.more ? `Only the newest ${EVENT_LIMIT} events are drawn, from ${when(from, true)}; the CSV has every one.` : "";
  if (!shown.length) panel.p.note.textContent = "No events in this range.";
  else if (panel.p.note.textContent === "No events in this range.") panel.p.note.textContent = "";
  if (changed) {
    const long = spansDays();
    panel.p.changes.replaceChildren(...shown.slice(-CHANGE_LINES).reverse().map((e) =>
      h("li", { class: e.kind === "state" && e.state !== "online" ? "bad" : null, "data-kind": e.kind },
        h("time", { datetime: new Date(e.t_ms).toISOString() }, when(e.t_ms, long)), changeText(e))));
  }
  setLinks(from, now);
  panel.drawn = now;
}

// The CSV of what is shown: the same routes and range as the views.
function setLinks(from, to) {
  const p = panel.p, name = panel.name, stamp = fileStamp(to);
  const link = (a, url, what) => setCsvLink(a, url, name, what, panel.range, stamp);
  link(p.links.events, withQuery(unitRoute(name, "events"), { from, to, limit: CSV_LIMIT, format: "csv" }), "events");
  link(p.links.counts, withQuery(unitRoute(name, "counts"), { ...countParams(), format: "csv" }), "counts");
  link(p.links.audit, withQuery("/api/audit", { unit: name, from, to, limit: CSV_LIMIT, format: "csv" }), "commands");
}

function countParams() {
  const to = gatewayNow();
  return { from: to - panel.span, to, step: countStep(panel.span) / 1000 + "s", counter: panel.p.counter.value || "pulse" };
}

async function loadCounts() {
  if (!panel || panel.p.counts.hidden) return;
  const seq = panel.seq, params = countParams();
  panel.countsAt = gatewayNow();
  const r = await api("GET", withQuery(unitRoute(panel.name, "counts"), params));
  if (!panel || panel.seq !== seq) return;
  if (!r.ok) { panel.points = null; panel.p.countNote.textContent = historyProblem(r); drawCounts(); return; }
  // A point's total is the one at the end of its step, its rate that over the step.
  const pts = r.body.points, step = r.body.step_ms || 0;
  panel.points = [pts.map((x) => (x.t_ms + step) / 1000), pts.map((x) => x.total),
                  pts.map((x) => (x.rate === null ? null : x.rate * 60))];
  const last = pts.filter((x) => x.total !== null).pop();
  panel.p.countNote.textContent = last ? "" : "No counts in this range.";
  panel.p.countPlot.setAttribute("aria-label", last ? `Pulses: total ${last.total} at ${when(last.t_ms + step, spansDays())}` : "No counts");
  drawCounts();
}

function drawCounts() {
  if (!panel) return;
  const box = panel.p.countPlot, width = box.clientWidth;
  if (!panel.points || typeof window.uPlot !== "function" || !width) return;
  if (!panel.plot) panel.plot = countPlot(width, COUNT_HEIGHT, panel.points, box);
  else {
    if (panel.plot.width !== width) panel.plot.setSize({ width, height: COUNT_HEIGHT });
    panel.plot.setData(panel.points);
  }
}

function reloadAudit() {
  if (!panel) return;
  const seq = panel.seq, to = gatewayNow();
  panel.auditAt = to;
  loadAudit({ unit: panel.name, from: to - panel.span, to }, { note: panel.p.auditNote, body: panel.p.audit.body },
            false, spansDays(), () => panel && panel.seq === seq);
}

function tick() {
  if (!panel) return;
  const now = gatewayNow();
  if (panel.failedAt && now - panel.failedAt >= REFRESH_MS) load();
  if (!panel.events) return;
  if (now - panel.drawn >= SLIDE_MS) drawEvents(false);
  if (now - panel.countsAt >= REFRESH_MS) loadCounts();
  if (now - panel.auditAt >= REFRESH_MS) reloadAudit();
}

// ---- live: the page's events ---------------------------------------------------------
// A unit's new state against its last: its changed inputs, outputs and state
// extend the open timeline at the time of the read that saw them.
function historyUnitChanged(u, old) {
  noteGatewayClock(u);
  if (!panel || panel.name !== u.name || !old) return;
  const t = Date.parse(u.last_read) || gatewayNow();
  const seen = [];
  for (const kind of ["input", "output"]) {
    const now = u[kind + "s"], was = old[kind + "s"];
    now.forEach((v, i) => { if (was[i] !== undefined && was[i] !== v) seen.push({ t_ms: t, kind, channel: i, value: v ? 1 : 0, initial: false }); });
  }
  if (old.state !== u.state) {
    const e = u.error || {};
    seen.push({ t_ms: gatewayNow(), kind: "state", state: u.state, code: e.code || 0, text: e.text_en || e.text || "" });
  }
  if (!seen.length) return;
  panel.live.push(...seen);
  if (panel.events) {
    panel.events.push(...seen);
    panel.events.sort((a, b) => a.t_ms - b.t_ms);
    drawEvents(true);
  }
  // An output changed by someone: the command that did it is in the audit now.
  if (seen.some((e) => e.kind === "output")) auditSoon();
}

function historyUnitRemoved(name) { if (panel && panel.name === name) closeHistory(); }

let auditTimer = null;
// After a command from this page or an output seen changing: the audit lists once.
function auditSoon() {
  clearTimeout(auditTimer);
  auditTimer = setTimeout(() => { reloadAudit(); if (pageAudit.open) loadPageAudit(); }, 300);
}

// ---- every unit's commands, at the foot of the page -------------------------------
const pageAudit = { open: false, at: 0 };

function loadPageAudit() {
  const to = gatewayNow(), from = to - 86400000, v = pageAudit.view;
  pageAudit.at = to;
  setCsvLink(v.csv, withQuery("/api/audit", { from, to, limit: CSV_LIMIT, format: "csv" }), "commands", fileStamp(to));
  loadAudit({ from, to }, v, true, true, () => pageAudit.open);
}

function initPageAudit() {
  const box = document.getElementById("audit");
  const t = auditTable(true);
  pageAudit.view = { note: h("p", { class: "hint" }), body: t.body, csv: h("a", { "data-csv": "audit-all" }, "Download CSV") };
  box.append(pageAudit.view.note, h("div", { class: "scroll" }, t.table), h("p", { class: "downloads" }, pageAudit.view.csv));
  box.addEventListener("toggle", () => { pageAudit.open = box.open; if (box.open) loadPageAudit(); });
  setInterval(() => { if (pageAudit.open && gatewayNow() - pageAudit.at >= REFRESH_MS) loadPageAudit(); }, 1000);
}
