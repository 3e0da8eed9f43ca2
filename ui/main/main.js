// Sorvel main window: sign-in, onboarding, dashboard, dictionary, settings,
// the feedback sheet and support tickets. Every screen is rebuilt as one
// markup string on render; all data and work live on the native side, reached
// through window.__SORVEL__ (invoke / listen). The exports let the page tests
// and the screenshot script reach the state and the pure helpers.

import { startBloom } from '../shared/bloom.js';
import { platformTables } from '../shared/platform-text.js';
import { atRest, onRestChange, watchRest } from '../shared/rest.js';

const SITE_URL = 'https://sorvel.app';
const SITE_NAME = 'sorvel.app';
const OB_TOTAL = 6;
const POLL_MS = 1500;

// ---------------------------------------------------------------------------
// Messages
// ---------------------------------------------------------------------------

export const MESSAGES = {
  ru: {
    tabDashboard: 'Обзор',
    tabDictionary: 'Словарь',
    tabSettings: 'Настройки',
    tipText: 'Зажмите {key} где угодно и говорите — текст напечатается сам.',
    errBadcreds: 'Неверный email или пароль',
    errNetwork: 'Нет связи с сервером. Проверьте интернет.',
    errEmailTaken: 'Этот email уже зарегистрирован',

    signIn: 'Войти',
    signUp: 'Создать',
    authTitleLogin: 'С возвращением',
    authTitleRegister: 'Добро пожаловать',
    authSubLogin: 'Войдите, чтобы продолжить диктовать.',
    name: 'Имя',
    namePh: 'Как вас зовут',
    email: 'Email',
    password: 'Пароль',
    passwordPhReg: 'Минимум 6 символов',
    passwordPhLogin: 'Ваш пароль',
    ctaRegister: 'Создать аккаунт',
    ctaLogin: 'Войти',
    haveAccount: 'Уже есть аккаунт?',
    noAccount: 'Нет аккаунта?',
    switchToLogin: 'Войти',
    switchToRegister: 'Создать',
    errFields: 'Заполните все поля',
    errEmail: 'Введите корректный email',
    errShortPass: 'Пароль слишком короткий (мин. 6)',

    greet: 'Привет, {name}',
    greetNoName: 'Привет',
    statsTitle: 'Транскрипции',
    statEmpty: 'Пока пусто — зажмите ⌥ и скажите что-нибудь.',
    dictTitle: 'Личный словарь',
    dictSub: 'Имена, термины и бренды, которые Sorvel будет писать правильно.',
    dictPh: 'Добавить слово…',
    dictEmpty: 'Словарь пуст. Добавьте имена и термины выше.',
    dictNote: 'Слова хранятся на этом Mac и учитываются при чистке текста.',
    dictLocked: 'Словарь работает только при включённой чистке текста.',
    dictEnable: 'Перейти и включить',
    dictEnableHint: 'Личные слова учитываются сервисом «причесать» при обработке диктовки.',

    setPrefs: 'Параметры',
    setUiLang: 'Язык интерфейса',
    setDictModel: 'Модель распознавания',
    setDictModelSub: 'Русский + английский, авто',
    setPolish: 'Чистка текста',
    setPolishSub: 'Причесать текст: пунктуация, пробелы, регистр',
    setAutostart: 'Запускать при входе',
    setAutostartSub: 'Sorvel запускается, когда вы входите в систему',
    setAccess: 'Доступ',
    setAccessibility: 'Универсальный доступ',
    setAccessibilitySub: 'Нужен, чтобы печатать текст за вас',
    setMicrophone: 'Микрофон',
    setMicrophoneSub: 'Нужен, чтобы слышать речь',
    setInputMon: 'Мониторинг ввода',
    setInputMonSub: 'Нужен для глобальной клавиши ⌥',
    granted: 'Разрешён',
    fix: 'Исправить',
    logout: 'Выйти',
    obStep: 'Шаг {n} из {total}',
    obWelcome: 'Добро пожаловать в Sorvel',
    obWelcomeSub: 'Голосовая клавиатура для macOS — говорите, текст печатается сам.',
    obTrustTitle: 'Доверие macOS',
    obTrustSub: 'Если macOS пишет «не удаётся проверить на вредоносное ПО» — сделайте один раз:',
    obTrust1: 'Перетащите Sorvel в Applications',
    obTrust2: 'Правой кнопкой → Open → Open (не двойной клик)',
    obAccTitle: 'Универсальный доступ',
    obAccSub: 'Без него Sorvel не сможет печатать текст за вас.',
    obAccHint: 'Sorvel попросит доступ — подтвердите в системном окне или включите в Настройках.',
    obMicTitle: 'Микрофон',
    obMicSub: 'Нужен, чтобы слышать вашу речь.',
    obMicHint: 'Разрешите микрофон — без него диктовка не работает.',
    obTryTitle: 'Попробуйте здесь',
    obTrySub: 'Нажмите в поле ниже, зажмите Right ⌥ и говорите. Отпустите ⌥ — текст появится в поле. Не нажимайте на пилюлю снизу экрана.',
    obTryPh: 'Текст появится здесь после диктовки…',
    obDoneTitle: 'Готово!',
    obDoneSub: 'Зажимайте ⌥ в любом приложении — Notes, Telegram, браузер.',
    obNext: 'Далее',
    obStart: 'Начать пользоваться',
    obGranted: 'Разрешено',
    obNeed: 'Нужно разрешение',
    obOpenSettings: 'Открыть настройки',

    fbTitle: 'Как вам Sorvel?',
    fbSub: 'Ваш отзыв помогает нам стать лучше.',
    fbPromptHigh: 'Что вам особенно нравится?',
    fbPromptMid: 'Что можно улучшить?',
    fbPromptLow: 'Что пошло не так?',
    fbCommentPh: 'Комментарий (необязательно)',
    fbSubmit: 'Отправить отзыв',
    fbThanks: 'Спасибо!',
    fbThanksSub: 'Мы ценим ваш отзыв.',
    setSupport: 'Поддержка',
    ticketNew: 'Новое обращение',
    ticketSubject: 'Тема',
    ticketMessage: 'Сообщение',
    ticketSend: 'Отправить',
    ticketEmpty: 'Обращений пока нет.',
    ticketStatusOpen: 'Открыто',
    ticketStatusInProgress: 'В работе',
    ticketStatusResolved: 'Решено',
    ticketStatusClosed: 'Закрыто',
    ticketErr: 'Не удалось отправить. Проверьте интернет.',
  },
  en: {
    tabDashboard: 'Overview',
    tabDictionary: 'Dictionary',
    tabSettings: 'Settings',
    tipText: 'Hold {key} anywhere and speak — the text types itself.',
    errBadcreds: 'Wrong email or password',
    errNetwork: "Can't reach the server. Check your connection.",
    errEmailTaken: 'That email is already registered',

    signIn: 'Sign in',
    signUp: 'Sign up',
    authTitleLogin: 'Welcome back',
    authTitleRegister: 'Welcome to Sorvel',
    authSubLogin: 'Sign in to keep dictating.',
    name: 'Name',
    namePh: 'Your name',
    email: 'Email',
    password: 'Password',
    passwordPhReg: 'At least 6 characters',
    passwordPhLogin: 'Your password',
    ctaRegister: 'Create account',
    ctaLogin: 'Sign in',
    haveAccount: 'Already have an account?',
    noAccount: 'No account yet?',
    switchToLogin: 'Sign in',
    switchToRegister: 'Create one',
    errFields: 'Please fill in all fields',
    errEmail: 'Enter a valid email',
    errShortPass: 'Password too short (min 6)',

    greet: 'Hi, {name}',
    greetNoName: 'Hi there',
    statsTitle: 'Transcriptions',
    statEmpty: 'Nothing yet — hold ⌥ and say something.',
    dictTitle: 'Personal dictionary',
    dictSub: 'Names, terms and brands Sorvel should always spell right.',
    dictPh: 'Add a word…',
    dictEmpty: 'No words yet. Add names and terms above.',
    dictNote: 'Saved on this Mac and used when cleaning up your text.',
    dictLocked: 'Dictionary is only used when text cleanup is enabled.',
    dictEnable: 'Go enable it',
    dictEnableHint: 'Personal words are sent to the polish service when cleanup runs.',

    setPrefs: 'Preferences',
    setUiLang: 'Interface language',
    setDictModel: 'Recognition model',
    setDictModelSub: 'Russian + English, automatic',
    setPolish: 'Text cleanup',
    setPolishSub: 'Polish text: punctuation, spacing, capitalization',
    setAutostart: 'Start at login',
    setAutostartSub: 'Sorvel starts when you sign in',
    setAccess: 'Permissions',
    setAccessibility: 'Accessibility',
    setAccessibilitySub: 'Needed to type text for you',
    setMicrophone: 'Microphone',
    setMicrophoneSub: 'Needed to hear your speech',
    setInputMon: 'Input Monitoring',
    setInputMonSub: 'Needed for the global ⌥ shortcut',
    granted: 'Granted',
    fix: 'Fix',
    logout: 'Sign out',
    obStep: 'Step {n} of {total}',
    obWelcome: 'Welcome to Sorvel',
    obWelcomeSub: 'A macOS voice keyboard — speak, and text types itself.',
    obTrustTitle: 'macOS trust',
    obTrustSub: 'If macOS says it “cannot check for malicious software”, follow these steps once.',
    obTrust1: 'Drag Sorvel into Applications',
    obTrust2: 'Right-click → Open → Open (not double-click)',
    obAccTitle: 'Accessibility',
    obAccSub: 'Required so Sorvel can type into other apps.',
    obAccHint: 'Sorvel will ask for access — approve the system dialog or enable it in Settings.',
    obMicTitle: 'Microphone',
    obMicSub: 'Required so Sorvel can hear you.',
    obMicHint: "Allow the microphone — dictation won't work without it.",
    obTryTitle: 'Try it here',
    obTrySub: "Click the box below, hold Right ⌥ and speak. Release ⌥ — text appears in the box. Don't click the bottom pill — it only shows status.",
    obTryPh: 'Your dictated text will appear here…',
    obDoneTitle: "You're set!",
    obDoneSub: 'Hold ⌥ in any app — Notes, Slack, browser.',
    obNext: 'Next',
    obStart: 'Start using Sorvel',
    obGranted: 'Granted',
    obNeed: 'Needs permission',
    obOpenSettings: 'Open Settings',

    fbTitle: "How's Sorvel?",
    fbSub: 'Your feedback helps us get better.',
    fbPromptHigh: 'What do you love most?',
    fbPromptMid: 'What could be better?',
    fbPromptLow: 'What went wrong?',
    fbCommentPh: 'Comment (optional)',
    fbSubmit: 'Send feedback',
    fbThanks: 'Thank you!',
    fbThanksSub: 'We really appreciate it.',
    setSupport: 'Support',
    ticketNew: 'New ticket',
    ticketSubject: 'Subject',
    ticketMessage: 'Message',
    ticketSend: 'Send',
    ticketEmpty: 'No tickets yet.',
    ticketStatusOpen: 'Open',
    ticketStatusInProgress: 'In progress',
    ticketStatusResolved: 'Resolved',
    ticketStatusClosed: 'Closed',
    ticketErr: 'Could not send. Check your connection.',
  },
};

const FB_TAGS = {
  ru: {
    high: ['Точность', 'Скорость', 'Не мешает', 'Пунктуация', 'Работает везде'],
    mid: ['Точность', 'Скорость', 'Пунктуация', 'Удобство', 'Стабильность'],
    low: ['Ошибки распознавания', 'Медленно', 'Неудобно', 'Плохая пунктуация', 'Баги / вылеты'],
  },
  en: {
    high: ['Accuracy', 'Speed', 'Stays out of the way', 'Punctuation', 'Works everywhere'],
    mid: ['Accuracy', 'Speed', 'Punctuation', 'Ease of use', 'Stability'],
    low: ['Recognition errors', 'Too slow', 'Awkward', 'Poor punctuation', 'Bugs / crashes'],
  },
};

// Tables looked up with keys from outside (a server's status, a stored
// language) have no prototype: "constructor" or "__proto__" finds nothing.
const lookupTable = (entries) => Object.freeze(Object.assign(Object.create(null), entries));

const TICKET_STATUS = lookupTable({
  open: 'ticketStatusOpen',
  in_progress: 'ticketStatusInProgress',
  resolved: 'ticketStatusResolved',
  closed: 'ticketStatusClosed',
});

// ---------------------------------------------------------------------------
// Page state
// ---------------------------------------------------------------------------

export const state = {
  payload: null,
  lang: 'en',
  route: 'auth',
  authMode: 'register',
  feedbackShown: false,
  fb: null,
  onboardingStep: 0,
  tickets: null,
  ticketsLoading: false,
  heroTimer: null,
  pollTimer: null,
  platform: null,
};

// The platform tables in force (platform-text.js), set from platform_info at start.
let platformWords = platformTables(null);

// ---------------------------------------------------------------------------
// Shared operations
// ---------------------------------------------------------------------------

const ESC = { '&': '&amp;', '<': '&lt;', '>': '&gt;', '"': '&quot;', "'": '&#39;' };

/** HTML-escapes a value; null and undefined give the empty text. */
export function esc(value) {
  return value == null ? '' : String(value).replace(/[&<>"']/g, (c) => ESC[c]);
}

// Only a table's own entries count: a key or language named like a built-in
// ("constructor", "__proto__") finds nothing.
const own = (table, k) => (table && Object.hasOwn(table, k) ? table[k] : undefined);

function lookup(lang, key) {
  for (const table of platformWords) {
    const text = own(own(table, lang), key);
    if (text !== undefined) return text;
  }
  return own(own(MESSAGES, lang), key);
}

/**
 * Text of `key` in the current language, else English, else the key; fills {name} placeholders.
 * The platform's own words (platform-text.js) come before the message table's.
 */
export function t(key, vars) {
  let text = lookup(state.lang, key) ?? lookup('en', key) ?? key;
  if (vars) for (const [name, value] of Object.entries(vars)) text = text.split(`{${name}}`).join(String(value));
  return text;
}

/** Escaped message for markup; `vars` hold markup that is already safe (escaped text or our own tags). */
function h(key, vars = {}) {
  return esc(t(key)).replace(/\{(\w+)\}/g, (m, name) => (name in vars ? String(vars[name]) : m));
}

function plural(n, en, ru) {
  if (state.lang !== 'ru') return n === 1 ? en[0] : en[1];
  const m10 = n % 10;
  const m100 = n % 100;
  if (m10 === 1 && m100 !== 11) return ru[0];
  if (m10 >= 2 && m10 <= 4 && !(m100 >= 12 && m100 <= 14)) return ru[1];
  return ru[2];
}

/** "word" in the current language for the count `n`. */
export function wordsWord(n) {
  return plural(n, ['word', 'words'], ['слово', 'слова', 'слов']);
}

/** "transcription" in the current language for the count `n`. */
export function transWord(n) {
  return plural(n, ['transcription', 'transcriptions'], ['транскрипция', 'транскрипции', 'транскрипций']);
}

/** Turns a native error text into the message shown to the user. */
function mapErr(text) {
  const raw = text == null ? '' : String(text);
  const low = raw.toLowerCase();
  if (low.includes('invalid email or password')) return t('errBadcreds');
  if (low.includes('network')) return t('errNetwork');
  if (low.includes('taken') || low.includes('already')) return t('errEmailTaken');
  return raw || t('errNetwork');
}

/** "ru" when the browser's language starts with "ru", otherwise "en". */
function navLang() {
  const l = (navigator.language || '').slice(0, 2).toLowerCase();
  return l === 'ru' ? 'ru' : 'en';
}

/** Takes the platform_info answer ({ os, session }); anything else keeps the message table's words. */
export function setPlatform(info) {
  state.platform = info && typeof info === 'object' ? { os: String(info.os), session: String(info.session) } : null;
  platformWords = platformTables(state.platform);
}

/** Switches the interface language, stores it when `persist`, and re-renders. */
export function setUiLang(lang, persist = true) {
  state.lang = lang === 'ru' ? 'ru' : 'en';
  document.documentElement.lang = state.lang;
  if (persist) call('set_ui_lang', { lang: state.lang }).catch(() => {});
  render();
}

// ---------------------------------------------------------------------------
// Bridge
// ---------------------------------------------------------------------------

const bridge = window.__SORVEL__ || previewBridge();

function call(command, args = {}) {
  return bridge.invoke(command, args);
}

function errText(e) {
  if (typeof e === 'string') return e;
  return (e && e.message) || '';
}

// ---------------------------------------------------------------------------
// Icons (24-unit line drawings in the current colour)
// ---------------------------------------------------------------------------

const ICON_PATHS = {
  check: '<path d="M5 12.5l4.5 4.5L19 7.5"/>',
  mic: '<rect x="9" y="3" width="6" height="11" rx="3"/><path d="M5.5 11a6.5 6.5 0 0 0 13 0M12 17.5V21M8.5 21h7"/>',
  plus: '<path d="M12 5v14M5 12h14"/>',
  x: '<path d="M6.5 6.5l11 11M17.5 6.5l-11 11"/>',
  book: '<path d="M5 19.5v-15A1.5 1.5 0 0 1 6.5 3H19v15H6.5A1.5 1.5 0 0 0 5 19.5z"/><path d="M5 19.5A1.5 1.5 0 0 0 6.5 21H19v-3"/>',
  bolt: '<path d="M13 2.5L5 13.5h6l-1 8 8-11h-6z"/>',
  shield: '<path d="M12 3l7.5 3v5.5c0 4.6-3.2 8.3-7.5 9.5-4.3-1.2-7.5-4.9-7.5-9.5V6z"/><path d="M9 12l2.2 2.2L15.5 10"/>',
  logout: '<path d="M9.5 4H6a2 2 0 0 0-2 2v12a2 2 0 0 0 2 2h3.5M15.5 16.5L20 12l-4.5-4.5M20 12H9"/>',
  home: '<path d="M3.5 11L12 4l8.5 7"/><path d="M5.5 9.5V20h13V9.5"/><path d="M10 20v-5.5h4V20"/>',
  sliders: '<path d="M4 7h9M17 7h3M4 12h3M11 12h9M4 17h11M19 17h1"/><circle cx="15" cy="7" r="2"/><circle cx="9" cy="12" r="2"/><circle cx="17" cy="17" r="2"/>',
  star: '<path d="M12 2.8l2.8 5.8 6.3.9-4.6 4.4 1.1 6.3L12 17.3l-5.6 2.9 1.1-6.3-4.6-4.4 6.3-.9z"/>',
};

function icon(name) {
  return `<svg class="ic" viewBox="0 0 24 24" fill="none" stroke="currentColor" stroke-width="2" stroke-linecap="round" stroke-linejoin="round" aria-hidden="true">${ICON_PATHS[name]}</svg>`;
}

// ---------------------------------------------------------------------------
// Frame: routing and rendering
// ---------------------------------------------------------------------------

const view = document.getElementById('view');
const tabbar = document.getElementById('tabbar');
const modal = document.getElementById('modal');
const $ = (sel) => view.querySelector(sel);

const SCREENS = {
  auth: { html: authHtml, bind: bindAuth },
  onboarding: { html: onboardingHtml, bind: bindOnboarding },
  dashboard: { html: dashboardHtml, bind: () => {} },
  dictionary: { html: dictionaryHtml, bind: bindDictionary },
  settings: { html: settingsHtml, bind: bindSettings },
};

/** Shows `route`, with the tab bar only for a signed-in user outside sign-in and onboarding. */
export function go(route) {
  state.route = route;
  tabbar.hidden = !(state.payload?.authed && route !== 'auth' && route !== 'onboarding');
  render();
}

/** Redraws the current screen from the page state. */
export function render() {
  stopPoll();
  const name = Object.hasOwn(SCREENS, state.route) ? state.route : 'auth';
  const screen = SCREENS[name];
  view.innerHTML = `<div class="screen screen-${name}">${screen.html()}</div>`;
  view.scrollTop = 0;
  screen.bind();
  renderTabbar();
}

const TABS = [
  ['dashboard', 'home', 'tabDashboard'],
  ['dictionary', 'book', 'tabDictionary'],
  ['settings', 'sliders', 'tabSettings'],
];

function renderTabbar() {
  if (tabbar.hidden) return;
  tabbar.innerHTML = TABS.map(([route, ic, key]) =>
    `<button type="button" class="tab${state.route === route ? ' on' : ''}" data-route="${route}">${icon(ic)}<span>${h(key)}</span></button>`,
  ).join('');
}

function onSessionChanged(payload) {
  state.payload = payload;
  if (!payload?.authed) {
    state.authMode = 'login';
    go('auth');
  } else if (state.route === 'auth') {
    if (!payload.onboardingComplete) {
      state.onboardingStep = 0;
      go('onboarding');
    } else {
      go('dashboard');
    }
  } else {
    render();
  }
}

function onUsageUpdated(payload) {
  state.payload = payload;
  if (state.route === 'dashboard') render();
}

function onVisible() {
  if (document.visibilityState !== 'visible') return;
  if (state.route === 'settings') refreshPerms();
  else if (state.route === 'onboarding' && state.onboardingStep === 2) checkPerm('accessibility_status');
  else if (state.route === 'onboarding' && state.onboardingStep === 3) checkPerm('microphone_status');
}

// ---------------------------------------------------------------------------
// Sign-in and registration
// ---------------------------------------------------------------------------

function heroBars() {
  let bars = '';
  for (let i = 0; i < 15; i++) {
    const c = 1 - Math.abs((2 * i) / 14 - 1);
    const peak = (0.3 + 0.7 * c + (Math.random() * 0.16 - 0.08)).toFixed(2);
    const dur = (0.6 + Math.random() * 0.5).toFixed(2);
    const delay = (Math.random() * 0.8).toFixed(2);
    bars += `<i style="--peak:${peak};animation-duration:${dur}s;animation-delay:-${delay}s;opacity:${(0.5 + 0.5 * c).toFixed(2)}"></i>`;
  }
  return bars;
}

function field(id, labelKey, attrs) {
  return `<label class="field"><span class="field-label">${h(labelKey)}</span>` +
    `<input id="${id}" ${attrs} spellcheck="false" autocapitalize="off" autocorrect="off"></label>`;
}

function authHtml() {
  const reg = state.authMode !== 'login';
  return `<div class="auth">
    <div class="hero" aria-hidden="true">
      <div class="hero-glow"><span class="g-rec"></span><span class="g-think"></span></div>
      <div class="hero-pill"><div class="hero-bars">${heroBars()}</div><div class="hero-dots"><i></i><i></i><i></i></div></div>
    </div>
    <h1 class="auth-title">${h(reg ? 'authTitleRegister' : 'authTitleLogin')}</h1>
    ${reg ? '' : `<p class="auth-sub">${h('authSubLogin')}</p>`}
    <div class="card auth-card">
      <div class="seg seg-full" role="tablist">
        <button type="button" class="${reg ? '' : 'on'}" data-mode="login">${h('signIn')}</button>
        <button type="button" class="${reg ? 'on' : ''}" data-mode="register">${h('signUp')}</button>
      </div>
      <form id="auth-form" novalidate>
        ${reg ? field('f-name', 'name', `type="text" autocomplete="name" placeholder="${h('namePh')}"`) : ''}
        ${field('f-email', 'email', 'type="email" autocomplete="email" placeholder="you@example.com"')}
        ${field('f-pass', 'password', `type="password" autocomplete="${reg ? 'new-password' : 'current-password'}" placeholder="${h(reg ? 'passwordPhReg' : 'passwordPhLogin')}"`)}
        <p class="form-err" id="auth-err" role="alert"></p>
        <button type="submit" class="btn primary" id="auth-submit"><span class="lbl">${h(reg ? 'ctaRegister' : 'ctaLogin')}</span></button>
      </form>
    </div>
    <p class="switch">${reg
      ? `${h('haveAccount')} <button type="button" class="link" data-mode="login">${h('switchToLogin')}</button>`
      : `${h('noAccount')} <button type="button" class="link" data-mode="register">${h('switchToRegister')}</button>`}</p>
  </div>`;
}

function bindAuth() {
  for (const b of view.querySelectorAll('[data-mode]')) {
    b.addEventListener('click', () => {
      state.authMode = b.dataset.mode;
      render();
    });
  }
  $('#auth-form').addEventListener('submit', (e) => {
    e.preventDefault();
    submitAuth();
  });
  const first = $(state.authMode === 'login' ? '#f-email' : '#f-name');
  setTimeout(() => first.isConnected && first.focus(), 90);
  startHero();
}

// The hero pill alternates between recording and thinking while the window
// is in use; at rest it holds its recording look (the CSS stills its bars).
function startHero() {
  clearTimeout(state.heroTimer);
  const hero = $('.hero');
  const step = (thinking) => {
    state.heroTimer = null;
    if (!hero.isConnected) return;
    if (atRest()) {
      hero.classList.remove('thinking');
      return;
    }
    hero.classList.toggle('thinking', thinking);
    state.heroTimer = setTimeout(() => step(!thinking), thinking ? 1200 : 2200);
  };
  step(false);
}

function wakeHero() {
  if ($('.hero')) startHero();
}

const EMAIL_SHAPE = /.+@.+\..+/s;

/** Checks the sign-in fields; answers the message key of the first problem, or null. */
function authProblem(mode, name, email, password) {
  if ((mode === 'register' && !name) || !email || !password) return 'errFields';
  if (!EMAIL_SHAPE.test(email)) return 'errEmail';
  if (mode === 'register' && password.length < 6) return 'errShortPass';
  return null;
}

async function submitAuth() {
  const errEl = $('#auth-err');
  const button = $('#auth-submit');
  errEl.textContent = '';
  const mode = state.authMode === 'login' ? 'login' : 'register';
  const name = mode === 'register' ? $('#f-name').value.trim() : '';
  const email = $('#f-email').value.trim();
  const password = $('#f-pass').value;
  const problem = authProblem(mode, name, email, password);
  if (problem) {
    errEl.textContent = t(problem);
    return;
  }
  setBusy(button, true);
  try {
    state.payload = mode === 'register'
      ? await call('auth_register', { name, email, password })
      : await call('auth_login', { email, password });
  } catch (e) {
    setBusy(button, false);
    errEl.textContent = mapErr(errText(e));
    return;
  }
  if (!state.payload?.onboardingComplete) {
    state.onboardingStep = 0;
    go('onboarding');
  } else {
    go('dashboard');
  }
  maybeFeedback();
}

function setBusy(button, busy) {
  button.classList.toggle('busy', busy);
  button.disabled = busy;
  button.setAttribute('aria-busy', busy ? 'true' : 'false');
}

// ---------------------------------------------------------------------------
// Dashboard and dictionary
// ---------------------------------------------------------------------------

/** First run of non-space characters of the user's trimmed name ('' when none). */
function firstName(payload) {
  const name = String(payload?.user?.name ?? '').trim();
  return name ? name.split(/\s+/)[0] : '';
}

function tipBox() {
  return `<div class="tip">${icon('bolt')}<span>${h('tipText', { key: `<kbd class="keycap">${h('keyCap')}</kbd>` })}</span></div>`;
}

function dashboardHtml() {
  const p = state.payload || {};
  const first = firstName(p);
  const total = Number(p.usageTotal) || 0;
  const stats = total === 0
    ? `<div class="stat-empty">${icon('mic')}<p>${h('statEmpty')}</p></div>`
    : `<div class="stat"><span class="stat-num">${esc(total)}</span> <span class="stat-word">${esc(transWord(total))}</span></div>`;
  return `<h2 class="greet">${first ? h('greet', { name: esc(first) }) : h('greetNoName')} <span class="wave" aria-hidden="true">👋</span></h2>
    <div class="sec"><h3>${h('statsTitle')}</h3><span class="badge">RU + EN</span></div>
    <div class="card stats">${stats}</div>
    ${tipBox()}`;
}

function dictionaryHtml() {
  const head = `<h2 class="title">${h('dictTitle')}</h2><p class="sub">${h('dictSub')}</p>`;
  if (state.payload?.polish === false) {
    return `${head}<div class="callout">
      <p class="callout-text">${h('dictLocked')}</p>
      <p class="callout-hint">${h('dictEnableHint')}</p>
      <button type="button" class="btn primary" id="dict-enable"><span class="lbl">${h('dictEnable')}</span></button>
    </div>`;
  }
  return `${head}<form class="dict-add" id="dict-form" novalidate>
      <input class="input" id="dict-in" type="text" maxlength="60" placeholder="${h('dictPh')}" spellcheck="false" autocomplete="off" autocapitalize="off" autocorrect="off">
      <button type="submit" class="btn primary btn-add" aria-label="add">${icon('plus')}</button>
    </form>
    <div id="dict-body">${dictBodyHtml()}</div>`;
}

function dictWords() {
  return Array.isArray(state.payload?.dictionary) ? state.payload.dictionary : [];
}

function dictBodyHtml() {
  const words = dictWords();
  if (!words.length) return `<div class="empty">${icon('book')}<p>${h('dictEmpty')}</p></div>`;
  const chips = words.map((w, i) =>
    `<span class="chip"><span class="chip-word">${esc(w)}</span><button type="button" class="chip-x" data-i="${i}" aria-label="remove">${icon('x')}</button></span>`,
  ).join('');
  return `<div class="chips">${chips}</div>
    <div class="dict-foot"><span class="dict-note">${h('dictNote')}</span><span class="dict-count">${words.length} ${esc(wordsWord(words.length))}</span></div>`;
}

function bindDictionary() {
  const enable = $('#dict-enable');
  if (enable) {
    enable.addEventListener('click', () => go('settings'));
    return;
  }
  const input = $('#dict-in');
  $('#dict-form').addEventListener('submit', (e) => {
    e.preventDefault();
    addWord(input);
  });
  bindChips();
  setTimeout(() => input.isConnected && input.focus(), 90);
}

function bindChips() {
  for (const b of view.querySelectorAll('.chip-x')) {
    b.addEventListener('click', () => {
      const word = dictWords()[Number(b.dataset.i)];
      saveDict(dictWords().filter((w) => w !== word));
    });
  }
}

function addWord(input) {
  const w = input.value.trim();
  if (!w) return;
  const low = w.toLowerCase();
  if (!dictWords().some((x) => String(x).toLowerCase() === low)) saveDict([w, ...dictWords()]);
  input.value = '';
  input.focus();
}

async function saveDict(words) {
  let kept;
  try {
    kept = await call('dict_set', { words });
  } catch {
    kept = words;
  }
  if (state.payload) state.payload.dictionary = Array.isArray(kept) ? kept : words;
  const body = $('#dict-body');
  if (body) {
    body.innerHTML = dictBodyHtml();
    bindChips();
  }
}

// ---------------------------------------------------------------------------
// Settings
// ---------------------------------------------------------------------------

/** Avatar letter: the name, else the e-mail, else "?", trimmed; its first character upper-cased. */
export function avatarInitial(user) {
  const source = user?.name ? String(user.name) : user?.email ? String(user.email) : '?';
  const first = [...source.trim()][0];
  return first ? first.toUpperCase() : '?';
}

// Cell id, label key, status command, "open" command, key of the command a user runs (Linux).
const PERMS = [
  ['perm-acc', 'setAccessibility', 'accessibility_status', 'open_accessibility_settings', 'cmdAccessibility'],
  ['perm-mic', 'setMicrophone', 'microphone_status', 'open_microphone_settings', 'cmdMicrophone'],
  ['perm-inp', 'setInputMon', 'input_monitoring_status', 'open_input_monitoring_settings', 'cmdInputMon'],
];

function row(labelKey, subKey, right) {
  return `<div class="row"><div class="row-main"><div class="row-label">${h(labelKey)}</div>` +
    `${subKey ? `<div class="row-sub">${h(subKey)}</div>` : ''}</div><div class="row-end">${right}</div></div>`;
}

function settingsHtml() {
  const p = state.payload || {};
  const u = p.user || {};
  const name = String(u.name ?? '').trim();
  const polishOn = p.polish !== false;
  const langSeg = `<div class="seg seg-small">${['ru', 'en'].map((l) =>
    `<button type="button" class="${state.lang === l ? 'on' : ''}" data-lang="${l}">${l.toUpperCase()}</button>`).join('')}</div>`;
  const toggle = `<button type="button" class="toggle${polishOn ? ' on' : ''}" id="polish-toggle" role="switch" aria-checked="${polishOn}" aria-label="${h('setPolish')}"><i></i></button>`;
  const autostart = `<button type="button" class="toggle" id="autostart-toggle" role="switch" aria-checked="false" aria-label="${h('setAutostart')}"><i></i></button>`;
  return `<div class="profile">
      <div class="avatar">${esc(avatarInitial(u))}</div>
      <div class="profile-text"><div class="profile-name">${name ? esc(name) : '—'}</div><div class="profile-email">${esc(u.email)}</div></div>
    </div>
    <div class="sec"><h3>${h('setPrefs')}</h3></div>
    <div class="list">
      ${row('setUiLang', null, langSeg)}
      ${row('setDictModel', 'setDictModelSub', '<span class="pill ok">RU + EN</span>')}
      ${row('setPolish', 'setPolishSub', toggle)}
      ${row('setAutostart', 'setAutostartSub', autostart)}
    </div>
    <div class="sec"><h3>${h('setAccess')}</h3></div>
    <div class="list">
      ${PERMS.map(([id, key]) => row(key, `${key}Sub`, `<span class="cell" id="${id}"><span class="pill no">…</span></span>`)).join('')}
    </div>
    <div class="sec"><h3>${h('setSupport')}</h3><button type="button" class="mini" id="ticket-new">${icon('plus')}<span>${h('ticketNew')}</span></button></div>
    <div class="list tickets" id="tickets">${ticketsHtml()}</div>
    <button type="button" class="btn ghost logout" id="logout">${icon('logout')}<span class="lbl">${h('logout')}</span></button>
    <p class="about"><a href="${SITE_URL}" class="site" data-act="site">${SITE_NAME}</a> · Sorvel v${esc(p.version)}</p>`;
}

function bindSettings() {
  for (const b of view.querySelectorAll('[data-lang]')) {
    b.addEventListener('click', () => {
      if (b.dataset.lang !== state.lang) setUiLang(b.dataset.lang);
    });
  }
  const toggle = $('#polish-toggle');
  toggle.addEventListener('click', () => {
    const enabled = state.payload?.polish === false;
    if (state.payload) state.payload.polish = enabled;
    showSwitch(toggle, enabled);
    call('set_polish', { enabled }).catch(() => {});
  });
  bindAutostart($('#autostart-toggle'));
  $('#logout').addEventListener('click', signOut);
  $('#ticket-new').addEventListener('click', openTicketForm);
  loadTickets();
  refreshPerms();
  startPoll(refreshPerms);
}

/** Draws a switch on or off. */
function showSwitch(toggle, on) {
  toggle.classList.toggle('on', on);
  toggle.setAttribute('aria-checked', String(on));
}

/** The start-at-login switch: shows whether the autostart entry exists, and writes or removes it. */
function bindAutostart(toggle) {
  const read = () => call('autostart_status').then((on) => toggle.isConnected && showSwitch(toggle, on === true), () => {});
  toggle.addEventListener('click', async () => {
    const enabled = toggle.getAttribute('aria-checked') !== 'true';
    showSwitch(toggle, enabled);
    await call('set_autostart', { enabled }).catch(() => {});
    read();
  });
  read();
}

async function permStatus(command) {
  try {
    return (await call(command)) === true;
  } catch {
    return false;
  }
}

async function refreshPerms() {
  const results = [];
  for (const [, , status] of PERMS) results.push(await permStatus(status));
  PERMS.forEach(([id, , , open], i) => {
    const cell = $(`#${id}`);
    if (!cell) return;
    if (results[i]) {
      cell.innerHTML = `<span class="pill ok">${h('granted')}</span>`;
    } else {
      cell.innerHTML = `<button type="button" class="mini">${h('fix')}</button>`;
      cell.firstChild.addEventListener('click', () => fixPerm(open));
    }
  });
}

/**
 * Opens the desktop's settings for a permission. On Linux a permission that is
 * granted by a command (the session's table names it) shows a help sheet with
 * that command instead, and so does a desktop without a settings program.
 */
async function fixPerm(open) {
  const perm = PERMS.find((p) => p[3] === open);
  if (state.platform?.os !== 'linux' || !perm) {
    call(open).catch(() => {});
    return;
  }
  if (!t(perm[4])) {
    try {
      await call(open);
      return;
    } catch {
      // no settings program here: the help sheet says what grants it
    }
  }
  openPermHelp(perm);
}

function openPermHelp([, key, , , cmdKey]) {
  const command = t(cmdKey);
  const sheet = openModal(`<div class="help"><h3 class="sheet-title">${h(key)}</h3><p class="hint">${h(`${key}Sub`)}</p>` +
    `${command ? `<p class="hint">${h('helpRun')}</p><code>${esc(command)}</code>` : ''}</div>`);
  sheet.querySelector('.sheet-x').addEventListener('click', closeModal);
}

function startPoll(check) {
  stopPoll();
  check();
  state.pollTimer = setInterval(check, POLL_MS);
}

function stopPoll() {
  if (state.pollTimer) clearInterval(state.pollTimer);
  state.pollTimer = null;
}

async function signOut() {
  try {
    state.payload = await call('auth_logout');
  } catch {
    // keep the payload; the screen still goes to sign-in
  }
  state.feedbackShown = false;
  state.tickets = null;
  state.authMode = 'login';
  go('auth');
}

// ---------------------------------------------------------------------------
// Onboarding
// ---------------------------------------------------------------------------

const OB_STEPS = [
  { head: 'obWelcome', sub: 'obWelcomeSub', body: () => `<div class="card">${tipBox()}</div>` },
  {
    head: 'obTrustTitle', sub: 'obTrustSub',
    body: () => `<ol class="ob-list"><li>${h('obTrust1')}</li><li>${h('obTrust2')}</li><li><code>${h('obTrustCode')}</code></li></ol>`,
  },
  { head: 'obAccTitle', sub: 'obAccSub', body: () => permStep('obAccHint', 'shield', 'accessibility_status', 'open_accessibility_settings') },
  { head: 'obMicTitle', sub: 'obMicSub', body: () => permStep('obMicHint', 'mic', 'microphone_status', 'open_microphone_settings') },
  {
    head: 'obTryTitle', sub: 'obTrySub',
    body: () => `<textarea class="input try" rows="4" placeholder="${h('obTryPh')}"></textarea>`,
  },
  { head: 'obDoneTitle', sub: 'obDoneSub', body: () => `<div class="card done">${icon('check')}<span>${h('obStart')}</span></div>` },
];

function permStep(hintKey, ic, status, open) {
  return `<p class="hint">${h(hintKey)}</p>
    <div class="status" id="ob-status" data-status="${status}">${icon(ic)}<span>…</span></div>
    <button type="button" class="btn ghost" id="ob-open" data-open="${open}"><span class="lbl">${h('obOpenSettings')}</span></button>`;
}

function onboardingHtml() {
  const n = Math.min(Math.max(state.onboardingStep, 0), OB_TOTAL - 1);
  const step = OB_STEPS[n];
  const dots = OB_STEPS.map((_, i) => `<i class="${i === n ? 'on' : ''}"></i>`).join('');
  const back = n >= 1 && n <= 4
    ? `<button type="button" class="btn ghost" id="ob-back"><span class="lbl">${state.lang === 'ru' ? 'Назад' : 'Back'}</span></button>` : '';
  return `<div class="onboarding">
    <div class="ob-dots" aria-hidden="true">${dots}</div>
    <div class="ob-step">
      <div class="kicker">${h('obStep', { n: n + 1, total: OB_TOTAL })}</div>
      <h2 class="ob-title">${h(step.head)}</h2>
      <p class="sub">${h(step.sub)}</p>
      ${step.body()}
    </div>
    <div class="ob-actions">${back}<button type="button" class="btn primary" id="ob-next"><span class="lbl">${h(n === OB_TOTAL - 1 ? 'obStart' : 'obNext')}</span></button></div>
  </div>`;
}

function bindOnboarding() {
  stopPoll();
  const n = state.onboardingStep;
  $('#ob-back')?.addEventListener('click', () => {
    state.onboardingStep = Math.max(0, state.onboardingStep - 1);
    render();
  });
  $('#ob-next').addEventListener('click', onboardingNext);
  const open = $('#ob-open');
  if (open) open.addEventListener('click', () => fixPerm(open.dataset.open));
  if (n === 2) {
    call('request_accessibility_trust').catch(() => {});
    startPoll(() => checkPerm('accessibility_status'));
  } else if (n === 3) {
    requestAnimationFrame(() => call('prepare_microphone_access').catch(() => {}));
    startPoll(() => checkPerm('microphone_status'));
  }
}

async function checkPerm(command) {
  const ok = await permStatus(command);
  const box = $('#ob-status');
  if (!box || box.dataset.status !== command) return;
  box.classList.toggle('ok', ok);
  box.classList.toggle('no', !ok);
  box.lastElementChild.textContent = t(ok ? 'obGranted' : 'obNeed');
}

async function onboardingNext() {
  if (state.onboardingStep < OB_TOTAL - 1) {
    state.onboardingStep += 1;
    render();
    return;
  }
  stopPoll();
  try {
    state.payload = await call('complete_onboarding');
  } catch {
    // keep the payload; onboarding shows again on the next start
  }
  go('dashboard');
}

// ---------------------------------------------------------------------------
// Modal layer: feedback sheet and ticket form
// ---------------------------------------------------------------------------

function openModal(html) {
  modal.innerHTML = `<div class="sheet" role="dialog" aria-modal="true">` +
    `<button type="button" class="sheet-x" aria-label="close">${icon('x')}</button>${html}</div>`;
  modal.hidden = false;
  return modal.firstElementChild;
}

function closeModal() {
  modal.hidden = true;
  modal.innerHTML = '';
}

/** Offers the feedback sheet once per page lifetime when the payload says it is due. */
function maybeFeedback() {
  if (!state.payload?.feedbackDue || state.feedbackShown) return;
  state.feedbackShown = true;
  setTimeout(openFeedback, 700);
}

function starSvg() {
  return `<svg viewBox="0 0 24 24" aria-hidden="true">${ICON_PATHS.star}</svg>`;
}

function openFeedback() {
  state.fb = { rating: 0, tags: [] };
  const sheet = openModal(`<div class="fb">
    <h3 class="fb-title">${h('fbTitle')}</h3>
    <p class="sub center">${h('fbSub')}</p>
    <div class="stars">${[1, 2, 3, 4, 5].map((n) => `<button type="button" class="star" data-n="${n}" aria-label="${n}">${starSvg()}</button>`).join('')}</div>
    <div class="fb-detail" id="fb-detail">
      <p class="fb-prompt" id="fb-prompt"></p>
      <div class="tags" id="fb-tags"></div>
      <textarea class="input" id="fb-comment" rows="3" maxlength="500" placeholder="${h('fbCommentPh')}"></textarea>
      <button type="button" class="btn primary" id="fb-send"><span class="lbl">${h('fbSubmit')}</span></button>
    </div>
  </div>`);
  const stars = [...sheet.querySelectorAll('.star')];
  const light = (n) => stars.forEach((s, i) => s.classList.toggle('lit', i < n));
  for (const s of stars) {
    const n = Number(s.dataset.n);
    s.addEventListener('mouseenter', () => light(n));
    s.addEventListener('mouseleave', () => light(state.fb.rating));
    s.addEventListener('click', () => chooseRating(sheet, n, light));
  }
  sheet.querySelector('.sheet-x').addEventListener('click', () => {
    closeModal();
    call('feedback_dismiss').catch(() => {});
  });
  sheet.querySelector('#fb-send').addEventListener('click', (e) => sendFeedback(sheet, e.currentTarget));
}

function chooseRating(sheet, n, light) {
  state.fb.rating = n;
  state.fb.tags = [];
  light(n);
  const band = n >= 4 ? 'high' : n === 3 ? 'mid' : 'low';
  sheet.querySelector('#fb-prompt').textContent = t(band === 'high' ? 'fbPromptHigh' : band === 'mid' ? 'fbPromptMid' : 'fbPromptLow');
  const box = sheet.querySelector('#fb-tags');
  box.innerHTML = FB_TAGS[state.lang][band].map((label) => `<button type="button" class="tag">${esc(label)}</button>`).join('');
  for (const b of box.children) {
    b.addEventListener('click', () => {
      const label = b.textContent;
      const i = state.fb.tags.indexOf(label);
      if (i >= 0) state.fb.tags.splice(i, 1);
      else state.fb.tags.push(label);
      b.classList.toggle('on', i < 0);
    });
  }
  sheet.querySelector('#fb-detail').classList.add('open');
}

async function sendFeedback(sheet, button) {
  const comment = sheet.querySelector('#fb-comment').value;
  setBusy(button, true);
  try {
    await call('submit_feedback', { rating: state.fb.rating, tags: [...state.fb.tags], comment });
  } catch {
    // the user is thanked whatever the reply
  }
  if (!sheet.isConnected) return;
  sheet.querySelector('.fb').innerHTML =
    `<div class="thanks"><div class="party" aria-hidden="true">🎉</div><h3 class="fb-title">${h('fbThanks')}</h3><p class="sub center">${h('fbThanksSub')}</p></div>`;
  setTimeout(() => sheet.isConnected && closeModal(), 1400);
}

function ticketRows() {
  const r = state.tickets;
  if (Array.isArray(r)) return r;
  return Array.isArray(r?.tickets) ? r.tickets : [];
}

/** Short month-and-day date of a Unix time in the interface language; '' for none or 0. */
function ticketDate(seconds) {
  const s = Number(seconds);
  if (!s || !Number.isFinite(s)) return '';
  return new Date(s * 1000).toLocaleDateString(state.lang === 'ru' ? 'ru-RU' : 'en-US', { month: 'short', day: 'numeric' });
}

function ticketsHtml() {
  if (state.ticketsLoading) return '<div class="list-note">…</div>';
  const rows = ticketRows();
  if (!rows.length) return `<div class="list-note">${h('ticketEmpty')}</div>`;
  return rows.map((tk) => {
    const status = String(tk?.status ?? '');
    const done = status === 'resolved' || status === 'closed';
    return `<div class="row ticket"><div class="row-main"><div class="ticket-subj">${esc(tk?.subject)}</div>` +
      `<div class="ticket-date">${esc(ticketDate(tk?.created_at))}</div></div>` +
      `<span class="pill${done ? ' ok' : ''}">${h(TICKET_STATUS[status] || 'ticketStatusOpen')}</span></div>`;
  }).join('');
}

function drawTickets() {
  const box = $('#tickets');
  if (box) box.innerHTML = ticketsHtml();
}

async function loadTickets() {
  state.ticketsLoading = true;
  drawTickets();
  try {
    state.tickets = await call('list_tickets');
  } catch {
    state.tickets = [];
  }
  state.ticketsLoading = false;
  drawTickets();
}

function openTicketForm() {
  const sheet = openModal(`<h3 class="sheet-title">${h('ticketNew')}</h3>
    <form id="ticket-form" novalidate>
      <label class="field"><span class="field-label">${h('ticketSubject')}</span><input class="input" id="tk-subject" type="text" maxlength="200" placeholder="${h('ticketSubject')}"></label>
      <label class="field"><span class="field-label">${h('ticketMessage')}</span><textarea class="input" id="tk-message" rows="4" maxlength="4000" placeholder="${h('ticketMessage')}"></textarea></label>
      <button type="submit" class="btn primary" id="tk-send"><span class="lbl">${h('ticketSend')}</span></button>
      <p class="form-err" id="tk-err" hidden>${h('ticketErr')}</p>
    </form>`);
  const subject = sheet.querySelector('#tk-subject');
  sheet.querySelector('.sheet-x').addEventListener('click', closeModal);
  sheet.querySelector('#ticket-form').addEventListener('submit', (e) => {
    e.preventDefault();
    sendTicket(sheet);
  });
  setTimeout(() => subject.isConnected && subject.focus(), 80);
}

async function sendTicket(sheet) {
  const subject = sheet.querySelector('#tk-subject').value.trim();
  const message = sheet.querySelector('#tk-message').value.trim();
  if (!subject || !message) return;
  const button = sheet.querySelector('#tk-send');
  const err = sheet.querySelector('#tk-err');
  err.hidden = true;
  setBusy(button, true);
  try {
    await call('create_ticket', { subject, message });
  } catch {
    setBusy(button, false);
    err.hidden = false;
    return;
  }
  if (sheet.isConnected) closeModal();
  loadTickets();
}

// ---------------------------------------------------------------------------
// Start-up
// ---------------------------------------------------------------------------

function wireChrome() {
  document.getElementById('btn-close').addEventListener('click', () => call('win_hide').catch(() => {}));
  document.getElementById('btn-min').addEventListener('click', () => call('win_minimize').catch(() => {}));
  view.addEventListener('click', (e) => {
    const el = e.target.closest('[data-act]');
    if (!el) return;
    e.preventDefault();
    if (el.dataset.act === 'site') call('open_url', { url: SITE_URL }).catch(() => {});
  });
  tabbar.addEventListener('click', (e) => {
    const b = e.target.closest('[data-route]');
    if (b) go(b.dataset.route);
  });
  document.body.insertAdjacentHTML('beforeend',
    '<svg class="defs" width="0" height="0" aria-hidden="true"><defs><linearGradient id="fb-star-grad" x1="0" y1="0" x2="0" y2="1">' +
    '<stop offset="0" stop-color="#ffe3a0"/><stop offset="1" stop-color="#ffce6a"/></linearGradient></defs></svg>');
  document.addEventListener('visibilitychange', onVisible);
}

async function start() {
  wireChrome();
  watchRest();
  onRestChange(wakeHero);
  const bloom = document.querySelector('#win > .bloom');
  if (bloom) startBloom(bloom, typeof matchMedia === 'function' ? matchMedia('(prefers-reduced-motion: reduce)') : null);
  await Promise.all([
    bridge.listen('session-changed', (e) => onSessionChanged(e.payload)),
    bridge.listen('usage-updated', (e) => onUsageUpdated(e.payload)),
  ]);
  const [payload, platform] = await Promise.allSettled([call('app_state'), call('platform_info')]);
  state.payload = payload.status === 'fulfilled' ? payload.value : null;
  setPlatform(platform.status === 'fulfilled' ? platform.value : null);
  if (!state.payload || typeof state.payload !== 'object') state.payload = { authed: false };
  const p = state.payload;
  if (p.uiLang) setUiLang(p.uiLang, false);
  else setUiLang(navLang(), true);
  if (!p.authed) {
    state.authMode = 'register';
    go('auth');
  } else if (!p.onboardingComplete) {
    state.onboardingStep = 0;
    go('onboarding');
  } else {
    go('dashboard');
    maybeFeedback();
    call('refresh_me').then((fresh) => {
      if (!fresh || typeof fresh !== 'object') return;
      state.payload = fresh;
      if (!fresh.authed) {
        state.authMode = 'login';
        go('auth');
      } else if (state.route === 'dashboard') {
        render();
      }
    }).catch(() => {});
  }
}

// ---------------------------------------------------------------------------
// Preview outside the shell: a small built-in data set answers the commands
// so every screen can be looked at in a plain browser. Events never arrive.
// ---------------------------------------------------------------------------

function previewBridge() {
  const db = {
    user: null,
    usageTotal: 12,
    polish: true,
    uiLang: null,
    dictionary: ['Sorvel', 'Kubernetes', 'PostgreSQL', 'Anna Karenina'],
    onboardingComplete: false,
    feedbackAnswered: false,
    autostart: false,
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
    platform_info: () => ({ os: 'linux', session: 'x11' }),
    autostart_status: () => db.autostart,
    set_autostart: (a) => {
      db.autostart = !!a.enabled;
      return null;
    },
  };
  return {
    invoke(command, args = {}) {
      const answer = answers[command];
      return new Promise((resolve) => setTimeout(() => resolve(answer ? answer(args) : null), 150));
    },
    listen() {
      return Promise.resolve(() => {});
    },
  };
}

start();
