// Whole-process figures of Sorvel from one run (run through bench/run-all.sh,
// which provides Xvfb, a D-Bus session and the program paths):
//   start-up   launch to the main window mapped, several launches;
//   idle       CPU time and memory of all Sorvel processes over 60 s at rest
//              (onboarding complete, microphone open, HUD shown): signed out
//              with the main window shown as after launch (sign-in screen),
//              then closed to the tray; then signed in, the dashboard shown, then the same
//              behind another application's focused window;
//   latency    Alt released to the last character in the text field, split
//              by Sorvel's own log lines (read from its standard error as they
//              arrive) and sorvel-server's request log.
// Sorvel is started directly, as a user starts it, not through WebDriver.
// Prints a report in Markdown and writes the raw figures as JSON to
// $SORVEL_BENCH_OUT (when set).
import fs from 'node:fs';
import { spawn, spawnSync } from 'node:child_process';
import readline from 'node:readline';
import {
  DirectApp, System, altUp, missing, now, processTree, programs, recordings, sleep, waitFor, wordErrorRate,
  writeStore,
} from '../../tests/e2e/harness.mjs';
import { XKeys, xkeyProgram } from './xkeys.mjs';

const IDLE_SECONDS = Number(process.env.SORVEL_BENCH_IDLE_SECONDS || 60);
const STARTS = Number(process.env.SORVEL_BENCH_STARTS || 5);
const DICTATIONS = Number(process.env.SORVEL_BENCH_DICTATIONS || 3);
const waitWindow = process.env.SORVEL_WAIT_WINDOW;
const xwindows = process.env.SORVEL_XWINDOWS;
const windowList = (env) => spawnSync(xwindows, ['--list'], { env, encoding: 'utf8' }).stdout.trim();
const CLK_TCK = Number(spawnSync('getconf', ['CLK_TCK'], { encoding: 'utf8' }).stdout.trim()) || 100;

const median = (xs) => {
  const s = [...xs].sort((a, b) => a - b);
  return s.length ? (s.length % 2 ? s[(s.length - 1) / 2] : (s[s.length / 2 - 1] + s[s.length / 2]) / 2) : NaN;
};
const ms = (x) => (Number.isFinite(x) ? `${x.toFixed(1)} ms` : '—');
const out = [];
const say = (line = '') => { out.push(line); console.log(line); };

// ---- helpers ---------------------------------------------------------------

/** Starts sorvel_wait_window ROLE; resolves { mapped: Promise<unix ms> } once it listens. */
function watchMap(role, env) {
  return new Promise((resolve, reject) => {
    const p = spawn(waitWindow, [role, '20000'], { env, stdio: ['ignore', 'pipe', 'inherit'] });
    const rl = readline.createInterface({ input: p.stdout });
    let onMapped;
    const mapped = new Promise((r) => { onMapped = r; });
    rl.on('line', (line) => {
      if (line === 'listening') resolve({ mapped, proc: p });
      else onMapped(Number(line));
    });
    p.on('exit', (code) => { if (code !== 0) { onMapped(NaN); reject(new Error(`${role} was not mapped`)); } });
  });
}

function procStat(pid) {
  try {
    const stat = fs.readFileSync(`/proc/${pid}/stat`, 'utf8');
    const f = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
    return { ticks: Number(f[11]) + Number(f[12]), comm: fs.readFileSync(`/proc/${pid}/comm`, 'utf8').trim() };
  } catch {
    return null;
  }
}

function memory(pid) {
  const kb = (text, key) => Number((new RegExp(`^${key}:\\s+(\\d+)`, 'm').exec(text) || [])[1] || 0);
  try {
    const status = fs.readFileSync(`/proc/${pid}/status`, 'utf8');
    let pss = 0;
    try { pss = kb(fs.readFileSync(`/proc/${pid}/smaps_rollup`, 'utf8'), 'Pss'); } catch {}
    return { rss: kb(status, 'VmRSS'), pss };
  } catch {
    return null;
  }
}


// ---- start-up --------------------------------------------------------------

async function startUp(sys) {
  const runs = [];
  for (let i = 0; i < STARTS; i++) {
    const main = await watchMap('main', sys.env);
    const hud = await watchMap('hud', sys.env);
    const app = DirectApp.start({ binary: programs().sorvel, env: sys.env });
    try {
      const mainAt = await main.mapped;
      const hudAt = await hud.mapped;
      const ready = await app.waitLog(/audio monitor ready/, 0, 20000);
      runs.push({
        main: mainAt - app.launchedEpoch,
        hud: hudAt - app.launchedEpoch,
        audio: ready ? ready.at - app.launchedAt : NaN,
      });
    } finally {
      main.proc.kill();
      hud.proc.kill();
      await app.stop();
    }
    await sleep(500);
  }
  return runs;
}

// ---- idle --------------------------------------------------------------------

async function idle(app) {
  const tree0 = processTree(app.pid);
  const before = new Map(tree0.map((pid) => [pid, procStat(pid)]));
  const t0 = now();
  const peaks = new Map();
  const end = t0 + IDLE_SECONDS * 1000;
  while (now() < end) {
    for (const pid of processTree(app.pid)) {
      const m = memory(pid);
      if (!m) continue;
      const p = peaks.get(pid) || { rss: 0, pss: 0 };
      peaks.set(pid, { rss: Math.max(p.rss, m.rss), pss: Math.max(p.pss, m.pss) });
    }
    await sleep(Math.min(5000, Math.max(0, end - now())));
  }
  const seconds = (now() - t0) / 1000;
  const rows = [];
  for (const pid of processTree(app.pid)) {
    const s1 = procStat(pid);
    if (!s1) continue;
    const s0 = before.get(pid);
    const cpuSeconds = (s1.ticks - (s0 ? s0.ticks : 0)) / CLK_TCK;
    const m = memory(pid) || { rss: 0, pss: 0 };
    const p = peaks.get(pid) || m;
    rows.push({ pid, comm: s1.comm, cpuSeconds, rssKb: m.rss, pssKb: m.pss, peakRssKb: p.rss, peakPssKb: p.pss, new: !s0 });
  }
  return { seconds, rows };
}

// ---- latency ---------------------------------------------------------------

/** The field's text once it holds `chars` characters, and when that was first seen. */
async function textShown(field, chars, ms = 15000) {
  const end = now() + ms;
  for (;;) {
    const text = await field.text();
    if ([...text].length >= chars) return { text, at: now() };
    if (now() > end) return { text, at: NaN };
  }
}

async function dictation(sys, clip, keys) {
  const { app, field, server } = sys;
  await field.clear();
  await field.focus(sys.env);
  const asked = server.requests().length;
  const before = now();
  const { down, up } = await sys.dictate(clip.wav, { afterMs: 300, keys });
  const find = (re) => app.waitLog(re, up, 30000);
  // Sorvel may log the release before sorvel_xkey has stamped it (XInput 2
  // delivers it at once): look from the press on.
  const pressSeen = await app.waitLog(/ptt-start via option polling/, before, 30000);
  const keySeen = await app.waitLog(/ptt-stop via option polling/, down, 30000);
  const finished = await find(/^finish_recording duration_ms=/);
  const wav = await find(/^saved last wav/);
  const asr = await find(/^remote asr \(.*\) result: /);
  const typedLine = find(/^inserted \d+ chars/);
  const polishedLine = app.waitLog(/^polish (ok|skipped)/, up, 3000);
  const inserted = await typedLine;
  const chars = Number(/inserted (\d+) chars/.exec(inserted.text)[1]);
  const shown = await textShown(field, chars);
  const polished = await polishedLine;
  const request = await waitFor(() => server.requests().slice(asked).find((r) => r.path === '/transcribe'), 3000);
  const audioMs = Number((/audio_ms=(\d+)/.exec(finished.text) || [])[1]);
  return {
    clip: clip.id,
    audioMs,
    text: shown.text,
    wer: wordErrorRate(clip.reference, shown.text),
    pressSeen: pressSeen.at - down,
    keySeen: keySeen.at - up,
    toFinish: finished.at - keySeen.at,
    wav: wav.at - finished.at,
    recognition: asr.at - wav.at,
    serverMs: request ? request.ms : NaN,
    polishDone: polished ? polished.at - asr.at : NaN,
    typing: polished ? inserted.at - polished.at : inserted.at - asr.at,
    sent: inserted.at - up,
    shown: shown.at - inserted.at,
    total: shown.at - up,
  };
}

/** Registers an account with sorvel-server's API; answers { token, user }. */
async function signUp(apiUrl) {
  const query = 'mutation($e:String!,$n:String!,$p:String!){ register(email:$e,name:$n,password:$p){ token user{ id email name } } }';
  const reply = await fetch(apiUrl, {
    method: 'POST',
    headers: { 'Content-Type': 'application/json' },
    body: JSON.stringify({ query, variables: { e: 'bench@example.com', n: 'Ann Lee', p: 'bench-password' } }),
  });
  const body = await reply.json();
  if (!body?.data?.register?.token) throw new Error(`registration failed: ${JSON.stringify(body)}`);
  return body.data.register;
}

// ---- main ------------------------------------------------------------------

async function main() {
  const absent = missing();
  if (!waitWindow || !fs.existsSync(waitWindow)) absent.push('sorvel_wait_window');
  if (!xkeyProgram || !fs.existsSync(xkeyProgram)) absent.push('sorvel_xkey');
  if (!xwindows || !fs.existsSync(xwindows)) absent.push('sorvel_xwindows');
  if (absent.length) throw new Error(`missing: ${absent.join(', ')}`);
  const clip = recordings().find((c) => c.id.endsWith('0890'));
  const results = { when: new Date().toISOString(), cpu: (fs.readFileSync('/proc/cpuinfo', 'utf8').match(/model name\s*:\s*(.*)/) || [])[1], cores: spawnSync('nproc', { encoding: 'utf8' }).stdout.trim(), load: [] };
  const load = () => results.load.push(fs.readFileSync('/proc/loadavg', 'utf8').split(' ').slice(0, 3).join(' '));
  load();

  // The phases below follow a recording sent whole at the release; streaming
  // while the key is held is compared with it in streaming.mjs.
  const sys = await System.start({ store: { polish: true }, env: { SORVEL_ASR_STREAM: '0' }, launch: false });
  try {
    results.startUp = await startUp(sys);

    sys.app = DirectApp.start({ binary: programs().sorvel, env: sys.env });
    if (!(await sys.audioReady())) throw new Error('the audio monitor did not start');
    await sleep(5000);  // let start-up work settle before the idle window
    // At rest as launched (the main window shown), then as most of the day:
    // the main window closed to the tray, the HUD shown.
    results.idle = [];
    load();
    results.idle.push({ label: 'signed out, main window shown (sign-in screen)', windows: windowList(sys.env), ...(await idle(sys.app)) });
    spawnSync(xwindows, ['--close', 'main'], { env: sys.env });
    await sleep(3000);
    results.idle.push({ label: 'main window closed to the tray', windows: windowList(sys.env), ...(await idle(sys.app)) });
    load();
    // Signed in, the main window opens on the dashboard instead of the sign-in screen.
    await sys.app.stop();
    const account = await signUp(sys.server.apiUrl);
    writeStore(sys.configHome, { polish: true, token: account.token, user: account.user, usage_total: 3 });
    sys.app = DirectApp.start({ binary: programs().sorvel, env: sys.env });
    if (!(await sys.audioReady())) throw new Error('the audio monitor did not start');
    await sleep(5000);
    results.idle.push({ label: 'signed in, main window shown (dashboard)', windows: windowList(sys.env), ...(await idle(sys.app)) });
    load();
    // Another application's window takes the focus: the main window stays open behind it.
    await sys.field.focus(sys.env);
    await sleep(1000);
    results.idle.push({ label: 'signed in, main window open but not focused (another window in front)', windows: windowList(sys.env), ...(await idle(sys.app)) });
    load();
    spawnSync(xwindows, ['--close', 'main'], { env: sys.env });
    await sleep(1000);

    results.dictations = [];
    const keys = new XKeys(sys.env);
    try {
      for (let i = 0; i < DICTATIONS; i++) {
        results.dictations.push(await dictation(sys, clip, keys));
        await sleep(1500);
      }
    } finally {
      keys.stop();
    }
  } finally {
    altUp(sys.env);
    await sys.app?.stop();
    await sys.stop();
  }
  load();
  report(results, clip);
  if (process.env.SORVEL_BENCH_OUT) fs.writeFileSync(process.env.SORVEL_BENCH_OUT, JSON.stringify(results, null, 2));
}

function report(r, clip) {
  say(`Run of ${r.when} on ${r.cores} cores (${r.cpu}); load averages (1, 5, 15 min) at the start, before and after the idle window, and at the end: ${r.load.join(' / ')}.`);
  say();
  say('### Start-up (launch → window mapped), Xvfb 1440x900x24');
  say();
  say('| run | main window | HUD window | audio monitor ready |');
  say('|---|---|---|---|');
  r.startUp.forEach((s, i) => say(`| ${i + 1} | ${ms(s.main)} | ${ms(s.hud)} | ${ms(s.audio)} |`));
  say(`| median | ${ms(median(r.startUp.map((s) => s.main)))} | ${ms(median(r.startUp.map((s) => s.hud)))} | ${ms(median(r.startUp.map((s) => s.audio)))} |`);
  say();
  for (const run of r.idle) {
    say(`### Idle cost over ${run.seconds.toFixed(1)} s, ${run.label}`);
    say();
    say(`Windows: ${run.windows.replace(/\n/g, '; ')}`);
    say();
    say('| process | CPU time | CPU % of one core | RSS | PSS | peak RSS |');
    say('|---|---|---|---|---|---|');
    let cpu = 0, rss = 0, pss = 0, peak = 0;
    for (const p of run.rows) {
      cpu += p.cpuSeconds; rss += p.rssKb; pss += p.pssKb; peak += p.peakRssKb;
      say(`| ${p.comm} (${p.pid}) | ${p.cpuSeconds.toFixed(2)} s | ${(100 * p.cpuSeconds / run.seconds).toFixed(2)} % | ${(p.rssKb / 1024).toFixed(1)} MB | ${(p.pssKb / 1024).toFixed(1)} MB | ${(p.peakRssKb / 1024).toFixed(1)} MB |`);
    }
    say(`| **all** | ${cpu.toFixed(2)} s | **${(100 * cpu / run.seconds).toFixed(2)} %** | ${(rss / 1024).toFixed(1)} MB | **${(pss / 1024).toFixed(1)} MB** | ${(peak / 1024).toFixed(1)} MB |`);
    say();
  }
  say(`### Release-to-text latency, ${clip.id} (${clip.seconds.toFixed(1)} s clip), polishing on, main window closed`);
  say();
  const cols = [
    ['audio sent', (d) => `${d.audioMs} ms`],
    ['press seen ("ptt-start")', (d) => ms(d.pressSeen)],
    ['key seen', (d) => ms(d.keySeen)],
    ['HUD → capture stopped', (d) => ms(d.toFinish)],
    ['WAV writing', (d) => ms(d.wav)],
    ['recognition request', (d) => ms(d.recognition)],
    ['of which server (decoding)', (d) => ms(d.serverMs)],
    ['request without server', (d) => ms(d.recognition - d.serverMs)],
    ['polishing', (d) => ms(d.polishDone)],
    ['typing (until the last key event is sent)', (d) => ms(d.typing)],
    ['until the field shows it', (d) => ms(d.shown)],
    ['release → last key sent, without decoding', (d) => ms(d.sent - d.serverMs)],
    ['total', (d) => ms(d.total)],
    ['total without decoding', (d) => ms(d.total - d.serverMs)],
  ];
  say(`| phase | ${r.dictations.map((_, i) => `run ${i + 1}`).join(' | ')} | median |`);
  say(`|---|${r.dictations.map(() => '---|').join('')}---|`);
  for (const [name, f] of cols) {
    const values = r.dictations.map(f);
    const numeric = r.dictations.map((d) => Number.parseFloat(f(d)));
    say(`| ${name} | ${values.join(' | ')} | ${ms(median(numeric))} |`);
  }
  say();
  r.dictations.forEach((d, i) => say(`Run ${i + 1} typed "${d.text}" (WER ${(100 * d.wer).toFixed(0)} %).`));
}

main().catch((e) => {
  console.error(e);
  process.exitCode = 1;
});
