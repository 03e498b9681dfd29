// The panel page, a mustache template rendered with HTML escaping on every
// value. Server values land only in element text and quoted attributes; the
// script reads them back from data- attributes, so nothing from the registry
// ever reaches script text or an event-handler attribute.
#pragma once

namespace nb {

// The server fills the {{...}} fields once per render, including one row per app carrying data-app
// and data-name, while the inline script fetches live data afterwards. One click listener on #apps
// routes each data-action button by its row's data-app. Successful state changes reload the page
// instead of patching the DOM. Loaders copy detailApp or optionsApp first and drop a response once
// the dialog shows another app. Audit lines are built as HTML, so every value passes through
// esc(); other dynamic text uses textContent. Closing the detail dialog clears its 2-second
// polling timer.
inline constexpr char kPanelPageTemplate[] = R"NBPAGE(<!DOCTYPE html>
<html lang="zh">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>Nembra Pellucor</title>
<link rel="icon" href="/favicon.ico">
<style>
*{box-sizing:border-box}
body{margin:0;font-family:-apple-system,"Segoe UI","PingFang SC","Microsoft YaHei",sans-serif;font-size:14px;color:#1f1f1f;background:#f5f7fa}
.topbar{position:sticky;top:0;z-index:10;height:56px;display:flex;align-items:center;gap:12px;padding:0 20px;color:#fff;background:linear-gradient(90deg,#0958d9,#1677ff 60%,#4096ff)}
.mono{display:inline-flex;align-items:center;justify-content:center;width:32px;height:32px;border:2px solid #fff;border-radius:6px;font-weight:700;letter-spacing:1px}
.brand{font-size:17px;font-weight:600}
#nb-version{font-size:12px;opacity:.85;margin-left:6px}
.tagline{margin-left:auto;font-size:13px;opacity:.9}
.layout{display:flex}
.sidenav{width:188px;flex:none;min-height:calc(100vh - 56px);background:#fff;border-right:1px solid #e8e8e8;padding:16px 0}
.sidenav .title{padding:0 20px 12px;font-weight:600;color:#595959}
.sidenav a{display:block;padding:9px 20px;color:#1f1f1f;text-decoration:none}
.sidenav a.active{background:#e6f4ff;color:#0958d9;border-right:3px solid #1677ff}
main{flex:1;min-width:0;padding:20px 24px}
h1{font-size:20px;margin:0 0 6px}
.sub{color:#8c8c8c;font-size:13px;margin-bottom:16px}
.card{background:#fff;border:1px solid #e8e8e8;border-radius:8px;padding:16px;margin-bottom:16px}
.toolbar{display:flex;gap:8px;flex-wrap:wrap}
.level-row{display:flex;align-items:center;gap:14px;flex-wrap:wrap;margin-top:12px;padding-top:12px;border-top:1px solid #f0f0f0}
#nb-level-status{color:#8c8c8c}
h2{font-size:16px;margin:0 0 12px;display:flex;align-items:center;gap:8px}
.count{display:inline-block;min-width:22px;padding:0 7px;border-radius:11px;background:#1677ff;color:#fff;font-size:12px;line-height:22px;text-align:center}
.app-row{display:flex;justify-content:space-between;gap:12px;padding:12px 0;border-top:1px solid #f0f0f0}
.app-left{min-width:0}
.app-name{font-weight:700}
.ver{color:#8c8c8c;margin-left:6px}
.ip{font-family:ui-monospace,Menlo,Consolas,monospace;background:#f5f5f5;border:1px solid #e8e8e8;border-radius:4px;padding:1px 6px;margin-left:8px;font-size:12px}
.badges{margin-top:6px;display:flex;gap:6px;flex-wrap:wrap}
.badge{display:inline-block;padding:1px 8px;border-radius:4px;font-size:12px;color:#595959;background:#fafafa;border:1px solid #d9d9d9}
.badge-basic{color:#0958d9;background:#e6f4ff;border-color:#91caff}
.badge-net{color:#ad6800;background:#fffbe6;border-color:#ffe58f}
.badge-host{color:#cf1322;background:#fff2f0;border-color:#ffa39e}
.unmet{color:#cf1322;margin-top:6px;font-size:13px}
.app-actions{display:flex;gap:6px;align-items:center;flex-wrap:wrap;justify-content:flex-end}
.failed{color:#cf1322}
button,.btn{font:inherit;font-size:13px;padding:4px 12px;border:1px solid #d9d9d9;border-radius:6px;background:#fff;color:#1f1f1f;cursor:pointer;text-decoration:none;display:inline-block}
button:hover,.btn:hover{border-color:#1677ff;color:#1677ff}
button.primary{background:#1677ff;border-color:#1677ff;color:#fff}
button.danger,.btn.danger{color:#cf1322;border-color:#ffa39e}
.empty{color:#8c8c8c;padding:16px 0}
.upload{margin-top:16px;padding-top:16px;border-top:1px dashed #d9d9d9}
.upload form,.url-row{display:flex;gap:8px;align-items:center;flex-wrap:wrap;margin-bottom:8px}
.hint{color:#8c8c8c;font-size:12px}
#install-url{flex:1;min-width:240px;padding:5px 8px;border:1px solid #d9d9d9;border-radius:6px;font:inherit}
#upload-status{min-height:20px}
.audit-controls{display:flex;gap:14px;align-items:center;flex-wrap:wrap;margin-bottom:10px}
.logpanel{background:#141414;color:#d9d9d9;font-family:ui-monospace,Menlo,Consolas,monospace;font-size:12px;line-height:1.6;padding:10px 12px;border-radius:6px;max-height:390px;overflow:auto;white-space:pre-wrap;word-break:break-all}
.l-faked{color:#faad14}.l-executed{color:#73d13d}.l-blocked{color:#ff7875}.l-granted{color:#b37feb}
.modal{position:fixed;inset:0;background:rgba(0,0,0,.45);display:none;align-items:center;justify-content:center;z-index:100}
.modal.open{display:flex}
.dialog{background:#fff;border-radius:8px;width:520px;max-width:calc(100vw - 24px);max-height:calc(100vh - 48px);display:flex;flex-direction:column}
.dialog.wide{width:900px}
.dialog header{display:flex;justify-content:space-between;align-items:center;padding:14px 18px;border-bottom:1px solid #f0f0f0;font-weight:600}
.dialog .body{padding:14px 18px;overflow:auto}
.dialog footer{display:flex;justify-content:flex-end;gap:8px;padding:12px 18px;border-top:1px solid #f0f0f0}
.close{border:none;font-size:20px;line-height:1;padding:2px 8px}
.field{margin-bottom:12px}.field label{display:block;margin-bottom:4px;color:#595959}
.field input{width:100%;padding:5px 8px;border:1px solid #d9d9d9;border-radius:6px;font:inherit}
#options-status{min-height:20px;color:#595959}
.tabs{display:flex;gap:4px;margin-bottom:8px}
.tabs button.active{background:#1677ff;border-color:#1677ff;color:#fff}
.pane{background:#141414;color:#d9d9d9;font-family:ui-monospace,Menlo,Consolas,monospace;font-size:12px;padding:10px 12px;border-radius:6px;max-height:430px;min-height:200px;overflow:auto;white-space:pre-wrap;word-break:break-all;margin:0}
body.noscroll{overflow:hidden}
@media (max-width:760px){.sidenav,.tagline{display:none}.app-row{flex-direction:column}.app-actions{justify-content:flex-start}main{padding:14px}}
</style>
</head>
<body>
<header class="topbar">
<span class="mono">NP</span>
<span class="brand">Nembra Pellucor<span id="nb-version"></span></span>
<span class="tagline">Nembra 应用开发与安全审计平台</span>
</header>
<div class="layout">
<nav class="sidenav">
<div class="title">澄岚工坊</div>
<a href="#apps" class="active">应用管理</a>
<a href="#audit">审计日志</a>
</nav>
<main>
<h1>Nembra Pellucor 控制台</h1>
<div class="sub">澄岚工坊 · 网段 {{Subnet}} · 网关 {{Gateway}} · <span id="nb-sysinfo"></span></div>

<section class="card">
<div class="toolbar">
<button type="button" class="danger" id="btn-clear-logs">清理日志</button>
<button type="button" class="danger" id="btn-clear-apps">清空应用</button>
</div>
<div class="level-row" id="nb-runtime-level">
<span>统一运行等级</span>
<label><input type="radio" name="nb-level" value="0"> L0 严格沙箱</label>
<label><input type="radio" name="nb-level" value="1"> L1 增强网络</label>
<label><input type="radio" name="nb-level" value="2"> L2 原生宿主</label>
<span id="nb-level-status"></span>
</div>
</section>

<section class="card" id="apps">
<h2>已安装应用 <span class="count" id="app-count">{{AppCount}}</span></h2>
{{#Apps}}
<div class="app-row" data-app="{{ID}}" data-name="{{Name}}">
<div class="app-left">
<span class="app-name">{{Name}}</span><span class="ver">v{{Version}}</span>{{#HasIP}}<span class="ip">{{IP}}{{#HasPort}}:{{Port}}{{/HasPort}}</span>{{/HasIP}}
<div class="badges">{{#PermBadges}}<span class="{{Class}}">{{Label}}</span>{{/PermBadges}}<span class="badge {{ModeClass}}">运行 L{{RuntimeMode}}</span></div>
{{#HasUnmet}}<div class="unmet">未授权: {{Unmet}}</div>{{/HasUnmet}}
</div>
<div class="app-actions">
{{#Running}}{{#HasPort}}<a class="btn" href="/web/{{IDPath}}{{WebPath}}" target="_blank" rel="noopener">打开</a>{{/HasPort}}<button type="button" data-action="stop">停止</button>{{/Running}}
{{#Failed}}<span class="failed">启动失败</span><button type="button" data-action="start">重试</button>{{/Failed}}
{{#Other}}<button type="button" class="primary" data-action="start">启动</button>{{/Other}}
<button type="button" data-action="debug">调试</button>
<button type="button" data-action="options">配置</button>
<button type="button" data-action="detail">详情</button>
{{#L2}}<button type="button" data-action="l2">L2监控</button>{{/L2}}
<a class="btn" href="/api/export-submission?app={{IDQuery}}">导出交付包</a>
<a class="btn" href="/api/audit-report?app={{IDQuery}}&amp;format=html" target="_blank" rel="noopener">审计报告</a>
<button type="button" class="danger" data-action="uninstall">卸载</button>
</div>
</div>
{{/Apps}}
{{^Apps}}<div class="empty">还没有安装应用</div>{{/Apps}}
<div class="upload">
<form id="upload-form" enctype="multipart/form-data">
<input type="file" name="pkg" accept=".npkg,.nbpkg,.tar.gz" required>
<button type="submit" class="primary">上传安装</button>
<span class="hint">.npkg = 安装应用</span>
</form>
<div class="url-row">
<input type="url" id="install-url" placeholder="https://example.com/apps/demo.npkg">
<button type="button" id="btn-install-url">远程下载安装</button>
<span class="hint">支持 HTTP/HTTPS 的 .npkg/.tar.gz，最大 100MB</span>
</div>
<div id="upload-status"></div>
</div>
</section>

<section class="card" id="audit">
<h2>权限拦截日志</h2>
<div class="audit-controls">
<label>应用：<select id="audit-app"><option value="">全部</option>{{#Apps}}<option value="{{ID}}">{{Name}}</option>{{/Apps}}</select></label>
<label>条数：<select id="audit-limit"><option value="50">最近 50</option><option value="100" selected>最近 100</option><option value="500">最近 500</option></select></label>
<label>自动刷新：<select id="audit-refresh"><option value="0">停止</option><option value="1">1 秒</option><option value="3" selected>3 秒</option><option value="5">5 秒</option><option value="10">10 秒</option><option value="30">30 秒</option><option value="60">60 秒</option></select></label>
<span id="audit-refresh-state" class="hint"></span>
</div>
<div class="logpanel" id="audit-log">正在加载…</div>
</section>
</main>
</div>

<div class="modal" id="options-section">
<form class="dialog" id="options-form" role="dialog" aria-modal="true">
<header><span>应用配置：<span id="options-app"></span></span><button type="button" class="close" aria-label="关闭" data-close>×</button></header>
<div class="body"><div id="options-fields"></div><div id="options-status"></div></div>
<footer><button type="button" data-close>取消</button><button type="submit" class="primary">保存并重启</button></footer>
</form>
</div>

<div class="modal" id="detail-section">
<div class="dialog wide" role="dialog" aria-modal="true">
<header><span>应用详情：<span id="detail-app"></span></span><button type="button" class="close" aria-label="关闭" data-close>×</button></header>
<div class="body">
<div class="tabs"><button type="button" data-tab="detail-output" class="active">应用输出</button><button type="button" data-tab="detail-audit">权限日志</button></div>
<pre class="pane" id="detail-output"></pre>
<pre class="pane" id="detail-audit" hidden></pre>
</div>
</div>
</div>

<script>
(function () {
  'use strict';
  var MAX_LEVEL = 2;
  var auditTimer = null;
  var detailApp = '';
  var detailTimer = null;
  var optionsApp = '';

  function $(id) { return document.getElementById(id); }

  function apiFetch(path, options) {
    return fetch(new URL(path, window.location.origin).href, options);
  }
  function apiJSON(path, options) {
    return apiFetch(path, options).then(function (r) { return r.json(); });
  }
  function postJSON(path, body) {
    var opts = { method: 'POST' };
    if (body !== undefined) {
      opts.headers = { 'Content-Type': 'application/json' };
      opts.body = JSON.stringify(body);
    }
    return apiJSON(path, opts);
  }
  function esc(s) {
    return String(s).replace(/&/g, '&amp;').replace(/</g, '&lt;').replace(/>/g, '&gt;')
      .replace(/"/g, '&quot;').replace(/'/g, '&#39;');
  }
  function q(s) { return encodeURIComponent(s); }
  function setStatus(text, red) {
    var el = $('upload-status');
    el.textContent = text;
    el.style.color = red ? '#cf1322' : '';
  }

  // ---- system information and runtime level ----
  function loadSystem() {
    apiJSON('/api/system').then(function (res) {
      var d = (res && res.data) || {};
      if (d.version) $('nb-version').textContent = 'v' + d.version;
      var parts = [];
      if (d.rootfs_ver) parts.push('rootfs=' + d.rootfs_ver);
      if (d.gwid) parts.push('GWID=' + d.gwid);
      if (d.panel_port) parts.push('port=' + d.panel_port);
      $('nb-sysinfo').textContent = parts.join(' · ');
      loadRuntimeLevel(MAX_LEVEL);
    }).catch(function (e) { console.error(e); });
  }
  function loadRuntimeLevel(maxLevel) {
    apiJSON('/api/runtime-level').then(function (res) {
      var d = (res && res.data) || {};
      var level = d.runtime_level || 0;
      document.querySelectorAll('input[name="nb-level"]').forEach(function (r) {
        r.disabled = Number(r.value) > maxLevel;
        r.checked = !d.mixed && Number(r.value) === Number(level);
      });
      $('nb-level-status').textContent = d.mixed ? '当前应用等级不一致'
        : '当前 L' + level + ' · 最高可选 L' + maxLevel;
    }).catch(function (e) { console.error(e); });
  }
  function changeLevel(level) {
    if (!confirm('切换到 L' + level + ' 会立即停止所有应用进程，并把全部应用统一设置为 L' + level +
                 '。切换后应用保持停止，需要手动启动。')) { loadSystem(); return; }
    if (level === 2 && !confirm('L2 中所有应用均按宿主原生方式运行，风险等同直接安装并执行 NPKG。再次确认？')) {
      loadSystem(); return;
    }
    postJSON('/api/runtime-level', { level: level }).then(function (res) {
      if (res.code === 0) { alert('所有应用已停止，并统一设置为 L' + level); location.reload(); }
      else { alert(res.msg); loadSystem(); }
    }).catch(function (e) { alert(String(e)); loadSystem(); });
  }

  // ---- audit panel ----
  var ICONS = { faked: '⚠', executed: '✓', blocked: '✗', granted: '🔑' };
  function auditLine(e) {
    var args = (e.args || []).join(' ');
    if (args.length > 100) args = args.slice(0, 100) + '…';
    var tail = (e.reason || '');
    if (e.app) tail += ' app=' + e.app;
    if (e.launcher) tail += ' launcher=' + e.launcher;
    if (e.caps && e.caps.length) tail += ' caps=[' + e.caps.join(',') + ']';
    if (e.exit !== undefined && e.exit !== null && e.exit !== 0) tail += ' exit=' + e.exit;
    var known = Object.prototype.hasOwnProperty.call(ICONS, e.result);
    var icon = known ? ICONS[e.result] : '•';
    var text = [e.ts || '', icon, e.cmd || '', args, e.result || '', tail].join(' ');
    var cls = known ? ' class="l-' + esc(e.result) + '"' : '';
    return '<div' + cls + '>' + esc(text) + '</div>';
  }
  function loadAudit() {
    var app = $('audit-app').value;
    var limit = $('audit-limit').value;
    var query = app ? '?app=' + q(app) + '&limit=' + limit : '?limit=' + limit;
    return apiJSON('/api/audit' + query).then(function (res) {
      var list = res && res.data && res.data.data;
      var panel = $('audit-log');
      if (!list || !list.length) { panel.textContent = '暂无权限拦截记录'; return; }
      panel.innerHTML = list.map(auditLine).join('');
      panel.scrollTop = panel.scrollHeight;
    }).catch(function (e) { console.error(e); });
  }
  function setRefresh() {
    if (auditTimer) { clearInterval(auditTimer); auditTimer = null; }
    var secs = Number($('audit-refresh').value);
    if (secs > 0) {
      auditTimer = setInterval(loadAudit, secs * 1000);
      $('audit-refresh-state').textContent = '运行中';
    } else {
      $('audit-refresh-state').textContent = '已停止';
    }
  }

  // ---- dialogs ----
  function openDialog(id) {
    var m = $(id);
    m.classList.add('open');
    document.body.classList.add('noscroll');
    var c = m.querySelector('.close');
    if (c) c.focus();
  }
  function closeDialog(id) {
    var m = $(id);
    if (!m.classList.contains('open')) return;
    m.classList.remove('open');
    if (id === 'detail-section') {
      if (detailTimer) { clearInterval(detailTimer); detailTimer = null; }
      detailApp = '';
    }
    if (!document.querySelector('.modal.open')) document.body.classList.remove('noscroll');
  }
  document.querySelectorAll('.modal').forEach(function (m) {
    m.addEventListener('click', function (ev) {
      if (ev.target === m || ev.target.hasAttribute('data-close')) closeDialog(m.id);
    });
  });
  document.addEventListener('keydown', function (ev) {
    if (ev.key === 'Escape') { closeDialog('options-section'); closeDialog('detail-section'); }
  });

  // ---- detail dialog ----
  function scrollEnd(el) { el.scrollTop = el.scrollHeight; }
  function detailAuditLine(e) {
    if (e.raw !== undefined && !e.cmd) return String(e.raw);
    var line = [e.ts || '', e.result || '', e.cmd || '', (e.args || []).join(' ')].join(' ');
    if (e.reason) line += ' — ' + e.reason;
    if (e.exit !== undefined && e.exit !== null && e.exit !== 0) line += ' exit=' + e.exit;
    return line;
  }
  function loadDetailOutput() {
    var app = detailApp;
    if (!app) return Promise.resolve();
    return apiJSON('/api/applog?app=' + q(app) + '&limit=200').then(function (res) {
      if (app !== detailApp) return;
      var lines = res && res.data && res.data.lines;
      var pane = $('detail-output');
      pane.textContent = lines && lines.length ? lines.join('\n') : '（暂无输出）';
      scrollEnd(pane);
    }).catch(function (e) { console.error(e); });
  }
  function loadDetailAudit() {
    var app = detailApp;
    if (!app) return Promise.resolve();
    return apiJSON('/api/audit?app=' + q(app) + '&limit=200').then(function (res) {
      if (app !== detailApp) return;
      var list = res && res.data && res.data.data;
      var pane = $('detail-audit');
      pane.textContent = list && list.length ? list.map(detailAuditLine).join('\n') : '（暂无权限拦截记录）';
      scrollEnd(pane);
    }).catch(function (e) { console.error(e); });
  }
  function selectTab(id) {
    document.querySelectorAll('#detail-section [data-tab]').forEach(function (b) {
      b.classList.toggle('active', b.getAttribute('data-tab') === id);
      $(b.getAttribute('data-tab')).hidden = b.getAttribute('data-tab') !== id;
    });
  }
  function openDetail(app) {
    if (detailTimer) clearInterval(detailTimer);
    detailApp = app;
    $('detail-app').textContent = app;
    $('detail-output').textContent = '';
    $('detail-audit').textContent = '';
    openDialog('detail-section');
    selectTab('detail-output');
    loadDetailOutput().then(loadDetailAudit);
    detailTimer = setInterval(function () { loadDetailOutput(); loadDetailAudit(); }, 2000);
  }
  document.querySelectorAll('#detail-section [data-tab]').forEach(function (b) {
    b.addEventListener('click', function () { selectTab(b.getAttribute('data-tab')); });
  });

  // ---- options dialog ----
  function openOptions(app) {
    optionsApp = app;
    $('options-app').textContent = app;
    $('options-status').textContent = '';
    var fields = $('options-fields');
    fields.textContent = '加载中…';
    openDialog('options-section');
    apiJSON('/api/options?app=' + q(app)).then(function (res) {
      if (app !== optionsApp) return;
      if (res.code !== 0) { fields.textContent = res.msg; return; }
      fields.textContent = '';
      ((res.data && res.data.options) || []).forEach(function (o) {
        var row = document.createElement('div');
        row.className = 'field';
        var label = document.createElement('label');
        label.textContent = (o.label && o.label.zh) || o.attrname;
        var input = document.createElement('input');
        input.name = o.attrname;
        input.value = o.value === undefined || o.value === null ? '' : o.value;
        input.type = o.type === 'password' ? 'password' : (o.type === 'integer' ? 'number' : 'text');
        if (o.required === true) input.required = true;
        if (o.min !== undefined && o.min !== null) input.min = o.min;
        if (o.max !== undefined && o.max !== null) input.max = o.max;
        label.appendChild(input);
        row.appendChild(label);
        fields.appendChild(row);
      });
    }).catch(function (e) { fields.textContent = String(e); });
  }
  $('options-form').addEventListener('submit', function (ev) {
    ev.preventDefault();
    var body = {};
    $('options-fields').querySelectorAll('input').forEach(function (i) { body[i.name] = String(i.value); });
    var app = optionsApp;
    postJSON('/api/options?app=' + q(app), body).then(function (res) {
      $('options-status').textContent = res.msg;
      if (res.code === 0) setTimeout(function () { location.reload(); }, 500);
    }).catch(function (e) { $('options-status').textContent = String(e); });
  });

  // ---- row actions ----
  function appAction(endpoint, app) {
    postJSON(endpoint + '?app=' + q(app)).then(function (res) {
      if (res.code === 0) location.reload(); else alert(res.msg);
    }).catch(function (e) { alert(String(e)); });
  }
  function l2Monitor(app) {
    apiJSON('/api/l2-monitor?app=' + q(app)).then(function (res) {
      if (res.code !== 0) { alert(res.msg); return; }
      var d = res.data || {};
      var n = function (x) { return x ? x.length : 0; };
      var lines = [
        'L2 Run: ' + (d.run_id || '-'),
        '状态: ' + (d.state || '-'),
        '追踪进程: ' + (d.processes && d.processes.length ? d.processes.join(', ') : '无'),
        '新增规则: ' + n(d.added_rules),
        '新增路由: ' + n(d.added_routes),
        '新增链: ' + n(d.added_chains),
        '关键文件变化: ' + n(d.file_changes),
        '还原动作:'
      ];
      if (d.restore_actions && d.restore_actions.length) lines = lines.concat(d.restore_actions);
      else lines.push('尚无');
      alert(lines.join('\n'));
    }).catch(function (e) { alert(String(e)); });
  }
  function debugOpen(app) {
    postJSON('/api/debug-open?app=' + q(app)).then(function (res) {
      if (res.code === 0) window.open(res.data && res.data.path, '_blank');
      else alert(res.msg);
    }).catch(function (e) { alert(String(e)); });
  }
  $('apps').addEventListener('click', function (ev) {
    var btn = ev.target.closest('button[data-action]');
    if (!btn) return;
    var row = btn.closest('.app-row');
    var app = row.getAttribute('data-app');
    var name = row.getAttribute('data-name');
    switch (btn.getAttribute('data-action')) {
      case 'start': appAction('/api/start', app); break;
      case 'stop': appAction('/api/stop', app); break;
      case 'uninstall': if (confirm('卸载 ' + name + '？')) appAction('/api/uninstall', app); break;
      case 'debug': debugOpen(app); break;
      case 'options': openOptions(app); break;
      case 'detail': openDetail(app); break;
      case 'l2': l2Monitor(app); break;
    }
  });

  // ---- maintenance ----
  $('btn-clear-logs').addEventListener('click', function () {
    if (!confirm('确定清理所有应用的权限审计和运行输出日志？应用与配置不会删除。')) return;
    postJSON('/api/clear-logs').then(function (res) {
      if (res.code !== 0) { alert('清理失败：' + res.msg); return; }
      alert('日志已清理');
      loadAudit();
      if (detailApp) { loadDetailOutput(); loadDetailAudit(); }
    }).catch(function (e) { alert('清理失败：' + e); });
  });
  $('btn-clear-apps').addEventListener('click', function () {
    if (!confirm('危险操作：将停止并卸载全部已安装应用，删除它们的数据、配置和日志；系统本身保留。确定继续？')) return;
    if (!confirm('再次确认：真的清空全部已安装应用？此操作不可撤销。')) return;
    postJSON('/api/clear-apps').then(function (res) {
      if (res.code === 0) { alert('应用已清空'); location.reload(); }
      else alert('清空失败：' + res.msg);
    }).catch(function (e) { alert('清空失败：' + e); });
  });

  // ---- install ----
  $('upload-form').addEventListener('submit', function (ev) {
    ev.preventDefault();
    var xhr = new XMLHttpRequest();
    xhr.open('POST', new URL('/api/install', window.location.origin).href);
    xhr.upload.onprogress = function (e) {
      if (e.lengthComputable) setStatus('上传中... ' + Math.floor(e.loaded * 100 / e.total) + '%');
    };
    xhr.upload.onload = function () { setStatus('安装中...'); };
    xhr.onload = function () {
      var res;
      try { res = JSON.parse(xhr.responseText); } catch (e) { setStatus('错误: ' + e, true); return; }
      if (res.code === 0) location.reload(); else setStatus('失败: ' + res.msg, true);
    };
    xhr.onerror = function () { setStatus('错误: 网络错误', true); };
    setStatus('安装中...');
    xhr.send(new FormData(ev.target));
  });
  $('btn-install-url').addEventListener('click', function () {
    var url = $('install-url').value.trim();
    if (!url) { setStatus('请输入下载 URL', true); return; }
    var started = Date.now();
    setStatus('远程下载并安装中...');
    var ticker = setInterval(function () {
      setStatus('远程下载并安装中... ' + Math.floor((Date.now() - started) / 1000) + ' 秒');
    }, 1000);
    postJSON('/api/install-url', { url: url }).then(function (res) {
      clearInterval(ticker);
      if (res.code === 0) location.reload(); else setStatus('失败: ' + res.msg, true);
    }).catch(function (e) { clearInterval(ticker); setStatus('错误: ' + e, true); });
  });

  document.querySelectorAll('input[name="nb-level"]').forEach(function (r) {
    r.addEventListener('change', function () { if (r.checked) changeLevel(Number(r.value)); });
  });
  $('audit-app').addEventListener('change', loadAudit);
  $('audit-limit').addEventListener('change', loadAudit);
  $('audit-refresh').addEventListener('change', setRefresh);

  function start() { loadSystem(); loadAudit(); setRefresh(); }
  if (document.readyState === 'loading') document.addEventListener('DOMContentLoaded', start);
  else start();
})();
</script>
</body>
</html>
)NBPAGE";

}  // namespace nb
