// Start-up: waiting for the bridge, the document as it loads, the device
// list, outside text kept as text, the palette and reduced motion.
'use strict';

const assert = require('node:assert/strict');
const { test } = require('node:test');
const { usePages } = require('./lib/harness');

const pages = usePages();

const UNAVAILABLE = 'Interface indisponible : relancez ORVENA.';
const HOSTILE = '<img src=x onerror=alert(1)>';

test('without a bridge the page waits about five seconds, then shows only the relaunch message', async () => {
  const p = await pages.open({ bridge: 'absent' });
  await p.tick(4800);
  assert.ok(await p.page.$('#app-main'), 'still waiting at 4.8 s');
  await p.tick(300);
  const body = await p.page.evaluate(() => {
    const only = document.body.children[0];
    const style = getComputedStyle(only);
    return {
      count: document.body.children.length,
      tag: only.tagName,
      text: document.body.textContent,
      color: style.color,
      padding: style.padding,
      font: style.fontFamily,
    };
  });
  assert.deepEqual(body, {
    count: 1,
    tag: 'P',
    text: UNAVAILABLE,
    color: 'rgb(239, 68, 68)',
    padding: '24px',
    font: 'system-ui',
  });
});

test('a bridge that appears while the page waits is picked up', async () => {
  const p = await pages.open({ bridge: 'late' });
  await p.tick(2000);
  assert.deepEqual(await p.calls({ all: true }), []);
  await p.page.evaluate(() => {
    window.__ORVENA__ = window.__stubBridge;
  });
  await p.tick(100);
  await p.ready();
  assert.equal((await p.calls())[0].cmd, 'list_input_devices');
  await p.tick(5000);
  assert.ok(await p.page.$('#app-main'), 'the page stays');
});

test('the document at load: hidden parts, initial texts and states', async () => {
  // No bridge yet: this is the document as the script finds it.
  const p = await pages.open({ bridge: 'absent' });
  const state = await p.page.evaluate(() => {
    const hidden = (id) => document.getElementById(id).classList.contains('hidden');
    const ids = Array.from(document.querySelectorAll('[id]')).map((node) => node.id);
    return {
      hidden: ids.filter(hidden).sort(),
      pill: [document.getElementById('enable-btn').textContent, document.getElementById('enable-btn').getAttribute('aria-pressed')],
      vl: [document.getElementById('vl-toggle').textContent, document.getElementById('vl-toggle').disabled],
      strength: Array.from(document.querySelectorAll('[data-strength]')).map((b) => [
        b.dataset.strength,
        b.textContent,
        b.getAttribute('aria-checked'),
        b.tabIndex,
        b.classList.contains('active'),
      ]),
      playback: [document.getElementById('test-play-original').disabled, document.getElementById('test-play-cleaned').disabled],
      checks: [document.getElementById('onb-autostart').checked, document.getElementById('autostart-toggle').checked],
      advancedOpen: document.querySelector('details').open,
      selects: [document.getElementById('mic-select').options.length, document.getElementById('rx-device-select').options.length],
      figures: ['input-db', 'output-db', 'latency', 'cpu', 'cal-score-mini', 'cal-score-value', 'cal-hw', 'cal-env', 'cal-sp'].map(
        (id) => document.getElementById(id).textContent
      ),
      title: document.title,
      lang: document.documentElement.lang,
      scripts: Array.from(document.scripts).map((s) => [s.getAttribute('src'), s.text.trim()]),
      inlineHandlers: Array.from(document.querySelectorAll('*')).flatMap((n) =>
        n.getAttributeNames().filter((a) => a.startsWith('on'))
      ),
    };
  });
  assert.deepEqual(state, {
    hidden: [
      'about-overlay',
      'account-error',
      'account-form',
      'account-info',
      'cal-analyzing',
      'cal-applied-msg',
      'cal-recording',
      'cal-results',
      'calibration-overlay',
      'call-mic-hint',
      'driver-banner',
      'error-banner',
      'invite-panel',
      'onboarding',
      'system-mic-row',
      'test-playback',
      'update-banner',
    ],
    pill: ['off', 'false'],
    vl: ['off', true],
    strength: [
      ['auto', 'auto', 'true', 0, true],
      ['low', 'légère', 'false', -1, false],
      ['medium', 'moyenne', 'false', -1, false],
      ['high', 'forte', 'false', -1, false],
    ],
    playback: [true, true],
    checks: [true, false],
    advancedOpen: false,
    selects: [0, 0],
    figures: ['--', '--', '--', '--', '--', '--', '--', '--', '--'],
    title: 'ORVENA',
    lang: 'fr',
    scripts: [['app.js', '']],
    inlineHandlers: [],
  });
});

test('the document carries its texts exactly, typographic apostrophes and guillemets included', async () => {
  const p = await pages.open({ bridge: 'absent' });
  const cases = [
    ['#status-line', 'ORVENA est coupé. Activez-le avant votre appel.'],
    ['#onb-driver .onb-hint', 'C’est par lui que Zoom, Teams ou Meet reçoivent votre voix nettoyée.'],
    ['#onb-calib .onb-hint', 'Lisez un court texte à voix haute : ORVENA s’adapte à votre micro et apprend votre voix.'],
    ['#onb-call .onb-step-title', 'L’utiliser dans vos appels'],
    ['#onb-call .check-row', 'lancer ORVENA au démarrage de l’ordinateur'],
    ['#onb-done-btn', 'c’est fait'],
    ['#driver-text', 'Micro virtuel requis pour vos appels.'],
    ['#account-register-btn', 'Créer un compte'],
    ['.invite-title', 'Invitez un ami : il saisit votre code à l’inscription.'],
    ['#system-mic-btn', 'utiliser ORVENA dans toutes les applis'],
    ['#strength-hint', 'Recommandé : s’adapte tout seul au bruit autour de vous.'],
    ['#vl-hint', 'vérification…'],
    ['#cal-hint', 'À faire une fois (15 s) : ORVENA adapte ses réglages à votre micro et apprend votre voix pour le voice lock.'],
    ['#cal-hint + .hint', '« m’écouter » enregistre 10 s pour comparer votre voix avant / après.'],
    ['#rx-hint', 'Envoyez le son de l’appel vers un 2e câble virtuel, puis choisissez-le ici'],
    ['#cal-analyzing .cal-subtitle', 'Traitement de votre environnement sonore…'],
    ['#cal-applied-msg', 'Optimisations appliquées ✓'],
  ];
  for (const [selector, expected] of cases) assert.equal(await p.text(selector), expected, selector);
  const labels = await p.page.evaluate(() =>
    ['enable-btn', 'calibrate-btn', 'test-record', 'mic-select', 'rx-device-select'].map((id) =>
      document.getElementById(id).getAttribute('aria-label')
    )
  );
  assert.deepEqual(labels, [
    'Activer ou couper la réduction de bruit',
    'Régler mon micro (15 secondes)',
    'M’écouter : enregistrer 10 secondes et comparer',
    'Choisir votre micro',
    'Choisir le câble virtuel de réception',
  ]);
  const pageText = await p.page.evaluate(() => document.body.textContent);
  assert.doesNotMatch(pageText, /[a-zà-ÿ]'[a-zà-ÿ]/i, 'no straight apostrophe in the document');
});

test('the document states this system’s facts: its own virtual microphone, no other system, no outside cable', async () => {
  const p = await pages.open({ bridge: 'absent' });
  const shown = await p.page.evaluate(() => ({
    driverBanner: document.getElementById('driver-banner').textContent.replace(/\s+/g, ' ').trim(),
    aboutSection: Array.from(document.querySelectorAll('#about-overlay .about-heading'))
      .map((heading) => [heading.textContent, heading.nextElementSibling.textContent])
      .find(([heading]) => heading.startsWith('Micro virtuel')),
    body: document.body.textContent,
    copyButtons: document.querySelectorAll('[data-copy]').length,
  }));
  assert.deepEqual(shown.driverBanner, 'Micro virtuel requis pour vos appels. installer');
  assert.deepEqual(shown.aboutSection, [
    'Micro virtuel',
    'Pour que vos applis d’appel reçoivent la voix nettoyée, ORVENA installe son propre micro virtuel, « ORVENA Microphone », dans le serveur de son de votre ordinateur.',
  ]);
  assert.doesNotMatch(shown.body, /\bMac\b|Windows|FaceTime|VB-Cable|VB-CABLE|VB-Audio|donationware/);
  assert.equal(shown.copyButtons, 0, 'no outside address to copy');
});

test('start-up waits for the device list, then asks each panel for its state once', async () => {
  const p = await pages.open({ answers: { list_input_devices: { hold: true } }, waitReady: false });
  await p.settle();
  assert.deepEqual(p.names(await p.calls({ all: true })), ['list_input_devices']);
  await p.release('list_input_devices', { ok: [{ name: 'Micro intégré' }] });
  await p.ready();
  assert.deepEqual(p.names(await p.calls({ all: true })).sort(), [
    'account_status',
    'autostart_get',
    'get_last_calibration',
    'list_input_devices',
    'list_virtual_input_devices',
    'system_mic_status',
    'tray_set_state',
    'virtual_driver_status',
    'voicelock_status',
  ]);
  assert.deepEqual((await p.calls({ all: true })).find((c) => c.cmd === 'tray_set_state').args, { on: false });
});

test('the microphone list: names in order as options, or the error when there is none', async () => {
  const cases = [
    {
      name: 'two microphones',
      answer: { ok: [{ name: 'Micro intégré' }, { name: 'Casque USB' }] },
      options: [['Micro intégré', 'Micro intégré'], ['Casque USB', 'Casque USB']],
      banner: null,
    },
    {
      name: 'no microphone',
      answer: { ok: [] },
      options: [],
      banner: 'Aucun micro détecté. Branchez un micro puis relancez ORVENA.',
    },
    { name: 'listing fails', answer: { err: 'Failed to enumerate input devices' }, options: [], banner: 'Failed to enumerate input devices' },
  ];
  for (const c of cases) {
    const p = await pages.open({ answers: { list_input_devices: c.answer } });
    const options = await p.page.$$eval('#mic-select option', (list) => list.map((o) => [o.value, o.text]));
    assert.deepEqual(options, c.options, c.name);
    assert.equal(await p.hidden('#error-banner'), c.banner === null, c.name);
    if (c.banner) assert.equal(await p.text('#error-banner'), c.banner, c.name);
    // The rest of the page keeps working: switching on sends the (empty) selection.
    await p.click('#enable-btn');
    const select = (await p.calls()).find((call) => call.cmd === 'select_input_device');
    assert.deepEqual(select.args, { name: c.options.length ? c.options[0][0] : '' }, c.name);
  }
});

test('outside text is shown literally, never as markup', async () => {
  const p = await pages.open({
    answers: {
      list_input_devices: { ok: [{ name: HOSTILE }] },
      list_virtual_input_devices: { ok: [{ name: HOSTILE }] },
      virtual_driver_status: { ok: { device: HOSTILE, can_install: true, mic_name: HOSTILE, upgrade: 'install' } },
      account_status: { ok: { logged_in: true, email: HOSTILE } },
      account_referral: { ok: { code: HOSTILE, link: HOSTILE, referred: 1 } },
      start_engine: { err: HOSTILE },
      test_record: { err: HOSTILE },
    },
    version: HOSTILE,
  });
  await p.click('#enable-btn');
  await p.click('#invite-btn');
  await p.click('#test-record');
  await p.fire('update-available', { version: HOSTILE, body: HOSTILE });
  await p.fire('calibration-progress', {
    type: 'done',
    report: { score: 50, hardware_score: 1, environment_score: 2, speech_score: 3, recommendations: [HOSTILE] },
  });
  await p.click('#cal-done');
  await p.click('summary');
  await p.click('#about-btn');
  await p.settle();

  const shown = await p.page.evaluate(() => ({
    mic: document.querySelector('#mic-select option').text,
    rx: document.querySelector('#rx-device-select option').text,
    callHint: document.getElementById('call-mic-hint').textContent,
    onbCall: document.getElementById('onb-call-text').textContent,
    account: document.getElementById('account-line').textContent,
    code: document.getElementById('invite-code').textContent,
    link: document.getElementById('invite-link').value,
    banner: document.getElementById('error-banner').textContent,
    test: document.getElementById('test-status').textContent,
    update: document.getElementById('update-text').textContent,
    advice: document.querySelector('#cal-recommendations li').textContent,
    version: document.getElementById('about-version').textContent,
    images: document.querySelectorAll('img').length,
    handlers: document.querySelectorAll('[onerror]').length,
  }));
  assert.deepEqual(shown, {
    mic: HOSTILE,
    rx: HOSTILE,
    callHint: `Dans Zoom, Teams ou Meet, choisissez « ${HOSTILE} » comme micro.`,
    onbCall: `Activez ORVENA (bouton on ou ◆), puis dans Zoom, Teams ou Meet choisissez « ${HOSTILE} » comme micro.`,
    account: HOSTILE,
    code: HOSTILE,
    link: HOSTILE,
    banner: HOSTILE,
    test: `Échec : ${HOSTILE}`,
    update: `v${HOSTILE} disponible`,
    advice: HOSTILE,
    version: `version ${HOSTILE}`,
    images: 1, // the icon in the About overlay, nothing injected
    handlers: 0,
  });

  // The recovery texts only show while on (they are dropped while off).
  await p.page.keyboard.press('Escape');
  await p.answer('start_engine', { ok: null });
  await p.click('#enable-btn');
  assert.equal(await p.text('#enable-btn'), 'on');
  await p.fire('engine-recovering', { message: HOSTILE, attempt: 1 });
  assert.equal(await p.text('#status-line'), `${HOSTILE} Reconnexion automatique…`);
  await p.fire('engine-recovery-failed', { message: HOSTILE, attempt: 3 });
  assert.equal(
    await p.text('#status-line'),
    `${HOSTILE} Rebranchez votre micro ou choisissez-en un autre : ORVENA réessaie tout seul.`
  );
  assert.equal(await p.page.$$eval('img', (list) => list.length), 1, 'nothing was injected');
});

test('the tray hint names where the program stays: the menu bar on a Mac, the desktop’s status icons here', async () => {
  const cases = [
    {
      platform: null,
      text: 'Fermer cette fenêtre ne coupe pas ORVENA : il reste parmi les icônes d’état, en haut ou en bas de l’écran (◆).',
    },
    {
      platform: 'MacIntel',
      text: 'Fermer cette fenêtre ne coupe pas ORVENA : il reste dans la barre de menu, en haut de l’écran (◆).',
    },
  ];
  for (const c of cases) {
    const init = c.platform
      ? () => Object.defineProperty(Navigator.prototype, 'platform', { get: () => 'MacIntel' })
      : null;
    const p = await pages.open({ init });
    assert.equal(await p.text('#tray-hint'), c.text);
  }
});

// Where no panel shows the status item (no status area, or its panel went
// away), closing the window leaves nothing on screen: the hint says how the
// window comes back and how to quit, following the panel as it comes and goes.
test('without a panel showing the status item, the tray hint says how to reopen and how to quit', async () => {
  const inStatusArea = 'Fermer cette fenêtre ne coupe pas ORVENA : il reste parmi les icônes d’état, en haut ou en bas de l’écran (◆).';
  const noStatusArea =
    'Fermer cette fenêtre ne coupe pas ORVENA : relancez ORVENA pour la rouvrir. Pour le quitter : menu ☰ en haut de la fenêtre, ou Ctrl+Q.';
  const p = await pages.open();
  assert.equal(await p.text('#tray-hint'), inStatusArea, 'until the window tells');
  const steps = [
    [false, noStatusArea],
    [true, inStatusArea],
    [false, noStatusArea],
    ['oui', noStatusArea], // not a state: nothing changes
  ];
  for (const [shown, text] of steps) {
    await p.fire('tray-shown', shown);
    assert.equal(await p.text('#tray-hint'), text, String(shown));
  }
});

test('a bridge without events: the page runs without handlers, and the switch still works', async () => {
  const p = await pages.open({ events: false });
  assert.notEqual(await p.text('#tray-hint'), '');
  await p.click('#enable-btn');
  assert.equal(await p.text('#enable-btn'), 'on');
  assert.deepEqual(await p.settings(), { wasOn: true });
});

test('the palette follows the system scheme, at once when it changes', async () => {
  const read = (p) =>
    p.page.evaluate(() => {
      const root = getComputedStyle(document.documentElement);
      const body = getComputedStyle(document.body);
      const tokens = ['--bg', '--panel', '--line', '--ink', '--muted', '--faint', '--green', '--red', '--amber', '--on-ink'];
      return [body.backgroundColor, body.color, ...tokens.map((name) => root.getPropertyValue(name).trim())];
    });
  const light = ['rgb(241, 242, 244)', 'rgb(13, 16, 21)', '#f1f2f4', '#fafbfc', 'rgba(13, 16, 21, 0.1)', '#0d1015',
    '#5d6570', '#9aa1ab', '#2d7a4f', '#c2402f', '#b07818', '#f5f6f8'];
  const dark = ['rgb(17, 19, 23)', 'rgb(238, 240, 243)', '#111317', '#181b20', 'rgba(240, 243, 247, 0.12)', '#eef0f3',
    '#a3abb6', '#7d8590', '#4cc27e', '#ef6a57', '#e0a43c', '#0d1015'];
  const p = await pages.open({ colorScheme: 'light' });
  assert.deepEqual(await read(p), light);
  await p.page.emulateMedia({ colorScheme: 'dark' });
  assert.deepEqual(await read(p), dark);
  await p.page.emulateMedia({ colorScheme: 'light' });
  assert.deepEqual(await read(p), light);
});

test('reduced motion cuts every animation and transition to about 0.01 ms', async () => {
  const read = (p) =>
    p.page.evaluate(() => {
      const style = (selector) => getComputedStyle(document.querySelector(selector));
      return {
        meter: style('#input-meter').transitionDuration,
        progress: style('#cal-progress-bar').transitionDuration,
        dial: style('#cal-score-ring').transitionDuration,
        arc: style('.spinning').animationDuration,
        overlay: style('.overlay').animationDuration,
      };
    });
  const normal = await pages.open();
  assert.deepEqual(await read(normal), { meter: '0.08s', progress: '0.5s', dial: '0.8s', arc: '1s', overlay: '0.2s' });
  const reduced = await pages.open({ reducedMotion: 'reduce' });
  assert.deepEqual(await read(reduced), { meter: '1e-05s', progress: '1e-05s', dial: '1e-05s', arc: '1e-05s', overlay: '1e-05s' });
});

test('a tall page scrolls inside the column while the prism rule and background stay', async () => {
  const p = await pages.open();
  await p.page.click('summary');
  const layout = await p.page.evaluate(() => {
    const main = document.getElementById('app-main');
    main.scrollTop = main.scrollHeight;
    const rule = getComputedStyle(document.body, '::before');
    return {
      columnScrolls: main.scrollHeight > main.clientHeight && main.scrollTop > 0,
      pageScrolls: document.scrollingElement.scrollHeight > window.innerHeight,
      rule: [rule.position, rule.height, rule.top],
      columnHeight: main.getBoundingClientRect().height,
    };
  });
  assert.deepEqual(layout, { columnScrolls: true, pageScrolls: false, rule: ['fixed', '2px', '0px'], columnHeight: 760 });
});
