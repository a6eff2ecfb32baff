// Plays MP4 files in Chromium's <video>, as a page on the user's disk would, and says for
// each whether it played to its end, how many frames it decoded, and what each seek showed.
//
//   node chromium_player.mjs REQUEST.json
//
// REQUEST: {"chromium": PATH, "files": [{"path": FILE, "codec": "h264"|"hevc",
//           "seeks": [SECONDS, ...]}, ...]}
// Prints one JSON object a line, per file in the order given:
//   {"path", "playable", "ended", "frames", "dropped", "duration", "error",
//    "seeks": [{"to", "shown", "mediaTime"}]}
// "playable" is false when the browser says it cannot decode the codec at all.
import { mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { pathToFileURL } from 'node:url';

import puppeteer from 'puppeteer-core';

const codecTypes = {
  h264: 'video/mp4; codecs="avc1.64001f"',
  hevc: 'video/mp4; codecs="hvc1.1.6.L93.B0"',
};
// Fast, but each frame still decoded: totalVideoFrames counts decoded frames, shown or not.
const playbackRate = 16;
// Side by side in the page, each in view: Chromium may pause muted video out of view.
const videosAtOnce = 4;

// Runs inside the page: plays the file to its end in a <video> of its own, then seeks to
// each time and waits for a frame to be presented there.
async function playAndSeek(src, type, seeks, rate) {
  const withTimeout = (promise, ms, what) =>
    Promise.race([promise, new Promise((resolve) => setTimeout(() => resolve({ timeout: what }), ms))]);
  const video = document.createElement('video');
  video.muted = true;
  video.preload = 'auto';
  video.style.width = '160px';
  document.body.appendChild(video);
  const once = (name) => new Promise((resolve) => video.addEventListener(name, () => resolve({}), { once: true }));
  const result = { playable: video.canPlayType(type) !== '', ended: false, frames: 0, dropped: 0,
                   duration: null, error: null, seeks: [] };
  const failed = new Promise((resolve) => {
    video.addEventListener('error', () => {
      const e = video.error;
      result.error = e ? `MediaError ${e.code}: ${e.message}` : 'error';
      resolve({ failed: true });
    });
  });

  const play = async () => {
    video.src = src;
    const loaded = await withTimeout(Promise.race([once('loadedmetadata'), failed]), 10000, 'loadedmetadata');
    if (loaded.failed || loaded.timeout) {
      result.error = result.error || `no ${loaded.timeout}`;
      return;
    }
    result.duration = video.duration;
    video.playbackRate = rate;
    const ended = once('ended');
    try {
      await video.play();
    } catch (e) {
      result.error = `play(): ${e}`;
      return;
    }
    const played = await withTimeout(Promise.race([ended, failed]), 30000, 'ended');
    result.ended = !played.failed && !played.timeout;
    const quality = video.getVideoPlaybackQuality();
    result.frames = quality.totalVideoFrames;
    result.dropped = quality.droppedVideoFrames;
    if (played.timeout) {
      result.error = result.error || `no ended event within 30 s (at ${video.currentTime} s)`;
    }
    for (const to of result.ended ? seeks : []) {
      const presented = new Promise((resolve) =>
        video.requestVideoFrameCallback((now, meta) => resolve({ mediaTime: meta.mediaTime })));
      const seeked = once('seeked');
      video.currentTime = to;
      const s = await withTimeout(seeked, 5000, 'seeked');
      const frame = s.timeout ? s : await withTimeout(presented, 5000, 'frame');
      result.seeks.push({ to, shown: !frame.timeout && video.readyState >= 2, mediaTime: frame.mediaTime ?? null });
    }
  };
  try {
    await play();
  } finally {
    video.removeAttribute('src');
    video.load();
    video.remove();
  }
  return result;
}

async function judge(page, file) {
  try {
    const result = await page.evaluate(playAndSeek, pathToFileURL(file.path).href,
                                       codecTypes[file.codec] || codecTypes.h264, file.seeks || [], playbackRate);
    return { path: file.path, ...result };
  } catch (e) {
    return { path: file.path, playable: true, ended: false, frames: 0, dropped: 0, duration: null,
             error: `page: ${e.message}`, seeks: [] };
  }
}

const request = JSON.parse(readFileSync(process.argv[2], 'utf8'));
const folder = mkdtempSync(join(tmpdir(), 'vdz-chromium-'));
const profile = join(folder, 'profile');
writeFileSync(join(folder, 'player.html'), '<!doctype html><title>player</title><body></body>\n');
const args = [
  '--headless', '--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
  '--disable-component-update', '--disable-sync', `--user-data-dir=${profile}`,
  '--autoplay-policy=no-user-gesture-required', 'about:blank',
];
if (process.getuid?.() === 0) {
  args.push('--no-sandbox'); // Chromium refuses to start as root otherwise
}
let browser;
try {
  browser = await puppeteer.launch({ executablePath: request.chromium, ignoreDefaultArgs: true, args,
                                     timeout: 30000 });
  // One page, in front: Chromium pauses video-only media in a page in the background.
  const page = await browser.newPage();
  await page.goto(pathToFileURL(join(folder, 'player.html')).href);
  const results = new Array(request.files.length);
  let next = 0;
  const worker = async () => {
    while (next < request.files.length) {
      const i = next++;
      results[i] = await judge(page, request.files[i]);
    }
  };
  await Promise.all(Array.from({ length: Math.min(videosAtOnce, request.files.length) }, worker));
  for (const r of results) {
    process.stdout.write(JSON.stringify(r) + '\n');
  }
} catch (e) {
  process.stderr.write(`chromium_player: ${e.stack || e}\n`);
  process.exitCode = 2;
} finally {
  if (browser) {
    await browser.close();
  }
  rmSync(folder, { recursive: true, force: true });
}
