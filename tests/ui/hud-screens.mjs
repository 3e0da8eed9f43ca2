// Renders the HUD page in each of its six states to PNG files:
//   node hud-screens.mjs <out-dir> [--backdrop=<css colour>] [--scale=<n>]
// Files: hud-idle.png, hud-recording.png, hud-command.png, hud-processing.png,
// hud-done.png, hud-error.png (200 x 180 CSS pixels times the scale). Without
// --backdrop the window background stays transparent, as on the desktop.
// The page's clock is paused, so timed returns to idle never fire while a
// state is shown; CSS transitions run in real time and are waited out.
import fs from 'node:fs';
import path from 'node:path';
import { startServer, launchBrowser } from './harness.mjs';

const SETTLE_MS = 900;
const START = new Date('2025-03-01T09:00:00Z');

// A small bridge for the pictures: start/cancel answer null, finish_recording
// waits until the script answers it; events are fired with __screens.fire.
function installBridge() {
  const listeners = new Map();
  let finishResolve = null;
  window.__screens = {
    fire(event, payload) {
      for (const h of listeners.get(event) || []) h({ event, payload });
    },
    answerFinish(summary) {
      if (finishResolve) finishResolve(summary);
      finishResolve = null;
    },
  };
  window.__SORVEL__ = {
    invoke(name) {
      if (name === 'finish_recording') return new Promise((resolve) => { finishResolve = resolve; });
      return Promise.resolve(null);
    },
    listen(event, handler) {
      if (!listeners.has(event)) listeners.set(event, []);
      listeners.get(event).push(handler);
      return Promise.resolve(() => {});
    },
  };
}

const fire = (page, event, payload) =>
  page.evaluate(([e, p]) => window.__screens.fire(e, p), [event, payload]);

async function speak(page, level) {
  for (let i = 0; i < 24; i++) {
    await fire(page, 'audio-level', { level: level * (0.8 + 0.2 * Math.sin(i)), input_seen: true });
    await page.clock.runFor(33);
  }
}

const scenes = {
  idle: async () => {},
  recording: async (page) => {
    await fire(page, 'ptt-start', false);
    await speak(page, 0.45);
  },
  command: async (page) => {
    await fire(page, 'ptt-start', true);
    await speak(page, 0.45);
  },
  processing: async (page) => {
    await fire(page, 'ptt-start', false);
    await fire(page, 'ptt-stop', null);
    await page.clock.runFor(50);
  },
  done: async (page) => {
    await fire(page, 'ptt-start', false);
    await fire(page, 'ptt-stop', null);
    await page.evaluate(() => window.__screens.answerFinish({ duration_ms: 1400, audio_ms: 1850, text: 'Привет' }));
    await page.clock.runFor(50);
  },
  error: async (page) => {
    await fire(page, 'ptt-start', false);
    await fire(page, 'ptt-stop', null);
    await page.evaluate(() =>
      window.__screens.answerFinish({ duration_ms: 1400, audio_ms: 1850, text: '', asr_error: 'empty_transcript' }));
    await page.clock.runFor(50);
  },
};

async function main() {
  const args = process.argv.slice(2);
  const outDir = args.find((a) => !a.startsWith('--'));
  if (!outDir) {
    console.error('usage: node hud-screens.mjs <out-dir> [--backdrop=<css colour>] [--scale=<n>]');
    process.exit(2);
  }
  const option = (name) => {
    const a = args.find((x) => x.startsWith(`--${name}=`));
    return a ? a.slice(name.length + 3) : undefined;
  };
  const backdrop = option('backdrop');
  const scale = Number(option('scale') || 2);
  fs.mkdirSync(outDir, { recursive: true });

  const server = await startServer();
  const browser = await launchBrowser();
  try {
    for (const [name, scene] of Object.entries(scenes)) {
      const context = await browser.newContext({ viewport: { width: 200, height: 180 }, deviceScaleFactor: scale });
      await context.addInitScript(installBridge);
      const page = await context.newPage();
      const errors = [];
      page.on('pageerror', (e) => errors.push(String(e)));
      await page.clock.install({ time: START });
      await page.goto(`${server.url}/hud/index.html`);
      await page.clock.pauseAt(new Date(START.getTime() + 60_000));
      if (backdrop) await page.addStyleTag({ content: `html { background: ${backdrop} !important; }` });
      await scene(page);
      await page.waitForTimeout(SETTLE_MS);
      const state = await page.evaluate(() => document.getElementById('hud').className);
      const expected = `hud ${name}`;
      if (state !== expected) throw new Error(`expected "${expected}", the page shows "${state}"`);
      if (errors.length) throw new Error(`page errors: ${errors.join('; ')}`);
      const file = path.join(outDir, `hud-${name}.png`);
      await page.screenshot({ path: file, omitBackground: !backdrop });
      console.log(file);
      await context.close();
    }
  } finally {
    await browser.close();
    await server.close();
  }
}

main().catch((err) => {
  console.error(err);
  process.exit(1);
});
