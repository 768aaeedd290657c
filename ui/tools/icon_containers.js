// The two icon containers the application is packaged with, both holding
// PNG images as they are:
// - .icns (macOS): "icns", the file's length, then entries of a four-letter
//   type, the entry's length (its 8-byte head included) and the PNG; all
//   numbers 32-bit big-endian.
// - .ico (Windows): a 6-byte head (0, type 1 = icon, count), a 16-byte
//   directory entry per image (width and height, 0 meaning 256; no palette;
//   1 plane; 32 bits per pixel; the image's length and offset), then the
//   PNGs; all numbers little-endian.
//
//   encodeIcns([{ type: 'ic07', png }]);
//   encodeIco([{ size: 32, png }]);
'use strict';

function encodeIcns(entries) {
  const parts = entries.map(({ type, png }) => {
    const head = Buffer.alloc(8);
    head.write(type, 0, 'latin1');
    head.writeUInt32BE(8 + png.length, 4);
    return Buffer.concat([head, png]);
  });
  const head = Buffer.alloc(8);
  head.write('icns', 0, 'latin1');
  head.writeUInt32BE(8 + parts.reduce((sum, part) => sum + part.length, 0), 4);
  return Buffer.concat([head, ...parts]);
}

function encodeIco(images) {
  const head = Buffer.alloc(6);
  head.writeUInt16LE(0, 0);
  head.writeUInt16LE(1, 2);
  head.writeUInt16LE(images.length, 4);
  let offset = head.length + 16 * images.length;
  const directory = images.map(({ size, png }) => {
    if (size < 1 || size > 256) throw new RangeError(`an icon image is 1 to 256 pixels wide, not ${size}`);
    const entry = Buffer.alloc(16);
    entry[0] = size % 256;
    entry[1] = size % 256;
    entry.writeUInt16LE(1, 4);
    entry.writeUInt16LE(32, 6);
    entry.writeUInt32LE(png.length, 8);
    entry.writeUInt32LE(offset, 12);
    offset += png.length;
    return entry;
  });
  return Buffer.concat([head, ...directory, ...images.map(({ png }) => png)]);
}

module.exports = { encodeIcns, encodeIco };
