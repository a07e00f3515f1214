// window.penvault: the page's side of the Penvault extension. The extension runs this file in
// the page's own world; a site may also serve it itself, since it needs nothing but
// window.postMessage and the extension's content script (bridge.js).
//
//   penvault.request(action, members)   -> Promise of the answer { status_cd, result, nonce, from };
//                                          members.timeoutMs: how long to wait (10 minutes)
//   penvault.getCertificate()           -> "GetSelCertFromToken"
//   penvault.signGstReturn(text, hashAlgorithm)
//   penvault.signItReturn(hashBase64, pan, hashAlgorithm)
//   penvault.signPdf(hashBase64, certThumbPrint, hashAlgorithm)
//   penvault.signAuthToken(authToken, hashAlgorithm)
//   penvault.available(timeoutMs)       -> Promise of true when the extension answers a ping
//
// Every promise resolves, also for a failure: status_cd 1 is success and "result" the payload;
// status_cd 0 is a failure and "result" says why. "from" tells who answered: "host", or
// "extension" when the host could not be reached.
(() => {
  if (window.penvault) {
    return;
  }
  const CHANNEL = "penvault";
  const waiting = new Map();
  const readyWaiters = new Set();
  let counter = 0;

  function newNonce() {
    counter += 1;
    const random = window.crypto && window.crypto.randomUUID ? window.crypto.randomUUID() : String(Math.random()).slice(2);
    return "page-" + counter + "-" + random;
  }

  window.addEventListener("message", (event) => {
    if (event.source !== window || event.origin !== window.location.origin) {
      return;
    }
    const data = event.data;
    if (!data || data.channel !== CHANNEL) {
      return;
    }
    if (data.kind === "answer" && data.answer) {
      const resolve = waiting.get(data.answer.nonce);
      if (resolve) {
        waiting.delete(data.answer.nonce);
        resolve(data.answer);
      }
    } else if (data.kind === "ready") {
      for (const resolve of readyWaiters) {
        resolve(true);
      }
      readyWaiters.clear();
    }
  });

  function request(action, members) {
    const nonce = newNonce();
    const body = Object.assign({}, members || {}, { action, nonce });
    return new Promise((resolve) => {
      waiting.set(nonce, resolve);
      window.postMessage({ channel: CHANNEL, kind: "request", request: body }, window.location.origin);
    });
  }

  function available(timeoutMs) {
    return new Promise((resolve) => {
      const done = (value) => {
        readyWaiters.delete(done);
        clearTimeout(timer);
        resolve(value);
      };
      const timer = setTimeout(() => done(false), timeoutMs === undefined ? 1000 : timeoutMs);
      readyWaiters.add(done);
      window.postMessage({ channel: CHANNEL, kind: "ping" }, window.location.origin);
    });
  }

  const algorithm = (name) => (name === undefined ? "SHA256" : name);

  window.penvault = Object.freeze({
    request,
    available,
    getCertificate: () => request("GetSelCertFromToken", {}),
    signGstReturn: (text, hashAlgorithm) =>
      request("GSTReturnSign", { hash: text, hashAlgorithm: algorithm(hashAlgorithm) }),
    signItReturn: (hashBase64, pan, hashAlgorithm) =>
      request("ITReturnSign", { hash: hashBase64, PAN: pan || "", hashAlgorithm: algorithm(hashAlgorithm) }),
    signPdf: (hashBase64, certThumbPrint, hashAlgorithm) =>
      request("PdfSignFromToken", {
        hash: hashBase64,
        certThumbPrint,
        hashAlgorithm: algorithm(hashAlgorithm),
      }),
    signAuthToken: (authToken, hashAlgorithm) =>
      request("SignAuthToken", { authToken, hashAlgorithm: algorithm(hashAlgorithm) }),
  });
})();
