// Shared pieces of the page tests: a static server for ui/ on loopback, with
// the program's Content-Security-Policy, and Debian's Chromium driven by
// playwright-core. A page can get a scripted bridge: window.__SORVEL__ whose
// command answers and events are controlled by the test.
import http from 'node:http';
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';

const here = path.dirname(fileURLToPath(import.meta.url));
export const uiDir = path.resolve(here, '../../ui');

export const CSP = [
  "base-uri 'self'",
  "default-src 'self'",
  "script-src 'self'",
  "style-src 'self' 'unsafe-inline'",
  "font-src 'self' data:",
  "img-src 'self' data: blob:",
  "connect-src 'self'",
  "frame-src 'self' blob: data:",
  "form-action 'self'",
  "object-src 'none'",
  "worker-src 'self' blob:",
].join('; ');

const types = {
  '.html': 'text/html; charset=utf-8',
  '.js': 'text/javascript; charset=utf-8',
  '.css': 'text/css; charset=utf-8',
  '.svg': 'image/svg+xml',
  '.png': 'image/png',
};

/** Serves ui/ on 127.0.0.1 at a free port; resolves { url, close }. */
export function startServer() {
  const server = http.createServer((req, res) => {
    const rel = decodeURIComponent(new URL(req.url, 'http://x').pathname).replace(/^\/+/, '');
    const file = path.resolve(uiDir, rel);
    if (!file.startsWith(uiDir + path.sep) || !fs.existsSync(file) || fs.statSync(file).isDirectory()) {
      res.writeHead(404);
      res.end();
      return;
    }
    res.writeHead(200, {
      'Content-Type': types[path.extname(file)] || 'application/octet-stream',
      'Content-Security-Policy': CSP,
    });
    fs.createReadStream(file).pipe(res);
  });
  return new Promise((resolve) => {
    server.listen(0, '127.0.0.1', () => {
      const { port } = server.address();
      resolve({ url: `http://127.0.0.1:${port}`, close: () => new Promise((r) => server.close(r)) });
    });
  });
}

/** Launches headless Chromium from Debian's package. */
export function launchBrowser() {
  return chromium.launch({
    executablePath: process.env.CHROMIUM || '/usr/bin/chromium',
    headless: true,
    args: [
      '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
      '--disable-background-networking', '--disable-component-update', '--disable-sync',
    ],
  });
}

// Runs in the page before its own script: a bridge whose calls are recorded
// in window.__bridge.calls and answered by window.__bridge.handlers[name]
// (a function returning a value or a Promise, or throwing to reject); an
// unanswered command stays pending until the test settles it with
// __bridge.resolvePending / __bridge.rejectPending. Events are fired with
// __bridge.fire(name, payload).
function installScriptedBridge() {
  const listeners = new Map();
  const pending = [];
  const bridge = {
    calls: [],
    handlers: {},
    pending,
    fire(event, payload) {
      for (const h of [...(listeners.get(event) || [])]) h({ event, payload });
    },
    listenerCount(event) {
      return (listeners.get(event) || []).length;
    },
    resolvePending(name, value) {
      const i = pending.findIndex((p) => p.name === name);
      if (i < 0) return false;
      pending.splice(i, 1)[0].resolve(value);
      return true;
    },
    rejectPending(name, error) {
      const i = pending.findIndex((p) => p.name === name);
      if (i < 0) return false;
      pending.splice(i, 1)[0].reject(error);
      return true;
    },
  };
  window.__bridge = bridge;
  window.__SORVEL__ = {
    invoke(name, args) {
      bridge.calls.push({ name, args: args === undefined ? null : JSON.parse(JSON.stringify(args)), at: performance.now() });
      const handler = bridge.handlers[name];
      if (!handler) return new Promise((resolve, reject) => pending.push({ name, resolve, reject }));
      try {
        return Promise.resolve(handler(args));
      } catch (e) {
        return Promise.reject(e);
      }
    },
    listen(event, handler) {
      if (!listeners.has(event)) listeners.set(event, []);
      listeners.get(event).push(handler);
      return Promise.resolve(() => {
        const list = listeners.get(event) || [];
        const i = list.indexOf(handler);
        if (i >= 0) list.splice(i, 1);
      });
    },
  };
}

/**
 * Opens `page` (e.g. "hud/index.html") in a new context. With `bridge: true` the
 * scripted bridge is installed first; `setup` (a function run in the page
 * before its script, given `setupArg`) can preset handlers.
 */
export async function openPage(browser, baseUrl, page, { bridge = true, setup, setupArg, viewport } = {}) {
  const context = await browser.newContext({ viewport: viewport || { width: 460, height: 800 } });
  if (bridge) await context.addInitScript(installScriptedBridge);
  if (setup) await context.addInitScript(setup, setupArg);
  const p = await context.newPage();
  const errors = [];
  const consoleLines = [];
  p.on('pageerror', (e) => errors.push(String(e)));
  p.on('console', (m) => consoleLines.push(m.text()));
  await p.goto(`${baseUrl}/${page}`);
  return { page: p, context, errors, consoleLines };
}
