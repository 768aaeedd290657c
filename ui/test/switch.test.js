// The on/off switch and its failure path, the status-item and recovery
// events, strength and microphone controls, saved settings, the meters and
// the error banner's timing.
'use strict';

const assert = require('node:assert/strict');
const { test } = require('node:test');
const { usePages } = require('./lib/harness');

const pages = usePages();

const STATUS_ON = 'Actif : vos interlocuteurs n’entendent que vous, sans le bruit.';
const STATUS_OFF = 'ORVENA est coupé. Activez-le avant votre appel.';

async function display(p) {
  return p.page.evaluate(() => {
    const pill = document.getElementById('enable-btn');
    const status = document.getElementById('status-line');
    return {
      pill: pill.textContent,
      active: pill.classList.contains('active'),
      pressed: pill.getAttribute('aria-pressed'),
      status: status.textContent,
      tint: ['on', 'warn'].filter((c) => status.classList.contains(c)),
    };
  });
}

const SHOWN_ON = { pill: 'on', active: true, pressed: 'true', status: STATUS_ON, tint: ['on'] };
const SHOWN_OFF = { pill: 'off', active: false, pressed: 'false', status: STATUS_OFF, tint: [] };

async function trayStates(p) {
  return (await p.calls({ all: true })).filter((c) => c.cmd === 'tray_set_state').map((c) => c.args.on);
}

test('switching on sends device, start and strength in order, then shows on everywhere', async () => {
  const p = await pages.open({ answers: { start_engine: { hold: true } } });
  await p.page.selectOption('#mic-select', 'Casque USB');
  const from = await p.callCount();
  await p.click('#enable-btn');
  assert.equal(await p.text('#enable-btn'), '…', 'the pill waits');
  await p.release('start_engine', { ok: null });
  assert.deepEqual(await p.calls({ from }), [
    { cmd: 'select_input_device', args: { name: 'Casque USB' } },
    { cmd: 'start_engine', args: {} },
    { cmd: 'set_strength', args: { strength: 'auto' } },
  ]);
  assert.deepEqual(await display(p), SHOWN_ON);
  assert.deepEqual(await trayStates(p), [false, true]);
  assert.equal((await p.settings()).wasOn, true);

  const beforeOff = await p.callCount();
  await p.click('#enable-btn');
  assert.deepEqual(p.names(await p.calls({ from: beforeOff })), ['stop_engine']);
  assert.deepEqual(await display(p), SHOWN_OFF);
  assert.deepEqual(await trayStates(p), [false, true, false]);
  assert.equal((await p.settings()).wasOn, false);
});

test('a failure while switching on stops the engine, shows off and the error, re-checks the driver and shows the window', async () => {
  const steps = ['select_input_device', 'start_engine', 'set_strength'];
  for (const [index, failing] of steps.entries()) {
    const p = await pages.open({ answers: { [failing]: { err: `Échec de ${failing}` } } });
    const from = await p.callCount();
    await p.click('#enable-btn');
    assert.deepEqual(
      p.names(await p.calls({ from })),
      [...steps.slice(0, index + 1), 'stop_engine', 'virtual_driver_status'],
      failing
    );
    assert.deepEqual(await display(p), SHOWN_OFF, failing);
    assert.equal(await p.text('#error-banner'), `Échec de ${failing}`, failing);
    assert.equal(await p.hidden('#error-banner'), false, failing);
    assert.equal(await p.windowShown(), 1, failing);
    assert.deepEqual(await trayStates(p), [false, false], failing);
  }
});

test('the engine is stopped before the off display even when stopping fails too', async () => {
  const p = await pages.open({
    answers: { start_engine: { err: 'Périphérique introuvable' }, stop_engine: { hold: true } },
  });
  await p.click('#enable-btn');
  assert.equal(await p.text('#enable-btn'), '…', 'no off display while the stop is pending');
  await p.release('stop_engine', { err: 'déjà arrêté' });
  assert.deepEqual(await display(p), SHOWN_OFF);
  assert.equal(await p.text('#error-banner'), 'Périphérique introuvable');
});

test('a failure while switching off still shows off, with the error', async () => {
  const p = await pages.open({ answers: { stop_engine: { err: 'Arrêt impossible' } } });
  await p.click('#enable-btn');
  await p.click('#enable-btn');
  assert.deepEqual(await display(p), SHOWN_OFF);
  assert.equal(await p.text('#error-banner'), 'Arrêt impossible');
  assert.equal(await p.windowShown(), 1);
});

test('a success hides an earlier error at once', async () => {
  const p = await pages.open({ answers: { start_engine: { err: 'occupé' } } });
  await p.click('#enable-btn');
  assert.equal(await p.hidden('#error-banner'), false);
  await p.answer('start_engine', { ok: null });
  await p.click('#enable-btn');
  assert.equal(await p.hidden('#error-banner'), true);
});

test('clicks and status-item toggles during a switching-on are ignored: one flow runs', async () => {
  const p = await pages.open({ answers: { start_engine: { hold: true } } });
  const from = await p.callCount();
  await p.click('#enable-btn');
  await p.click('#enable-btn');
  await p.fire('tray-toggle');
  await p.release('start_engine', { ok: null });
  assert.deepEqual(p.names(await p.calls({ from })), ['select_input_device', 'start_engine', 'set_strength']);
  assert.deepEqual(await display(p), SHOWN_ON);
});

test('the status-item toggle runs the page’s own flow both ways', async () => {
  const p = await pages.open();
  const from = await p.callCount();
  await p.fire('tray-toggle');
  assert.deepEqual(await display(p), SHOWN_ON);
  await p.fire('tray-toggle');
  assert.deepEqual(await display(p), SHOWN_OFF);
  assert.deepEqual(p.names(await p.calls({ from })), [
    'select_input_device',
    'start_engine',
    'set_strength',
    'stop_engine',
  ]);
});

test('recovery events while on: amber while reconnecting, back to on, retry advice with the window shown', async () => {
  const p = await pages.open();
  await p.click('#enable-btn');
  await p.fire('engine-recovering', { message: 'Le micro ne répond plus.', attempt: 1 });
  assert.deepEqual(await display(p), {
    ...SHOWN_ON,
    status: 'Le micro ne répond plus. Reconnexion automatique…',
    tint: ['warn'],
  });
  await p.fire('engine-recovered');
  assert.deepEqual(await display(p), SHOWN_ON);

  await p.fire('engine-recovering', { message: 'Le micro ne répond plus.', attempt: 1 });
  await p.fire('engine-recovery-failed', { message: 'Le micro ne répond plus.', attempt: 3 });
  assert.deepEqual(await display(p), {
    ...SHOWN_ON,
    status: 'Le micro ne répond plus. Rebranchez votre micro ou choisissez-en un autre : ORVENA réessaie tout seul.',
    tint: ['warn'],
  });
  assert.equal(await p.windowShown(), 1);

  // Gone with the sound server: plugging the microphone in would change nothing.
  await p.fire('engine-recovery-failed', { message: 'Serveur de son indisponible.', attempt: 3, cause: 'sound-server' });
  assert.deepEqual(await display(p), {
    ...SHOWN_ON,
    status: 'Serveur de son indisponible. ORVENA reprend tout seul dès que le serveur de son revient.',
    tint: ['warn'],
  });
  // Switching off leaves the amber state for good.
  await p.click('#enable-btn');
  assert.deepEqual(await display(p), SHOWN_OFF);
});

test('recovery events that arrive while switched off change nothing', async () => {
  // The supervisor may announce a restart it decided just before the user
  // switched off; the page must not turn itself, the status item or the saved
  // state back on over a stopped engine.
  const histories = [
    { name: 'never switched on', before: [] },
    { name: 'after switching off', before: ['#enable-btn', '#enable-btn'] },
  ];
  const events = [
    ['engine-recovering', { message: 'Le micro ne répond plus.', attempt: 1 }],
    ['engine-recovered', null],
    ['engine-recovery-failed', { message: 'Le micro ne répond plus.', attempt: 3 }],
  ];
  for (const history of histories) {
    const p = await pages.open();
    for (const selector of history.before) await p.click(selector);
    const traysBefore = await trayStates(p);
    const settingsBefore = await p.settings();
    for (const [event, payload] of events) {
      await p.fire(event, payload);
      assert.deepEqual(await display(p), SHOWN_OFF, `${history.name}: ${event}`);
    }
    assert.deepEqual(await trayStates(p), traysBefore, history.name);
    assert.deepEqual(await p.settings(), settingsBefore, history.name);
    assert.equal(await p.windowShown(), 0, history.name);
    await p.tick(1000);
    assert.equal(await p.countOf('get_metrics'), 0, `${history.name}: the meters stay idle`);
  }
});

test('strength buttons: selection, hint, saved choice, and a command only while on', async () => {
  const hints = {
    auto: 'Recommandé : s’adapte tout seul au bruit autour de vous.',
    low: 'Légère : enlève le plus gênant, garde un peu d’ambiance naturelle.',
    medium: 'Moyenne : bon compromis dans un lieu animé (café, maison).',
    high: 'Forte : supprime tout le bruit (open space, rue, chantier).',
  };
  const p = await pages.open();
  for (const key of ['high', 'low', 'medium', 'auto']) {
    await p.click(`[data-strength="${key}"]`);
    const state = await p.page.$$eval('[data-strength]', (buttons) =>
      buttons.map((b) => [b.dataset.strength, b.classList.contains('active'), b.getAttribute('aria-checked'), b.tabIndex])
    );
    assert.deepEqual(
      state,
      ['auto', 'low', 'medium', 'high'].map((k) => [k, k === key, String(k === key), k === key ? 0 : -1]),
      key
    );
    assert.equal(await p.text('#strength-hint'), hints[key]);
    assert.equal((await p.settings()).strength, key);
  }
  assert.equal(await p.countOf('set_strength'), 0, 'nothing is sent while off');

  await p.click('[data-strength="medium"]');
  await p.click('#enable-btn');
  assert.deepEqual((await p.calls()).find((c) => c.cmd === 'set_strength').args, { strength: 'medium' });
  const from = await p.callCount();
  await p.click('[data-strength="high"]');
  assert.deepEqual(await p.calls({ from }), [{ cmd: 'set_strength', args: { strength: 'high' } }]);

  await p.answer('set_strength', { err: 'Invalid strength' });
  await p.click('[data-strength="low"]');
  assert.equal(await p.text('#error-banner'), 'Invalid strength');
});

test('arrow keys move through the strength buttons and wrap around at both ends', async () => {
  const cases = [
    ['auto', 'ArrowRight', 'low'],
    ['auto', 'ArrowDown', 'low'],
    ['auto', 'ArrowLeft', 'high'],
    ['auto', 'ArrowUp', 'high'],
    ['high', 'ArrowRight', 'auto'],
    ['medium', 'ArrowLeft', 'low'],
  ];
  const p = await pages.open();
  for (const [from, key, to] of cases) {
    await p.click(`[data-strength="${from}"]`);
    const scrolled = () => p.page.evaluate(() => document.getElementById('app-main').scrollTop);
    const scrollBefore = await scrolled();
    await p.press(`[data-strength="${from}"]`, key);
    const after = await p.page.evaluate(() => ({
      focused: document.activeElement.dataset.strength,
      selected: document.querySelector('[data-strength][aria-checked="true"]').dataset.strength,
    }));
    assert.deepEqual(after, { focused: to, selected: to }, `${key} on ${from}`);
    assert.equal(await scrolled(), scrollBefore, 'the key does not scroll the column');
  }
});

test('a strength picked while switching on is the one the third step sends', async () => {
  const p = await pages.open({ answers: { start_engine: { hold: true } } });
  await p.click('#enable-btn');
  await p.click('[data-strength="low"]');
  assert.equal(await p.countOf('set_strength'), 0, 'not on yet: only remembered');
  await p.release('start_engine', { ok: null });
  assert.deepEqual(
    (await p.calls()).filter((c) => c.cmd === 'set_strength').map((c) => c.args),
    [{ strength: 'low' }]
  );
});

test('changing the microphone saves it, and sends it only while on', async () => {
  const p = await pages.open();
  let from = await p.callCount();
  await p.page.selectOption('#mic-select', 'Casque USB');
  await p.settle();
  assert.deepEqual(await p.calls({ from }), []);
  assert.deepEqual(await p.settings(), { mic: 'Casque USB' });

  await p.click('#enable-btn');
  from = await p.callCount();
  await p.page.selectOption('#mic-select', 'Micro intégré');
  await p.settle();
  assert.deepEqual(await p.calls({ from }), [{ cmd: 'select_input_device', args: { name: 'Micro intégré' } }]);

  await p.answer('select_input_device', { err: 'Périphérique introuvable : Casque USB' });
  await p.page.selectOption('#mic-select', 'Casque USB');
  await p.settle();
  assert.equal(await p.text('#error-banner'), 'Périphérique introuvable : Casque USB');
  assert.equal(await p.text('#enable-btn'), 'on', 'a failed change does not switch off');
});

test('saved settings are restored without sending anything', async () => {
  const cases = [
    { name: 'saved microphone and strength', stored: { mic: 'Casque USB', strength: 'low' }, mic: 'Casque USB', strength: 'low' },
    { name: 'a microphone that is gone', stored: { mic: 'Ancien micro', strength: 'high' }, mic: 'Micro intégré', strength: 'high' },
    { name: 'an unknown strength', stored: { strength: 'ultra' }, mic: 'Micro intégré', strength: 'auto' },
    { name: 'an inherited name', stored: { strength: 'constructor' }, mic: 'Micro intégré', strength: 'auto' },
    { name: 'unreadable settings', raw: '{oops', mic: 'Micro intégré', strength: 'auto' },
    { name: 'settings that are not an object', raw: '[1,2]', mic: 'Micro intégré', strength: 'auto' },
  ];
  for (const c of cases) {
    const storage = { 'orvena-settings': c.raw === undefined ? JSON.stringify(c.stored) : c.raw };
    const p = await pages.open({ storage });
    assert.equal(await p.value('#mic-select'), c.mic, c.name);
    const selected = await p.page.$eval('[data-strength][aria-checked="true"]', (b) => b.dataset.strength);
    assert.equal(selected, c.strength, c.name);
    assert.deepEqual(p.names(await p.calls()).filter((n) => ['select_input_device', 'set_strength'].includes(n)), [], c.name);
  }
});

test('a page that was on when the program quit switches itself on once, with the restored choices', async () => {
  const p = await pages.open({
    settings: { mic: 'Casque USB', strength: 'high', wasOn: true },
    answers: { start_engine: { hold: true } },
  });
  // The start-up's own off display must not overwrite the saved state.
  assert.equal((await p.settings()).wasOn, true);
  await p.release('start_engine', { ok: null });
  const calls = (await p.calls()).filter((c) => ['select_input_device', 'start_engine', 'set_strength'].includes(c.cmd));
  assert.deepEqual(calls, [
    { cmd: 'select_input_device', args: { name: 'Casque USB' } },
    { cmd: 'start_engine', args: {} },
    { cmd: 'set_strength', args: { strength: 'high' } },
  ]);
  assert.deepEqual(await display(p), SHOWN_ON);

  const off = await pages.open({ settings: { wasOn: false } });
  assert.equal(await off.countOf('start_engine'), 0);
  assert.deepEqual(await display(off), SHOWN_OFF);
});

test('the saved on/off state survives a reload of the page', async () => {
  const p = await pages.open();
  await p.click('#enable-btn');
  await p.page.reload();
  await p.ready();
  assert.deepEqual(await display(p), SHOWN_ON, 'switched itself on again');
  await p.click('#enable-btn');
  await p.page.reload();
  await p.ready();
  assert.deepEqual(await display(p), SHOWN_OFF);
  assert.equal(await p.countOf('start_engine'), 0);
});

test('meters follow the level formulas', async () => {
  // [rms, shown text, fill width in percent]
  const cases = [
    [0, '--', 0],
    [1e-11, '--', 0],
    [null, '--', 0],
    [0.0011, '--', 1.4],
    [0.00115, '-59 dB', 2.0],
    [0.01, '-40 dB', 33.3],
    [0.1, '-20 dB', 66.7],
    [1.0, '0 dB', 100],
    [2.0, '6 dB', 100],
  ];
  const p = await pages.open();
  await p.click('#enable-btn');
  for (const [rms, text, width] of cases) {
    await p.answer('get_metrics', {
      ok: { input_level_rms: rms, output_level_rms: rms, latency_us: 640, cpu_percent: 12.34, estimated_latency_ms: 96.04 },
    });
    await p.tick(100);
    const shown = await p.page.evaluate(() => ({
      input: [document.getElementById('input-db').textContent, parseFloat(document.getElementById('input-meter').style.width)],
      output: [document.getElementById('output-db').textContent, parseFloat(document.getElementById('output-meter').style.width)],
      latency: document.getElementById('latency').textContent,
      cpu: document.getElementById('cpu').textContent,
    }));
    for (const side of ['input', 'output']) {
      assert.equal(shown[side][0], text, `rms ${rms} ${side}`);
      assert.ok(Math.abs(shown[side][1] - width) < 0.05, `rms ${rms} ${side} width ${shown[side][1]}`);
    }
    assert.deepEqual([shown.latency, shown.cpu], ['96.0 ms', '12.3%']);
  }
});

test('“latence” shows the estimated delay from microphone to listener, never the processing time of a frame', async () => {
  // [metrics beside the levels and cpu, shown text]
  const cases = [
    [{ latency_us: 640, estimated_latency_ms: 84.26 }, '84.3 ms'],
    [{ latency_us: 21340, estimated_latency_ms: 118 }, '118.0 ms'],
    [{ latency_us: 640, estimated_latency_ms: null }, '--'], // not finite on the native side
    [{ latency_us: 640 }, '--'],
  ];
  const p = await pages.open();
  await p.click('#enable-btn');
  for (const [metrics, shown] of cases) {
    await p.answer('get_metrics', { ok: { input_level_rms: 0.1, output_level_rms: 0.1, cpu_percent: 3, ...metrics } });
    await p.tick(100);
    assert.equal(await p.text('#latency'), shown, JSON.stringify(metrics));
  }
});

test('meters poll every 100 ms only while on, keep their values on a failed call and rest when off', async () => {
  const p = await pages.open();
  await p.tick(1000);
  assert.equal(await p.countOf('get_metrics'), 0, 'idle while off');

  await p.click('#enable-btn');
  await p.tick(500);
  assert.equal(await p.countOf('get_metrics'), 5);
  assert.equal(await p.text('#input-db'), '-20 dB');

  await p.answer('get_metrics', { err: 'moteur occupé' });
  await p.tick(300);
  assert.equal(await p.text('#input-db'), '-20 dB');
  assert.equal(await p.hidden('#error-banner'), true, 'metric failures are not shown');

  await p.answer('get_metrics', { hold: true });
  await p.tick(100);
  await p.click('#enable-btn');
  const rest = { input: '--', output: '--', latency: '--', cpu: '--', widths: ['0%', '0%'] };
  const meters = () =>
    p.page.evaluate(() => ({
      input: document.getElementById('input-db').textContent,
      output: document.getElementById('output-db').textContent,
      latency: document.getElementById('latency').textContent,
      cpu: document.getElementById('cpu').textContent,
      widths: [document.getElementById('input-meter').style.width, document.getElementById('output-meter').style.width],
    }));
  assert.deepEqual(await meters(), rest);
  // A reply that was still on its way when the user switched off leaves them at rest.
  await p.release('get_metrics', { ok: { input_level_rms: 1, output_level_rms: 1, latency_us: 1000, cpu_percent: 1 } });
  assert.deepEqual(await meters(), rest);
});

test('the error banner hides 8000 ms after the newest error', async () => {
  const p = await pages.open({ answers: { start_engine: { err: 'premier' } } });
  await p.click('#enable-btn');
  await p.tick(5000);
  await p.answer('start_engine', { err: 'second' });
  await p.click('#enable-btn');
  assert.equal(await p.text('#error-banner'), 'second');
  await p.tick(7999);
  assert.equal(await p.hidden('#error-banner'), false, 'the newer error keeps its full time');
  await p.tick(1);
  assert.equal(await p.hidden('#error-banner'), true);
});

test('the error banner lies over the column: no control moves when it shows, scrolled or not; a click only puts it away', async () => {
  const cases = [
    { name: 'at the top, a failed switching on', scroll: null, answers: { start_engine: { err: 'Périphérique occupé' } }, click: '#enable-btn' },
    {
      name: 'scrolled down, a failed strength command',
      scroll: '[data-strength="high"]',
      answers: { set_strength: { err: 'Invalid strength' } },
      click: '[data-strength="auto"]', // the selected one again: its hint stays, so only the banner could move things
      on: true,
    },
  ];
  for (const c of cases) {
    const p = await pages.open();
    if (c.on) await p.click('#enable-btn');
    for (const [command, answer] of Object.entries(c.answers)) await p.answer(command, answer);
    await p.click('summary'); // a column taller than the window
    const boxes = () =>
      p.page.evaluate(() => ({
        scrollTop: document.getElementById('app-main').scrollTop,
        controls: Array.from(document.querySelectorAll('#app-main button, #app-main select, #app-main input'))
          .filter((node) => node.getClientRects().length > 0)
          .map((node) => {
            const box = node.getBoundingClientRect();
            return [node.id || node.textContent, box.x, box.y, box.width, box.height];
          }),
      }));
    if (c.scroll) await p.page.$eval(c.scroll, (node) => node.scrollIntoView({ block: 'center' }));
    else await p.page.$eval('#app-main', (node) => node.scrollTo(0, 0));
    assert.equal((await boxes()).scrollTop > 200, Boolean(c.scroll), `${c.name}: scrolled as meant`);
    const before = await boxes();
    await p.click(c.click);
    assert.equal(await p.hidden('#error-banner'), false, c.name);
    assert.deepEqual(await boxes(), before, `${c.name}: nothing moved`);

    // Scrolled down, the banner shows over the top of the visible area.
    const banner = await p.page.$eval('#error-banner', (node) => {
      const box = node.getBoundingClientRect();
      const hit = document.elementFromPoint(box.x + box.width / 2, box.y + box.height / 2);
      return { top: box.top, bottom: box.bottom, onTop: node.contains(hit) };
    });
    assert.ok(banner.top >= 0 && banner.bottom <= 760, `${c.name}: visible (${banner.top}..${banner.bottom})`);
    if (c.scroll) assert.ok(banner.top < 40, `${c.name}: at the top of the visible area (${banner.top})`);
    assert.equal(banner.onTop, true, `${c.name}: drawn over the column`);

    const from = await p.callCount();
    await p.click('#error-banner');
    assert.equal(await p.hidden('#error-banner'), true, `${c.name}: a click puts it away`);
    assert.deepEqual(await p.calls({ from }), [], `${c.name}: and reaches nothing under it`);
    assert.deepEqual(await boxes(), before, `${c.name}: nothing moved when it went`);
  }
});
