// Screen-sized objects of the 3-D flight scene: markers, the playhead glow,
// the aircraft symbol, the hover, pick and between-fixes rings and the "N"
// and "LAUNCH" labels. Each is a three.js sprite with a small drawn texture
// that keeps its size in screen pixels whatever the camera's distance and is
// drawn over the scene (no depth test), in a fixed order.
import * as THREE from 'three';
import { MARKER_COLOURS, spriteScale } from './scene.js';

// Texture pixels per screen pixel: sharp on screens of up to twice the density.
const DENSITY = 2;

const css = ([r, g, b]) => `rgb(${Math.round(r * 255)},${Math.round(g * 255)},${Math.round(b * 255)})`;

function drawnTexture(w, h, draw) {
  const c = document.createElement('canvas');
  c.width = Math.ceil(w * DENSITY);
  c.height = Math.ceil(h * DENSITY);
  const ctx = c.getContext('2d');
  if (ctx) {
    ctx.scale(DENSITY, DENSITY);
    draw(ctx);
  }
  const t = new THREE.CanvasTexture(c);
  t.colorSpace = THREE.SRGBColorSpace;
  t.generateMipmaps = false;
  t.minFilter = THREE.LinearFilter;
  return t;
}

function ring(ctx, size, r, colour, width, dash) {
  ctx.strokeStyle = colour;
  ctx.lineWidth = width;
  if (dash) ctx.setLineDash(dash);
  ctx.beginPath();
  ctx.arc(size / 2, size / 2, r, 0, Math.PI * 2);
  ctx.stroke();
}

const LABEL_FONT = '600 12px sans-serif';

function textWidth(text) {
  const ctx = document.createElement('canvas').getContext('2d');
  if (!ctx) return text.length * 8;
  ctx.font = LABEL_FONT;
  return Math.ceil(ctx.measureText(text).width);
}

/**
 * The scene's sprites. Everything it makes is released by `dispose`;
 * `fit` sizes them for a drawing height in pixels and must follow every
 * resize.
 */
export class ScreenSprites {
  constructor(scene) {
    this.group = new THREE.Group();
    scene.add(this.group);
    this.items = [];
    this.owned = [];
    this.textures = new Map();
  }

  texture(key, w, h, draw) {
    let t = this.textures.get(key);
    if (!t) {
      t = drawnTexture(w, h, draw);
      this.textures.set(key, t);
      this.owned.push(t);
    }
    return t;
  }

  /** A sprite `w` × `h` pixels showing `map`; `center` is its anchor (0…1 from the lower left). */
  add(map, w, h, { order = 0, center = [0.5, 0.5], blending = THREE.NormalBlending } = {}) {
    const mat = new THREE.SpriteMaterial({ map, sizeAttenuation: false, depthTest: false, depthWrite: false, transparent: true, blending });
    this.owned.push(mat);
    const s = new THREE.Sprite(mat);
    s.center.set(center[0], center[1]);
    s.renderOrder = 100 + order;
    s.userData.px = [w, h];
    this.group.add(s);
    this.items.push(s);
    return s;
  }

  /** A path marker: 20 px, a hollow ring for ground markers, else a ring with a filled core. */
  marker(kind, ground, order) {
    const colour = css(MARKER_COLOURS[kind] ?? [1, 1, 1]);
    const map = this.texture(`m:${kind}:${ground}`, 20, 20, (ctx) => {
      ring(ctx, 20, 9, colour, 2);
      if (!ground) {
        ctx.fillStyle = colour;
        ctx.beginPath();
        ctx.arc(10, 10, 4, 0, Math.PI * 2);
        ctx.fill();
      }
    });
    const sprite = this.add(map, 20, 20, { order });
    sprite.name = 'marker ' + kind;
    return sprite;
  }

  /** A ring of radius `r` px: the hover ring, the picked one, the dashed between-fixes one. */
  ring(key, r, colour, order, dash) {
    const size = 2 * r + 4;
    const map = this.texture(`r:${key}`, size, size, (ctx) => ring(ctx, size, r, colour, 2, dash));
    return this.add(map, size, size, { order });
  }

  /** The playhead glow: a soft round light 44 px across, brightest at its middle. */
  glow(order) {
    const map = this.texture('glow', 44, 44, (ctx) => {
      const g = ctx.createRadialGradient(22, 22, 0, 22, 22, 22);
      g.addColorStop(0, 'rgba(255,255,255,0.95)');
      g.addColorStop(0.25, 'rgba(236,232,255,0.6)');
      g.addColorStop(0.6, 'rgba(185,164,255,0.18)');
      g.addColorStop(1, 'rgba(128,85,255,0)');
      ctx.fillStyle = g;
      ctx.fillRect(0, 0, 44, 44);
    });
    return this.add(map, 44, 44, { order, blending: THREE.AdditiveBlending });
  }

  /** The aircraft symbol: an arrowhead pointing along +x; turn it with its material's rotation. */
  aircraft(order) {
    const map = this.texture('aircraft', 28, 28, (ctx) => {
      ctx.translate(14, 14);
      ctx.fillStyle = '#ffffff';
      ctx.strokeStyle = 'rgba(20,14,50,0.8)';
      ctx.lineWidth = 1.5;
      ctx.beginPath();
      ctx.moveTo(11, 0);
      ctx.lineTo(-7, 7);
      ctx.lineTo(-3, 0);
      ctx.lineTo(-7, -7);
      ctx.closePath();
      ctx.stroke();
      ctx.fill();
    });
    return this.add(map, 28, 28, { order });
  }

  /**
   * A text label. With `beside` its left edge sits 10 px right of its
   * position and its baseline 6 px above; else it is centred there.
   */
  label(text, order, beside = false) {
    const pad = beside ? 10 : 2;
    const w = textWidth(text) + pad + 2;
    const h = 24;
    const map = this.texture(`t:${text}:${beside}`, w, h, (ctx) => {
      ctx.font = LABEL_FONT;
      ctx.fillStyle = '#cfc8ff';
      ctx.textBaseline = beside ? 'alphabetic' : 'middle';
      ctx.fillText(text, pad, beside ? 16 : h / 2);
    });
    // Beside: the anchor lies 6 px below the baseline (16 px down), at the left edge.
    return this.add(map, w, h, { order, center: beside ? [0, (h - 22) / h] : [0.5, 0.5] });
  }

  /** Sizes every sprite for a camera of vertical field `fovDeg` drawn `heightPx` pixels tall. */
  fit(fovDeg, heightPx) {
    for (const s of this.items) {
      const [w, h] = s.userData.px;
      s.scale.set(spriteScale(w, fovDeg, heightPx), spriteScale(h, fovDeg, heightPx), 1);
    }
  }

  dispose() {
    for (const o of this.owned) o.dispose();
    this.owned = [];
    this.items = [];
    this.textures.clear();
    this.group.removeFromParent();
  }
}
