// Recognition while the key is held against sending the recording at the
// release, in one run (through bench/run-all.sh, which provides Xvfb, a D-Bus
// session and the program paths):
//   latency   Alt released (the X server's moment, sorvel_xkey) → the whole
//             text in the field, for recordings of about 3.3, 5, 10 and 30 s, with
//             streaming on and with SORVEL_ASR_STREAM=0, polishing off;
//   accuracy  the word error rate of sorvel-server over the librivox set,
//             each recording sent whole and streamed in 100 ms blocks; then the
//             same over the set played through six microphones and rooms (sox),
//             where the mean a stream normalises by matters most.
// Prints a report in Markdown; the raw figures go to $SORVEL_BENCH_OUT as JSON.
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import {
  DirectApp, System, altUp, missing, now, programs, recordings, sleep, wordErrorRate,
} from '../../tests/e2e/harness.mjs';
import { XKeys, xkeyProgram } from './xkeys.mjs';

const RUNS = Number(process.env.SORVEL_BENCH_DICTATIONS || 3);
const say = (line = '') => console.log(line);
const median = (xs) => {
  const s = xs.filter(Number.isFinite).sort((a, b) => a - b);
  return s.length ? (s.length % 2 ? s[(s.length - 1) / 2] : (s[s.length / 2 - 1] + s[s.length / 2]) / 2) : NaN;
};
const ms = (x) => (Number.isFinite(x) ? `${x.toFixed(0)} ms` : '—');

/** The PCM data and format of a 16-bit WAV file. */
function readWav(file) {
  const b = fs.readFileSync(file);
  let at = 12, format = null;
  while (at + 8 <= b.length) {
    const id = b.toString('ascii', at, at + 4);
    const size = b.readUInt32LE(at + 4);
    if (id === 'fmt ') format = { channels: b.readUInt16LE(at + 10), rate: b.readUInt32LE(at + 12), bits: b.readUInt16LE(at + 22) };
    if (id === 'data') return { ...format, data: b.subarray(at + 8, at + 8 + size) };
    at += 8 + size + (size % 2);
  }
  throw new Error(`${file}: no data chunk`);
}

function writeWav(file, { channels, rate, bits }, data) {
  const h = Buffer.alloc(44);
  h.write('RIFF', 0); h.writeUInt32LE(36 + data.length, 4); h.write('WAVE', 8);
  h.write('fmt ', 12); h.writeUInt32LE(16, 16); h.writeUInt16LE(1, 20); h.writeUInt16LE(channels, 22);
  h.writeUInt32LE(rate, 24); h.writeUInt32LE(rate * channels * bits / 8, 28); h.writeUInt16LE(channels * bits / 8, 32);
  h.writeUInt16LE(bits, 34); h.write('data', 36); h.writeUInt32LE(data.length, 40);
  fs.writeFileSync(file, Buffer.concat([h, data]));
}

/** Recordings of at least `seconds`: librivox clips one after another, 0.4 s of silence between. */
function longClip(dir, clips, seconds) {
  const parts = [], refs = [];
  let format = null, total = 0;
  for (const c of clips) {
    if (total >= seconds) break;
    const w = readWav(c.wav);
    format ??= w;
    if (parts.length) parts.push(Buffer.alloc(Math.round(0.4 * w.rate) * w.channels * 2));
    parts.push(w.data);
    refs.push(c.reference);
    total += c.seconds + (parts.length > 1 ? 0.4 : 0);
  }
  const wav = path.join(dir, `clip-${seconds}s.wav`);
  writeWav(wav, format, Buffer.concat(parts));
  return { id: `${refs.length} librivox clips`, wav, reference: refs.join(' '), seconds: total };
}

// The librivox set as other microphones and rooms would give it: sox effects on each recording.
const CONDITIONS = {
  'a small microphone (250 Hz–4.5 kHz)': ['highpass', '250', 'lowpass', '4500'],
  'more bass, less treble': ['equalizer', '150', '1q', '+8', 'treble', '-8'],
  'less bass, more treble': ['bass', '-10', 'treble', '+6', 'gain', '-3'],
  '18 dB quieter': ['gain', '-18'],
  'a reverberant room': ['reverb', '40', '50', '60'],
  'pink noise (about 23 dB below the speech)': null,
};

function conditionClips(dir, clips) {
  const out = [];
  for (const [name, effect] of Object.entries(CONDITIONS)) {
    for (const c of clips) {
      const wav = path.join(dir, `${out.length}.wav`);
      if (effect) {
        execFileSync('sox', [c.wav, wav, ...effect]);
      } else {
        const noise = path.join(dir, 'noise.wav');
        execFileSync('sox', ['-n', '-r', '16000', '-c', '1', '-b', '16', noise, 'synth', String(c.seconds), 'pinknoise', 'vol', '0.02']);
        execFileSync('sox', ['-m', c.wav, noise, wav]);
      }
      out.push({ ...c, id: `${c.id} (${name})`, wav, condition: name });
    }
  }
  return out;
}

/** One dictation of `clip`: release → the field holds the whole text. */
async function dictation(sys, clip, keys) {
  const { app, field } = sys;
  await field.clear();
  await field.focus(sys.env);
  const { up } = await sys.dictate(clip.wav, { afterMs: 300, keys });
  const inserted = await app.waitLog(/^inserted \d+ chars/, up, 60000);
  if (!inserted) return { clip: clip.id, total: NaN, text: '', wer: 1 };
  const chars = Number(/inserted (\d+) chars/.exec(inserted.text)[1]);
  const end = now() + 15000;
  let text = '';
  for (;;) {
    text = await field.text();
    if ([...text].length >= chars || now() > end) break;
  }
  const total = now() - up;
  const recognised = app.lines.find((l) => l.at >= up && /^remote asr \(.*\) result: /.test(l.text));
  const streamed = !!recognised && /, streamed\) result/.test(recognised.text);
  return { clip: clip.id, total, recognised: recognised ? recognised.at - up : NaN, text, wer: wordErrorRate(clip.reference, text), streamed };
}

/** Sends each recording to the service whole and streamed; answers the set's word error rates. */
async function accuracy(server, clips) {
  const rows = [];
  for (const c of clips) {
    const wav = fs.readFileSync(c.wav);
    const whole = await (await fetch(server.asrUrl, { method: 'POST', headers: { 'Content-Type': 'audio/wav' }, body: wav })).json();
    const w = readWav(c.wav);
    const open = await fetch(`${server.asrUrl}/stream`, {
      method: 'POST', headers: { 'Content-Type': 'application/json' },
      body: JSON.stringify({ sample_rate: w.rate, channels: w.channels }),
    });
    const { id } = await open.json();
    const block = Math.round(w.rate / 10) * w.channels * 2;
    for (let at = 0; at < w.data.length; at += block) {
      const r = await fetch(`${server.asrUrl}/stream/${id}`, {
        method: 'POST', headers: { 'Content-Type': 'application/octet-stream' }, body: w.data.subarray(at, at + block),
      });
      if (r.status !== 200) throw new Error(`stream block: HTTP ${r.status} ${await r.text()}`);
      await r.arrayBuffer();
    }
    const streamed = await (await fetch(`${server.asrUrl}/stream/${id}/end`, { method: 'POST' })).json();
    const words = c.reference.split(/\s+/).length;
    rows.push({ clip: c.id, words, whole: wordErrorRate(c.reference, whole.text), streamed: wordErrorRate(c.reference, streamed.text), same: whole.text === streamed.text });
  }
  const words = rows.reduce((n, r) => n + r.words, 0);
  const rate = (k) => rows.reduce((n, r) => n + r[k] * r.words, 0) / words;
  return { rows, words, whole: rate('whole'), streamed: rate('streamed'), same: rows.filter((r) => r.same).length };
}

async function main() {
  const absent = missing();
  if (!xkeyProgram || !fs.existsSync(xkeyProgram)) absent.push('sorvel_xkey');
  if (absent.length) throw new Error(`missing: ${absent.join(', ')}`);
  const all = recordings();
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'sorvel-stream-bench-'));
  const five = all.find((c) => c.id.endsWith('0890'));
  // Just over three seconds: the stream searches its first three seconds again right before the
  // release, the longest wait it leaves.
  const three = all.find((c) => c.id.endsWith('0930'));
  const clips = [three, five, longClip(dir, all, 10), longClip(dir, all, 30)];
  const results = { when: new Date().toISOString(), cores: os.cpus().length, cpu: os.cpus()[0]?.model, runs: {} };

  const sys = await System.start({ store: { polish: false }, launch: false });
  try {
    results.accuracy = await accuracy(sys.server, all);
    results.conditions = await accuracy(sys.server, conditionClips(dir, all));
    for (const [mode, env] of [['streamed', {}], ['whole recording at the release', { SORVEL_ASR_STREAM: '0' }]]) {
      sys.app = DirectApp.start({ binary: programs().sorvel, env: { ...sys.env, ...env } });
      if (!(await sys.audioReady())) throw new Error('the audio monitor did not start');
      await sleep(3000);
      const keys = new XKeys(sys.env);
      try {
        results.runs[mode] = [];
        for (const clip of clips) {
          for (let i = 0; i < RUNS; i++) {
            results.runs[mode].push({ seconds: clip.seconds, ...(await dictation(sys, clip, keys)) });
            await sleep(1000);
          }
        }
      } finally {
        keys.stop();
        await sys.app.stop();
        sys.app = null;
      }
    }
  } finally {
    altUp(sys.env);
    await sys.app?.stop();
    await sys.stop();
    fs.rmSync(dir, { recursive: true, force: true });
  }
  report(results, clips);
  if (process.env.SORVEL_BENCH_OUT) fs.writeFileSync(process.env.SORVEL_BENCH_OUT, JSON.stringify(results, null, 2));
}

function report(r, clips) {
  say(`Run of ${r.when} on ${r.cores} cores (${r.cpu}); ${RUNS} dictations of each recording in each mode, polishing off.`);
  say();
  say('### Release → the whole text in the field (median)');
  say();
  const [on, off] = ['streamed', 'whole recording at the release'];
  say('| recording | streamed | whole recording at the release | streamed / whole | of which recognised (streamed, whole) | dictations streamed |');
  say('|---|---|---|---|---|---|');
  for (const clip of clips) {
    const pick = (mode) => r.runs[mode].filter((d) => d.clip === clip.id && d.seconds === clip.seconds);
    const a = median(pick(on).map((d) => d.total));
    const b = median(pick(off).map((d) => d.total));
    const heard = (mode) => ms(median(pick(mode).map((d) => d.recognised)));
    say(`| ${clip.seconds.toFixed(1)} s (${clip.id}) | ${ms(a)} | ${ms(b)} | ${(a / b).toFixed(2)} | ${heard(on)}, ${heard(off)} | ${pick(on).filter((d) => d.streamed).length} of ${pick(on).length} |`);
  }
  say();
  const acc = r.accuracy;
  say(`### Word error rate over the librivox set (${acc.rows.length} recordings, ${acc.words} words)`);
  say();
  say('| sent | WER |');
  say('|---|---|');
  say(`| whole | ${(100 * acc.whole).toFixed(1)} % |`);
  say(`| streamed in 100 ms blocks | ${(100 * acc.streamed).toFixed(1)} % |`);
  say();
  say(`The same text both ways for ${acc.same} of ${acc.rows.length} recordings.`);
  const cond = r.conditions;
  say();
  say(`### The same set through other microphones and rooms (${cond.rows.length} recordings, ${cond.words} words)`);
  say();
  say('| condition | whole | streamed |');
  say('|---|---|---|');
  for (const name of Object.keys(CONDITIONS)) {
    const rows = cond.rows.filter((row) => row.clip.endsWith(`(${name})`));
    const words = rows.reduce((n, row) => n + row.words, 0);
    const rate = (k) => (100 * rows.reduce((n, row) => n + row[k] * row.words, 0) / words).toFixed(1);
    say(`| ${name} | ${rate('whole')} % | ${rate('streamed')} % |`);
  }
  say(`| all | ${(100 * cond.whole).toFixed(1)} % | ${(100 * cond.streamed).toFixed(1)} % |`);
}

main().catch((e) => {
  console.error(e);
  process.exitCode = 1;
});
