// Carries messages between the page (page-api.js, or any script that speaks the same
// window.postMessage protocol) and the extension's service worker.
//
// Page to bridge:  { channel: "penvault", kind: "request", request: { action, nonce, ... } }
//                  { channel: "penvault", kind: "ping" }
// Bridge to page:  { channel: "penvault", kind: "answer", answer: { status_cd, result, nonce, from } }
//                  { channel: "penvault", kind: "ready" }
//
// Only messages that the page's own window posts, from its own origin, are taken.
(() => {
  const CHANNEL = "penvault";
  const PORT_NAME = "penvault-page";

  let port = null;
  // Nonces sent through the current port and not answered yet.
  const waiting = new Set();

  function toPage(message) {
    window.postMessage(Object.assign({ channel: CHANNEL }, message), window.location.origin);
  }

  function failure(nonce, text) {
    return { status_cd: 0, result: "Penvault extension: " + text, nonce, from: "extension" };
  }

  function openPort() {
    const opened = chrome.runtime.connect({ name: PORT_NAME });
    opened.onMessage.addListener((answer) => {
      waiting.delete(answer.nonce);
      toPage({ kind: "answer", answer });
    });
    opened.onDisconnect.addListener(() => {
      if (port === opened) {
        port = null;
      }
      // The worker restarted or the extension was reloaded: what it had is lost.
      for (const nonce of waiting) {
        toPage({
          kind: "answer",
          answer: failure(nonce, "the extension restarted before it answered; send the request again"),
        });
      }
      waiting.clear();
    });
    return opened;
  }

  function forward(request) {
    const nonce = request && typeof request.nonce === "string" ? request.nonce : "";
    try {
      if (!port) {
        port = openPort();
      }
      waiting.add(nonce);
      port.postMessage(request);
    } catch (error) {
      waiting.delete(nonce);
      port = null;
      toPage({
        kind: "answer",
        answer: failure(nonce, "the extension is not available (" + (error.message || error) + "); reload the page"),
      });
    }
  }

  window.addEventListener("message", (event) => {
    if (event.source !== window || event.origin !== window.location.origin) {
      return;
    }
    const data = event.data;
    if (!data || data.channel !== CHANNEL) {
      return;
    }
    if (data.kind === "request") {
      forward(data.request);
    } else if (data.kind === "ping") {
      toPage({ kind: "ready" });
    }
  });

  toPage({ kind: "ready" });
})();
