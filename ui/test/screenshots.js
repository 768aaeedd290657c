#!/usr/bin/env node
// Takes screenshots of the page at the window's size (380 x 760), in the
// light and the dark scheme with reduced motion, at the desktop's usual text
// size and at 1.3x (files named *-text-1.3-*), for people to look at:
//
//   node ui/test/screenshots.js [output folder]     (default: a new temp folder)
//
// Each scene drives the page through the stub bridge as the tests do.
'use strict';

const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { launchBrowser, openPage, startServer, UI_ROOT } = require('./lib/harness');

const SIGNED_IN = { ok: { logged_in: true, email: 'lea.martin@example.org' } };
const READY_VOICE = { ok: { model_present: true, enrolled: true, enabled: false } };
const REPORT = {
  device_name: 'Micro intégré',
  date: '1746523800',
  score: 78,
  hardware_score: 86,
  environment_score: 64,
  speech_score: 81,
  recommendations: [
    'Bruit de fond modéré : essayez de fermer la fenêtre.',
    'Bon niveau vocal.',
    'Rapprochez-vous légèrement du micro.',
  ],
};

const scrollColumn = (p, where) =>
  p.page.evaluate((to) => {
    const main = document.getElementById('app-main');
    main.scrollTop = to === 'bottom' ? main.scrollHeight : to;
  }, where);

const SCENES = [
  {
    name: 'first-start',
    options: { answers: { virtual_driver_status: { ok: { device: null, can_install: true, mic_name: 'ORVENA Microphone', upgrade: 'install' } } } },
  },
  {
    name: 'first-start-scrolled',
    options: {},
    run: async (p) => scrollColumn(p, 640),
  },
  {
    name: 'on',
    options: {
      storage: { 'orvena-onboarded': '1' },
      answers: {
        account_status: SIGNED_IN,
        voicelock_status: READY_VOICE,
        get_last_calibration: { ok: REPORT },
        list_input_devices: { ok: [{ name: 'Audio interne Stéréo analogique' }, { name: 'Casque USB' }] },
        get_metrics: {
          ok: { input_level_rms: 0.12, output_level_rms: 0.05, latency_us: 640, cpu_percent: 4.2, estimated_latency_ms: 96.4 },
        },
      },
    },
    run: async (p) => {
      await p.click('[data-strength="medium"]');
      await p.click('#enable-btn');
      await p.tick(300);
    },
  },
  {
    name: 'on-advanced',
    options: {
      storage: { 'orvena-onboarded': '1' },
      answers: {
        account_status: SIGNED_IN,
        voicelock_status: READY_VOICE,
        get_last_calibration: { ok: REPORT },
        list_virtual_input_devices: { ok: [{ name: 'VB-Cable 2' }] },
      },
    },
    run: async (p) => {
      await p.click('#enable-btn');
      await p.tick(300);
      await p.click('#invite-btn');
      await p.click('#test-record');
      await p.click('summary');
      await p.click('#rx-toggle');
      await scrollColumn(p, 'bottom');
    },
  },
  {
    name: 'banners',
    options: {
      storage: { 'orvena-onboarded': '1' },
      answers: {
        virtual_driver_status: { ok: { device: 'ORVENA Output', can_install: true, mic_name: 'ORVENA Microphone', upgrade: 'update' } },
        start_engine: { err: 'Impossible d’ouvrir le micro « Casque USB » : périphérique occupé.' },
        system_mic_status: { ok: { supported: true, enabled: true, active: false } },
      },
    },
    run: async (p) => {
      await p.fire('update-available', { version: '0.3.5', body: null });
      await p.click('#enable-btn');
      await p.fire('engine-recovering', { message: 'x' }); // dropped: switched off
    },
  },
  {
    name: 'error-scrolled',
    options: {
      storage: { 'orvena-onboarded': '1' },
      answers: { account_status: SIGNED_IN },
    },
    run: async (p) => {
      await p.click('#enable-btn');
      await p.tick(300);
      await p.answer('set_strength', { err: 'Force de réduction refusée par le moteur.' });
      await p.click('summary');
      await scrollColumn(p, 'bottom');
      await p.click('[data-strength="auto"]');
    },
  },
  {
    name: 'no-status-area',
    options: { answers: { voicelock_status: { ok: { model_present: false, enrolled: false, enabled: false, model_downloadable: false } } } },
    run: async (p) => p.fire('tray-shown', false),
  },
  {
    name: 'receive-cables',
    options: {
      storage: { 'orvena-onboarded': '1' },
      answers: {
        list_virtual_input_devices: {
          ok: [
            { name: 'Null Output (moniteur virtuel, call)' },
            { name: 'Null Output (moniteur virtuel, call_2)' },
            { name: 'Retour de l’appel vers le casque du bureau, câble virtuel n° 2 (moniteur virtuel)' },
          ],
        },
      },
    },
    run: async (p) => {
      await p.click('summary');
      await p.page.selectOption('#rx-device-select', { index: 2 });
      await scrollColumn(p, 'bottom');
    },
  },
  {
    name: 'recovering',
    options: { storage: { 'orvena-onboarded': '1' }, answers: { account_status: SIGNED_IN } },
    run: async (p) => {
      await p.click('#enable-btn');
      await p.tick(200);
      await p.fire('engine-recovering', { message: 'Le micro « Casque USB » ne répond plus.', attempt: 1 });
    },
  },
  {
    name: 'calibration-recording',
    options: { init: 'Math.random = () => 0.42;' },
    run: async (p) => {
      await p.click('#calibrate-btn');
      await p.fire('calibration-progress', { type: 'recording', elapsed: 6.5, total: 15 });
    },
  },
  {
    name: 'calibration-keyboard',
    options: {},
    run: async (p) => {
      await p.press('#calibrate-btn', 'Enter');
      await p.page.keyboard.press('Tab');
    },
  },
  {
    name: 'calibration-analyzing',
    options: {},
    run: async (p) => {
      await p.click('#calibrate-btn');
      await p.fire('calibration-progress', { type: 'analyzing' });
    },
  },
  {
    name: 'calibration-results',
    options: {},
    run: async (p) => {
      await p.click('#calibrate-btn');
      await p.fire('calibration-progress', { type: 'done', report: REPORT });
      await p.tick(60);
      await p.page.waitForTimeout(50);
    },
  },
  {
    name: 'about',
    options: {},
    run: async (p) => {
      await p.fire('show-about');
    },
  },
  {
    name: 'about-keyboard',
    options: {},
    run: async (p) => {
      await p.click('summary');
      await p.press('#about-btn', 'Enter');
      await p.page.keyboard.press('Tab');
    },
  },
  {
    name: 'unavailable',
    options: { bridge: 'absent' },
    run: async (p) => p.tick(5000),
  },
];

async function main() {
  const out = process.argv[2] || fs.mkdtempSync(path.join(os.tmpdir(), 'orvena-screens-'));
  fs.mkdirSync(out, { recursive: true });
  const server = await startServer(UI_ROOT);
  const browser = await launchBrowser();
  try {
    for (const [scheme, textScale] of [['light', 1], ['dark', 1], ['light', 1.3], ['dark', 1.3]]) {
      for (const scene of SCENES) {
        const options = { ...scene.options, colorScheme: scheme, reducedMotion: 'reduce', textScale };
        const p = await openPage(browser, server, options);
        if (scene.run) await scene.run(p);
        await p.settle();
        await p.page.waitForTimeout(100); // the 0.01 ms transitions still need a frame
        const size = textScale === 1 ? '' : `-text-${textScale}`;
        const file = path.join(out, `${scheme}${size}-${scene.name}.png`);
        await p.page.screenshot({ path: file });
        await p.assertClean();
        await p.context.close();
        console.log(file);
      }
    }
  } finally {
    await browser.close();
    await server.close();
  }
}

main().catch((err) => {
  console.error(err);
  process.exit(1);
});
