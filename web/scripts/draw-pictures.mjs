// Draws the six employee avatars (public/employee-avatars/*.png): flat illustrated half-length
// portraits on a plain light background, 512×512, 8-bit RGB without alpha.
//
// Run once with `npm run draw-pictures`; the PNGs are committed, so the page build never runs this.
// Shapes are signed distance functions painted back to front; a pixel takes each shape with the
// coverage given by its distance, which anti-aliases every edge without supersampling.

import { writeFileSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { deflateSync } from 'node:zlib';

const SIZE = 512;
const OUT_DIR = join(dirname(fileURLToPath(import.meta.url)), '..', 'public', 'employee-avatars');

// ---------------------------------------------------------------- colours and distances

const hex = (text) => [0, 2, 4].map((i) => parseInt(text.slice(1 + i, 3 + i), 16));
const shade = (rgb, factor) => rgb.map((c) => Math.max(0, Math.min(255, Math.round(c * factor))));
const clamp01 = (v) => (v < 0 ? 0 : v > 1 ? 1 : v);

const circle = (cx, cy, r) => (x, y) => Math.hypot(x - cx, y - cy) - r;

// Close approximation of the ellipse distance, optionally rotated by `angle` radians.
const ellipse = (cx, cy, rx, ry, angle = 0) => {
  const cos = Math.cos(angle);
  const sin = Math.sin(angle);
  return (x, y) => {
    const dx = x - cx;
    const dy = y - cy;
    const px = dx * cos + dy * sin;
    const py = -dx * sin + dy * cos;
    const k0 = Math.hypot(px / rx, py / ry);
    const k1 = Math.hypot(px / (rx * rx), py / (ry * ry));
    return k1 === 0 ? -Math.min(rx, ry) : (k0 * (k0 - 1)) / k1;
  };
};

const roundRect = (cx, cy, w, h, r) => (x, y) => {
  const qx = Math.abs(x - cx) - w / 2 + r;
  const qy = Math.abs(y - cy) - h / 2 + r;
  return Math.hypot(Math.max(qx, 0), Math.max(qy, 0)) + Math.min(Math.max(qx, qy), 0) - r;
};

// A stroke of width `w` from (ax, ay) to (bx, by) with round ends.
const segment = (ax, ay, bx, by, w) => (x, y) => {
  const px = x - ax;
  const py = y - ay;
  const dx = bx - ax;
  const dy = by - ay;
  const t = clamp01((px * dx + py * dy) / (dx * dx + dy * dy));
  return Math.hypot(px - dx * t, py - dy * t) - w / 2;
};

// Points given as [[x, y], ...]; exact distance with the sign of the even-odd rule.
const polygon = (points) => (x, y) => {
  let d = Infinity;
  let inside = false;
  for (let i = 0, j = points.length - 1; i < points.length; j = i++) {
    const [ax, ay] = points[j];
    const [bx, by] = points[i];
    const ex = bx - ax;
    const ey = by - ay;
    const wx = x - ax;
    const wy = y - ay;
    const t = clamp01((wx * ex + wy * ey) / (ex * ex + ey * ey));
    d = Math.min(d, Math.hypot(wx - ex * t, wy - ey * t));
    if (ay > y !== by > y && x < (ex * (y - ay)) / ey + ax) inside = !inside;
  }
  return inside ? -d : d;
};

// A circle's outline, `w` wide.
const ring = (cx, cy, r, w) => (x, y) => Math.abs(Math.hypot(x - cx, y - cy) - r) - w / 2;
const union = (...shapes) => (x, y) => Math.min(...shapes.map((s) => s(x, y)));
const intersect = (...shapes) => (x, y) => Math.max(...shapes.map((s) => s(x, y)));
const subtract = (a, b) => (x, y) => Math.max(a(x, y), -b(x, y));
// Half-planes: the part of the picture under, or over, a horizontal line.
const under = (line) => (_x, y) => line - y;
const over = (line) => (_x, y) => y - line;

// ---------------------------------------------------------------- painting

function paint(background, layers) {
  const rgb = Buffer.alloc(SIZE * SIZE * 3);
  for (let y = 0; y < SIZE; y++) {
    for (let x = 0; x < SIZE; x++) {
      const px = x + 0.5;
      const py = y + 0.5;
      // A faint vertical fall-off keeps the plain background from looking flat.
      let [r, g, b] = shade(background, 1.02 - 0.05 * (py / SIZE));
      for (const { shape, color, opacity = 1 } of layers) {
        const coverage = clamp01(0.5 - shape(px, py)) * opacity;
        if (coverage === 0) continue;
        r += (color[0] - r) * coverage;
        g += (color[1] - g) * coverage;
        b += (color[2] - b) * coverage;
      }
      const at = (y * SIZE + x) * 3;
      rgb[at] = Math.round(r);
      rgb[at + 1] = Math.round(g);
      rgb[at + 2] = Math.round(b);
    }
  }
  return rgb;
}

// ---------------------------------------------------------------- PNG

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
  const body = Buffer.concat([Buffer.from(type, 'ascii'), data]);
  const length = Buffer.alloc(4);
  length.writeUInt32BE(data.length);
  const crc = Buffer.alloc(4);
  crc.writeUInt32BE(crc32(body));
  return Buffer.concat([length, body, crc]);
}

// Each row takes the filter whose output has the smallest sum of magnitudes (the usual heuristic).
function filterRows(rgb) {
  const stride = SIZE * 3;
  const out = Buffer.alloc((stride + 1) * SIZE);
  const zero = Buffer.alloc(stride);
  for (let y = 0; y < SIZE; y++) {
    const row = rgb.subarray(y * stride, (y + 1) * stride);
    const up = y > 0 ? rgb.subarray((y - 1) * stride, y * stride) : zero;
    let best = null;
    let bestCost = Infinity;
    for (let filter = 0; filter < 5; filter++) {
      const line = Buffer.alloc(stride);
      let cost = 0;
      for (let i = 0; i < stride; i++) {
        const a = i >= 3 ? row[i - 3] : 0;
        const b = up[i];
        const c = i >= 3 ? up[i - 3] : 0;
        let predicted = 0;
        if (filter === 1) predicted = a;
        else if (filter === 2) predicted = b;
        else if (filter === 3) predicted = (a + b) >> 1;
        else if (filter === 4) {
          const p = a + b - c;
          const pa = Math.abs(p - a);
          const pb = Math.abs(p - b);
          const pc = Math.abs(p - c);
          predicted = pa <= pb && pa <= pc ? a : pb <= pc ? b : c;
        }
        const value = (row[i] - predicted) & 0xff;
        line[i] = value;
        cost += value < 128 ? value : 256 - value;
      }
      if (cost < bestCost) {
        bestCost = cost;
        best = [filter, line];
      }
    }
    out[y * (stride + 1)] = best[0];
    best[1].copy(out, y * (stride + 1) + 1);
  }
  return out;
}

function encodePng(rgb) {
  const header = Buffer.alloc(13);
  header.writeUInt32BE(SIZE, 0);
  header.writeUInt32BE(SIZE, 4);
  header[8] = 8; // bits per sample
  header[9] = 2; // RGB
  return Buffer.concat([
    Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]),
    chunk('IHDR', header),
    chunk('IDAT', deflateSync(filterRows(rgb), { level: 9 })),
    chunk('IEND', Buffer.alloc(0)),
  ]);
}

// ---------------------------------------------------------------- the figure

const SKIN = {
  fair: hex('#f7d7c0'),
  light: hex('#f1c6a5'),
  warm: hex('#dea47e'),
  deep: hex('#b97c58'),
};

// Builds the layers of one portrait. The head sits at (256, 212); the shoulders leave the frame.
function portrait(p) {
  const skin = SKIN[p.skin];
  const skinShadow = shade(skin, 0.88);
  const hair = hex(p.hair);
  const outfit = hex(p.outfit);
  const inner = hex(p.inner);
  const layers = [];
  const add = (shape, color, opacity) => layers.push({ shape, color, opacity });

  // Long hair falls behind the shoulders.
  if (p.hairStyle === 'long') {
    add(union(ellipse(256, 226, 104, 118), roundRect(256, 318, 206, 150, 60)), hair);
  }
  if (p.hairStyle === 'ponytail') add(ellipse(338, 250, 34, 78, -0.35), hair);
  if (p.hairStyle === 'bun') add(circle(256, 112, 38), hair);

  // Shoulders and neck.
  const torso = roundRect(256, 500, 376, 340, 120);
  add(torso, outfit);
  add(roundRect(256, 318, 62, 90, 24), skinShadow);
  add(intersect(torso, polygon([[206, 332], [306, 332], [256, 410]])), inner);
  if (p.collar) {
    add(polygon([[214, 330], [256, 378], [236, 394], [204, 346]]), hex(p.collar));
    add(polygon([[298, 330], [256, 378], [276, 394], [308, 346]]), hex(p.collar));
  }
  if (p.tie) {
    add(polygon([[247, 372], [265, 372], [260, 386], [252, 386]]), hex(p.tie));
    add(intersect(torso, polygon([[252, 384], [260, 384], [272, 450], [256, 468], [240, 450]])), hex(p.tie));
  }
  if (p.turtleneck) {
    add(roundRect(256, 334, 92, 34, 16), shade(outfit, 0.9));
  }
  if (p.lapels) {
    const lapel = shade(outfit, 0.82);
    add(intersect(torso, polygon([[204, 336], [246, 418], [226, 530], [178, 360]])), lapel);
    add(intersect(torso, polygon([[308, 336], [266, 418], [286, 530], [334, 360]])), lapel);
  }
  if (p.apron) {
    const apron = hex(p.apron);
    add(intersect(torso, roundRect(256, 500, 150, 220, 26)), apron);
    add(segment(192, 400, 220, 334, 9), apron);
    add(segment(320, 400, 292, 334, 9), apron);
  }
  if (p.badge) {
    add(roundRect(318, 450, 52, 26, 6), hex('#ffffff'));
    add(roundRect(318, 450, 36, 6, 3), hex(p.badge));
  }
  if (p.document) {
    // A sheet held at the chest, tilted a little.
    const tilt = -0.12;
    const sheet = (dx, dy, w, h, r) => {
      const base = roundRect(0, 0, w, h, r);
      return (x, y) => {
        const tx = x - 190 - dx;
        const ty = y - 460 - dy;
        return base(tx * Math.cos(tilt) + ty * Math.sin(tilt), -tx * Math.sin(tilt) + ty * Math.cos(tilt));
      };
    };
    add(sheet(3, 5, 112, 140, 8), shade(outfit, 0.7), 0.35);
    add(sheet(0, 0, 112, 140, 8), hex('#fdfdfb'));
    for (const [dy, w] of [[-46, 72], [-28, 80], [-10, 80], [8, 64], [26, 80]]) {
      add(sheet(-40 + w / 2, dy, w, 7, 3.5), hex(p.accent), 0.85);
    }
    add(ellipse(142, 486, 20, 15, -0.9), skin);
  }

  // Ears, head and face.
  add(ellipse(178, 222, 15, 21), skinShadow);
  add(ellipse(334, 222, 15, 21), skinShadow);
  const head = ellipse(256, 212, 78, 92);
  add(head, skin);
  add(ellipse(212, 250, 15, 9), hex('#f29a8e'), 0.35);
  add(ellipse(300, 250, 15, 9), hex('#f29a8e'), 0.35);

  // Hair on the head: a cap with the face cut out of it, ending above the ears.
  const cap = (outer, face) => intersect(subtract(outer, intersect(face, head)), over(206));
  if (p.hairStyle === 'short') {
    add(cap(ellipse(256, 190, 88, 86), ellipse(270, 262, 86, 104)), hair);
    add(ellipse(214, 150, 46, 22, -0.35), hair);
  } else if (p.hairStyle === 'side-part') {
    add(cap(ellipse(256, 186, 88, 88), union(ellipse(280, 250, 84, 100), ellipse(222, 258, 64, 96))), hair);
    add(intersect(ellipse(256, 186, 88, 88), ellipse(286, 132, 46, 14, 0.3)), shade(hair, 1.6), 0.3);
  } else if (p.hairStyle === 'curly') {
    for (let i = 0; i < 11; i++) {
      const a = Math.PI * (0.95 + (i / 10) * 1.1);
      add(circle(256 + 86 * Math.cos(a), 196 + 80 * Math.sin(a), 28), hair);
    }
    add(subtract(ellipse(256, 180, 82, 70), ellipse(256, 258, 86, 100)), hair);
  } else {
    // long, ponytail and bun share the swept fringe.
    add(cap(ellipse(256, 192, 90, 92), union(ellipse(290, 250, 82, 98), ellipse(214, 262, 58, 88))), hair);
  }
  if (p.beret) {
    add(ellipse(232, 128, 84, 30, -0.18), hex(p.beret));
    add(circle(238, 98, 7), shade(hex(p.beret), 0.8));
  }

  // Brows, eyes, nose and smile.
  const ink = hex('#3a2a24');
  add(segment(213, 194, 237, 191, 5.5), shade(hair, 0.85));
  add(segment(275, 191, 299, 194, 5.5), shade(hair, 0.85));
  for (const ex of [225, 287]) {
    add(ellipse(ex, 218, 7.5, 10), ink);
    add(circle(ex + 2.5, 214, 2.6), hex('#ffffff'));
  }
  add(segment(256, 228, 252, 244, 5), skinShadow);
  add(intersect(ring(256, 250, 20, 5.5), under(258)), hex('#b35d52'));

  if (p.glasses) {
    const frame = hex(p.glasses);
    add(ring(225, 219, 21, 4.5), frame);
    add(ring(287, 219, 21, 4.5), frame);
    add(segment(246, 217, 266, 217, 4), frame);
    add(segment(204, 215, 182, 210, 4), frame);
    add(segment(308, 215, 330, 210, 4), frame);
  }
  if (p.pencil) {
    add(segment(326, 226, 366, 172, 9), hex('#f4c542'));
    add(segment(362, 177, 370, 166, 5), hex('#e8a0a0'));
    add(segment(326, 226, 318, 237, 4), hex('#5b4636'));
  }
  if (p.headset) {
    const band = hex('#4b5563');
    add(intersect(ring(256, 212, 100, 8), over(214)), band);
    add(roundRect(164, 222, 22, 44, 10), band);
    add(roundRect(348, 222, 22, 44, 10), band);
    add(segment(166, 242, 210, 282, 5), band);
    add(circle(212, 283, 7), band);
  }
  return layers;
}

const PEOPLE = {
  visual: {
    background: '#fdeee6', skin: 'light', hair: '#3b2a26', hairStyle: 'long',
    outfit: '#ef7d5d', inner: '#ffd9c2', turtleneck: true, beret: '#c0392b', accent: '#ef7d5d',
  },
  legal: {
    background: '#e8eef8', skin: 'fair', hair: '#2a2522', hairStyle: 'side-part',
    outfit: '#2d3e5e', inner: '#ffffff', collar: '#f3f4f6', tie: '#9b2d3a', lapels: true, glasses: '#1f2937',
  },
  finance: {
    background: '#e6f4ee', skin: 'warm', hair: '#1f1a17', hairStyle: 'bun',
    outfit: '#58606e', inner: '#dbe8f7', collar: '#eef4fb', lapels: true, glasses: '#8a5a2b',
  },
  'store-manager': {
    background: '#fff4df', skin: 'warm', hair: '#2b211c', hairStyle: 'short',
    outfit: '#f0a640', inner: '#fff1d6', collar: '#fbe3b8', apron: '#2f7f73', badge: '#2f7f73', headset: true,
  },
  copywriter: {
    background: '#f1ebfa', skin: 'fair', hair: '#8a5a34', hairStyle: 'curly',
    outfit: '#d9a93c', inner: '#fff6e0', lapels: true, pencil: true,
  },
  document: {
    background: '#e5f3f6', skin: 'deep', hair: '#231b17', hairStyle: 'ponytail',
    outfit: '#2f8c9a', inner: '#f5fbfc', collar: '#ffffff', document: true, accent: '#7fb5c0',
  },
};

for (const [name, person] of Object.entries(PEOPLE)) {
  const png = encodePng(paint(hex(person.background), portrait(person)));
  writeFileSync(join(OUT_DIR, `${name}.png`), png);
  console.log(`${name}.png: ${png.length} bytes`);
}
