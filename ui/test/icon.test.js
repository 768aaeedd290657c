// The application icon is drawn by ui/tools/draw_icon.js: the committed PNG
// must be exactly what the script draws, in the form the page and the
// program expect (128 x 128, 8-bit RGBA).
'use strict';

const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { test } = require('node:test');
const { drawIcon } = require('../tools/draw_icon');
const { readPng } = require('./lib/png');

const ICON = path.join(__dirname, '..', 'img', 'orvena.png');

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
