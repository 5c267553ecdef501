// The live view's page in a real browser: Debian's chromium, headless, driven by puppeteer-core
// over the DevTools protocol, on the tool serving the sample video (played by ffmpeg as a live
// stream) on 127.0.0.1. The picture moves and carries the green rectangle, the status text
// follows the CSV rows, an event shows up with a picture and a clip that load.
//
// node live_page_test.mjs TOOL SAMPLE_VIDEO OUT_DIR
import { spawn } from 'node:child_process';
import { mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import zlib from 'node:zlib';
import puppeteer from 'puppeteer-core';

const [tool, sample, outDir] = process.argv.slice(2);
const chromium = '/usr/bin/chromium';
const children = [];
let browser = null;
let profile = null;

function fail(message) {
  throw new Error(message);
}

// Polls `probe` every 50 ms until it gives a truthy value, at most `seconds`.
async function waitFor(what, seconds, probe) {
  const end = Date.now() + seconds * 1000;
  for (;;) {
    const value = await probe();
    if (value) return value;
    if (Date.now() > end) fail(`no ${what} within ${seconds} s`);
    await new Promise((r) => setTimeout(r, 50));
  }
}

function freePort() {
  return new Promise((resolve, reject) => {
    const server = net.createServer();
    server.listen(0, '127.0.0.1', () => {
      const { port } = server.address();
      server.close(() => resolve(port));
    });
    server.on('error', reject);
  });
}

function listening(port) {
  return new Promise((resolve) => {
    // A probe would take ffmpeg's one connection: /proc/net/tcp tells without connecting.
    import('node:fs').then(({ readFileSync }) => {
      const wanted = `0100007F:${port.toString(16).toUpperCase().padStart(4, '0')}`;
      resolve(readFileSync('/proc/net/tcp', 'utf8').split('\n')
          .some((l) => l.includes(wanted) && l.split(/\s+/)[4] === '0A'));
    });
  });
}

function start(program, args) {
  const child = spawn(program, args, { stdio: ['ignore', 'pipe', 'pipe'] });
  child.out = '';
  child.err = '';
  child.stdout.on('data', (d) => { child.out += d; });
  child.stderr.on('data', (d) => { child.err += d; });
  child.ended = new Promise((resolve) => child.on('exit', (code, signal) => resolve({ code, signal })));
  children.push(child);
  return child;
}

// The pixels of a PNG as Chromium writes its screenshots: 8-bit RGB or RGBA, not interlaced.
function decodePng(buffer) {
  let at = 8, width = 0, height = 0, channels = 0;
  const data = [];
  while (at < buffer.length) {
    const length = buffer.readUInt32BE(at);
    const type = buffer.toString('ascii', at + 4, at + 8);
    const body = buffer.subarray(at + 8, at + 8 + length);
    if (type === 'IHDR') {
      width = body.readUInt32BE(0);
      height = body.readUInt32BE(4);
      if (body[8] !== 8 || body[12] !== 0) fail('a PNG of another kind than 8-bit, not interlaced');
      channels = { 2: 3, 6: 4 }[body[9]] || fail(`PNG colour type ${body[9]}`);
    } else if (type === 'IDAT') {
      data.push(body);
    }
    at += 12 + length;
  }
  const raw = zlib.inflateSync(Buffer.concat(data));
  const stride = width * channels;
  const pixels = Buffer.alloc(height * stride);
  for (let y = 0; y < height; ++y) {
    const filter = raw[y * (stride + 1)];
    const line = raw.subarray(y * (stride + 1) + 1, (y + 1) * (stride + 1));
    for (let x = 0; x < stride; ++x) {
      const a = x >= channels ? pixels[y * stride + x - channels] : 0;
      const b = y > 0 ? pixels[(y - 1) * stride + x] : 0;
      const c = x >= channels && y > 0 ? pixels[(y - 1) * stride + x - channels] : 0;
      let p;
      switch (filter) {
        case 0: p = 0; break;
        case 1: p = a; break;
        case 2: p = b; break;
        case 3: p = (a + b) >> 1; break;
        case 4: {
          const pa = Math.abs(b - c), pb = Math.abs(a - c), pc = Math.abs(a + b - 2 * c);
          p = pa <= pb && pa <= pc ? a : pb <= pc ? b : c;
          break;
        }
        default: fail(`PNG filter ${filter}`);
      }
      pixels[y * stride + x] = (line[x] + p) & 255;
    }
  }
  return { width, height, channels, pixels };
}

// Pixels of the rectangle's green (0, 255, 0), allowing for JPEG.
function greenPixels(png) {
  let n = 0;
  for (let i = 0; i < png.pixels.length; i += png.channels) {
    const [r, g, b] = [png.pixels[i], png.pixels[i + 1], png.pixels[i + 2]];
    if (g > 180 && r < 90 && b < 90) ++n;
  }
  return n;
}

const statusNames = ['no target', 'motion', 'template'];

async function main() {
  if (!tool || !sample || !outDir) fail('usage: node live_page_test.mjs TOOL SAMPLE_VIDEO OUT_DIR');
  const work = mkdtempSync(path.join(os.tmpdir(), 'live-page-test-'));
  profile = path.join(work, 'profile');

  // The sample at twice its speed as a live source: the first event ends within seconds.
  const sourcePort = await freePort();
  const url = `http://127.0.0.1:${sourcePort}/live.mkv`;
  const source = start('/usr/bin/ffmpeg', ['-nostdin', '-loglevel', 'error', '-readrate', '2',
    '-i', sample, '-c', 'copy', '-f', 'matroska', '-listen', '1', url]);
  await waitFor('ffmpeg listening', 20, async () => source.exitCode === null && listening(sourcePort));

  const replay = start(tool, [url, '--csv', '-', '--serve', '127.0.0.1:0', '--events',
    path.join(work, 'events')]);
  const pageUrl = await waitFor('URL line from the tool', 60, () => {
    if (replay.exitCode !== null) fail(`the tool ended: ${replay.err}`);
    const m = /serving (http:\/\/127\.0\.0\.1:\d+\/)/.exec(replay.err);
    return m && m[1];
  });

  const args = ['--disable-gpu', '--disable-quic', '--no-first-run',
    '--disable-background-networking', '--disable-component-update', '--disable-sync',
    '--window-size=1280,1000'];
  if (process.getuid && process.getuid() === 0) args.push('--no-sandbox');
  browser = await puppeteer.launch({
    executablePath: chromium, headless: true, userDataDir: profile, args,
    defaultViewport: { width: 1280, height: 1000 },
  });
  const page = await browser.newPage();
  const problems = [];
  page.on('requestfailed', (r) => {
    // The stream and the events are cut when the tool ends.
    if (!/stream\.mjpg|\/events$/.test(r.url())) problems.push(`${r.url()}: ${r.failure()?.errorText}`);
  });
  page.on('request', (r) => {
    if (!r.url().startsWith(pageUrl)) problems.push(`a request outside the server: ${r.url()}`);
  });
  await page.goto(pageUrl, { waitUntil: 'domcontentloaded' });

  // The live picture is showing.
  const live = await page.$('#live');
  await waitFor('picture in #live', 60, () => page.evaluate(() => document.getElementById('live').naturalWidth > 0));
  const frameNow = () => page.evaluate(() => Number(document.getElementById('frame').textContent || -1));
  const first = decodePng(await live.screenshot());
  const firstFrame = await frameNow();
  await waitFor('frame 20 later on the page', 60, async () => (await frameNow()) >= firstFrame + 20);
  const second = decodePng(await live.screenshot());
  if (first.pixels.equals(second.pixels)) fail('the live picture did not change');

  // The status follows the rows: what the page shows at a frame is that frame's row.
  const shown = [];
  let green = 0;
  await waitFor('a frame with the green rectangle while the page says motion', 90, async () => {
    const s = await page.evaluate(() => ({
      frame: Number(document.getElementById('frame').textContent),
      status: document.getElementById('status').textContent,
    }));
    shown.push(s);
    if (s.status !== 'motion') return false;
    green = greenPixels(decodePng(await live.screenshot()));
    return green > 200;
  });

  // An event appears in the list, and its picture and clip load.
  const links = await waitFor('an event in the list', 120, () => page.evaluate(() => {
    const li = document.querySelector('#events li');
    if (!li) return null;
    const img = li.querySelector('img');
    return img.complete && img.naturalWidth > 0 ?
      { name: li.dataset.event, clip: li.querySelector('a').href, picture: img.src } : null;
  }));
  const clip = await page.evaluate(async (href) => {
    const r = await fetch(href);
    const bytes = new Uint8Array(await r.arrayBuffer());
    return { status: r.status, type: r.headers.get('content-type'), size: bytes.length,
      riff: String.fromCharCode(...bytes.slice(0, 4)) };
  }, links.clip);
  if (clip.status !== 200 || clip.type !== 'video/x-msvideo' || clip.riff !== 'RIFF' || clip.size < 10000) {
    fail(`the clip ${links.clip} did not load: ${JSON.stringify(clip)}`);
  }
  // A picture of the page for people to look at: one whose picture shows the rectangle and no
  // "Target Lost" while its text says motion (the sample's status flickers, and the picture
  // trails the text by a frame or so).
  const box = await live.boundingBox();
  const shot = await waitFor('a page whose picture and text agree on motion', 60, async () => {
    const motion = () => page.evaluate(() => document.getElementById('status').textContent === 'motion');
    if (!(await motion())) return null;
    const png = await page.screenshot({ fullPage: true });
    if (!(await motion())) return null;
    const all = decodePng(png);
    let green = 0, red = 0;
    for (let y = Math.ceil(box.y); y < Math.floor(box.y + box.height); ++y) {
      for (let x = Math.ceil(box.x); x < Math.floor(box.x + box.width); ++x) {
        const i = (y * all.width + x) * all.channels;
        const [r, g, b] = [all.pixels[i], all.pixels[i + 1], all.pixels[i + 2]];
        if (g > 180 && r < 90 && b < 90) ++green;
        if (r > 200 && g < 60 && b < 60) ++red;
      }
    }
    return green > 200 && red < 50 ? png : null;
  });
  writeFileSync(path.join(outDir, 'live-page.png'), shot);

  // The rows, once the tool has ended; the page's requests after that fail, as they should.
  const problemsWhileServed = problems.slice();
  replay.kill('SIGTERM');
  const end = await replay.ended;
  if (end.code !== 143 && end.code !== 0) fail(`the tool ended with ${JSON.stringify(end)}: ${replay.err}`);
  const rows = new Map(replay.out.trim().split('\n').slice(1).map((l) => {
    const f = l.split(',');
    return [Number(f[0]), Number(f[1])];
  }));
  const checked = shown.filter((s) => rows.has(s.frame));
  if (checked.length < 3) fail(`only ${checked.length} status samples to check`);
  for (const s of checked) {
    const want = statusNames[rows.get(s.frame)];
    if (s.status !== want) fail(`frame ${s.frame}: the page says '${s.status}', the row '${want}'`);
  }
  if (problemsWhileServed.length) {
    fail(`requests that failed or left the server:\n${problemsWhileServed.join('\n')}`);
  }
  console.log(`the picture changed; ${green} green pixels; ${checked.length} statuses as the rows;` +
      ` event ${links.name} with its picture and a clip of ${clip.size} bytes`);
  rmSync(work, { recursive: true, force: true });
}

async function cleanUp() {
  if (browser) await browser.close().catch(() => {});
  for (const child of children) {
    if (child.exitCode === null && child.signalCode === null) child.kill('SIGKILL');
  }
}

main().then(async () => {
  await cleanUp();
  console.log('1 passed, 0 failed');
}, async (error) => {
  await cleanUp();
  console.error(`FAILED: ${error.message}`);
  console.log('0 passed, 1 failed');
  process.exit(1);
});
