// SPDX-License-Identifier: MIT
// The web page in a real browser: Debian's chromium, headless, driven by playwright-core, against
// `velm-metrivox demo --web 0 --json` on loopback. Checks that the page loads, reaches the demo's
// tempo, lights the beat dots in time with the JSON beat events, and that its tap button reaches
// the frame loop; saves screenshots of the page and of the overlay.
// Usage: node page.test.mjs PROGRAM OUTPUT_DIR. Exit 0 passed, 1 failed, 77 skipped.
import { spawn, execFileSync } from "node:child_process";
import { mkdirSync } from "node:fs";
import { createRequire } from "node:module";
import path from "node:path";
import readline from "node:readline";

const SKIP = 77;
const [program, outDir] = process.argv.slice(2);
if (!program || !outDir) {
  console.error("usage: node page.test.mjs PROGRAM OUTPUT_DIR");
  process.exit(2);
}

function which(name) {
  try {
    return execFileSync("sh", ["-c", `command -v ${name}`], { encoding: "utf8" }).trim() || null;
  } catch {
    return null;
  }
}
const chromiumPath = which("chromium");
if (!chromiumPath) {
  console.log("SKIP: no chromium on PATH (apt-get install chromium)");
  process.exit(SKIP);
}
let chromium;
try {
  const require = createRequire(import.meta.url);
  ({ chromium } = require("playwright-core"));
} catch {
  console.log("SKIP: playwright-core is not installed (run `npm ci` in tests/web)");
  process.exit(SKIP);
}

const demoBpm = 128;
const failures = [];
let passed = 0;
function check(ok, what) {
  if (ok) {
    passed++;
    console.log(`ok: ${what}`);
  } else {
    failures.push(what);
    console.log(`FAILED: ${what}`);
  }
}
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
async function until(what, fn, timeoutMs) {
  const end = Date.now() + timeoutMs;
  while (Date.now() < end) {
    const v = await fn();
    if (v) return v;
    await sleep(100);
  }
  throw new Error(`timed out after ${timeoutMs} ms waiting for ${what}`);
}

mkdirSync(outDir, { recursive: true });
// The demo with the page on `web`; its JSON lines are collected as they come.
function startProgram(web) {
  const child = spawn(program, ["demo", "--web", web, "--json", "--seconds", "90"], {
    stdio: ["ignore", "pipe", "pipe"],
  });
  const lines = [];
  readline.createInterface({ input: child.stdout }).on("line", (l) => {
    try {
      lines.push(JSON.parse(l));
    } catch {
      failures.push(`a line of standard output is not JSON: ${l}`);
    }
  });
  let stderr = "";
  const urlPromise = new Promise((resolve) => {
    readline.createInterface({ input: child.stderr }).on("line", (l) => {
      stderr += l + "\n";
      const m = l.match(/web page at (http:\/\/\S+)/);
      if (m) resolve(m[1]);
    });
  });
  const exited = new Promise((resolve) => child.on("exit", resolve));
  const url = async () => {
    const u = await Promise.race([urlPromise, sleep(15000).then(() => null)]);
    if (!u) throw new Error(`the program printed no URL; standard error:\n${stderr}`);
    return u;
  };
  return { child, lines, url, exited };
}
let run = startProgram("0");
const lines = run.lines;

let browser;
try {
  const url = await run.url();
  const args = process.getuid && process.getuid() === 0 ? ["--no-sandbox"] : [];
  browser = await chromium.launch({ executablePath: chromiumPath, args, headless: true });
  const page = await browser.newPage({ viewport: { width: 1100, height: 830 } });
  await page.goto(url);
  check((await page.title()) === "VelmMetrivox", "the page loads");

  // The number reaches the demo's tempo and says it is held.
  const shown = await until("the demo's tempo on the page", async () => {
    const text = await page.locator("#bpm").innerText();
    const bpm = parseFloat(text);
    return Math.abs(bpm - demoBpm) <= 1.0 ? text : null;
  }, 40000);
  check(true, `the number reaches the demo's tempo (${shown.replace(/\s+/g, " ")})`);
  check((await page.locator("#held").innerText()) === "held", "the page says the tempo is held");
  check((await page.locator("#device").innerText()) === "VelmMetrivox demo groove",
        "the page names the input");

  // The dots against the JSON beat events: the page's beat times are on the server's clock (the
  // page's estimate of it), the same clock as the JSON lines' time.
  await page.evaluate(() => (window.velm.beats.length = 0));
  const from = lines.length;
  await sleep(5000);
  const pageBeats = await page.evaluate(() => window.velm.beats.slice());
  // The JSON lines come through a pipe and may trail the page on a busy machine: wait until they
  // reach the last beat the page drew.
  const lastPageBeat = pageBeats.length > 0 ? pageBeats[pageBeats.length - 1].time : 0;
  await until("the JSON lines to reach the page's last beat", async () =>
    lines.slice(from).some((e) => e.event === "beat" && e.time >= lastPageBeat - 0.05) ? true : null,
    20000);
  const jsonBeats = lines.slice(from).filter((e) => e.event === "beat");
  const frame = 1 / 60;
  const halfBeat = 30 / demoBpm;
  const errors = [];
  const lit = [];
  for (const b of pageBeats.slice(1, -1)) {
    // Its own beat: the same place in the bar, within half a beat (not the one a bar away).
    const near = jsonBeats.filter((j) => j.beat === b.beat && Math.abs(j.time - b.time) < halfBeat)
      .sort((x, y) => Math.abs(x.time - b.time) - Math.abs(y.time - b.time))[0];
    if (near === undefined) continue;
    errors.push(near.time - b.time);
    lit.push(b.lit - near.time);
  }
  console.log(`lit after the JSON beat (ms): ${lit.map((e) => (e * 1000).toFixed(1)).join(" ")}`);
  const worst = Math.max(...errors.map(Math.abs));
  console.log(`beats: ${pageBeats.length} on the page, ${jsonBeats.length} in JSON; ` +
              `page minus JSON (ms): ${errors.map((e) => (-e * 1000).toFixed(1)).join(" ")}`);
  check(errors.length >= 6 && errors.length >= pageBeats.length - 3,
        `each beat dot has its JSON beat (${errors.length} of ${pageBeats.length})`);
  // The JSON beat falls on a frame; the page's beat on the told tempo from the last one: one
  // frame apart at most, plus the millisecond the JSON time is rounded to.
  check(worst <= frame + 0.001, `the dots are within a frame of the JSON beats (worst ` +
        `${(worst * 1000).toFixed(1)} ms, a frame is ${(frame * 1000).toFixed(1)} ms)`);

  // When the dot lit: the page's animation frame after the beat (up to one more frame late),
  // by the page's estimate of the server's clock.
  const litSorted = lit.map(Math.abs).sort((x, y) => x - y);
  const litMedian = litSorted[Math.floor(litSorted.length / 2)];
  const litWorst = litSorted[litSorted.length - 1];
  check(litWorst <= 2 * frame + 0.002,
        `each dot lights within a frame and an animation frame of its JSON beat (median ${(litMedian * 1000).toFixed(1)} ` +
        `ms, worst ${(litWorst * 1000).toFixed(1)} ms)`);

  await page.screenshot({ path: path.join(outDir, "web-page.png"), fullPage: true });

  // Taps from the page's button reach the frame loop as controls from the web, and from the
  // third on the told tempo is the tapped one: the page shows it, and its source.
  const before = lines.length;
  for (let i = 0; i < 4; i++) {
    await page.locator('button[data-control="tap"]').click();
    await sleep(500); // 120 BPM
  }
  const control = await until("the taps in the JSON output", async () =>
    lines.slice(before).filter((e) => e.event === "control" && e.control === "tap").length >= 4 &&
    lines.slice(before).find((e) => e.event === "control"), 5000);
  check(control.origin === "web", "a tap from the page shows up as a control from the web");
  check((await page.locator("#note").innerText()) === "", "the page reports no error for the taps");
  const tapped = await until("the tapped tempo on the page", async () => {
    const v = await page.evaluate(() => ({ source: document.querySelector("#source").dataset.source,
                                           text: document.querySelector("#source").textContent,
                                           bpm: parseFloat(document.querySelector("#bpm").textContent) }));
    return v.source === "tap" ? v : null;
  }, 5000);
  // The tapped tempo: 60 s over the median interval of the taps, as the JSON lines timed them
  // (to the millisecond, so to about 0.3 BPM here).
  const tapTimes = lines.slice(before).filter((e) => e.event === "control" && e.control === "tap")
    .map((e) => e.time);
  const intervals = tapTimes.slice(1).map((t, i) => t - tapTimes[i]).sort((x, y) => x - y);
  const expected = 60 / intervals[Math.floor(intervals.length / 2)];
  check(tapped.text.includes("tap") && Math.abs(tapped.bpm - expected) < 0.5,
        `the page shows the tapped tempo and its source (${tapped.bpm} BPM, "${tapped.text}"; ` +
        `the taps make ${expected.toFixed(1)})`);
  await page.locator('button[data-control="auto"]').click();
  const back = await until("the engine again", async () =>
    (await page.evaluate(() => document.querySelector("#source").dataset.source)) === "tracker",
    5000);
  check(back, "auto gives the tempo back to the engine, the tracker by default");

  // The space bar taps too, once per press, also right after a button was clicked.
  const beforeKey = lines.length;
  await page.keyboard.press("Space");
  await until("the space bar's tap in the JSON output", async () =>
    lines.slice(beforeKey).find((e) => e.event === "control" && e.control === "tap"), 5000);
  await sleep(300);
  const keyTaps = lines.slice(beforeKey).filter((e) => e.event === "control").length;
  check(keyTaps === 1, `one press of the space bar is one tap (${keyTaps})`);

  // Hold: the page says it once, and its button shows that it is on until auto.
  await page.locator('button[data-control="hold"]').click();
  await until("the hold on the page", async () =>
    (await page.evaluate(() => document.querySelector("#source").dataset.source)) === "hold", 5000);
  const hold = await page.evaluate(() => ({
    sub: document.querySelector("#sub").innerText,
    pressed: document.querySelector('button[data-control="hold"]').getAttribute("aria-pressed") }));
  check(hold.pressed === "true" && (hold.sub.match(/hold/g) || []).length === 1,
        `in hold the button is on and the page says so once ("${hold.sub}")`);
  await page.locator('button[data-control="auto"]').click();
  await until("hold let go", async () =>
    (await page.evaluate(() => document.querySelector('button[data-control="hold"]')
      .getAttribute("aria-pressed"))) === "false", 5000);
  check(true, "auto lets go of the hold and its button");

  // The told confidence is on the page as the feed tells it.
  const told = await page.evaluate(() => ({ feed: window.velm.feed.confidence,
                                            text: document.querySelector("#confidence").innerText }));
  check(typeof told.feed === "number" && told.feed >= 0 && told.feed <= 1 &&
        told.text.includes(`${Math.round(told.feed * 100)} % sure`),
        `the page shows the told confidence (${told.feed}: "${told.text}")`);

  // A laptop's screen: every button inside the window, no scrolling.
  const laptop = await browser.newPage({ viewport: { width: 1280, height: 800 } });
  await laptop.goto(url);
  await until("the tempo on the laptop's page", async () =>
    Math.abs(parseFloat(await laptop.locator("#bpm").innerText()) - demoBpm) <= 1.0, 10000);
  const outside = await laptop.evaluate(() => Array.from(document.querySelectorAll("#controls button"))
    .filter((b) => { const r = b.getBoundingClientRect();
                     return r.top < 0 || r.left < 0 || r.bottom > innerHeight || r.right > innerWidth; })
    .map((b) => b.dataset.control));
  check(outside.length === 0, `at 1280x800 every button is inside the window (outside: ${outside.join(", ") || "none"})`);
  await laptop.screenshot({ path: path.join(outDir, "web-laptop.png") });

  // What the page shows for states the demo does not reach (a break, no detector line), from a
  // scripted stream in place of the browser's EventSource; the page itself is the served one.
  const base = await page.evaluate(() => fetch("/state.json").then((r) => r.json()));
  const scripted = `window.EventSource = class {
    constructor() { window.__stream = this; this.listeners = {}; }
    addEventListener(type, fn) { (this.listeners[type] ||= []).push(fn); }
    close() {}
    tell(type, data) {
      const e = new MessageEvent(type, { data: JSON.stringify(data) });
      if (type === "message") this.onmessage(e); else (this.listeners[type] || []).forEach((f) => f(e));
    }
    fail() { this.onerror(new Event("error")); }
  };`;
  const info = { device: base.device, outputs: base.outputs, token_needed: base.token_needed };
  const tempo = { ...base.feed, state: "", has_tempo: true, held: true, confidence: 0.87 };
  const none = { ...base.feed, state: "no tempo yet", has_tempo: false, detector_has_tempo: false };
  const silent = { ...none, input: "silent", state: "no signal" };
  const tell = (p, type, data) => p.evaluate(([t, d]) => window.__stream.tell(t, d), [type, data]);
  const dotsTop = (p) => p.evaluate(() => document.querySelector("#dots").getBoundingClientRect().top);

  const quiet = await browser.newPage({ viewport: { width: 1280, height: 800 } });
  await quiet.addInitScript(scripted);
  await quiet.goto(url);
  const topConnecting = await dotsTop(quiet);
  await tell(quiet, "info", info);
  await tell(quiet, "message", none);
  const topNone = await dotsTop(quiet);
  await tell(quiet, "message", tempo);
  const topTempo = await dotsTop(quiet);
  check(Math.abs(topTempo - topNone) < 1 && Math.abs(topTempo - topConnecting) < 1,
        `nothing moves when a tempo appears (dots at ${topConnecting}, ${topNone}, ${topTempo} px)`);
  check((await quiet.locator("#confidence").innerText()).includes("87 % sure"),
        "the confidence told is the confidence shown");
  await tell(quiet, "message", { ...none, time: tempo.time + 1 });
  const afterBreak = await quiet.locator("#bpm").innerText();
  check(afterBreak === "no tempo", `after a break the page does not say "no tempo yet" ("${afterBreak}")`);
  // The plot's legend names the detector only while its line shows beside the told one.
  for (let i = 0; i < 5; i++) {
    await tell(quiet, "message", { ...tempo, time: tempo.time + 2 + i, detector_has_tempo: false });
  }
  const legendWithout = await quiet.evaluate(() => document.querySelector("#legend").innerText);
  for (let i = 0; i < 5; i++) {
    await tell(quiet, "message", { ...tempo, time: tempo.time + 8 + i, detector_has_tempo: true,
                                   detector_bpm: tempo.bpm / 2 });
  }
  await quiet.waitForFunction(() => window.velm.plot.detector);
  const legendWith = await quiet.evaluate(() => document.querySelector("#legend").innerText);
  check(!legendWithout.includes("detector") && legendWith.includes("detector"),
        `the legend names the detector only when its line is drawn ("${legendWithout}", "${legendWith}")`);
  check(await quiet.evaluate(() => window.velm.plot.gutter > 0),
        "the plot's numbers sit in a margin of their own, left of the curves");
  await quiet.screenshot({ path: path.join(outDir, "web-plot.png") });

  // The overlay in front of an audience is blank whenever nothing is told.
  const blank = await browser.newPage({ viewport: { width: 800, height: 420 } });
  await blank.addInitScript(scripted);
  await blank.goto(url + (url.includes("?") ? "&" : "?") + "overlay=1");
  const shows = () => blank.evaluate(() => {
    const seen = (el) => getComputedStyle(el).visibility !== "hidden" && el.innerText.trim() !== "";
    return { bpm: seen(document.querySelector("#bpm")),
             dots: getComputedStyle(document.querySelector("#dots")).visibility !== "hidden" };
  });
  const states = [["connecting", null], ["no signal", silent], ["no tempo yet", none]];
  for (const [name, feed] of states) {
    if (feed) {
      await tell(blank, "info", info);
      await tell(blank, "message", feed);
    }
    const v = await shows();
    check(!v.bpm && !v.dots, `the overlay is blank while ${name} (${JSON.stringify(v)})`);
  }
  await tell(blank, "message", tempo);
  const v = await shows();
  check(v.bpm && v.dots, "the overlay shows the tempo and the dots once one is told");
  await blank.evaluate(() => window.__stream.fail());
  const lost = await shows();
  check(!lost.bpm && !lost.dots, "the overlay is blank while the program does not answer");

  // The overlay: transparent, just the number and the dots.
  const overlay = await browser.newPage({ viewport: { width: 800, height: 420 } });
  await overlay.goto(url + (url.includes("?") ? "&" : "?") + "overlay=1");
  await until("the overlay's number", async () =>
    Math.abs(parseFloat(await overlay.locator("#bpm").innerText()) - demoBpm) <= 1.0, 10000);
  const look = await overlay.evaluate(() => ({
    background: getComputedStyle(document.documentElement).backgroundColor,
    body: getComputedStyle(document.body).backgroundColor,
    plot: document.querySelector("#plot").offsetParent === null,
  }));
  check(look.background === "rgba(0, 0, 0, 0)" && look.body === "rgba(0, 0, 0, 0)" && look.plot,
        `the overlay has a transparent background and no plot (${JSON.stringify(look)})`);
  await overlay.waitForTimeout(300);
  await overlay.screenshot({ path: path.join(outDir, "web-overlay.png"), omitBackground: true });

  // A phone: the buttons and the number fit the width.
  const phone = await browser.newPage({ viewport: { width: 390, height: 844 } });
  await phone.goto(url);
  const fits = await phone.evaluate(() => document.documentElement.scrollWidth <= 390);
  check(fits, "the page fits a phone's width");
  await phone.screenshot({ path: path.join(outDir, "web-phone.png"), fullPage: true });

  // The program ends and starts again on the same port: the page says so, reconnects by itself
  // and takes up the new program's clock (which starts again from 0).
  const port = new URL(url).port;
  run.child.kill("SIGTERM");
  await run.exited;
  await until("the page to notice", async () =>
    (await page.locator("#bpm").innerText()) === "reconnecting", 5000);
  check(true, "the page says it is reconnecting when the program ends");
  run = startProgram(`127.0.0.1:${port}`);
  await run.url();
  const again = await until("the page on the new program", async () => {
    const v = await page.evaluate(() => ({ time: window.velm.feed.time,
                                           lag: performance.now() / 1000 + window.velm.offset -
                                                window.velm.feed.time }));
    return v.time < 5 && v.time > 0.5 ? v : null;
  }, 15000);
  check(Math.abs(again.lag) < 0.25,
        `the page reconnects and takes up the new clock (an update ${(again.lag * 1000).toFixed(0)} ` +
        "ms old by it)");
} catch (e) {
  failures.push(String(e && e.stack ? e.stack : e));
  console.log(`FAILED: ${e}`);
} finally {
  if (browser) await browser.close();
  run.child.kill("SIGTERM");
}
console.log(`screenshots in ${outDir}`);
console.log(`${passed} passed, ${failures.length} failed`);
process.exit(failures.length ? 1 : 0);
