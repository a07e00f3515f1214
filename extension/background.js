// Relays the requests of web pages to the Penvault host and its answers back.
//
// One native port serves every page: the host keeps the token session, the login and the
// certificate list for as long as its process lives, and the process lives as long as the port.
// An open native port also keeps this service worker alive. Pages reach this worker through the
// content script (bridge.js), one runtime port per page.
//
// The host answers strictly one request after another and copies each request's "nonce" into
// its answer. Several pages may use the same nonce, so the host gets a nonce of this worker's
// own, and the answer goes back to the page that asked with the page's nonce. An answer whose
// nonce matches nothing (a request the host refused before it could read its nonce) is the
// answer to the oldest request still waiting, because the host answers in order.
//
// A request may take as long as a person takes to choose a certificate and type the PIN; one
// that is not answered within its time (the page may set "timeoutMs", 10 minutes by default)
// fails with a text that says so. Its entry stays until the host's late answer, so that the
// answers keep matching in order.

const HOST_NAME = "com.penvault.signer";
const PAGE_PORT_NAME = "penvault-page";
// Firefox gives no reason when the host ends: it closed its end of the port.
const HOST_CLOSED = "the host closed the connection";

// The actions the host serves, and the request members that it reads; every member is a string.
const ACTIONS = new Set([
  "GetSelCertFromToken",
  "GSTReturnSign",
  "ITReturnSign",
  "PdfSignFromToken",
  "SignAuthToken",
  "SignXML",
]);
const MEMBERS = [
  "text",
  "hash",
  "certThumbPrint",
  "hashAlgorithm",
  "authToken",
  "PAN",
  "xmlSignParms",
  "xmlDoc",
];

const DEFAULT_TIMEOUT_MS = 10 * 60 * 1000;

let hostPort = null;
let nextId = 1;
// Our nonce -> { port, nonce, timer }, in the order the host got them: who asked, with the
// page's own nonce. The port is null once nobody waits for the answer any more.
const pending = new Map();

function extensionFailure(nonce, text) {
  return { status_cd: 0, result: "Penvault extension: " + text, nonce, from: "extension" };
}

// What the browser's reason for a closed port means to a user.
function explainDisconnect(reason) {
  if (/not found/i.test(reason)) {
    return (
      "the Penvault signer is not installed for this browser (no native messaging host " +
      HOST_NAME +
      "). Install it and reload the page. [" +
      reason +
      "]"
    );
  }
  // Firefox says this both when there is no manifest and when the manifest leaves this add-on
  // out.
  if (/no such native application/i.test(reason)) {
    return (
      "the Penvault signer is not installed for this browser, or its manifest does not allow " +
      "this extension (no native messaging host " +
      HOST_NAME +
      " for this add-on). Install it and reload the page. [" +
      reason +
      "]"
    );
  }
  // Firefox's only word when the program that the manifest names cannot be started.
  if (/an unexpected error occurred/i.test(reason)) {
    return (
      "the Penvault signer could not be started: it is not installed for this browser as its " +
      "manifest says (the program that the manifest names is missing or cannot run). Install " +
      "it again and reload the page. [" +
      reason +
      "]"
    );
  }
  if (/forbidden/i.test(reason)) {
    return (
      "the Penvault signer does not allow this extension (its id is missing from the host " +
      "manifest's allowed origins). [" +
      reason +
      "]"
    );
  }
  if (/exited/i.test(reason) || reason === HOST_CLOSED) {
    return (
      "the Penvault signer stopped. Its log, PVSignerExtHostLog.txt in ~/.local/share/penvault, " +
      "says why; send the request again to start it anew. [" +
      reason +
      "]"
    );
  }
  return "the connection to the Penvault signer was lost. [" + reason + "]";
}

function answerPage(entry, answer) {
  if (!entry.port) {
    return;
  }
  try {
    entry.port.postMessage(answer);
  } catch (error) {
    // The page went away while the host worked; nobody is left to tell.
  }
}

// The page stops waiting; the entry stays for the host's answer, which is then dropped.
function abandon(entry) {
  clearTimeout(entry.timer);
  entry.port = null;
}

function onHostMessage(message) {
  if (!message || pending.size === 0) {
    return;
  }
  const id = pending.has(message.nonce) ? message.nonce : pending.keys().next().value;
  const entry = pending.get(id);
  pending.delete(id);
  clearTimeout(entry.timer);
  answerPage(entry, {
    status_cd: message.status_cd,
    result: message.result,
    nonce: entry.nonce,
    from: "host",
  });
}

function onHostDisconnect(port) {
  // Chromium reports the reason in runtime.lastError, Firefox on the port.
  const error = chrome.runtime.lastError || port.error;
  const reason = (error && error.message) || HOST_CLOSED;
  if (hostPort === port) {
    hostPort = null;
  }
  const text = explainDisconnect(reason);
  for (const entry of pending.values()) {
    clearTimeout(entry.timer);
    answerPage(entry, extensionFailure(entry.nonce, text));
  }
  pending.clear();
}

function connectHost() {
  const port = chrome.runtime.connectNative(HOST_NAME);
  port.onMessage.addListener(onHostMessage);
  port.onDisconnect.addListener(() => onHostDisconnect(port));
  return port;
}

function sendToHost(request) {
  if (hostPort) {
    try {
      hostPort.postMessage(request);
      return;
    } catch (error) {
      // The port closed a moment ago and its onDisconnect has not run yet: start a new host.
      hostPort = null;
    }
  }
  hostPort = connectHost();
  hostPort.postMessage(request);
}

// The origin of the page behind a port, as the browser reports it: a page cannot choose it.
// Chromium gives sender.origin; Firefox gives the page's URL.
function senderOrigin(sender) {
  if (!sender) {
    return "";
  }
  if (typeof sender.origin === "string" && sender.origin !== "null") {
    return sender.origin;
  }
  try {
    return new URL(sender.url).origin;
  } catch (error) {
    return "";
  }
}

// The request the host gets: the action, the known members as strings, the page's origin as
// the browser reports it, and our nonce. An "origin" member of the page's own message is not
// among the members taken.
function hostRequest(message, id, origin) {
  const request = { action: message.action };
  for (const name of MEMBERS) {
    if (message[name] !== undefined) {
      request[name] = message[name];
    }
  }
  if (origin) {
    request.origin = origin;
  }
  request.nonce = id;
  return request;
}

function checkRequest(message) {
  if (!message || typeof message !== "object") {
    return "a request must be an object";
  }
  if (!ACTIONS.has(message.action)) {
    return "unknown action " + JSON.stringify(message.action);
  }
  for (const name of MEMBERS) {
    if (message[name] !== undefined && typeof message[name] !== "string") {
      return "the member " + name + " must be a string";
    }
  }
  const timeout = message.timeoutMs;
  if (timeout !== undefined && !(typeof timeout === "number" && timeout > 0 && Number.isFinite(timeout))) {
    return "timeoutMs must be a positive number of milliseconds";
  }
  return null;
}

function onTimeout(entry, timeoutMs) {
  answerPage(
    entry,
    extensionFailure(
      entry.nonce,
      "the Penvault signer did not answer within " +
        Math.round(timeoutMs / 1000) +
        " s; the request was given up (the certificate window or the PIN dialog may still be " +
        "open). Send it again once that is closed."
    )
  );
  abandon(entry);
}

function onPageRequest(port, message) {
  const nonce = message && typeof message.nonce === "string" ? message.nonce : "";
  const problem = checkRequest(message);
  if (problem) {
    answerPage({ port }, extensionFailure(nonce, problem));
    return;
  }
  const id = "pv-" + nextId++;
  const timeoutMs = message.timeoutMs === undefined ? DEFAULT_TIMEOUT_MS : message.timeoutMs;
  const entry = { port, nonce, timer: null };
  entry.timer = setTimeout(() => onTimeout(entry, timeoutMs), timeoutMs);
  pending.set(id, entry);
  try {
    sendToHost(hostRequest(message, id, senderOrigin(port.sender)));
  } catch (error) {
    pending.delete(id);
    clearTimeout(entry.timer);
    hostPort = null;
    answerPage(entry, extensionFailure(nonce, explainDisconnect(String(error.message || error))));
  }
}

chrome.runtime.onConnect.addListener((port) => {
  if (port.name !== PAGE_PORT_NAME) {
    return;
  }
  port.onMessage.addListener((message) => onPageRequest(port, message));
  port.onDisconnect.addListener(() => {
    // The host still answers what it was asked; those answers are dropped on arrival.
    for (const entry of pending.values()) {
      if (entry.port === port) {
        abandon(entry);
      }
    }
  });
});
