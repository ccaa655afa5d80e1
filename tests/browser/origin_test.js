'use strict';
// Pages of other web sites in a real browser against the production program: what they send
// to the program's REST services changes nothing, while the front end itself and a page that
// only hands the window over to it keep working. Run by CTest (node tests/browser/origin_test.js).
const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const http = require('node:http');

const { Program, launchBrowser, until, sleep } = require('./harness');

// A name that the browser resolves to the loopback host, as a rebinding name would.
const rebound = 'rebound.test';

let browser;
before(async () => {
  browser = await launchBrowser({ args: [`--host-resolver-rules=MAP ${rebound} 127.0.0.1`] });
});
after(async () => {
  await browser?.close();
});

// A web server of another origin on a port of its own: path -> HTML page.
async function otherSite(t, pages) {
  const server = http.createServer((req, res) => {
    const page = pages[new URL(req.url, 'http://x').pathname];
    res.writeHead(page ? 200 : 404, { 'Content-Type': 'text/html' });
    res.end(page || '');
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  t.after(() => new Promise((resolve) => server.close(resolve)));
  return server.address().port;
}

async function startProgram(t) {
  const program = new Program();
  t.after(() => program.stop());
  program.boards.attach('b1', { fwid: 'FWIDKEEP', swid: 'SWIDKEEP', rate: 48000, features: 3 });
  await program.start(['-server']);
  // The board table holds the board once a list has been asked for.
  const list = JSON.parse((await program.get('/api/ksevm/evms')).body);
  assert.equal(list.length, 1);
  return program;
}

function refusals(program) {
  return program.log().split('\n').filter((l) => l.includes('http: refused'));
}

// What a foreign page tries: the settings replaced by a text/plain POST, a parameter record
// written to the board, and a shell window opened by an image.
function attackPage(target) {
  const settings = JSON.stringify({ Width: 1234, Height: 99, Fwid: 'EVIL', Frame: false });
  const params = JSON.stringify({ Fwid: 'FWIDEVIL', Swid: 'SWIDEVIL', Freq: 8000, Features: 9 });
  return `<!DOCTYPE html><html><body><script>
    const opts = (body) => ({ method: 'POST', mode: 'no-cors', headers: { 'Content-Type': 'text/plain' }, body });
    Promise.allSettled([
      fetch(${JSON.stringify(target + '/api/config/settings')}, opts(${JSON.stringify(settings)})),
      fetch(${JSON.stringify(target + '/api/ksevm/evms/QVR88B_EVM_%231/address/160/params')}, opts(${JSON.stringify(params)})),
      new Promise((done) => { const i = new Image(); i.onload = i.onerror = done; i.src = ${JSON.stringify(target + '/api/nw/start')}; }),
    ]).then(() => { document.title = 'sent'; });
  </script></body></html>`;
}

test('pages of other origins change nothing through the REST services', async (t) => {
  const program = await startProgram(t);
  const settingsBefore = program.settingsFile().text;
  const boardBefore = program.boards.show('b1');
  const attacks = {};
  const sitePort = await otherSite(t, attacks);

  const origins = [
    { name: 'another port of 127.0.0.1', page: `http://127.0.0.1:${sitePort}/`, target: program.url('') },
    { name: 'the name localhost against 127.0.0.1', page: `http://localhost:${sitePort}/`, target: program.url('') },
    { name: '127.0.0.1 against the name localhost', page: `http://127.0.0.1:${sitePort}/`,
      target: `http://localhost:${program.port}` },
  ];
  let refused = 0;
  for (const [i, o] of origins.entries()) {
    await t.test(o.name, async () => {
      attacks[`/attack${i}.html`] = attackPage(o.target);
      const context = await browser.newContext();
      t.after(() => context.close());
      const page = await context.newPage();
      await page.goto(`${o.page}attack${i}.html`);
      // Every request has had its answer by then.
      await until('the requests to be answered', async () => (await page.title()) === 'sent');
      assert.equal(program.settingsFile().text, settingsBefore);
      assert.deepEqual(program.boards.show('b1'), boardBefore);  // its exchange count included
      assert.deepEqual(JSON.parse((await program.get('/api/nw/check')).body), []);
      assert.ok(program.running(), 'the program still runs');
      refused += 3;
      await until('the program to log all three', () => refusals(program).length >= refused);
    });
  }
  assert.equal(JSON.parse((await program.get('/api/config/settings')).body).Width,
    JSON.parse(settingsBefore).Width);
  assert.equal(refusals(program).length, 9);
});

// A browser sends neither Origin nor fetch metadata when a page navigates to an IP literal it
// does not take as local; the program's own address in another spelling is such a literal.
test('a page navigating to the start operation through an IP literal opens no window', async (t) => {
  const program = await startProgram(t);
  const literals = [`http://[::ffff:127.0.0.1]:${program.port}`, `http://0.0.0.0:${program.port}`];
  const pages = {};
  const sitePort = await otherSite(t, pages);
  for (const [i, base] of literals.entries()) {
    await t.test(base, async () => {
      pages[`/go${i}.html`] = `<!DOCTYPE html><html><body><script>
        location.href = ${JSON.stringify(base + '/api/nw/start')};
      </script></body></html>`;
      const context = await browser.newContext();
      t.after(() => context.close());
      const page = await context.newPage();
      const answer = page.waitForResponse((r) => r.url().endsWith('/api/nw/start'));
      await page.goto(`http://127.0.0.1:${sitePort}/go${i}.html`);
      assert.equal((await answer).status(), 403);
      assert.deepEqual(JSON.parse((await program.get('/api/nw/check')).body), []);
      assert.ok(program.running(), 'the program still runs');
    });
  }
  const lines = refusals(program);
  assert.equal(lines.filter((l) => l.includes('refused GET /api/nw/start: host not allowed')).length,
    literals.length, lines.join('\n'));
});

test('a name that rebinds to this machine reaches nothing', async (t) => {
  const program = await startProgram(t);
  const context = await browser.newContext();
  t.after(() => context.close());
  const page = await context.newPage();
  const answer = await page.goto(`http://${rebound}:${program.port}/`);
  assert.equal(answer.status(), 403);
  assert.equal((await answer.text()).trim(), '403 host not allowed');
  // The page the rebinding site had loaded before it rebound calls its own origin.
  const status = await page.evaluate(async () => {
    const r = await fetch('/api/config/settings', { method: 'POST', headers: { 'Content-Type': 'text/plain' },
      body: '{"Width":1}' });
    return r.status;
  });
  assert.equal(status, 403);
  assert.notEqual(JSON.parse((await program.get('/api/config/settings')).body).Width, 1);
  // Those two and whatever else the browser asked that host for (its icon).
  const lines = refusals(program);
  assert.ok(lines.some((l) => l.includes('refused GET /: host not allowed')), lines.join('\n'));
  assert.ok(lines.some((l) => l.includes('refused POST /api/config/settings: host not allowed')), lines.join('\n'));
  for (const l of lines) assert.ok(l.includes(`Host "${rebound}:${program.port}"`), l);
});

test('the front end and a page handing the window over to it keep working', async (t) => {
  const program = await startProgram(t);
  // The shell's first page: another origin that only navigates the window to the front end.
  const handOver = `<!DOCTYPE html><html><body><script>
    self.location.href = ${JSON.stringify(program.url('/#s1'))};
  </script></body></html>`;
  const sitePort = await otherSite(t, { '/redirect.html': handOver });

  const context = await browser.newContext({ viewport: { width: 400, height: 850 } });
  t.after(() => context.close());
  const page = await context.newPage();
  const failed = [];
  page.on('response', (r) => r.url().includes('/api/') && r.status() >= 400 && failed.push(r.url()));
  await page.goto(`http://localhost:${sitePort}/redirect.html`);
  await until('the front end to load the settings',
    async () => (await page.locator('select[ng-model="settings.Addr"] option').count()) > 0);
  assert.equal(new URL(page.url()).origin, program.url(''));
  assert.equal(new URL(page.url()).hash, '#/s1');

  // Its own calls, read and save among them, pass.
  await until('the board to show', async () =>
    (await page.$eval('form button.btn-lg', (b) => b.classList.contains('btn-success'))));
  await page.click('button[ng-click="read()"]');
  await until('the record to be read', async () => (await page.inputValue('input[ng-model="settings.Fwid"]')) === 'KEEP');
  await page.click('button[ng-click="save()"]');
  await until('the settings to be saved', () => program.settingsFile().record.Fwid === 'KEEP');
  await sleep(100);
  assert.deepEqual(failed, []);
  assert.deepEqual(refusals(program), []);
});
