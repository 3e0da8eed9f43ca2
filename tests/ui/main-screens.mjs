// Renders every screen of the main window in both languages as PNG files:
//   node main-screens.mjs <output-dir>
// Files are named main-<screen>-<lang>.png. The page runs in headless Chromium
// with a scripted bridge answering from a fixed sample account.
import fs from 'node:fs';
import path from 'node:path';
import { startServer, launchBrowser, openPage } from './harness.mjs';

const outDir = path.resolve(process.argv[2] || 'screens');

const payload = {
  authed: true,
  user: { id: '7', email: 'anna.petrova@example.com', name: 'Anna Petrova' },
  usageTotal: 128,
  polish: true,
  uiLang: 'en',
  dictionary: ['Sorvel', 'Kubernetes', 'PostgreSQL', 'Anna Karenina', 'TypeScript', 'Nizhny Novgorod'],
  onboardingComplete: true,
  feedbackDue: false,
  history: true,
  liveWords: true,
  version: '0.1.0',
};

const tickets = {
  tickets: [
    { id: '3', subject: 'Dictation stops after a minute', status: 'in_progress', created_at: 1733900000 },
    { id: '2', subject: 'Polishing adds extra commas in long sentences', status: 'resolved', created_at: 1732100000 },
    { id: '1', subject: 'How do I change the shortcut?', status: 'open', created_at: 1731000000 },
  ],
};

/** Unix seconds of a local time of day, `daysAgo` days back. */
function localTime(daysAgo, hours, minutes) {
  const d = new Date();
  d.setDate(d.getDate() - daysAgo);
  d.setHours(hours, minutes, 0, 0);
  return Math.floor(d.getTime() / 1000);
}

// The kept dictations, newest first, one of each outcome.
const history = [
  { id: 24, time: localTime(0, 12, 40), app: 'firefox', raw: 'lets meet at noon on thursday', text: "Let's meet at noon on Thursday.",
    status: 'checked', error: '', has_recording: false },
  { id: 23, time: localTime(0, 11, 58), app: 'telegram-desktop', raw: 'привет как дела', text: 'Привет, как дела?',
    status: 'typed', error: '', has_recording: false },
  { id: 22, time: localTime(0, 9, 30), app: 'kate', raw: 'naive cafe', text: 'Naïve café.', status: 'not_typed',
    error: 'characters outside the keyboard layout: ï é', has_recording: false },
  { id: 21, time: localTime(1, 18, 7), app: '', raw: '', text: '', status: 'recognition_failed',
    error: 'the companion service is not running: Connection refused', has_recording: true },
];

// Installed before the page script: every command answers from the sample data.
function answerAll(data) {
  const h = window.__bridge.handlers;
  for (const [name, value] of Object.entries(data.answers)) h[name] = () => structuredClone(value);
}

// Each shot: the start payload overrides, then steps run in the page's module.
const shots = [
  ['register', { authed: false, user: null }, []],
  ['login', { authed: false, user: null }, [['state', { authMode: 'login' }], ['go', 'auth']]],
  ...[0, 1, 2, 3, 4, 5].map((n) => [`onboarding-${n}`, { onboardingComplete: false }, [['state', { onboardingStep: n }], ['go', 'onboarding']]]),
  ['dashboard', {}, []],
  ['dashboard-empty', { usageTotal: 0, user: { id: '7', email: 'anna.petrova@example.com', name: '' } }, []],
  ['dictionary', {}, [['go', 'dictionary']]],
  ['dictionary-empty', { dictionary: [] }, [['go', 'dictionary']]],
  ['dictionary-off', { polish: false }, [['go', 'dictionary']]],
  ['history', {}, [['go', 'history']]],
  ['settings', {}, [['go', 'settings']]],
  ['settings-end', {}, [['go', 'settings'], ['wait', 300], ['scroll']]],
  ['feedback', { feedbackDue: true }, [['wait', 900], ['click', '.star[data-n="5"]'], ['click', '.tag'], ['wait', 500]]],
  ['feedback-thanks', { feedbackDue: true }, [['wait', 900], ['click', '.star[data-n="4"]'], ['wait', 300], ['click', '#fb-send'], ['wait', 300]]],
  ['ticket', {}, [['go', 'settings'], ['wait', 300], ['click', '#ticket-new']]],
];

async function shoot(browser, url, lang, [name, over, steps]) {
  const start = { ...payload, ...over, uiLang: lang };
  const answers = {
    app_state: start,
    refresh_me: start,
    list_tickets: tickets,
    accessibility_status: true,
    microphone_status: false,
    input_monitoring_status: true,
    prepare_microphone_access: false,
    platform_info: { os: 'linux', session: 'x11' },
    autostart_status: false,
    audio_devices: [
      { id: 'alsa_input.pci-0000_00_1f.3.analog-stereo', name: 'Built-in Audio Analog Stereo', default: true, selected: false },
      { id: 'alsa_input.usb-Headset-00.mono-fallback', name: 'USB Headset Mono', default: false, selected: true },
    ],
    set_audio_device: null,
    companion_service: { system_unit: true, start: 'sudo systemctl enable --now sorvel-server' },
    history_list: history,
    request_accessibility_trust: null,
    set_ui_lang: null,
    submit_feedback: null,
  };
  const { page, context } = await openPage(browser, url, 'main/main.html', { setup: answerAll, setupArg: { answers } });
  await page.waitForSelector('#view .screen');
  for (const [kind, arg] of steps) {
    if (kind === 'wait') await page.waitForTimeout(arg);
    else if (kind === 'click') await page.click(arg);
    else if (kind === 'scroll') await page.evaluate(() => { const v = document.getElementById('view'); v.scrollTop = v.scrollHeight; });
    else {
      await page.evaluate(async ([k, a]) => {
        const m = await import(new URL('main.js', location.href).href);
        if (k === 'state') Object.assign(m.state, a);
        else m.go(a);
      }, [kind, arg]);
    }
  }
  await page.waitForTimeout(400);
  await page.screenshot({ path: path.join(outDir, `main-${name}-${lang}.png`), omitBackground: true });
  await context.close();
}

fs.mkdirSync(outDir, { recursive: true });
const server = await startServer();
const browser = await launchBrowser();
try {
  for (const lang of ['en', 'ru']) {
    for (const shot of shots) await shoot(browser, server.url, lang, shot);
  }
  console.log(`screens written to ${outDir}`);
} finally {
  await browser.close();
  await server.close();
}
