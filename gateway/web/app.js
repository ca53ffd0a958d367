// The gateway's dashboard: one card per unit, kept live by the gateway's
// Server-Sent Events (/api/events); every change goes through the JSON API
// with the token (Authorization: Bearer). No polling, nothing fetched from
// elsewhere.
"use strict";

const PLOT_SECONDS = 300;          // the pulse plot shows the last 5 minutes
const PLOT_HEIGHT = 140;
const LOG_LINES = 200;

const PARAMS = {
  disconnection_time: ["Disconnection time", "0–15"],
  notice_time: ["Notice time", "0–4"],
  resend_wait_time: ["Resend wait time", "1–15"],
  input_detect_time: ["Input detect time", ""],
  auto_switching_active: ["Automatic switching on", "0/1"],
  auto_switching_time: ["Automatic switching time", ""],
  auto_switching_outputs: ["Automatic switching outputs", "bits"],
  pulse_mode: ["Pulse counting on", "0/1"],
};
const SERIAL = [
  ["baud_rate", "Baud rate", [300, 600, 1200, 2400, 4800, 9600, 19200, 38400, 57600, 115200, 230400]],
  ["data_bits", "Data bits", [7, 8]],
  ["parity", "Parity", [[0, "none"], [1, "odd"], [2, "even"]]],
  ["stop_bits", "Stop bits", [1, 2]],
  ["flow_control", "Flow control", [[0, "none"], [1, "XON/XOFF"], [2, "hardware"]]],
  ["port", "Data port", null],
];
const STATE_WORDS = {
  online: "Online",
  failing: "Not answering properly",
  offline: "Offline",
  connecting: "Connecting",
  configured: "Waiting to connect",
};

const units = new Map();           // name -> {data, el, parts, history, plot}
const jobs = new Map();            // id -> job
let fwUnit = null;
let fwJob = null;

// ---- small helpers -------------------------------------------------------
function h(tag, attrs, ...children) {
  const e = document.createElement(tag);
  for (const [k, v] of Object.entries(attrs || {})) {
    if (v === null || v === undefined || v === false) continue;
    if (k.startsWith("on")) e.addEventListener(k.slice(2), v);
    else if (k === "class") e.className = v;
    else e.setAttribute(k, v === true ? "" : v);
  }
  for (const c of children.flat()) {
    if (c !== null && c !== undefined) e.append(c instanceof Node ? c : String(c));
  }
  return e;
}

function token() { return localStorage.getItem("quorvex-token") || ""; }

// The reason of a failure in words: English first, the library's own text beside it.
function reason(body) {
  if (!body) return "no answer";
  const parts = [body.error || ""];
  if (body.text && body.text !== body.error) parts.push("— " + body.text);
  return parts.filter(Boolean).join(" ");
}

// Whether a token is typed; without one, the page asks for it.
function haveToken() {
  if (token()) return true;
  askToken("This needs the gateway's token: type it into the Token field (top right), then try again.");
  return false;
}

// A change without a token is not sent: the gateway would refuse it.
async function api(method, path, body, raw) {
  const headers = {};
  if (method !== "GET") {
    if (!haveToken()) {
      return { ok: false, status: 401, body: { error: "the gateway's token is needed (Token field, top right)" } };
    }
    headers["Authorization"] = "Bearer " + token();
  }
  let payload;
  if (raw !== undefined) { payload = raw; headers["Content-Type"] = "text/plain"; }
  else if (body !== undefined) { payload = JSON.stringify(body); headers["Content-Type"] = "application/json"; }
  let res;
  try {
    res = await fetch(path, { method, headers, body: payload });
  } catch (e) {
    return { ok: false, status: 0, body: { error: "the gateway cannot be reached" } };
  }
  let data = null;
  try { data = await res.json(); } catch (e) { data = { error: "HTTP " + res.status }; }
  if (res.status === 401) askToken("The gateway did not take the token: " + reason(data) + ".");
  if (method !== "GET") auditSoon();
  return { ok: res.ok, status: res.status, body: data };
}

function showNotice(text) {
  document.getElementById("notice-text").textContent = text;
  document.getElementById("notice").hidden = !text;
}

function askToken(text) {
  showNotice(text);
  document.getElementById("token").focus({ preventScroll: true });
}

function log(text, bad) {
  const ol = document.getElementById("log");
  const t = new Date();
  ol.prepend(h("li", { class: bad ? "bad" : null },
               h("time", { datetime: t.toISOString() }, t.toLocaleTimeString()), text));
  while (ol.children.length > LOG_LINES) ol.lastChild.remove();
}

// ---- a unit's card ---------------------------------------------------------
function errorBlock(u) {
  const e = u.error || {};
  if (!e.code && u.online) return null;
  const words = [];
  if (!u.online) words.push(STATE_WORDS[u.state] || u.state);
  if (e.text_en) words.push(e.text_en);
  else if (e.code && !e.text) words.push("error " + e.code);
  return h("div", { class: "error", role: "note" },
           h("span", { class: "en" }, words.join(": ") || "Last error"),
           e.code ? ` (error ${e.code}${e.call ? ", " + e.call : ""})` : "",
           e.text && e.text !== e.text_en ? h("span", { class: "ja", lang: "ja" }, e.text) : null);
}

function makeCard(u) {
  const el = h("article", { class: "card", "data-unit": u.name, "aria-label": "unit " + u.name });
  const parts = {
    badge: h("span", { class: "badge" }),
    facts: h("dl", { class: "facts" }),
    error: h("div"),
    inputs: h("div", { class: "row", "data-part": "inputs" }),
    outputs: h("div", { class: "row", "data-part": "outputs" }),
    pulse: h("div", { class: "row", "data-part": "pulse" }),
    plot: h("div", { class: "plot" }),
    params: h("details", { "data-part": "parameters" }),
    serial: h("details", { "data-part": "serial" }),
    tools: h("div", { class: "row" }),
  };
  el.append(h("div", { class: "card-head" }, h("h2", {}, u.name), parts.badge),
            parts.facts, parts.error, parts.inputs, parts.outputs, parts.pulse, parts.plot,
            parts.params, parts.serial, parts.tools);
  const entry = { data: null, el, parts, history: [], plot: null, built: "" };
  entry.resized = new ResizeObserver(() => drawPlot(entry));
  entry.resized.observe(parts.plot);
  buildForms(entry, u);
  parts.firmware = h("button", { type: "button", class: "secondary", "data-action": "firmware",
                                 onclick: () => openFirmware(u.name) }, "Firmware…");
  parts.history = h("button", { type: "button", class: "secondary", "data-action": "history",
                                "aria-expanded": "false", onclick: () => openHistory(u.name) }, "History");
  parts.tools.append(parts.history, parts.firmware,
    h("button", { type: "button", class: "secondary", "data-action": "reset",
                  onclick: () => resetUnit(u.name) }, "Restart module"));
  return entry;
}

function buildForms(entry, u) {
  const p = entry.parts;
  p.params.replaceChildren(h("summary", {}, "Parameters"));
  const params = (u.caps && u.caps.parameters) || [];
  p.params.hidden = u.identified && params.length === 0;
  if (params.length === 0) {
    p.params.append(h("p", { class: "hint" }, "Shown once the unit is identified."));
  } else {
    const form = h("form", { class: "form", "data-form": "parameters" });
    for (const name of params) {
      const [label, hint] = PARAMS[name] || [name, ""];
      const id = `p-${u.name}-${name}`;
      form.append(h("label", { for: id }, label, hint ? h("span", { class: "hint" }, ` (${hint})`) : null),
                  h("input", { id, name, type: "number", inputmode: "numeric", step: "1" }));
    }
    const msg = h("p", { class: "msg", role: "status", "data-msg": "parameters" });
    form.append(h("button", { type: "button", class: "secondary", onclick: () => loadParams(u.name, form, msg) }, "Read"),
                h("button", { type: "submit" }, "Write"));
    form.addEventListener("submit", (ev) => { ev.preventDefault(); saveParams(u.name, form, msg); });
    p.params.append(form, msg);
    p.params.addEventListener("toggle", () => { if (p.params.open) loadParams(u.name, form, msg); });
  }
  p.serial.replaceChildren(h("summary", {}, "Serial settings"));
  const sform = h("form", { class: "form", "data-form": "serial" });
  for (const [key, label, choices] of SERIAL) {
    const id = `s-${u.name}-${key}`;
    let input;
    if (choices) {
      input = h("select", { id, name: key },
                choices.map((c) => Array.isArray(c) ? h("option", { value: c[0] }, c[1]) : h("option", { value: c }, c)));
    } else {
      input = h("input", { id, name: key, type: "number", min: 1, max: 65535 });
    }
    sform.append(h("label", { for: id }, label), input);
  }
  const smsg = h("p", { class: "msg", role: "status", "data-msg": "serial" });
  sform.append(h("button", { type: "button", class: "secondary", onclick: () => loadSerial(u.name, sform, smsg) }, "Read"),
               h("button", { type: "submit" }, "Write"));
  sform.addEventListener("submit", (ev) => { ev.preventDefault(); saveSerial(u.name, sform, smsg); });
  p.serial.append(h("p", { class: "hint" }, "Writing restarts the module's serial link; the unit reconnects."), sform, smsg);
  p.serial.addEventListener("toggle", () => { if (p.serial.open) loadSerial(u.name, sform, smsg); });
  entry.built = JSON.stringify(params);
}

function render(entry, u, old) {
  const p = entry.parts;
  entry.el.classList.toggle("offline", !u.online);
  p.badge.className = "badge " + (u.online ? "online" : u.state === "offline" ? "offline" : u.state);
  p.badge.textContent = STATE_WORDS[u.state] || u.state;
  entry.el.dataset.state = u.state;
  const fact = (k, v) => [h("dt", {}, k), h("dd", {}, v === null || v === "" || v === undefined ? "—" : v)];
  p.facts.replaceChildren(...fact("IP", u.ip || u.address), ...fact("MAC", u.mac),
                          ...fact("Model", u.model), ...fact("Firmware", u.firmware ? `${u.firmware} ${u.firmware_type}` : ""),
                          ...fact("Modbus unit", u.modbus_unit));
  const block = errorBlock(u);
  if (block) p.error.replaceChildren(block); else p.error.replaceChildren();
  if (JSON.stringify((u.caps && u.caps.parameters) || []) !== entry.built) buildForms(entry, u);
  // Only what the model has is offered; before it is identified, nothing is known.
  const caps = u.caps || {};
  p.inputs.hidden = u.identified && !caps.inputs;
  p.outputs.hidden = u.identified && !caps.outputs;
  p.firmware.hidden = !caps.firmware;

  // Lamps and switches are made once per layout and then only updated, so a
  // focused switch keeps the keyboard focus while events come in.
  const layout = `${u.identified}:${u.inputs.length}:${u.outputs.length}`;
  if (entry.layout !== layout) {
    entry.layout = layout;
    p.inputs.replaceChildren(h("h3", {}, "Inputs", h("span", { class: "age", hidden: true })),
      ...u.inputs.map((v, i) => h("span", { class: "lamp", "data-input": i, role: "img" }, h("i"), h("span")))); 
    if (!u.inputs.length) p.inputs.append(h("span", { class: "hint" }, "—"));
    p.outputs.replaceChildren(h("h3", {}, "Outputs", h("span", { class: "age", hidden: true })),
      ...u.outputs.map((v, i) => h("button", { type: "button", class: "switch", role: "switch", "data-output": i,
                                               "aria-label": `output ${i}`,
                                               onclick: () => setOutput(u.name, i, entry.data.outputs[i] ? 0 : 1) })));
    if (!u.outputs.length) p.outputs.append(h("span", { class: "hint" }, "—"));
  }
  // A unit that is not online shows the last values read, greyed, with their age.
  const stale = !u.online;
  entry.readAt = typeof u.age_ms === "number" ? performance.now() - u.age_ms : null;
  for (const row of [p.inputs, p.outputs, p.pulse]) row.classList.toggle("stale", stale);
  p.inputs.querySelectorAll(".lamp").forEach((el, i) => {
    const v = u.inputs[i];
    el.classList.toggle("on", !!v);
    el.setAttribute("aria-label", `input ${i} ${v ? "on" : "off"}${stale ? " (last known)" : ""}`);
    el.lastChild.textContent = `IN${i} ${v ? "on" : "off"}`;
  });
  p.outputs.querySelectorAll(".switch").forEach((el, i) => {
    const v = u.outputs[i];
    el.setAttribute("aria-checked", v ? "true" : "false");
    el.disabled = !u.online;
    el.textContent = `OUT${i} ${v ? "on" : "off"}`;
  });

  const counts = u.caps && (u.caps.pulse_count || u.caps.channel_counts > 0);
  p.pulse.hidden = !counts;
  p.plot.hidden = !counts;
  if (counts) {
    const total = u.pulse_count !== null ? u.pulse_count : u.channel_counts.reduce((a, b) => a + b, 0);
    const rate = pulseRate(entry);
    p.pulse.replaceChildren(h("h3", {}, "Pulses", h("span", { class: "age", hidden: true })),
                            h("span", { class: "pulse", "data-count": total }, total),
                            h("span", { class: "rate" }, rate === null ? "" : `${rate.toFixed(1)} per minute`),
                            u.channel_counts.length ? h("span", { class: "hint" }, "channels: " + u.channel_counts.join(" / ")) : "");
  }

  showAge(entry);

  if (old) {
    if (old.online !== u.online) {
      log(`${u.name}: ${u.online ? "online" : "offline"}${!u.online && u.error && u.error.code ?
           " — " + [u.error.text_en, u.error.text].filter(Boolean).join(" / ") + ` (error ${u.error.code})` : ""}`, !u.online);
    }
    u.inputs.forEach((v, i) => { if (old.inputs[i] !== undefined && old.inputs[i] !== v) log(`${u.name}: input ${i} ${v ? "on" : "off"}`); });
    u.outputs.forEach((v, i) => { if (old.outputs[i] !== undefined && old.outputs[i] !== v) log(`${u.name}: output ${i} ${v ? "on" : "off"}`); });
  }
}

function showAge(entry) {
  const stale = !entry.data.online;
  let text = "not read yet";
  if (entry.readAt !== null) {
    const s = Math.max(0, Math.floor((performance.now() - entry.readAt) / 1000));
    text = "last known, read " + (s < 120 ? `${s} s` : s < 7200 ? `${Math.floor(s / 60)} min`
                                                           : `${Math.floor(s / 3600)} h`) + " ago";
  }
  entry.el.querySelectorAll(".age").forEach((el) => {
    el.hidden = !stale;
    el.textContent = stale ? text : "";
  });
}

// ---- pulse history and plot ------------------------------------------------
function pulseTotal(u) {
  if (!u.caps || !(u.caps.pulse_count || u.caps.channel_counts > 0)) return null;
  return u.pulse_count !== null ? u.pulse_count : u.channel_counts.reduce((a, b) => a + b, 0);
}

function pulseRate(entry) {
  const hs = entry.history;
  if (hs.length < 2) return null;
  const a = hs[Math.max(0, hs.length - 61)], b = hs[hs.length - 1];
  const dt = b[0] - a[0];
  return dt > 0 ? (b[1] - a[1]) * 60 / dt : null;
}

function sample(entry) {
  const u = entry.data;
  const v = u && u.online ? pulseTotal(u) : null;
  if (v === null) return;
  const now = Date.now() / 1000;
  entry.history.push([now, v]);
  while (entry.history.length && entry.history[0][0] < now - PLOT_SECONDS) entry.history.shift();
}

// A count (left axis) and its rate per minute (right axis) over time, and
// the key that says which line is which.
function countPlot(width, height, data, container) {
  return new uPlot({
    width, height, legend: { show: false },
    scales: { x: { time: true }, rate: {} },
    series: [{}, { label: "count", stroke: "#1d4ed8", width: 2 },
             { label: "per min", stroke: "#b45309", width: 1, scale: "rate" }],
    axes: [{}, { size: 60 }, { scale: "rate", side: 1, grid: { show: false }, size: 50 }],
  }, data, container);
}

function countKey(count, rate) {
  return h("p", { class: "hint" }, h("span", { class: "key count" }, "—"), ` ${count}   `,
           h("span", { class: "key rate" }, "—"), " " + rate);
}

function drawPlot(entry) {
  const p = entry.parts;
  if (p.plot.hidden) return;
  if (typeof window.uPlot !== "function") {
    if (!p.plot.firstChild) p.plot.append(h("p", { class: "noplot" }, "Plot not built into this gateway (npm ci in gateway/web, then rebuild)."));
    return;
  }
  const hs = entry.history;
  const xs = hs.map((x) => x[0]);
  const counts = hs.map((x) => x[1]);
  // Rate per minute over the 10 seconds before each sample.
  let j = 0;
  const rates = hs.map((x) => {
    while (hs[j][0] < x[0] - 10) j++;
    const dt = x[0] - hs[j][0];
    return dt > 0 ? Math.max(0, (x[1] - hs[j][1]) * 60 / dt) : null;
  });
  // The container's width follows the card (it clips what is wider), so the
  // plot takes it after every change of the page's width.
  const width = p.plot.clientWidth;
  if (!width) return;
  if (!entry.plot) {
    p.plot.replaceChildren(countKey("count", "per minute (last 5 min)"));
    entry.plot = countPlot(width, PLOT_HEIGHT, [xs, counts, rates], p.plot);
  } else {
    if (entry.plot.width !== width) entry.plot.setSize({ width, height: PLOT_HEIGHT });
    entry.plot.setData([xs, counts, rates]);
  }
}

setInterval(() => { for (const e of units.values()) { sample(e); drawPlot(e); showAge(e); } }, 1000);

// ---- applying the gateway's events ---------------------------------------------
function applyUnit(u) {
  let entry = units.get(u.name);
  if (!entry) {
    entry = makeCard(u);
    units.set(u.name, entry);
    const main = document.getElementById("units");
    const after = [...main.children].find((c) => c.dataset.unit && units.get(c.dataset.unit).data.position > u.position);
    main.insertBefore(entry.el, after || null);
  }
  const old = entry.data;
  entry.data = u;
  render(entry, u, old);
  historyUnitChanged(u, old);
  summary();
}

function removeCard(name) {
  const e = units.get(name);
  if (!e) return false;
  historyUnitRemoved(name);
  e.resized.disconnect();
  if (e.plot) e.plot.destroy();
  e.el.remove();
  units.delete(name);
  return true;
}

function summary() {
  const all = [...units.values()].map((e) => e.data);
  const online = all.filter((u) => u.online).length;
  document.getElementById("summary").textContent = `${online} of ${all.length} units online`;
}

function applySnapshot(s) {
  const names = new Set(s.units.map((u) => u.name));
  for (const name of [...units.keys()]) {
    if (!names.has(name)) removeCard(name);
  }
  s.units.forEach(applyUnit);
  s.jobs.forEach(applyJob);
  setSearching(s.searching);
}

function applyJob(j) {
  const old = jobs.get(j.id);
  jobs.set(j.id, j);
  if (!old || old.state !== j.state) {
    const bad = j.state === "failed";
    log(`${j.unit}: firmware ${j.state}${bad ? " — " + [j.text_en, j.text].filter(Boolean).join(" / ") + ` (error ${j.code})` : ""}`, bad);
  }
  if (fwJob === j.id) showJob(j);
}

function setSearching(on) {
  const b = document.getElementById("search");
  b.disabled = on;
  b.textContent = on ? "Searching…" : "Search network";
}

function connect() {
  const live = document.getElementById("live");
  const es = new EventSource("/api/events");
  es.addEventListener("open", () => { live.textContent = "live"; live.className = "pill pill-ok"; });
  es.addEventListener("error", () => { live.textContent = "reconnecting…"; live.className = "pill pill-bad"; });
  es.addEventListener("snapshot", (ev) => applySnapshot(JSON.parse(ev.data)));
  es.addEventListener("unit", (ev) => applyUnit(JSON.parse(ev.data)));
  es.addEventListener("removed", (ev) => {
    const name = JSON.parse(ev.data).name;
    if (removeCard(name)) { log(`${name}: removed from the configuration`); summary(); }
  });
  es.addEventListener("job", (ev) => applyJob(JSON.parse(ev.data)));
  es.addEventListener("search", (ev) => {
    const on = JSON.parse(ev.data).searching;
    setSearching(on);
    log(on ? "search started: the scan pauses" : "search finished: the scan resumes");
  });
}

// ---- actions -----------------------------------------------------------------
async function setOutput(name, ch, value) {
  const r = await api("PUT", `/api/units/${name}/outputs/${ch}`, { value });
  if (!r.ok) log(`${name}: output ${ch} not switched — ${reason(r.body)}`, true);
}

function formValues(form) {
  const out = {};
  for (const el of form.elements) {
    if (!el.name) continue;
    if (el.value.trim() === "" ) continue;
    const n = Number(el.value);
    out[el.name] = Number.isInteger(n) ? n : el.value;
  }
  return out;
}

function fill(form, values) {
  for (const [k, v] of Object.entries(values)) {
    const el = form.elements.namedItem(k);
    if (el) el.value = v;
  }
}

function say(msg, text, ok) { msg.textContent = text; msg.className = "msg " + (ok ? "ok" : "bad"); }

async function loadParams(name, form, msg) {
  const r = await api("GET", `/api/units/${name}/parameters`);
  if (r.ok) { fill(form, r.body); say(msg, "Read from the unit.", true); } else say(msg, reason(r.body), false);
}
async function saveParams(name, form, msg) {
  const r = await api("PUT", `/api/units/${name}/parameters`, formValues(form));
  if (r.ok) { say(msg, "Written to the unit.", true); log(`${name}: parameters written`); }
  else { say(msg, reason(r.body), false); log(`${name}: parameters not written — ${reason(r.body)}`, true); }
}
async function loadSerial(name, form, msg) {
  const r = await api("GET", `/api/units/${name}/serial`);
  if (r.ok) { fill(form, r.body); say(msg, "Read from the unit.", true); } else say(msg, reason(r.body), false);
}
async function saveSerial(name, form, msg) {
  const r = await api("PUT", `/api/units/${name}/serial`, formValues(form));
  if (r.ok) { say(msg, "Written; the unit reconnects.", true); log(`${name}: serial settings written`); }
  else { say(msg, reason(r.body), false); log(`${name}: serial settings not written — ${reason(r.body)}`, true); }
}
async function resetUnit(name) {
  // The token first: a confirmed restart that is then refused asks twice for nothing.
  if (!haveToken()) return;
  if (!confirm(`Restart the network module of ${name}? Its connection drops for a moment.`)) return;
  const r = await api("POST", `/api/units/${name}/reset`);
  log(r.ok ? `${name}: module restarted` : `${name}: not restarted — ${reason(r.body)}`, !r.ok);
}

async function search() {
  setSearching(true);
  const r = await api("POST", "/api/search");
  setSearching(false);
  if (r.ok) log(`search: ${r.body.found.length} units answered: ` + r.body.found.map((f) => `${f.ip} (${f.mac})`).join(", "));
  else log(`search not done — ${reason(r.body)}`, true);
}

// ---- firmware dialog --------------------------------------------------------------
function openFirmware(name) {
  fwUnit = name;
  fwJob = null;
  document.getElementById("fw-unit").textContent = `Unit ${name}: load an Intel HEX file into its microcontroller.`;
  document.getElementById("fw-bar").value = 0;
  document.getElementById("fw-status").textContent = "";
  document.getElementById("fw-file").value = "";
  document.getElementById("fw-start").disabled = false;
  document.getElementById("fw").showModal();
}

function showJob(j) {
  document.getElementById("fw-bar").value = j.percent;
  const st = document.getElementById("fw-status");
  if (j.state === "done") st.textContent = "Done: 100 %. The unit runs the new firmware.";
  else if (j.state === "failed") st.textContent = "Failed: " + [j.text_en, j.text].filter(Boolean).join(" — ") + ` (error ${j.code})`;
  else st.textContent = `${j.state === "queued" ? "Waiting" : "Uploading"}: ${j.percent} % (${j.done} of ${j.total} steps)`;
  document.getElementById("fw-start").disabled = j.state === "queued" || j.state === "running";
}

async function startFirmware() {
  const f = document.getElementById("fw-file").files[0];
  const st = document.getElementById("fw-status");
  if (!f) { st.textContent = "Choose an Intel HEX file first."; return; }
  document.getElementById("fw-start").disabled = true;
  st.textContent = "Sending the file…";
  const text = await f.text();
  const r = await api("POST", `/api/units/${fwUnit}/firmware`, undefined, text);
  if (!r.ok) {
    st.textContent = "Not started: " + reason(r.body);
    document.getElementById("fw-start").disabled = false;
    return;
  }
  fwJob = r.body.job;
  log(`${fwUnit}: firmware upload started (job ${fwJob})`);
  const j = jobs.get(fwJob);
  if (j) showJob(j);
}

// ---- the history store's health ---------------------------------------------------
// The live values go on while the history's file fails (a full disk, a
// read-only or corrupt file): the header says so until the store is well.
const STORE_CHECK_MS = 10000;

let storeError = "";

function showStore(h) {
  const el = document.getElementById("store");
  const error = h && h.enabled && h.state === "failing" ? h.error || "failing" : "";
  // The reason once in the event log, where a tablet shows it without hovering.
  if (error !== storeError) log(error ? `history not written: ${error}` : "history written again", !!error);
  storeError = error;
  if (!h || !h.enabled || h.state === "ok" || h.state === "off") { el.hidden = true; return; }
  const since = h.since_ms ? ` since ${new Date(h.since_ms).toLocaleTimeString()}` : "";
  el.className = "pill " + (h.state === "failing" ? "pill-bad" : "pill-wait");
  el.textContent = h.state === "failing" ? "History not written" : "History opening…";
  el.title = (h.error || h.state) + since + (h.retries ? `; ${h.retries} retries` : "") +
             (h.dropped ? `; ${h.dropped} records dropped` : "");
  el.hidden = false;
}

async function checkStore() {
  const r = await api("GET", "/api/units");
  if (r.ok && r.body) showStore(r.body.history);
}

// ---- start -----------------------------------------------------------------
(function init() {
  const m = location.hash.match(/token=([^&]+)/);
  if (m) {
    localStorage.setItem("quorvex-token", decodeURIComponent(m[1]));
    history.replaceState(null, "", location.pathname);
  }
  const t = document.getElementById("token");
  t.value = token();
  // Kept as it is typed, so the next click already carries it.
  t.addEventListener("input", () => {
    localStorage.setItem("quorvex-token", t.value.trim());
    if (token()) showNotice("");
  });
  document.getElementById("notice-close").addEventListener("click", () => showNotice(""));
  document.getElementById("search").addEventListener("click", search);
  document.getElementById("fw-start").addEventListener("click", startFirmware);
  document.getElementById("fw-close").addEventListener("click", () => document.getElementById("fw").close());
  initPageAudit();
  connect();
  checkStore();
  setInterval(checkStore, STORE_CHECK_MS);
})();
