// Charts are drawn at their real pixel width: every 400 ms and on resize each registered chart is
// measured and redrawn when its size changed by more than 4 px. The activity chart's box has a
// height of its own (the chart is laid over it), so redrawing never makes the box grow.
import { areaChart, charts } from "./kit.js";

const PRUNE_ABOVE = 40;
const BOX_MIN = 180;

export function fitCharts(doc = document) {
  let redrawn = 0;
  for (const svg of doc.querySelectorAll("svg[data-chart]")) {
    const id = svg.dataset.chart;
    const a = charts.args.get(id);
    if (!a) continue;
    const box = svg.closest(".actbox");
    const w = Math.round(svg.getBoundingClientRect().width);
    const h = box ? Math.max(BOX_MIN, Math.round(box.clientHeight)) : a.h;
    const drawnW = +svg.getAttribute("width");
    const drawnH = +svg.getAttribute("height");
    if (w <= 200 || (Math.abs(w - drawnW) <= 4 && Math.abs(h - drawnH) <= 4)) continue;
    charts.lastW = w;
    if (box) charts.lastBoxH = h;
    svg.outerHTML = areaChart(a.c, a.b0, a.bucket, h, w, { gaps: a.gaps, id });
    redrawn++;
  }
  if (charts.args.size > PRUNE_ABOVE) {
    for (const id of [...charts.args.keys()]) {
      if (!doc.querySelector(`svg[data-chart="${id}"]`)) charts.args.delete(id);
    }
  }
  return redrawn;
}

export function installFit(win = window) {
  win.setInterval(() => fitCharts(win.document), 400);
  win.addEventListener("resize", () => fitCharts(win.document));
}
