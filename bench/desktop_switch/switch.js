// Injected into the desktop program's main page (--test-hooks, THB_TEST_PAGE_SCRIPT) after a line that
// sets window.__thbSwitchConfig = { rounds, rest, settle }. Clicks every sidebar entry in turn and
// times each click until the new page's content is painted: the new page is in the content area on
// its own, fully opaque, holds content, and a frame has been drawn since. Reports one JSON line
// through the probe's message handler: {"switch": "done", "painted": [ms...], "shown": [ms...]}.
(function () {
  if (window.__thbSwitch) return;
  window.__thbSwitch = true;
  var cfg = window.__thbSwitchConfig || {};
  var handlers = window.webkit && window.webkit.messageHandlers;
  if (!handlers || !handlers.thbProbe) return;
  var report = function (o) {
    handlers.thbProbe.postMessage(JSON.stringify(o));
  };
  var sleep = function (ms) {
    return new Promise(function (r) {
      setTimeout(r, ms);
    });
  };
  var frame = function () {
    return new Promise(function (r) {
      requestAnimationFrame(function () {
        r(performance.now());
      });
    });
  };
  var pages = function () {
    return document.querySelectorAll('.content > .page-anim');
  };
  var opacity = function (el) {
    return parseFloat(getComputedStyle(el).opacity);
  };

  // One click: resolves with the times (ms) until the new page first shows and until it is painted whole.
  var time = function (el) {
    var old = pages()[0];
    var t0 = performance.now();
    el.click();
    return new Promise(function (resolve) {
      var shown = null;
      var limit = t0 + 30000;
      var look = function (now) {
        var list = pages();
        var next = list.length ? list[list.length - 1] : null;
        var fresh = next && next !== old && next.childElementCount > 0;
        if (fresh && shown === null && opacity(next) > 0.01) shown = now - t0;
        if ((fresh && list.length === 1 && opacity(next) >= 0.999) || now > limit) {
          // The frame holding it has been drawn once the next frame's callbacks run.
          frame().then(function (t) {
            resolve({ painted: now > limit ? -1 : t - t0, shown: shown === null ? -1 : shown });
          });
          return;
        }
        requestAnimationFrame(look);
      };
      requestAnimationFrame(look);
    });
  };

  (async function () {
    for (var w = 0; w < 600 && !(document.querySelectorAll('.sidebar [data-page]').length && !document.getElementById('splash')); w++)
      await sleep(200);
    if (document.getElementById('splash')) return report({ switch: 'error', why: 'the splash stayed' });
    await sleep(cfg.settle || 5000);
    var nav = Array.prototype.map.call(document.querySelectorAll('.sidebar [data-page]'), function (el) {
      return el.getAttribute('data-page');
    });
    var painted = [], shown = [], order = [];
    for (var r = 0; r < (cfg.rounds || 2); r++) {
      // From the second entry on: the first is the page shown at start.
      for (var i = 1; i <= nav.length; i++) {
        var id = nav[i % nav.length];
        var el = document.querySelector('.sidebar [data-page="' + id + '"]');
        if (!el) continue;
        var t = await time(el);
        painted.push(Math.round(t.painted));
        shown.push(Math.round(t.shown));
        order.push(id);
        await sleep(cfg.rest || 1200);
      }
    }
    report({
      switch: 'done',
      soft: document.documentElement.classList.contains('soft-render'),
      pages: order,
      painted: painted,
      shown: shown,
    });
  })();
})();
