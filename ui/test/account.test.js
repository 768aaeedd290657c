// Onboarding, launch at login, the account forms, the invite panel and the
// Voice Lock control.
'use strict';

const assert = require('node:assert/strict');
const { test } = require('node:test');
const { usePages } = require('./lib/harness');

const pages = usePages();

const NO_DEVICE = { ok: { device: null, can_install: true, mic_name: 'ORVENA Microphone', upgrade: null } };
const SIGNED_IN = { ok: { logged_in: true, email: 'lea@example.org' } };
const REPORT = {
  ok: { score: 74, hardware_score: 80, environment_score: 60, speech_score: 82, recommendations: [] },
};

async function onboarding(p) {
  return p.page.evaluate(() => ({
    shown: !document.getElementById('onboarding').classList.contains('hidden'),
    count: document.getElementById('onb-count').textContent,
    steps: ['onb-driver', 'onb-account', 'onb-calib', 'onb-call'].map((id) => {
      const step = document.getElementById(id);
      return step.classList.contains('done') ? 'done' : step.classList.contains('current') ? 'current' : '';
    }),
  }));
}

test('onboarding counts the done steps and points at the first open one', async () => {
  const cases = [
    {
      name: 'first start: no virtual microphone, no account, no calibration',
      answers: { virtual_driver_status: NO_DEVICE },
      count: '· 0/4',
      steps: ['current', '', '', ''],
    },
    {
      name: 'virtual microphone found',
      answers: {},
      count: '· 1/4',
      steps: ['done', 'current', '', ''],
    },
    {
      name: 'signed in, no virtual microphone',
      answers: { virtual_driver_status: NO_DEVICE, account_status: SIGNED_IN },
      count: '· 1/4',
      steps: ['current', 'done', '', ''],
    },
    {
      name: 'everything but the calls',
      answers: { account_status: SIGNED_IN, get_last_calibration: REPORT },
      count: '· 3/4',
      steps: ['done', 'done', 'done', 'current'],
    },
  ];
  for (const c of cases) {
    const p = await pages.open({ answers: c.answers });
    assert.deepEqual(await onboarding(p), { shown: true, count: c.count, steps: c.steps }, c.name);
  }
});

test('the current step alone shows its button and check box', async () => {
  const p = await pages.open({ answers: { account_status: SIGNED_IN } });
  const visible = () =>
    p.page.evaluate(() =>
      ['onb-calib-btn', 'onb-autostart', 'onb-done-btn'].map((id) => document.getElementById(id).getClientRects().length > 0)
    );
  assert.deepEqual(await visible(), [true, false, false]);
  await p.fire('calibration-progress', { type: 'done', report: REPORT.ok });
  assert.deepEqual(await visible(), [false, true, true]);
});

test('“passer” hides the card for good; “revoir les premiers pas” brings it back with the progress so far', async () => {
  const p = await pages.open({ answers: { account_status: SIGNED_IN } });
  await p.click('#onb-skip');
  assert.equal((await onboarding(p)).shown, false);
  assert.equal(await p.storageItem('orvena-onboarded'), '1');

  await p.page.reload();
  await p.ready();
  assert.equal((await onboarding(p)).shown, false, 'still hidden after a restart');

  await p.click('summary');
  await p.click('#onb-reopen');
  assert.deepEqual(await onboarding(p), { shown: true, count: '· 2/4', steps: ['done', 'done', 'current', ''] });
  assert.equal(await p.storageItem('orvena-onboarded'), '0');
});

test('“c’est fait” turns launch at login on when ticked, then closes the card', async () => {
  const cases = [
    { name: 'ticked', tick: true, answer: { ok: true }, sent: [{ enabled: true }], toggle: true },
    { name: 'ticked, refused by the system', tick: true, answer: { ok: false }, sent: [{ enabled: true }], toggle: false },
    { name: 'ticked, failing', tick: true, answer: { err: 'Permission refusée' }, sent: [{ enabled: true }], toggle: false },
    { name: 'not ticked', tick: false, answer: { ok: true }, sent: [], toggle: false },
  ];
  for (const c of cases) {
    const p = await pages.open({
      answers: { account_status: SIGNED_IN, get_last_calibration: REPORT, autostart_set: c.answer },
    });
    if (!c.tick) await p.page.uncheck('#onb-autostart');
    await p.click('#onb-done-btn');
    const sent = (await p.calls()).filter((call) => call.cmd === 'autostart_set').map((call) => call.args);
    assert.deepEqual(sent, c.sent, c.name);
    assert.equal(await p.page.isChecked('#autostart-toggle'), c.toggle, c.name);
    assert.equal((await onboarding(p)).shown, false, c.name);
    assert.equal(await p.storageItem('orvena-onboarded'), '1', c.name);
    assert.equal(await p.hidden('#error-banner'), true, `${c.name}: failures are silent here`);
  }
});

test('the launch-at-login box shows the system’s state and sets it', async () => {
  const p = await pages.open({ answers: { autostart_get: { ok: true } } });
  await p.click('summary');
  assert.equal(await p.page.isChecked('#autostart-toggle'), true);

  await p.answer('autostart_set', { ok: false });
  await p.click('#autostart-toggle');
  assert.deepEqual((await p.calls()).filter((c) => c.cmd === 'autostart_set').map((c) => c.args), [{ enabled: false }]);
  assert.equal(await p.page.isChecked('#autostart-toggle'), false);

  await p.answer('autostart_set', { err: 'Impossible d’écrire le lanceur' });
  await p.click('#autostart-toggle');
  assert.equal(await p.text('#error-banner'), 'Impossible d’écrire le lanceur');
  assert.equal(await p.page.isChecked('#autostart-toggle'), true, 'the box stays as the user set it');

  const failing = await pages.open({ answers: { autostart_get: { err: 'inconnu' } } });
  assert.equal(await failing.page.isChecked('#autostart-toggle'), false);
  assert.equal(await failing.hidden('#error-banner'), true);
});

test('signing in sends the trimmed e-mail and the password as typed, then shows the account', async () => {
  const p = await pages.open();
  assert.equal(await p.hidden('#account-form'), false);
  await p.page.fill('#account-email', '  lea@example.org ');
  await p.page.fill('#account-password', ' secret passphrase ');
  await p.click('#account-login-btn');
  assert.deepEqual((await p.calls()).filter((c) => c.cmd === 'account_login').map((c) => c.args), [
    { email: 'lea@example.org', password: ' secret passphrase ' },
  ]);
  const shown = await p.page.evaluate(() => ({
    form: document.getElementById('account-form').classList.contains('hidden'),
    info: document.getElementById('account-info').classList.contains('hidden'),
    line: document.getElementById('account-line').textContent,
    password: document.getElementById('account-password').value,
    step: document.getElementById('onb-account').className,
  }));
  assert.deepEqual(shown, { form: true, info: false, line: 'lea@example.org', password: '', step: 'onb-step done' });
});

test('Enter in the password field signs in; Enter in the e-mail field does not', async () => {
  const p = await pages.open();
  await p.page.fill('#account-email', 'lea@example.org');
  await p.press('#account-email', 'Enter');
  assert.equal(await p.countOf('account_login'), 0);
  await p.page.fill('#account-password', 'motdepasse');
  await p.press('#account-password', 'Enter');
  assert.equal(await p.countOf('account_login'), 1);
  assert.equal(new URL(p.page.url()).pathname, '/index.html', 'no form submission');
});

test('registering sends the referral code trimmed, or null when blank', async () => {
  const cases = [
    ['', null],
    ['   ', null],
    ['  AB12CD ', 'AB12CD'],
  ];
  for (const [typed, sent] of cases) {
    const p = await pages.open();
    await p.page.fill('#account-email', 'lea@example.org');
    await p.page.fill('#account-password', 'motdepasse');
    await p.page.fill('#account-ref', typed);
    await p.click('#account-register-btn');
    assert.deepEqual(
      (await p.calls()).filter((c) => c.cmd === 'account_register').map((c) => c.args),
      [{ email: 'lea@example.org', password: 'motdepasse', referral: sent }],
      JSON.stringify(typed)
    );
  }
});

test('a refused sign-in shows the service’s message under the form and keeps what was typed', async () => {
  const p = await pages.open({ answers: { account_login: { err: 'Email ou mot de passe incorrect.' } } });
  await p.page.fill('#account-email', 'lea@example.org');
  await p.page.fill('#account-password', 'mauvais');
  await p.click('#account-login-btn');
  assert.equal(await p.hidden('#account-error'), false);
  assert.equal(await p.text('#account-error'), 'Email ou mot de passe incorrect.');
  assert.equal(await p.value('#account-email'), 'lea@example.org');
  assert.equal(await p.value('#account-password'), 'mauvais');
  assert.equal(await p.hidden('#error-banner'), true, 'form errors stay in the form');

  await p.answer('account_login', SIGNED_IN);
  await p.click('#account-login-btn');
  assert.equal(await p.hidden('#account-error'), true);
  assert.equal(await p.hidden('#account-form'), true);
});

test('signing out while on stops the engine first and shows off', async () => {
  const p = await pages.open({ answers: { account_status: SIGNED_IN } });
  await p.click('#enable-btn');
  const from = await p.callCount();
  await p.click('#account-logout-btn');
  assert.deepEqual(p.names(await p.calls({ from })), ['stop_engine', 'account_logout']);
  assert.equal(await p.text('#enable-btn'), 'off');
  assert.equal(await p.hidden('#account-form'), false);
  assert.equal(await p.hidden('#account-info'), true);

  const off = await pages.open({ answers: { account_status: SIGNED_IN, account_logout: { err: 'Serveur ORVENA injoignable.' } } });
  const offFrom = await off.callCount();
  await off.click('#account-logout-btn');
  assert.deepEqual(off.names(await off.calls({ from: offFrom })), ['account_logout']);
  assert.equal(await off.text('#error-banner'), 'Serveur ORVENA injoignable.');
});

test('the account is asked again every ten minutes; a failed refresh changes nothing', async () => {
  const p = await pages.open({ answers: { account_status: SIGNED_IN } });
  await p.tick(599999);
  assert.equal(await p.countOf('account_status'), 1);
  await p.answer('account_status', { err: 'hors ligne' });
  await p.tick(1);
  assert.equal(await p.countOf('account_status'), 2);
  assert.equal(await p.text('#account-line'), 'lea@example.org');
  await p.answer('account_status', { ok: { logged_in: false, email: null } });
  await p.tick(600000);
  assert.equal(await p.hidden('#account-form'), false, 'signed out elsewhere: the form comes back');
});

test('the invite panel shows the code, the link in a read-only field and the count of friends', async () => {
  const cases = [
    [0, 'Aucun ami inscrit pour l’instant.'],
    [1, '1 ami inscrit avec votre code.'],
    [2, '2 amis inscrits avec votre code.'],
    [12, '12 amis inscrits avec votre code.'],
  ];
  for (const [referred, text] of cases) {
    const p = await pages.open({
      answers: {
        account_status: SIGNED_IN,
        account_referral: { ok: { code: 'LEA7K2', link: 'https://orvena.example/r/LEA7K2', referred } },
      },
    });
    await p.click('#invite-btn');
    const panel = await p.page.evaluate(() => ({
      shown: !document.getElementById('invite-panel').classList.contains('hidden'),
      code: document.getElementById('invite-code').textContent,
      link: document.getElementById('invite-link').value,
      readOnly: document.getElementById('invite-link').readOnly,
      anchors: document.querySelectorAll('a').length,
      count: document.getElementById('invite-count').textContent,
    }));
    assert.deepEqual(
      panel,
      { shown: true, code: 'LEA7K2', link: 'https://orvena.example/r/LEA7K2', readOnly: true, anchors: 0, count: text },
      `referred ${referred}`
    );
  }
});

test('the invite button toggles the panel; a failure shows in the banner; signing out hides it', async () => {
  const p = await pages.open({ answers: { account_status: SIGNED_IN } });
  await p.click('#invite-btn');
  await p.click('#invite-btn');
  assert.equal(await p.hidden('#invite-panel'), true);
  assert.equal(await p.countOf('account_referral'), 1, 'closing asks nothing');

  await p.answer('account_referral', { err: 'connectez-vous pour inviter un ami' });
  await p.click('#invite-btn');
  assert.equal(await p.hidden('#invite-panel'), true);
  assert.equal(await p.text('#error-banner'), 'connectez-vous pour inviter un ami');

  // The banner lies over the row below it: a first click puts it away.
  await p.click('#error-banner');
  await p.answer('account_referral', { ok: { code: 'X', link: 'https://orvena.example/r/X', referred: 0 } });
  await p.click('#invite-btn');
  await p.click('#account-logout-btn');
  assert.equal(await p.hidden('#invite-panel'), true);
});

test('copying the code and the link flashes the outcome, and the label comes back 1800 ms after the last click', async () => {
  const p = await pages.open({
    answers: { account_status: SIGNED_IN },
    permissions: ['clipboard-read', 'clipboard-write'],
  });
  await p.click('#invite-btn');
  await p.click('#invite-copy-code');
  assert.equal(await p.text('#invite-copy-code'), 'copié ✓');
  assert.equal(await p.page.evaluate(() => navigator.clipboard.readText()), 'LEA7K2');
  await p.tick(1000);
  await p.click('#invite-copy-code');
  await p.tick(1000);
  assert.equal(await p.text('#invite-copy-code'), 'copié ✓', 'the second click restarted the delay');
  await p.tick(800);
  assert.equal(await p.text('#invite-copy-code'), 'copier le code');

  await p.click('#invite-copy-link');
  assert.equal(await p.page.evaluate(() => navigator.clipboard.readText()), 'https://orvena.example/r/LEA7K2');
  assert.equal(await p.text('#invite-copy-link'), 'copié ✓');
  await p.tick(1800);
  assert.equal(await p.text('#invite-copy-link'), 'copier le lien');
});

test('when the clipboard refuses, the code asks to copy by hand and the link falls back to its selected field', async () => {
  const refuse = () => {
    navigator.clipboard.writeText = () => Promise.reject(new DOMException('refusé', 'NotAllowedError'));
  };
  const p = await pages.open({ answers: { account_status: SIGNED_IN }, init: refuse });
  await p.click('#invite-btn');
  await p.click('#invite-copy-code');
  assert.equal(await p.text('#invite-copy-code'), 'sélectionnez et copiez');
  await p.click('#invite-copy-link');
  const field = await p.page.evaluate(() => {
    const input = document.getElementById('invite-link');
    return { focused: document.activeElement === input, start: input.selectionStart, end: input.selectionEnd, length: input.value.length };
  });
  assert.deepEqual(field, { focused: true, start: 0, end: field.length, length: 'https://orvena.example/r/LEA7K2'.length });
  assert.ok(['copié ✓', 'sélectionnez et copiez'].includes(await p.text('#invite-copy-link')));
  await p.tick(1800);
  assert.equal(await p.text('#invite-copy-code'), 'copier le code');
  assert.equal(await p.text('#invite-copy-link'), 'copier le lien');
});

async function voiceLock(p) {
  return p.page.evaluate(() => {
    const button = document.getElementById('vl-toggle');
    return {
      hint: document.getElementById('vl-hint').textContent,
      text: button.textContent,
      disabled: button.disabled,
      mode: button.dataset.mode,
      on: button.dataset.on,
      active: button.classList.contains('active'),
      pressed: button.getAttribute('aria-pressed'),
    };
  });
}

const VL_DOWNLOAD = {
  hint: 'Atténue les autres voix autour de vous (collègues, télé…). Téléchargement unique de 26 Mo.',
  text: 'installer',
  disabled: false,
  mode: 'download',
  on: '',
  active: false,
  pressed: 'false',
};
const VL_NOT_ENROLLED = {
  hint: 'Installé. Lancez « régler mon micro » pour que ORVENA apprenne votre voix.',
  text: 'off',
  disabled: true,
  mode: 'noop',
  on: '',
  active: false,
  pressed: 'false',
};
const VL_READY = {
  hint: 'Prêt. Activez-le si d’autres personnes parlent autour de vous.',
  text: 'off',
  disabled: false,
  mode: 'toggle',
  on: '',
  active: false,
  pressed: 'false',
};
const VL_ON = {
  hint: 'Actif : seule votre voix passe, les autres voix sont atténuées.',
  text: 'on',
  disabled: false,
  mode: 'toggle',
  on: '1',
  active: true,
  pressed: 'true',
};

test('the Voice Lock control shows each state of the model and the voiceprint', async () => {
  const cases = [
    ['no model', { ok: { model_present: false, enrolled: false, enabled: false } }, VL_DOWNLOAD],
    ['model, no voiceprint', { ok: { model_present: true, enrolled: false, enabled: false } }, VL_NOT_ENROLLED],
    ['ready', { ok: { model_present: true, enrolled: true, enabled: false } }, VL_READY],
    ['on', { ok: { model_present: true, enrolled: true, enabled: true } }, VL_ON],
  ];
  for (const [name, answer, expected] of cases) {
    const p = await pages.open({ answers: { voicelock_status: answer } });
    assert.deepEqual(await voiceLock(p), expected, name);
  }
  const failing = await pages.open({ answers: { voicelock_status: { err: 'moteur occupé' } } });
  const state = await voiceLock(failing);
  assert.deepEqual([state.hint, state.disabled], ['Voice lock indisponible pour le moment.', true]);
});

test('downloading the model: one download at a time, then the new state; a failure leaves the offer', async () => {
  const p = await pages.open({ answers: { voicelock_download_model: { hold: true } } });
  await p.click('#vl-toggle');
  const busy = await voiceLock(p);
  assert.deepEqual([busy.text, busy.disabled, busy.hint], ['…', true, 'Téléchargement (26 Mo)…']);
  await p.page.evaluate(() => {
    const button = document.getElementById('vl-toggle');
    button.disabled = false; // even a click that gets through is ignored while busy
    button.click();
    button.disabled = true;
  });
  await p.settle();
  assert.equal(await p.countOf('voicelock_download_model'), 1);

  await p.answer('voicelock_status', { ok: { model_present: true, enrolled: false, enabled: false } });
  await p.release('voicelock_download_model', { ok: null });
  assert.deepEqual(await voiceLock(p), VL_NOT_ENROLLED);

  const failing = await pages.open({
    answers: { voicelock_download_model: { err: 'Modèle corrompu (empreinte SHA-256 invalide).' } },
  });
  await failing.click('#vl-toggle');
  assert.equal(await failing.text('#error-banner'), 'Modèle corrompu (empreinte SHA-256 invalide).');
  assert.deepEqual(await voiceLock(failing), VL_DOWNLOAD);
  await failing.click('#vl-toggle');
  assert.equal(await failing.countOf('voicelock_download_model'), 2, 'the next click tries again');
});

test('a status reply that lands after a download started is dropped', async () => {
  const p = await pages.open({ answers: { voicelock_download_model: { hold: true } } });
  await p.answer('voicelock_status', { hold: true });
  await p.fire('voicelock-enrolled', true);
  await p.click('#vl-toggle');
  await p.release('voicelock_status', { ok: { model_present: true, enrolled: true, enabled: false } });
  const state = await voiceLock(p);
  assert.deepEqual([state.text, state.disabled, state.hint], ['…', true, 'Téléchargement (26 Mo)…']);
});

test('toggling the gate sends the opposite of its state, then shows the new state; a refusal goes to the banner', async () => {
  const p = await pages.open({ answers: { voicelock_status: { ok: { model_present: true, enrolled: true, enabled: false } } } });
  await p.answer('voicelock_status', { ok: { model_present: true, enrolled: true, enabled: true } });
  await p.click('#vl-toggle');
  assert.deepEqual(await voiceLock(p), VL_ON);
  await p.answer('voicelock_status', { ok: { model_present: true, enrolled: true, enabled: false } });
  await p.click('#vl-toggle');
  assert.deepEqual(await voiceLock(p), VL_READY);
  assert.deepEqual(
    (await p.calls()).filter((c) => c.cmd === 'voicelock_set_enabled').map((c) => c.args),
    [{ enabled: true }, { enabled: false }]
  );

  await p.answer('voicelock_set_enabled', { err: 'Voix non enrôlée — lancez une calibration.' });
  await p.click('#vl-toggle');
  assert.equal(await p.text('#error-banner'), 'Voix non enrôlée — lancez une calibration.');
  assert.deepEqual(await voiceLock(p), VL_READY);
});

test('an enrolment from a calibration turns the control into a switch without a click', async () => {
  const p = await pages.open({ answers: { voicelock_status: { ok: { model_present: true, enrolled: false, enabled: false } } } });
  assert.deepEqual(await voiceLock(p), VL_NOT_ENROLLED);
  await p.answer('voicelock_status', { ok: { model_present: true, enrolled: true, enabled: false } });
  await p.fire('voicelock-enrolled', true);
  assert.deepEqual(await voiceLock(p), VL_READY);
});

// What the page says a calibration does with the voice: the calibration
// hint before any calibration, the onboarding step, and About's credits.
async function voicePromises(p) {
  return p.page.evaluate(() => ({
    calHint: document.getElementById('cal-hint').textContent,
    onbCalib: document.querySelector('#onb-calib .onb-hint').textContent,
    credits: Array.from(document.querySelectorAll('#about-overlay .credits li'))
      .filter((item) => !item.classList.contains('hidden'))
      .map((item) => item.textContent.split(' : ')[0]),
  }));
}

const LEARNS_VOICE = {
  calHint: 'À faire une fois (15 s) : ORVENA adapte ses réglages à votre micro et apprend votre voix pour le voice lock.',
  onbCalib: 'Lisez un court texte à voix haute : ORVENA s’adapte à votre micro et apprend votre voix.',
  credits: ['DeepFilterNet 3', 'RNNoise', 'Voice lock', 'Moteur et application'],
};

test('a build that pins no speaker model says so, offers nothing to click, and promises no voice learning', async () => {
  const status = (present, downloadable) => ({
    ok: { model_present: present, enrolled: false, enabled: false, similarity: 0, model_downloadable: downloadable },
  });
  const p = await pages.open({ answers: { voicelock_status: status(false, false) } });
  const shown = await voiceLock(p);
  assert.deepEqual([shown.hint, shown.disabled, shown.mode], ['Non disponible dans cette version.', true, 'noop']);
  assert.equal(await p.hidden('#vl-toggle'), true, 'no button to click');
  await p.page.evaluate(() => document.getElementById('vl-toggle').click());
  await p.settle();
  assert.equal(await p.countOf('voicelock_download_model'), 0);
  assert.deepEqual(await voicePromises(p), {
    calHint: 'À faire une fois (15 s) : ORVENA adapte ses réglages à votre micro.',
    onbCalib: 'Lisez un court texte à voix haute : ORVENA s’adapte à votre micro.',
    credits: ['DeepFilterNet 3', 'RNNoise', 'Moteur et application'],
  });

  // A build that pins one keeps the offer; a model already there is used
  // whatever the build.
  const cases = [
    ['pinned, not downloaded', status(false, true), VL_DOWNLOAD],
    ['not pinned, but present', status(true, false), VL_NOT_ENROLLED],
  ];
  for (const [name, answer, expected] of cases) {
    const offered = await pages.open({ answers: { voicelock_status: answer } });
    assert.deepEqual(await voiceLock(offered), expected, name);
    assert.equal(await offered.hidden('#vl-toggle'), false, name);
    assert.deepEqual(await voicePromises(offered), LEARNS_VOICE, name);
  }
});
