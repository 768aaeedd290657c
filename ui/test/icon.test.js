// The application icon is drawn by ui/tools/draw_icon.js: the committed PNG
// must be exactly what the script draws, in the form the page and the
// program expect (128 x 128, 8-bit RGBA).
'use strict';

const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const zlib = require('node:zlib');
const { test } = require('node:test');
const { drawIcon } = require('../tools/draw_icon');

const ICON = path.join(__dirname, '..', 'img', 'orvena.png');

// A small PNG reader: enough for 8-bit RGBA without interlacing, any row filter.
function readPng(bytes) {
  assert.deepEqual([...bytes.subarray(0, 8)], [0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a], 'PNG signature');
  let offset = 8;
  let header = null;
  const data = [];
  while (offset < bytes.length) {
    const length = bytes.readUInt32BE(offset);
    const type = bytes.toString('latin1', offset + 4, offset + 8);
    const body = bytes.subarray(offset + 8, offset + 8 + length);
    if (type === 'IHDR') {
      header = {
        width: body.readUInt32BE(0),
        height: body.readUInt32BE(4),
        depth: body[8],
        colour: body[9],
        interlace: body[12],
      };
    } else if (type === 'IDAT') {
      data.push(body);
    }
    offset += 12 + length;
  }
  const raw = zlib.inflateSync(Buffer.concat(data));
  const stride = header.width * 4;
  const pixels = Buffer.alloc(header.height * stride);
  for (let y = 0; y < header.height; y++) {
    const filter = raw[y * (stride + 1)];
    for (let x = 0; x < stride; x++) {
      const value = raw[y * (stride + 1) + 1 + x];
      const a = x >= 4 ? pixels[y * stride + x - 4] : 0;
      const b = y > 0 ? pixels[(y - 1) * stride + x] : 0;
      const c = x >= 4 && y > 0 ? pixels[(y - 1) * stride + x - 4] : 0;
      const paeth = () => {
        const p = a + b - c;
        const [pa, pb, pc] = [Math.abs(p - a), Math.abs(p - b), Math.abs(p - c)];
        return pa <= pb && pa <= pc ? a : pb <= pc ? b : c;
      };
      const predictor = [0, a, b, (a + b) >> 1, null][filter] ?? paeth();
      pixels[y * stride + x] = (value + predictor) & 0xff;
    }
  }
  return { header, pixels };
}

test('the committed icon is the drawn one: 128 x 128 RGBA', () => {
  const { header, pixels } = readPng(fs.readFileSync(ICON));
  assert.deepEqual(header, { width: 128, height: 128, depth: 8, colour: 6, interlace: 0 });
  const drawn = drawIcon();
  assert.ok(pixels.equals(drawn.pixels), 'run `node ui/tools/draw_icon.js` after changing the drawing');
});

test('the icon: transparent outside the rounded corners, a dark square, a prism diamond crossed by a dark line', () => {
  const { pixels } = drawIcon();
  const at = (x, y) => [...pixels.subarray((y * 128 + x) * 4, (y * 128 + x) * 4 + 4)];
  assert.equal(at(1, 1)[3], 0, 'rounded corner');
  const square = at(64, 4);
  assert.ok(square[3] === 255 && Math.max(...square.slice(0, 3)) < 40, `dark square ${square}`);
  const diamondLeft = at(34, 70);
  const diamondRight = at(94, 70);
  assert.ok(diamondLeft[2] > 200 && diamondLeft[0] < 150, `blue side ${diamondLeft}`);
  assert.ok(diamondRight[0] > 200 && diamondRight[2] < 200, `warm side ${diamondRight}`);
  const line = at(64, 54);
  assert.ok(Math.max(...line.slice(0, 3)) < 40, `waveform line ${line}`);
});
