// Relays the requests of web pages to the Penvault host and its answers back.
//
// One native port serves every page: the host keeps the token session, the login and the
// certificate list for as long as its process lives, and the process lives as long as the port.
// An open native port also keeps this service worker alive. Pages reach this worker through the
// content script (bridge.js), one runtime port per page.
//
// The host answers strictly one request after another and copies each request's "nonce" into
// its answer. Several pages may use the same nonce, so the host gets a nonce of this worker's
// own, and the answer goes back to the page that asked with the page's nonce.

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

let hostPort = null;
let nextId = 1;
// Our nonce -> { port, nonce }: who asked, with the page's own nonce.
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
  try {
    entry.port.postMessage(answer);
  } catch (error) {
    // The page went away while the host worked; nobody is left to tell.
  }
}

function onHostMessage(message) {
  const entry = message && pending.get(message.nonce);
  if (!entry) {
    return;
  }
  pending.delete(message.nonce);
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

// The request the host gets: the action, the known members as strings, and our nonce.
function hostRequest(message, id) {
  const request = { action: message.action };
  for (const name of MEMBERS) {
    if (message[name] !== undefined) {
      request[name] = message[name];
    }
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
  return null;
}

function onPageRequest(port, message) {
  const nonce = message && typeof message.nonce === "string" ? message.nonce : "";
  const problem = checkRequest(message);
  if (problem) {
    answerPage({ port }, extensionFailure(nonce, problem));
    return;
  }
  const id = "pv-" + nextId++;
  const entry = { port, nonce };
  pending.set(id, entry);
  try {
    sendToHost(hostRequest(message, id));
  } catch (error) {
    pending.delete(id);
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
    for (const [id, entry] of pending) {
      if (entry.port === port) {
        pending.delete(id);
      }
    }
  });
});
