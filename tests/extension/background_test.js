// The reference extension's matching of host answers to page requests and its time-out, with
// the browser's runtime replaced by one the test drives: node tests/extension/background_test.js
"use strict";

const assert = require("assert");
const fs = require("fs");
const path = require("path");
const vm = require("vm");

function event() {
  const listeners = [];
  return { addListener: (f) => listeners.push(f), fire: (...args) => listeners.forEach((f) => f(...args)) };
}

// A fresh worker with one page connected; the clock is the test's.
function worker() {
  const timers = [];
  const hostPorts = [];
  const onConnect = event();
  const chrome = {
    runtime: {
      lastError: null,
      onConnect,
      connectNative() {
        const port = { sent: [], onMessage: event(), onDisconnect: event() };
        port.postMessage = (message) => port.sent.push(message);
        hostPorts.push(port);
        return port;
      },
    },
  };
  const context = {
    chrome,
    setTimeout: (f, ms) => {
      const timer = { f, ms, cleared: false };
      timers.push(timer);
      return timer;
    },
    clearTimeout: (timer) => {
      if (timer) timer.cleared = true;
    },
  };
  const source = fs.readFileSync(path.join(__dirname, "..", "..", "extension", "background.js"), "utf8");
  vm.runInNewContext(source, context);
  const page = { name: "penvault-page", answers: [], onMessage: event(), onDisconnect: event() };
  page.postMessage = (answer) => page.answers.push(answer);
  onConnect.fire(page);
  return {
    page,
    host: () => hostPorts[hostPorts.length - 1],
    ask: (members) => page.onMessage.fire(Object.assign({ action: "GetSelCertFromToken" }, members)),
    answer: (nonce, result) => hostPorts[hostPorts.length - 1].onMessage.fire({ status_cd: 0, result, nonce }),
    // Runs the timers that are due after `ms` milliseconds.
    wait: (ms) => timers.filter((t) => !t.cleared && t.ms <= ms).forEach((t) => { t.cleared = true; t.f(); }),
    timers,
  };
}

const cases = [];
function test(name, body) {
  cases.push([name, body]);
}

test("answers are matched by nonce", () => {
  const w = worker();
  w.ask({ nonce: "a" });
  w.ask({ nonce: "b" });
  const [first, second] = w.host().sent.map((r) => r.nonce);
  w.answer(second, "to b");
  w.answer(first, "to a");
  assert.deepStrictEqual(w.page.answers.map((a) => [a.nonce, a.result]), [["b", "to b"], ["a", "to a"]]);
});

test("an answer whose nonce matches nothing settles the oldest waiting request", () => {
  const w = worker();
  w.ask({ nonce: "first" });
  w.ask({ nonce: "second" });
  w.answer("", "PVHost Error: Request of 67108865 bytes exceeds the limit of 67108864 bytes; it was not read.");
  assert.strictEqual(w.page.answers.length, 1);
  assert.strictEqual(w.page.answers[0].nonce, "first");
  assert.strictEqual(w.page.answers[0].from, "host");
  w.answer(w.host().sent[1].nonce, "ok");
  assert.strictEqual(w.page.answers[1].nonce, "second");
});

test("a request without an answer fails after its time, and the late answer is dropped in order", () => {
  const w = worker();
  w.ask({ nonce: "slow", timeoutMs: 5000 });
  w.ask({ nonce: "next" });
  assert.deepStrictEqual(w.timers.map((t) => t.ms), [5000, 10 * 60 * 1000]);
  w.wait(5000);
  assert.strictEqual(w.page.answers.length, 1);
  assert.strictEqual(w.page.answers[0].nonce, "slow");
  assert.strictEqual(w.page.answers[0].from, "extension");
  assert.match(w.page.answers[0].result, /did not answer within 5 s/);
  w.answer("", "late, with no nonce");
  assert.strictEqual(w.page.answers.length, 1, "the late answer goes to the given-up request, not to the next");
  w.answer(w.host().sent[1].nonce, "for next");
  assert.deepStrictEqual(w.page.answers.map((a) => a.result).slice(1), ["for next"]);
  assert.ok(w.timers[1].cleared, "an answered request's timer is stopped");
});

test("a page that goes away leaves its requests to be answered and dropped", () => {
  const w = worker();
  w.ask({ nonce: "gone" });
  w.ask({ nonce: "stays" });
  w.page.onDisconnect.fire();
  assert.ok(w.timers[0].cleared);
  const gone = w.host().sent[0].nonce;
  w.answer(gone, "for nobody");
  w.answer("", "no nonce: the oldest still waiting is the second");
  assert.strictEqual(w.page.answers.length, 0, "nothing is posted to a page that went away");
});

test("a time-out that is not a positive number is refused", () => {
  for (const timeoutMs of [0, -1, "60000", Infinity]) {
    const w = worker();
    w.ask({ nonce: "t", timeoutMs });
    assert.strictEqual(w.page.answers.length, 1, String(timeoutMs));
    assert.match(w.page.answers[0].result, /timeoutMs must be a positive number/);
  }
});

let failed = 0;
for (const [name, body] of cases) {
  try {
    body();
    console.log("ok   " + name);
  } catch (error) {
    failed += 1;
    console.log("FAIL " + name + "\n" + error.stack);
  }
}
process.exit(failed ? 1 : 0);
