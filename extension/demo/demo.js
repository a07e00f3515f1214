// The demo page: one button per action of the Penvault host, each showing the host's answer.
//
// Query parameters, for scripted runs:
//   run=all, or a comma-separated list of cert,gst,pdf,itr,auth: run those steps at load
//   report=PATH: POST each step's {step, request, answer, ...} as JSON to PATH on this
//                page's own server, and {step: "done"} after the last one
"use strict";

const SAMPLE_PDF = "%PDF-1.7\n1 0 obj << /Type /Catalog >> endobj\n% a Penvault demo document\n%%EOF\n";
const STEPS = ["cert", "gst", "pdf", "itr", "auth"];
const DIGEST_NAMES = { SHA1: "SHA-1", SHA256: "SHA-256", SHA384: "SHA-384", SHA512: "SHA-512" };

const params = new URLSearchParams(window.location.search);
const reportPath = params.get("report");
let certificate = null;

function $(selector) {
  return document.querySelector(selector);
}

function base64(bytes) {
  let text = "";
  for (const byte of new Uint8Array(bytes)) {
    text += String.fromCharCode(byte);
  }
  return btoa(text);
}

async function digest(algorithm, bytes) {
  return base64(await crypto.subtle.digest(DIGEST_NAMES[algorithm], bytes));
}

function show(step, answer) {
  const out = $("#" + step + " pre.answer");
  out.className = "answer " + (answer.status_cd === 1 ? "ok" : "failed");
  out.textContent = JSON.stringify(answer, null, 2);
}

async function report(entry) {
  if (!reportPath) {
    return;
  }
  await fetch(reportPath, {
    method: "POST",
    headers: { "Content-Type": "application/json" },
    body: JSON.stringify(entry),
  });
}

function showCertificate(record) {
  const details = $("#cert-details");
  details.replaceChildren();
  for (const name of ["SelCertSubject", "eMail", "CertThumbPrint", "ValidFrom", "ExpDate", "CKA_ID"]) {
    const term = document.createElement("dt");
    term.textContent = name;
    const value = document.createElement("dd");
    value.textContent = record[name];
    details.append(term, value);
  }
}

async function pdfBytes() {
  const file = $("#pdf-file").files[0];
  if (file) {
    return new Uint8Array(await file.arrayBuffer());
  }
  return new TextEncoder().encode(SAMPLE_PDF);
}

// Each step: the request it sends and what the report needs to check the answer.
const actions = {
  async cert() {
    const request = { action: "GetSelCertFromToken" };
    const answer = await window.penvault.request(request.action, {});
    if (answer.status_cd === 1) {
      certificate = JSON.parse(answer.result);
      showCertificate(certificate);
    }
    return { request, answer };
  },

  async gst(algorithm) {
    const request = { action: "GSTReturnSign", hash: $("#gst-text").value, hashAlgorithm: algorithm };
    return { request, answer: await window.penvault.request(request.action, request) };
  },

  async pdf(algorithm) {
    const bytes = await pdfBytes();
    const request = {
      action: "PdfSignFromToken",
      hash: await digest(algorithm, bytes),
      certThumbPrint: certificate ? certificate.CertThumbPrint : "",
      hashAlgorithm: algorithm,
    };
    return { request, answer: await window.penvault.request(request.action, request), document: base64(bytes) };
  },

  async itr(algorithm) {
    const text = $("#itr-text").value;
    const request = {
      action: "ITReturnSign",
      hash: await digest(algorithm, new TextEncoder().encode(text)),
      PAN: $("#itr-pan").value,
      hashAlgorithm: algorithm,
    };
    return { request, answer: await window.penvault.request(request.action, request), document: text };
  },

  async auth(algorithm) {
    const request = { action: "SignAuthToken", authToken: $("#auth-token").value, hashAlgorithm: algorithm };
    return { request, answer: await window.penvault.request(request.action, request) };
  },
};

async function runStep(step) {
  const outcome = await actions[step]($("#algorithm").value);
  show(step, outcome.answer);
  await report(Object.assign({ step }, outcome));
  return outcome;
}

async function runSteps(steps) {
  for (const step of steps) {
    await runStep(step);
  }
  await report({ step: "done" });
}

function setStatus(text, ok) {
  const status = $("#extension-status");
  status.textContent = text;
  status.className = "status " + (ok ? "ok" : "failed");
}

async function start() {
  $("#auth-token").value = "login-challenge-" + base64(crypto.getRandomValues(new Uint8Array(6)));
  if (!window.penvault) {
    setStatus("The Penvault extension is not installed, or does not run on this page.", false);
    await report({ step: "no-extension" });
    return;
  }
  if (await window.penvault.available(2000)) {
    setStatus("The Penvault extension is ready.", true);
  } else {
    setStatus("The page API is here, but the Penvault extension does not answer.", false);
  }
  for (const button of document.querySelectorAll("button[data-step]")) {
    button.addEventListener("click", () => runStep(button.dataset.step));
  }
  $("#run-all").addEventListener("click", () => runSteps(STEPS));
  const run = params.get("run");
  if (run) {
    await runSteps(run === "all" ? STEPS : run.split(",").filter((step) => STEPS.includes(step)));
  }
}

start();
