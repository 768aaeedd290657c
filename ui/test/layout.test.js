// What a user can read and where things stay: no text cut or running past
// the window at the desktop's usual and larger text, device names shown
// whole in their select boxes, every calibration advice readable, and a
// hint that changes without moving the column.
'use strict';

const assert = require('node:assert/strict');
const { test } = require('node:test');
const { usePages } = require('./lib/harness');
const { cutText } = require('./lib/layout');

const pages = usePages();

const SIGNED_IN = { ok: { logged_in: true, email: 'lea.martin-durand@exemple-entreprise.org' } };
const LONG_CABLE = 'Retour de l’appel vers le casque du bureau, câble virtuel n° 2 (moniteur virtuel)';
const SIMILAR_CABLES = ['Null Output (moniteur virtuel, call)', 'Null Output (moniteur virtuel, call_2)'];
const ADVICE = [
  'Rapport signal/bruit faible. Essayez un micro externe ou reduisez le bruit ambiant.',
  'Reverberation detectee. Rapprochez-vous du microphone ou ajoutez un traitement acoustique.',
  'Niveau vocal tres faible. Parlez plus fort ou rapprochez-vous du micro.',
];
const REPORT = {
  device_name: 'Micro intégré',
  date: '1746523800',
  score: 58,
  hardware_score: 61,
  environment_score: 47,
  speech_score: 66,
  recommendations: ADVICE,
};

// The page in the states that show the most text, each looked at whole
// (scrolled through: a text below the fold is still laid out).
const SCENES = [
  {
    name: 'first start: onboarding, account form, driver and update banners',
    options: {
      answers: {
        virtual_driver_status: { ok: { device: 'VB-Cable', can_install: true, mic_name: 'VB-Cable', upgrade: 'install' } },
        system_mic_status: { ok: { supported: true, enabled: false, active: false } },
      },
    },
    run: async (p) => p.fire('update-available', { version: '0.3.5', body: null }),
  },
  {
    name: 'signed in, on, every panel open',
    options: {
      storage: { 'orvena-onboarded': '1' },
      answers: {
        account_status: SIGNED_IN,
        system_mic_status: { ok: { supported: true, enabled: true, active: true } },
        voicelock_status: { ok: { model_present: true, enrolled: false, enabled: false } },
        list_input_devices: { ok: [{ name: 'Audio interne Stéréo analogique du portable (micro de la webcam)' }] },
        list_virtual_input_devices: { ok: [{ name: LONG_CABLE }, { name: SIMILAR_CABLES[0] }] },
      },
    },
    run: async (p) => {
      await p.click('#enable-btn');
      await p.tick(300);
      await p.click('#invite-btn');
      await p.click('#test-record');
      await p.click('summary');
      await p.click('[data-strength="medium"]');
    },
  },
  {
    name: 'errors in the banner and the receive row',
    options: {
      storage: { 'orvena-onboarded': '1' },
      answers: {
        list_virtual_input_devices: { ok: [{ name: 'Null Output' }] },
        start_receive: { err: 'Le câble « Null Output » a disparu du serveur de son.' },
      },
    },
    run: async (p) => {
      await p.click('summary');
      await p.click('#rx-toggle');
      await p.fire('calibration-progress', { type: 'error', message: 'Micro introuvable : « Casque USB » a été débranché.' });
    },
  },
  {
    name: 'calibration results',
    options: {},
    run: async (p) => {
      await p.click('#calibrate-btn');
      await p.fire('calibration-progress', { type: 'done', report: REPORT });
    },
  },
  {
    name: 'About',
    options: {},
    run: async (p) => p.fire('show-about'),
  },
];

test('no text is cut or runs past the window, at the desktop’s usual text size and at 1.3x', async () => {
  for (const scale of [1, 1.3]) {
    for (const scene of SCENES) {
      const p = await pages.open({ ...scene.options, textScale: scale });
      await scene.run(p);
      await p.settle();
      assert.deepEqual(await p.page.evaluate(cutText), [], `${scene.name} at ${scale}x`);
    }
  }
});

// The face of a select box shows the choice; the select over it is the one
// the user works (clicks, keys), and what it says is what the face says.
async function shownChoice(p, id) {
  return p.page.evaluate((selectId) => {
    const select = document.getElementById(selectId);
    return {
      face: select.parentElement.querySelector('.select-face').textContent,
      value: select.value,
    };
  }, id);
}

test('the receive cable’s name is shown whole: no cable, two similar names, a long one, at 1.3x too', async () => {
  for (const scale of [1, 1.3]) {
    const none = await pages.open({ storage: { 'orvena-onboarded': '1' }, textScale: scale });
    await none.click('summary');
    assert.deepEqual(await shownChoice(none, 'rx-device-select'), { face: 'aucun câble virtuel', value: '' });
    assert.deepEqual(await none.page.evaluate(cutText), [], `no cable at ${scale}x`);

    const names = [...SIMILAR_CABLES, LONG_CABLE];
    const p = await pages.open({
      storage: { 'orvena-onboarded': '1' },
      answers: { list_virtual_input_devices: { ok: names.map((name) => ({ name })) } },
      textScale: scale,
    });
    await p.click('summary');
    assert.deepEqual(await shownChoice(p, 'rx-device-select'), { face: SIMILAR_CABLES[0], value: SIMILAR_CABLES[0] });
    for (const name of names) {
      await p.page.selectOption('#rx-device-select', name);
      await p.settle();
      assert.deepEqual(await shownChoice(p, 'rx-device-select'), { face: name, value: name });
      assert.deepEqual(await p.page.evaluate(cutText), [], `${name} at ${scale}x`);
    }
    await p.click('#rx-toggle');
    assert.deepEqual((await p.calls()).filter((c) => c.cmd === 'start_receive').map((c) => c.args), [
      { inputDevice: LONG_CABLE },
    ]);
  }
});

test('the microphone’s name is shown whole, the restored one too, and keys on the box choose', async () => {
  const long = 'Audio interne Stéréo analogique du portable (micro de la webcam)';
  const p = await pages.open({
    settings: { mic: long },
    answers: { list_input_devices: { ok: [{ name: 'Casque USB' }, { name: long }] } },
  });
  assert.deepEqual(await shownChoice(p, 'mic-select'), { face: long, value: long });
  assert.deepEqual(await p.page.evaluate(cutText), []);
  await p.page.focus('#mic-select');
  await p.page.keyboard.press('ArrowUp');
  await p.settle();
  assert.deepEqual(await shownChoice(p, 'mic-select'), { face: 'Casque USB', value: 'Casque USB' });
  assert.deepEqual(await p.settings(), { mic: 'Casque USB' });
});

test('every calibration advice is readable whole, also in a short window', async () => {
  for (const height of [760, 480]) {
    const p = await pages.open();
    await p.page.setViewportSize({ width: 380, height });
    await p.click('#calibrate-btn');
    await p.fire('calibration-progress', { type: 'done', report: REPORT });
    const advice = await p.page.evaluate(() => Array.from(document.querySelectorAll('#cal-recommendations li')).map((li) => li.textContent));
    assert.deepEqual(advice, ADVICE);
    assert.deepEqual(await p.page.evaluate(cutText), [], `${height} px high`);
  }
});

// Where the controls are on the screen, to the tenth of a pixel.
async function places(p, ids) {
  return p.page.evaluate(
    (list) => Object.fromEntries(list.map((id) => [id, Math.round(document.getElementById(id).getBoundingClientRect().top * 10) / 10])),
    ids
  );
}

test('a shorter Voice Lock hint moves nothing, even with the column scrolled to its end', async () => {
  const ids = ['enable-btn', 'vl-toggle', 'calibrate-btn', 'rx-hint'];
  for (const scale of [1, 1.3]) {
    const p = await pages.open({
      storage: { 'orvena-onboarded': '1' },
      answers: { voicelock_download_model: { hold: true } },
      textScale: scale,
    });
    const scrolled = await p.page.evaluate(() => {
      const main = document.getElementById('app-main');
      main.scrollTop = main.scrollHeight;
      const toggle = document.getElementById('vl-toggle').getBoundingClientRect();
      return { atEnd: main.scrollTop > 0 && main.scrollTop === main.scrollHeight - main.clientHeight, toggleInView: toggle.top >= 0 };
    });
    assert.deepEqual(scrolled, { atEnd: true, toggleInView: true }, `scrolled to the end at ${scale}x`);
    const before = await places(p, ids);
    await p.click('#vl-toggle');
    assert.equal(await p.text('#vl-hint'), 'Téléchargement (26 Mo)…');
    assert.deepEqual(await places(p, ids), before, `download started, at ${scale}x`);

    await p.answer('voicelock_status', { ok: { model_present: true, enrolled: true, enabled: false } });
    await p.release('voicelock_download_model', { ok: null });
    assert.equal(await p.text('#vl-hint'), 'Prêt. Activez-le si d’autres personnes parlent autour de vous.');
    assert.deepEqual(await places(p, ids), before, `download done, at ${scale}x`);
  }
});
