// Drives Debian's chromium through the panel of a running daemon.
//
//   node panel.mjs <scenario> <base url> <user> <password> <artifact dir> [args...]
//
// Scenarios: empty | upload <package file> | hostile <expected name> <expected id> | controls
// Prints "ok" and exits 0 when every check holds; otherwise prints the failure and exits 1.
// Screenshots of the states it checks go to the artifact directory.
import { chromium } from 'playwright-core';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';

const [scenario, base, user, password, artifacts, ...rest] = process.argv.slice(2);
fs.mkdirSync(artifacts, { recursive: true });

function check(cond, what) {
  if (!cond) throw new Error('check failed: ' + what);
}

const profile = fs.mkdtempSync(path.join(os.tmpdir(), 'nb-chromium-'));
// A fresh profile each run; playwright passes it to chromium as --user-data-dir.
const context = await chromium.launchPersistentContext(profile, {
  executablePath: process.env.NB_CHROMIUM || '/usr/bin/chromium',
  headless: true,
  args: ['--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
         '--disable-background-networking', '--disable-component-update', '--disable-sync',
         '--disable-dev-shm-usage'],
  httpCredentials: { username: user, password },
});
const page = context.pages()[0] || await context.newPage();
const dialogs = [];
let acceptDialogs = false;
page.on('dialog', async (d) => {
  dialogs.push({ type: d.type(), message: d.message() });
  if (acceptDialogs) await d.accept(); else await d.dismiss();
});
const pageErrors = [];
page.on('pageerror', (e) => pageErrors.push(String(e)));

async function shot(name) {
  await page.screenshot({ path: path.join(artifacts, name + '.png'), fullPage: true });
}

async function auditOptions() {
  return page.$$eval('#audit-app option', (os) => os.map((o) => [o.value, o.textContent]));
}

const scenarios = {
  async empty() {
    await page.goto(base + '/');
    await page.waitForSelector('#apps');
    check((await page.textContent('#apps')).includes('还没有安装应用'), 'empty text');
    check((await page.textContent('#app-count')).trim() === '0', 'count 0');
    const opts = await auditOptions();
    check(JSON.stringify(opts) === JSON.stringify([['', '全部']]), 'audit selector: ' + JSON.stringify(opts));
    check(await page.title() === 'Nembra Pellucor', 'title');
    // The system information arrives from /api/system; the audit panel leaves its loading text.
    await page.waitForFunction(() => document.getElementById('nb-sysinfo').textContent.includes('port='));
    await page.waitForFunction(() => document.getElementById('audit-log').textContent !== '正在加载…');
    check((await page.textContent('#audit-refresh-state')) === '运行中', 'refresh timer running');
    await shot('empty');
  },

  async upload(pkgFile) {
    await page.goto(base + '/');
    const statuses = [];
    await page.exposeFunction('nbStatus', (t) => statuses.push(t));
    await page.evaluate(() => {
      const el = document.getElementById('upload-status');
      new MutationObserver(() => window.nbStatus(el.textContent)).observe(el, { childList: true, characterData: true, subtree: true });
    });
    await page.setInputFiles('#upload-form input[name=pkg]', pkgFile);
    const reloaded = page.waitForNavigation();
    await page.click('#upload-form button[type=submit]');
    await reloaded;
    await page.waitForSelector('.app-row');
    check(statuses.some((s) => /^上传中\.\.\. \d+%$/.test(s)), 'progress percent shown: ' + JSON.stringify(statuses));
    check(statuses.includes('安装中...'), 'installing shown: ' + JSON.stringify(statuses));
    check((await page.textContent('#app-count')).trim() === '1', 'count 1');
    const row = page.locator('.app-row').first();
    check((await row.locator('.ip').textContent()).startsWith('172.18.50.'), 'row shows its address');
    const badges = await row.locator('.badges span').allTextContents();
    check(badges.includes('未签名') && badges.includes('运行 L0') && badges.includes('shell'),
          'badges: ' + JSON.stringify(badges));
    check(await row.locator('button', { hasText: '启动' }).count() === 1, 'start button');
    const opts = await auditOptions();
    check(opts.length === 2 && opts[1][0] === 'demo', 'audit selector lists the app: ' + JSON.stringify(opts));
    await shot('installed');
  },

  async hostile(expected, expectedID) {
    await page.goto(base + '/');
    await page.waitForSelector('.app-row');
    await page.waitForTimeout(1000);
    check(dialogs.length === 0, 'no dialog fired on load: ' + JSON.stringify(dialogs));
    check(await page.locator('.app-row img').count() === 0, 'no img element from the name');
    const row = page.locator('.app-row').first();
    check((await row.locator('.app-name').textContent()) === expected, 'name shown as text');
    check((await row.getAttribute('data-app')) === expectedID, 'id kept as data');
    const opts = await auditOptions();
    check(opts[1][1] === expected, 'audit option text');
    // The uninstall confirmation is an alert path: the name is plain text in it.
    await row.locator('button', { hasText: '卸载' }).click();
    await page.waitForTimeout(300);
    check(dialogs.length === 1 && dialogs[0].type === 'confirm' && dialogs[0].message === '卸载 ' + expected + '？',
          'confirmation carries the name verbatim: ' + JSON.stringify(dialogs));
    await shot('hostile');
  },

  // The demo application installed and stopped: start it from its row, see it
  // running with its page linked, its start record and faked firewall change
  // in the audit panel and its output in the detail dialog, then stop it.
  async running() {
    await page.goto(base + '/');
    let row = page.locator('.app-row').first();
    let reload = page.waitForNavigation();
    await row.locator('button[data-action=start]').click();
    await reload;
    row = page.locator('.app-row').first();
    await row.locator('button[data-action=stop]').waitFor();
    const open = row.locator('a', { hasText: '打开' });
    check(await open.count() === 1, 'open link shown for a running app with a port');
    check((await open.getAttribute('href')).startsWith('/web/hello-web/'), 'open link: ' + await open.getAttribute('href'));
    check((await row.locator('.ip').textContent()).includes('172.18.50.11:8080'), 'address and port');

    await page.selectOption('#audit-app', 'hello-web');
    await page.waitForFunction(() => {
      const t = document.getElementById('audit-log').textContent;
      return t.includes('🔑') && t.includes('iptables') && t.includes('faked');
    }, null, { timeout: 15000 });
    await shot('running');

    await row.locator('button[data-action=detail]').click();
    await page.waitForFunction(() => document.getElementById('detail-output').textContent.includes('hello-web: serving'),
                               null, { timeout: 15000 });
    await page.waitForFunction(() => document.getElementById('detail-audit').textContent.includes('iptables'),
                               null, { timeout: 15000 });
    await shot('running-detail');
    await page.keyboard.press('Escape');

    // Saving the options restarts the application; the page reloads after.
    await row.locator('button[data-action=options]').click();
    await page.waitForSelector('#options-fields input[name=GREETING]');
    await page.fill('#options-fields input[name=GREETING]', 'hi there');
    reload = page.waitForNavigation({ timeout: 20000 });
    await page.click('#options-form button[type=submit]');
    await reload;
    row = page.locator('.app-row').first();
    await row.locator('button[data-action=stop]').waitFor();

    reload = page.waitForNavigation();
    await row.locator('button[data-action=stop]').click();
    await reload;
    row = page.locator('.app-row').first();
    await row.locator('button[data-action=start]').waitFor();
    check(await row.locator('a', { hasText: '打开' }).count() === 0, 'no open link once stopped');
    check(pageErrors.length === 0, 'no page errors: ' + JSON.stringify(pageErrors));
  },

  // An installed, stopped application "demo" whose option.json declares a
  // required text field NAME and an integer field PORT.
  async controls() {
    const applogCalls = [];
    page.on('request', (r) => { if (r.url().includes('/api/applog')) applogCalls.push(Date.now()); });
    await page.goto(base + '/');
    const row = page.locator('.app-row').first();

    // Options: load, refuse an empty required field and a non-integer, then save.
    await row.locator('button[data-action=options]').click();
    await page.waitForSelector('#options-fields input[name=NAME]');
    check(await page.evaluate(() => document.activeElement.classList.contains('close')), 'focus on close');
    check(await page.evaluate(() => document.body.classList.contains('noscroll')), 'scroll locked');
    check((await page.getAttribute('#options-fields input[name=PORT]', 'type')) === 'number', 'integer input');
    await page.fill('#options-fields input[name=NAME]', '');
    await page.click('#options-form button[type=submit]');
    check(await page.evaluate(() => !document.querySelector('#options-fields input[name=NAME]').checkValidity()),
          'required field refused by the form');
    await page.fill('#options-fields input[name=NAME]', 'hello');
    await page.evaluate(() => { document.querySelector('#options-fields input[name=PORT]').type = 'text'; });
    await page.fill('#options-fields input[name=PORT]', '80x');
    await page.click('#options-form button[type=submit]');
    await page.waitForFunction(() => document.getElementById('options-status').textContent !== '');
    const refusal = await page.textContent('#options-status');
    check(refusal.includes('PORT'), 'non-integer refused by the daemon: ' + refusal);
    await shot('options');
    await page.keyboard.press('Escape');
    check(await page.evaluate(() => !document.getElementById('options-section').classList.contains('open') &&
                                    !document.body.classList.contains('noscroll')), 'Escape closes, scroll back');

    // Detail dialog: output pane first, polled every 2 s until closed.
    await row.locator('button[data-action=detail]').click();
    await page.waitForFunction(() => document.getElementById('detail-output').textContent !== '');
    check((await page.textContent('#detail-output')) === '（暂无输出）', 'empty output pane');
    await page.waitForTimeout(4500);
    check(applogCalls.length >= 3, 'detail polls: ' + applogCalls.length);
    await shot('detail');
    await page.mouse.click(5, 700);  // the backdrop
    check(await page.evaluate(() => !document.getElementById('detail-section').classList.contains('open')), 'backdrop closes');
    const after = applogCalls.length;
    await page.waitForTimeout(2500);
    check(applogCalls.length === after, 'polling stops when closed');

    // Clear logs after its confirmation.
    acceptDialogs = true;
    dialogs.length = 0;
    await page.click('#btn-clear-logs');
    await page.waitForFunction(() => true);
    await page.waitForTimeout(800);
    check(dialogs[0] && dialogs[0].message === '确定清理所有应用的权限审计和运行输出日志？应用与配置不会删除。', 'clear-logs confirmation');
    check(dialogs[1] && dialogs[1].message === '日志已清理', 'clear-logs done: ' + JSON.stringify(dialogs));

    // Uninstall after confirmation, the row goes away.
    dialogs.length = 0;
    const reloaded = page.waitForNavigation();
    await row.locator('button[data-action=uninstall]').click();
    await reloaded;
    check(dialogs[0].message === '卸载 demo？', 'uninstall confirmation');
    check((await page.textContent('#app-count')).trim() === '0', 'row removed');

    // Clear apps asks twice and reports.
    dialogs.length = 0;
    const reloaded2 = page.waitForNavigation();
    await page.click('#btn-clear-apps');
    await reloaded2;
    check(dialogs.length === 3 && dialogs[1].message === '再次确认：真的清空全部已安装应用？此操作不可撤销。' &&
          dialogs[2].message === '应用已清空', 'clear-apps dialogs: ' + JSON.stringify(dialogs));
    await shot('cleared');
  },
};

let failed = null;
try {
  if (!scenarios[scenario]) throw new Error('unknown scenario ' + scenario);
  await scenarios[scenario](...rest);
  if (pageErrors.length) throw new Error('page errors: ' + pageErrors.join('; '));
} catch (e) {
  failed = e;
  try { await shot(scenario + '-failed'); } catch {}
}
await context.close();
fs.rmSync(profile, { recursive: true, force: true });
if (failed) {
  console.log(String(failed.stack || failed));
  process.exit(1);
}
console.log('ok');
