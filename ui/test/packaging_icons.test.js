// The application's packaging icons in app/icons/, drawn by
// ui/tools/draw_icon.js: the files the configuration lists, each what the
// script draws, each image the size its name or its container entry gives,
// and every size the same drawing as the page's 128 px icon.
'use strict';

const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { test } = require('node:test');
const { packagingIcons } = require('../tools/draw_icon');
const { readPng } = require('./lib/png');

const APP = path.join(__dirname, '..', '..', 'app');
const PAGE_ICON = path.join(__dirname, '..', 'img', 'orvena.png');
const REGENERATE = 'run `node ui/tools/draw_icon.js` after changing the drawing';

// Pixel size of each .icns entry type that holds a PNG.
const ICNS_TYPE_SIZES = {
  icp4: 16, icp5: 32, icp6: 64, ic07: 128, ic08: 256, ic09: 512, ic10: 1024,
  ic11: 32, ic12: 64, ic13: 256, ic14: 512,
};
const PNG_NAME_SIZES = {
  'icons/32x32.png': 32,
  'icons/128x128.png': 128,
  'icons/128x128@2x.png': 256,
  'icons/icon.png': 512,
};

// Each image of an icon file with the size the file says it has: a PNG's
// name, an .icns entry's type, an .ico directory entry's width and height.
function images(name, bytes) {
  if (name.endsWith('.png')) return [{ label: name, entry: name, size: PNG_NAME_SIZES[name], png: bytes }];
  if (name.endsWith('.icns')) {
    assert.equal(bytes.toString('latin1', 0, 4), 'icns', `${name}: magic`);
    assert.equal(bytes.readUInt32BE(4), bytes.length, `${name}: length`);
    const found = [];
    for (let offset = 8; offset < bytes.length; ) {
      const type = bytes.toString('latin1', offset, offset + 4);
      const length = bytes.readUInt32BE(offset + 4);
      assert.ok(length > 8 && offset + length <= bytes.length, `${name}: entry ${type} within the file`);
      assert.ok(type in ICNS_TYPE_SIZES, `${name}: ${type} holds a PNG`);
      found.push({ label: `${name} ${type}`, entry: type, size: ICNS_TYPE_SIZES[type], png: bytes.subarray(offset + 8, offset + length) });
      offset += length;
    }
    return found;
  }
  assert.ok(name.endsWith('.ico'), name);
  assert.deepEqual([bytes.readUInt16LE(0), bytes.readUInt16LE(2)], [0, 1], `${name}: an icon`);
  return Array.from({ length: bytes.readUInt16LE(4) }, (_, i) => {
    const entry = bytes.subarray(6 + 16 * i, 6 + 16 * (i + 1));
    const [width, height] = [entry[0] || 256, entry[1] || 256];
    assert.equal(width, height, `${name}: image ${i} is square`);
    assert.deepEqual([entry.readUInt16LE(4), entry.readUInt16LE(6)], [1, 32], `${name}: image ${i} planes and depth`);
    const [length, offset] = [entry.readUInt32LE(8), entry.readUInt32LE(12)];
    assert.ok(offset + length <= bytes.length, `${name}: image ${i} within the file`);
    return { label: `${name} ${width}`, entry: width, size: width, png: bytes.subarray(offset, offset + length) };
  });
}

const drawn = packagingIcons();
const committed = new Map([...drawn.keys()].map((name) => [name, fs.readFileSync(path.join(APP, name))]));

test('the configuration lists the drawn icons, in its order', () => {
  const config = JSON.parse(fs.readFileSync(path.join(APP, 'orvena.conf.json'), 'utf8'));
  assert.deepEqual(config.bundle.icon, [...drawn.keys()]);
});

test('each committed icon is the drawn one, every image the size its file gives', () => {
  for (const [name, bytes] of committed) {
    const mine = images(name, bytes);
    const theirs = images(name, drawn.get(name));
    assert.deepEqual(mine.map((image) => image.label), theirs.map((image) => image.label), `${name}: ${REGENERATE}`);
    mine.forEach((image, i) => {
      const { header, pixels } = readPng(image.png);
      assert.deepEqual(header, { width: image.size, height: image.size, depth: 8, colour: 6, interlace: 0 }, image.label);
      assert.ok(pixels.equals(readPng(theirs[i].png).pixels), `${image.label}: ${REGENERATE}`);
    });
  }
});

test('the containers hold the sizes their systems ask for', () => {
  const entries = (name) => images(name, committed.get(name)).map((image) => image.entry);
  // Finder, Dock and Retina screens: 16 to 512 points at one and two pixels per point.
  assert.deepEqual(
    entries('icons/icon.icns').sort(),
    ['ic07', 'ic08', 'ic09', 'ic10', 'ic11', 'ic12', 'ic13', 'ic14', 'icp4', 'icp5'],
  );
  // Title bars, task bars, lists and tiles up to 256 pixels.
  assert.deepEqual(entries('icons/icon.ico'), [16, 24, 32, 48, 64, 256]);
});

// Averaging each f x f block of a large icon (weighted by alpha, as the eye
// sees it over any background) must give the 128 px icon back, up to the
// difference in sampling: a drawing shifted, scaled or changed at one size
// is far off.
test('every large size is the same drawing as the page icon', () => {
  const page = readPng(fs.readFileSync(PAGE_ICON)).pixels;
  const large = [
    ...images('icons/icon.png', committed.get('icons/icon.png')),
    ...images('icons/128x128@2x.png', committed.get('icons/128x128@2x.png')),
    ...images('icons/icon.icns', committed.get('icons/icon.icns')).filter((image) => image.size === 1024),
  ];
  assert.equal(large.length, 3);
  for (const image of large) {
    const { pixels } = readPng(image.png);
    const f = image.size / 128;
    let colourError = 0;
    let worstAlpha = 0;
    for (let y = 0; y < 128; y++) {
      for (let x = 0; x < 128; x++) {
        const sum = [0, 0, 0, 0];
        for (let sy = 0; sy < f; sy++) {
          for (let sx = 0; sx < f; sx++) {
            const o = ((y * f + sy) * image.size + x * f + sx) * 4;
            for (let c = 0; c < 3; c++) sum[c] += pixels[o + c] * pixels[o + 3];
            sum[3] += pixels[o + 3];
          }
        }
        const o = (y * 128 + x) * 4;
        for (let c = 0; c < 3; c++) colourError += Math.abs((sum[3] ? sum[c] / sum[3] : 0) - page[o + c]);
        worstAlpha = Math.max(worstAlpha, Math.abs(sum[3] / (f * f) - page[o + 3]));
      }
    }
    const meanColourError = colourError / (128 * 128 * 3);
    assert.ok(meanColourError < 1, `${image.label}: mean colour error ${meanColourError}`);
    assert.ok(worstAlpha < 24, `${image.label}: alpha off by ${worstAlpha}`);
  }
});
