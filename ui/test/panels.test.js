// The driver banner and call hint, the system-microphone row, the update
// banner, the receive row and the About overlay.
'use strict';

const assert = require('node:assert/strict');
const { test } = require('node:test');
const { usePages } = require('./lib/harness');

const pages = usePages();

async function driverPanel(p) {
  return p.page.evaluate(() => {
    const visible = (id) => !document.getElementById(id).classList.contains('hidden');
    return {
      banner: visible('driver-banner'),
      text: document.getElementById('driver-text').textContent,
      button: visible('driver-btn') ? document.getElementById('driver-btn').textContent : null,
      callHint: visible('call-mic-hint') ? document.getElementById('call-mic-hint').textContent : null,
      onbCall: document.getElementById('onb-call-text').textContent,
      onbDriverDone: document.getElementById('onb-driver').classList.contains('done'),
    };
  });
}

const CALL_TEXT_DEFAULT = 'Activez ORVENA, puis dans Zoom, Teams ou Meet choisissez son micro.';

test('the driver banner and call hint mirror each driver status', async () => {
  const cases = [
    {
      name: 'our microphone, current',
      status: { device: 'ORVENA Output', can_install: true, mic_name: 'ORVENA Microphone', upgrade: null },
      shown: {
        banner: false,
        text: 'Micro virtuel requis pour vos appels.',
        button: 'installer',
        callHint: 'Dans Zoom, Teams ou Meet, choisissez « ORVENA Microphone » comme micro.',
        onbCall: 'Activez ORVENA (bouton on ou ◆), puis dans Zoom, Teams ou Meet choisissez « ORVENA Microphone » comme micro.',
        onbDriverDone: true,
      },
    },
    {
      name: 'only an outside cable, our driver installable',
      status: { device: 'VB-Cable', can_install: true, mic_name: 'VB-Cable', upgrade: 'install' },
      shown: {
        banner: true,
        text: 'Installez le micro ORVENA : il fonctionne avec toutes vos applis d’appel.',
        button: 'installer',
        callHint: 'Dans Zoom, Teams ou Meet, choisissez « VB-Cable » comme micro.',
        onbCall: 'Activez ORVENA (bouton on ou ◆), puis dans Zoom, Teams ou Meet choisissez « VB-Cable » comme micro.',
        onbDriverDone: true,
      },
    },
    {
      name: 'our driver, older than the one carried',
      status: { device: 'ORVENA Output', can_install: true, mic_name: 'ORVENA Microphone', upgrade: 'update' },
      shown: {
        banner: true,
        text: 'Nouvelle version du micro ORVENA disponible.',
        button: 'mettre à jour',
        callHint: 'Dans Zoom, Teams ou Meet, choisissez « ORVENA Microphone » comme micro.',
        onbCall: 'Activez ORVENA (bouton on ou ◆), puis dans Zoom, Teams ou Meet choisissez « ORVENA Microphone » comme micro.',
        onbDriverDone: true,
      },
    },
    {
      name: 'nothing, installable',
      status: { device: null, can_install: true, mic_name: 'ORVENA Microphone', upgrade: 'install' },
      shown: {
        banner: true,
        text: 'Micro virtuel requis pour vos appels.',
        button: 'installer',
        callHint: null,
        onbCall: CALL_TEXT_DEFAULT,
        onbDriverDone: false,
      },
    },
    {
      name: 'nothing, and no driver in the program',
      status: { device: null, can_install: false, mic_name: 'ORVENA Microphone', upgrade: null },
      shown: {
        banner: true,
        text: 'Micro virtuel manquant : réinstallez ORVENA.',
        button: null,
        callHint: null,
        onbCall: CALL_TEXT_DEFAULT,
        onbDriverDone: false,
      },
    },
  ];
  for (const c of cases) {
    const p = await pages.open({ answers: { virtual_driver_status: { ok: c.status } } });
    assert.deepEqual(await driverPanel(p), c.shown, c.name);
  }
  const failing = await pages.open({ answers: { virtual_driver_status: { err: 'introuvable' } } });
  assert.equal((await driverPanel(failing)).banner, false, 'a failed status changes nothing');
  assert.equal(await failing.hidden('#error-banner'), true);
});

test('installing the driver: the button comes back after a failure, then waits for the restart', async () => {
  const missing = { ok: { device: null, can_install: true, mic_name: 'ORVENA Microphone', upgrade: 'install' } };
  const p = await pages.open({
    answers: { virtual_driver_status: missing, install_virtual_driver: { err: 'Installation annulée.' } },
  });
  const from = await p.callCount();
  await p.click('#driver-btn');
  assert.deepEqual(p.names(await p.calls({ from })), ['install_virtual_driver', 'virtual_driver_status']);
  assert.deepEqual([await p.hidden('#error-banner'), await p.text('#error-banner')], [false, 'Installation annulée.']);
  assert.deepEqual([await p.text('#driver-btn'), await p.disabled('#driver-btn')], ['installer', false]);
  assert.equal(await p.text('#driver-text'), 'Micro virtuel requis pour vos appels.');

  // Tried again while the failure still shows: the success puts the banner away at once.
  await p.answer('install_virtual_driver', { hold: true });
  await p.press('#driver-btn', 'Enter'); // from the keyboard: the banner lies over the button
  assert.deepEqual([await p.text('#driver-btn'), await p.disabled('#driver-btn')], ['installation…', true]);
  assert.equal(await p.hidden('#error-banner'), false, 'still showing while the installer runs');
  await p.release('install_virtual_driver', { ok: null });
  assert.equal(await p.text('#driver-text'), 'Micro virtuel installé — redémarrage…');
  assert.deepEqual([await p.text('#driver-btn'), await p.disabled('#driver-btn')], ['installation…', true]);
  assert.equal(await p.hidden('#error-banner'), true);
});

async function systemMic(p) {
  return p.page.evaluate(() => ({
    row: !document.getElementById('system-mic-row').classList.contains('hidden'),
    pressed: document.getElementById('system-mic-btn').getAttribute('aria-pressed'),
    text: document.getElementById('system-mic-btn').textContent,
    hint: document.getElementById('system-mic-hint').textContent,
  }));
}

const SYSTEM_OFF = {
  row: true,
  pressed: 'false',
  text: 'utiliser ORVENA dans toutes les applis',
  hint: 'Pour les applis sans choix de micro : ORVENA devient le micro de l’ordinateur.',
};
const SYSTEM_ACTIVE = {
  row: true,
  pressed: 'true',
  text: 'ne plus utiliser ORVENA dans toutes les applis',
  hint: 'ORVENA est le micro de toutes les applis. Le micro de l’ordinateur revient quand ORVENA est coupé ou quitté.',
};
const SYSTEM_WAITING = {
  row: true,
  pressed: 'true',
  text: 'ne plus utiliser ORVENA dans toutes les applis',
  hint: 'ORVENA deviendra le micro de toutes les applis dès qu’il sera activé.',
};

test('the system-microphone row shows each status', async () => {
  const cases = [
    ['not supported', { supported: false, enabled: false, active: false }, { ...SYSTEM_OFF, row: false }],
    ['not asked for', { supported: true, enabled: false, active: false }, SYSTEM_OFF],
    ['not asked for, still the default', { supported: true, enabled: false, active: true }, SYSTEM_OFF],
    ['asked for and active', { supported: true, enabled: true, active: true }, SYSTEM_ACTIVE],
    ['asked for, waiting for the switch', { supported: true, enabled: true, active: false }, SYSTEM_WAITING],
  ];
  for (const [name, status, shown] of cases) {
    const p = await pages.open({ answers: { system_mic_status: { ok: status } } });
    assert.deepEqual(await systemMic(p), shown, name);
  }
});

test('with noise reduction on, the system-microphone row follows "ORVENA Microphone" leaving and coming back', async () => {
  const SYSTEM_PENDING = {
    ...SYSTEM_WAITING,
    hint: 'En attente du micro ORVENA : il deviendra le micro de toutes les applis dès qu’il sera disponible.',
  };
  const p = await pages.open({ answers: { system_mic_status: { ok: { supported: true, enabled: true, active: true } } } });
  await p.click('#enable-btn');
  assert.deepEqual(await systemMic(p), SYSTEM_ACTIVE);
  // The desktop took it out of the sound server: the switch no longer holds.
  await p.fire('system-mic-changed', { supported: true, enabled: true, active: false });
  assert.deepEqual(await systemMic(p), SYSTEM_PENDING, 'on, and waiting for it: not "dès qu’il sera activé"');
  await p.fire('system-mic-changed', { supported: true, enabled: true, active: true });
  assert.deepEqual(await systemMic(p), SYSTEM_ACTIVE, 'back, and the default again');
  // Switched off, the same status reads as before.
  await p.answer('system_mic_status', { ok: { supported: true, enabled: true, active: false } });
  await p.click('#enable-btn');
  assert.deepEqual(await systemMic(p), SYSTEM_WAITING);
});

test('asking for the system microphone while off also switches noise reduction on', async () => {
  const p = await pages.open({ answers: { system_mic_set: { hold: true } } });
  const from = await p.callCount();
  await p.click('#system-mic-btn');
  assert.equal(await p.disabled('#system-mic-btn'), true, 'disabled while the command runs');
  await p.answer('system_mic_status', { ok: { supported: true, enabled: true, active: true } });
  await p.release('system_mic_set', { ok: { supported: true, enabled: true, active: false } });
  assert.deepEqual((await p.calls({ from, all: true })).filter((c) => c.cmd === 'system_mic_set').map((c) => c.args), [
    { enabled: true },
  ]);
  assert.deepEqual(
    p.names(await p.calls({ from })).filter((n) => n !== 'system_mic_set'),
    ['select_input_device', 'start_engine', 'set_strength']
  );
  assert.equal(await p.text('#enable-btn'), 'on');
  assert.deepEqual(await systemMic(p), SYSTEM_ACTIVE, 'the on display asked for the status again');
  assert.equal(await p.disabled('#system-mic-btn'), false);

  // Giving it back sends false and leaves the switch alone.
  await p.answer('system_mic_set', { ok: { supported: true, enabled: false, active: false } });
  const back = await p.callCount();
  await p.click('#system-mic-btn');
  assert.deepEqual(await p.calls({ from: back }), [{ cmd: 'system_mic_set', args: { enabled: false } }]);
  assert.deepEqual(await systemMic(p), SYSTEM_OFF);
  assert.equal(await p.text('#enable-btn'), 'on');
});

test('asking for the system microphone while on does not run the switch again; a failure goes to the banner', async () => {
  const p = await pages.open();
  await p.click('#enable-btn');
  const from = await p.callCount();
  await p.click('#system-mic-btn');
  assert.deepEqual(p.names(await p.calls({ from })), ['system_mic_set']);

  await p.answer('system_mic_set', { err: 'Micro ORVENA introuvable' });
  await p.click('#system-mic-btn');
  assert.equal(await p.text('#error-banner'), 'Micro ORVENA introuvable');
  assert.equal(await p.disabled('#system-mic-btn'), false);
});

test('every on or off display asks for the system-microphone status again', async () => {
  const p = await pages.open();
  const count = () => p.countOf('system_mic_status');
  assert.equal(await count(), 1);
  await p.click('#enable-btn');
  assert.equal(await count(), 2);
  await p.click('#enable-btn');
  assert.equal(await count(), 3);
});

test('the update banner: offered on the event, downloading on click, “Erreur” for 3000 ms on failure', async () => {
  const p = await pages.open({ answers: { install_update: { err: 'Download request failed with status: 404 Not Found' } } });
  assert.equal(await p.hidden('#update-banner'), true);
  await p.fire('update-available', { version: '0.3.5', body: 'Corrections' });
  assert.equal(await p.hidden('#update-banner'), false);
  assert.equal(await p.text('#update-text'), 'v0.3.5 disponible');

  await p.answer('install_update', { hold: true });
  await p.click('#update-btn');
  assert.deepEqual([await p.text('#update-btn'), await p.disabled('#update-btn')], ['Téléchargement…', true]);
  await p.release('install_update', { err: 'Download request failed with status: 404 Not Found' });
  assert.deepEqual([await p.text('#update-btn'), await p.disabled('#update-btn')], ['Erreur', true]);
  assert.equal(await p.hidden('#error-banner'), true, 'update failures stay on the button');
  await p.tick(2999);
  assert.deepEqual([await p.text('#update-btn'), await p.disabled('#update-btn')], ['Erreur', true]);
  await p.tick(1);
  assert.deepEqual([await p.text('#update-btn'), await p.disabled('#update-btn')], ['mettre à jour', false]);
  assert.equal(await p.hidden('#update-banner'), false, 'never hidden again');

  // A successful install never answers: the program restarts.
  await p.click('#update-btn');
  await p.tick(10000);
  assert.deepEqual([await p.text('#update-btn'), await p.disabled('#update-btn')], ['Téléchargement…', true]);
  assert.equal(await p.countOf('install_update'), 2);
});

test('the receive row: no cable, then on and off independently of the main switch', async () => {
  const none = await pages.open();
  const noCable = await none.page.evaluate(() => ({
    options: Array.from(document.querySelectorAll('#rx-device-select option')).map((o) => [o.value, o.text]),
    disabled: document.getElementById('rx-toggle').disabled,
  }));
  assert.deepEqual(noCable, { options: [['', 'aucun câble virtuel']], disabled: true });

  const p = await pages.open({
    answers: { list_virtual_input_devices: { ok: [{ name: 'VB-Cable 2' }, { name: 'Câble retour' }] } },
  });
  await p.click('summary');
  await p.page.selectOption('#rx-device-select', 'Câble retour');
  await p.click('#rx-toggle');
  const on = await p.page.evaluate(() => ({
    text: document.getElementById('rx-toggle').textContent,
    active: document.getElementById('rx-toggle').classList.contains('active'),
    hint: document.getElementById('rx-hint').textContent,
  }));
  assert.deepEqual(on, { text: 'on', active: true, hint: 'Nettoyage du son reçu en cours' });
  assert.deepEqual((await p.calls()).filter((c) => c.cmd === 'start_receive').map((c) => c.args), [
    { inputDevice: 'Câble retour' },
  ]);

  // The main switch does not touch the receive path, and the reverse.
  const from = await p.callCount();
  await p.click('#enable-btn');
  await p.click('#enable-btn');
  assert.deepEqual(p.names(await p.calls({ from })), ['select_input_device', 'start_engine', 'set_strength', 'stop_engine']);
  assert.equal(await p.text('#rx-toggle'), 'on');

  await p.answer('stop_receive', { err: 'flux introuvable' });
  await p.click('#rx-toggle');
  assert.equal(await p.text('#rx-hint'), 'Erreur : flux introuvable');
  assert.equal(await p.text('#rx-toggle'), 'on', 'a failure leaves the state as it was');

  await p.answer('stop_receive', { ok: null });
  await p.click('#rx-toggle');
  const off = await p.page.evaluate(() => ({
    text: document.getElementById('rx-toggle').textContent,
    active: document.getElementById('rx-toggle').classList.contains('active'),
    hint: document.getElementById('rx-hint').textContent,
  }));
  assert.deepEqual(off, {
    text: 'off',
    active: false,
    hint: 'Envoyez le son de l’appel vers un 2e câble virtuel, puis choisissez-le ici',
  });
  assert.equal(await p.text('#enable-btn'), 'off');

  await p.answer('start_receive', { err: 'Périphérique occupé' });
  await p.click('#rx-toggle');
  assert.deepEqual([await p.text('#rx-toggle'), await p.text('#rx-hint')], ['off', 'Erreur : Périphérique occupé']);
  assert.equal(await p.hidden('#error-banner'), true, 'receive failures stay in the row');
});

test('the receive toggle does nothing without a selected cable, and a failed list is ignored', async () => {
  const p = await pages.open({ answers: { list_virtual_input_devices: { err: 'énumération impossible' } } });
  await p.click('summary');
  assert.equal(await p.disabled('#rx-toggle'), false);
  await p.click('#rx-toggle');
  assert.equal(await p.countOf('start_receive'), 0);
  assert.equal(await p.hidden('#error-banner'), true);
});

test('About: opened by its button or the status item, with the version; closed by its button or Escape', async () => {
  const p = await pages.open();
  await p.click('summary');
  await p.click('#about-btn');
  assert.equal(await p.hidden('#about-overlay'), false);
  assert.equal(await p.focused(), 'about-close');
  assert.equal(await p.text('#about-version'), 'version 0.3.4');
  await p.page.keyboard.press('Escape');
  await p.settle();
  assert.equal(await p.hidden('#about-overlay'), true);
  assert.equal(await p.focused(), 'about-btn');

  await p.fire('show-about');
  assert.equal(await p.hidden('#about-overlay'), false);
  await p.click('#about-close');
  assert.equal(await p.hidden('#about-overlay'), true);
  assert.equal(await p.focused(), 'about-btn');

  const noVersion = await pages.open({ version: null });
  await noVersion.fire('show-about');
  assert.equal(await noVersion.text('#about-version'), 'version —');
});

test('About holds the focus: Tab cycles inside, Enter never reaches the column behind, Escape closes from anywhere in it', async () => {
  const p = await pages.open();
  await p.click('#enable-btn');
  await p.click('summary');
  await p.press('#about-btn', 'Enter');
  assert.equal(await p.hidden('#about-overlay'), false);
  assert.equal(await p.focused(), 'about-close');
  assert.equal(await p.page.$eval('#app-main', (main) => main.inert), true, 'the column behind is out of reach');
  for (const key of ['Tab', 'Tab', 'Shift+Tab']) {
    await p.page.keyboard.press(key);
    assert.equal(await p.focused(), 'about-close', `${key} stays on its only button`);
  }
  const from = await p.callCount();
  await p.page.keyboard.press('Enter');
  await p.settle();
  assert.equal(await p.hidden('#about-overlay'), true, 'Enter pressed the close button');
  assert.deepEqual(await p.calls({ from }), [], 'and nothing behind it');
  assert.equal(await p.text('#enable-btn'), 'on');
  assert.equal(await p.focused(), 'about-btn');

  // Escape from anywhere in it: after a click on its text the focus is on the dialog itself.
  const places = [
    ['its text', (page) => page.click('#about-overlay .credits')],
    ['nothing focused', (page) => page.evaluate(() => document.activeElement.blur())],
  ];
  for (const [where, put] of places) {
    await p.tick(400); // a press this long after the last one is a new one
    await p.press('#about-btn', 'Enter');
    await put(p.page);
    await p.page.keyboard.press('Escape');
    await p.settle();
    assert.equal(await p.hidden('#about-overlay'), true, where);
    assert.equal(await p.focused(), 'about-btn', where);
    assert.equal(await p.page.$eval('#app-main', (main) => main.inert), false, where);
  }
});

test('About under the calibration overlay: the calibration keeps the keys, and closing it leaves the focus in About', async () => {
  const p = await pages.open();
  await p.click('summary');
  await p.click('#about-btn');
  await p.fire('calibration-progress', { type: 'done', report: { score: 70, recommendations: [] } });
  assert.equal(await p.hidden('#calibration-overlay'), false);
  assert.equal(await p.focused(), 'calibration-overlay');
  await p.page.keyboard.press('Escape');
  await p.settle();
  assert.deepEqual([await p.hidden('#calibration-overlay'), await p.hidden('#about-overlay')], [true, false]);
  assert.equal(await p.focused(), 'about-close');
  assert.equal(await p.page.$eval('#app-main', (main) => main.inert), true);
  await p.page.keyboard.press('Escape');
  await p.settle();
  assert.equal(await p.hidden('#about-overlay'), true);
  assert.equal(await p.focused(), 'about-btn');
});

test('the overlays cover the whole window, whatever the column’s scroll, and scroll on their own', async () => {
  const p = await pages.open({ answers: { account_status: { ok: { logged_in: true, email: 'lea@example.org' } } } });
  await p.page.setViewportSize({ width: 380, height: 480 });
  await p.page.evaluate(() => {
    document.getElementById('app-main').scrollTop = 300;
  });
  await p.fire('show-about');
  const about = await p.page.evaluate(() => {
    const overlay = document.getElementById('about-overlay');
    const box = overlay.getBoundingClientRect();
    const hit = document.elementFromPoint(190, 240);
    return {
      box: [box.x, box.y, box.width, box.height],
      covers: overlay.contains(hit),
      scrolls: overlay.scrollHeight > overlay.clientHeight,
    };
  });
  assert.deepEqual(about, { box: [0, 0, 380, 480], covers: true, scrolls: true });
});
