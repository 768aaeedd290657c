#!/usr/bin/env node
// Draws the application icon, ui/img/orvena.png: a 128 x 128 RGBA picture of
// a dark rounded square holding a diamond filled with the prism gradient,
// crossed by a dark waveform line. Drawn here from geometry alone, so the
// icon owes nothing to outside artwork.
//
//   node ui/tools/draw_icon.js            # rewrites ui/img/orvena.png
//   const { drawIcon } = require('./draw_icon.js');   // raw RGBA pixels
'use strict';

const fs = require('node:fs');
const path = require('node:path');
const zlib = require('node:zlib');

const SIZE = 128;
const SUBSAMPLES = 4; // per axis: 16 samples per pixel smooth every edge
const CORNER_RADIUS = 28; // 14 px at the 64 px the About overlay shows it
const DIAMOND_HALF = 40; // centre to tip
const LINE_HALF_WIDTH = 2.4;
const PRISM = ['#67b8f5', '#7f8cf0', '#c08be8', '#e88bb0', '#e8a66b'];
const SQUARE_TOP = '#1c2027';
const SQUARE_BOTTOM = '#111317';
const LINE = '#0d1015';

function rgb(hex) {
  return [1, 3, 5].map((i) => parseInt(hex.slice(i, i + 2), 16));
}

function mix(a, b, t) {
  return a.map((value, i) => value + (b[i] - value) * t);
}

function prismAt(t) {
  const stops = PRISM.map(rgb);
  const scaled = Math.min(Math.max(t, 0), 1) * (stops.length - 1);
  const index = Math.min(Math.floor(scaled), stops.length - 2);
  return mix(stops[index], stops[index + 1], scaled - index);
}

function insideRoundedSquare(x, y) {
  const r = CORNER_RADIUS;
  const cx = Math.min(Math.max(x, r), SIZE - r);
  const cy = Math.min(Math.max(y, r), SIZE - r);
  return (x - cx) ** 2 + (y - cy) ** 2 <= r * r;
}

function insideDiamond(x, y) {
  return Math.abs(x - SIZE / 2) + Math.abs(y - SIZE / 2) <= DIAMOND_HALF;
}

// A short burst of speech: a few cycles under a bell-shaped envelope, flat at the tips.
function wave(x) {
  const u = x - SIZE / 2;
  const envelope = 19 * Math.exp(-((u / 21) ** 2));
  return SIZE / 2 - envelope * Math.sin((2 * Math.PI * u) / 19 + 0.5);
}

// Distance to the curve, found by walking the curve near x: exact enough at
// the sharp peaks, where a slope-based estimate would pinch the line.
function onWaveLine(x, y) {
  if (Math.abs(x - SIZE / 2) > DIAMOND_HALF - 3 || Math.abs(y - SIZE / 2) > 24) return false;
  const reach = LINE_HALF_WIDTH + 0.5;
  for (let t = x - reach; t <= x + reach; t += 0.05) {
    if ((t - x) ** 2 + (wave(t) - y) ** 2 <= LINE_HALF_WIDTH ** 2) return true;
  }
  return false;
}

function colourAt(x, y) {
  if (!insideRoundedSquare(x, y)) return null;
  if (onWaveLine(x, y)) return rgb(LINE);
  if (insideDiamond(x, y)) return prismAt((x - (SIZE / 2 - DIAMOND_HALF)) / (2 * DIAMOND_HALF));
  return mix(rgb(SQUARE_TOP), rgb(SQUARE_BOTTOM), y / SIZE);
}

function drawIcon() {
  const pixels = Buffer.alloc(SIZE * SIZE * 4);
  const samples = SUBSAMPLES * SUBSAMPLES;
  for (let py = 0; py < SIZE; py++) {
    for (let px = 0; px < SIZE; px++) {
      const sum = [0, 0, 0];
      let covered = 0;
      for (let sy = 0; sy < SUBSAMPLES; sy++) {
        for (let sx = 0; sx < SUBSAMPLES; sx++) {
          const colour = colourAt(px + (sx + 0.5) / SUBSAMPLES, py + (sy + 0.5) / SUBSAMPLES);
          if (!colour) continue;
          covered += 1;
          for (let c = 0; c < 3; c++) sum[c] += colour[c];
        }
      }
      const offset = (py * SIZE + px) * 4;
      for (let c = 0; c < 3; c++) pixels[offset + c] = covered ? Math.round(sum[c] / covered) : 0;
      pixels[offset + 3] = Math.round((covered / samples) * 255);
    }
  }
  return { width: SIZE, height: SIZE, pixels };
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

module.exports = { drawIcon, encodePng };

if (require.main === module) {
  const target = path.join(__dirname, '..', 'img', 'orvena.png');
  fs.mkdirSync(path.dirname(target), { recursive: true });
  fs.writeFileSync(target, encodePng(drawIcon()));
}
