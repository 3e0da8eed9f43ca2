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
