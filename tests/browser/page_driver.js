// Drives one page in the system's Chromium for the C++ tests (tests/service/page_driver.h):
// starts the browser with puppeteer-core, then answers commands as JSON over HTTP on a free
// loopback port, which it prints as "READY <port>". Each command is one POST / with a body
// {"op": ..., ...}; the answer is {"value": ...} or {"error": "..."}.
//   node page_driver.js CHROMIUM PROFILE_DIR
"use strict";
const http = require("http");
const puppeteer = require("puppeteer-core");

const [chromium, profile] = process.argv.slice(2);

async function main() {
  const args = ["--headless", "--disable-gpu", "--disable-quic", "--no-first-run",
                "--disable-background-networking", "--disable-component-update", "--disable-sync",
                "--autoplay-policy=no-user-gesture-required", "--user-data-dir=" + profile,
                // A video opened from the disk may be drawn and read back by its own page (the
                // clip tests read the frame marker of the picture shown).
                "--allow-file-access-from-files"];
  if (process.getuid && process.getuid() === 0) args.push("--no-sandbox");  // Chromium refuses root otherwise
  const browser = await puppeteer.launch({executablePath: chromium, headless: true, args,
                                          defaultViewport: {width: 1400, height: 900}});
  const page = await browser.newPage();
  const messages = [];
  page.on("console", m => messages.push(m.type() + ": " + m.text()));
  page.on("pageerror", e => messages.push("pageerror: " + e.message));

  const ops = {
    goto: async c => { await page.goto(c.url, {waitUntil: "load"}); return page.url(); },
    url: async () => page.url(),
    // A function body run in the page, given c.args: "return ..."
    eval: async c => page.evaluate(new Function("...args", c.script), ...(c.args || [])),
    // Until the body returns something truthy, for up to c.timeout ms; that value.
    wait: async c => {
      const handle = await page.waitForFunction(new Function("...args", c.script),
                                                {timeout: c.timeout || 10000, polling: 100}, ...(c.args || []));
      return handle.jsonValue();
    },
    screenshot: async c => { await page.screenshot({path: c.path, fullPage: true}); return c.path; },
    click: async c => { await page.mouse.click(c.x, c.y); return true; },
    wheel: async c => { await page.mouse.move(c.x, c.y); await page.mouse.wheel({deltaY: c.dy}); return true; },
    // With c.keys ("Shift", ...) held down throughout.
    drag: async c => {
      const keys = c.keys || [];
      for (const key of keys) await page.keyboard.down(key);
      await page.mouse.move(c.x1, c.y1);
      await page.mouse.down();
      const steps = c.steps || 10;
      for (let i = 1; i <= steps; i++) await page.mouse.move(c.x1 + (c.x2 - c.x1) * i / steps, c.y1 + (c.y2 - c.y1) * i / steps);
      await page.mouse.up();
      for (const key of keys.reverse()) await page.keyboard.up(key);
      return true;
    },
    press: async c => { await page.keyboard.press(c.key); return true; },
    // Downloads from now on are saved into c.path, under the names the server gives them.
    downloads: async c => {
      const session = await page.createCDPSession();
      await session.send("Browser.setDownloadBehavior", {behavior: "allow", downloadPath: c.path});
      return c.path;
    },
    messages: async () => messages.splice(0),
  };

  const server = http.createServer((req, res) => {
    let body = "";
    req.on("data", chunk => { body += chunk; });
    req.on("end", async () => {
      let answer;
      try {
        const command = JSON.parse(body);
        if (command.op === "quit") {
          answer = {value: true};
          res.end(JSON.stringify(answer));
          await browser.close();
          server.close();
          return;
        }
        const op = ops[command.op];
        if (!op) throw new Error("no such op: " + command.op);
        answer = {value: await op(command)};
      } catch (e) {
        answer = {error: String(e && e.stack || e)};
      }
      res.setHeader("Content-Type", "application/json");
      res.end(JSON.stringify(answer === undefined ? {value: null} : answer));
    });
  });
  server.listen(0, "127.0.0.1", () => console.log("READY " + server.address().port));
}

main().catch(e => { console.error(e); process.exit(1); });
