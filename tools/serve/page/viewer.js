// The korvel viewer: a tile x time timeline that asks the server for what
// the current view needs. Every figure comes from the server in cycles.
"use strict";

(function () {
  const KINDS = ["exchange", "compute", "synchronization", "idle"];
  const COLOURS = { exchange: "#4E79A7", compute: "#59A14F", synchronization: "#E15759", idle: "#BAB0AC" };
  const NOTHING = "#F2E6C8";  // no sample: distinct from the page and from idle
  const SELECTION = "rgba(40, 40, 40, 0.18)";
  const HIGHLIGHT = "#F28E2B";
  const LEFT = 56;     // room for the tile labels, in CSS pixels
  const TOP = 18;      // room for the time axis
  const MIN_SAMPLE_PX = 3;  // narrower samples show as shares per pixel

  const token = document.body.dataset.token;
  const canvas = document.getElementById("timeline");
  const context = canvas.getContext("2d");
  const status = document.getElementById("status");

  const state = {
    profile: null,
    view: { from: 0, to: 1 },
    window: null,        // the last /api/window answer
    highlight: null,     // { kernel, answer } when a kernel is searched
    groupsFor: null,     // what the group table is for: { at } or { from, to } in cycles, or null
    selecting: null,     // a range being shift-dragged: { from, to } in cycles
    request: 0,          // the newest request's number; older answers are dropped
    detailsRequest: 0,   // the same for the details of a clicked sample
    groupsRequest: 0,    // and for the group table
    drawn: [],           // samples drawn individually: { tile, offset, duration, row, x0, x1 }
  };

  function api(path, parameters) {
    const query = new URLSearchParams(parameters);
    query.set("token", token);
    return fetch(`${path}?${query}`, { cache: "no-store" }).then(async (response) => {
      const body = await response.json();
      if (!response.ok) throw new Error(body.error || `HTTP ${response.status}`);
      return body;
    });
  }

  function element(tag, text, className) {
    const node = document.createElement(tag);
    if (text !== undefined) node.textContent = text;
    if (className) node.className = className;
    return node;
  }

  function micros(cycles) {
    const hz = state.profile.clock_hz;
    return hz ? (cycles * 1e6) / hz : cycles;
  }
  function timeText(cycles) {
    if (!state.profile.clock_hz) return `${Math.round(cycles)} cycles`;
    const us = micros(cycles);
    return us >= 1000 ? `${(us / 1000).toFixed(3)} ms` : `${us.toFixed(us >= 10 ? 1 : 3)} µs`;
  }

  function plotWidth() { return Math.max(10, canvas.clientWidth - LEFT); }
  function plotHeight() { return Math.max(10, canvas.clientHeight - TOP); }
  function rowHeight() { return plotHeight() / Math.max(1, state.profile.tiles.length); }
  function xOf(cycle) { return LEFT + ((cycle - state.view.from) / (state.view.to - state.view.from)) * plotWidth(); }
  function cycleAt(x) { return state.view.from + ((x - LEFT) / plotWidth()) * (state.view.to - state.view.from); }

  function setView(from, to) {
    const span = Math.max(1, state.profile.span_cycles);
    let width = Math.max(4, Math.round(to - from));
    width = Math.min(width, span);
    let start = Math.round(from);
    start = Math.max(0, Math.min(start, span - width));
    state.view = { from: start, to: start + width };
    document.getElementById("from-us").value = micros(state.view.from).toFixed(3);
    document.getElementById("to-us").value = micros(state.view.to).toFixed(3);
    draw();
    fetchWindow();
  }

  function zoom(factor, aroundX) {
    const at = cycleAt(aroundX === undefined ? LEFT + plotWidth() / 2 : aroundX);
    const from = at - (at - state.view.from) * factor;
    const to = at + (state.view.to - at) * factor;
    setView(from, to);
  }
  function pan(fraction) {
    const width = state.view.to - state.view.from;
    setView(state.view.from + width * fraction, state.view.to + width * fraction);
  }

  function fetchWindow() {
    const number = ++state.request;
    const parameters = { from: state.view.from, to: state.view.to, bins: Math.round(plotWidth()) };
    const highlight = state.highlight;
    const asks = [api("/api/window", parameters)];
    if (highlight) asks.push(api("/api/window", { ...parameters, kernel: highlight.kernel }));
    status.textContent = "loading…";
    Promise.all(asks).then(([answer, highlighted]) => {
      if (number !== state.request) return;
      state.window = answer;
      if (highlight) highlight.answer = highlighted;
      status.textContent = answer.truncated
        ? `${answer.overlapping} samples in view: shares per pixel`
        : `${answer.overlapping} samples in view`;
      if (highlight) status.textContent += ` · ${highlighted.overlapping} of kernel “${highlight.kernel}”`;
      draw();
    }).catch((error) => {
      if (number !== state.request) return;
      status.textContent = "";
      status.append(element("span", error.message, "error"));
    });
  }

  // Kind cycles per pixel column of each row: from the server's bins when it
  // truncated, else from the samples themselves, split exactly at pixel edges.
  function pixelShares(answer, columns) {
    const rows = new Map();
    const rowOf = new Map(state.profile.tiles.map((tile, row) => [tile, row]));
    const from = answer.from, to = answer.to, width = to - from;
    if (answer.truncated) {
      const edges = answer.bin_edges;
      for (const tile of answer.tiles) {
        rows.set(rowOf.get(tile.tile), { edges, cycles: KINDS.map((kind) => tile[kind]) });
      }
      return rows;
    }
    const edges = [];
    for (let c = 0; c <= columns; c++) edges.push(from + Math.floor((c * width) / columns));
    for (const sample of answer.samples) {
      const row = rowOf.get(sample.tile);
      if (!rows.has(row)) rows.set(row, { edges, cycles: KINDS.map(() => new Float64Array(columns)) });
      const cycles = rows.get(row).cycles[KINDS.indexOf(sample.kind)];
      const first = Math.max(sample.offset, from), last = Math.min(sample.offset + sample.duration, to);
      let c = Math.min(columns - 1, Math.floor(((first - from) * columns) / width));
      while (c > 0 && edges[c] > first) c--;
      for (; c < columns && edges[c] < last; c++) {
        cycles[c] += Math.min(last, edges[c + 1]) - Math.max(first, edges[c]);
      }
    }
    return rows;
  }

  // Each pixel column of a row is stacked by kind in proportion to its
  // cycles; what is left of the row's height is "nothing".
  function drawShares(rows, height, alpha) {
    for (const [row, { edges, cycles }] of rows) {
      const top = TOP + row * height;
      for (let c = 0; c + 1 < edges.length; c++) {
        const cycleWidth = edges[c + 1] - edges[c];
        if (cycleWidth <= 0) continue;
        const x0 = xOf(edges[c]), x1 = xOf(edges[c + 1]);
        let y = top + height;
        for (let k = 0; k < KINDS.length; k++) {
          const share = cycles[k][c] / cycleWidth;
          if (share <= 0) continue;
          const h = share * height;
          context.globalAlpha = alpha;
          context.fillStyle = COLOURS[KINDS[k]];
          context.fillRect(x0, y - h, Math.max(x1 - x0, 0.5), h);
          y -= h;
        }
      }
    }
    context.globalAlpha = 1;
  }

  function drawHighlightShares(rows, height) {
    context.fillStyle = HIGHLIGHT;
    for (const [row, { edges, cycles }] of rows) {
      const top = TOP + row * height;
      for (let c = 0; c + 1 < edges.length; c++) {
        const cycleWidth = edges[c + 1] - edges[c];
        let total = 0;
        for (let k = 0; k < KINDS.length; k++) total += cycles[k][c];
        if (total <= 0 || cycleWidth <= 0) continue;
        const h = Math.max(1, (total / cycleWidth) * height);
        context.fillRect(xOf(edges[c]), top + height - h, Math.max(xOf(edges[c + 1]) - xOf(edges[c]), 1), h);
      }
    }
  }

  function draw() {
    if (!state.profile) return;
    const ratio = window.devicePixelRatio || 1;
    const width = canvas.clientWidth, height = canvas.clientHeight;
    if (canvas.width !== Math.round(width * ratio) || canvas.height !== Math.round(height * ratio)) {
      canvas.width = Math.round(width * ratio);
      canvas.height = Math.round(height * ratio);
    }
    context.setTransform(ratio, 0, 0, ratio, 0, 0);
    context.clearRect(0, 0, width, height);
    const tiles = state.profile.tiles;
    const row = rowHeight();
    context.fillStyle = NOTHING;
    context.fillRect(LEFT, TOP, plotWidth(), plotHeight());
    canvas.dataset.left = LEFT;
    canvas.dataset.top = TOP;
    canvas.dataset.rowHeight = row;
    canvas.dataset.plotWidth = plotWidth();

    const answer = state.window;
    state.drawn = [];
    // An answer for an earlier view is drawn where it lies until the new one comes.
    if (answer) {
      const highlight = state.highlight && state.highlight.answer &&
        state.highlight.answer.from === answer.from && state.highlight.answer.to === answer.to ? state.highlight : null;
      const columns = Math.max(1, Math.round(plotWidth()));
      drawShares(pixelShares(answer, columns), row, highlight ? 0.35 : 1);
      if (highlight) drawHighlightShares(pixelShares(highlight.answer, columns), row);
      if (!answer.truncated) {
        const rowOf = new Map(tiles.map((tile, r) => [tile, r]));
        for (const sample of answer.samples) {
          const x0 = xOf(Math.max(sample.offset, answer.from));
          const x1 = xOf(Math.min(sample.offset + sample.duration, answer.to));
          if (x1 - x0 < MIN_SAMPLE_PX) continue;
          const r = rowOf.get(sample.tile);
          const top = TOP + r * row;
          const dim = highlight && sample.kernel !== highlight.kernel;
          context.globalAlpha = dim ? 0.35 : 1;
          context.fillStyle = highlight && !dim ? HIGHLIGHT : COLOURS[sample.kind];
          context.fillRect(x0, top, x1 - x0, row);
          context.globalAlpha = 1;
          if (row >= 4 && x1 - x0 >= 6) {
            context.strokeStyle = "#fff";
            context.lineWidth = 1;
            context.strokeRect(x0 + 0.5, top + 0.5, x1 - x0 - 1, row - 1);
          }
          if (row >= 12 && x1 - x0 > 40) {
            context.fillStyle = "#fff";
            context.font = "11px system-ui, sans-serif";
            context.save();
            context.beginPath();
            context.rect(x0, top, x1 - x0, row);
            context.clip();
            context.fillText(sample.kernel || sample.kind, x0 + 3, top + row / 2 + 4);
            context.restore();
          }
          state.drawn.push({ tile: sample.tile, offset: sample.offset, duration: sample.duration, kind: sample.kind,
                             kernel: sample.kernel, row: r, x0, x1 });
        }
      }
    }

    // The range whose groups are shown (or the one being dragged).
    const range = state.selecting || (state.groupsFor && state.groupsFor.to !== undefined ? state.groupsFor : null);
    if (range) {
      const x0 = Math.max(LEFT, xOf(range.from)), x1 = Math.min(LEFT + plotWidth(), xOf(range.to));
      if (x1 > x0) {
        context.fillStyle = SELECTION;
        context.fillRect(x0, TOP, Math.max(x1 - x0, 1), plotHeight());
      }
    }

    // Tile labels, as many as fit.
    context.fillStyle = "#444";
    context.font = "11px system-ui, sans-serif";
    const every = Math.max(1, Math.ceil(14 / row));
    for (let r = 0; r < tiles.length; r += every) {
      context.fillText(`tile ${tiles[r]}`, 2, TOP + r * row + Math.min(row, 14) / 2 + 4);
    }
    // Time axis: the view's ends.
    context.fillText(timeText(state.view.from), LEFT, 12);
    const end = timeText(state.view.to);
    context.fillText(end, LEFT + plotWidth() - context.measureText(end).width, 12);
    const span = `${timeText(state.view.to - state.view.from)} in view`;
    context.fillText(span, LEFT + (plotWidth() - context.measureText(span).width) / 2, 12);
    canvas.dataset.drawn = state.drawn.length;
    document.body.dataset.ready = state.window ? "true" : "false";
  }

  function sampleAt(x, y) {
    const row = Math.floor((y - TOP) / rowHeight());
    let best = null;
    for (const drawn of state.drawn) {
      if (drawn.row === row && x >= drawn.x0 && x <= drawn.x1) best = drawn;
    }
    return best;
  }

  function showDetails(sample) {
    const box = document.getElementById("details");
    // A slow answer to an earlier click must not replace this one's, nor may the
    // previous sample's figures stay attached while this one loads.
    const request = ++state.detailsRequest;
    delete box.dataset.tile;
    delete box.dataset.offset;
    delete box.dataset.duration;
    box.replaceChildren(element("p", "loading…", "muted"));
    api("/api/sample", { tile: sample.tile, offset: sample.offset }).then((full) => {
      if (request !== state.detailsRequest) return;
      const list = element("dl");
      const add = (name, value) => { list.append(element("dt", name), element("dd", String(value))); };
      add("tile", full.tile);
      add("kind", full.kind);
      add("kernel", full.kernel || "(none)");
      add("operation", full.operation);
      add("offset", `${full.offset} cycles (${timeText(full.offset)})`);
      add("duration", `${full.duration} cycles (${timeText(full.duration)})`);
      add("phase", `${full.phase}/${full.epoch}`);
      add("counter", `${full.start_cycle} → ${full.end_cycle}`);
      add("local index", full.local_index);
      add("exchange event cycles", full.exchange_event_cycles);
      for (const entry of full.metadata) add(entry.name, entry.value);
      for (const activity of full.exchange_activities) {
        add(activity.kind, `at ${activity.offset} for ${activity.duration} cycles`);
      }
      box.replaceChildren(list);
      box.dataset.tile = full.tile;
      box.dataset.offset = full.offset;
      box.dataset.duration = full.duration;
    }).catch((error) => {
      if (request === state.detailsRequest) box.replaceChildren(element("p", error.message, "error"));
    });
  }

  const GROUP_COLUMNS = [
    ["name", "group"], ["sample_count", "samples"], ["phase_ms", "phase ms"], ["work_cycles", "work cycles"],
    ["p50_cycles", "p50"], ["p95_cycles", "p95"], ["maximum_cycles", "max"],
  ];

  // The group table of the whole run, of one time ({ at }) or of a range of
  // time ({ from, to }, the engine's from_offset/to_offset), newest asked wins.
  function loadGroups() {
    const parameters = { group_by: document.getElementById("group-by").value, limit: 100 };
    const title = document.getElementById("groups-title");
    const table = document.getElementById("groups");
    const about = state.groupsFor;
    if (about && about.at !== undefined) {
      parameters.at_offset = about.at;
      title.textContent = `Groups running at ${timeText(about.at)} (cycle ${about.at})`;
    } else if (about) {
      parameters.from_offset = about.from;
      parameters.to_offset = about.to;
      title.textContent = `Groups running within ${timeText(about.from)} – ${timeText(about.to)} ` +
        `(cycles ${about.from} to ${about.to}, ${timeText(about.to - about.from)})`;
    } else {
      title.textContent = "Groups of the whole run";
    }
    const request = ++state.groupsRequest;
    delete table.dataset.matched;
    delete table.dataset.from;
    delete table.dataset.to;
    api("/api/query", parameters).then((report) => {
      if (request !== state.groupsRequest) return;
      const head = element("tr");
      for (const [, label] of GROUP_COLUMNS) head.append(element("th", label));
      table.tHead.replaceChildren(head);
      const rows = report.groups.map((group) => {
        const tr = element("tr");
        for (const [key] of GROUP_COLUMNS) {
          const value = group[key];
          tr.append(element("td", key === "phase_ms" ? value.toFixed(4) : String(value)));
        }
        tr.firstChild.title = group.name;
        return tr;
      });
      table.tBodies[0].replaceChildren(...rows);
      table.dataset.matched = report.matched_sample_count;
      if (report.from_offset !== null) table.dataset.from = report.from_offset;
      if (report.to_offset !== null) table.dataset.to = report.to_offset;
    }).catch((error) => {
      if (request === state.groupsRequest) table.tBodies[0].replaceChildren(element("tr", error.message, "error"));
    });
  }

  function wire() {
    canvas.addEventListener("wheel", (event) => {
      event.preventDefault();
      const rect = canvas.getBoundingClientRect();
      if (event.shiftKey || Math.abs(event.deltaX) > Math.abs(event.deltaY)) {
        pan(Math.sign(event.deltaX || event.deltaY) * 0.1);
      } else {
        zoom(event.deltaY < 0 ? 1 / 1.5 : 1.5, event.clientX - rect.left);
      }
    }, { passive: false });

    // A drag pans; a shift-drag selects a range of time for the group table.
    let press = null;
    const cycleOfX = (x) => Math.max(0, Math.round(cycleAt(Math.min(Math.max(x, LEFT), LEFT + plotWidth()))));
    canvas.addEventListener("mousedown", (event) => {
      const rect = canvas.getBoundingClientRect();
      press = { x: event.clientX - rect.left, y: event.clientY - rect.top, view: { ...state.view }, moved: false,
                select: event.shiftKey };
      canvas.focus();
    });
    window.addEventListener("mousemove", (event) => {
      if (!press) return;
      const rect = canvas.getBoundingClientRect();
      const x = event.clientX - rect.left;
      const dx = x - press.x;
      if (Math.abs(dx) < 3 && !press.moved) return;
      press.moved = true;
      if (press.select) {
        const a = cycleOfX(press.x), b = cycleOfX(x);
        state.selecting = { from: Math.min(a, b), to: Math.max(a, b) };
      } else {
        const cycles = (dx / plotWidth()) * (press.view.to - press.view.from);
        state.view = { from: press.view.from - cycles, to: press.view.to - cycles };
      }
      draw();
    });
    window.addEventListener("mouseup", (event) => {
      if (!press) return;
      const was = press;
      press = null;
      if (was.moved && was.select) {
        const range = state.selecting;
        state.selecting = null;
        if (range && range.to > range.from) {
          state.groupsFor = range;
          loadGroups();
        }
        draw();
        return;
      }
      if (was.moved) {
        setView(state.view.from, state.view.to);
        return;
      }
      if (event.shiftKey) {
        state.groupsFor = { at: cycleOfX(was.x) };
        loadGroups();
        draw();
        return;
      }
      const sample = sampleAt(was.x, was.y);
      if (sample) showDetails(sample);
    });
    canvas.addEventListener("keydown", (event) => {
      const keys = {
        "+": () => zoom(1 / 2), "=": () => zoom(1 / 2), "-": () => zoom(2), "_": () => zoom(2),
        ArrowUp: () => zoom(1 / 2), ArrowDown: () => zoom(2),
        ArrowLeft: () => pan(-0.2), ArrowRight: () => pan(0.2),
        Home: () => setView(0, state.profile.span_cycles),
      };
      if (keys[event.key]) {
        event.preventDefault();
        keys[event.key]();
      }
    });
    const fromMicros = (id) => {
      const value = Number(document.getElementById(id).value);
      const hz = state.profile.clock_hz;
      return hz ? (value * hz) / 1e6 : value;
    };
    document.getElementById("go").addEventListener("click", () => setView(fromMicros("from-us"), fromMicros("to-us")));
    document.getElementById("whole").addEventListener("click", () => setView(0, state.profile.span_cycles));
    const kernel = document.getElementById("kernel");
    kernel.addEventListener("change", () => {
      state.highlight = kernel.value === "" ? null : { kernel: kernel.value, answer: null };
      fetchWindow();
    });
    document.getElementById("clear-kernel").addEventListener("click", () => {
      kernel.value = "";
      state.highlight = null;
      fetchWindow();
    });
    document.getElementById("group-by").addEventListener("change", loadGroups);
    document.getElementById("clear-at").addEventListener("click", () => {
      state.groupsFor = null;
      loadGroups();
      draw();
    });
    window.addEventListener("resize", () => { draw(); fetchWindow(); });
  }

  function legend() {
    const box = document.getElementById("legend");
    for (const [name, colour] of [...KINDS.map((k) => [k, COLOURS[k]]), ["nothing (no sample)", NOTHING], ["searched kernel", HIGHLIGHT]]) {
      const item = element("span");
      const swatch = element("i");
      swatch.style.background = colour;
      item.append(swatch, name);
      box.append(item);
    }
  }

  api("/api/profile", {}).then((profile) => {
    state.profile = profile;
    document.getElementById("title").textContent = profile.name;
    const clock = profile.clock_hz ? `${profile.clock_hz / 1e6} MHz` : "no clock";
    document.getElementById("facts").textContent =
      `${profile.tile_count} tiles · ${profile.sample_count} samples · span ${profile.span_cycles} cycles` +
      (profile.clock_hz ? ` = ${timeText(profile.span_cycles)}` : "") + ` · ${clock}`;
    const list = document.getElementById("kernels");
    for (const name of profile.kernels) {
      const option = element("option");
      option.value = name;
      list.append(option);
    }
    legend();
    wire();
    window.korvelViewer = { state, setView, zoom, pan };
    setView(0, profile.span_cycles);
    loadGroups();
  }).catch((error) => {
    document.getElementById("facts").replaceChildren(element("span", error.message, "error"));
  });
})();
