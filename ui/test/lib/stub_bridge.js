// The stand-in for the program's bridge, injected into the page before its
// script runs. It records every command the page sends, answers each from the
// test's script of answers, keeps the page's event handlers so the test can
// fire events, and notes anything the page does wrong on the way (an unknown
// command, a throwing event handler, a content-security-policy violation).
//
// An answer is { ok: value } (resolve), { err: text } (reject with that text,
// as the program does) or { hold: true } (stay pending until the test
// releases it with window.__stub.release(command, answer)).
'use strict';

// Plausible answers of the program for every command the page may call.
const DEFAULT_ANSWERS = {
  list_input_devices: { ok: [{ name: 'Micro intégré' }, { name: 'Casque USB' }] },
  select_input_device: { ok: null },
  start_engine: { ok: null },
  set_strength: { ok: null },
  stop_engine: { ok: null },
  tray_set_state: { ok: null },
  get_metrics: {
    ok: { input_level_rms: 0.1, output_level_rms: 0.01, latency_us: 640, cpu_percent: 3.25, estimated_latency_ms: 84.26 },
  },
  start_calibration: { ok: null },
  cancel_calibration: { ok: null },
  get_last_calibration: { ok: null },
  test_record: { ok: { duration_secs: 10, samples: 480000 } },
  test_play_original: { ok: null },
  test_play_cleaned: { ok: null },
  account_status: { ok: { logged_in: false, email: null } },
  account_login: { ok: { logged_in: true, email: 'lea@example.org' } },
  account_register: { ok: { logged_in: true, email: 'lea@example.org' } },
  account_logout: { ok: { logged_in: false, email: null } },
  account_referral: { ok: { code: 'LEA7K2', link: 'https://orvena.example/r/LEA7K2', referred: 0 } },
  autostart_get: { ok: false },
  autostart_set: { ok: true },
  voicelock_status: { ok: { model_present: false, enrolled: false, enabled: false, similarity: 0, model_downloadable: true } },
  voicelock_download_model: { ok: null },
  voicelock_set_enabled: { ok: null },
  virtual_driver_status: {
    ok: { device: 'ORVENA Output', can_install: true, mic_name: 'ORVENA Microphone', upgrade: null },
  },
  install_virtual_driver: { ok: null },
  system_mic_status: { ok: { supported: true, enabled: false, active: false } },
  system_mic_set: { ok: { supported: true, enabled: true, active: false } },
  install_update: { hold: true }, // success restarts the program: no answer ever comes
  list_virtual_input_devices: { ok: [] },
  start_receive: { ok: null },
  stop_receive: { ok: null },
};

// Runs inside the page (serialised by Playwright): keep it self-contained.
function installStubBridge(config) {
  if (location.protocol !== 'http:') return; // the blank page before navigation
  const stub = {
    calls: [],
    unknown: [],
    handlerErrors: [],
    cspViolations: [],
    shown: 0,
    answers: Object.assign({}, config.defaults, config.answers),
    held: {},
    listeners: {},
    fire(event, payload) {
      for (const handler of (stub.listeners[event] || []).slice()) {
        try {
          handler({ event, payload });
        } catch (err) {
          stub.handlerErrors.push(`${event}: ${err && err.stack ? err.stack : err}`);
        }
      }
    },
    release(command, answer) {
      const pending = (stub.held[command] || []).shift();
      if (!pending) throw new Error(`no held call of ${command}`);
      if ('err' in answer) pending.reject(answer.err);
      else pending.resolve(structuredClone(answer.ok));
    },
    heldCount(command) {
      return (stub.held[command] || []).length;
    },
  };

  function answer(command) {
    const scripted = stub.answers[command];
    if (!scripted) {
      stub.unknown.push(command);
      return Promise.reject(`unknown command ${command}`);
    }
    if (scripted.hold) {
      return new Promise((resolve, reject) => {
        (stub.held[command] = stub.held[command] || []).push({ resolve, reject });
      });
    }
    if ('err' in scripted) return Promise.reject(scripted.err);
    return Promise.resolve(structuredClone(scripted.ok));
  }

  const bridge = {
    invoke(command, args = {}) {
      stub.calls.push({ cmd: command, args: structuredClone(args) });
      return answer(command);
    },
    getVersion() {
      return config.version === null ? Promise.reject('no version') : Promise.resolve(config.version);
    },
    showWindow() {
      stub.shown += 1;
      return Promise.resolve(null);
    },
  };
  if (config.events) {
    bridge.listen = (event, handler) => {
      (stub.listeners[event] = stub.listeners[event] || []).push(handler);
      return Promise.resolve(() => {
        stub.listeners[event] = stub.listeners[event].filter((h) => h !== handler);
      });
    };
  }

  document.addEventListener('securitypolicyviolation', (event) => {
    stub.cspViolations.push(`${event.violatedDirective} ${event.blockedURI}`);
  });

  // Seeded once per tab, so a reload sees what the page itself stored.
  try {
    if (!sessionStorage.getItem('stub-seeded')) {
      sessionStorage.setItem('stub-seeded', '1');
      for (const [key, value] of Object.entries(config.storage)) localStorage.setItem(key, value);
    }
  } catch {
    // A test that seeds storage fails on its own check; nothing to do here.
  }

  window.__stub = stub;
  if (config.bridge === 'present') window.__ORVENA__ = bridge;
  else window.__stubBridge = bridge; // 'late': the test installs it; 'absent': never
}

module.exports = { DEFAULT_ANSWERS, installStubBridge };
