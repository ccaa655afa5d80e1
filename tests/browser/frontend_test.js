'use strict';
// The front end in a real browser against the production program with emulated boards: the
// factory workflow as an operator clicks it. Run by CTest (node tests/browser/frontend_test.js);
// leaves a screenshot of the main view in the build folder.
const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');

const { Program, launchBrowser, until, buildDir } = require('./harness');

const sel = {
  exitRow: 'div.row[ng-hide="settings.Frame"]',
  exitButton: 'button[ng-click="exitApp()"]',
  status: 'form button.btn-lg',
  addr: 'select[ng-model="settings.Addr"]',
  sfreq: 'select[ng-model="settings.Sfreq"]',
  fwid: 'input[ng-model="settings.Fwid"]',
  swid: 'input[ng-model="settings.Swid"]',
  fp: 'input[ng-model="hexFP"]',
  read: 'button[ng-click="read()"]',
  write: 'button[ng-click="write()"]',
  batch: 'button[ng-click="toggleBatchMode()"]',
  save: 'button[ng-click="save()"]',
};

const screenshot = path.join(buildDir, 'tests/browser/main-view.png');
const noticeOfMissing = 'Failed to load resource';
// The two paths that the start page names but the tree holds no data for.
const missing = [
  '/bower_components/angular-ui/build/angular-ui.min.js',
  '/bower_components/jquery-ui/themes/smoothness/jquery-ui.css',
];

let browser;
before(async () => {
  browser = await launchBrowser();
});
after(async () => {
  await browser?.close();
});

// A started program with the boards attached first (name -> identity, or null for a board
// without a parameter memory); stopped and removed after the test.
async function startProgram(t, { attach = {}, args = ['-server'], prepare } = {}) {
  const program = new Program();
  t.after(() => program.stop());
  for (const [name, identity] of Object.entries(attach)) program.boards.attach(name, identity);
  if (prepare) prepare(program);
  await program.start(args);
  return program;
}

// The front end in a fresh browser context of the shell window's size, its script errors,
// console errors and failed loads collected. beforeGoto may route requests or install a clock.
async function openPage(t, program, { fragment = '', beforeGoto } = {}) {
  const context = await browser.newContext({ viewport: { width: 400, height: 850 } });
  t.after(() => context.close());
  const page = await context.newPage();
  const problems = { pageErrors: [], consoleErrors: [], failed: new Set() };
  page.on('pageerror', (e) => problems.pageErrors.push(e.message));
  page.on('console', (m) => m.type() === 'error' && problems.consoleErrors.push(m.text()));
  // Chromium reports a style sheet or script answered 404 as aborted too, or only so.
  page.on('response', (r) => r.status() >= 400 && problems.failed.add(new URL(r.url()).pathname));
  page.on('requestfailed', (r) => problems.failed.add(new URL(r.url()).pathname));
  if (beforeGoto) await beforeGoto(page);
  await page.goto(program.url('/' + fragment));
  await until('the settings to load', async () => (await page.locator(`${sel.addr} option`).count()) > 0);
  return { page, problems };
}

// The messages as the view shows them, top first.
function alerts(page) {
  return page.$$eval('div.alert', (els) =>
    els.map((e) => ({
      type: (e.className.match(/\balert-(success|warning|danger|info)\b/) || [])[1],
      msg: e.querySelector('[ng-transclude]').textContent.trim(),
    })),
  );
}

// Waits until the view's top messages are want, in order (with only, all of them).
async function untilTopAlerts(page, want, { only = false, timeoutMs = 5000 } = {}) {
  const top = (shown) => (only ? shown : shown.slice(0, want.length));
  let shown;
  try {
    // Well within a message's 10 s, so a wrong one is still there to be reported.
    await until(`messages ${JSON.stringify(want)}`, async () => {
      shown = await alerts(page);
      return JSON.stringify(top(shown)) === JSON.stringify(want);
    }, timeoutMs);
  } catch (e) {
    assert.deepEqual(top(shown), want, e.message);
  }
}

async function closeAllAlerts(page) {
  while ((await page.locator('div.alert').count()) > 0) await page.locator('div.alert button.close').first().click();
}

// The status button: its colour class, its icon classes and the glyph that its icon shows.
function statusOf(page) {
  return page.$eval(sel.status, (b) => {
    const icon = b.querySelector('span');
    const glyph = getComputedStyle(icon, '::before').content.replace(/"/g, '');
    return {
      color: ['btn-success', 'btn-danger', 'btn-warning'].filter((c) => b.classList.contains(c)).join(' '),
      icon: [...icon.classList].filter((c) => c.startsWith('flaticon-')).sort().join(' '),
      glyph: glyph.length === 1 ? 'U+' + glyph.codePointAt(0).toString(16).toUpperCase() : glyph,
    };
  });
}

async function untilStatus(page, color) {
  await until(`the status button to turn ${color}`, async () => (await statusOf(page)).color === color);
}

// The tooltip that hovering over selector shows; '' when none shows.
async function tooltipOf(page, selector) {
  await page.mouse.move(0, 0);
  await page.hover(selector);
  const tip = page.locator(`${selector} + .tooltip .tooltip-inner`);
  try {
    await tip.waitFor({ state: 'visible', timeout: 1000 });
  } catch {
    return '';
  }
  return (await tip.textContent()).trim();
}

async function options(page, selector) {
  return page.$$eval(`${selector} option`, (os) => os.map((o) => [o.value, o.textContent.trim(), o.selected]));
}

async function selected(page, selector) {
  return (await options(page, selector)).find((o) => o[2])?.[0];
}

async function fillRecord(page, { fwid, swid, fp, rate }) {
  await page.fill(sel.fwid, fwid);
  await page.keyboard.press('Escape');  // closes the type-ahead list
  await page.fill(sel.swid, swid);
  await page.keyboard.press('Escape');
  await page.fill(sel.fp, fp);
  await page.selectOption(sel.sfreq, rate);
}

// Waits for n more board lists to be answered.
async function nextLists(page, n) {
  for (let i = 0; i < n; i++) await page.waitForResponse((r) => new URL(r.url()).pathname === '/api/ksevm/evms');
}

function identity(board) {
  const { fwid, swid, rate, features } = board;
  return { fwid, swid, rate, features };
}

test('the start page loads its libraries and the view without a script error', async (t) => {
  const program = await startProgram(t, {
    attach: { b1: { fwid: 'FWIDLQ9ZC22EVM-U', swid: 'SWIDLQ9ZC34EVM-K', rate: 48000, features: 10 } },
  });
  const { page, problems } = await openPage(t, program);
  await untilStatus(page, 'btn-success');

  assert.equal(await page.title(), 'Tolvane');
  assert.equal(new URL(page.url()).hash, '#/Unknown');
  assert.deepEqual(problems.pageErrors, []);
  assert.deepEqual([...problems.failed].sort(), missing);
  // Chromium's own notices of those two loads are the only console errors.
  const others = problems.consoleErrors.filter((m) => !m.startsWith(noticeOfMissing) && !missing.some((p) => m.includes(p)));
  assert.deepEqual(others, []);

  // The default settings fill the lists; Frame true hides the exit row.
  assert.deepEqual(await options(page, sel.addr), [160, 162, 164, 166, 168, 170, 172, 174].map((a) => [
    String(a), '0x' + a.toString(16).toUpperCase(), a === 160]));
  const rates = await options(page, sel.sfreq);
  assert.deepEqual(rates.at(-1), ['-1', 'Unknown', false]);
  assert.equal(await selected(page, sel.sfreq), '44100');
  assert.equal(await page.locator(sel.exitRow).isHidden(), true);

  await page.click(sel.read);
  await untilTopAlerts(page, [{ type: 'success', msg: 'Read completed' }]);
  assert.equal(await page.inputValue(sel.fwid), 'LQ9ZC22EVM-U');
  assert.equal(await page.inputValue(sel.swid), 'LQ9ZC34EVM-K');
  assert.equal(await page.inputValue(sel.fp), '0xA');
  assert.equal(await selected(page, sel.sfreq), '48000');

  await page.mouse.move(0, 0);
  await page.locator(sel.read).blur();
  fs.mkdirSync(path.dirname(screenshot), { recursive: true });
  await page.screenshot({ path: screenshot, fullPage: true });
});

test('the status button shows the four states as boards come and go', async (t) => {
  const program = await startProgram(t);
  // Hold the board lists back to see the button before the first answer.
  const held = [];
  let holding = true;
  const { page } = await openPage(t, program, {
    beforeGoto: (p) => p.route('**/api/ksevm/evms', (route) => (holding ? held.push(route) : route.continue())),
  });
  await until('the first board list to be sent', () => held.length > 0);

  const many = 'More than one EVM connected. Disconnect all but one to proceed.';
  const steps = [
    { name: 'before the first list', color: '', icon: 'flaticon-disconnecting', glyph: 'U+E000', tip: '' },
    {
      name: 'no board', act: () => { holding = false; held.forEach((r) => r.continue()); },
      color: 'btn-danger', icon: 'flaticon-disconnecting flaticon-plugs', glyph: 'U+E002', tip: 'No EVMs found',
    },
    {
      name: 'one board', act: () => program.boards.attach('b1'),
      color: 'btn-success', icon: 'flaticon-disconnecting', glyph: 'U+E000', tip: 'Connected',
    },
    {
      name: 'two boards', act: () => program.boards.attach('b2'),
      color: 'btn-warning', icon: 'flaticon-disconnecting flaticon-error6', glyph: 'U+E001', tip: many,
    },
    {
      name: 'the first one gone', act: () => program.boards.detach('b1'),
      color: 'btn-success', icon: 'flaticon-disconnecting', glyph: 'U+E000', tip: 'Connected',
    },
    {
      name: 'both gone', act: () => program.boards.detach('b2'),
      color: 'btn-danger', icon: 'flaticon-disconnecting flaticon-plugs', glyph: 'U+E002', tip: 'No EVMs found',
    },
  ];
  for (const s of steps) {
    if (s.act) s.act();
    if (s.color) await untilStatus(page, s.color);
    const { color, icon, glyph } = await statusOf(page);
    assert.deepEqual({ color, icon, glyph }, { color: s.color, icon: s.icon, glyph: s.glyph }, s.name);
    assert.equal(await tooltipOf(page, sel.status), s.tip, s.name);
    // Outside batch mode Read stays enabled; Write needs exactly one board.
    assert.equal(await page.isEnabled(sel.read), true, s.name);
    assert.equal(await page.isEnabled(sel.write), s.color === 'btn-success', s.name);
  }
});

test('Read shows the record, warns of a bare FWID and SWID and leaves an erased feature byte empty', async (t) => {
  const program = await startProgram(t, { attach: { b1: { fwid: 'FWID', swid: 'SWID', rate: 96000, features: 0xff } } });
  const { page } = await openPage(t, program);
  await untilStatus(page, 'btn-success');
  assert.equal(await page.inputValue(sel.fp), '0x0');

  const sent = page.waitForRequest((r) => r.method() === 'GET' && r.url().endsWith('/params'));
  await page.click(sel.read);
  assert.equal(new URL((await sent).url()).pathname, '/api/ksevm/evms/QVR88B_EVM_%231/address/160/params');
  await untilTopAlerts(page, [
    { type: 'warning', msg: 'Bad format for Hardware Tag' },
    { type: 'warning', msg: 'Bad format for Hardware ID' },
    { type: 'success', msg: 'Read completed' },
  ]);
  assert.equal(await page.inputValue(sel.fwid), '');
  assert.equal(await page.inputValue(sel.swid), '');
  assert.equal(await page.inputValue(sel.fp), '');
  assert.equal(await selected(page, sel.sfreq), '96000');

  // An empty id and tag are no bad format: only the completion shows.
  program.boards.detach('b1');
  await untilStatus(page, 'btn-danger');
  program.boards.attach('b2', { fwid: '', swid: '', rate: 8000, features: 0 });
  await untilStatus(page, 'btn-success');
  await closeAllAlerts(page);
  await page.click(sel.read);
  // Warnings come with the completion, in the same answer: none may show.
  await untilTopAlerts(page, [{ type: 'success', msg: 'Read completed' }], { only: true });
  assert.equal(await page.inputValue(sel.fp), '0x0');
  assert.equal(await selected(page, sel.sfreq), '8000');
});

test('a read that came back with the failure values is a failure and leaves the fields as they were', async (t) => {
  const program = await startProgram(t, { attach: { mute: null } });  // no parameter memory answers
  const { page } = await openPage(t, program);
  await untilStatus(page, 'btn-success');
  await fillRecord(page, { fwid: 'KEEP', swid: 'TAG', fp: '0x7', rate: '48000' });
  const fields = async () => [
    await page.inputValue(sel.fwid), await page.inputValue(sel.swid), await page.inputValue(sel.fp),
    await selected(page, sel.sfreq),
  ];
  const before = await fields();
  const readOnce = async (want) => {
    await closeAllAlerts(page);
    const answered = page.waitForResponse((r) => r.request().method() === 'GET' && r.url().endsWith('/params'));
    await page.click(sel.read);
    const a = await answered;
    assert.equal(a.status(), 200, 'the board service answers the read as it always did');
    assert.deepEqual(await a.json(), want);
    await untilTopAlerts(page, [{ type: 'danger', msg: 'Read failure!' }], { only: true });
    assert.deepEqual(await fields(), before, 'the fields unchanged');
  };
  await readOnce({ Fwid: '????', Swid: '????', Freq: -1, Features: 255 });

  // A memory that answers all but the id: a failure too, and a Write then stores the fields.
  program.boards.detach('mute');
  await untilStatus(page, 'btn-danger');
  const stored = { fwid: 'FWIDOLD', swid: 'SWIDOLD', rate: 44100, features: 1 };
  program.boards.attach('b', stored);
  await untilStatus(page, 'btn-success');
  program.boards.fault('b', 'nak', { addr: 160, count: 1 });
  await readOnce({ Fwid: '????', Swid: 'SWIDOLD', Freq: 44100, Features: 1 });
  await page.click(sel.write);
  await untilTopAlerts(page, [{ type: 'success', msg: 'EEPROM write finished successfully' }]);
  assert.deepEqual(identity(program.boards.show('b')), { fwid: 'FWIDKEEP', swid: 'SWIDTAG', rate: 48000, features: 7 });
  await closeAllAlerts(page);
  await page.click(sel.read);
  await untilTopAlerts(page, [{ type: 'success', msg: 'Read completed' }], { only: true });
});

test('Write sends the prefixed id and tag, the parsed rate and feature byte, and the board keeps them', async (t) => {
  const before = { fwid: 'FWIDOLD', swid: 'SWIDOLD', rate: 44100, features: 1 };
  const program = await startProgram(t, { attach: { b1: before } });
  const { page } = await openPage(t, program);
  await untilStatus(page, 'btn-success');

  const rows = [
    {
      fill: { fwid: 'LQ9ZC22EVM-U', swid: 'T42', fp: '0x1F', rate: '48000' },
      body: '{"Fwid":"FWIDLQ9ZC22EVM-U","Swid":"SWIDT42","Freq":48000,"Features":31}',
      stored: { fwid: 'FWIDLQ9ZC22EVM-U', swid: 'SWIDT42', rate: 48000, features: 31 },
    },
    {
      // Empty fields store the bare prefixes; "1F" parses as 1.
      fill: { fwid: '', swid: '', fp: '1F', rate: '8000' },
      body: '{"Fwid":"FWID","Swid":"SWID","Freq":8000,"Features":1}',
      stored: { fwid: 'FWID', swid: 'SWID', rate: 8000, features: 1 },
    },
    {
      // More than a byte: the board service refuses it and the board keeps what it had.
      fill: { fwid: 'X', swid: 'Y', fp: '0x100', rate: '96000' },
      body: '{"Fwid":"FWIDX","Swid":"SWIDY","Freq":96000,"Features":256}',
      stored: null,
    },
    {
      // No leading number: no value, written as null, which the board service reads as no
      // value given: the record's zero.
      fill: { fwid: 'X', swid: 'Y', fp: 'zz', rate: '96000' },
      body: '{"Fwid":"FWIDX","Swid":"SWIDY","Freq":96000,"Features":null}',
      stored: { fwid: 'FWIDX', swid: 'SWIDY', rate: 96000, features: 0 },
    },
  ];
  let stored = before;
  for (const r of rows) {
    const name = JSON.stringify(r.fill);
    await closeAllAlerts(page);
    await fillRecord(page, r.fill);
    const sent = page.waitForRequest((q) => q.method() === 'POST' && q.url().endsWith('/params'));
    await page.click(sel.write);
    const req = await sent;
    assert.equal(new URL(req.url()).pathname, '/api/ksevm/evms/QVR88B_EVM_%231/address/160/params', name);
    assert.equal(req.postData(), r.body, name);
    await untilTopAlerts(page, [r.stored
      ? { type: 'success', msg: 'EEPROM write finished successfully' }
      : { type: 'danger', msg: 'EEPROM write failed!' }]);
    if (r.stored) stored = r.stored;
    assert.deepEqual(identity(program.boards.show('b1')), stored, name);
  }
});

test('batch mode writes each newly attached board once and ends on a failing write', async (t) => {
  const old = { fwid: 'FWIDOLD', swid: 'SWIDOLD', rate: 44100, features: 1 };
  const program = await startProgram(t, { attach: { a: old, b: old } });
  const { page } = await openPage(t, program);
  await untilStatus(page, 'btn-warning');
  await fillRecord(page, { fwid: 'LQ9ZC23EVM-U', swid: 'ZC31EVM', fp: '0x5', rate: '48000' });
  const want = { fwid: 'FWIDLQ9ZC23EVM-U', swid: 'SWIDZC31EVM', rate: 48000, features: 5 };

  await page.click(sel.batch);
  await untilTopAlerts(page, [{ type: 'warning', msg: 'Entering batch mode.  Connect exactly one EVM to begin' }]);
  assert.equal((await page.textContent(sel.batch)).trim(), 'Exit Batch Mode');
  assert.match(await page.getAttribute(sel.batch, 'class'), /\bbtn-custom\b/);
  assert.equal(await page.isDisabled(sel.write), true);
  assert.equal(await page.isDisabled(sel.read), true);
  const pulse = await page.$eval(sel.batch, (b) => getComputedStyle(b).animationName);
  assert.equal(pulse, 'beacon');

  // The board left alone is written, once, whatever the later lists say.
  program.boards.detach('b');
  await untilTopAlerts(page, [{ type: 'success', msg: 'EEPROM write finished successfully. Connect EVM#2' }]);
  assert.deepEqual(identity(program.boards.show('a')), want);
  assert.equal(await page.isDisabled(sel.write), true);
  assert.equal(await page.isEnabled(sel.read), true);
  const exchanges = program.boards.show('a').exchanges;
  await nextLists(page, 3);
  assert.equal(program.boards.show('a').exchanges, exchanges);
  assert.equal((await alerts(page)).filter((a) => a.type === 'success').length, 1);

  // The next board is written only after a list without any board.
  program.boards.detach('a');
  await untilStatus(page, 'btn-danger');
  program.boards.attach('c', old);
  await untilTopAlerts(page, [{ type: 'success', msg: 'EEPROM write finished successfully. Connect EVM#3' }]);
  assert.deepEqual(identity(program.boards.show('c')), want);

  // A board whose parameter memory does not answer ends batch mode.
  program.boards.detach('c');
  await untilStatus(page, 'btn-danger');
  program.boards.attach('d', null);
  await untilTopAlerts(page, [
    { type: 'danger', msg: 'EEPROM write failed! Exiting batch mode.' },
    { type: 'warning', msg: 'Exiting batch mode' },
  ]);
  assert.equal((await page.textContent(sel.batch)).trim(), 'Batch Mode');
  assert.doesNotMatch(await page.getAttribute(sel.batch, 'class'), /\bbtn-custom\b/);
  assert.equal(await page.isEnabled(sel.write), true);
});

test('Save persists Addr and Sfreq as numbers', async (t) => {
  const program = await startProgram(t);
  const { page } = await openPage(t, program);
  await page.selectOption(sel.addr, '162');
  await page.selectOption(sel.sfreq, '48000');

  const sent = page.waitForRequest((r) => r.method() === 'POST' && r.url().endsWith('/api/config/settings'));
  await page.click(sel.save);
  const body = JSON.parse((await sent).postData());
  assert.equal(body.Addr, 162);
  assert.equal(body.Sfreq, 48000);
  await untilTopAlerts(page, [{ type: 'success', msg: 'Settings saved' }]);

  const { text, record } = program.settingsFile();
  assert.match(text, /"Addr": 162,/);
  assert.match(text, /"Sfreq": 48000,/);
  // The rest of the record goes back as it came.
  assert.equal(record.Width, 400);
  assert.equal(record.Frame, true);
  assert.equal(record.Addrs.length, 8);
  assert.equal(record.FWIDs.length, 26);

  await page.reload();
  await until('the saved address to show', async () => (await selected(page, sel.addr)) === '162');
  assert.equal(await selected(page, sel.sfreq), '48000');
});

test('after a failed settings load, Save, Read and Write send nothing; a later load makes them work', async (t) => {
  const program = await startProgram(t, { attach: { b1: { fwid: 'FWIDA', swid: 'SWIDB', rate: 48000, features: 2 } } });
  const before = program.settingsFile().text;
  const context = await browser.newContext({ viewport: { width: 400, height: 850 } });
  t.after(() => context.close());
  const page = await context.newPage();
  const pageErrors = [];
  page.on('pageerror', (e) => pageErrors.push(e.message));
  const sent = [];
  page.on('request', (r) => {
    const p = new URL(r.url()).pathname;
    if (p.endsWith('/params') || (r.method() === 'POST' && p.endsWith('/api/config/settings'))) sent.push(`${r.method()} ${p}`);
  });
  let failLoad = true;
  await page.route('**/api/config/settings', (route) =>
    failLoad && route.request().method() === 'GET' ? route.fulfill({ status: 500, body: 'no' }) : route.continue());
  const answered = page.waitForResponse((r) => r.url().endsWith('/api/config/settings') && r.status() === 500);
  await page.goto(program.url('/'));
  await answered;
  await untilStatus(page, 'btn-success');  // the board is there; only the settings are missing

  // Typing into bound fields makes a settings object of its own.
  await page.fill(sel.fwid, 'TYPED');
  await page.keyboard.press('Escape');
  await page.fill(sel.fp, '0x3');
  for (const button of [sel.save, sel.read, sel.write]) await page.click(button);
  await page.waitForTimeout(1000);
  assert.deepEqual(sent, []);
  assert.deepEqual(await alerts(page), []);
  assert.equal(program.settingsFile().text, before);

  // A load that succeeds makes the same buttons work.
  failLoad = false;
  await page.reload();
  await until('the settings to load', async () => (await page.locator(`${sel.addr} option`).count()) > 0);
  await page.click(sel.read);
  await untilTopAlerts(page, [{ type: 'success', msg: 'Read completed' }]);
  await page.click(sel.save);
  await untilTopAlerts(page, [{ type: 'success', msg: 'Settings saved' }]);
  assert.equal(program.settingsFile().record.FWIDs.length, 26);
  assert.deepEqual(pageErrors, []);
});

test('at most three messages show, newest on top, and each closes itself after 10 s', async (t) => {
  const program = await startProgram(t, { attach: { b1: { fwid: 'FWIDA', swid: 'SWIDB', rate: 48000, features: 2 } } });
  const { page } = await openPage(t, program, { beforeGoto: (p) => p.clock.install() });
  await untilStatus(page, 'btn-success');
  const now = () => page.evaluate(() => Date.now());

  // Five messages, each made by one click; the page clock brackets when each was added.
  const clicks = [
    [sel.read, 'success', 'Read completed'],
    [sel.write, 'success', 'EEPROM write finished successfully'],
    [sel.save, 'success', 'Settings saved'],
    [sel.batch, 'success', 'EEPROM write finished successfully. Connect EVM#2'],
    [sel.batch, 'warning', 'Exiting batch mode'],
  ];
  const made = [];
  for (const [button, type, msg] of clicks) {
    const from = await now();
    await page.click(button);
    await untilTopAlerts(page, [{ type, msg }]);
    made.push({ type, msg, from, to: await now() });
    await page.waitForTimeout(50);
  }
  const last = made.at(-1).to;
  await page.clock.pauseAt(last + 100);
  const shown = (...i) => i.map((k) => ({ type: made[k].type, msg: made[k].msg }));
  assert.deepEqual(await alerts(page), shown(4, 3, 2));

  // Closing the top one brings the fourth newest into view.
  await page.locator('div.alert button.close').first().click();
  assert.deepEqual(await alerts(page), shown(3, 2, 1));

  // Then each goes when its 10 s are up, oldest first (the oldest one out of view).
  const runTo = async (at) => {
    const left = at - (await now());
    if (left > 0) await page.clock.runFor(left);
  };
  const expectations = [
    [made[1].from + 9999, shown(3, 2, 1)],
    [made[1].to + 10000, shown(3, 2)],
    [made[2].from + 9999, shown(3, 2)],
    [made[2].to + 10000, shown(3)],
    [made[3].from + 9999, shown(3)],
    [made[3].to + 10000, []],
  ];
  for (const [at, want] of expectations) {
    await runTo(at);
    await untilTopAlerts(page, want, { only: true, timeoutMs: 2000 });
  }
});

test('without a frame the exit button shows and ends the session', async (t) => {
  const program = await startProgram(t, {
    args: ['-root=.'],
    prepare: (p) => {
      // A fake shell that notes its pid and lives until it is killed, as the stop does.
      const dir = path.join(p.dir, 'nw/node-webkit-v0.0.1-linux-x64');
      const pids = path.join(dir, 'pids');
      fs.mkdirSync(dir, { recursive: true });
      fs.writeFileSync(path.join(dir, 'nw'), '#!/bin/sh\necho $$ >> "$(dirname "$0")/pids"\nexec sleep 1000000\n',
        { mode: 0o755 });
      // The program leaves its shells running when it is killed.
      p.atStop(() => {
        const left = fs.existsSync(pids) ? fs.readFileSync(pids, 'utf8').split('\n').filter(Boolean) : [];
        for (const pid of left) {
          try { process.kill(Number(pid), 'SIGKILL'); } catch {}
        }
      });
    },
  });
  const session = await until('the first session to run', async () => {
    const list = JSON.parse((await program.get('/api/nw/check')).body);
    return list.length === 1 && list[0].Pid > 0 && list[0];
  });
  await program.changeSettings((s) => { s.Frame = false; });

  const { page } = await openPage(t, program, { fragment: '#/' + session.Sid });
  await until('the exit row to show', () => page.locator(sel.exitButton).isVisible());
  assert.equal(await tooltipOf(page, sel.exitButton), 'Exit');
  const answers = [];
  page.on('response', (r) => r.url().includes('/nw/stop/') && answers.push([new URL(r.url()).pathname, r.status()]));
  const stopped = page.waitForResponse((r) => new URL(r.url()).pathname === `/api/nw/stop/${session.Sid}`);
  await page.click(sel.exitButton);
  await stopped;

  assert.equal(await Promise.race([program.exited, new Promise((r) => setTimeout(() => r('still running'), 10000))]),
    0);
  assert.match(program.log(), /No sessions open\. {2}Exiting/);
  assert.throws(() => process.kill(session.Pid, 0), { code: 'ESRCH' });
  // The doubled slash after the REST base reaches the stop through the server's redirect.
  assert.deepEqual(answers, [[`/api//nw/stop/${session.Sid}`, 301], [`/api/nw/stop/${session.Sid}`, 200]]);
});

// The centre of what selector shows, in page coordinates.
async function centre(page, selector) {
  const box = await page.locator(selector).boundingBox();
  return { x: box.x + box.width / 2, y: box.y + box.height / 2 };
}

// Moves the pointer onto selector in steps, as a hand does, and rests until its tooltip shows.
async function restOn(page, selector) {
  const { x, y } = await centre(page, selector);
  await page.mouse.move(x, y, { steps: 5 });
  const tip = page.locator(`${selector} + .tooltip`);
  await tip.waitFor({ state: 'visible', timeout: 2000 });
  return tip;
}

test('a tooltip that is fading out never takes the click meant for the button beneath it', async (t) => {
  const program = await startProgram(t, { attach: { b1: { fwid: 'FWIDA', swid: 'SWIDB', rate: 48000, features: 2 } } });
  const { page, problems } = await openPage(t, program);
  await untilStatus(page, 'btn-success');

  // Read's tooltip opens to its right, over Write; the pointer leaves Read and clicks Write
  // within the 100-300 ms that the tooltip takes to go.
  for (const pause of [100, 200, 300]) {
    await closeAllAlerts(page);
    await page.mouse.move(0, 0);
    const tip = await restOn(page, sel.read);
    assert.match(await tip.getAttribute('class'), /\bright\b/);
    const sent = page.waitForRequest((r) => r.method() === 'POST' && r.url().endsWith('/params'), { timeout: 3000 });
    const w = await centre(page, sel.write);
    await page.mouse.move(w.x, w.y, { steps: 3 });
    await page.waitForTimeout(pause);
    await page.mouse.click(w.x, w.y);
    await sent;
    await untilTopAlerts(page, [{ type: 'success', msg: 'EEPROM write finished successfully' }]);
  }

  // Save's tooltip opens to its left, over Batch Mode, which is clicked right after Save.
  await closeAllAlerts(page);
  await page.mouse.move(0, 0);
  const tip = await restOn(page, sel.save);
  assert.match(await tip.getAttribute('class'), /\bleft\b/);
  const s = await centre(page, sel.save);
  await page.mouse.click(s.x, s.y);
  const b = await centre(page, sel.batch);
  await page.mouse.move(b.x, b.y, { steps: 3 });
  await page.mouse.click(b.x, b.y);
  await untilTopAlerts(page, [
    { type: 'success', msg: 'EEPROM write finished successfully. Connect EVM#2' },
    { type: 'success', msg: 'Settings saved' },
  ]);
  assert.equal((await page.textContent(sel.batch)).trim(), 'Exit Batch Mode');
  assert.deepEqual(problems.pageErrors, []);
});

test('type-ahead offers the lists\' entries, and nothing without script errors when the lists are null', async (t) => {
  const program = await startProgram(t);
  const { page, problems } = await openPage(t, program);
  const offered = () => page.$$eval('ul.dropdown-menu li', (lis) => lis.filter((li) => li.offsetParent).map((li) => li.textContent.trim()));
  const typeInto = async (field, text) => {
    await page.locator(field).fill('');
    await page.locator(field).pressSequentially(text, { delay: 30 });
  };

  // With the default lists: every entry holding the text, at most 16.
  await typeInto(sel.fwid, '22');
  await until('the hardware ids to be offered', async () => (await offered()).length > 0);
  assert.deepEqual(await offered(), ['LQ9ZC22EVM-U', 'LQ9ZC22EVM-U']);
  await page.keyboard.press('Escape');
  await typeInto(sel.swid, 'EVM');
  await until('the hardware tags to be offered', async () => (await offered()).length === 16);
  await page.keyboard.press('Escape');

  // A record posted without FWIDs and SWIDs holds them null.
  await program.changeSettings((s) => { delete s.FWIDs; delete s.SWIDs; });
  await page.reload();
  await until('the settings to load', async () => (await page.locator(`${sel.addr} option`).count()) > 0);
  for (const field of [sel.fwid, sel.swid]) {
    await typeInto(field, 'LQ9');
    await page.waitForTimeout(300);
    assert.deepEqual(await offered(), [], field);
    assert.equal(await page.inputValue(field), 'LQ9', field);
  }
  assert.deepEqual(problems.pageErrors, []);
  const others = problems.consoleErrors.filter((m) => !m.startsWith(noticeOfMissing) && !missing.some((p) => m.includes(p)));
  assert.deepEqual(others, []);
});
