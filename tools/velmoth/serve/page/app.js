// The gallery page of velmoth serve. The listing comes once; filtering,
// sorting and moving between images happen here, and only what is on
// screen is in the document, so 100,000 entries cost what a screenful
// does. Every name is set as text (textContent, title), never as markup.
"use strict";

const TILE_W = 176, TILE_H = 200, ROW_H = 26, MARGIN = 2;  // rows drawn beyond the screen
const IMAGE = 1, REFUSED = 2, MAYBE_TEXT = 4;

const state = { archives: [], filter: "", sort: "position", ascending: true };
const viewer = { list: null, at: 0 };

function $(id) { return document.getElementById(id); }

function el(tag, cls, text) {
  const e = document.createElement(tag);
  if (cls) e.className = cls;
  if (text !== undefined) e.textContent = text;
  return e;
}

function bytes(n) {
  if (n < 1024) return n + " B";
  const units = ["KiB", "MiB", "GiB"];
  let u = -1;
  do { n /= 1024; ++u; } while (n >= 1024 && u < units.length - 1);
  return n.toFixed(n < 10 ? 1 : 0) + " " + units[u];
}

function entryUrl(item, what) { return "/a/" + item.a + "/" + what + "/" + item.i; }

// --- the listing -----------------------------------------------------------

async function load() {
  const response = await fetch("/api/listing", { credentials: "same-origin" });
  const main = $("archives");
  if (!response.ok) {
    main.replaceChildren(el("p", "refused", response.status + ": " + (await response.text())));
    return;
  }
  const listing = await response.json();
  main.replaceChildren();
  listing.archives.forEach((archive, a) => {
    const items = archive.entries.map((e, i) => ({
      a, i, name: e[0], lname: e[0].toLowerCase(), size: e[1], position: e[2], flags: e[3],
      file: e[4], png: e[5], refusal: e[6],
    }));
    const section = el("section");
    const heading = el("h2", "", archive.name);
    const summary = el("p", "summary");
    const grid = el("div", "grid");
    const table = el("div", "table");
    section.append(heading, summary, grid, table);
    main.append(section);
    state.archives.push({
      items, summary, grid, table,
      images: [], others: [],          // as filtered and sorted now
      drawnTiles: new Map(), drawnRows: new Map(), head: null,
    });
  });
  refilter();
}

function compare(key, ascending) {
  const sign = ascending ? 1 : -1;
  return (x, y) => {
    let d;
    if (key === "name") d = x.lname < y.lname ? -1 : x.lname > y.lname ? 1 : 0;
    else d = x[key] - y[key];
    return sign * (d || x.i - y.i);
  };
}

function refilter() {
  const q = state.filter.toLowerCase();
  const order = compare(state.sort, state.ascending);
  let shown = 0, total = 0;
  for (const archive of state.archives) {
    const chosen = q ? archive.items.filter((it) => it.lname.includes(q)) : archive.items.slice();
    chosen.sort(order);
    archive.images = chosen.filter((it) => (it.flags & IMAGE) && !(it.flags & REFUSED) && it.png);
    archive.others = chosen.filter((it) => !((it.flags & IMAGE) && !(it.flags & REFUSED) && it.png));
    const refused = chosen.filter((it) => it.flags & REFUSED).length;
    archive.summary.textContent = archive.images.length + " images, " + archive.others.length + " other entries" +
      (refused ? " (" + refused + " refused)" : "") +
      (q ? " matching, of " + archive.items.length : "");
    shown += chosen.length;
    total += archive.items.length;
    for (const e of archive.drawnTiles.values()) e.remove();
    for (const e of archive.drawnRows.values()) e.remove();
    archive.drawnTiles.clear();
    archive.drawnRows.clear();
  }
  $("count").textContent = q ? shown + " of " + total + " entries" : total + " entries";
  layout();
}

// --- what is on screen -----------------------------------------------------

function layout() {
  for (const archive of state.archives) {
    const columns = Math.max(1, Math.floor(archive.grid.clientWidth / TILE_W));
    archive.columns = columns;
    archive.grid.style.height = Math.ceil(archive.images.length / columns) * TILE_H + "px";
    archive.table.style.height = (archive.others.length ? archive.others.length + 1 : 0) * ROW_H + "px";
  }
  draw();
}

// The indices [first, last) of a list laid out in rows of `height` pixels
// (`per` items each) inside `box` that are on screen, with a margin.
function visible(box, height, per, count) {
  const top = box.getBoundingClientRect().top;
  const first = Math.max(0, Math.floor(-top / height) - MARGIN);
  const last = Math.min(Math.ceil(count / per), Math.ceil((window.innerHeight - top) / height) + MARGIN);
  return [first * per, Math.min(count, Math.max(first, last) * per)];
}

function draw() {
  for (const archive of state.archives) {
    drawTiles(archive);
    drawRows(archive);
  }
}

function drawTiles(archive) {
  const [first, last] = visible(archive.grid, TILE_H, archive.columns, archive.images.length);
  const keep = new Map();
  for (let k = first; k < last; ++k) {
    const item = archive.images[k];
    let tile = archive.drawnTiles.get(item.i);
    if (!tile) tile = makeTile(archive, item);
    tile.style.left = (k % archive.columns) * TILE_W + "px";
    tile.style.top = Math.floor(k / archive.columns) * TILE_H + "px";
    tile.dataset.k = k;
    keep.set(item.i, tile);
  }
  for (const [i, tile] of archive.drawnTiles) if (!keep.has(i)) tile.remove();
  archive.drawnTiles = keep;
}

function makeTile(archive, item) {
  const tile = el("div", "tile");
  tile.tabIndex = 0;
  tile.title = item.name;
  const box = el("div", "thumb");
  const img = el("img");
  img.alt = "";
  img.decoding = "async";
  let tries = 0;
  // A busy server (503) is asked again, a little later each time.
  img.addEventListener("error", () => {
    if (++tries <= 4 && img.isConnected) setTimeout(() => { img.src = entryUrl(item, "thumb") + "?try=" + tries; }, 300 * tries);
    else box.classList.add("failed");
  });
  img.src = entryUrl(item, "thumb");
  box.append(img);
  tile.append(box, el("span", "name", item.name));
  const open = () => openImage(archive.images, Number(tile.dataset.k));
  tile.addEventListener("click", open);
  tile.addEventListener("keydown", (ev) => { if (ev.key === "Enter") open(); });
  archive.grid.append(tile);
  return tile;
}

function drawRows(archive) {
  if (!archive.others.length) {
    if (archive.head) { archive.head.remove(); archive.head = null; }
    return;
  }
  if (!archive.head) {
    archive.head = el("div", "row head");
    archive.head.append(el("span", "", "name"), el("span", "num", "size"), el("span", "num", "position"),
                        el("span", "", ""));
    archive.table.prepend(archive.head);
  }
  const [first, last] = visible(archive.table, ROW_H, 1, archive.others.length + 1);
  const keep = new Map();
  for (let k = Math.max(0, first - 1); k < Math.min(last, archive.others.length); ++k) {
    const item = archive.others[k];
    let row = archive.drawnRows.get(item.i);
    if (!row) row = makeRow(archive, item);
    row.style.top = (k + 1) * ROW_H + "px";
    keep.set(item.i, row);
  }
  for (const [i, row] of archive.drawnRows) if (!keep.has(i)) row.remove();
  archive.drawnRows = keep;
}

function makeRow(archive, item) {
  const row = el("div", "row");
  const name = el("span", "", item.name);
  name.title = item.name;
  row.append(name, el("span", "num", bytes(item.size)), el("span", "num", String(item.position)));
  if (item.flags & REFUSED) {
    const why = el("span", "refused", "refused: " + item.refusal);
    why.title = item.refusal;
    row.append(why);
  } else {
    const link = el("a", "", "download");
    link.href = entryUrl(item, "file");
    link.addEventListener("click", (ev) => ev.stopPropagation());
    row.append(link);
    row.classList.add("openable");
    row.addEventListener("click", () => openEntry(item));
  }
  archive.table.append(row);
  return row;
}

// --- the viewer --------------------------------------------------------------

function showViewer(item, caption) {
  $("caption").textContent = caption;
  $("caption").title = item.name;
  const file = $("get-file");
  file.href = entryUrl(item, "file");
  file.textContent = item.flags & IMAGE ? "download bitmap" : "download";
  const png = $("get-png");
  png.hidden = !item.png;
  if (item.png) png.href = entryUrl(item, "pngfile");
  $("viewer").hidden = false;
}

function openImage(list, at) {
  if (!list.length) return;
  viewer.list = list;
  viewer.at = (at + list.length) % list.length;
  const item = list[viewer.at];
  const full = $("full");
  $("text").hidden = true;
  $("message").hidden = true;
  full.hidden = false;
  const caption = item.name + " \u2014 " + bytes(item.size) + " \u2014 " + (viewer.at + 1) + "/" + list.length;
  full.onload = () => {
    if (viewer.list === list && list[viewer.at] === item)
      $("caption").textContent = caption + " \u2014 " + full.naturalWidth + " \u00d7 " + full.naturalHeight + " px";
  };
  full.onerror = () => showMessage("the image cannot be shown");
  full.removeAttribute("src");
  full.src = entryUrl(item, "png");
  full.dataset.entry = item.a + "/" + item.i;
  showViewer(item, caption);
}

function showMessage(text) {
  $("full").hidden = true;
  $("text").hidden = true;
  const m = $("message");
  m.textContent = text;
  m.hidden = false;
}

async function openEntry(item) {
  viewer.list = null;
  $("full").hidden = true;
  $("full").removeAttribute("src");
  showViewer(item, item.name + " \u2014 " + bytes(item.size));
  if (!(item.flags & MAYBE_TEXT)) return showMessage("not shown here: download it");
  showMessage("loading\u2026");
  const response = await fetch(entryUrl(item, "text"), { credentials: "same-origin" });
  if (response.status === 415) return showMessage("not text in the archive's charset: download it");
  if (!response.ok) return showMessage(response.status + ": " + (await response.text()));
  const text = $("text");
  text.textContent = await response.text();
  $("message").hidden = true;
  text.hidden = false;
}

function closeViewer() {
  $("viewer").hidden = true;
  $("full").removeAttribute("src");
  viewer.list = null;
}

// --- wiring ----------------------------------------------------------------

let pending = 0;
$("filter").addEventListener("input", (ev) => {
  clearTimeout(pending);
  pending = setTimeout(() => { state.filter = ev.target.value; refilter(); }, 80);
});
$("sort").addEventListener("change", (ev) => { state.sort = ev.target.value; refilter(); });
$("order").addEventListener("click", (ev) => {
  state.ascending = !state.ascending;
  ev.target.textContent = state.ascending ? "\u2191" : "\u2193";
  refilter();
});
$("close").addEventListener("click", closeViewer);
document.addEventListener("keydown", (ev) => {
  if ($("viewer").hidden) return;
  if (ev.key === "Escape") closeViewer();
  else if (viewer.list && ev.key === "ArrowRight") openImage(viewer.list, viewer.at + 1);
  else if (viewer.list && ev.key === "ArrowLeft") openImage(viewer.list, viewer.at - 1);
  else return;
  ev.preventDefault();
});
let drawing = false;
function redraw(again) {
  if (drawing) return;
  drawing = true;
  requestAnimationFrame(() => { drawing = false; again(); });
}
window.addEventListener("scroll", () => redraw(draw), { passive: true });
window.addEventListener("resize", () => redraw(layout));
load();
