// The planner's scripts: unit switching, charts and population jobs. Numbers come from
// the server, already computed by qel; this file only converts units for display,
// draws and fetches.
"use strict";

const KG_PER_LB = 0.45359237;
const M_PER_IN = 0.0254;

function units() {
  const checked = document.querySelector('input[name="units"]:checked');
  return checked ? checked.value : "metric";
}

function massShown(kg) {
  return units() === "imperial" ? kg / KG_PER_LB : kg;
}

// Convert each input with data-convert in place. The value before a switch is kept, so
// switching back restores exactly what was typed.
function convertInputs(to) {
  for (const input of document.querySelectorAll("input[data-convert]")) {
    if (input.value === "") continue;
    const factor = input.dataset.convert === "mass" ? KG_PER_LB : M_PER_IN;
    const digits = input.dataset.convert === "mass" ? 1 : (to === "imperial" ? 1 : 3);
    if (input.dataset.before !== undefined && input.dataset.shown === input.value) {
      const back = input.dataset.before;
      input.dataset.before = input.value;
      input.value = back;
    } else {
      const x = Number(input.value);
      if (!Number.isFinite(x)) continue;
      input.dataset.before = input.value;
      const y = to === "imperial" ? x / factor : x * factor;
      input.value = String(Number(y.toFixed(digits)));
    }
    input.dataset.shown = input.value;
  }
}

function showUnits() {
  const u = units();
  for (const el of document.querySelectorAll(".unit[data-metric]")) {
    el.textContent = "(" + (u === "imperial" ? el.dataset.imperial : el.dataset.metric) + ")";
  }
  for (const el of document.querySelectorAll("[data-mass-unit]")) {
    el.textContent = u === "imperial" ? "lb" : "kg";
  }
  for (const el of document.querySelectorAll("[data-mass]")) {
    const kg = Number(el.dataset.mass);
    if (Number.isFinite(kg)) el.textContent = massShown(kg).toFixed(1);
  }
  for (const el of document.querySelectorAll("[data-length-unit]")) {
    el.textContent = u === "imperial" ? "in" : "m";
  }
  for (const el of document.querySelectorAll("[data-length]")) {
    const m = Number(el.dataset.length);
    if (Number.isFinite(m)) el.textContent = u === "imperial" ? (m / M_PER_IN).toFixed(1) : m.toFixed(3);
  }
  drawCharts();
}

function chartData(id) {
  const el = document.getElementById(id);
  return el ? JSON.parse(el.textContent) : null;
}

function massList(values) {
  return values.map((v) => (v === null ? null : massShown(v)));
}

const LAYOUT = {
  margin: { l: 60, r: 50, t: 40, b: 50 },
  font: { family: "system-ui, sans-serif", size: 13 },
  legend: { orientation: "h", y: -0.2 },
  paper_bgcolor: "#fff", plot_bgcolor: "#fff",
};
const CONFIG = { displaylogo: false, responsive: true };

function drawPlan(div, d) {
  const unit = units() === "imperial" ? "lb" : "kg";
  const traces = [];
  if (d.low) {
    traces.push({ x: d.day, y: massList(d.low), mode: "lines", line: { width: 0 },
                  showlegend: false, hoverinfo: "skip" });
    traces.push({ x: d.day, y: massList(d.high), mode: "lines", line: { width: 0 },
                  fill: "tonexty", fillcolor: "rgba(31,119,180,0.2)", name: "5–95 %" });
  }
  traces.push({ x: d.day, y: massList(d.weight), mode: "lines", name: "weight",
                line: { color: "#1f77b4", width: 2 } });
  if (d.goal_day !== null) {
    traces.push({ x: [0, d.goal_day], y: massList([d.goal_weight, d.goal_weight]),
                  mode: "lines", name: "goal", line: { dash: "dash", color: "#d62728" } });
    traces.push({ x: [d.goal_day], y: massList([d.goal_weight]), mode: "markers",
                  showlegend: false, marker: { color: "#d62728", size: 10 } });
  }
  Plotly.react(div, traces, { ...LAYOUT, xaxis: { title: { text: "day" } },
                              yaxis: { title: { text: "weight (" + unit + ")" } } }, CONFIG);
}

function drawLines(div, d) {
  // Generic: {x, lines: [{name, y, mass, dash, color, width, fill, fillcolor, legend, text,
  // mode}], xtitle, ytitle}; a band is a line of width 0 filled to the line before it.
  const unit = units() === "imperial" ? "lb" : "kg";
  const traces = d.lines.map((l) => {
    const line = {};
    if (l.dash) line.dash = l.dash;
    if (l.color) line.color = l.color;
    if (l.width !== undefined) line.width = l.width;
    const trace = { x: l.x || d.x, y: l.mass ? massList(l.y) : l.y, name: l.name,
                    mode: l.mode || "lines", line, yaxis: l.yaxis || "y",
                    fill: l.fill, line_shape: l.shape };
    if (l.fillcolor) trace.fillcolor = l.fillcolor;
    if (l.legend === false) { trace.showlegend = false; trace.hoverinfo = "skip"; }
    if (l.text) { trace.text = l.text; trace.hovertemplate = "%{y:.1f}: %{text}<extra></extra>"; }
    return trace;
  });
  const layout = { ...LAYOUT, xaxis: { title: { text: d.xtitle || "day" } },
                   yaxis: { title: { text: (d.ytitle || "").replace("{mass}", unit) } } };
  if (d.y2title) {
    layout.yaxis2 = { title: { text: d.y2title }, overlaying: "y", side: "right", tickformat: ".1f" };
  }
  Plotly.react(div, traces, layout, CONFIG);
}

function drawCharts() {
  if (typeof Plotly === "undefined") return;
  for (const id of ["chart", "bmi-chart"]) {
    const d = chartData(id + "-data");
    const div = document.getElementById(id);
    if (!d || !div) continue;
    if (d.lines) drawLines(div, d); else drawPlan(div, d);
  }
}

function setUpUnits() {
  for (const radio of document.querySelectorAll('input[name="units"]')) {
    radio.addEventListener("change", () => { convertInputs(radio.value); showUnits(); });
  }
}

function setUpDownloads() {
  const button = document.getElementById("download-png");
  if (button) {
    button.addEventListener("click", () => Plotly.downloadImage(
      document.getElementById("chart"), { format: "png", filename: button.dataset.name || "plan",
                                          width: 1000, height: 500 }));
  }
}

// ---- population jobs ----------------------------------------------------------------

function $(id) { return document.getElementById(id); }

function jobOptions(form) {
  const options = { model: form.model.value, days: Number(form.days.value) };
  const series = form.series.value.trim();
  if (series) options.series = series.split(",").map((s) => s.trim()).filter(Boolean);
  const keep = form.keep_days.value.trim();
  if (keep) options.keep_days = /^[0-9.]+$/.test(keep) ? Number(keep) :
    (keep.includes(",") ? keep.split(",").map(Number) : keep);
  const change = form.intake_change.value.trim();
  if (change) options.intake_change = Number(change);
  // Children run on their own baseline unless the reference or the table says otherwise.
  if (options.model === "child" && form.child_intake.value !== "table") {
    options.intake = form.child_intake.value;
  }
  const lines = form.scenarios.value.split("\n").map((s) => s.trim()).filter(Boolean);
  if (lines.length) {
    options.scenarios = {};
    for (const line of lines) {
      const [name, rest] = line.split(":");
      const over = {};
      for (const item of (rest || "").split(",").map((s) => s.trim()).filter(Boolean)) {
        const [k, v] = item.split("=");
        over[k.trim()] = Number(v);
      }
      options.scenarios[name.trim()] = over;
    }
  }
  return options;
}

async function answer(response) {
  let body = {};
  try { body = await response.json(); } catch (e) { body = { detail: response.statusText }; }
  if (!response.ok) throw new Error(body.detail || response.statusText);
  return body;
}

// A message goes under the field it names (qel's messages start with the argument),
// else above the Run button.
function showJobError(message) {
  for (const old of document.querySelectorAll("#population-form .error[data-error]:not(#job-error)")) {
    old.remove();
  }
  const el = $("job-error");
  el.textContent = "";
  el.hidden = true;
  if (!message) return;
  const match = /^(?:options\.)?([a-z_]+)/.exec(message);
  const form = $("population-form");
  const input = match && form.elements.namedItem(match[1]);
  if (input && input.closest) {
    const span = document.createElement("span");
    span.className = "error";
    span.dataset.error = match[1];
    span.textContent = message;
    input.closest("label").appendChild(span);
    return;
  }
  el.textContent = message;
  el.hidden = false;
}

function drawSummary(summary) {
  const x = summary.time;
  const names = Object.keys(summary.scenarios);
  const traces = [];
  names.forEach((name, k) => {
    const s = summary.scenarios[name].series.Body_Weight;
    if (!s) return;
    const label = name ? name + " " : "";
    const color = ["31,119,180", "255,127,14", "44,160,44", "214,39,40"][k % 4];
    traces.push({ x, y: s.p5, mode: "lines", line: { width: 0 }, showlegend: false, hoverinfo: "skip" });
    traces.push({ x, y: s.p95, mode: "lines", line: { width: 0 }, fill: "tonexty",
                  fillcolor: `rgba(${color},0.15)`, name: label + "5–95 %" });
    traces.push({ x, y: s.p25, mode: "lines", line: { width: 0 }, showlegend: false, hoverinfo: "skip" });
    traces.push({ x, y: s.p75, mode: "lines", line: { width: 0 }, fill: "tonexty",
                  fillcolor: `rgba(${color},0.3)`, name: label + "25–75 %" });
    traces.push({ x, y: s.mean, mode: "lines", line: { color: `rgb(${color})` }, name: label + "mean" });
  });
  Plotly.react($("summary-chart"), traces, { ...LAYOUT, title: { text: "Body weight" },
    xaxis: { title: { text: "day" } }, yaxis: { title: { text: "kg" } } }, CONFIG);
  const first = summary.scenarios[names[0]];
  // Those without a category are drawn as their own share, never hidden in the total.
  const shares = Object.keys(first.shares).filter(
    (c) => c !== "Unknown" || first.shares[c].some((v) => v > 0));
  if (shares.length) {
    // Adults are counted by BMI category, children by weight status.
    const colors = { Underweight: "#6baed6", Normal: "#74c476", "Pre-Obese": "#fdae6b", Obese: "#e6550d",
                     "Healthy weight": "#74c476", Overweight: "#fdae6b", Obesity: "#e6550d",
                     "Severe obesity": "#a63603", Unknown: "#bdbdbd" };
    const what = summary.model === "child" ? "Weight status" : "BMI categories";
    const t = shares.map((c) => ({ x, y: first.shares[c], name: c, stackgroup: "one",
                                   line: { color: colors[c] }, fillcolor: colors[c] }));
    Plotly.react($("shares-chart"), t, { ...LAYOUT, title: { text: what + (names[0] ? " (" + names[0] + ")" : "") },
      xaxis: { title: { text: "day" } }, yaxis: { title: { text: "% of all " + summary.count + " people" }, range: [0, 100] } }, CONFIG);
  }
  if (summary.differences) {
    const t = Object.keys(summary.differences).map((name) => ({
      x, y: summary.differences[name].mean.Body_Weight, name: name + " − " + summary.reference }));
    Plotly.react($("differences-chart"), t, { ...LAYOUT, title: { text: "Difference in mean weight" },
      xaxis: { title: { text: "day" } }, yaxis: { title: { text: "kg" } } }, CONFIG);
  }
}

function showModelFields(form) {
  const child = form.model.value === "child";
  $("child-intake-field").hidden = !child;
  const label = $("intake-change-label");
  label.textContent = child ? label.dataset.child : label.dataset.adult;
}

function setUpPopulation() {
  const form = $("population-form");
  if (!form) return;
  form.model.addEventListener("change", () => showModelFields(form));
  showModelFields(form);
  let current = null;
  form.addEventListener("submit", async (event) => {
    event.preventDefault();
    showJobError("");
    $("job-results").hidden = true;
    const data = new FormData();
    if (!form.file.files.length) { showJobError("file: choose a CSV or Parquet table"); return; }
    data.append("file", form.file.files[0]);
    data.append("options", JSON.stringify(jobOptions(form)));
    try {
      const job = await answer(await fetch("/api/jobs", { method: "POST", body: data }));
      current = job.id;
      $("job").hidden = false;
      $("job-id").textContent = job.id;
      poll(job.id);
    } catch (e) { showJobError(e.message); }
  });
  $("cancel").addEventListener("click", async () => {
    if (!current) return;
    await fetch("/api/jobs/" + current, { method: "DELETE" });
    $("job-state").textContent = "cancelled";
    current = null;
  });

  async function poll(id) {
    if (id !== current) return;
    let status;
    try { status = await answer(await fetch("/api/jobs/" + id)); }
    catch (e) { showJobError(e.message); return; }
    const bar = $("progress");
    bar.max = status.total || 1;
    bar.value = status.done;
    $("job-state").textContent = status.state;
    $("job-count").textContent = status.total ? `${status.done} of ${status.total} individuals` : "";
    if (status.state === "done") {
      const summary = await answer(await fetch("/api/jobs/" + id + "/summary"));
      $("job-results").hidden = false;
      $("download-parquet").href = "/api/jobs/" + id + "/result?format=parquet";
      $("download-csv").href = "/api/jobs/" + id + "/result?format=csv";
      $("download-summary").href = "/api/jobs/" + id + "/summary?format=csv";
      $("job-message").textContent = status.message;
      drawSummary(summary);
      return;
    }
    if (status.state === "failed") { showJobError(status.message); return; }
    if (status.state === "cancelled") return;
    setTimeout(() => poll(id), 300);
  }
}

document.addEventListener("DOMContentLoaded", () => {
  setUpUnits();
  setUpDownloads();
  setUpPopulation();
  showUnits();
});
