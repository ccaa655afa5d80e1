'use strict';
// What the browser tests drive: the production program, copied into a fresh temporary folder
// (its folder holds the settings and the log) with the emulated boards in front of hidapi;
// the boards themselves, through hidemu_ctl; and a headless Chromium from the system.
//
//   const program = new Program();
//   await program.start(['-server']);
//   program.boards.attach('b1', { fwid: 'FWIDX', swid: 'SWIDY', rate: 48000, features: 3 });
//   const browser = await launchBrowser();

const { spawn, execFileSync } = require('node:child_process');
const fs = require('node:fs');
const http = require('node:http');
const net = require('node:net');
const os = require('node:os');
const path = require('node:path');
const { chromium } = require('playwright-core');

const buildDir = path.resolve(process.env.KSC_BUILD_DIR || 'build');
const hidemuCtl = process.env.KSC_HIDEMU_CTL || path.join(buildDir, 'tests/browser/hidemu_ctl');

function sleep(ms) {
  return new Promise((resolve) => setTimeout(resolve, ms));
}

// Polls cond (sync or async) until it returns a truthy value; that value, or an error naming what.
async function until(what, cond, timeoutMs = 10000) {
  const end = Date.now() + timeoutMs;
  let last;
  for (;;) {
    try {
      const v = await cond();
      if (v) return v;
    } catch (e) {
      last = e;
    }
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}` + (last ? `: ${last.message}` : ''));
    await sleep(50);
  }
}

function freePort() {
  return new Promise((resolve, reject) => {
    const s = net.createServer();
    s.once('error', reject);
    s.listen(0, '127.0.0.1', () => {
      const { port } = s.address();
      s.close(() => resolve(port));
    });
  });
}

// One HTTP request to the loopback host; { status, headers, body }, or status 0 when nothing answered.
function request(port, method, target, body) {
  return new Promise((resolve) => {
    const req = http.request({ host: '127.0.0.1', port, method, path: target, timeout: 5000 }, (res) => {
      let data = '';
      res.setEncoding('utf8');
      res.on('data', (c) => (data += c));
      res.on('end', () => resolve({ status: res.statusCode, headers: res.headers, body: data }));
    });
    req.on('timeout', () => req.destroy());
    req.on('error', () => resolve({ status: 0, headers: {}, body: '' }));
    if (body !== undefined) {
      req.setHeader('Content-Type', 'application/json');
      req.end(body);
    } else {
      req.end();
    }
  });
}

// The emulated boards of one folder.
class Boards {
  constructor(dir) {
    this.dir = dir;
  }

  // Plugs board name in with its primary parameter memory holding identity, or with no
  // parameter memory at all when identity is null (every parameter write to it fails).
  attach(name, identity) {
    const args = ['attach', this.dir, name];
    if (identity === null) {
      args.push('nomem');
    } else {
      const { fwid = '', swid = '', rate = 0, features = 0 } = identity || {};
      args.push(`fwid=${fwid}`, `swid=${swid}`, `rate=${rate}`, `features=${features}`);
    }
    execFileSync(hidemuCtl, args, { stdio: ['ignore', 'ignore', 'inherit'] });
  }

  detach(name) {
    execFileSync(hidemuCtl, ['detach', this.dir, name], { stdio: ['ignore', 'ignore', 'inherit'] });
  }

  // Adds a fault of kind to the board (tools/hidemu/hidemu.h), for count exchanges that select
  // the bus address addr when given.
  fault(name, kind, { addr, count } = {}) {
    const args = ['fault', this.dir, name, kind];
    if (addr !== undefined) args.push(`addr=${addr}`);
    if (count !== undefined) args.push(`count=${count}`);
    execFileSync(hidemuCtl, args, { stdio: ['ignore', 'ignore', 'inherit'] });
  }

  // The identity in the board's primary parameter memory now, and its exchange count.
  show(name) {
    const out = execFileSync(hidemuCtl, ['show', this.dir, name], { encoding: 'utf8' });
    const r = {};
    for (const line of out.split('\n')) {
      const sp = line.indexOf(' ');
      if (sp < 0) continue;
      const key = line.slice(0, sp);
      const value = line.slice(sp + 1);
      r[key] = key === 'fwid' || key === 'swid' ? value : Number(value);
    }
    return r;
  }
}

// The production program in a temporary folder of its own.
class Program {
  constructor() {
    this.dir = fs.mkdtempSync(path.join(os.tmpdir(), 'kscbend-browser-'));
    fs.copyFileSync(path.join(buildDir, 'kscbend'), path.join(this.dir, 'kscbend'));
    fs.chmodSync(path.join(this.dir, 'kscbend'), 0o755);
    fs.mkdirSync(path.join(this.dir, 'boards'));
    fs.mkdirSync(path.join(this.dir, 'tmp'));
    this.boards = new Boards(path.join(this.dir, 'boards'));
    this.child = null;
    this.exitCode = undefined;
    this.stopHooks = [];
  }

  // Runs fn when the program is stopped, before its folder goes.
  atStop(fn) {
    this.stopHooks.push(fn);
  }

  url(target = '/') {
    return `http://127.0.0.1:${this.port}${target}`;
  }

  // Starts the program with args and the port, and waits until it answers HTTP.
  async start(args = ['-server']) {
    this.port = await freePort();
    const out = fs.openSync(path.join(this.dir, '.stdout'), 'w');
    const err = fs.openSync(path.join(this.dir, '.stderr'), 'w');
    this.child = spawn(path.join(this.dir, 'kscbend'), [...args, `-port=${this.port}`], {
      cwd: this.dir,
      stdio: ['ignore', out, err],
      env: {
        ...process.env,
        LD_PRELOAD: path.join(buildDir, 'tools/hidemu/libhidemu.so'),
        KSC_HIDEMU_DIR: this.boards.dir,
        TMPDIR: path.join(this.dir, 'tmp'),
      },
    });
    fs.closeSync(out);
    fs.closeSync(err);
    this.exited = new Promise((resolve) =>
      this.child.on('exit', (code, signal) => {
        this.exitCode = code === null ? 128 + os.constants.signals[signal] : code;
        resolve(this.exitCode);
      }),
    );
    await until('the program to answer', async () =>
      this.exitCode !== undefined || (await this.get('/api/config/settings')).status !== 0, 15000);
    if (this.exitCode !== undefined) throw new Error(`the program ended with ${this.exitCode}: ${this.stderr()}`);
  }

  running() {
    return this.child !== null && this.exitCode === undefined;
  }

  get(target) {
    return request(this.port, 'GET', target);
  }

  post(target, body) {
    return request(this.port, 'POST', target, body);
  }

  // The settings file as the program keeps it: its text and the parsed record.
  settingsFile() {
    const text = fs.readFileSync(path.join(this.dir, 'zorvik_settings.json'), 'utf8');
    return { text, record: JSON.parse(text) };
  }

  // Changes the live settings through the settings service, as another window would.
  async changeSettings(change) {
    const record = JSON.parse((await this.get('/api/config/settings')).body);
    change(record);
    const a = await this.post('/api/config/settings', JSON.stringify(record));
    if (a.status < 200 || a.status > 299) throw new Error(`settings save answered ${a.status}`);
  }

  stderr() {
    return readOr(path.join(this.dir, '.stderr'));
  }

  // The process log: standard error with a positive debug level, else the log file.
  log() {
    return this.stderr() + readOr(path.join(this.dir, 'logfile.txt'));
  }

  async stop() {
    if (this.running()) {
      this.child.kill('SIGKILL');
      await this.exited;
    }
    for (const fn of this.stopHooks) fn();
    fs.rmSync(this.dir, { recursive: true, force: true });
  }
}

function readOr(file) {
  try {
    return fs.readFileSync(file, 'utf8');
  } catch {
    return '';
  }
}

// Debian's Chromium, found on PATH; Playwright never downloads a browser of its own here.
function chromiumPath() {
  for (const dir of (process.env.PATH || '').split(path.delimiter)) {
    for (const name of ['chromium', 'chromium-browser']) {
      const p = path.join(dir, name);
      try {
        fs.accessSync(p, fs.constants.X_OK);
        return p;
      } catch {}
    }
  }
  throw new Error('chromium is not on PATH: run scripts/setup');
}

// options: more of Playwright's launch options (args for the browser's command line).
function launchBrowser(options = {}) {
  return chromium.launch({ ...options, executablePath: chromiumPath(), headless: true });
}

module.exports = { Program, Boards, launchBrowser, until, sleep, buildDir };
