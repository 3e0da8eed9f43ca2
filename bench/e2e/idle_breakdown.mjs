// Where the idle CPU time goes: Sorvel under WebDriver, at rest, with one
// page feature after the other switched off in the running pages (the main
// page's CSS animations, its drifting bloom, the HUD's resting breath), first
// with the main window shown, then with it closed to the tray. Prints % of
// one core per process for each step; what is left at the end is the
// program's own work (audio capture, the main loop).
// Run by `SORVEL_BENCH_IDLE_BREAKDOWN=1 bench/run-all.sh`, which provides X,
// D-Bus and the program paths.
import fs from 'node:fs';
import { spawnSync } from 'node:child_process';
import { System, missing, processTree, sleep } from '../../tests/e2e/harness.mjs';

const STEP_SECONDS = Number(process.env.SORVEL_BENCH_STEP_SECONDS || 15);
const CLK_TCK = Number(spawnSync('getconf', ['CLK_TCK'], { encoding: 'utf8' }).stdout.trim()) || 100;

const ticks = (pid) => {
  try {
    const s = fs.readFileSync(`/proc/${pid}/stat`, 'utf8');
    const f = s.slice(s.lastIndexOf(')') + 2).split(' ');
    return Number(f[11]) + Number(f[12]);
  } catch {
    return 0;
  }
};
const comm = (pid) => {
  try { return fs.readFileSync(`/proc/${pid}/comm`, 'utf8').trim(); } catch { return '?'; }
};

const NO_ANIMATIONS = `
  const style = document.createElement('style');
  style.textContent = '*, *::before, *::after { animation: none !important; transition: none !important; }';
  document.head.appendChild(style);`;
// The bloom and the breath are moved by timers; these drop their next step.
const dropTimers = (test) => `
  const real = window.setTimeout.bind(window);
  window.setTimeout = (fn, ms, ...rest) => ((${test})(fn, ms) ? 0 : real(fn, ms, ...rest));`;
const NO_BLOOM = dropTimers('(fn, ms) => ms === 200');
const NO_BREATH = dropTimers("(fn) => fn.name === 'breatheStep'");

async function step(app, label) {
  const pids = processTree(app.pid);
  const before = new Map(pids.map((p) => [p, ticks(p)]));
  await sleep(STEP_SECONDS * 1000);
  let total = 0;
  const parts = pids.map((p) => {
    const pct = (100 * (ticks(p) - before.get(p))) / CLK_TCK / STEP_SECONDS;
    total += pct;
    return `${comm(p)} (${p}) ${pct.toFixed(1)} %`;
  });
  console.log(`| ${label} | ${parts.join(' | ')} | ${total.toFixed(1)} % |`);
}

async function run(closeMain) {
  const sys = await System.start({ store: { polish: true } });
  try {
    const { app } = sys;
    if (!(await sys.audioReady())) throw new Error('the audio monitor did not start');
    await sleep(3000);
    if (closeMain) {
      spawnSync(process.env.SORVEL_XWINDOWS, ['--close', 'main'], { env: sys.env });
      await sleep(3000);
      await step(app, 'main window closed');
    } else {
      await step(app, 'main window shown (sign-in screen)');
      await app.in('main/main.html');
      await app.driver.exec(NO_ANIMATIONS);
      await step(app, "+ main page's CSS animations off");
      await app.driver.exec(NO_BLOOM);
      await sleep(500);
      await step(app, "+ main page's bloom still");
    }
    await app.in('hud/index.html');
    await app.driver.exec(NO_BREATH);
    await sleep(5000);
    await step(app, "+ the HUD's breath still");
  } finally {
    await sys.stop();
  }
}

const absent = missing();
if (!process.env.SORVEL_XWINDOWS) absent.push('SORVEL_XWINDOWS');
if (absent.length) {
  console.error(`missing: ${absent.join(', ')}`);
  process.exit(1);
}
await run(false);
await run(true);
