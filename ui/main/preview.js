// Preview outside the shell: a small built-in data set answers the commands
// so every screen can be looked at in a plain browser. Events never arrive.

export function previewBridge() {
  const db = {
    user: null,
    usageTotal: 12,
    polish: true,
    uiLang: null,
    dictionary: ['Sorvel', 'Kubernetes', 'PostgreSQL', 'Anna Karenina'],
    onboardingComplete: false,
    feedbackAnswered: false,
    autostart: false,
    microphones: [
      { id: 'alsa_input.pci-0000_00_1f.3.analog-stereo', name: 'Built-in Audio Analog Stereo', default: true },
      { id: 'alsa_input.usb-Headset-00.mono-fallback', name: 'USB Headset Mono', default: false },
    ],
    microphone: '',
    history: true,
    liveWords: true,
    dictations: [
      { id: 3, ago: 120, app: '', raw: 'lets meet at noon', text: "Let's meet at noon.", status: 'checked', error: '', has_recording: false },
      { id: 2, ago: 3600, app: '', raw: 'привет как дела', text: 'Привет, как дела?', status: 'typed', error: '', has_recording: false },
      { id: 1, ago: 90000, app: '', raw: '', text: '', status: 'recognition_failed',
        error: 'the companion service is not running: Connection refused', has_recording: true },
    ],
    tickets: [
      { id: 't2', subject: 'Dictation stops after a minute', status: 'in_progress', created_at: 1733900000 },
      { id: 't1', subject: 'Polishing adds extra commas', status: 'resolved', created_at: 1732100000 },
    ],
  };
  const payload = () => ({
    authed: !!db.user,
    user: db.user,
    usageTotal: db.usageTotal,
    polish: db.polish,
    uiLang: db.uiLang,
    dictionary: [...db.dictionary],
    history: db.history,
    liveWords: db.liveWords,
    onboardingComplete: db.onboardingComplete,
    feedbackDue: !!db.user && db.onboardingComplete && !db.feedbackAnswered,
    version: '0.1.0',
  });
  const signIn = (name, email) => {
    db.user = { id: 'preview', email: String(email).trim(), name: String(name).trim() };
    return payload();
  };
  const cleanWords = (words) => {
    const kept = [];
    for (const raw of words) {
      const w = String(raw).trim();
      if (w && [...w].length <= 60 && !kept.some((k) => k.toLowerCase() === w.toLowerCase())) kept.push(w);
      if (kept.length === 500) break;
    }
    return kept;
  };
  const dictationAt = (n) => {
    const d = db.history ? db.dictations[Number(n) - 1] : undefined;
    if (!d) throw new Error(`no dictation ${n} in the history`);
    return d;
  };
  const now = () => Math.floor(Date.now() / 1000);
  const asListed = ({ ago, ...d }) => ({ ...d, time: now() - ago });
  const answered = () => {
    db.feedbackAnswered = true;
    return null;
  };
  const answers = {
    app_state: payload,
    refresh_me: payload,
    auth_login: (a) => signIn('Alex Morgan', a.email),
    auth_register: (a) => signIn(a.name, a.email),
    auth_logout: () => {
      db.user = null;
      return payload();
    },
    set_polish: (a) => {
      db.polish = !!a.enabled;
      return null;
    },
    set_ui_lang: (a) => {
      db.uiLang = a.lang === 'ru' ? 'ru' : 'en';
      return null;
    },
    dict_set: (a) => (db.dictionary = cleanWords(a.words || [])),
    complete_onboarding: () => {
      db.onboardingComplete = true;
      return payload();
    },
    list_tickets: () => ({ tickets: db.tickets }),
    create_ticket: (a) => {
      const tk = { id: `t${db.tickets.length + 1}`, subject: a.subject.trim(), status: 'open', created_at: Math.floor(Date.now() / 1000) };
      db.tickets = [tk, ...db.tickets];
      return tk;
    },
    submit_feedback: answered,
    feedback_dismiss: answered,
    accessibility_status: () => true,
    microphone_status: () => false,
    prepare_microphone_access: () => false,
    input_monitoring_status: () => true,
    platform_info: () => ({ os: 'linux', session: 'x11', decoration_layout: 'icon:minimize,maximize,close' }),
    audio_devices: () => db.microphones.map((d) => ({ ...d, selected: d.id === db.microphone })),
    set_audio_device: (a) => {
      if (a.id && !db.microphones.some((d) => d.id === a.id)) throw new Error(`no such input device: ${a.id}`);
      db.microphone = a.id || '';
      return null;
    },
    companion_service: () => ({ system_unit: true, start: 'sudo systemctl enable --now sorvel-server' }),
    history_list: () => (db.history ? db.dictations.map(asListed) : []),
    history_retype: (a) => {
      if (!dictationAt(a.n).text) throw new Error(`dictation ${dictationAt(a.n).id} has no text: try it again`);
      return null;
    },
    history_retry: (a) => {
      const d = dictationAt(a.n);
      if (!d.has_recording) throw new Error(`dictation ${d.id} has no kept recording`);
      Object.assign(d, { raw: 'see you tomorrow', text: 'See you tomorrow.', status: 'typed', error: '', has_recording: false });
      return asListed(d);
    },
    history_clear: () => {
      db.dictations = [];
      return null;
    },
    set_history_enabled: (a) => {
      db.history = !!a.enabled;
      if (!db.history) db.dictations = [];
      return null;
    },
    set_live_words: (a) => {
      db.liveWords = !!a.enabled;
      return null;
    },
    copy_text: () => null,
    autostart_status: () => db.autostart,
    set_autostart: (a) => {
      db.autostart = !!a.enabled;
      return null;
    },
  };
  return {
    invoke(command, args = {}) {
      const answer = answers[command];
      return new Promise((resolve, reject) => setTimeout(() => {
        try {
          resolve(answer ? answer(args) : null);
        } catch (e) {
          reject(e);
        }
      }, 150));
    },
    listen() {
      return Promise.resolve(() => {});
    },
  };
}
