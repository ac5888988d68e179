// The launcher's background picture, painted on a canvas from a fixed seed: deep space over the
// night side of a planet, a nebula drifting across, a distant sun and a ringed moon.
// Runs in the browser; scripts/make-art.mjs captures the result as a JPEG.

/* global document */

function rng(seed) {
  let a = seed >>> 0;
  return () => {
    a = (a + 0x6d2b79f5) >>> 0;
    let t = a;
    t = Math.imul(t ^ (t >>> 15), t | 1);
    t ^= t + Math.imul(t ^ (t >>> 7), t | 61);
    return ((t ^ (t >>> 14)) >>> 0) / 4294967296;
  };
}

export function paintHero(canvas) {
  const W = canvas.width;
  const H = canvas.height;
  const ctx = canvas.getContext('2d');
  const rand = rng(7316);

  // Deep space.
  const sky = ctx.createLinearGradient(0, 0, W * 0.3, H);
  sky.addColorStop(0, '#030712');
  sky.addColorStop(0.55, '#041021');
  sky.addColorStop(1, '#02050c');
  ctx.fillStyle = sky;
  ctx.fillRect(0, 0, W, H);

  // Nebula: soft clouds along a diagonal band, cyan near the sun, violet further out.
  ctx.save();
  ctx.globalCompositeOperation = 'screen';
  ctx.filter = 'blur(60px)';
  const cloud = (x, y, r, color, alpha) => {
    const g = ctx.createRadialGradient(x, y, 0, x, y, r);
    g.addColorStop(0, color.replace('A', alpha));
    g.addColorStop(1, color.replace('A', 0));
    ctx.fillStyle = g;
    ctx.beginPath();
    ctx.arc(x, y, r, 0, Math.PI * 2);
    ctx.fill();
  };
  for (let i = 0; i < 70; i++) {
    const t = rand();
    const x = W * (0.05 + t * 0.95) + (rand() - 0.5) * W * 0.12;
    const y = H * (0.62 - t * 0.5) + (rand() - 0.5) * H * 0.22;
    const r = W * (0.05 + rand() * 0.12);
    const violet = t < 0.35 || rand() < 0.25;
    const color = violet ? 'rgba(104,70,190,A)' : rand() < 0.5 ? 'rgba(32,128,176,A)' : 'rgba(40,170,200,A)';
    cloud(x, y, r, color, 0.05 + rand() * 0.09);
  }
  ctx.filter = 'blur(18px)';
  for (let i = 0; i < 90; i++) {
    const t = rand();
    const x = W * (0.1 + t * 0.85) + (rand() - 0.5) * W * 0.08;
    const y = H * (0.58 - t * 0.46) + (rand() - 0.5) * H * 0.14;
    cloud(x, y, W * (0.01 + rand() * 0.035), 'rgba(120,215,255,A)', 0.03 + rand() * 0.06);
  }
  ctx.restore();

  // Dark dust lanes across the nebula.
  ctx.save();
  ctx.globalCompositeOperation = 'multiply';
  ctx.filter = 'blur(30px)';
  for (let i = 0; i < 26; i++) {
    const t = rand();
    const x = W * (0.15 + t * 0.8);
    const y = H * (0.52 - t * 0.42) + (rand() - 0.5) * H * 0.1;
    ctx.fillStyle = `rgba(2,6,14,${0.12 + rand() * 0.22})`;
    ctx.beginPath();
    ctx.ellipse(x, y, W * (0.03 + rand() * 0.06), H * (0.01 + rand() * 0.025), -0.5, 0, Math.PI * 2);
    ctx.fill();
  }
  ctx.restore();

  // Stars: many faint ones, fewer bright ones with a halo, a handful with spikes.
  for (let i = 0; i < 2600; i++) {
    const x = rand() * W;
    const y = rand() * H * 0.86;
    const m = rand();
    const r = m < 0.97 ? 0.4 + rand() * 0.7 : 1 + rand() * 1.3;
    const warm = rand() < 0.15;
    const a = 0.25 + rand() * 0.7;
    ctx.fillStyle = warm ? `rgba(255,222,190,${a})` : `rgba(200,230,255,${a})`;
    ctx.beginPath();
    ctx.arc(x, y, r, 0, Math.PI * 2);
    ctx.fill();
    if (r > 1.2) {
      const g = ctx.createRadialGradient(x, y, 0, x, y, r * 6);
      g.addColorStop(0, 'rgba(170,220,255,0.28)');
      g.addColorStop(1, 'rgba(170,220,255,0)');
      ctx.fillStyle = g;
      ctx.fillRect(x - r * 6, y - r * 6, r * 12, r * 12);
    }
  }
  const spike = (x, y, len, alpha) => {
    ctx.save();
    ctx.globalCompositeOperation = 'screen';
    for (const [dx, dy] of [
      [1, 0],
      [0, 1],
    ]) {
      const g = ctx.createLinearGradient(x - dx * len, y - dy * len, x + dx * len, y + dy * len);
      g.addColorStop(0, 'rgba(180,230,255,0)');
      g.addColorStop(0.5, `rgba(220,245,255,${alpha})`);
      g.addColorStop(1, 'rgba(180,230,255,0)');
      ctx.strokeStyle = g;
      ctx.lineWidth = 1.2;
      ctx.beginPath();
      ctx.moveTo(x - dx * len, y - dy * len);
      ctx.lineTo(x + dx * len, y + dy * len);
      ctx.stroke();
    }
    const halo = ctx.createRadialGradient(x, y, 0, x, y, len * 0.35);
    halo.addColorStop(0, `rgba(235,250,255,${alpha})`);
    halo.addColorStop(1, 'rgba(120,200,255,0)');
    ctx.fillStyle = halo;
    ctx.fillRect(x - len, y - len, len * 2, len * 2);
    ctx.restore();
  };
  for (let i = 0; i < 9; i++) spike(rand() * W, rand() * H * 0.7, 14 + rand() * 26, 0.5 + rand() * 0.4);

  // The distant sun, high in the middle, with its glare.
  const sx = W * 0.6;
  const sy = H * 0.17;
  ctx.save();
  ctx.globalCompositeOperation = 'screen';
  let g = ctx.createRadialGradient(sx, sy, 0, sx, sy, W * 0.42);
  g.addColorStop(0, 'rgba(150,225,255,0.42)');
  g.addColorStop(0.08, 'rgba(90,190,240,0.2)');
  g.addColorStop(0.35, 'rgba(40,110,180,0.07)');
  g.addColorStop(1, 'rgba(20,60,120,0)');
  ctx.fillStyle = g;
  ctx.fillRect(0, 0, W, H);
  g = ctx.createRadialGradient(sx, sy, 0, sx, sy, 26);
  g.addColorStop(0, 'rgba(255,255,255,1)');
  g.addColorStop(0.4, 'rgba(225,248,255,0.9)');
  g.addColorStop(1, 'rgba(140,220,255,0)');
  ctx.fillStyle = g;
  ctx.beginPath();
  ctx.arc(sx, sy, 26, 0, Math.PI * 2);
  ctx.fill();
  const flare = ctx.createLinearGradient(sx - W * 0.2, sy, sx + W * 0.2, sy);
  flare.addColorStop(0, 'rgba(120,210,255,0)');
  flare.addColorStop(0.5, 'rgba(200,240,255,0.4)');
  flare.addColorStop(1, 'rgba(120,210,255,0)');
  ctx.fillStyle = flare;
  ctx.filter = 'blur(1.5px)';
  ctx.fillRect(sx - W * 0.2, sy - 1.5, W * 0.4, 3);
  ctx.filter = 'none';
  ctx.restore();

  // The ringed moon, lit from the sun above-right.
  const mx = W * 0.47;
  const my = H * 0.43;
  const mr = W * 0.045;
  const ring = (front) => {
    ctx.save();
    ctx.translate(mx, my);
    ctx.rotate(-0.32);
    ctx.beginPath();
    if (front) ctx.rect(-mr * 3, 0, mr * 6, mr * 2);
    else ctx.rect(-mr * 3, -mr * 2, mr * 6, mr * 2);
    ctx.clip();
    for (let k = 0; k < 3; k++) {
      ctx.strokeStyle = `rgba(160,215,240,${[0.34, 0.2, 0.12][k]})`;
      ctx.lineWidth = [2.4, 5, 1.4][k];
      ctx.beginPath();
      ctx.ellipse(0, 0, mr * (1.75 + k * 0.22), mr * (0.36 + k * 0.05), 0, 0, Math.PI * 2);
      ctx.stroke();
    }
    ctx.restore();
  };
  ring(false);
  g = ctx.createRadialGradient(mx + mr * 0.45, my - mr * 0.5, mr * 0.1, mx, my, mr);
  g.addColorStop(0, '#7fa7bd');
  g.addColorStop(0.45, '#35566d');
  g.addColorStop(0.85, '#0d1b29');
  g.addColorStop(1, '#08111b');
  ctx.fillStyle = g;
  ctx.beginPath();
  ctx.arc(mx, my, mr, 0, Math.PI * 2);
  ctx.fill();
  ctx.save();
  ctx.beginPath();
  ctx.arc(mx, my, mr, 0, Math.PI * 2);
  ctx.clip();
  ctx.filter = 'blur(2px)';
  for (let i = 0; i < 70; i++) {
    const a = 0.05 + rand() * 0.08;
    ctx.fillStyle = rand() < 0.6 ? `rgba(6,14,22,${a})` : `rgba(170,210,230,${a})`;
    ctx.beginPath();
    ctx.ellipse(mx + (rand() - 0.5) * mr * 2, my + (rand() - 0.5) * mr * 2, mr * (0.03 + rand() * 0.1), mr * (0.02 + rand() * 0.07), rand() * 3, 0, Math.PI * 2);
    ctx.fill();
  }
  ctx.filter = 'none';
  // Night side: the shadow falls away from the sun.
  const shade = ctx.createLinearGradient(mx + mr * 0.6, my - mr * 0.8, mx - mr * 0.7, my + mr * 0.9);
  shade.addColorStop(0, 'rgba(3,8,14,0)');
  shade.addColorStop(0.55, 'rgba(3,8,14,0.35)');
  shade.addColorStop(1, 'rgba(3,8,14,0.92)');
  ctx.fillStyle = shade;
  ctx.fillRect(mx - mr, my - mr, mr * 2, mr * 2);
  ctx.restore();
  // A faint haze around the moon's lit limb.
  ctx.save();
  ctx.globalCompositeOperation = 'screen';
  g = ctx.createRadialGradient(mx, my, mr * 0.95, mx, my, mr * 1.25);
  g.addColorStop(0, 'rgba(140,210,240,0.18)');
  g.addColorStop(1, 'rgba(140,210,240,0)');
  ctx.fillStyle = g;
  ctx.beginPath();
  ctx.arc(mx, my, mr * 1.25, 0, Math.PI * 2);
  ctx.fill();
  ctx.restore();
  ring(true);

  // The planet's night side filling the bottom, its atmosphere glowing along the horizon.
  const px = W * 0.42;
  const py = H * 2.25;
  const pr = H * 1.5;
  ctx.save();
  ctx.globalCompositeOperation = 'screen';
  ctx.filter = 'blur(28px)';
  g = ctx.createRadialGradient(px, py, pr * 0.98, px, py, pr * 1.14);
  g.addColorStop(0, 'rgba(70,200,255,0.85)');
  g.addColorStop(0.18, 'rgba(50,160,235,0.45)');
  g.addColorStop(0.5, 'rgba(30,90,180,0.14)');
  g.addColorStop(1, 'rgba(20,60,140,0)');
  ctx.fillStyle = g;
  ctx.beginPath();
  ctx.arc(px, py, pr * 1.14, 0, Math.PI * 2);
  ctx.fill();
  ctx.restore();
  g = ctx.createRadialGradient(px + W * 0.1, py - pr, pr * 0.05, px, py, pr);
  g.addColorStop(0, '#0e2b44');
  g.addColorStop(0.35, '#06121f');
  g.addColorStop(1, '#020509');
  ctx.fillStyle = g;
  ctx.beginPath();
  ctx.arc(px, py, pr, 0, Math.PI * 2);
  ctx.fill();
  // Cloud bands and city lights on the night side.
  ctx.save();
  ctx.beginPath();
  ctx.arc(px, py, pr, 0, Math.PI * 2);
  ctx.clip();
  ctx.filter = 'blur(6px)';
  for (let i = 0; i < 60; i++) {
    const ang = -Math.PI / 2 + (rand() - 0.5) * 0.9;
    const dist = pr * (0.93 + rand() * 0.07);
    ctx.fillStyle = `rgba(70,140,190,${0.04 + rand() * 0.06})`;
    ctx.beginPath();
    ctx.ellipse(px + Math.cos(ang) * dist, py + Math.sin(ang) * dist, W * (0.03 + rand() * 0.08), 4 + rand() * 8, ang + Math.PI / 2, 0, Math.PI * 2);
    ctx.fill();
  }
  ctx.filter = 'blur(10px)';
  g = ctx.createRadialGradient(px + W * 0.14, py - pr * 1.02, 0, px + W * 0.14, py - pr * 1.02, W * 0.5);
  g.addColorStop(0, 'rgba(90,170,210,0.5)');
  g.addColorStop(0.3, 'rgba(40,100,150,0.2)');
  g.addColorStop(1, 'rgba(20,50,80,0)');
  ctx.fillStyle = g;
  ctx.fillRect(0, py - pr - 40, W, pr);
  ctx.filter = 'none';
  for (let i = 0; i < 420; i++) {
    const ang = -Math.PI / 2 + (rand() - 0.5) * 0.7;
    const dist = pr * (0.955 + rand() * 0.04);
    const x = px + Math.cos(ang) * dist;
    const y = py + Math.sin(ang) * dist;
    ctx.fillStyle = `rgba(255,${190 + Math.floor(rand() * 50)},120,${0.15 + rand() * 0.45})`;
    ctx.fillRect(x, y, 1 + rand() * 1.4, 1 + rand() * 1.2);
  }
  ctx.restore();
  // The thin lit rim where the sun grazes the atmosphere.
  ctx.save();
  ctx.globalCompositeOperation = 'screen';
  ctx.lineWidth = 2.2;
  const rim = ctx.createLinearGradient(0, 0, W, 0);
  rim.addColorStop(0, 'rgba(120,220,255,0.15)');
  rim.addColorStop(0.5, 'rgba(190,245,255,0.95)');
  rim.addColorStop(1, 'rgba(120,220,255,0.2)');
  ctx.strokeStyle = rim;
  ctx.beginPath();
  ctx.arc(px, py, pr + 1, Math.PI * 1.2, Math.PI * 1.8);
  ctx.stroke();
  ctx.restore();

  // A ship leaving orbit, small, its drive trail fading behind it.
  const shx = W * 0.33;
  const shy = H * 0.6;
  ctx.save();
  ctx.globalCompositeOperation = 'screen';
  const trail = ctx.createLinearGradient(shx - 260, shy + 120, shx, shy);
  trail.addColorStop(0, 'rgba(90,200,255,0)');
  trail.addColorStop(1, 'rgba(160,235,255,0.55)');
  ctx.strokeStyle = trail;
  ctx.lineWidth = 1.6;
  ctx.beginPath();
  ctx.moveTo(shx - 260, shy + 120);
  ctx.quadraticCurveTo(shx - 110, shy + 40, shx, shy);
  ctx.stroke();
  g = ctx.createRadialGradient(shx, shy, 0, shx, shy, 14);
  g.addColorStop(0, 'rgba(230,250,255,0.95)');
  g.addColorStop(1, 'rgba(120,210,255,0)');
  ctx.fillStyle = g;
  ctx.fillRect(shx - 14, shy - 14, 28, 28);
  ctx.restore();

  // Fine grain so that the gradients do not band once compressed.
  const img = ctx.getImageData(0, 0, W, H);
  const d = img.data;
  for (let i = 0; i < d.length; i += 4) {
    const n = (rand() - 0.5) * 6;
    d[i] += n;
    d[i + 1] += n;
    d[i + 2] += n;
  }
  ctx.putImageData(img, 0, 0);
}

export function paintAll() {
  const canvas = document.getElementById('hero');
  paintHero(canvas);
}
