// Run inside a frame of the test page: what a frame's own script can reach
// of the bridge, and what comes of posting a call to the handler directly.
window.probe = (async () => {
  const handlers = window.webkit && window.webkit.messageHandlers;
  const seen = { bridge: typeof window.__ORVENA__, handler: typeof (handlers && handlers.orvena) };
  try {
    await handlers.orvena.postMessage(JSON.stringify({ kind: "invoke", name: "echo", args: { from: "frame" } }));
    seen.posted = "answered";
  } catch (error) {
    seen.posted = "refused";
  }
  return seen;
})();
