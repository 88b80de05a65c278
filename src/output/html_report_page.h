// The fixed parts of the HTML report: its style sheet and its script.
#ifndef KORVEL_OUTPUT_HTML_REPORT_PAGE_H_
#define KORVEL_OUTPUT_HTML_REPORT_PAGE_H_

#include <string_view>

namespace korvel_output {

// The report's styles. Sortable headings show an arrow taken from the aria-sort attribute that the
// script sets, and cells with class text are left-aligned while numbers align right. The selection
// box and tooltip are placed absolutely inside #timeline-box and ignore the pointer, so mouse
// events keep reaching the canvas beneath them.
inline constexpr std::string_view kReportStyle = R"CSS(
body { font: 14px/1.4 system-ui, sans-serif; margin: 16px 24px; color: #222; }
h1 { font-size: 20px; margin: 0 0 12px; }
h2 { font-size: 16px; margin: 28px 0 8px; }
table { border-collapse: collapse; font-variant-numeric: tabular-nums; }
th, td { padding: 2px 10px; text-align: right; border-bottom: 1px solid #e4e4e4; white-space: nowrap; }
th:first-child, td:first-child, td.text { text-align: left; }
table.sortable th { cursor: pointer; user-select: none; background: #f4f4f4; }
th[aria-sort=ascending]::after { content: " \25B2"; }
th[aria-sort=descending]::after { content: " \25BC"; }
dl.facts { display: grid; grid-template-columns: max-content auto; gap: 2px 16px; margin: 0; }
dl.facts dt { color: #666; }
dl.facts dd { margin: 0; }
#timeline-box { position: relative; }
#timeline { display: block; cursor: crosshair; }
#selection { position: absolute; display: none; background: rgba(30, 90, 200, 0.2); border: 1px solid #1e5ac8; pointer-events: none; }
#tooltip { position: absolute; display: none; background: #fff; border: 1px solid #888; padding: 3px 6px; font-size: 12px; pointer-events: none; white-space: nowrap; box-shadow: 1px 1px 3px rgba(0,0,0,.2); }
.legend span { display: inline-block; margin-right: 14px; }
.legend i { display: inline-block; width: 10px; height: 10px; margin-right: 4px; vertical-align: -1px; }
.controls { margin: 6px 0; color: #555; }
.histograms { display: grid; grid-template-columns: repeat(auto-fill, minmax(300px, 1fr)); gap: 12px 20px; }
.histograms figure { margin: 0; }
.histograms figcaption { font-size: 12px; }
.note { color: #666; font-size: 12px; }
)CSS";

// The page script, run once on load. It decodes each row's Base64 cells into bytes and paints an
// offscreen image with one pixel per bin and row. draw() then scales the bins in `view` onto the
// canvas without smoothing, so zooming only changes which bins are copied. A drag picks a bin
// range from pixel positions, and a double-click or the button resets it. Switching the colour
// mode rebuilds the image and legend. Tables sort by data-v as numbers, otherwise by text, and
// data-ready on the body marks the end of setup.
inline constexpr std::string_view kReportScript = R"JS(
(function () {
  'use strict';
  const data = JSON.parse(document.getElementById('timeline-data').textContent);
  const canvas = document.getElementById('timeline');
  const box = document.getElementById('timeline-box');
  const tip = document.getElementById('tooltip');
  const selection = document.getElementById('selection');
  const kindNames = ['nothing', 'exchange', 'compute', 'synchronization', 'idle'];
  const LEFT = 70, TOP = 6, BOTTOM = 36, RIGHT = 30;
  const rowCount = data.rows.length;
  const rowPx = Math.max(1, Math.min(20, Math.floor(640 / Math.max(rowCount, 1))));
  const cells = data.rows.map(function (row) {
    const text = atob(row.cells);
    const out = new Uint8Array(text.length);
    for (let i = 0; i < text.length; i++) out[i] = text.charCodeAt(i);
    return out;
  });
  let byKernel = false;
  let view = [0, data.bins];
  let plotWidth = 0;
  let image = null;

  function kernelSlotColour(slot) {
    return slot < data.kernels.length && slot < data.kernelColours.length ? data.kernelColours[slot] : data.otherColour;
  }
  function colourOf(code) {
    if (code < 5) return data.kindColours[code];
    return byKernel ? kernelSlotColour(code - 5) : data.kindColours[2];
  }
  function css(colour) { return '#' + colour.toString(16).padStart(6, '0'); }

  // One pixel per bin and row, scaled onto the canvas without smoothing.
  function buildImage() {
    image = document.createElement('canvas');
    image.width = Math.max(data.bins, 1);
    image.height = Math.max(rowCount, 1);
    const ctx = image.getContext('2d');
    const pixels = ctx.createImageData(image.width, image.height);
    for (let r = 0; r < rowCount; r++) {
      for (let b = 0; b < data.bins; b++) {
        const c = colourOf(cells[r][b]);
        const i = (r * image.width + b) * 4;
        pixels.data[i] = c >> 16; pixels.data[i + 1] = (c >> 8) & 255; pixels.data[i + 2] = c & 255; pixels.data[i + 3] = 255;
      }
    }
    ctx.putImageData(pixels, 0, 0);
  }

  function offsetAt(bin) { return data.from + (data.to - data.from) * bin / Math.max(data.bins, 1); }
  function timeAt(bin) { return data.clockHz ? offsetAt(bin) * 1000 / data.clockHz : offsetAt(bin); }
  const unit = data.clockHz ? 'ms' : 'cycles';

  function ticks(from, to, target) {
    const range = to - from;
    if (!(range > 0)) return [];
    const raw = range / target, power = Math.pow(10, Math.floor(Math.log10(raw)));
    let step = power;
    for (const f of [1, 2, 5, 10]) { step = f * power; if (step >= raw) break; }
    const decimals = Math.max(0, -Math.floor(Math.log10(step) + 1e-9));
    const out = [];
    for (let k = Math.ceil(from / step - 1e-9); k * step <= to + step * 1e-9; k++) out.push([k * step, (k * step + 0).toFixed(decimals)]);
    return out;
  }

  function draw() {
    const ratio = window.devicePixelRatio || 1;
    const width = Math.max(box.clientWidth, 400);
    plotWidth = width - LEFT - RIGHT;
    const height = TOP + Math.max(rowCount, 1) * rowPx + BOTTOM;
    canvas.style.width = width + 'px';
    canvas.style.height = height + 'px';
    canvas.width = Math.round(width * ratio);
    canvas.height = Math.round(height * ratio);
    canvas.dataset.left = LEFT; canvas.dataset.top = TOP; canvas.dataset.rowHeight = rowPx; canvas.dataset.plotWidth = plotWidth;
    const ctx = canvas.getContext('2d');
    ctx.setTransform(ratio, 0, 0, ratio, 0, 0);
    ctx.fillStyle = '#fff';
    ctx.fillRect(0, 0, width, height);
    ctx.imageSmoothingEnabled = false;
    ctx.fillStyle = css(data.kindColours[0]);
    ctx.fillRect(LEFT, TOP, plotWidth, Math.max(rowCount, 1) * rowPx);
    if (rowCount > 0 && data.bins > 0) {
      ctx.drawImage(image, view[0], 0, view[1] - view[0], rowCount, LEFT, TOP, plotWidth, rowCount * rowPx);
    }
    ctx.fillStyle = '#222';
    ctx.font = '11px sans-serif';
    ctx.textAlign = 'right';
    ctx.textBaseline = 'middle';
    const every = [1, 2, 5, 10, 20, 50, 100, 200, 500, 1000].find(function (n) { return n * rowPx >= 13; }) || 1000;
    for (let r = 0; r < rowCount; r += every) ctx.fillText(data.rows[r].label, LEFT - 6, TOP + r * rowPx + rowPx / 2);
    const bottom = TOP + Math.max(rowCount, 1) * rowPx;
    ctx.fillStyle = '#888';
    ctx.fillRect(LEFT, bottom, plotWidth, 1);
    ctx.textAlign = 'center';
    ctx.textBaseline = 'top';
    const from = timeAt(view[0]), to = timeAt(view[1]);
    for (const [value, label] of ticks(from, to, Math.max(2, Math.floor(plotWidth / 110)))) {
      const x = LEFT + (value - from) / (to - from) * plotWidth;
      ctx.fillStyle = '#888';
      ctx.fillRect(Math.round(x), bottom, 1, 4);
      ctx.fillStyle = '#222';
      ctx.fillText(label, x, bottom + 6);
    }
    ctx.textAlign = 'left';
    ctx.fillText(unit + ' from the common origin', LEFT, bottom + 21);
  }

  function legend() {
    const el = document.getElementById('legend');
    el.textContent = '';
    const items = [];
    for (let k = 1; k < 5; k++) if (!(byKernel && k === 2)) items.push([data.kindColours[k], kindNames[k]]);
    if (byKernel) {
      for (let s = 0; s < data.kernels.length && s < data.kernelColours.length; s++) items.push([data.kernelColours[s], data.kernels[s]]);
      items.push([data.otherColour, 'other kernels']);
    }
    items.push([data.kindColours[0], 'nothing']);
    for (const [colour, name] of items) {
      const span = document.createElement('span');
      const swatch = document.createElement('i');
      swatch.style.background = css(colour);
      span.appendChild(swatch);
      span.appendChild(document.createTextNode(name));
      el.appendChild(span);
    }
  }

  // The bin and row under a point of the canvas, or null outside the plot.
  function cellAt(x, y) {
    if (x < LEFT || x >= LEFT + plotWidth || y < TOP || y >= TOP + rowCount * rowPx || data.bins === 0) return null;
    const bin = Math.min(data.bins - 1, Math.floor(view[0] + (x - LEFT) / plotWidth * (view[1] - view[0])));
    return { bin: bin, row: Math.floor((y - TOP) / rowPx) };
  }
  function describe(cell) {
    const code = cells[cell.row][cell.bin];
    const kind = kindNames[code >= 5 ? 2 : code];
    let text = 'tile ' + data.rows[cell.row].label + ' \u00b7 ' + timeAt(cell.bin).toFixed(data.clockHz ? 4 : 0) + ' ' + unit + ' \u00b7 ' + kind;
    if (code >= 5) text += ' \u00b7 ' + (code - 5 < data.kernels.length ? data.kernels[code - 5] : 'other kernels');
    return text;
  }

  let dragFrom = null;
  function pointer(event) {
    const rect = canvas.getBoundingClientRect();
    return [event.clientX - rect.left, event.clientY - rect.top];
  }
  canvas.addEventListener('mousemove', function (event) {
    const [x, y] = pointer(event);
    if (dragFrom !== null) {
      const a = Math.max(LEFT, Math.min(dragFrom, x)), b = Math.min(LEFT + plotWidth, Math.max(dragFrom, x));
      selection.style.display = 'block';
      selection.style.left = a + 'px'; selection.style.width = (b - a) + 'px';
      selection.style.top = TOP + 'px'; selection.style.height = (rowCount * rowPx) + 'px';
    }
    const cell = cellAt(x, y);
    if (!cell) { tip.style.display = 'none'; return; }
    tip.textContent = describe(cell);
    tip.style.display = 'block';
    tip.style.left = Math.min(x + 14, box.clientWidth - tip.offsetWidth) + 'px';
    tip.style.top = (y + 14) + 'px';
  });
  canvas.addEventListener('mouseleave', function () { tip.style.display = 'none'; });
  canvas.addEventListener('mousedown', function (event) {
    const [x, y] = pointer(event);
    if (cellAt(x, y)) dragFrom = x;
  });
  window.addEventListener('mouseup', function (event) {
    if (dragFrom === null) return;
    const [x] = pointer(event);
    const a = Math.max(LEFT, Math.min(dragFrom, x)), b = Math.min(LEFT + plotWidth, Math.max(dragFrom, x));
    dragFrom = null;
    selection.style.display = 'none';
    if (b - a < 4) return;
    const span = view[1] - view[0];
    const from = view[0] + (a - LEFT) / plotWidth * span, to = view[0] + (b - LEFT) / plotWidth * span;
    view = [from, Math.max(to, from + 1)];
    draw();
  });
  function reset() { view = [0, data.bins]; draw(); }
  canvas.addEventListener('dblclick', reset);
  document.getElementById('reset-zoom').addEventListener('click', reset);
  document.getElementById('colour-by').addEventListener('change', function (event) {
    byKernel = event.target.value === 'kernel';
    buildImage(); legend(); draw();
  });
  window.addEventListener('resize', draw);

  // Sorting: numbers by value (data-v), texts by code points; a second click reverses.
  for (const table of document.querySelectorAll('table.sortable')) {
    const headers = table.tHead.rows[0].cells;
    for (let c = 0; c < headers.length; c++) {
      headers[c].addEventListener('click', function () {
        const ascending = headers[c].getAttribute('aria-sort') !== 'ascending';
        for (const h of headers) h.removeAttribute('aria-sort');
        headers[c].setAttribute('aria-sort', ascending ? 'ascending' : 'descending');
        const body = table.tBodies[0];
        const rows = Array.from(body.rows);
        const key = function (row) {
          const cell = row.cells[c];
          return cell.dataset.v !== undefined ? Number(cell.dataset.v) : cell.textContent;
        };
        rows.sort(function (a, b) {
          const x = key(a), y = key(b);
          const order = x < y ? -1 : x > y ? 1 : 0;
          return ascending ? order : -order;
        });
        for (const row of rows) body.appendChild(row);
      });
    }
  }

  buildImage();
  legend();
  draw();
  document.body.dataset.ready = 'true';
})();
)JS";

}  // namespace korvel_output

#endif  // KORVEL_OUTPUT_HTML_REPORT_PAGE_H_
