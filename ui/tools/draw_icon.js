#!/usr/bin/env node
// Draws the application icon: a dark rounded square holding a diamond filled
// with the prism gradient, crossed by a dark waveform line. Drawn here from
// geometry alone, so the icon owes nothing to outside artwork. One drawing
// serves every size: each is rendered at its own size, not scaled from
// another, so small icons keep sharp edges and a waveform line that stays
// dark.
//
//   node ui/tools/draw_icon.js      # rewrites ui/img/orvena.png and app/icons/*
//   const { drawIcon, encodePng } = require('./draw_icon.js');
//   encodePng(drawIcon(32));        // a 32 x 32 RGBA PNG
'use strict';

const fs = require('node:fs');
const path = require('node:path');
const zlib = require('node:zlib');
const { encodeIcns, encodeIco } = require('./icon_containers');

// The geometry is given in units of the 128 px icon the page shows.
const UNITS = 128;
const CORNER_RADIUS = 28; // 14 px at the 64 px the About overlay shows it
const DIAMOND_HALF = 40; // centre to tip
const LINE_HALF_WIDTH = 2.4;
// Below this width the line would blur into the gradient instead of crossing it.
const MIN_LINE_WIDTH_PX = 1.5;
function rgb(hex) {
  return [1, 3, 5].map((i) => parseInt(hex.slice(i, i + 2), 16));
}

const PRISM = ['#67b8f5', '#7f8cf0', '#c08be8', '#e88bb0', '#e8a66b'].map(rgb);
const SQUARE_TOP = rgb('#1c2027');
const SQUARE_BOTTOM = rgb('#111317');
const LINE = rgb('#0d1015');

function mix(a, b, t) {
  return a.map((value, i) => value + (b[i] - value) * t);
}

function prismAt(t) {
  const scaled = Math.min(Math.max(t, 0), 1) * (PRISM.length - 1);
  const index = Math.min(Math.floor(scaled), PRISM.length - 2);
  return mix(PRISM[index], PRISM[index + 1], scaled - index);
}

function insideRoundedSquare(x, y) {
  const r = CORNER_RADIUS;
  const cx = Math.min(Math.max(x, r), UNITS - r);
  const cy = Math.min(Math.max(y, r), UNITS - r);
  return (x - cx) ** 2 + (y - cy) ** 2 <= r * r;
}

function insideDiamond(x, y) {
  return Math.abs(x - UNITS / 2) + Math.abs(y - UNITS / 2) <= DIAMOND_HALF;
}

// A short burst of speech: a few cycles under a bell-shaped envelope, flat at the tips.
function wave(x) {
  const u = x - UNITS / 2;
  const envelope = 19 * Math.exp(-((u / 21) ** 2));
  return UNITS / 2 - envelope * Math.sin((2 * Math.PI * u) / 19 + 0.5);
}

const LINE_REACH = DIAMOND_HALF - 3; // the line ends this far either side of the centre
const CURVE_STEP = 0.05;

// The waveform line at one size: its half width and the curve as closely
// spaced points. The distance to the nearest point is exact enough at the
// sharp peaks, where a slope-based estimate would pinch the line. `low` and
// `high` bound the curve within a half width of each point, which turns most
// samples away before the search.
function waveLine(scale) {
  const halfWidth = Math.max(LINE_HALF_WIDTH, MIN_LINE_WIDTH_PX / 2 / scale);
  const start = UNITS / 2 - LINE_REACH - halfWidth;
  const count = Math.ceil((2 * (LINE_REACH + halfWidth)) / CURVE_STEP) + 1;
  const curve = Float64Array.from({ length: count }, (_, i) => wave(start + i * CURVE_STEP));
  const span = Math.ceil(halfWidth / CURVE_STEP);
  const low = new Float64Array(count);
  const high = new Float64Array(count);
  for (let i = 0; i < count; i++) {
    const window = curve.subarray(Math.max(0, i - span), Math.min(count, i + span + 1));
    low[i] = Math.min(...window);
    high[i] = Math.max(...window);
  }
  return {
    contains(x, y) {
      if (Math.abs(x - UNITS / 2) > LINE_REACH) return false;
      const nearest = Math.round((x - start) / CURVE_STEP);
      if (y < low[nearest] - halfWidth || y > high[nearest] + halfWidth) return false;
      const first = Math.max(0, Math.ceil((x - halfWidth - start) / CURVE_STEP));
      const last = Math.min(count - 1, Math.floor((x + halfWidth - start) / CURVE_STEP));
      for (let i = first; i <= last; i++) {
        if ((start + i * CURVE_STEP - x) ** 2 + (curve[i] - y) ** 2 <= halfWidth ** 2) return true;
      }
      return false;
    },
  };
}

// Colour of a point given in units, or null outside the icon.
function colourAt(line, x, y) {
  if (!insideRoundedSquare(x, y)) return null;
  if (line.contains(x, y)) return LINE;
  if (insideDiamond(x, y)) return prismAt((x - (UNITS / 2 - DIAMOND_HALF)) / (2 * DIAMOND_HALF));
  return mix(SQUARE_TOP, SQUARE_BOTTOM, y / UNITS);
}

// A size x size picture, 8-bit RGBA (straight alpha: the coverage of the
// pixel). Each pixel averages a grid of samples; small sizes take a finer
// grid, so their few edge pixels still get smooth alpha steps.
function drawIcon(size = UNITS) {
  const scale = size / UNITS;
  const subsamples = Math.max(4, Math.ceil(256 / size));
  const line = waveLine(scale);
  const pixels = Buffer.alloc(size * size * 4);
  for (let py = 0; py < size; py++) {
    for (let px = 0; px < size; px++) {
      const sum = [0, 0, 0];
      let covered = 0;
      for (let sy = 0; sy < subsamples; sy++) {
        for (let sx = 0; sx < subsamples; sx++) {
          const x = (px + (sx + 0.5) / subsamples) / scale;
          const y = (py + (sy + 0.5) / subsamples) / scale;
          const colour = colourAt(line, x, y);
          if (!colour) continue;
          covered += 1;
          for (let c = 0; c < 3; c++) sum[c] += colour[c];
        }
      }
      const offset = (py * size + px) * 4;
      for (let c = 0; c < 3; c++) pixels[offset + c] = covered ? Math.round(sum[c] / covered) : 0;
      pixels[offset + 3] = Math.round((covered / (subsamples * subsamples)) * 255);
    }
  }
  return { width: size, height: size, pixels };
}

const CRC_TABLE = Array.from({ length: 256 }, (_, n) => {
  let c = n;
  for (let k = 0; k < 8; k++) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
  return c >>> 0;
});

function crc32(bytes) {
  let c = 0xffffffff;
  for (const byte of bytes) c = CRC_TABLE[(c ^ byte) & 0xff] ^ (c >>> 8);
  return (c ^ 0xffffffff) >>> 0;
}

function chunk(type, data) {
  const length = Buffer.alloc(4);
  length.writeUInt32BE(data.length);
  const body = Buffer.concat([Buffer.from(type, 'latin1'), data]);
  const crc = Buffer.alloc(4);
  crc.writeUInt32BE(crc32(body));
  return Buffer.concat([length, body, crc]);
}

// 8-bit RGBA, no interlace; every row with filter 0 (none).
function encodePng({ width, height, pixels }) {
  const header = Buffer.alloc(13);
  header.writeUInt32BE(width, 0);
  header.writeUInt32BE(height, 4);
  header.set([8, 6, 0, 0, 0], 8);
  const rows = Buffer.alloc(height * (width * 4 + 1));
  for (let y = 0; y < height; y++) {
    pixels.copy(rows, y * (width * 4 + 1) + 1, y * width * 4, (y + 1) * width * 4);
  }
  return Buffer.concat([
    Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]),
    chunk('IHDR', header),
    chunk('IDAT', zlib.deflateSync(rows, { level: 9 })),
    chunk('IEND', Buffer.alloc(0)),
  ]);
}

// The macOS icon: each entry type holds one pixel size (the "@2x" types
// serve Retina screens at half that size in points).
const ICNS_ENTRIES = [
  ['icp4', 16], ['ic11', 32], ['icp5', 32], ['ic12', 64], ['ic07', 128],
  ['ic13', 256], ['ic08', 256], ['ic14', 512], ['ic09', 512], ['ic10', 1024],
];
// The Windows icon: the sizes of title bars, task bars, lists and tiles.
const ICO_SIZES = [16, 24, 32, 48, 64, 256];

// The packaging icons, by their path relative to app/: every PNG the
// configuration lists, and the two containers.
function packagingIcons() {
  const pngs = new Map();
  const png = (size) => {
    if (!pngs.has(size)) pngs.set(size, encodePng(drawIcon(size)));
    return pngs.get(size);
  };
  return new Map([
    ['icons/32x32.png', png(32)],
    ['icons/128x128.png', png(128)],
    ['icons/128x128@2x.png', png(256)],
    ['icons/icon.png', png(512)],
    ['icons/icon.icns', encodeIcns(ICNS_ENTRIES.map(([type, size]) => ({ type, png: png(size) })))],
    ['icons/icon.ico', encodeIco(ICO_SIZES.map((size) => ({ size, png: png(size) })))],
  ]);
}

module.exports = { drawIcon, encodePng, packagingIcons, ICNS_ENTRIES, ICO_SIZES };

if (require.main === module) {
  const ui = path.join(__dirname, '..');
  const app = path.join(ui, '..', 'app');
  fs.mkdirSync(path.join(ui, 'img'), { recursive: true });
  fs.writeFileSync(path.join(ui, 'img', 'orvena.png'), encodePng(drawIcon()));
  for (const [name, bytes] of packagingIcons()) {
    fs.mkdirSync(path.dirname(path.join(app, name)), { recursive: true });
    fs.writeFileSync(path.join(app, name), bytes);
  }
}
