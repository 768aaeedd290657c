// Calibration (overlay, progress, results, keyboard) and the test take.
'use strict';

const assert = require('node:assert/strict');
const { test } = require('node:test');
const { usePages } = require('./lib/harness');

const pages = usePages();

const CIRCUMFERENCE = 2 * Math.PI * 54;

function report(overrides = {}) {
  return {
    device_name: 'Micro intégré',
    date: '1746523800',
    score: 82,
    hardware_score: 90,
    environment_score: 71,
    speech_score: 85,
    recommendations: ['Configuration optimale. Aucun probleme detecte.'],
    ...overrides,
  };
}

async function panels(p) {
  return p.page.evaluate(() => ({
    overlay: !document.getElementById('calibration-overlay').classList.contains('hidden'),
    shown: ['cal-recording', 'cal-analyzing', 'cal-results'].filter(
      (id) => !document.getElementById(id).classList.contains('hidden')
    ),
  }));
}

async function ringOffset(p) {
  return p.page.$eval('#cal-score-ring', (ring) => parseFloat(ring.style.strokeDashoffset));
}

test('the last calibration sets the hint, the quality figure and the onboarding step at start', async () => {
  const cases = [
    {
      name: 'a saved report',
      answer: { ok: report({ score: 82 }) },
      hint: 'Micro réglé (qualité 82/100). À refaire si vous changez de micro ou de pièce.',
      suggested: false,
      mini: '82',
      done: true,
    },
    {
      name: 'none yet',
      answer: { ok: null },
      hint: 'À faire une fois (15 s) : ORVENA adapte ses réglages à votre micro et apprend votre voix pour le voice lock.',
      suggested: true,
      mini: '--',
      done: false,
    },
    {
      name: 'a failed call counts as none',
      answer: { err: 'illisible' },
      hint: 'À faire une fois (15 s) : ORVENA adapte ses réglages à votre micro et apprend votre voix pour le voice lock.',
      suggested: true,
      mini: '--',
      done: false,
    },
  ];
  for (const c of cases) {
    const p = await pages.open({ answers: { get_last_calibration: c.answer } });
    assert.equal(await p.text('#cal-hint'), c.hint, c.name);
    assert.equal((await p.classes('#calibrate-btn')).includes('suggested'), c.suggested, c.name);
    assert.equal(await p.text('#cal-score-mini'), c.mini, c.name);
    assert.equal((await p.classes('#onb-calib')).includes('done'), c.done, c.name);
    assert.equal(await p.hidden('#error-banner'), true, c.name);
  }
});

test('starting a calibration opens the recording panel with a fresh text, then asks for the selected microphone', async () => {
  const p = await pages.open();
  await p.page.selectOption('#mic-select', 'Casque USB');
  const from = await p.callCount();
  await p.click('#calibrate-btn');
  assert.deepEqual(await panels(p), { overlay: true, shown: ['cal-recording'] });
  assert.deepEqual(await p.calls({ from }), [{ cmd: 'start_calibration', args: { deviceName: 'Casque USB' } }]);
  const shown = await p.page.evaluate(() => ({
    timer: document.getElementById('cal-timer').textContent,
    width: document.getElementById('cal-progress-bar').style.width,
    prompt: document.getElementById('cal-prompt').textContent,
  }));
  assert.equal(shown.timer, '15');
  assert.equal(shown.width, '0%');
  assert.ok(shown.prompt.length > 80, shown.prompt);

  // The onboarding button goes the same way.
  const again = await p.callCount();
  await p.click('#cal-cancel');
  await p.page.evaluate(() => document.getElementById('onb-calib-btn').click());
  await p.settle();
  assert.deepEqual(p.names(await p.calls({ from: again })), ['cancel_calibration', 'start_calibration']);
});

test('a calibration that cannot start closes the overlay and shows why', async () => {
  const p = await pages.open({ answers: { start_calibration: { err: 'Calibration déjà en cours' } } });
  await p.click('#calibrate-btn');
  assert.deepEqual(await panels(p), { overlay: false, shown: ['cal-recording'] });
  assert.equal(await p.text('#error-banner'), 'Calibration déjà en cours');
});

test('recording progress moves the bar and counts the seconds down', async () => {
  const cases = [
    [0, 15, '15', 0],
    [0.5, 15, '15', 3.33],
    [7.5, 15, '8', 50],
    [14.6, 15, '1', 97.33],
    [15, 15, '0', 100],
  ];
  const p = await pages.open();
  await p.click('#calibrate-btn');
  for (const [elapsed, total, timer, width] of cases) {
    await p.fire('calibration-progress', { type: 'recording', elapsed, total });
    assert.equal(await p.text('#cal-timer'), timer, `elapsed ${elapsed}`);
    const shownWidth = await p.page.$eval('#cal-progress-bar', (bar) => parseFloat(bar.style.width));
    assert.ok(Math.abs(shownWidth - width) < 0.01, `elapsed ${elapsed}: width ${shownWidth}`);
  }
});

test('analysis, then results: scores, a dial that fills after 50 ms, and the advice in order', async () => {
  const p = await pages.open();
  await p.click('#calibrate-btn');
  await p.fire('calibration-progress', { type: 'analyzing' });
  assert.deepEqual(await panels(p), { overlay: true, shown: ['cal-analyzing'] });

  const advice = [
    'Niveau vocal tres faible. Parlez plus fort ou rapprochez-vous du micro.',
    'Configuration optimale. Aucun probleme detecte.',
    'Saturation detectee. Reduisez le gain du microphone.',
    'Rapprochez-vous du micro.',
    'Pièce réverbérante : essayez une pièce plus petite.',
    'Pour un son plus clair, envisagez un casque.',
    'Son Faible mais ESSAYEZ encore.',
  ];
  await p.fire('calibration-progress', {
    type: 'done',
    report: report({ score: 50, hardware_score: 61, environment_score: 42, speech_score: 77, recommendations: advice }),
  });
  assert.deepEqual(await panels(p), { overlay: true, shown: ['cal-results'] });
  const shown = await p.page.evaluate(() => ({
    score: document.getElementById('cal-score-value').textContent,
    mini: document.getElementById('cal-score-mini').textContent,
    subs: ['cal-hw', 'cal-env', 'cal-sp'].map((id) => document.getElementById(id).textContent),
    advice: Array.from(document.querySelectorAll('#cal-recommendations li')).map((li) => [li.textContent, li.className]),
    hint: document.getElementById('cal-hint').textContent,
    suggested: document.getElementById('calibrate-btn').classList.contains('suggested'),
  }));
  assert.deepEqual(shown, {
    score: '50',
    mini: '50',
    subs: ['61', '42', '77'],
    advice: [
      [advice[0], 'warning'],
      [advice[1], ''],
      [advice[2], ''],
      [advice[3], 'warning'],
      [advice[4], 'warning'],
      [advice[5], 'warning'],
      [advice[6], ''],
    ],
    hint: 'Micro réglé (qualité 50/100). À refaire si vous changez de micro ou de pièce.',
    suggested: false,
  });
  assert.ok(Math.abs((await ringOffset(p)) - CIRCUMFERENCE) < 0.01, 'the dial starts empty');
  await p.tick(49);
  assert.ok(Math.abs((await ringOffset(p)) - CIRCUMFERENCE) < 0.01, 'still empty at 49 ms');
  await p.tick(1);
  assert.ok(Math.abs((await ringOffset(p)) - 169.646) < 0.01);
});

test('the dial is empty for score 0 and full for score 100', async () => {
  const p = await pages.open();
  for (const [score, offset] of [[0, CIRCUMFERENCE], [100, 0], [50, CIRCUMFERENCE / 2]]) {
    await p.fire('calibration-progress', { type: 'done', report: report({ score }) });
    await p.tick(50);
    assert.ok(Math.abs((await ringOffset(p)) - offset) < 0.01, `score ${score}`);
  }
  const dash = await p.page.$eval('#cal-score-ring', (ring) => getComputedStyle(ring).strokeDasharray);
  assert.equal(parseFloat(dash).toFixed(2), CIRCUMFERENCE.toFixed(2));
});

test('a result that arrives while the overlay is closed opens it again on the results', async () => {
  const p = await pages.open();
  await p.click('#calibrate-btn');
  await p.fire('calibration-progress', { type: 'recording', elapsed: 3, total: 15 });
  await p.fire('calibration-progress', { type: 'analyzing' });
  await p.page.evaluate(() => document.getElementById('cal-done').click()); // Escape's way out of the analysis
  await p.settle();
  assert.deepEqual(await panels(p), { overlay: false, shown: ['cal-analyzing'] });
  await p.fire('calibration-progress', { type: 'analyzing' });
  assert.deepEqual(await panels(p), { overlay: false, shown: ['cal-analyzing'] }, 'the analysis stays out of sight');
  await p.fire('calibration-progress', { type: 'done', report: report() });
  assert.deepEqual(await panels(p), { overlay: true, shown: ['cal-results'] });
});

test('a failed run closes the overlay with the backend’s message; a cancelled one shows nothing', async () => {
  const p = await pages.open();
  await p.click('#calibrate-btn');
  await p.fire('calibration-progress', { type: 'analyzing' });
  await p.fire('calibration-progress', { type: 'error', message: 'Trop peu de parole détectée.' });
  assert.equal((await panels(p)).overlay, false);
  assert.equal(await p.text('#error-banner'), 'Trop peu de parole détectée.');
  await p.tick(8000);

  await p.click('#calibrate-btn');
  await p.click('#cal-cancel');
  await p.fire('calibration-progress', { type: 'cancelled' });
  assert.equal((await panels(p)).overlay, false);
  assert.equal(await p.hidden('#error-banner'), true);
});

test('“annuler” closes the overlay and cancels, ignoring a failed cancel', async () => {
  const p = await pages.open({ answers: { cancel_calibration: { err: 'rien à annuler' } } });
  await p.click('#calibrate-btn');
  await p.click('#cal-cancel');
  assert.equal((await panels(p)).overlay, false);
  assert.equal(await p.countOf('cancel_calibration'), 1);
  assert.equal(await p.hidden('#error-banner'), true);
});

test('“appliquer les optimisations” only confirms, and only once a report arrived', async () => {
  const p = await pages.open({ answers: { get_last_calibration: { ok: report() } } });
  // A report from start-up is not one of this page's life: the button does nothing yet.
  await p.page.evaluate(() => document.getElementById('cal-apply').click());
  await p.settle();
  assert.equal(await p.text('#cal-apply'), 'appliquer les optimisations');
  assert.equal(await p.hidden('#cal-applied-msg'), true);

  await p.click('#calibrate-btn');
  await p.fire('calibration-progress', { type: 'done', report: report() });
  const from = await p.callCount();
  await p.click('#cal-apply');
  assert.equal(await p.text('#cal-apply'), 'Application…');
  assert.equal(await p.disabled('#cal-apply'), true);
  assert.equal(await p.hidden('#cal-applied-msg'), false);
  await p.tick(499);
  assert.equal(await p.text('#cal-apply'), 'Application…');
  await p.tick(1);
  assert.equal(await p.text('#cal-apply'), 'Optimisations appliquées ✓');
  assert.deepEqual(await p.calls({ from }), [], 'nothing is sent: the settings were applied already');

  await p.click('#cal-redo');
  assert.equal(await p.text('#cal-apply'), 'appliquer les optimisations');
  assert.equal(await p.disabled('#cal-apply'), false);
  assert.equal(await p.hidden('#cal-applied-msg'), true);
});

test('Escape cancels the recording, closes the results, and hides the analysis until its result', async () => {
  const p = await pages.open();
  await p.click('#calibrate-btn');
  await p.page.keyboard.press('Escape');
  await p.settle();
  assert.equal((await panels(p)).overlay, false);
  assert.equal(await p.countOf('cancel_calibration'), 1);

  await p.click('#calibrate-btn');
  await p.fire('calibration-progress', { type: 'analyzing' });
  await p.page.keyboard.press('Escape');
  await p.settle();
  assert.equal((await panels(p)).overlay, false);
  assert.equal(await p.countOf('cancel_calibration'), 1, 'the analysis is not cancelled');
  await p.fire('calibration-progress', { type: 'done', report: report() });
  assert.deepEqual(await panels(p), { overlay: true, shown: ['cal-results'] });

  await p.page.keyboard.press('Escape');
  await p.settle();
  assert.equal((await panels(p)).overlay, false);

  // With the overlay hidden, Escape does nothing.
  await p.page.keyboard.press('Escape');
  await p.settle();
  assert.equal(await p.countOf('cancel_calibration'), 1);
});

test('opened from the keyboard, the overlay takes the focus: keys meant for the button under it start nothing more', async () => {
  const p = await pages.open();
  await p.page.focus('#calibrate-btn');
  await p.page.keyboard.press('Enter');
  await p.settle();
  assert.deepEqual(await panels(p), { overlay: true, shown: ['cal-recording'] });
  assert.equal(await p.focused(), 'calibration-overlay');
  for (const key of ['Enter', 'Enter', 'Space']) await p.page.keyboard.press(key);
  await p.settle();
  assert.equal(await p.countOf('start_calibration'), 1, 'one run only');
  assert.equal(await p.countOf('cancel_calibration'), 0, 'nor a cancel');
  assert.deepEqual(await panels(p), { overlay: true, shown: ['cal-recording'] });

  // The column behind is out of reach: it cannot even take the focus.
  assert.equal(await p.page.$eval('#app-main', (main) => main.inert), true);
  await p.page.focus('#enable-btn');
  assert.equal(await p.focused(), 'calibration-overlay');

  await p.page.keyboard.press('Escape');
  await p.settle();
  assert.equal((await panels(p)).overlay, false);
  assert.equal(await p.countOf('cancel_calibration'), 1);
  assert.equal(await p.focused(), 'calibrate-btn', 'the focus is back on the opener');
  assert.equal(await p.page.$eval('#app-main', (main) => main.inert), false);
});

// "annuler" pressed twice in a row (200 ms apart), or held, from the
// keyboard: the focus goes back to "régler mon micro" after the first press,
// and the second must not start a run there. A press that comes later than
// a double press (400 ms, the desktop's double-click time) is the user's own.
test('a double or held Enter or Space on “annuler” cancels once and starts nothing new', async () => {
  const presses = {
    'Enter twice': async (p) => {
      await p.page.keyboard.press('Enter');
      await p.tick(200);
      await p.page.keyboard.press('Enter');
    },
    'Space twice': async (p) => {
      await p.page.keyboard.press('Space');
      await p.tick(200);
      await p.page.keyboard.press('Space');
    },
    'Enter held': async (p) => {
      await p.page.keyboard.down('Enter');
      for (let i = 0; i < 12; i++) {
        await p.tick(50);
        await p.page.keyboard.down('Enter'); // the key's repeats
      }
      await p.page.keyboard.up('Enter');
    },
  };
  for (const [name, press] of Object.entries(presses)) {
    const p = await pages.open();
    // The page's clock stands still: only the test moves it.
    await p.page.clock.pauseAt(await p.page.evaluate(() => Date.now() + 1));
    await p.page.focus('#calibrate-btn');
    await p.page.keyboard.press('Enter');
    await p.settle();
    await p.page.keyboard.press('Tab');
    assert.equal(await p.focused(), 'cal-cancel', name);
    await press(p);
    await p.settle();
    assert.deepEqual(
      [await p.countOf('start_calibration'), await p.countOf('cancel_calibration'), (await panels(p)).overlay],
      [1, 1, false],
      name
    );
    assert.equal(await p.focused(), 'calibrate-btn', `${name}: the focus is back on the opener`);

    await p.tick(400);
    await p.page.keyboard.press('Enter');
    await p.settle();
    assert.equal(await p.countOf('start_calibration'), 2, `${name}: a later press starts a run`);
  }
});

test('Tab and Shift+Tab cycle through the overlay’s displayed, enabled buttons, whatever the panel', async () => {
  const p = await pages.open();
  await p.click('#calibrate-btn');
  // [key, focused after it, why]
  const recording = [
    ['Tab', 'cal-cancel', 'from the overlay itself to its first button'],
    ['Tab', 'cal-cancel', 'the only button wraps to itself'],
    ['Shift+Tab', 'cal-cancel', 'both ways'],
  ];
  const results = [
    ['Tab', 'cal-apply', 'from the overlay itself to its first button'],
    ['Tab', 'cal-redo', 'in order'],
    ['Tab', 'cal-done', 'in order'],
    ['Tab', 'cal-apply', 'the last wraps to the first'],
    ['Shift+Tab', 'cal-done', 'the first wraps to the last'],
  ];
  const run = async (steps, panel) => {
    for (const [key, focused, why] of steps) {
      await p.page.keyboard.press(key);
      assert.equal(await p.focused(), focused, `${panel}: ${key}: ${why}`);
    }
  };
  await run(recording, 'recording');

  // The analysis has no button: the focus stays on the overlay, never behind it.
  await p.fire('calibration-progress', { type: 'analyzing' });
  assert.equal(await p.focused(), 'calibration-overlay', 'the hidden “annuler” gave the focus back to the overlay');
  await p.page.keyboard.press('Tab');
  await p.page.keyboard.press('Shift+Tab');
  assert.equal(await p.focused(), 'calibration-overlay');

  await p.fire('calibration-progress', { type: 'done', report: report() });
  assert.equal(await p.focused(), 'calibration-overlay');
  await run(results, 'results');
  // WebKitGTK names Shift+Tab's key "Unidentified"; its code is still Tab.
  const webkitShiftTab = await p.page.evaluate(() => {
    const init = { key: 'Unidentified', code: 'Tab', shiftKey: true, bubbles: true, cancelable: true };
    const event = new KeyboardEvent('keydown', init);
    document.activeElement.dispatchEvent(event);
    return [document.activeElement.id, event.defaultPrevented];
  });
  assert.deepEqual(webkitShiftTab, ['cal-redo', true]);

  // A disabled button is left out: after applying, "recalibrer" is the first.
  await p.click('#cal-apply');
  await p.page.focus('#cal-done');
  await p.page.keyboard.press('Tab');
  assert.equal(await p.focused(), 'cal-redo');
});

test('a result that opens the overlay by itself takes the focus, and gives it back where it was', async () => {
  const p = await pages.open();
  await p.click('#calibrate-btn');
  await p.fire('calibration-progress', { type: 'analyzing' });
  await p.page.keyboard.press('Escape'); // the run goes on with the overlay closed
  await p.settle();
  assert.equal(await p.focused(), 'calibrate-btn');
  await p.page.focus('#mic-select');
  await p.fire('calibration-progress', { type: 'done', report: report() });
  assert.equal(await p.focused(), 'calibration-overlay');
  await p.page.keyboard.press('Escape');
  await p.settle();
  assert.equal((await panels(p)).overlay, false);
  assert.equal(await p.focused(), 'mic-select');
});

test('the reading text: one sentence of each kind with every slot filled within its range', async () => {
  const fixtures = [
    {
      random: 0,
      text:
        "Bonjour à tous. Je souhaite faire le point sur l'avancement du projet Atlas. " +
        'Les chiffres montrent une progression de 8 pourcent sur la période, ce qui est encourageant par rapport à nos objectifs initiaux. ' +
        'Je reste à votre disposition pour toute question.',
    },
    {
      random: 0.999999,
      text:
        'Merci de vous être connectés aussi rapidement. Il est important de revenir sur les décisions prises lors du comité de vendredi. ' +
        'La charge serveur a diminué de 35 pourcent depuis la migration vers la nouvelle architecture. ' +
        'Je propose que nous planifions une session de suivi la semaine prochaine.',
    },
  ];
  for (const fixture of fixtures) {
    const p = await pages.open({ init: `Math.random = () => ${fixture.random};` });
    await p.click('#calibrate-btn');
    assert.equal(await p.text('#cal-prompt'), fixture.text, `Math.random() = ${fixture.random}`);
  }

  // Random texts: nothing left unfilled, every number inside one of the ranges.
  const p = await pages.open();
  const texts = await p.page.evaluate(() => {
    const out = [];
    for (let i = 0; i < 200; i++) {
      document.getElementById('calibrate-btn').click();
      out.push(document.getElementById('cal-prompt').textContent);
    }
    return out;
  });
  const ranges = [[8, 35], [3, 12], [82, 97], [2, 8], [120, 850], [3, 14], [18, 45]];
  for (const text of texts) {
    assert.doesNotMatch(text, /[{}]|undefined|NaN/, text);
    assert.equal(text.split(/(?<=\.) /).length >= 4, true, text);
    for (const number of (text.match(/\d+/g) || []).map(Number)) {
      assert.ok(ranges.some(([low, high]) => number >= low && number <= high), `${number} in ${text}`);
    }
  }
  assert.ok(new Set(texts).size > 150, 'the texts vary');
  await p.settle();
});

test('the test take: a 10-second recording, its result, and playback enabled', async () => {
  const p = await pages.open({ answers: { test_record: { hold: true } } });
  await p.page.selectOption('#mic-select', 'Casque USB');
  await p.click('[data-strength="medium"]');
  await p.click('#test-record');
  const during = await p.page.evaluate(() => ({
    classes: document.getElementById('test-record').className,
    dot: getComputedStyle(document.querySelector('#test-record .rec-dot')).fill,
    status: document.getElementById('test-status').textContent,
    panel: !document.getElementById('test-playback').classList.contains('hidden'),
    disabled: [document.getElementById('test-play-original').disabled, document.getElementById('test-play-cleaned').disabled],
  }));
  assert.deepEqual(during, {
    classes: 'action-btn recording',
    dot: 'rgb(194, 64, 47)',
    status: 'Parlez normalement — enregistrement de 10 secondes…',
    panel: true,
    disabled: [true, true],
  });
  await p.click('#test-record');
  assert.deepEqual(
    (await p.calls()).filter((c) => c.cmd === 'test_record'),
    [{ cmd: 'test_record', args: { deviceName: 'Casque USB', durationSecs: 10, strength: 'medium' } }],
    'a second click during the take does nothing'
  );
  await p.release('test_record', { ok: { duration_secs: 9.96, samples: 478080 } });
  const after = await p.page.evaluate(() => ({
    classes: document.getElementById('test-record').className,
    dot: document.querySelector('#test-record .rec-dot').style.fill,
    status: document.getElementById('test-status').textContent,
    disabled: [document.getElementById('test-play-original').disabled, document.getElementById('test-play-cleaned').disabled],
  }));
  assert.deepEqual(after, {
    classes: 'action-btn',
    dot: '',
    status: 'Enregistrement terminé (10.0 s). Comparez l’original et le nettoyé.',
    disabled: [false, false],
  });
});

test('a failed test take shows why in its own line only, with playback still disabled', async () => {
  const p = await pages.open({ answers: { test_record: { err: 'Aucun son reçu du micro' } } });
  await p.click('#test-record');
  assert.equal(await p.text('#test-status'), 'Échec : Aucun son reçu du micro');
  assert.equal(await p.disabled('#test-play-original'), true);
  assert.equal(await p.disabled('#test-play-cleaned'), true);
  assert.equal(await p.hidden('#error-banner'), true);
  assert.deepEqual(await p.classes('#test-record'), ['action-btn']);
});

test('playback: each button plays once at a time, independently, and reports its end', async () => {
  const p = await pages.open({ answers: { test_play_original: { hold: true }, test_play_cleaned: { hold: true } } });
  await p.click('#test-record');
  await p.click('#test-play-original');
  assert.equal(await p.text('#test-status'), 'Lecture de l’original…');
  assert.deepEqual(await p.classes('#test-play-original'), ['playback-btn', 'playing']);
  await p.click('#test-play-original');
  assert.equal(await p.countOf('test_play_original'), 1, 'ignored while playing');
  await p.click('#test-play-cleaned');
  assert.equal(await p.text('#test-status'), 'Lecture du signal nettoyé…');
  assert.equal(await p.countOf('test_play_cleaned'), 1, 'the other button is not blocked');

  await p.release('test_play_original', { ok: null });
  assert.equal(await p.text('#test-status'), 'Terminé.');
  assert.deepEqual(await p.classes('#test-play-original'), ['playback-btn']);
  await p.release('test_play_cleaned', { err: 'No recording available' });
  assert.equal(await p.text('#test-status'), 'Erreur : No recording available');
  assert.deepEqual(await p.classes('#test-play-cleaned'), ['playback-btn']);
  assert.equal(await p.hidden('#error-banner'), true);
});
