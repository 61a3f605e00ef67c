// Decoding of tile images: keyframes of packed rows and deltas of row commands, each a zstd
// frame. The server sends them without the kit's 'Z' and 'D' markers ("tile:" is a keyframe,
// "delta:" one or more deltas in a row); images that still carry a marker are read too.
// Pixels stay premultiplied RGBA, as the kit sends them; toImageData unpremultiplies for drawing.
'use strict';
(function (global) {
  const ROW_HEADER = 34;

  function unzstd(bytes) {
    if (!global.fzstd) throw new Error('no zstd decoder');
    return global.fzstd.decompress(bytes);
  }

  // Packed rows: count (2 bytes LE), 256-bit repeat mask, then the stored pixels.
  function unpackRows(data, width, height) {
    const pixels = new Uint8Array(width * height * 4);
    let at = 0;
    for (let y = 0; y < height; ++y) {
      if (at + ROW_HEADER > data.length) throw new Error('keyframe too short at row ' + y);
      const stored = data[at] | (data[at + 1] << 8);
      const mask = at + 2;
      let next = at + ROW_HEADER;
      if (stored > 256 || next + stored * 4 > data.length) throw new Error('bad row ' + y);
      let previous = 0; // offset of the previous pixel in pixels, -1 for the starting zero pixel
      let hasPrevious = false;
      for (let x = 0; x < width; ++x) {
        const out = (y * width + x) * 4;
        const repeat = (data[mask + (x >> 3)] >> (x & 7)) & 1;
        if (repeat) {
          if (hasPrevious) pixels.copyWithin(out, previous, previous + 4);
          // else it repeats the starting zero pixel: already zero
        } else {
          if (next + 4 > at + ROW_HEADER + stored * 4) throw new Error('row ' + y + ' runs out of pixels');
          pixels.set(data.subarray(next, next + 4), out);
          next += 4;
        }
        previous = out;
        hasPrevious = true;
      }
      at += ROW_HEADER + stored * 4;
    }
    return { pixels, next: at };
  }

  // One delta's row commands against the previous image: 'c' copies rows, 'd' sets a run of
  // pixels, 't' ends. Returns the new image and where the next delta begins.
  function applyOneDelta(previous, data, start, width, height) {
    const pixels = previous.slice();
    const rowBytes = width * 4;
    let at = start;
    for (;;) {
      if (at >= data.length) throw new Error('delta without its end');
      const command = data[at];
      if (command === 0x74) return { pixels, next: at + 1 }; // 't'
      if (command === 0x63) { // 'c' count source destination
        const [count, source, destination] = [data[at + 1], data[at + 2], data[at + 3]];
        if (at + 4 > data.length || source + count > height || destination + count > height)
          throw new Error('bad row copy');
        pixels.set(previous.subarray(source * rowBytes, (source + count) * rowBytes), destination * rowBytes);
        at += 4;
      } else if (command === 0x64) { // 'd' row column count pixels
        const [row, column, count] = [data[at + 1], data[at + 2], data[at + 3]];
        const end = at + 4 + count * 4;
        if (end > data.length || row >= height || column + count > width) throw new Error('bad pixel run');
        pixels.set(data.subarray(at + 4, end), (row * width + column) * 4);
        at = end;
      } else {
        throw new Error('unknown delta command ' + command);
      }
    }
  }

  // Deltas one after another from start, each against the image the one before made.
  function applyDelta(previous, data, width, height, start = 0) {
    let pixels = previous;
    for (let at = start; at < data.length;) ({ pixels, next: at } = applyOneDelta(pixels, data, at, width, height));
    return pixels;
  }

  // A keyframe, and the deltas that the server keeps behind it for a client that has nothing.
  function keyframe(data, width, height) {
    const { pixels, next } = unpackRows(data, width, height);
    return applyDelta(pixels, data, width, height, next);
  }

  // The decoded pixels of an image, or an exception when it cannot be decoded over what there is.
  // previous: the pixels the delta is made against, null when the page lacks them.
  function decodeImage(bytes, width, height, previous, isDelta) {
    if (bytes.length && bytes[0] === 0x5A) return keyframe(unzstd(bytes.subarray(1)), width, height);
    if (bytes.length && bytes[0] === 0x44) return decodeImage(bytes.subarray(1), width, height, previous, true);
    if (isDelta) {
      if (!previous) throw new Error('delta without the tile it changes');
      return bytes.length === 0 ? previous : applyDelta(previous, unzstd(bytes), width, height);
    }
    if (bytes.length === 0) throw new Error('no image');
    return keyframe(unzstd(bytes), width, height);
  }

  function toImageData(pixels, width, height) {
    const image = new ImageData(width, height);
    const out = image.data;
    for (let i = 0; i < pixels.length; i += 4) {
      const a = pixels[i + 3];
      if (a === 255) {
        out[i] = pixels[i]; out[i + 1] = pixels[i + 1]; out[i + 2] = pixels[i + 2]; out[i + 3] = 255;
      } else if (a !== 0) {
        for (let c = 0; c < 3; ++c) out[i + c] = Math.min(255, Math.floor((pixels[i + c] * 255 + (a >> 1)) / a));
        out[i + 3] = a;
      }
    }
    return image;
  }

  global.TileImages = { decodeImage, toImageData };
})(window);
