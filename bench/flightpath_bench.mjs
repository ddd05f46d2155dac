// Cost of reconstructing and smoothing a 2,000-sample flight (the most the
// flight log API hands out), cold and warm, in node:
//   node bench/flightpath_bench.mjs
import { reconstructFlightPath, runsAndGaps, centripetalCatmullRom, pathMarkers } from '../web/src/lib/flightlog/path.js';

const M = 1 / 111320;
const LAT = 47;
const samples = [];
for (let i = 0; i < 2000; i++) {
  const a = i / 60;
  samples.push({
    tMs: i * 1000,
    video: { online: true, bitrateMbps: 4 },
    link: { uplinkLq: 90 },
    gps: { lat: LAT + Math.sin(a) * 300 * M, lon: 8 + (Math.cos(a) * 300 * M) / Math.cos((LAT * Math.PI) / 180), altM: 500, groundMs: 8, headingDeg: 90, sats: 12 },
    baro: { altM: 40 + 30 * Math.sin(a / 3) },
    attitude: { yawDeg: (i * 6) % 360 }
  });
}
// Reference in the same run: one pass that only touches every sample.
let t0 = performance.now();
let sum = 0;
for (const s of samples) sum += s.gps.lat + s.gps.lon;
const ref = performance.now() - t0;
const times = [];
for (let k = 0; k < 10; k++) {
  t0 = performance.now();
  const r = reconstructFlightPath(samples);
  runsAndGaps(r.points).runs.forEach(centripetalCatmullRom);
  pathMarkers(r.points);
  times.push(performance.now() - t0);
}
const warm = [...times.slice(1)].sort((a, b) => a - b);
console.log(`reference pass: ${ref.toFixed(2)} ms (${sum > 0})`);
console.log(`2000 samples: cold ${times[0].toFixed(1)} ms, warm median ${warm[Math.floor(warm.length / 2)].toFixed(1)} ms`);
