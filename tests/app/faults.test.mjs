// The real program under Xvfb, meeting slow servers, hostile page calls,
// a dying web process and what a killed save left behind.
import test from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import http from 'node:http';
import { spawn } from 'node:child_process';
import { Driver, waitFor, watchNotifications, xWindows } from './webdriver.mjs';

const binary = process.env.SORVEL_BINARY;
const xclose = process.env.SORVEL_XCLOSE;
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// Answers every GraphQL call with a signed-in reply after `delayMs`.
async function slowAccountServer(delayMs) {
  const server = http.createServer((req, res) => {
    req.resume();
    req.on('end', () => setTimeout(() => {
      res.writeHead(200, { 'Content-Type': 'application/json' });
      res.end(JSON.stringify({ data: { login: { token: 'tok', user: { id: '1', email: 'a@b.co', name: 'A' } } } }));
    }, delayMs));
  });
  await new Promise((r) => server.listen(0, '127.0.0.1', r));
  return server;
}

function webProcessesOf(pid) {
  const out = [];
  const walk = (p) => {
    let children = [];
    try {
      children = fs.readFileSync(`/proc/${p}/task/${p}/children`, 'utf8').trim().split(/\s+/).filter(Boolean);
    } catch {}
    for (const c of children) {
      try {
        if (fs.readFileSync(`/proc/${c}/comm`, 'utf8').startsWith('WebKitWebProces')) out.push(+c);
      } catch {}
      walk(c);
    }
  };
  walk(pid);
  return out;
}

test('faults from outside leave the program whole and responsive', { skip: (!binary || !xclose) && 'SORVEL_BINARY or SORVEL_XCLOSE not set' }, async (t) => {
  const home = fs.mkdtempSync(path.join(os.tmpdir(), 'sorvel-faults-'));
  const config = path.join(home, '.config');
  const storeDir = path.join(config, 'app.sorvel.desktop');
  fs.mkdirSync(storeDir, { recursive: true });
  // What a save killed half-way leaves: a whole copy with the session token.
  fs.writeFileSync(path.join(storeDir, '.store.json.Xy12Z9'), '{"token": "secret"}');
  const slow = await slowAccountServer(2500);
  const env = {
    ...process.env, HOME: home, XDG_CONFIG_HOME: config,
    SORVEL_API_URL: `http://127.0.0.1:${slow.address().port}/api/graphql`,
  };
  const driver = await Driver.start(env);
  t.after(async () => {
    await driver.stop();
    slow.close();
  });
  await driver.newSession(binary);
  await driver.focusPage('main/main.html');
  const readLog = () => fs.readFileSync(path.join(home, '.local/state/sorvel/sorvel.log'), 'utf8');

  await t.test('a save interrupted by a kill leaves no copy behind after the next start', async () => {
    // A save of this run may be under way at this moment (its own copy is
    // renamed over store.json at once); the planted one must be gone for good.
    const copies = () => fs.readdirSync(storeDir).filter((n) => n.startsWith('.store.json.'));
    assert.ok(!copies().includes('.store.json.Xy12Z9'), 'the stale copy is still there');
    assert.ok(await waitFor(() => copies().length === 0, 5000), `copies left: ${copies()}`);
  });

  await t.test('a command waiting on the network does not hold the other commands', async () => {
    const timing = await driver.execAsync(`
      const done = arguments[arguments.length - 1];
      const api = window.__SORVEL__;
      const t0 = performance.now();
      const login = api.invoke('auth_login', { email: 'a@b.co', password: 'pw' });
      (async () => {
        await api.invoke('app_state');
        const quick = performance.now() - t0;
        const session = await login;
        return { quick, slow: performance.now() - t0, email: session.user && session.user.email };
      })().then(done, (e) => done({ error: String(e) }));`);
    assert.equal(timing.email, 'a@b.co', JSON.stringify(timing));
    assert.ok(timing.slow >= 2400, JSON.stringify(timing));
    assert.ok(timing.quick < 1500, `app_state waited for the sign-in: ${JSON.stringify(timing)}`);
  });

  await t.test('calls the page cannot send or the shell cannot read are refused, naming the argument', async () => {
    const answers = await driver.execAsync(`
      const done = arguments[arguments.length - 1];
      const api = window.__SORVEL__;
      const outcome = (f) => { try { return f().then((v) => 'resolved', (e) => 'rejected: ' + e); } catch (e) { return 'threw'; } };
      const cyclic = {}; cyclic.self = cyclic;
      const deep = '{"command":"app_state","args":' + '['.repeat(200000) + ']'.repeat(200000) + '}';
      Promise.all([
        outcome(() => api.invoke('set_ui_lang', cyclic)),
        outcome(() => api.invoke('set_ui_lang', { lang: 10n })),
        outcome(() => api.invoke('set_ui_lang', { lang: 'en\\uD800' })),
        outcome(() => api.invoke('dict_set', { words: ['ok', '\\uDC00x'] })),
        window.webkit.messageHandlers.sorvel.postMessage(deep).then((text) => JSON.parse(text).error, (e) => 'rejected: ' + e),
        outcome(() => api.invoke('set_ui_lang', { lang: 'en\\uD83D\\uDE00' })),
      ]).then(done);`);
    assert.match(answers[0], /^rejected: command set_ui_lang: arguments cannot be sent/);
    assert.match(answers[1], /^rejected: command set_ui_lang: arguments cannot be sent/);
    assert.equal(answers[2], 'rejected: command set_ui_lang: argument `lang` is not valid Unicode text');
    assert.equal(answers[3], 'rejected: command dict_set: argument `words` is not valid Unicode text');
    assert.equal(answers[4], 'malformed command call');
    assert.equal(answers[5], 'resolved');
    assert.equal((await driver.invoke('app_state')).ok, true);
  });

  await t.test('a huge call is refused by its size before it is read, and the main thread stays free', async () => {
    const outcome = await driver.execAsync(`
      const done = arguments[arguments.length - 1];
      // Ten million elements: about 20 MB of text.
      const huge = '{"command":"app_state","args":[' + '0,'.repeat(9999999) + '0]}';
      const t0 = performance.now();
      const refused = window.webkit.messageHandlers.sorvel.postMessage(huge)
        .then((text) => ({ error: JSON.parse(text).error, at: performance.now() - t0 }), (e) => ({ error: 'rejected: ' + e }));
      const quick = window.__SORVEL__.invoke('platform_info').then(() => performance.now() - t0);
      Promise.all([refused, quick]).then(([big, small]) => done({ big, small }));`);
    assert.match(outcome.big.error, /^command call too large: \d+ bytes \(at most 4194304\)$/, JSON.stringify(outcome));
    // Reading ten million elements held the main thread for seconds; a call
    // sent right after the huge one must not wait for that.
    assert.ok(outcome.small < 1500, `platform_info waited ${outcome.small} ms behind the huge call`);
    assert.equal((await driver.invoke('app_state')).ok, true);
  });

  await t.test('a shorter main window takes its height and stays on the screen', async () => {
    for (let i = 0; i < 5; i++) assert.equal((await driver.invoke('set_window_height', { height: 200 })).ok, true);
    const w = await waitFor(() => {
      const main = xWindows(xclose, env).main;
      return main.h === 360 && main;
    });
    assert.ok(w, JSON.stringify(xWindows(xclose, env)));
    assert.equal(w.w, 460);
    assert.ok(w.y >= 0 && w.y + w.h <= 900 && w.x >= 0 && w.x + w.w <= 1440, JSON.stringify(w));
    // Back to the full height, still centred where it was.
    await driver.invoke('set_window_height', { height: 800 });
    const back = await waitFor(() => {
      const main = xWindows(xclose, env).main;
      return main.h === 800 && main;
    });
    assert.ok(back, JSON.stringify(xWindows(xclose, env)));
    assert.ok(back.y >= 0 && back.y + back.h <= 900, JSON.stringify(back));
  });

});

// WebDriver ends its session (and the program) when a page's process dies,
// so the program runs on its own here and tells through its log.
test('the pages come back when their web process dies', { skip: !binary && 'SORVEL_BINARY not set' }, async (t) => {
  const home = fs.mkdtempSync(path.join(os.tmpdir(), 'sorvel-webproc-'));
  const env = { ...process.env, HOME: home, XDG_CONFIG_HOME: path.join(home, '.config') };
  const child = spawn(binary, [], { env, stdio: ['ignore', 'ignore', 'pipe'] });
  child.stderr.resume();
  t.after(() => child.kill('SIGKILL'));
  const readLog = () => {
    try {
      return fs.readFileSync(path.join(home, '.local/state/sorvel/sorvel.log'), 'utf8');
    } catch {
      return '';
    }
  };
  const loaded = () => (readLog().match(/page (hud\/index|main\/main)\.html reloaded/g) || []).length;
  assert.ok(await waitFor(() => webProcessesOf(child.pid).length > 0, 10000), 'no web process started');
  await sleep(1000);

  await t.test('both pages are loaded again in a new process, and say so', async () => {
    const before = webProcessesOf(child.pid);
    for (const p of before) process.kill(p, 'SIGKILL');
    assert.ok(await waitFor(() => loaded() >= 2, 10000), readLog());
    assert.match(readLog(), /web process of the main page crashed; reloading it in 0 ms/);
    assert.match(readLog(), /web process of the hud page crashed; reloading it in 0 ms/);
    const after = webProcessesOf(child.pid);
    assert.ok(after.length >= 1 && after.every((p) => !before.includes(p)), JSON.stringify({ before, after }));
  });

  await t.test('a process that keeps dying is reloaded at most once per few seconds', async () => {
    const t0 = Date.now();
    const start = loaded();
    while (Date.now() - t0 < 5000) {
      for (const p of webProcessesOf(child.pid)) {
        try {
          process.kill(p, 'SIGKILL');
        } catch {}
      }
      await sleep(100);
    }
    const waits = [...readLog().matchAll(/web process of the main page \S+; reloading it in (\d+) ms/g)].map((m) => +m[1]);
    // The first reload above came at once; every one after it within 3 s of another waited for its turn.
    assert.ok(waits.length >= 2, readLog());
    assert.ok(waits.slice(1).every((ms) => ms > 0), JSON.stringify(waits));
    // Two pages, 5 s, at most one reload each per 3 s (plus the one in flight).
    assert.ok(loaded() - start <= 6, readLog());
    assert.ok(child.exitCode === null, 'the program ended');
  });
});

// The desktop program under the `sorvel` command: the process in its tree
// that runs libexec/sorvel/sorvel.
function desktopProgramsOf(pid) {
  const tree = [pid];
  for (let i = 0; i < tree.length; ++i) {
    try {
      tree.push(...fs.readFileSync(`/proc/${tree[i]}/task/${tree[i]}/children`, 'utf8').trim().split(/\s+/).filter(Boolean).map(Number));
    } catch {}
  }
  return tree.filter((p) => {
    try {
      return fs.readlinkSync(`/proc/${p}/exe`).endsWith('/libexec/sorvel/sorvel');
    } catch {
      return false;
    }
  });
}

function alive(pid) {
  try {
    return !/^\d+ \(.*\) Z/.test(fs.readFileSync(`/proc/${pid}/stat`, 'utf8'));
  } catch {
    return false;
  }
}

// A fault WebKit reports with a breakpoint trap (a web process that dies
// before it says who it is) ends the whole desktop program; the command that
// started it brings it back, and stops doing so when it keeps ending.
test('the program comes back after it ends on a fault, and says so', { skip: !binary && 'SORVEL_BINARY not set' }, async (t) => {
  const home = fs.mkdtempSync(path.join(os.tmpdir(), 'sorvel-restart-'));
  const env = { ...process.env, HOME: home, XDG_CONFIG_HOME: path.join(home, '.config') };
  const readLog = () => {
    try {
      return fs.readFileSync(path.join(home, '.local/state/sorvel/sorvel.log'), 'utf8');
    } catch {
      return '';
    }
  };
  const notifications = watchNotifications();
  t.after(() => notifications.stop());
  const start = () => {
    const launcher = spawn(binary, [], { env, stdio: ['ignore', 'ignore', 'pipe'] });
    launcher.errText = '';
    launcher.stderr.on('data', (d) => { launcher.errText += d; });
    launcher.ended = new Promise((r) => launcher.on('exit', (code, signal) => r({ code, signal })));
    t.after(() => launcher.kill('SIGKILL'));
    return launcher;
  };
  const programOf = async (launcher, not = []) => {
    let found = [];
    await waitFor(() => (found = desktopProgramsOf(launcher.pid).filter((p) => !not.includes(p) && alive(p))).length > 0, 15000);
    return found[0];
  };

  await t.test('a program that ended on a trap is started again, with a notification and a log line', async () => {
    const launcher = start();
    const first = await programOf(launcher);
    assert.ok(first, 'no desktop program started');
    assert.ok(await waitFor(() => webProcessesOf(first).length > 0, 10000), 'no web process started');
    process.kill(first, 'SIGTRAP');
    const second = await programOf(launcher, [first]);
    assert.ok(second, `no program came back; stderr: ${launcher.errText}`);
    assert.ok(await waitFor(() => webProcessesOf(second).length > 0, 10000), 'the program that came back shows no page');
    assert.match(readLog(), /Sorvel starting again: its last run ended unexpectedly \(signal 5, Trace\/breakpoint trap\)/);
    assert.ok(await waitFor(() => /Sorvel ended unexpectedly and was started again/.test(notifications.text()), 5000), notifications.text());
    assert.equal(launcher.exitCode, null);

    // Ended by the user: the program goes with the command, and nothing comes back.
    launcher.kill('SIGTERM');
    const end = await Promise.race([launcher.ended, sleep(10000).then(() => 'still running')]);
    assert.deepEqual(end, { code: 143, signal: null });
    assert.ok(!alive(second), 'the program outlived its command');
  });

  await t.test('a program that keeps ending is not started a fourth time within a minute', async () => {
    const launcher = start();
    const seen = [];
    for (let i = 0; i < 4; ++i) {
      const program = await programOf(launcher, seen);
      assert.ok(program, `start ${i + 1} did not come; stderr: ${launcher.errText}`);
      seen.push(program);
      process.kill(program, 'SIGABRT');
    }
    const end = await Promise.race([launcher.ended, sleep(10000).then(() => 'still running')]);
    assert.deepEqual(end, { code: 134, signal: null }, launcher.errText);
    assert.match(launcher.errText, /Sorvel ended unexpectedly 4 times within a minute \(signal 6, Aborted\); it is not started again/);
    assert.ok(await waitFor(() => /it is not started again/.test(notifications.text()), 5000), notifications.text());
    assert.deepEqual(desktopProgramsOf(launcher.pid), []);
  });

  await t.test('a command killed outright takes its program with it', async () => {
    const launcher = start();
    const program = await programOf(launcher);
    assert.ok(program, 'no desktop program started');
    launcher.kill('SIGKILL');
    assert.ok(await waitFor(() => !alive(program), 5000), 'the program outlived its command');
  });
});
