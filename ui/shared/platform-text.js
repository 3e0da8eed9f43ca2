// Texts that name the platform: its keys, its settings and what a user does
// once to set the program up. The main window's message table holds the macOS
// words; each table here overrides the keys that differ, per language. The
// native command `platform_info` says which tables apply: the desktop's own
// ("linux-wayland-kde") first where it has one, then the session's
// ("linux-x11" or "linux-wayland"), then the platform's ("linux").
//
// "{pttKey}" stands for the push-to-talk key the user chose (text.js fills it).
// Keys beyond the message table: keyCap (the push-to-talk key as a key cap),
// obTrustCode (the command line of the set-up step, shown as code), and on
// Linux the set-up step's companion service item (obTrust2 with obTrustCode
// when the package's system service is installed, obTrustSource when Sorvel
// runs from its source folder; the command itself comes from
// companion_service), the session's own item of that step (obTrustSession and
// obTrustSessionCode, '' when the session needs nothing) and the help sheet of
// a permission (helpRun, cmdAccessibility, cmdMicrophone, cmdInputMon: the
// command to run, '' when there is none).

export const PLATFORM_TEXTS = {
  macos: {
    ru: { keyCap: '⌥', obTrustCode: 'xattr -cr /Applications/Sorvel.app' },
    en: { keyCap: '⌥', obTrustCode: 'xattr -cr /Applications/Sorvel.app' },
  },
  linux: {
    ru: {
      keyCap: '{pttKey}',
      statEmpty: 'Пока пусто — зажмите {pttKey} и скажите что-нибудь.',
      dictNote: 'Слова хранятся на этом компьютере и учитываются при чистке текста.',
      setAccessibility: 'Ввод в другие приложения',
      setMicrophoneSub: 'Есть, когда подключён микрофон (настройки звука)',
      setInputMon: 'Клавиатура',
      obWelcomeSub: 'Голосовая клавиатура для Linux — говорите, текст печатается сам.',
      obTrustTitle: 'Настройка один раз',
      obTrustSub: 'Чтобы Sorvel был готов при каждом входе, сделайте один раз:',
      obTrust1: 'Включите «Запускать при входе» в Настройках.',
      obTrust2: 'Установленный пакет запускает сервис-компаньон Sorvel для всего компьютера. Если он остановлен, запустите его командой:',
      obTrustSource: 'При запуске из папки с исходниками сервис-компаньон запускает ./run. Чтобы запустить сервис отдельно, выполните:',
      obTrustCode: 'sudo systemctl enable --now sorvel-server',
      obAccTitle: 'Ввод в другие приложения',
      obMicHint: 'Подключите микрофон и выберите его в настройках звука — без него диктовка не работает.',
      obNeedMic: 'Микрофон не найден',
      obTrySub: 'Нажмите в поле ниже, зажмите {pttKey} и говорите. Отпустите {pttKey} — текст появится в поле. Не нажимайте на индикатор внизу экрана — он только показывает состояние.',
      obDoneSub: 'Зажимайте {pttKey} в любом приложении — редактор, Telegram, браузер.',
      helpRun: 'Выполните в терминале:',
      cmdMicrophone: '',
    },
    en: {
      keyCap: '{pttKey}',
      statEmpty: 'Nothing yet — hold {pttKey} and say something.',
      dictNote: 'Saved on this computer and used when cleaning up your text.',
      setAccessibility: 'Typing into other apps',
      setMicrophoneSub: 'Granted when a microphone is connected (Sound settings)',
      setInputMon: 'Keyboard access',
      obWelcomeSub: 'A voice keyboard for Linux — speak, and text types itself.',
      obTrustTitle: 'Set up once',
      obTrustSub: 'So that Sorvel is ready whenever you sign in, do this once:',
      obTrust1: 'Turn on “Start at login” in Settings.',
      obTrust2: "The installed package runs Sorvel's companion service for the whole computer. If it is stopped, start it with:",
      obTrustSource: "Run from its source folder, Sorvel's companion service is started by ./run. To start the service on its own, run:",
      obTrustCode: 'sudo systemctl enable --now sorvel-server',
      obAccTitle: 'Typing into other apps',
      obMicHint: "Connect a microphone and choose it in Sound settings — dictation won't work without it.",
      obNeedMic: 'No microphone found',
      obTrySub: "Click the box below, hold {pttKey} and speak. Release {pttKey} — text appears in the box. Don't click the bottom pill — it only shows status.",
      obDoneSub: 'Hold {pttKey} in any app — your editor, Slack, browser.',
      helpRun: 'Run this in a terminal:',
      cmdMicrophone: '',
    },
  },
  // X11: the X server reads the keyboard and takes typed keys (XTEST) for
  // every client; nothing needs granting.
  'linux-x11': {
    ru: {
      setAccessibilitySub: 'X11: ничего делать не нужно — печатать разрешает X-сервер',
      setInputMonSub: 'X11: ничего делать не нужно — {pttKey} читается с X-сервера',
      obTrustSession: '',
      obTrustSessionCode: '',
      obAccHint: 'На X11 ничего подтверждать не нужно: X-сервер разрешает Sorvel печатать.',
      cmdAccessibility: '',
      cmdInputMon: '',
    },
    en: {
      setAccessibilitySub: 'X11: nothing to do — the X server allows typing',
      setInputMonSub: 'X11: nothing to do — {pttKey} is read from the X server',
      obTrustSession: '',
      obTrustSessionCode: '',
      obAccHint: 'On X11 there is nothing to approve: the X server lets Sorvel type.',
      cmdAccessibility: '',
      cmdInputMon: '',
    },
  },
  // Wayland: the keyboards are read from /dev/input (the input group) and
  // typing goes through the desktop's remote-desktop consent where the
  // compositor has no input-method protocol.
  'linux-wayland': {
    ru: {
      setAccessibilitySub: 'Wayland: один раз разрешите запрос удалённого управления',
      setInputMonSub: 'Wayland: добавьте себя в группу input и войдите заново',
      obTrustSession: 'На Wayland добавьте себя в группу input, чтобы Sorvel слышал {pttKey}, затем выйдите и войдите снова:',
      obTrustSessionCode: 'sudo usermod -aG input $USER',
      obAccHint: 'Рабочий стол может один раз спросить разрешение на удалённое управление клавиатурой — разрешите.',
      cmdAccessibility: '',
      cmdInputMon: 'sudo usermod -aG input $USER',
    },
    en: {
      setAccessibilitySub: 'Wayland: allow the remote-control request once',
      setInputMonSub: 'Wayland: join the input group, then sign in again',
      obTrustSession: 'On Wayland, join the input group so Sorvel hears {pttKey}, then sign out and back in:',
      obTrustSessionCode: 'sudo usermod -aG input $USER',
      obAccHint: 'Your desktop may ask once to allow remote control of the keyboard — allow it.',
      cmdAccessibility: '',
      cmdInputMon: 'sudo usermod -aG input $USER',
    },
  },
  // KDE Plasma on Wayland: KWin starts the input method the user chooses in
  // its settings; with Sorvel's, every native window gets the text exactly,
  // without it only the first keyboard layout goes through the portal.
  'linux-wayland-kde': {
    ru: {
      setAccessibilitySub: 'KDE: выберите Sorvel в Параметрах системы › Клавиатура › Виртуальная клавиатура',
      obAccHint: 'В KDE выберите Sorvel способом ввода: Параметры системы › Клавиатура › Виртуальная клавиатура › Sorvel. Без этого Sorvel печатает в окна только первой раскладкой.',
    },
    en: {
      setAccessibilitySub: 'KDE: choose Sorvel in System Settings › Keyboard › Virtual Keyboard',
      obAccHint: 'On KDE, choose Sorvel as the input method: System Settings › Keyboard › Virtual Keyboard › Sorvel. Without it Sorvel types into windows in your first keyboard layout only.',
    },
  },
};

/** The tables that apply to `info` ({ os, session, desktop } from platform_info), most specific first. */
export function platformTables(info) {
  if (info?.os !== 'linux') return [PLATFORM_TEXTS.macos];
  const session = info.session === 'wayland' ? 'linux-wayland' : 'linux-x11';
  const desktop = PLATFORM_TEXTS[`${session}-${info.desktop}`];
  return [...(info.desktop && desktop ? [desktop] : []), PLATFORM_TEXTS[session], PLATFORM_TEXTS.linux];
}
